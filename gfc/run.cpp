#include "gfc/run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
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
  return true;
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
      gfc.Correct_hmrf(img, v.corrected, v.labels, v.gain);
    }
  } catch (NEWMAT::BaseException& e) {
    Fail(std::string("correction failed: ") + e.what());
    return false;
  } catch (std::bad_alloc&) {
    Fail("correction failed: out of memory");
    return false;
  }
  std::printf("\n");
  return AllFinite(v.corrected, "corrected volume") &&
         AllFinite(v.gain, "gain field") &&
         (v.em.nvox == 0 || AllFinite(v.em, "em-corrected volume"));
}

// Why a file of `need` bytes came out short when the writer did not say:
// a file-size limit below its size, or a file system without the room.
std::string ShortWriteReason(const std::string& path, long long need) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<long long>(limit.rlim_cur) < need)
    return std::string(std::strerror(EFBIG)) + " (the file-size limit is " +
           std::to_string(static_cast<long long>(limit.rlim_cur)) + " bytes)";
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) == 0 &&
      static_cast<long long>(fs.f_bavail) *
              static_cast<long long>(fs.f_frsize) <
          need)
    return std::strerror(ENOSPC);
  return "the file was left short";
}

// The correction rewrites the per-iteration labels (an ANALYZE pair of
// floats) itself and does not report a failed write: a pair left short by
// a full disk or a file-size limit is removed and reported.
bool IterationLabelsComplete(const Volume& img) {
  if (!GFC::m_szIterSeg[0]) return true;
  const std::string hdr = std::string(GFC::m_szIterSeg) + ".hdr";
  const std::string data = std::string(GFC::m_szIterSeg) + ".img";
  struct stat h, d;
  const bool hasHeader = stat(hdr.c_str(), &h) == 0;
  const bool hasData = stat(data.c_str(), &d) == 0;
  if (!hasHeader && !hasData) return true;
  const long long need = static_cast<long long>(img.nvox) * 4;
  if (hasHeader && hasData && h.st_size >= 348 && d.st_size >= need)
    return true;
  std::remove(hdr.c_str());
  std::remove(data.c_str());
  Fail(data + ": cannot be written completely (removed): " +
       ShortWriteReason(data, need));
  return false;
}

// A refused or failed correction leaves no labels of its iterations
// behind: nothing of a run that wrote no output stays on disk.
void RemoveIterationLabels() {
  if (!GFC::m_szIterSeg[0]) return;
  for (const char* ext : {".hdr", ".img"})
    std::remove((std::string(GFC::m_szIterSeg) + ext).c_str());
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

int RunGfc(int argc, char** argv) {
  ConsoleConfig cfg;
  cfg.ScanArgs(argc, argv);
  GfcSettings settings;
  int status;
  if (!ReadGfcArgs(argc, argv, settings, status)) return status;
  if (settings.quiet) SilenceProgress();
  GFC gfc;
  const std::string& name = settings.image;

  GfcVolumes volumes;
  if (!ReadInputs(name, settings.analyze, volumes)) return cli::kExitFailure;
  GfcReference reference;
  if (!reference.Load(settings, volumes.input)) return cli::kExitFailure;
  const std::string root = OutputRoot(volumes.input);
  PlaceIterationLabels(root);
  const bool corrected = Correct(gfc, volumes);
  const bool complete = IterationLabelsComplete(volumes.input.frames[0]);
  if (!corrected || !complete ||
      (!GFC::m_bUseSeg &&
       !CheckModel(volumes.corrected, volumes.labels, volumes.gain))) {
    RemoveIterationLabels();
    return cli::kExitFailure;
  }
  if (!WriteOutputs(volumes, root, cfg.m_szProgram)) return cli::kExitFailure;
  return reference.WriteObjects(volumes.labels, volumes.gain, root)
             ? cli::kExitOk
             : cli::kExitFailure;
}
