#include "gfc/run.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gfc/objects.h"
#include "gfc/settings.h"
#include "newmat.h"
#include "options/commandline.h"
#include "options/consoleconfig.h"
#include "options/report.h"
#include "ovrel/ovrelImProc.h"
#include "ovrel/ovrelvolume.h"
#include "ovrel/volumefile.h"

namespace {

void Fail(const std::string& text) { cli::Error(text); }

// Reads one volume in any format of the volume layer (-a: ANALYZE 7.5
// rather than 4dfp for names that are not NIfTI).  A file of several
// frames gives its first, with a warning.
bool ReadVolume(const std::string& name, bool analyze, VolumeFile& file) {
  VolumeReadRules rules;
  rules.analyzeOnly = analyze;
  std::string reason = MissingVolumeProblem(name.c_str());
  if (!reason.empty()) {
    Fail(reason);
    return false;
  }
  if (!OpenVolumeFile(name.c_str(), rules, file, reason)) {
    Fail(reason);
    return false;
  }
  if (file.fileFrames > 1)
    cli::Warning(name + " holds " + std::to_string(file.fileFrames) +
                 " frames: frame 1 is corrected");
  return true;
}

// The root that output names are built on: the input's name without its
// format's extension.
std::string OutputRoot(const VolumeFile& file) {
  if (file.format == VolumeFormat::kFourdfp) return file.path;
  return VolumeRoot(file.path);
}

// Writes one output beside the input, in its format and geometry.
bool WriteVolume(const Volume& v, const std::string& root, const char* suffix,
                 const VolumeOutput& out) {
  std::vector<std::string> written;
  std::string reason;
  if (!WriteVolumeFile(root + "_" + suffix, &v, 1, out, written, reason)) {
    Fail(reason);
    return false;
  }
  for (const std::string& w : written) cli::Summary("Wrote " + w);
  return true;
}

// The peak finder's rules weigh positions as intensities from 0 up (CSF
// between a quarter and 1/1.7 of grey matter's), and the model takes the
// logarithm of intensity + 1 and divides by the gain field: it needs
// finite intensities of at least 0 whose smallest rounds to 0, and a
// volume that is not constant.
bool CheckIntensities(const Volume& v, const std::string& name) {
  if (v.nvox <= 0) {
    Fail(name + ": the volume holds no voxel");
    return false;
  }
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (int i = 0; i < v.nvox; ++i) {
    const double x = v.data[i];
    if (!std::isfinite(x)) {
      Fail(name + ": voxel " + std::to_string(i) +
           " is not a finite number; the correction needs finite "
           "intensities");
      return false;
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  char text[512];
  if (lo < 0 || std::trunc(lo + 0.5) != 0) {
    std::snprintf(text, sizeof text,
                  "%s: the smallest intensity is %g; the correction needs "
                  "intensities of at least 0 whose smallest rounds to 0",
                  name.c_str(), lo);
    Fail(text);
    return false;
  }
  if (hi == lo) {
    std::snprintf(text, sizeof text,
                  "%s: every voxel is %g; a constant volume has no tissue "
                  "classes to correct",
                  name.c_str(), lo);
    Fail(text);
    return false;
  }
  if (hi > 1e7) {
    std::snprintf(text, sizeof text,
                  "%s: the largest intensity is %g; the histogram of the "
                  "correction has one row per intensity and allows at most "
                  "1e7",
                  name.c_str(), hi);
    Fail(text);
    return false;
  }
  return true;
}

// A result that is not finite everywhere is a failed correction: no NaN or
// infinity is written.
bool AllFinite(const Volume& v, const char* what) {
  int bad = 0;
  for (int i = 0; i < v.nvox; ++i) bad += std::isfinite(v.data[i]) ? 0 : 1;
  if (bad == 0) return true;
  Fail(std::string("correction failed: the ") + what + " is not finite at " +
       std::to_string(bad) + " voxels; nothing was written");
  return false;
}

// The matrix library's reason in a few words: its message ("... detected
// by Newmat: matrix is singular" and lines of matrix details) cut to the
// reason.
std::string MatrixFailure(const char* what) {
  const std::string text = what ? what : "";
  const std::string mark = "Newmat: ";
  const size_t at = text.find(mark);
  if (at == std::string::npos) return "the matrix library failed";
  const size_t from = at + mark.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The labels of -u: the polynomial field is fitted to the voxels labelled
// 2 (CSF), 3 (GM) and 4 (WM), each class with as many coefficients as the
// field has terms; other labels are passed over.  A label that is no
// finite number, or a class with fewer voxels than terms, is refused by
// name before the fit (whose singular system would name nothing).
bool CheckLabels(const Volume& seg, const std::string& name) {
  static const char* const kClass[3] = {"CSF", "grey matter", "white matter"};
  long count[3] = {0, 0, 0};
  for (int i = 0; i < seg.nvox; ++i) {
    const double l = seg.data[i];
    if (!std::isfinite(l)) {
      Fail(name + ": voxel " + std::to_string(i) +
           " holds a label that is not a finite number; the labels of -u are "
           "1 (background), 2 (CSF), 3 (grey matter) and 4 (white matter)");
      return false;
    }
    if (l == 2 || l == 3 || l == 4) ++count[static_cast<int>(l) - 2];
  }
  for (int k = 0; k < 3; ++k)
    if (count[k] < GFC::m_szBasis) {
      Fail(name + ": " + std::to_string(count[k]) + " voxels are labelled " +
           std::to_string(k + 2) + " (" + kClass[k] +
           "); the polynomial gain field needs at least " +
           std::to_string(GFC::m_szBasis) + " of each of 2, 3 and 4");
      return false;
    }
  return true;
}

// The refusal of a volume whose correction needs more memory than the
// process may take.
std::string OutOfMemory(const std::string& name, const Volume& img) {
  return name + ": out of memory: the correction of its " +
         std::to_string(img.nx) + "x" + std::to_string(img.ny) + "x" +
         std::to_string(img.nz) +
         " voxels needs more memory than the process may take; nothing was "
         "written";
}

// The volumes of a run: the input and the -u segmentation as read, and
// the results.
struct GfcVolumes {
  VolumeFile input, segmentation;
  Volume corrected, labels, gain, em, emLabels, emGain;
};

// Reads and checks the input, and the segmentation of -u (same size).
bool ReadInputs(const std::string& name, bool analyze, GfcVolumes& v) {
  if (!ReadVolume(name, analyze, v.input)) return false;
  const Volume& img = v.input.frames[0];
  if (!CheckIntensities(img, name)) return false;
  if (!GFC::m_bUseSeg) return true;
  if (!ReadVolume(GFC::m_SegVol, analyze, v.segmentation)) return false;
  const Volume& seg = v.segmentation.frames[0];
  if (seg.nx != img.nx || seg.ny != img.ny || seg.nz != img.nz) {
    Fail(std::string(GFC::m_SegVol) + ": " + std::to_string(seg.nx) + "x" +
         std::to_string(seg.ny) + "x" + std::to_string(seg.nz) +
         " voxels, the volume has " + std::to_string(img.nx) + "x" +
         std::to_string(img.ny) + "x" + std::to_string(img.nz));
    return false;
  }
  return CheckLabels(seg, GFC::m_SegVol);
}

// The per-iteration labels go beside the outputs, or nowhere with -s.
void PlaceIterationLabels(const std::string& root) {
  const std::string iterRoot = root + "_" + kIterSuffix;
  if (GFC::m_bSupprOutput || iterRoot.size() >= sizeof GFC::m_szIterSeg)
    GFC::m_szIterSeg[0] = '\0';
  else
    std::snprintf(GFC::m_szIterSeg, sizeof GFC::m_szIterSeg, "%s",
                  iterRoot.c_str());
}

// Runs the correction (-u: the polynomial one, and with -e also the
// expectation-maximisation one; else the latter).  The results carry the
// input's voxel size; a failed or non-finite result is refused.
bool Correct(GFC& gfc, GfcVolumes& v) {
  Volume& img = v.input.frames[0];
  for (Volume* r :
       {&v.corrected, &v.labels, &v.gain, &v.em, &v.emLabels, &v.emGain}) {
    r->dx = img.dx;
    r->dy = img.dy;
    r->dz = img.dz;
    r->hasVoxelSize = img.hasVoxelSize;
  }
  try {
    if (GFC::m_bUseSeg) {
      gfc.Correct_polyfit_iter(img, v.corrected, v.segmentation.frames[0],
                               v.gain);
      char text[128];
      std::snprintf(text, sizeof text, "CV change: CSF %.4f, GM %.4f, WM %.4f",
                    gfc.m_dCV[0], gfc.m_dCV[1], gfc.m_dCV[2]);
      cli::Note(text);
      if (GFC::m_bOutputEM) {
        GFC emRun;
        emRun.Correct_hmrf(img, v.em, v.emLabels, v.emGain);
      }
    } else {
      // Judged by the class model check, which the caller applies again.
      std::string reason;
      gfc.Correct_hmrf_checked(img, v.corrected, v.labels, v.gain, reason);
    }
  } catch (NEWMAT::BaseException& e) {
    // The polynomial field is fitted to the labels of -u: a system it
    // cannot solve is theirs.
    const std::string file =
        GFC::m_bUseSeg ? std::string(GFC::m_SegVol) : v.input.path;
    Fail(file + ": correction failed: " + MatrixFailure(e.what()) +
         (GFC::m_bUseSeg ? " (the gain field cannot be fitted to these labels)"
                         : ""));
    return false;
  } catch (std::bad_alloc&) {
    Fail(OutOfMemory(v.input.path, img));
    return false;
  }
  std::printf("\n");
  return AllFinite(v.corrected, "corrected volume") &&
         AllFinite(v.gain, "gain field") &&
         (v.em.nvox == 0 || AllFinite(v.em, "em-corrected volume"));
}

// The correction writes the labels of its iterations itself, each under a
// temporary name renamed when complete; a write that failed is reported.
bool IterationLabelsComplete(const GFC& gfc) {
  if (gfc.m_IterSegFailure.empty()) return true;
  Fail(gfc.m_IterSegFailure);
  return false;
}

// A refused or failed correction leaves no labels of its iterations
// behind: the files this run wrote are removed (names it did not write
// stay as they were).
void RemoveIterationLabels(const GFC& gfc) {
  for (const std::string& f : gfc.m_IterSegWritten) std::remove(f.c_str());
}

// Writes the results beside the input, in its format and geometry.
bool WriteOutputs(const GfcVolumes& v, const std::string& root,
                  const char* program) {
  VolumeOutput out;
  out.format = v.input.format;
  out.forms = v.input.forms;
  out.ifh = v.input.ifh;
  out.program = program;
  if (!WriteVolume(v.corrected, root, kCorrectedSuffix, out)) return false;
  if (v.em.nvox > 0 && !WriteVolume(v.em, root, kEmSuffix, out)) return false;
  if (GFC::m_bSupprOutput) return true;
  if (!GFC::m_bUseSeg && !WriteVolume(v.labels, root, kLabelSuffix, out))
    return false;
  return WriteVolume(v.gain, root, kGainSuffix, out);
}

// The class model check of the expectation-maximisation correction.  A
// failure stops the run before anything is written, unless -f asks for the
// outputs anyway (then it is a warning).
bool CheckModel(Volume& corrected, Volume& labels, Volume& gain) {
  std::string reason;
  if (GFC::CheckClassModel(corrected, labels, gain, reason)) return true;
  if (GFC::m_bForce) {
    cli::Warning("class model check failed: " + reason +
                 "; written anyway (-f)");
    return true;
  }
  Fail("class model check failed: " + reason +
       "; nothing was written (-f writes the outputs anyway)");
  return false;
}

}  // namespace

namespace {

int Run(int argc, char** argv, std::string& volumeName) {
  ConsoleConfig cfg;
  cfg.ScanArgs(argc, argv);
  GfcSettings settings;
  int status;
  if (!ReadGfcArgs(argc, argv, settings, status)) return status;
  if (settings.quiet) SilenceProgress();
  GFC gfc;
  const std::string& name = settings.image;
  volumeName = name;

  GfcVolumes volumes;
  if (!ReadInputs(name, settings.analyze, volumes)) return cli::kExitFailure;
  GfcReference reference;
  if (!reference.Load(settings, volumes.input)) return cli::kExitFailure;
  const std::string root = OutputRoot(volumes.input);
  PlaceIterationLabels(root);
  const bool corrected = Correct(gfc, volumes);
  const bool complete = IterationLabelsComplete(gfc);
  if (!corrected || !complete ||
      (!GFC::m_bUseSeg &&
       !CheckModel(volumes.corrected, volumes.labels, volumes.gain))) {
    RemoveIterationLabels(gfc);
    return cli::kExitFailure;
  }
  if (!WriteOutputs(volumes, root, cfg.m_szProgram)) return cli::kExitFailure;
  return reference.WriteObjects(volumes.labels, volumes.gain, root)
             ? cli::kExitOk
             : cli::kExitFailure;
}

}  // namespace

int RunGfc(int argc, char** argv) {
  // Memory that runs out anywhere else (the reference series, the
  // outputs' buffers) ends the run with the volume named, never an abort.
  std::string volumeName;
  try {
    return Run(argc, argv, volumeName);
  } catch (const std::bad_alloc&) {
    Fail((volumeName.empty() ? std::string("gfc") : volumeName) +
         ": out of memory; the run stopped");
    return cli::kExitFailure;
  }
}
