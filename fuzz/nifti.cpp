// NIfTI reader: the input is one NIfTI file, named .nii.gz when it starts
// with the gzip magic and .nii otherwise, read for its volumes and its
// voxel-to-patient mapping.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzkit.h"
#include "ovrel/ovrelnifti.h"
#include "ovrel/ovrelvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string root = fuzzkit::Scratch() + "/vol";
  // Only one of the two names may exist, or the reader would find the
  // previous input's file.
  unlink((root + (gzip ? ".nii" : ".nii.gz")).c_str());
  const std::string name = root + (gzip ? ".nii.gz" : ".nii");
  fuzzkit::Put(name, data, size);

  if (!IsNiftiVolume(name.c_str())) return 0;
  int frames = 0;
  NiftiGeometry geometry;
  std::string reason;
  Volume* volumes = ReadNifti(name.c_str(), frames, geometry, reason);
  delete[] volumes;
  return 0;
}
