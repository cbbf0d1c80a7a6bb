// Series loading benchmark: lists, loads, groups and orders a dynamic
// series of 12,000 small slices (300 frames of 40 slices of 16 x 16) whose
// file names are shuffled, so that listing order tells nothing about the
// slice order.
//
// Usage: bench_dicom [frames [slices [folder]]]
// Without a folder the series is generated into a temporary folder that is
// removed afterwards; with one it is generated there when the folder is
// empty or missing, and kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcuid.h"
#include "dicom/dcmlib.h"

namespace fs = std::filesystem;

namespace {

// The same comparison behind a pointer the library does not recognise:
// every comparison reads both data sets, as an unkeyed sort would.
int PlainInstanceNumbers(DcmFileFormat*& a, DcmFileFormat*& b) {
  return dcmlib::CompareInstanceNumbers(a, b);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

bool Generate(const std::string& folder, int frames, int slices) {
  const int total = frames * slices;
  std::vector<int> names(total);
  std::iota(names.begin(), names.end(), 0);
  std::shuffle(names.begin(), names.end(), std::mt19937(1234));

  char series[100];
  dcmGenerateUniqueIdentifier(series, SITE_SERIES_UID_ROOT);
  std::vector<Uint16> pixels(16 * 16);
  for (int k = 0; k < total; ++k) {
    const int frame = k / slices, slice = k % slices;
    DcmFileFormat file;
    DcmDataset* data = file.getDataset();
    char uid[100], text[64];
    data->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
    data->putAndInsertString(
        DCM_SOPInstanceUID,
        dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    data->putAndInsertString(DCM_SeriesInstanceUID, series);
    data->putAndInsertString(DCM_Modality, "MR");
    data->putAndInsertString(DCM_PatientName, "Bench^Series");
    std::snprintf(text, sizeof text, "%d", k + 1);
    data->putAndInsertString(DCM_InstanceNumber, text);
    std::snprintf(text, sizeof text, "%.2f", -50.0 + 2.5 * slice);
    data->putAndInsertString(DCM_SliceLocation, text);
    data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    data->putAndInsertUint16(DCM_Rows, 16);
    data->putAndInsertUint16(DCM_Columns, 16);
    data->putAndInsertUint16(DCM_BitsAllocated, 16);
    data->putAndInsertUint16(DCM_BitsStored, 12);
    data->putAndInsertUint16(DCM_HighBit, 11);
    data->putAndInsertUint16(DCM_PixelRepresentation, 0);
    data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    std::fill(pixels.begin(), pixels.end(), static_cast<Uint16>(frame));
    data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    std::snprintf(text, sizeof text, "/%08x.dcm",
                  static_cast<unsigned>(names[k]) * 2654435761u);
    if (!file.saveFile((folder + text).c_str(), EXS_LittleEndianExplicit)
             .good()) {
      std::fprintf(stderr, "cannot write %s%s\n", folder.c_str(), text);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int slices = argc > 2 ? std::atoi(argv[2]) : 40;
  if (frames < 1 || slices < 2) {
    std::fprintf(stderr,
                 "usage: bench_dicom [frames >= 1 [slices >= 2 [folder]]]\n");
    return 2;
  }
  const bool keep = argc > 3;
  std::string folder =
      keep ? argv[3]
           : (fs::temp_directory_path() / "bench_dicom-XXXXXX").string();
  if (!keep && mkdtemp(&folder[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::create_directories(folder);
  if (fs::is_empty(folder)) {
    auto start = std::chrono::steady_clock::now();
    if (!Generate(folder, frames, slices)) return 1;
    std::printf("generated %d files in %.2f s\n", frames * slices,
                Seconds(start));
  }

  auto start = std::chrono::steady_clock::now();
  FileList list;
  if (!list.MakeList(&folder[0])) return 1;
  const double listing = Seconds(start);

  start = std::chrono::steady_clock::now();
  OvrelArray<DcmFileFormat*> series;
  char seriesUID[256] = "";
  dcmlib::ReadDcmDir(list, series, &folder[0], seriesUID, false, true);
  const double loading = Seconds(start);

  start = std::chrono::steady_clock::now();
  std::vector<OvrelArray<DcmFileFormat*>> frameList;
  const int found = dcmlib::ExtractFrames(series, frameList);
  const double grouping = Seconds(start);

  start = std::chrono::steady_clock::now();
  for (OvrelArray<DcmFileFormat*>& frame : frameList)
    frame.Sort(dcmlib::CompareSliceLocations, false);
  const double sorting = Seconds(start);

  // The result must be the series as generated: every frame complete and
  // in ascending location.
  bool right = found == frames && series.GetSize() == frames * slices;
  for (int f = 0; right && f < found; ++f) {
    right = frameList[f].GetSize() == slices;
    for (int s = 1; right && s < slices; ++s) {
      right = dcmlib::GetSliceLocation(frameList[f][s - 1]) <
                  dcmlib::GetSliceLocation(frameList[f][s]) &&
              dcmlib::GetInstanceNumber(frameList[f][s]) == f * slices + s + 1;
    }
  }

  std::printf("files %d, frames %d\n", series.GetSize(), found);
  std::printf("listing  %8.3f s\n", listing);
  std::printf("loading  %8.3f s\n", loading);
  std::printf("grouping %8.3f s\n", grouping);
  std::printf("sorting  %8.3f s (all frames)\n", sorting);
  std::printf("total    %8.3f s; grouping + sorting %.3f s\n",
              listing + loading + grouping + sorting, grouping + sorting);
  std::printf("result   %s\n", right ? "correct" : "WRONG");

  // For scale: the first 2,000 slices (in listing order) sorted by instance
  // number with and without keys read beforehand.
  OvrelArray<DcmFileFormat*> keyed, plain;
  for (int k = 0; k < list.count && k < 2000; ++k) {
    const int index = static_cast<int>((k * 7919L) % series.GetSize());
    keyed.Add(series[index]);
    plain.Add(series[index]);
  }
  start = std::chrono::steady_clock::now();
  keyed.Sort(dcmlib::CompareInstanceNumbers, false);
  const double keyedTime = Seconds(start);
  start = std::chrono::steady_clock::now();
  plain.Sort(PlainInstanceNumbers, false);
  const double plainTime = Seconds(start);
  std::printf(
      "%d-slice sort: keys read once %.4f s, keys read per comparison %.3f s\n",
      keyed.GetSize(), keyedTime, plainTime);

  for (int k = 0; k < series.GetSize(); ++k) delete series[k];
  if (!keep) fs::remove_all(folder);
  return right ? 0 : 1;
}
