// DICOM series to volume: a folder of one fuzzed file read as dcm2vol reads
// it (the pruned loader), the number checks of its slices, the pixel copy
// of Dcm2Vol and the geometry of the first frame.  A voxel that is not one
// of the 16-bit words the copy reads is a finding.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "fuzz/fuzzkit.h"
#include "ovrel/FileList.h"
#include "ovrel/OvrelArray.h"
#include "ovrel/ovrelvolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string made = fuzzkit::Scratch() + "/ref";
    mkdir(made.c_str(), 0700);
    return made;
  }();
  fuzzkit::Put(folder + "/slice.dcm", data, size);
  FileList list;
  std::string name = folder;
  if (!list.MakeList(&name[0])) return 0;
  OvrelArray<DcmFileFormat*> series;
  char uid[65] = "";
  dcmlib::ReadDcmDirForVolume(list, series, &name[0], uid, true);
  std::string problem;
  for (int k = 0; k < series.GetSize(); ++k)
    dcmlib::CheckSliceNumbers(series[k], problem);
  Volume* vols = nullptr;
  int count = 0;
  std::vector<OvrelArray<DcmFileFormat*>> frames;
  if (series.GetSize() > 0 &&
      dcmlib::Dcm2Vol(series, vols, count, 1, true, &problem, &frames)) {
    for (int j = 0; j < count; ++j)
      for (int i = 0; i < vols[j].nvox; ++i) {
        const double v = vols[j].data[i];
        if (!(v >= 0 && v <= 65535) || v != std::floor(v)) std::abort();
      }
    dcmlib::_3DINFO dicom{}, volume{};
    dcmlib::InitOrientationData(frames[0], vols[0], dicom, volume, false);
    delete[] vols;
  }
  for (int k = 0; k < series.GetSize(); ++k) delete series[k];
  return 0;
}
