#include "dcm2vol/run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcm2vol/settings.h"
#include "dcm2vol/sidecar.h"
#include "dcmtk/oflog/oflog.h"
#include "dicom/dcmlib.h"
#include "dicom/enhanced.h"
#include "dicom/geometry.h"
#include "dicom/reference.h"
#include "dicom/rescale.h"
#include "options/commandline.h"
#include "options/report.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/volumefile.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

bool Fail(const std::string& text) {
  cli::Error(text);
  return false;
}

// The reference series: the files of one series of the folder (the one
// named by -u, or that of the first image) under the folder policy that
// every command shares.  Its warnings and note are printed here.
bool LoadSeries(const Dcm2VolSettings& s, dcmlib::ReferenceSeries& series) {
  dcmlib::ReferenceRequest request;
  request.folder = s.dicomDir;
  request.seriesUID = s.seriesUID;
  request.quiet = s.quiet;
  request.pixels = true;
  std::string reason;
  const bool loaded = series.Load(request, reason);
  for (const std::string& warning : series.warnings()) cli::Warning(warning);
  if (!series.note().empty()) cli::Note(series.note());
  return loaded || Fail(reason);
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

// How a slice's pixels (8- or 16-bit, as Bits Allocated says) hold its
// values: Bits Stored bits ending at High Bit, signed when Pixel
// Representation is 1.  Absent Bits Stored and High Bit mean all the
// allocated bits.  False, with the problem, for a description that no
// pixel of that size can follow.
struct StoredBits {
  unsigned stored = 16;
  unsigned shift = 0;  // High Bit + 1 - Bits Stored
  bool isSigned = false;
};

bool ReadStoredBits(DcmDataset* dataset, StoredBits& bits,
                    std::string& problem) {
  Uint16 allocated = 16, representation = 0;
  dataset->findAndGetUint16(DCM_BitsAllocated, allocated);
  if (allocated != 8) allocated = 16;
  Uint16 stored = allocated, high = 0;
  dataset->findAndGetUint16(DCM_BitsStored, stored);
  if (dataset->findAndGetUint16(DCM_HighBit, high).bad()) high = stored - 1;
  dataset->findAndGetUint16(DCM_PixelRepresentation, representation);
  if (stored < 1 || stored > allocated || high + 1 < stored ||
      high >= allocated) {
    problem = "Bits Stored " + std::to_string(stored) + " and High Bit " +
              std::to_string(high) + " do not fit " +
              std::to_string(allocated) + "-bit pixels";
    return false;
  }
  bits.stored = stored;
  bits.shift = high + 1u - stored;
  bits.isSigned = representation == 1;
  return true;
}

// The value a pixel holds: its Bits Stored bits (the others, which
// may carry overlays or noise, masked off), sign-extended when signed.
double StoredValue(double word, const StoredBits& bits) {
  unsigned value =
      (static_cast<unsigned>(word) >> bits.shift) & ((1u << bits.stored) - 1);
  if (bits.isSigned && (value & (1u << (bits.stored - 1))) != 0)
    return static_cast<double>(static_cast<int>(value) -
                               static_cast<int>(1u << bits.stored));
  return value;
}

// The frames of the series as every command finds them (by position and
// time when the Instance Numbers do not follow position), each ordered
// along the slice normal; says how when they were found or ordered so.  A
// NIfTI file of a series with no plane geometry gets no sform or qform,
// and the user is told.
bool FindFrames(const Dcm2VolSettings& s, dcmlib::ReferenceSeries& series,
                std::vector<Series>& frames) {
  std::string how, reason;
  if (dcmlib::GroupReferenceFrames(s.dicomDir.c_str(), series.slices(), frames,
                                   how, reason) < 1)
    return Fail(reason);
  if (!how.empty()) cli::Note(how);
  if (IsNiftiFormat(s.format) && !dcmlib::HasPlaneGeometry(frames[0][0]))
    cli::Warning(
        "the slices have no Image Position and Orientation (Patient): the "
        "NIfTI file has no sform or qform, and its voxels are not placed in "
        "the patient");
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
      char text[256];
      std::snprintf(text, sizeof text,
                    "the gaps between slice positions differ by up to %.4g "
                    "mm; the voxel size is their mean, %.6g mm",
                    deviation, spacing);
      cli::Warning(text);
    }
    vols[j].dz = spacing;
  }
  return true;
}

// Dcm2Vol reads every pixel as an unsigned word or byte.  Each plane is
// turned into the value its slice stores (its Bits Stored bits, signed when
// its Pixel Representation is 1) or, with rescale, into the real-world
// value; a slice whose Bits Stored and High Bit its pixels cannot follow is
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
    cli::Note(
        "The slices have different Rescale Slopes or Intercepts: the volume "
        "holds real-world values");
  out = OutputOf(settings, vols, frames[0], rescale, !realWorld);
  return true;
}

// A NIfTI volume gets its sidecar, and a 4-D one the Repetition Time as the
// time between its frames; what the sidecar leaves out is noted.
void DescribeAcquisition(const Dcm2VolSettings& s, std::vector<Series>& frames,
                         VolumeOutput& out) {
  if (!IsNiftiFormat(s.format)) return;
  const Sidecar sidecar = MakeSidecar(frames, "dcm2vol", cli::ProjectVersion());
  out.frameSeconds = sidecar.repetitionSeconds;
  if (!s.sidecar) return;
  out.sidecar = sidecar.text;
  for (const std::string& note : sidecar.notes) cli::Note(note);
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
  cli::Summary("Series " + uid + ": " + std::to_string(slices) + " slices");
  cli::Summary("Wrote " + files);
  char text[256];
  std::snprintf(text, sizeof text, "Dimensions: %d x %d x %d, %d frame%s", v.nx,
                v.ny, v.nz, count, count == 1 ? "" : "s");
  cli::Summary(text);
  if (v.hasVoxelSize) {
    std::snprintf(text, sizeof text, "Voxel size: %g x %g x %g mm", v.dx, v.dy,
                  v.dz);
    cli::Summary(text);
  } else {
    cli::Summary("Voxel size: unknown (no Pixel Spacing and Slice Thickness)");
  }
  // The geometry of the first frame as the volume holds it: slices in
  // the order of the frame.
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
    cli::Summary(
        "Geometry: unknown (a slice lacks Pixel Spacing, Slice "
        "Thickness, Image Orientation or Image Position (Patient))");
    return;
  }
  cli::Summary("Orientation: " + Numbers(series.orient, 6));
  cli::Summary("Normal: " + Numbers(series.normal, 3));
  cli::Summary("Origin: " + Numbers(series.origin, 3));
  std::snprintf(text, sizeof text, "First slice location: %.10g",
                series.sliceLocation);
  cli::Summary(text);
}

}  // namespace

int RunDcm2Vol(int argc, char** argv) {
  // Problems are reported by the run itself, with the file they concern.
  OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);

  Dcm2VolSettings settings;
  int status;
  if (!ReadDcm2VolArgs(argc, argv, settings, status)) return status;

  dcmlib::ReferenceSeries series;
  if (!LoadSeries(settings, series)) return cli::kExitFailure;
  const std::string& uid = series.seriesUID();
  const int slices = series.slices().GetSize();

  // Frames as slicegraft finds them, each ordered along the slice normal.
  std::vector<Series> frames;
  if (!FindFrames(settings, series, frames)) return cli::kExitFailure;
  Volume* made = nullptr;
  int count = 0;
  std::string problem;
  if (!dcmlib::FramesToVolumes(frames, made, count, 2, settings.quiet,
                               &problem)) {
    Fail(problem);
    return cli::kExitFailure;
  }
  std::unique_ptr<Volume[]> vols(made);
  if (!SpacingFromPositions(settings, vols.get(), frames))
    return cli::kExitFailure;
  VolumeOutput out;
  if (!ChooseValues(settings, vols.get(), frames, out))
    return cli::kExitFailure;
  DescribeAcquisition(settings, frames, out);

  std::string files;
  if (!WriteVolumes(settings, vols.get(), count, out, files))
    return cli::kExitFailure;
  Report(uid, slices, vols.get(), count, frames[0], files);
  return cli::kExitOk;
}
