// The series that a folder holds, counted while one of them is loaded.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

// First value of the Series Instance UID, as the series filter reads it.
std::string SeriesOf(DcmFileFormat* dcm) {
  OFString value;
  DcmDataset* dataset = dcm->getDataset();
  if (dataset == nullptr ||
      !dataset->findAndGetOFString(DCM_SeriesInstanceUID, value, 0, OFFalse)
           .good())
    return std::string();
  return value.c_str();
}

}  // namespace

void SplitSeries(OvrelArray<DcmFileFormat*>& all,
                 OvrelArray<DcmFileFormat*>& series, char* seriesUID,
                 std::vector<SeriesCount>& found) {
  found.clear();
  // The whole UID text given, before the first file's UID (cut to 64
  // characters) is written into an empty buffer.
  const std::string given = seriesUID != nullptr ? seriesUID : "";
  std::string chosen = given;
  std::unordered_map<std::string, size_t> index;
  for (int i = 0; i < all.GetSize(); ++i) {
    DcmFileFormat* dcm = all[i];
    const std::string uid = SeriesOf(dcm);
    if (i == 0 && given.empty()) chosen = uid;
    const auto entry = index.emplace(uid, found.size());
    if (entry.second) found.push_back(SeriesCount{uid, 0});
    ++found[entry.first->second].files;
    if (uid == chosen)
      series.Add(dcm);
    else
      delete dcm;
  }
  all.size = 0;
  if (given.empty() && !found.empty() && seriesUID != nullptr) {
    const size_t kept = chosen.size() < 64 ? chosen.size() : 64;
    std::memcpy(seriesUID, chosen.data(), kept);
    seriesUID[kept] = '\0';
  }
}

void ReadDcmDirSeries(FileList& list, OvrelArray<DcmFileFormat*>& series,
                      char* folder, char* seriesUID, bool quiet,
                      std::vector<SeriesCount>& found, ParseBudget keep) {
  // One pass over the folder that keeps the keys of every series; the
  // files of the others are counted and dropped here, so that no file is
  // parsed twice.
  OvrelArray<DcmFileFormat*> all;
  std::vector<UnloadedFile> unloaded;
  ReadDcmDirAll(list, folder, SliceKeep::kKeys, quiet, keep, all, unloaded);
  SplitSeries(all, series, seriesUID, found);
}

void ReadDcmDirForVolume(FileList& list, OvrelArray<DcmFileFormat*>& series,
                         char* folder, char* seriesUID, bool quiet) {
  std::vector<SeriesCount> found;
  ReadDcmDirForVolume(list, series, folder, seriesUID, quiet, found);
}

void ReadDcmDirForVolume(FileList& list, OvrelArray<DcmFileFormat*>& series,
                         char* folder, char* seriesUID, bool quiet,
                         std::vector<SeriesCount>& found) {
  OvrelArray<DcmFileFormat*> all;
  std::vector<UnloadedFile> unloaded;
  ReadDcmDirAll(list, folder, SliceKeep::kVolume, quiet, ParseBudget(), all,
                unloaded);
  SplitSeries(all, series, seriesUID, found);
}

bool CheckSliceNumbers(DcmFileFormat* slice, std::string& problem) {
  struct Checked {
    DcmTagKey tag;
    const char* name;
  };
  static const Checked kChecked[] = {
      {DCM_SliceLocation, "Slice Location"},
      {DCM_ImagePositionPatient, "Image Position (Patient)"},
      {DCM_ImageOrientationPatient, "Image Orientation (Patient)"},
  };
  DcmDataset* dataset = slice != nullptr ? slice->getDataset() : nullptr;
  for (const Checked& checked : kChecked) {
    const DecimalValues value = ReadDecimalValues(dataset, checked.tag);
    if (value.present && !value.numbers) {
      problem = std::string(checked.name) + " \"" + value.text +
                "\" is not a list of finite numbers";
      return false;
    }
  }
  return true;
}

}  // namespace dcmlib
