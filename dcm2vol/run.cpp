#include "dcm2vol/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dcm2vol/settings.h"
#include "dcmtk/oflog/oflog.h"
#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "dicom/geometry.h"
#include "dicom/rescale.h"
#include "ovrel/FileList.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/regularfile.h"
#include "ovrel/volumefile.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

bool Fail(const std::string& text) {
  std::fprintf(stderr, "\nError: %s\n", text.c_str());
  return false;
}

// Owns the loaded DICOM objects of a run.
struct LoadedSeries {
  Series slices;
  ~LoadedSeries() {
    for (int i = 0; i < slices.GetSize(); ++i) delete slices[i];
  }
};

// Why a regular file cannot begin a DICOM file ("" when it can): it cannot
// be opened, it is empty, or its first bytes are not those of a DICOM
// file, with or without the preamble.
std::string NotDicomStart(const std::string& path, const struct stat& st) {
  // Enough for the file meta information and the start of the data set.
  std::vector<unsigned char> head(64 << 10);
  std::string why;
  FILE* file = ovrel::OpenRegularFile(path.c_str(), &why);
  if (file == nullptr) return "cannot be read: " + why;
  const size_t got = std::fread(head.data(), 1, head.size(), file);
  std::fclose(file);
  if (st.st_size == 0) return "an empty file";
  if (!dcmlib::PlausibleDicomStart(head.data(), got,
                                   static_cast<unsigned long long>(st.st_size)))
    return "not a DICOM file";
  return "";
}

// The loader's reason for a file it refused, without the file's name that
// its own refusals begin with.
std::string WithoutPath(const std::string& path, std::string why) {
  if (why.compare(0, path.size() + 2, path + ": ") == 0)
    why.erase(0, path.size() + 2);
  return why;
}

// The series loader drops every file that does not load.  Here the folder
// is the series, so a file that cannot be read, is empty, is no DICOM file
// or does not load may be a slice lost: the run is refused, naming it,
// rather than writing a volume a plane short.  An entry that is no regular
// file (never opened, so that a FIFO cannot hang the run) is refused too;
// sub-folders are passed over.  Only the entries left out of the series
// are looked at again.
bool NoBrokenFile(FileList& list, const std::string& folder,
                  LoadedSeries& series) {
  std::set<std::string> loaded;
  for (int i = 0; i < series.slices.GetSize(); ++i)
    loaded.insert(dcmlib::SourcePath(series.slices[i]));
  for (int n = 1; n <= list.count; ++n) {
    const char* name = n == 1 ? list.GetFirst() : list.GetNext();
    if (name == nullptr) break;
    std::string path = folder + "/" + name;
    if (loaded.count(path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      return Fail(path + ": cannot be read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode))
      return Fail(path +
                  ": not a regular file (a FIFO, device or socket is "
                  "not read)");
    const std::string why = NotDicomStart(path, st);
    if (!why.empty()) return Fail(path + ": " + why);
    DcmFileFormat dcm;
    const OFCondition status = dcmlib::LoadDcmFile(&path[0], dcm);
    if (status.bad())
      return Fail(path + ": not a readable DICOM file (" +
                  WithoutPath(path, status.text()) + ")");
  }
  return true;
}

// A slice whose Slice Location, Image Position or Orientation is text or
// not finite would be ordered or placed by a value it does not hold.
bool NumbersAreSound(LoadedSeries& series) {
  for (int i = 0; i < series.slices.GetSize(); ++i) {
    std::string problem;
    if (!dcmlib::CheckSliceNumbers(series.slices[i], problem))
      return Fail(std::string(dcmlib::SourcePath(series.slices[i])) + ": " +
                  problem);
  }
  return true;
}

// Names the series of a folder that holds several, when none was asked
// for: the first file's is converted.
void WarnOtherSeries(const std::string& folder,
                     const std::vector<dcmlib::SeriesCount>& found) {
  if (found.size() < 2) return;
  auto label = [](const dcmlib::SeriesCount& c) {
    return (c.uid.empty() ? "(no Series Instance UID)" : c.uid) + " (" +
           std::to_string(c.files) + (c.files == 1 ? " file)" : " files)");
  };
  std::string text = "The DICOM folder " + folder + " holds " +
                     std::to_string(found.size()) + " series; converting " +
                     label(found[0]) +
                     ", the series of its first file.  To convert another, "
                     "give -u with its Series Instance UID:";
  for (size_t k = 1; k < found.size(); ++k) text += "\n  " + label(found[k]);
  std::fprintf(stderr, "\nWarning: %s\n", text.c_str());
}

// The files of one series: the one named by -u, or that of the first
// loadable file.
bool LoadSeries(const Dcm2VolSettings& s, LoadedSeries& series,
                std::string& uid) {
  std::vector<char> folder(s.dicomDir.begin(), s.dicomDir.end());
  folder.push_back('\0');
  FileList list;
  if (!list.MakeList(folder.data()))
    return Fail(s.dicomDir +
                (errno == ENOTDIR
                     ? ": not a folder (give the folder of the "
                       "series)"
                     : ": cannot list the DICOM folder (" +
                           std::string(std::strerror(errno)) + ")"));
  char buffer[65] = {};
  std::strncpy(buffer, s.seriesUID.c_str(), 64);
  std::vector<dcmlib::SeriesCount> found;
  dcmlib::ReadDcmDirForVolume(list, series.slices, folder.data(), buffer,
                              s.quiet, found);
  uid = buffer;
  if (s.seriesUID.empty()) WarnOtherSeries(s.dicomDir, found);
  if (!NoBrokenFile(list, s.dicomDir, series)) return false;
  // An enhanced multi-frame image gives one slice per frame.
  std::string problem;
  if (!dcmlib::ExpandEnhancedFrames(series.slices, true, problem))
    return Fail(problem);
  if (!NumbersAreSound(series)) return false;
  if (series.slices.GetSize() == 0) {
    if (!s.seriesUID.empty())
      return Fail(s.dicomDir + ": no DICOM file of series " + s.seriesUID);
    int others = 0;
    for (int n = 1; n <= list.count; ++n) {
      const char* name = n == 1 ? list.GetFirst() : list.GetNext();
      if (name && name[0] && name[std::strlen(name) - 1] != '/') ++others;
    }
    return Fail(s.dicomDir + ": no DICOM files (" + std::to_string(others) +
                (others == 1 ? " other file)" : " other files)"));
  }
  return true;
}

// The Rescale Slope and Intercept that every slice of the series shares.
struct SeriesRescale {
  bool present = false;  // some slice has a Rescale other than 1 and 0
  bool shared = true;    // all slices have the same pair
  dcmlib::Rescale rescale;
};

// A Rescale Slope or Intercept that is not a finite number is refused when
// the values are `needed` (for real-world values or NIfTI's scaling).
bool ReadRescale(std::vector<Series>& frames, bool needed,
                 SeriesRescale& series) {
  bool first = true;
  for (Series& frame : frames)
    for (int z = 0; z < frame.GetSize(); ++z) {
      DcmFileFormat* slice = frame[z];
      dcmlib::Rescale rescale;
      std::string problem;
      if (!dcmlib::ReadRescale(slice->getDataset(), rescale, problem)) {
        if (needed)
          return Fail(std::string(dcmlib::SourcePath(slice)) + ": " + problem);
        series.shared = false;
        continue;
      }
      if (!rescale.IsIdentity()) series.present = true;
      if (first) {
        series.rescale = rescale;
        first = false;
      } else if (rescale != series.rescale) {
        series.shared = false;
      }
    }
  return true;
}

// How a slice's 16-bit words hold its values: Bits Stored bits ending at
// High Bit, signed when Pixel Representation is 1.  Absent Bits Stored and
// High Bit mean all 16 bits.  False, with the problem, for a description
// that no 16-bit word can follow.
struct StoredBits {
  unsigned stored = 16;
  unsigned shift = 0;  // High Bit + 1 - Bits Stored
  bool isSigned = false;
};

bool ReadStoredBits(DcmDataset* dataset, StoredBits& bits,
                    std::string& problem) {
  Uint16 stored = 16, high = 0, representation = 0;
  dataset->findAndGetUint16(DCM_BitsStored, stored);
  if (dataset->findAndGetUint16(DCM_HighBit, high).bad()) high = stored - 1;
  dataset->findAndGetUint16(DCM_PixelRepresentation, representation);
  if (stored < 1 || stored > 16 || high + 1 < stored || high > 15) {
    problem = "Bits Stored " + std::to_string(stored) + " and High Bit " +
              std::to_string(high) + " do not fit 16-bit pixels";
    return false;
  }
  bits.stored = stored;
  bits.shift = high + 1u - stored;
  bits.isSigned = representation == 1;
  return true;
}

// The value a 16-bit word holds: its Bits Stored bits (the others, which
// may carry overlays or noise, masked off), sign-extended when signed.
double StoredValue(double word, const StoredBits& bits) {
  unsigned value =
      (static_cast<unsigned>(word) >> bits.shift) & ((1u << bits.stored) - 1);
  if (bits.isSigned && (value & (1u << (bits.stored - 1))) != 0)
    return static_cast<double>(static_cast<int>(value) -
                               static_cast<int>(1u << bits.stored));
  return value;
}

// The frames of the series, by position and time when the Instance
// Numbers do not follow position; says how when they were found so.
bool FindFrames(const Dcm2VolSettings& s, LoadedSeries& series,
                std::vector<Series>& frames) {
  std::string how, reason;
  if (dcmlib::FindFrames(series.slices, frames, how, reason) < 1)
    return Fail(s.dicomDir + ": " +
                (reason.empty() ? "the series holds no slice" : reason));
  if (!how.empty()) std::printf("%s\n", how.c_str());
  return true;
}

// The voxel size along the slice normal is the distance between adjacent
// slice positions (Slice Thickness says nothing about gaps).  Gaps that
// differ by more than 1% (and 0.01 mm) are refused unless accepted, since
// one voxel size cannot describe them.
bool SpacingFromPositions(const Dcm2VolSettings& s, Volume* vols,
                          std::vector<Series>& frames) {
  for (size_t j = 0; j < frames.size(); ++j) {
    double spacing = 0, deviation = 0;
    if (!dcmlib::FrameSpacing(frames[j], spacing, deviation)) continue;
    const double allowed = std::max(0.01 * spacing, 0.01);
    if (deviation > allowed && !s.unequalGaps) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "%s: frame %zu: the gaps between slice positions differ "
                    "by up to %.4g mm from their mean %.6g mm; "
                    "--unequal-gaps writes the volume with the mean gap as "
                    "its voxel size",
                    s.dicomDir.c_str(), j + 1, deviation, spacing);
      return Fail(text);
    }
    if (j == 0 && deviation > allowed) {
      std::fprintf(stderr,
                   "\nWarning: the gaps between slice positions differ by up "
                   "to %.4g mm; the voxel size is their mean, %.6g mm\n",
                   deviation, spacing);
    }
    vols[j].dz = spacing;
  }
  return true;
}

// Dcm2Vol reads every pixel as an unsigned word.  Each plane is turned
// into the value its slice stores (its Bits Stored bits, signed when its
// Pixel Representation is 1) or, with rescale, into the real-world value;
// a slice whose Bits Stored and High Bit no 16-bit word can follow is
// refused.
bool ToSliceValues(Volume* vols, std::vector<Series>& frames, bool rescale) {
  for (size_t j = 0; j < frames.size(); ++j) {
    Volume& v = vols[j];
    const size_t plane = static_cast<size_t>(v.nx) * v.ny;
    for (int z = 0; z < v.nz; ++z) {
      DcmFileFormat* slice = frames[j][z];
      StoredBits bits;
      std::string problem;
      if (!ReadStoredBits(slice->getDataset(), bits, problem))
        return Fail(std::string(dcmlib::SourcePath(slice)) + ": " + problem);
      // Read and checked by ReadRescale.
      dcmlib::Rescale values;
      if (rescale) dcmlib::ReadRescale(slice->getDataset(), values, problem);
      double* p = v.data + z * plane;
      for (size_t i = 0; i < plane; ++i)
        p[i] = StoredValue(p[i], bits) * values.slope + values.intercept;
    }
  }
  return true;
}

// Where the voxels of the first frame lie: voxel (i, j, k) is column i,
// row j of the frame's slice k, in NIfTI's RAS+; `normal` is the slices'
// normal in DICOM's LPS.  False when a slice lacks Image Position, Image
// Orientation or Pixel Spacing.
bool VoxelToPatient(Series& frame, const Volume& v, double toRas[4][4],
                    double normal[3]) {
  const int n = frame.GetSize();
  dcmlib::SliceGeometry first, last;
  if (n < 1 || !dcmlib::ReadSliceGeometry(frame[0]->getDataset(), first) ||
      !dcmlib::ReadSliceGeometry(frame[n - 1]->getDataset(), last))
    return false;
  dcmlib::FrameVoxelToRas(first, last, n, v.hasVoxelSize && v.dz > 0 ? v.dz : 1,
                          toRas);
  dcmlib::SliceNormal(first, normal);
  return true;
}

// The 4dfp orientation of slices with this normal: 2 transverse, 3
// coronal, 4 sagittal, by the patient axis it runs closest to; 0 (no
// orientation line) when none is clearly the closest.
int FourdfpOrientation(const double normal[3]) {
  const double x = std::fabs(normal[0]), y = std::fabs(normal[1]),
               z = std::fabs(normal[2]);
  const double kClear = 0.8;
  if (z >= kClear) return 2;
  if (y >= kClear) return 3;
  if (x >= kClear) return 4;
  return 0;
}

// How the volume is written: the format asked for, the mapping of the
// first frame and, for NIfTI, the scaling that gives the real-world values
// of stored values.
VolumeOutput OutputOf(const Dcm2VolSettings& s, Volume* vols, Series& frame0,
                      const SeriesRescale& rescale, bool stored) {
  VolumeOutput out;
  out.format = s.format;
  out.program = "dcm2vol";
  double toRas[4][4], normal[3];
  if (VoxelToPatient(frame0, vols[0], toRas, normal)) {
    out.forms.sformCode = out.forms.qformCode = kFormScannerAnat;
    std::memcpy(out.forms.sform, toRas, sizeof toRas);
    std::memcpy(out.forms.qform, toRas, sizeof toRas);
    out.ifh.orientation = FourdfpOrientation(normal);
  }
  if (stored && rescale.present && rescale.shared) {
    out.sclSlope = rescale.rescale.slope;
    out.sclInter = rescale.rescale.intercept;
  }
  return out;
}

// Turns the pixels into the values the output holds, and says how it is
// written.  NIfTI holds the stored values with the Rescale Slope and
// Intercept the slices share as its scaling; with --rescale, or when the
// slices' Rescale values differ (NIfTI has one scaling per file), it holds
// real-world values.  ANALYZE and 4dfp hold stored values, real-world
// values with --rescale.
bool ChooseValues(const Dcm2VolSettings& settings, Volume* vols,
                  std::vector<Series>& frames, VolumeOutput& out) {
  const bool nifti = IsNiftiFormat(settings.format);
  SeriesRescale rescale;
  if (!ReadRescale(frames, nifti || settings.rescale, rescale)) return false;
  const bool realWorld =
      settings.rescale || (nifti && rescale.present && !rescale.shared);
  if (!ToSliceValues(vols, frames, realWorld)) return false;
  if (nifti && realWorld && !settings.rescale)
    std::fprintf(stderr,
                 "The slices have different Rescale Slopes or Intercepts: "
                 "the volume holds real-world values\n");
  out = OutputOf(settings, vols, frames[0], rescale, !realWorld);
  return true;
}

// Writes the volumes; files names the files written.
bool WriteVolumes(const Dcm2VolSettings& s, Volume* vols, int count,
                  const VolumeOutput& out, std::string& files) {
  std::vector<std::string> written;
  std::string reason;
  if (!WriteVolumeFile(s.outRoot, vols, count, out, written, reason))
    return Fail(reason);
  for (const std::string& w : written) files += (files.empty() ? "" : ", ") + w;
  return true;
}

std::string Numbers(const double* values, int n) {
  std::string out;
  char text[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "%s%.10g", i ? " " : "", values[i]);
    out += text;
  }
  return out;
}

void Report(const std::string& uid, int slices, Volume* vols, int count,
            Series& frame0, const std::string& files) {
  const Volume& v = vols[0];
  std::printf("Series %s: %d slices\n", uid.c_str(), slices);
  std::printf("Wrote %s\n", files.c_str());
  std::printf("Dimensions: %d x %d x %d, %d frame%s\n", v.nx, v.ny, v.nz, count,
              count == 1 ? "" : "s");
  if (v.hasVoxelSize) {
    std::printf("Voxel size: %g x %g x %g mm\n", v.dx, v.dy, v.dz);
  } else {
    std::printf("Voxel size: unknown (no Pixel Spacing and Slice Thickness)\n");
  }
  // The geometry of the first frame as the volume holds it: slices in
  // ascending Slice Location.
  dcmlib::_3DINFO series{}, volume{};
  // The origin is that of the series' middle slice: with the volume's voxel
  // size along the normal taken as the Slice Thickness, the geometry record
  // adds no shift for a voxel size other than the thickness.
  const double dz = vols[0].dz;
  const int middle = frame0.GetSize() % 2 ? (frame0.GetSize() - 1) / 2
                                          : frame0.GetSize() / 2 - 1;
  if (middle >= 0)
    vols[0].dz =
        dcmlib::ExtractFloat(frame0[middle]->getDataset(), DCM_SliceThickness);
  const bool known =
      dcmlib::InitOrientationData(frame0, vols[0], series, volume, false);
  vols[0].dz = dz;
  if (!known) {
    std::printf(
        "Geometry: unknown (a slice lacks Pixel Spacing, Slice "
        "Thickness, Image Orientation or Image Position (Patient))\n");
    return;
  }
  std::printf("Orientation: %s\n", Numbers(series.orient, 6).c_str());
  std::printf("Normal: %s\n", Numbers(series.normal, 3).c_str());
  std::printf("Origin: %s\n", Numbers(series.origin, 3).c_str());
  std::printf("First slice location: %.10g\n", series.sliceLocation);
}

}  // namespace

int RunDcm2Vol(int argc, char** argv) {
  // A file-size limit makes a write fail with a reason instead of ending
  // the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every line end on standard output reaches the terminal or pipe at once,
  // so the two streams interleave in the order of the steps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Problems are reported by the run itself, with the file they concern.
  OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);

  Dcm2VolSettings settings;
  int status;
  if (!ReadDcm2VolArgs(argc, argv, settings, status)) return status;

  LoadedSeries series;
  std::string uid;
  if (!LoadSeries(settings, series, uid)) return kDcm2VolFailure;
  const int slices = series.slices.GetSize();

  // Frames as slicegraft finds them, each by ascending Slice Location.
  std::vector<Series> frames;
  if (!FindFrames(settings, series, frames)) return kDcm2VolFailure;
  Volume* made = nullptr;
  int count = 0;
  std::string problem;
  if (!dcmlib::FramesToVolumes(frames, made, count, 1, settings.quiet,
                               &problem)) {
    Fail(problem);
    return kDcm2VolFailure;
  }
  std::unique_ptr<Volume[]> vols(made);
  if (!SpacingFromPositions(settings, vols.get(), frames))
    return kDcm2VolFailure;
  VolumeOutput out;
  if (!ChooseValues(settings, vols.get(), frames, out)) return kDcm2VolFailure;

  std::string files;
  if (!WriteVolumes(settings, vols.get(), count, out, files))
    return kDcm2VolFailure;
  Report(uid, slices, vols.get(), count, frames[0], files);
  return kDcm2VolOk;
}
