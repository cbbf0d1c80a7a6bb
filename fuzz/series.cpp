// A reference folder of several fuzzed files: the input is cut at each
// "\n--slice--\n" into up to eight files of one folder, so that frame
// grouping, duplicate positions, gaps, enhanced expansion and the geometry
// checks of several slices are reached.  The folder is read as the
// commands read it (the reference series, its frames), every slice of the
// first frame is encoded as a new instance in memory, and dcm2vol's whole
// run makes its NIfTI volume and header from the folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dcm2vol/run.h"
#include "dicom/dcmlib.h"
#include "dicom/reference.h"
#include "fuzz/fuzzkit.h"
#include "ovrel/OvrelArray.h"

namespace {

const char kCut[] = "\n--slice--\n";
const size_t kMaxFiles = 8;

// Removes every file of folder.
void Empty(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') unlinkat(dirfd(dir), entry->d_name, 0);
  closedir(dir);
}

// The input's pieces as the files of folder.
void Split(const uint8_t* data, size_t size, const std::string& folder) {
  Empty(folder);
  const size_t cut = sizeof kCut - 1;
  size_t start = 0;
  for (size_t n = 0; n < kMaxFiles && start <= size; ++n) {
    size_t end = size;
    if (n + 1 < kMaxFiles) {
      const uint8_t* at = static_cast<const uint8_t*>(
          memmem(data + start, size - start, kCut, cut));
      if (at != nullptr) end = static_cast<size_t>(at - data);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/s%zu.dcm", n);
    fuzzkit::Put(folder + name, data + start, end - start);
    if (end == size) break;
    start = end + cut;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string made = fuzzkit::Scratch() + "/series";
    mkdir(made.c_str(), 0700);
    return made;
  }();
  static const std::string volume = fuzzkit::Scratch() + "/volume";
  Split(data, size, folder);

  {
    dcmlib::ReferenceSeries reference;
    dcmlib::ReferenceRequest request;
    request.folder = folder;
    request.quiet = true;
    std::string reason;
    if (reference.Load(request, reason)) {
      std::vector<OvrelArray<DcmFileFormat*>> frames;
      std::string how;
      if (dcmlib::GroupReferenceFrames(folder.c_str(), reference.slices(),
                                       frames, how, reason) > 0) {
        OvrelArray<DcmFileFormat*>& frame = frames[0];
        char series[] = "1.2.3.4";
        char out[] = "out";
        for (int k = 0; k < frame.GetSize(); ++k) {
          DcmFileFormat full;
          if (!dcmlib::LoadSource(frame[k], full).good()) continue;
          std::string path, bytes;
          dcmlib::EncodeNewDcmFile(out, &full, series, k, false, "1.2.3.4.5",
                                   path, bytes, reason);
        }
      }
    }
  }

  // dcm2vol's run: its reference series, frames, volumes and NIfTI file.
  std::string quiet = "-q", in = folder, out = volume;
  std::string program = "dcm2vol";
  char* argv[] = {&program[0], &quiet[0], &in[0], &out[0], nullptr};
  RunDcm2Vol(4, argv);
  unlink((volume + ".nii.gz").c_str());
  return 0;
}
