#include "slicegraft/run.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dicom/dcmcodec.h"
#include "dicom/dcmlib.h"
#include "dicom/emit.h"
#include "dicom/enhanced.h"
#include "dicom/geometry.h"
#include "dicom/net/sendstep.h"
#include "dicom/placement.h"
#include "dicom/reference.h"
#include "dicom/rescale.h"
#include "options/consoleconfig.h"
#include "options/report.h"
#include "ovrel/FileList.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/volumefile.h"
#include "slicegraft/enhancedout.h"
#include "slicegraft/objects.h"
#include "slicegraft/preview.h"
#include "slicegraft/savedcm.h"
#include "slicegraft/settings.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;
using Frames = std::vector<Series>;

// What a finished run wrote, for the closing summary.
struct RunSummary {
  int frames = 0;
  int planes = 0;
  std::string uid;
  PixelTally tally;
  // Writes the files, and hands those written to the sender.
  dcmlib::Emitter emitter;
  // The --preview picture written, or "".
  std::string preview;
};

std::string SliceName(DcmFileFormat* dcm) {
  const char* path = dcmlib::SourcePath(dcm);
  return path && *path ? path : "(unknown file)";
}

// The output folder: the one given with -o, or else the volume name's root
// (without its format's extension: x.nii.gz gives x) with ".dcm".  A derived
// name that does not fit is refused, not cut: a cut name would write somewhere
// else.
bool FixOutputFolder(const char* volumeName, char* outDir) {
  if (outDir[0]) return true;
  const std::string out = VolumeRoot(volumeName) + ".dcm";
  if (out.size() >= static_cast<size_t>(kSettingLen)) {
    Msg("The output folder name derived from the volume name is longer than "
        "255 characters; give one with -o",
        kMsgError);
    return false;
  }
  std::strcpy(outDir, out.c_str());
  return true;
}

// The heap in use up to which whole parses are kept from loading to
// writing: the first slices of a series are written without a second
// parse, and the memory a run takes stays within that of its volume plus
// a fixed amount.
const size_t kKeptParseBytes = 40u << 20;

// Planes smaller than this are not read one by one: a read per plane
// would cost more than the plane, and their frame takes little memory.
const size_t kPlaneReadBytes = 64u << 10;

// Whether a file that can be read by plane is read so in this run: nothing
// needs a whole frame (no -s) and a plane of `planeBytes` is worth a read
// of its own.  The range that derived images are marked with is measured
// by reading the frame's planes once more (MeasurePlanes).
bool PlanesMayStream(bool fileByPlane, size_t planeBytes) {
  return fileByPlane && planeBytes >= kPlaneReadBytes && g_Max < 1;
}

// The heap up to which whole parses are kept while the run holds `held` of
// a volume that, read at once, took `whole`.
size_t CeilingSparing(size_t whole, size_t held) {
  return kKeptParseBytes + (whole > held ? whole - held : 0);
}

// The heap up to which whole parses are kept when that spares every file
// of the series its second parse: kKeptParseBytes, plus what reading the
// volume a frame (or a plane) at a time spares of the whole volume the run
// once held, so that the memory a run takes stays within that of the whole
// volume plus kKeptParseBytes while every file is parsed only once.  Short
// of that, parses are kept within kKeptParseBytes alone.
size_t KeptParseCeiling(const char* volumeName) {
  // The result objects take every frame at once.
  if (RunOutputKind() != OutputKind::kImages) return kKeptParseBytes;
  VolumeSize size;
  if (!PeekVolumeSize(volumeName, size)) return kKeptParseBytes;
  const size_t held =
      PlanesMayStream(size.byPlane, size.planeBytes) ? 0 : size.frameBytes;
  return CeilingSparing(size.wholeBytes, held);
}

// Lists the reference folder and loads the slices of the chosen series.
// Only the keys of each slice stay in memory (and, within kKeptParseBytes,
// or keptCeiling when every parse fits under it, the whole parse); each
// other reference file is read again when its output file is written, so a
// series of any length costs little memory.
bool LoadSeries(char* folder, char* seriesUID, size_t keptCeiling,
                Series& series) {
  dcmlib::ReferenceRequest request;
  request.folder = folder;
  request.seriesUID = seriesUID;
  request.quiet = g_Quiet;
  request.keep = dcmlib::ParseBudget(kKeptParseBytes, keptCeiling);
  dcmlib::ReferenceSeries reference;
  std::string reason;
  const bool loaded = reference.Load(request, reason);
  for (const std::string& warning : reference.warnings())
    Msg(warning.c_str(), kMsgWarning);
  if (!reference.note().empty()) Msg(reference.note().c_str(), kMsgPlain);
  if (loaded) {
    std::snprintf(seriesUID, kSettingLen, "%s", reference.seriesUID().c_str());
    reference.TakeSlices(series);
    return true;
  }
  Msg(reason.c_str(), kMsgError);
  return false;
}

// Splits the series into frames (by slice position and time when the
// Instance Numbers do not follow position), each ordered by ascending Slice
// Location.  Returns the frame count, 0 (with the message) when there is
// none or the frames cannot be determined.
int GroupFrames(const char* folder, Series& series, Frames& frames) {
  std::string how, reason;
  const int frameCount =
      dcmlib::GroupReferenceFrames(folder, series, frames, how, reason);
  if (frameCount < 1) {
    Msg(reason.c_str(), kMsgError);
    return 0;
  }
  if (!how.empty()) Msg(how.c_str(), kMsgPlain);
  return frameCount;
}

// A cheap look for the volume before the reference is loaded, so that a
// mistyped name fails at once: the name as typed, or any file a reader
// would open for it (its root or the name itself with the extension of a
// NIfTI, ANALYZE or 4dfp file).  Whether the file can be read is the
// readers' business.
bool VolumeFileExists(const char* name) {
  const std::string problem = MissingVolumeProblem(name);
  if (problem.empty()) return true;
  Msg(problem.c_str(), kMsgError);
  return false;
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A file of several frames given for a one-frame series is written from
// its first frame; the user is told, since the others are dropped.
void WarnFirstFrameOnly(const char* name, int fileFrames) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%s holds %d frames and the DICOM series one: frame 1 is "
                "written",
                name, fileFrames);
  Msg(text, kMsgWarning);
}

// Why no reader took the volume `name`, said of the name as typed.
std::string UnreadableVolume(const char* name, bool analyzeOnly) {
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
    return std::string(name) + ": not a regular file";
  if (EndsWith(name, ".nii") || EndsWith(name, ".nii.gz"))
    return std::string(name) + ": not a NIfTI file (no NIfTI header)";
  return std::string(name) + ": cannot be read as " +
         (analyzeOnly ? "an ANALYZE 7.5 volume (-a)"
                      : "a 4dfp or ANALYZE 7.5 volume");
}

// The volume's frames as the run holds them.  A frame is read whole when
// something needs all of it (the enhanced object and the result objects
// take every frame at once; scaling with -s measures the frame; a
// compressed file reads only in order), else plane by plane as
// its slices are written.  Until a frame is read, `volumes` holds its size
// alone (no voxels).
struct VolumeFrames {
  VolumeStream stream;
  std::unique_ptr<Volume[]> volumes;
  int frameCount = 0;
  bool whole = false;    // every frame read before writing
  bool byPlane = false;  // planes read as their slices are written
  // With --frame, the first frame written is this frame of the series
  // (0-based), which has `seriesFrames` frames.
  int firstFrame = 0;
  int seriesFrames = 0;
  // How each frame read goes onto its frame's grid (PlaceVolumes): by the
  // file's voxel-to-patient mapping, or else in plane order with the flips
  // -x -y -z.
  dcmlib::Placement placement;
};

// Frame f of the file into v, placed on its frame's grid; the last frame a
// run takes also ends the reading of a compressed file, for its check.
bool ReadPlacedFrame(VolumeFrames& vf, int f, Volume& v, std::string& reason);

// Puts frame f, as read (or only its size, when its voxels are not read
// yet), on its frame's grid: reordered by its grid match, or resampled
// onto the frame's pixels (cubic: through its B-spline coefficients,
// computed in place).
void PlaceFrame(VolumeFrames& vf, int f, Volume& v) {
  const dcmlib::FramePlacement& frame = vf.placement.frames[f];
  if (!frame.resampled) {
    dcmlib::ApplyGridMatch(v, frame.match);
    return;
  }
  if (!v.data) {
    dcmlib::ResampledShape(frame, v);
    return;
  }
  if (g_ResampleMethod == Interpolation::kCubic) PrefilterCubic(v);
  Volume onGrid;
  dcmlib::ResampleFrame(v, vf.stream.File().mapping, frame, g_ResampleMethod,
                        onGrid);
  std::swap(v.data, onGrid.data);
  std::swap(v.nvox, onGrid.nvox);
  v.nx = onGrid.nx;
  v.ny = onGrid.ny;
  v.nz = onGrid.nz;
  v.dx = onGrid.dx;
  v.dy = onGrid.dy;
  v.dz = onGrid.dz;
  v.hasVoxelSize = true;
}

bool ReadPlacedFrame(VolumeFrames& vf, int f, Volume& v, std::string& reason) {
  if (!vf.stream.ReadFrame(f, v, reason)) return false;
  if (f == vf.frameCount - 1 && !vf.stream.Finish(reason)) return false;
  PlaceFrame(vf, f, v);
  return true;
}

// Opens the volume: a NIfTI volume by its header, else a 3-D volume for a
// one-frame series (4dfp first unless the run is Analyze-only, then
// ANALYZE), or a 4-D ANALYZE file with exactly as many frames as the
// series.  Frames that are read whole are read now (of a file that is read
// a whole frame at a time, the first, so that a damaged one is told before
// anything is written).  False (with the messages) when that fails.
// How many frames the header of the volume `name` says it holds (1 when it
// cannot be told before it is opened).
int HeaderFrames(const char* name) {
  VolumeSize size;
  if (!PeekVolumeSize(name, size) || size.frameBytes == 0) return 1;
  return static_cast<int>(size.wholeBytes / size.frameBytes);
}

// With --frame N, the frames of the series before N are left out of the
// run.  False (with the error) when the series has fewer than N frames.
bool StartAtFrame(Frames& frames, int& frameCount, VolumeFrames& vf) {
  vf.seriesFrames = frameCount;
  if (g_Frame < 1) return true;
  if (g_Frame > frameCount) {
    Msg(("--frame " + std::to_string(g_Frame) + ": the DICOM series has " +
         std::to_string(frameCount) + " frame" + (frameCount == 1 ? "" : "s"))
            .c_str(),
        kMsgError);
    return false;
  }
  vf.firstFrame = g_Frame - 1;
  frames.erase(frames.begin(), frames.begin() + vf.firstFrame);
  frameCount -= vf.firstFrame;
  return true;
}

// With --frame, the volume's frames go into the series' frames from N on:
// a volume of more frames than are left is refused, and the frames past
// the volume's are left out of the run; one line says which are written.
bool FitFramesFrom(const char* name, Frames& frames, int& frameCount,
                   const VolumeFile& file, const VolumeFrames& vf) {
  char text[512];
  // Every frame the file holds, also of a 4-D file read for one frame.
  const int held = std::max(file.frameCount, file.fileFrames);
  if (held > frameCount) {
    std::snprintf(text, sizeof text,
                  "%s holds %d frames, the DICOM series %d from frame %d on",
                  name, held, frameCount, g_Frame);
    Msg(text, kMsgError);
    return false;
  }
  frameCount = file.frameCount;
  frames.resize(frameCount);
  const int last = vf.firstFrame + frameCount;
  if (frameCount == 1)
    std::snprintf(text, sizeof text,
                  "--frame %d: frame %d of the series' %d is written, the "
                  "others are not",
                  g_Frame, g_Frame, vf.seriesFrames);
  else
    std::snprintf(text, sizeof text,
                  "--frame %d: frames %d to %d of the series' %d are written, "
                  "the others are not",
                  g_Frame, g_Frame, last, vf.seriesFrames);
  Msg(text, kMsgPlain);
  return true;
}

bool ReadVolumes(const char* name, Frames& frames, int frameCount,
                 const ConsoleConfig& console, VolumeFrames& vf) {
  VolumeReadRules rules;
  rules.analyzeOnly = console.m_bAnalyze;
  // With --frame, a 3-D ANALYZE or 4dfp volume is read as one frame.
  rules.oneFrame = frameCount == 1 || (g_Frame > 0 && HeaderFrames(name) <= 1);
  const bool nifti = IsNiftiName(name);
  std::string reason;
  char text[512];
  if (!OpenVolumeStream(name, rules, vf.stream, reason)) {
    if (!nifti && frameCount == 1) {
      reason = UnreadableVolume(name, console.m_bAnalyze);
    } else if (!nifti) {
      std::snprintf(text, sizeof text,
                    "%s: cannot be read as a 4-D ANALYZE 7.5 volume (the "
                    "DICOM series has %d frames; --frame N writes a 3-D "
                    "volume into frame N)",
                    name, frameCount);
      reason = text;
    }
    Msg(reason.c_str(), kMsgError);
    return false;
  }
  const VolumeFile& file = vf.stream.File();
  if (g_Frame > 0) {
    if (!FitFramesFrom(name, frames, frameCount, file, vf)) return false;
  } else if (frameCount == 1 && file.fileFrames > 1) {
    WarnFirstFrameOnly(name, file.fileFrames);
  } else if (file.frameCount != frameCount) {
    std::snprintf(text, sizeof text, "%s holds %d frames, the DICOM series %d",
                  name, file.frameCount, frameCount);
    std::string refusal = text;
    if (file.frameCount < frameCount)
      refusal += ".  --frame N writes it into the frames from N on";
    Msg(refusal.c_str(), kMsgError);
    return false;
  }
  vf.frameCount = frameCount;
  vf.whole = RunOutputKind() != OutputKind::kImages ||
             dcmlib::EnhancedFrameIndex(frames[0][0]) >= 0;
  vf.volumes.reset(new Volume[frameCount]);
  const int readNow = vf.whole ? frameCount : vf.stream.ByPlane() ? 0 : 1;
  for (int f = 0; f < frameCount; ++f) {
    if (f >= readNow) {
      vf.stream.CopyShape(vf.volumes[f]);
      continue;
    }
    if (!vf.stream.ReadFrame(f, vf.volumes[f], reason) ||
        (f == frameCount - 1 && !vf.stream.Finish(reason))) {
      Msg(reason.c_str(), kMsgError);
      return false;
    }
  }
  return true;
}

// Puts every volume on its frame's grid.  A volume whose file carries a
// voxel-to-patient mapping (NIfTI with an sform or qform) is reordered so
// that each voxel lands on the reference pixel at the same patient
// position; when its grid does not coincide with the frame's, it is
// resampled onto the frame's pixels with --resample, else refused.  Other
// volumes keep their plane order and take the flips.  The placement's
// notes are printed.  Frames read already are placed now, the others as
// they are read.
bool PlaceVolumes(Frames& frames, VolumeFrames& vf) {
  const OutputKind kind = RunOutputKind();
  dcmlib::PlacementRules rules;
  rules.byMapping = !g_NoGeometry;
  rules.flip[0] = g_xFlip;
  rules.flip[1] = g_yFlip;
  rules.flip[2] = g_zFlip;
  rules.flipOptions = "-x -y -z";
  rules.planeOrderOption = "--no-geometry";
  rules.resample = g_Resample;
  rules.method = g_ResampleMethod;
  rules.resampleOption = "--resample";
  rules.firstFrame = vf.firstFrame;
  // The frames of an enhanced object are all written, those past the
  // volume with the reference's pixels.
  rules.beyond = kind != OutputKind::kImages ? "are not covered"
                 : dcmlib::EnhancedFrameIndex(frames[0][0]) >= 0
                     ? "keep the reference's pixels"
                     : "are not written";
  std::string reason;
  const bool placed = dcmlib::PlaceVolume(
      frames, vf.volumes.get(), vf.frameCount, vf.stream.File().mapping, rules,
      vf.placement, reason);
  for (const dcmlib::PlacementNote& note : vf.placement.AllNotes())
    Msg(note.text.c_str(), note.warning ? kMsgWarning : kMsgPlain);
  if (!placed) {
    Msg(reason.c_str(), kMsgError);
    return false;
  }
  for (int f = 0; f < vf.frameCount; ++f) PlaceFrame(vf, f, vf.volumes[f]);
  return true;
}

// Plane z of frame f on its frame's grid, read alone: the file's plane
// that lands there, reordered within itself.  Only when the placement
// keeps the file's planes as planes (HoldVolumes).
bool ReadPlacedPlane(VolumeFrames& vf, int f, int z, Volume& plane,
                     std::string& reason) {
  int filePlane = 0;
  const dcmlib::GridMatch inPlane = dcmlib::PlaneOfFrame(
      vf.placement.frames[f].match, vf.volumes[f].nz, z, filePlane);
  if (!vf.stream.ReadPlane(f, filePlane, plane, reason)) return false;
  dcmlib::ApplyGridMatch(plane, inPlane);
  return true;
}

// Releases the whole parses kept from loading (each file is then parsed
// again as it is written), and the memory they took.
void DropKeptParses(Series& series) {
  for (int i = 0; i < series.GetSize(); ++i)
    delete dcmlib::TakeParsed(series[i]);
  malloc_trim(0);
}

// Decides how the frames not read yet are read as they are written: plane
// by plane when nothing needs the whole frame (no -s, an
// uncompressed file whose planes stay planes on the frame's grid) and a
// plane is large enough to be worth a read of its own, else a whole frame
// at a time.  Whole parses were kept up to
// `keptCeiling`, on what the volume's header promised to spare; when the run
// holds more of the volume than that promised (a frame where planes were
// foreseen, every frame at once), the kept parses are let go, so that the run
// never takes more memory than the whole volume and kKeptParseBytes of parses.
void HoldVolumes(Series& series, size_t keptCeiling, VolumeFrames& vf) {
  const bool planesStay = vf.placement.PlanesStay();
  const VolumeFile& file = vf.stream.File();
  const size_t frameBytes = static_cast<size_t>(vf.stream.nx()) *
                            vf.stream.ny() * vf.stream.nz() * sizeof(double);
  const size_t planeBytes =
      static_cast<size_t>(vf.stream.nx()) * vf.stream.ny() * sizeof(double);
  vf.byPlane = !vf.whole && planesStay &&
               PlanesMayStream(vf.stream.ByPlane(), planeBytes);
  // What reading the volume at once took: every frame of a NIfTI or 4-D
  // ANALYZE file, the first alone of an ANALYZE or 4dfp file for a series
  // of one frame.
  const bool allOfFile = IsNiftiFormat(file.format) || vf.frameCount > 1;
  const size_t wholeBytes =
      frameBytes *
      static_cast<size_t>(allOfFile ? std::max(file.fileFrames, 1) : 1);
  const size_t held = vf.whole ? wholeBytes : vf.byPlane ? 0 : frameBytes;
  if (keptCeiling > CeilingSparing(wholeBytes, held)) DropKeptParses(series);
}

bool ToStoredValues(DcmFileFormat& reference, double& slope, double& intercept,
                    std::string& reason);

// Whether voxel values go through the inverse of each written slice's own
// Rescale Slope and Intercept before rounding.  NIfTI voxel values (after
// scl_slope and scl_inter) are real-world values, so they do unless
// --no-rescale says they are stored values; ANALYZE 7.5 and 4dfp voxels
// are stored values unless --rescale says they are real-world ones.  Values
// scaled with -s are neither.
bool ChooseStoredValues(const VolumeFile& file) {
  if (g_Max >= 1) return false;
  if (g_Rescale) return true;
  return IsNiftiFormat(file.format) && !g_NoRescale;
}

// Tells how the values of a reference with a Rescale other than 1 and 0 are
// written, once the slices' Rescale values are known to be sound: one line
// for NIfTI values taken as real-world values with no option, and a
// warning for ANALYZE or 4dfp values written as stored values with no
// option, naming both choices.
void TellRescale(Frames& frames, const Volume* volumes, int frameCount,
                 bool toStored, const VolumeFile& file) {
  if (g_Rescale || g_NoRescale || g_Max >= 1) return;
  bool first = true, found = false, differ = false;
  dcmlib::Rescale firstRescale, shown;
  for (int f = 0; f < frameCount; ++f)
    for (int z = 0; z < volumes[f].nz && z < frames[f].GetSize(); ++z) {
      dcmlib::Rescale rescale;
      std::string problem;
      if (!dcmlib::ReadRescale(frames[f][z]->getDataset(), rescale, problem))
        continue;
      if (first) firstRescale = rescale;
      if (rescale != firstRescale) differ = true;
      if (!found && !rescale.IsIdentity()) shown = rescale;
      found = found || !rescale.IsIdentity();
      first = false;
    }
  if (!found) return;
  char text[1024];
  if (toStored && differ) {
    Msg("The NIfTI voxel values are real-world values: each is written as a "
        "stored value through the inverse of its own slice's Rescale Slope "
        "and Intercept, which differ between slices (--no-rescale writes "
        "them as they are)",
        kMsgPlain);
  } else if (toStored) {
    std::snprintf(text, sizeof text,
                  "The NIfTI voxel values are real-world values: they are "
                  "written as stored values through the inverse of the "
                  "reference's Rescale Slope %g and Intercept %g "
                  "(--no-rescale writes them as they are)",
                  shown.slope, shown.intercept);
    Msg(text, kMsgPlain);
  } else if (!IsNiftiFormat(file.format)) {
    std::snprintf(text, sizeof text,
                  "The reference has Rescale Slope %g and Intercept %g and the "
                  "voxel values were written as stored values as they are; "
                  "give --rescale if they are real-world values (each goes "
                  "through the inverse of its slice's Rescale), or "
                  "--no-rescale to keep them as they are without this warning",
                  shown.slope, shown.intercept);
    Msg(text, kMsgWarning);
  }
}

// Replaced pixels are never compressed with loss: a reference in a lossy
// syntax gets its new files uncompressed, and one line says so.
void TellLossyReference(Frames& frames, Volume* volumes, int frameCount) {
  for (int f = 0; f < frameCount; ++f)
    for (int z = 0; z < volumes[f].nz && z < frames[f].GetSize(); ++z) {
      dcmlib::PixelFacts facts;
      if (!dcmlib::GetPixelFacts(frames[f][z], facts) ||
          dcmlib::OutputSyntax(facts.xfer) == facts.xfer)
        continue;
      const std::string text =
          SliceName(frames[f][z]) + " is compressed with loss (" +
          DcmXfer(facts.xfer).getXferName() +
          "): the new files are written uncompressed (Little Endian "
          "Explicit)";
      Msg(text.c_str(), kMsgPlain);
      return;
    }
}

// Everything that would make a write fail half-way is checked before the
// first file is written (the frames' slice counts as the volume is
// placed): every slice's pixel format and, when the values are written
// `toStored`, every slice's Rescale Slope and Intercept.  Then says how the
// values and the pixels are written.
bool CheckFrames(Frames& frames, Volume* volumes, int frameCount, bool toStored,
                 const VolumeFile& file) {
  char text[1024];
  for (int f = 0; f < frameCount; ++f) {
    Volume& v = volumes[f];
    Series& frame = frames[f];
    for (int z = 0; z < v.nz; ++z) {
      std::string problem;
      double slope = 1, intercept = 0;
      bool sound = CheckSliceFits(frame[z], v.nx, v.ny, problem);
      if (sound && toStored &&
          !ToStoredValues(*frame[z], slope, intercept, problem)) {
        sound = false;
        // Values taken as real-world ones with no option can be kept.
        if (!g_Rescale)
          problem += " (--no-rescale writes the voxel values as they are)";
      }
      if (!sound) {
        std::snprintf(text, sizeof text, "Frame %d, slice %d (%s): %s", f + 1,
                      z + 1, SliceName(frame[z]).c_str(), problem.c_str());
        Msg(text, kMsgError);
        return false;
      }
    }
  }
  // An enhanced reference is written as one object.
  std::string problem;
  if (!CheckEnhancedSource(frames, volumes, frameCount, problem)) {
    Msg(problem.c_str(), kMsgError);
    return false;
  }
  TellRescale(frames, volumes, frameCount, toStored, file);
  TellLossyReference(frames, volumes, frameCount);
  return true;
}

// The number of DICOM files (preamble and "DICM") directly in a folder; 0
// when it cannot be listed.
int CountDicomFiles(char* folder) {
  FileList list;
  if (!list.MakeList(folder)) return 0;
  int count = 0;
  for (char* name = list.GetFirst(); name; name = list.GetNext()) {
    std::string path = std::string(folder) + "/" + name;
    if (dcmlib::LooksLikeDICOMFile(&path[0])) ++count;
  }
  return count;
}

// Warns when the output folder would mix the new series with others: the
// reference folder itself (a later run on it may take the new series as
// its reference), or a folder that already holds DICOM files.  The run
// goes on: the new files never replace existing ones.
void WarnOutputFolder(char* outDir, const char* referenceDir) {
  struct stat out, ref;
  char text[1024];
  if (stat(outDir, &out) != 0 || !S_ISDIR(out.st_mode)) return;
  if (stat(referenceDir, &ref) == 0 && out.st_dev == ref.st_dev &&
      out.st_ino == ref.st_ino) {
    std::snprintf(text, sizeof text,
                  "The output folder %s is the reference folder: the new "
                  "series is written beside the reference series, and a "
                  "later run on this folder may take it as its reference",
                  outDir);
    Msg(text, kMsgWarning);
    return;
  }
  const int existing = CountDicomFiles(outDir);
  if (existing > 0) {
    std::snprintf(text, sizeof text,
                  "The output folder %s already holds %d DICOM file%s: the "
                  "new series is written beside them",
                  outDir, existing, existing == 1 ? "" : "s");
    Msg(text, kMsgWarning);
  }
}

// Slope and intercept that map the frame's range onto 0 ... g_Max, or the
// identity when no scaling was asked for.  The range is that of the finite
// voxels: one NaN or infinity would otherwise turn the whole frame into
// zeros.  Infinities have no place on the scale and are made NaN, which
// SaveDCM writes as 0 and counts.
void FrameMapping(Volume& v, double& slope, double& intercept) {
  slope = 1;
  intercept = 0;
  if (g_Max < 1) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double minimum = 0, maximum = 0;
  bool any = false;
  const size_t n = static_cast<size_t>(v.nx) * v.ny * v.nz;
  for (size_t i = 0; i < n; ++i) {
    double& d = v.data[i];
    if (std::isinf(d)) {
      d = nan;
    } else if (!std::isnan(d)) {
      if (!any || d < minimum) minimum = d;
      if (!any || d > maximum) maximum = d;
      any = true;
    }
  }
  double range = maximum - minimum;
  if (range == 0) range = 1;
  slope = g_Max / range;
  intercept = g_Max * (-minimum) / range;
}

// Tells what happened to the voxels of one frame that have no exact pixel.
void WarnTally(int f, const PixelTally& tally) {
  char text[256];
  if (tally.notANumber > 0) {
    std::snprintf(text, sizeof text,
                  "Frame %d: %ld voxels are not finite numbers and were "
                  "written as 0",
                  f + 1, tally.notANumber);
    Msg(text, kMsgWarning);
  }
  if (tally.clamped > 0) {
    std::snprintf(
        text, sizeof text,
        "Frame %d: %ld voxels mapped outside the pixel range were clamped",
        f + 1, tally.clamped);
    Msg(text, kMsgWarning);
  }
}

// Adds to a mapping the inverse of the slice's Rescale Slope and Intercept
// (identity when absent), so that real-world values become stored values.
bool ToStoredValues(DcmFileFormat& reference, double& slope, double& intercept,
                    std::string& reason) {
  return dcmlib::AddInverseRescale(reference.getDataset(), slope, intercept,
                                   reason);
}

// The volume's file name as the Derivation Description names it: the last
// component of the name as typed, never the folders that lead to it (they
// may name the patient or the site), with control characters, which its VR
// does not allow, shown as '?'.
std::string ShownVolumeName() {
  std::string name = g_anSrc;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

// The Derivation Description of plane z of frame f: the conversion and the
// volume file it took the pixels from.
std::string DerivationText(int f, int z) {
  const std::string name = ShownVolumeName();
  return std::string("Pixels replaced by slicegraft ") + ProgramVersion() +
         " with plane " + std::to_string(z + 1) + " of frame " +
         std::to_string(f + 1) + " of the volume " + name;
}

// One slice made ready for writing: its new file in memory, or why it
// could not be made (`written` then names the file attempted).
struct PreparedSlice {
  bool ok = false;
  dcmlib::OutputFile file;
  std::string written, reason;
  PixelTally tally;
};

// Takes the whole parse of the reference file behind a slice (kept from
// loading, or read again now; it may have changed since it was listed),
// checks it again and puts plane z into it, marked as derived from it when
// `derived` gives the frame's range, and encodes it as the new instance
// `sopUID`.  The parse is released before it returns.  With `planes`, v
// holds the frame's size alone and plane z is read from the volume now.
void PrepareSlice(char* outDir, DcmFileFormat* slice, char* uid,
                  const std::string& sopUID, Volume& v, int f, int z,
                  double slope, double intercept, bool toStored,
                  const FrameRange* derived, VolumeFrames* planes,
                  PreparedSlice& out) {
  std::unique_ptr<DcmFileFormat> parsed(dcmlib::TakeParsed(slice));
  if (!parsed) {
    parsed.reset(new DcmFileFormat);
    const OFCondition status = dcmlib::LoadSource(slice, *parsed);
    if (status.bad()) {
      out.written = "for " + SliceName(slice);
      out.reason =
          std::string("cannot read ") + SliceName(slice) + ": " + status.text();
      return;
    }
  }
  DcmFileFormat& reference = *parsed;
  std::string& reason = out.reason;
  // Compressed pixels are decoded first; the new file goes back into the
  // reference's syntax when that is lossless (uncompressed when it is not),
  // a JPEG lossless one with the reference's predictor.
  const dcmlib::Encoding encoding =
      dcmlib::OutputEncoding(reference.getDataset());
  if (!dcmlib::DecodePixels(reference.getDataset(), reason) ||
      !CheckSliceFits(&reference, v.nx, v.ny, reason) ||
      (toStored && !ToStoredValues(reference, slope, intercept, reason)) ||
      (derived && !MarkDerived(&reference, DerivationText(f, z), *derived,
                               slope, intercept, reason))) {
    out.written = "for " + SliceName(slice);
    reason = SliceName(slice) + ": " + reason;
    return;
  }
  // Each worker reads its planes into one buffer of its own: a plane of the
  // same size needs no new memory, nor zeros that the read overwrites.
  thread_local Volume plane;
  if (planes && !ReadPlacedPlane(*planes, f, z, plane, reason)) {
    out.written = "for " + SliceName(slice);
    return;
  }
  if (!ComposeDCM(&reference, uid, planes ? plane : v, planes ? 0 : z, slope,
                  intercept, &out.tally, &reason)) {
    out.written = "for " + SliceName(slice);
    return;
  }
  if (!dcmlib::EncodePixels(reference.getDataset(), encoding, reason)) {
    out.written = "for " + SliceName(slice);
    reason = SliceName(slice) + ": " + reason;
    return;
  }
  out.ok = dcmlib::EncodeNewDcmFile(outDir, &reference, uid, z, false,
                                    sopUID.c_str(), out.file.path,
                                    out.file.bytes, reason);
  // A file that could not be composed has no name yet: its slice names it.
  out.written =
      out.file.path.empty() ? "for " + SliceName(slice) : out.file.path;
}

// Prepares the slices 0 .. count - 1 of a frame on worker threads, at most
// kAhead beyond the one being written, and hands them over in order.
// Slices are independent, so the files are those one thread would make;
// the caller writes them, prints and stops in plane order.  Destroying the
// pipeline lets the workers finish the slice in hand and start no other.
class SlicePipeline {
 public:
  using Prepare = std::function<void(int, PreparedSlice&)>;

  SlicePipeline(int count, Prepare prepare)
      : count_(count), prepare_(std::move(prepare)), slots_(kAhead) {
    const unsigned cores = std::thread::hardware_concurrency();
    const int workers = g_WriteThreads > 0
                            ? g_WriteThreads
                            : std::max(1, std::min<int>(cores ? cores : 1, 4));
    for (int k = 0; k < workers && k < count; ++k)
      threads_.emplace_back([this] { Work(); });
  }
  ~SlicePipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  SlicePipeline(const SlicePipeline&) = delete;
  SlicePipeline& operator=(const SlicePipeline&) = delete;

  // Slice z, once prepared; valid until Done(z).
  PreparedSlice& Get(int z) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slots_[z % kAhead].ready; });
    return slots_[z % kAhead].slice;
  }
  // Frees the slot of slice z (the next to be written is z + 1).
  void Done(int z) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[z % kAhead] = Slot();
      consumed_ = z + 1;
    }
    changed_.notify_all();
  }

 private:
  static const int kAhead = 8;
  struct Slot {
    bool ready = false;
    PreparedSlice slice;
  };

  void Work() {
    for (;;) {
      int z;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_ || next_ >= count_ || next_ < consumed_ + kAhead;
        });
        if (stop_ || next_ >= count_) return;
        z = next_++;
      }
      PreparedSlice slice;
      prepare_(z, slice);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[z % kAhead].slice = std::move(slice);
        slots_[z % kAhead].ready = true;
      }
      changed_.notify_all();
    }
  }

  const int count_;
  const Prepare prepare_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_ = 0;      // next slice a worker takes
  int consumed_ = 0;  // slices handed over and written
  bool stop_ = false;
};

// Lets go of a frame's voxels once it is written; its size stays.
void ReleaseVoxels(Volume& v) {
  delete[] v.data;
  v.data = nullptr;
  v.nvox = 0;
}

// The error of a file that was not written ("for <reference slice>" when
// it has no name yet): the reason alone when it names the file or the
// slice, else the file and then the reason.
std::string WriteError(const std::string& path, const std::string& reason) {
  const std::string named =
      path.compare(0, 4, "for ") == 0 ? path.substr(4) : path;
  if (reason.find(named) != std::string::npos) return reason;
  return "cannot write " + (named == path ? path : "the file " + path) + ": " +
         reason;
}

// The range of frame f's voxels for the derived marks: of the frame held,
// or, for a frame read plane by plane, of its planes read once before they
// are written (the order of the planes does not change the range).
bool MeasureRange(VolumeFrames& vf, int f, const Volume& held, bool byPlane,
                  FrameRange& range) {
  if (!byPlane) {
    range = MeasureFrame(held);
    return true;
  }
  range = FrameRange();
  Volume plane;
  for (int z = 0; z < held.nz; ++z) {
    std::string reason;
    if (!vf.stream.ReadPlane(f, z, plane, reason)) {
      Msg(reason.c_str(), kMsgError);
      return false;
    }
    const FrameRange part = MeasureFrame(plane);
    range.notANumber = range.notANumber || part.notANumber;
    if (!part.any) continue;
    range.lo = range.any ? std::min(range.lo, part.lo) : part.lo;
    range.hi = range.any ? std::max(range.hi, part.hi) : part.hi;
    range.any = true;
  }
  return true;
}

// Writes every plane of one frame; stops at the first file that fails.
// Adds the files written and the voxels without an exact pixel to the
// summary.  A frame not read yet is read here, whole or plane by plane as
// HoldVolumes chose, and its voxels are let go once it is written.
bool WriteFrame(char* outDir, Series& frame, VolumeFrames& vf, char* uid, int f,
                bool toStored, RunSummary& summary) {
  Volume read;
  if (!vf.volumes[f].data && !vf.byPlane) {
    std::string reason;
    if (!ReadPlacedFrame(vf, f, read, reason)) {
      Msg(reason.c_str(), kMsgError);
      return false;
    }
  }
  Volume& v = vf.volumes[f].data || vf.byPlane ? vf.volumes[f] : read;
  VolumeFrames* planes = vf.volumes[f].data ? nullptr
                         : vf.byPlane       ? &vf
                                            : nullptr;
  double slope, intercept;
  FrameMapping(v, slope, intercept);
  // Measured after the mapping, which makes infinities NaN when scaling.
  FrameRange range;
  if (g_Derived && !MeasureRange(vf, f, v, planes != nullptr, range))
    return false;
  Msg(("Writing frame " + std::to_string(vf.firstFrame + f + 1) + " of " +
       std::to_string(vf.seriesFrames))
          .c_str(),
      kMsgPlain);
  // The instance UIDs are made here, in plane order, so that they are
  // those of a run that makes each as it writes the file.
  std::vector<std::string> sopUIDs(v.nz > 0 ? v.nz : 0);
  for (std::string& sop : sopUIDs) {
    char text[256];
    dcmlib::GenerateUID(text);
    sop = text;
  }
  const FrameRange* derived = g_Derived ? &range : nullptr;
  SlicePipeline pipeline(v.nz, [&](int z, PreparedSlice& out) {
    PrepareSlice(outDir, frame[z], uid, sopUIDs[z], v, f, z, slope, intercept,
                 toStored, derived, planes, out);
  });
  PixelTally tally;
  for (int z = 0; z < v.nz; ++z) {
    DcmFileFormat*& slice = frame[z];
    const int instance = dcmlib::GetInstanceNumber(slice);
    cli::Progress("Writing file " + std::to_string(z + 1) + " out of " +
                  std::to_string(v.nz) + ", instance " +
                  std::to_string(instance));
    PreparedSlice& prepared = pipeline.Get(z);
    if (prepared.ok && !summary.emitter.Emit(prepared.file, prepared.reason))
      prepared.ok = false;
    if (!prepared.ok) {
      Msg(WriteError(prepared.written, prepared.reason).c_str(), kMsgError);
      return false;
    }
    tally.clamped += prepared.tally.clamped;
    tally.notANumber += prepared.tally.notANumber;
    pipeline.Done(z);
  }
  WarnTally(vf.firstFrame + f, tally);
  summary.tally.clamped += tally.clamped;
  summary.tally.notANumber += tally.notANumber;
  ReleaseVoxels(vf.volumes[f]);
  return true;
}

// Writes the frames of an enhanced reference into one new enhanced object,
// each frame mapped as WriteFrame maps it.
bool WriteEnhanced(char* outDir, Frames& frames, Volume* volumes,
                   int frameCount, char* uid, bool toStored,
                   RunSummary& summary) {
  std::vector<EnhancedFrameWrite> writes(frameCount);
  std::vector<FrameRange> ranges(frameCount);
  for (int f = 0; f < frameCount; ++f) {
    Volume& v = volumes[f];
    double slope, intercept;
    FrameMapping(v, slope, intercept);
    if (g_Derived) {
      ranges[f] = MeasureFrame(v);
      writes[f].derived = &ranges[f];
    }
    for (int z = 0; z < v.nz; ++z) {
      double s = slope, i = intercept;
      std::string reason;
      if (toStored) ToStoredValues(*frames[f][z], s, i, reason);
      writes[f].slope.push_back(s);
      writes[f].intercept.push_back(i);
    }
  }
  const std::string description =
      std::string("Pixels replaced by slicegraft ") + ProgramVersion() +
      " with the frames of the volume " + ShownVolumeName();
  Msg(("Writing " + std::to_string(frameCount) + " frame" +
       (frameCount == 1 ? "" : "s") + " into one enhanced object")
          .c_str(),
      kMsgPlain);
  DcmFileFormat object;
  dcmlib::OutputFile file;
  std::string reason;
  if (!MakeEnhancedObject(outDir, frames, volumes, frameCount, uid, writes,
                          description, object, file, reason) ||
      !summary.emitter.Emit(file, reason)) {
    Msg(WriteError(file.path.empty() ? "the enhanced object" : file.path,
                   reason)
            .c_str(),
        kMsgError);
    return false;
  }
  for (int f = 0; f < frameCount; ++f) {
    WarnTally(f, writes[f].tally);
    summary.tally.clamped += writes[f].tally.clamped;
    summary.tally.notANumber += writes[f].tally.notANumber;
  }
  return true;
}

// Makes the new series' UID and writes every frame into the output folder
// (made with its first file): one file per plane, or one object for an
// enhanced reference.
bool WriteSeries(char* outDir, Frames& frames, VolumeFrames& vf, bool toStored,
                 RunSummary& summary) {
  const int frameCount = vf.frameCount;
  Volume* volumes = vf.volumes.get();
  Msg("Writing DICOM...", kMsgPlain);
  // The output folder is made with the first file written into it.
  char uid[256];
  dcmlib::GenerateUID(uid);
  summary.uid = uid;
  summary.frames = frameCount;
  summary.planes = frameCount > 0 ? volumes[0].nz : 0;
  if (dcmlib::EnhancedFrameIndex(frames[0][0]) >= 0)
    return WriteEnhanced(outDir, frames, volumes, frameCount, uid, toStored,
                         summary);
  for (int f = 0; f < frameCount; ++f)
    if (!WriteFrame(outDir, frames[f], vf, uid, f, toStored, summary))
      return false;
  return true;
}

// --preview: the picture of the first frame's planes, before the files
// are sent.  An enhanced object is one file of every frame: it is not
// drawn, and the user is told.
bool DrawPreview(Frames& frames, RunSummary& summary) {
  if (g_Preview[0] == '\0') return true;
  if (dcmlib::EnhancedFrameIndex(frames[0][0]) >= 0) {
    cli::Warning(std::string(g_Preview) +
                 ": not drawn: --preview draws a series of single-frame "
                 "images, not an enhanced object");
    return true;
  }
  std::string reason;
  if (!WritePreview(g_Preview, frames[0], summary.emitter.Written(), reason)) {
    Msg(reason.c_str(), kMsgError);
    return false;
  }
  summary.preview = g_Preview;
  return true;
}

// The closing summary on standard output, after the run's own lines: what
// was written where, and under which new Series Instance UID.
void PrintSummary(const char* outDir, const RunSummary& summary) {
  std::string text =
      "Done: " + std::to_string(summary.emitter.Written().size()) +
      " files written into " + outDir +
      "\n  frames: " + std::to_string(summary.frames) + " of " +
      std::to_string(summary.planes) +
      " planes\n  Series Instance UID: " + summary.uid;
  if (!summary.preview.empty()) text += "\n  preview: " + summary.preview;
  if (summary.tally.clamped > 0)
    text += "\n  clamped voxels: " + std::to_string(summary.tally.clamped);
  if (summary.tally.notANumber > 0)
    text += "\n  voxels written as 0 (not finite): " +
            std::to_string(summary.tally.notANumber);
  cli::Summary(text);
}

}  // namespace

void ReleaseMemory(Series& series) {
  for (int i = 0; i < series.GetSize(); ++i)
    if (series[i]) delete series[i];
}

int RunSliceGraft(int argc, char** argv) {
  ConsoleConfig console;
  int status;
  if (!GetArgs(argc, argv, status)) return status;
  console.ScanArgs(argc, argv);
  if (!FixOutputFolder(g_anSrc, g_OutRoot)) return kExitFailure;
  if (!VolumeFileExists(g_anSrc)) return kExitFailure;

  Series series;
  // The loaded objects are released on every path, after the frames that
  // refer to them are gone.
  struct Release {
    Series& s;
    ~Release() { ReleaseMemory(s); }
  } release{series};
  const size_t keptCeiling = KeptParseCeiling(g_anSrc);
  if (!LoadSeries(g_DCMSrc, g_SerInstUID, keptCeiling, series))
    return kExitFailure;

  Frames frames;
  const int frameCount = GroupFrames(g_DCMSrc, series, frames);
  if (frameCount < 1) return kExitFailure;

  VolumeFrames volume;
  int written = frameCount;
  if (!StartAtFrame(frames, written, volume)) return kExitFailure;
  if (!ReadVolumes(g_anSrc, frames, written, console, volume))
    return kExitFailure;
  Volume* volumes = volume.volumes.get();
  const OutputKind kind = RunOutputKind();
  if (kind != OutputKind::kImages && !CheckResultFrames(volume.frameCount))
    return kExitFailure;
  if (!PlaceVolumes(frames, volume)) return kExitFailure;
  if (kind != OutputKind::kImages) return WriteResultObject(frames, volumes);
  HoldVolumes(series, keptCeiling, volume);
  const bool toStored = ChooseStoredValues(volume.stream.File());
  if (!CheckFrames(frames, volumes, volume.frameCount, toStored,
                   volume.stream.File()))
    return kExitFailure;
  WarnOutputFolder(g_OutRoot, g_DCMSrc);
  RunSummary summary;
  if (!WriteSeries(g_OutRoot, frames, volume, toStored, summary))
    return kExitFailure;
  if (!DrawPreview(frames, summary)) return kExitFailure;
  PrintSummary(g_OutRoot, summary);
  if (!dcmlib::SendEmitted(summary.emitter, SendStepOfSettings()))
    return kExitFailure;
  return kExitOk;
}
