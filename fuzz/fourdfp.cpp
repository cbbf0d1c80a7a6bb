// 4dfp reader: the input is the interfile header text up to the first NUL
// byte, and after it the image file's bytes (none when there is no NUL).
// Getifh parses the header; Read4dfp reads the pair.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzzkit.h"
#include "ovrel/TRX/Getifh.h"
#include "ovrel/ovrelvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  const size_t text = nul ? static_cast<const uint8_t*>(nul) - data : size;
  const size_t image = nul ? text + 1 : size;
  const std::string root = fuzzkit::Scratch() + "/image";
  fuzzkit::Put(root + ".4dfp.ifh", data, text);
  fuzzkit::Put(root + ".4dfp.img", data + image, size - image);

  IFH ifh;
  Getifh((root + ".4dfp.ifh").c_str(), &ifh);
  Volume volume;
  volume.Read4dfp(root.c_str(), ifh);
  return 0;
}
