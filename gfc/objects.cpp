#include "gfc/objects.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdio>
#include <vector>

#include "dicom/dcmlib.h"
#include "dicom/emit.h"
#include "dicom/enhanced.h"
#include "dicom/geometry.h"
#include "dicom/net/sendstep.h"
#include "dicom/objects/multiframe.h"
#include "dicom/objects/pmapwrite.h"
#include "dicom/objects/segwrite.h"
#include "dicom/placement.h"
#include "dicom/reference.h"
#include "gfc/run.h"
#include "gfc/settings.h"
#include "options/commandline.h"
#include "options/report.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/volumefile.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

// The heap in use up to which whole parses of the reference are kept until
// the objects are written (as slicegraft keeps them).
const size_t kKeptParseBytes = 40u << 20;

void Fail(const std::string& text) { cli::Error(text); }

void Warn(const std::string& text) { cli::Warning(text); }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The series attributes of one new object: two new UIDs, the reference's
// patient name and a Series Number after the reference's.
dcmlib::NewObjectInfo ObjectInfo(const std::string& described) {
  dcmlib::NewObjectInfo info = dcmlib::NewObjectInfoWithUIDs();
  info.contentDescription = described;
  info.software = "gfc";
  info.version = cli::ProjectVersion();
  return info;
}

}  // namespace

struct GfcReference::State {
  bool active = false;
  std::string folder;
  Series series;
  std::vector<Series> frames;
  dcmlib::GridMatch match;  // how the input lies on the frame's grid
  dcmlib::SendStep send;

  ~State() {
    frames.clear();
    for (int i = 0; i < series.GetSize(); ++i) delete series[i];
  }

  bool LoadSeries(const GfcSettings& settings);
  bool MatchInput(const VolumeFile& input);
};

bool GfcReference::State::LoadSeries(const GfcSettings& settings) {
  dcmlib::ReferenceRequest request;
  request.folder = folder;
  request.seriesUID = settings.dicomSeries;
  request.option = "--dicom-series";
  request.quiet = settings.quiet;
  request.keep = kKeptParseBytes;
  dcmlib::ReferenceSeries reference;
  std::string reason;
  const bool loaded = reference.Load(request, reason);
  for (const std::string& warning : reference.warnings()) Warn(warning);
  if (!reference.note().empty()) cli::Note(reference.note());
  if (!loaded) {
    Fail(reason);
    return false;
  }
  reference.TakeSlices(series);
  // The objects refer to their reference image by image: to frames of an
  // enhanced object they cannot refer yet.
  for (int i = 0; i < series.GetSize(); ++i) {
    if (dcmlib::EnhancedSourcePath(series[i]) != nullptr) {
      Fail(std::string(dcmlib::SourcePath(series[i])) +
           " is an enhanced multi-frame image: --dicom takes a reference "
           "series of single images");
      return false;
    }
  }
  std::vector<char> name(folder.begin(), folder.end());
  name.push_back('\0');
  std::string how;
  const int frameCount =
      dcmlib::GroupReferenceFrames(name.data(), series, frames, how, reason);
  if (frameCount < 1) {
    Fail(reason);
    return false;
  }
  if (!how.empty()) cli::Note(how);
  if (frameCount != 1) {
    Fail(folder +
         ": --dicom writes the labels and the gain field on a series of one "
         "frame; the DICOM series has " +
         std::to_string(frameCount) + " frames");
    return false;
  }
  return true;
}

// The input's grid against the frame's, as slicegraft places a volume: an
// input whose file carries a mapping (NIfTI with an sform or qform) must
// coincide with the frame (every corner pixel within 0.1 voxel); other
// inputs go plane z on slice z, and need the frame's columns and rows and
// at least as many slices as planes.  The objects need every slice's
// position either way.
bool GfcReference::State::MatchInput(const VolumeFile& input) {
  const Volume& v = input.frames[0];
  dcmlib::PlacementRules rules;
  rules.positionsNeeded = true;
  rules.beyond = "are not covered";
  dcmlib::Placement placement;
  std::string reason;
  const bool placed = dcmlib::PlaceVolume(frames, &v, 1, input.mapping, rules,
                                          placement, reason);
  for (const dcmlib::PlacementNote& note : placement.AllNotes()) {
    if (note.warning)
      Warn(note.text);
    else
      cli::Note(note.text);
  }
  if (!placed) {
    Fail(reason);
    return false;
  }
  match = placement.frames[0].match;
  if (placement.byMapping) return true;
  Uint16 rows = 0, columns = 0;
  DcmDataset* first = frames[0][0]->getDataset();
  first->findAndGetUint16(DCM_Rows, rows);
  first->findAndGetUint16(DCM_Columns, columns);
  if (columns != v.nx || rows != v.ny) {
    Fail("Frame 1: the volume has " + std::to_string(v.nx) + " x " +
         std::to_string(v.ny) + " voxels per plane, the reference " +
         std::to_string(columns) + " columns x " + std::to_string(rows) +
         " rows");
    return false;
  }
  return true;
}

GfcReference::GfcReference() : state_(new State) {}
GfcReference::~GfcReference() = default;

bool GfcReference::Load(const GfcSettings& settings, const VolumeFile& input) {
  if (settings.dicom.empty()) return true;
  State& s = *state_;
  s.active = true;
  s.folder = settings.dicom;
  s.send = settings.send;
  return s.LoadSeries(settings) && s.MatchInput(input);
}

bool GfcReference::WriteObjects(const Volume& labels, const Volume& gain,
                                const std::string& root) {
  State& s = *state_;
  if (!s.active) return true;
  // Each folder is made when its object is ready.
  dcmlib::Emitter emitter;
  std::string reason;
  Series& frame = s.frames[0];
  if (labels.nvox > 0) {
    Volume placed;
    placed = labels;
    dcmlib::ApplyGridMatch(placed, s.match);
    const std::string name = root + "_" + kLabelSuffix;
    const std::string outDir = name + ".dcm";
    const dcmlib::NewObjectInfo info = ObjectInfo(BaseName(name));
    dcmlib::SegResult result;
    dcmlib::OutputFile file;
    if (!dcmlib::MakeSegmentation(outDir.c_str(), frame, placed,
                                  dcmlib::GfcSegmentTable(), info, result, file,
                                  reason) ||
        !emitter.Emit(file, reason)) {
      Fail("The Segmentation of " + name + " is not written: " + reason);
      return false;
    }
    cli::Summary("Wrote " + result.path +
                 " (DICOM Segmentation: " + std::to_string(result.segments) +
                 " segments in " + std::to_string(result.frames) + " frames)");
  }
  {
    // The gain field as its volume files hold it: 32-bit floats.
    Volume placed;
    placed = gain;
    for (int i = 0; i < placed.nvox; ++i)
      placed.data[i] = static_cast<float>(placed.data[i]);
    dcmlib::ApplyGridMatch(placed, s.match);
    const std::string name = root + "_" + kGainSuffix;
    const std::string outDir = name + ".dcm";
    const dcmlib::NewObjectInfo info = ObjectInfo(BaseName(name));
    dcmlib::PmapOptions options;
    options.units = "1";
    options.label = "Gain field";
    options.explanation = "Multiplicative gain field estimated by gfc";
    dcmlib::PmapResult result;
    dcmlib::OutputFile file;
    if (!dcmlib::MakeParametricMap(outDir.c_str(), frame, placed, options, info,
                                   result, file, reason) ||
        !emitter.Emit(file, reason)) {
      Fail("The Parametric Map of " + name + " is not written: " + reason);
      return false;
    }
    if (result.notFinite > 0)
      Warn(name + ": " + std::to_string(result.notFinite) +
           " voxels are not finite numbers and were written as they are");
    cli::Summary("Wrote " + result.path + " (DICOM Parametric Map: " +
                 std::to_string(result.frames) + " frames of 32-bit floats)");
  }
  return dcmlib::SendEmitted(emitter, s.send);
}
