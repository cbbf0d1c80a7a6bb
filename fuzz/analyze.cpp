// ANALYZE 7.5 reader: the input is a header (its first 348 bytes, shorter
// inputs make a short header) followed by the image file's bytes.  Both the
// 3-D reader and the 4-D reader read the pair.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzkit.h"
#include "ovrel/ovrelanalyze.h"
#include "ovrel/ovrelvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header = size < 348 ? size : 348;
  const std::string root = fuzzkit::Scratch() + "/pair";
  fuzzkit::Put(root + ".hdr", data, header);
  fuzzkit::Put(root + ".img", data + header, size - header);

  Volume volume;
  volume.ReadAnalyze(root.c_str());
  int frames = 0;
  Volume* series = Volume::ReadAnalyze4D(root.c_str(), frames);
  delete[] series;

  Analyze analyze;
  unsigned char* pixels = analyze.ReadAll(root.c_str());
  delete[] pixels;
  return 0;
}
