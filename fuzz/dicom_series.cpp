// DICOM series loading from a folder of one fuzzed file: the full loader,
// the keys-only loader and the reference series (its folder policy, and
// the CSA header reader on the bytes themselves), then what the converter does
// with a slice (frame grouping by instance and by position, ordering, pixel
// facts, the reload of its file and the writing of a new instance).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/reference.h"
#include "fuzz/fuzzkit.h"
#include "ovrel/FileList.h"
#include "ovrel/OvrelArray.h"

namespace {

void Release(OvrelArray<DcmFileFormat*>& series) {
  for (int k = 0; k < series.GetSize(); ++k) delete series[k];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string made = fuzzkit::Scratch() + "/ref";
    mkdir(made.c_str(), 0700);
    mkdir((fuzzkit::Scratch() + "/out").c_str(), 0700);
    return made;
  }();
  fuzzkit::Put(folder + "/slice.dcm", data, size);

  FileList list;
  std::string name = folder;
  if (!list.MakeList(&name[0])) return 0;

  {
    OvrelArray<DcmFileFormat*> series;
    char uid[65] = "";
    dcmlib::ReadDcmDir(list, series, &name[0], uid, false, true);
    std::vector<OvrelArray<DcmFileFormat*>> frames;
    dcmlib::ExtractFrames(series, frames);
    for (auto& frame : frames) dcmlib::SortBySliceLocation(frame, false);
    Release(series);
  }

  {
    dcmlib::ReferenceSeries reference;
    dcmlib::ReferenceRequest request;
    request.folder = folder;
    request.quiet = true;
    std::string reason;
    reference.Load(request, reason);
    dcmlib::CsaImagesInMosaic(data, size);
  }

  OvrelArray<DcmFileFormat*> keys;
  char uid[65] = "";
  dcmlib::ReadDcmDirKeys(list, keys, &name[0], uid, false, true);
  {
    std::vector<OvrelArray<DcmFileFormat*>> frames;
    std::string how, reason;
    dcmlib::FindFrames(keys, frames, how, reason);
  }
  {
    // As the commands read a reference: geometry checked, frames ordered.
    std::vector<OvrelArray<DcmFileFormat*>> frames;
    std::string how, reason;
    dcmlib::GroupReferenceFrames(name.c_str(), keys, frames, how, reason);
  }
  for (int k = 0; k < keys.GetSize(); ++k) {
    dcmlib::PixelFacts facts;
    dcmlib::GetPixelFacts(keys[k], facts);
    DcmFileFormat full;
    if (!dcmlib::LoadSource(keys[k], full).good()) continue;
    dcmlib::Is16bpp(full.getDataset());
    std::string out = fuzzkit::Scratch() + "/out", written, reason;
    char series[] = "1.2.3.4";
    if (dcmlib::SaveNewDcmFile(&out[0], &full, series, k, false, &written,
                               &reason))
      unlink(written.c_str());
  }
  Release(keys);
  return 0;
}
