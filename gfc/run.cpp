#include "gfc/run.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gfc/settings.h"
#include "newmat.h"
#include "options/consoleconfig.h"
#include "ovrel/TRX/Getifh.h"
#include "ovrel/ovrelImProc.h"
#include "ovrel/ovrelanalyze.h"
#include "ovrel/ovrelvolume.h"

namespace {

// Errors read as the converter's do: "\nError: <text>" on standard error.
void Fail(const std::string& text) {
  std::fprintf(stderr, "\nError: %s", text.c_str());
}

// The root that output names are built on.
std::string RootOf(const std::string& name, bool analyze) {
  std::string root = name;
  const char* cuts4dfp[] = {".4dfp.img", ".4dfp.ifh", ".4dfp.hdr", ".4dfp"};
  const char* cutsAnalyze[] = {".img", ".hdr"};
  const char** cuts = analyze ? cutsAnalyze : cuts4dfp;
  const int n = analyze ? 2 : 4;
  for (int k = 0; k < n; ++k) {
    const size_t len = std::strlen(cuts[k]);
    if (root.size() > len &&
        root.compare(root.size() - len, len, cuts[k]) == 0) {
      root.resize(root.size() - len);
      break;
    }
  }
  return root;
}

// Every file the reader will open must be a regular file: a FIFO or a
// folder would block the reader or make it fail without a reason.
bool CheckFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Fail(path + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(path + ": not a regular file");
    return false;
  }
  return true;
}

// One volume in the run's format, with its voxel size from the header.  For
// 4dfp the header record is kept for writing the outputs.
bool ReadVolume(const std::string& root, bool analyze, Volume& v, IFH& ifh) {
  if (analyze) {
    const std::string hdr = root + ".hdr", img = root + ".img";
    if (!CheckFile(hdr) || !CheckFile(img)) return false;
    if (!v.ReadAnalyze(hdr.c_str())) {
      Fail(root + ": cannot read the ANALYZE 7.5 volume");
      return false;
    }
    Analyze a;
    if (a.ReadHeader(hdr.c_str()) && a.hdr.pixdim[1] > 0 &&
        a.hdr.pixdim[2] > 0 && a.hdr.pixdim[3] > 0) {
      v.dx = a.hdr.pixdim[1];
      v.dy = a.hdr.pixdim[2];
      v.dz = a.hdr.pixdim[3];
      v.hasVoxelSize = true;
    }
    return true;
  }
  if (!CheckFile(root + ".4dfp.ifh") || !CheckFile(root + ".4dfp.img"))
    return false;
  if (!v.Read4dfp(root.c_str(), ifh)) {
    Fail(root + ": cannot read the 4dfp volume");
    return false;
  }
  const float* mm = ifh.scaling_factor;
  if (mm[0] > 0 && mm[1] > 0 && mm[2] > 0) {
    v.dx = mm[0];
    v.dy = mm[1];
    v.dz = mm[2];
    v.hasVoxelSize = true;
  }
  return true;
}

bool WriteVolume(Volume& v, const std::string& root, const char* suffix,
                 bool analyze, IFH& ifh, const char* program) {
  bool ok;
  std::string written;
  if (analyze) {
    written = root + "_" + suffix + ".img";
    ok = v.WriteAnalyze((root + "_" + suffix).c_str(), false);
  } else {
    written = root + "_" + suffix + ".4dfp.img";
    ok = v.Write4dfp(root.c_str(), program, ifh, suffix);
  }
  if (!ok) {
    Fail(written + ": cannot write");
    return false;
  }
  std::printf("Wrote %s\n", written.c_str());
  return true;
}

// The model reads histogram rows as intensities from 0 up, takes the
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

// The class model check of the expectation-maximisation correction.  A
// failure stops the run before anything is written, unless -f asks for the
// outputs anyway (then it is a warning).
bool CheckModel(Volume& corrected, Volume& labels, Volume& gain) {
  std::string reason;
  if (GFC::CheckClassModel(corrected, labels, gain, reason)) return true;
  if (GFC::m_bForce) {
    std::fprintf(stderr,
                 "\nWarning: class model check failed: %s; written anyway "
                 "(-f)",
                 reason.c_str());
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
  const bool analyze = settings.analyze;
  const std::string root = RootOf(name, analyze);

  // Read and check the input (and the segmentation of -u).
  Volume img;
  IFH ifh;
  if (!ReadVolume(root, analyze, img, ifh) || !CheckIntensities(img, name))
    return 1;
  Volume seg;
  if (GFC::m_bUseSeg) {
    IFH segIfh;
    if (!ReadVolume(RootOf(GFC::m_SegVol, analyze), analyze, seg, segIfh))
      return 1;
    if (seg.nx != img.nx || seg.ny != img.ny || seg.nz != img.nz) {
      Fail(std::string(GFC::m_SegVol) + ": " + std::to_string(seg.nx) + "x" +
           std::to_string(seg.ny) + "x" + std::to_string(seg.nz) +
           " voxels, the volume has " + std::to_string(img.nx) + "x" +
           std::to_string(img.ny) + "x" + std::to_string(img.nz));
      return 1;
    }
  }

  // The per-iteration labels go beside the outputs, or nowhere with -s.
  const std::string iterRoot = root + "_" + kIterSuffix;
  if (GFC::m_bSupprOutput || iterRoot.size() >= sizeof GFC::m_szIterSeg)
    GFC::m_szIterSeg[0] = '\0';
  else
    std::snprintf(GFC::m_szIterSeg, sizeof GFC::m_szIterSeg, "%s",
                  iterRoot.c_str());

  // Correct.  The outputs carry the input's voxel size.
  Volume corrected, labels, gain, em, emLabels, emGain;
  for (Volume* v : {&corrected, &labels, &gain, &em, &emLabels, &emGain}) {
    v->dx = img.dx;
    v->dy = img.dy;
    v->dz = img.dz;
    v->hasVoxelSize = img.hasVoxelSize;
  }
  try {
    if (GFC::m_bUseSeg) {
      gfc.Correct_polyfit_iter(img, corrected, seg, gain);
      std::printf("\nCV change: CSF %.4f, GM %.4f, WM %.4f\n", gfc.m_dCV[0],
                  gfc.m_dCV[1], gfc.m_dCV[2]);
      if (GFC::m_bOutputEM) {
        GFC emRun;
        emRun.Correct_hmrf(img, em, emLabels, emGain);
      }
    } else {
      gfc.Correct_hmrf(img, corrected, labels, gain);
    }
  } catch (NEWMAT::BaseException& e) {
    Fail(std::string("correction failed: ") + e.what());
    return 1;
  } catch (std::bad_alloc&) {
    Fail("correction failed: out of memory");
    return 1;
  }
  std::printf("\n");
  if (!AllFinite(corrected, "corrected volume") ||
      !AllFinite(gain, "gain field") ||
      (em.nvox > 0 && !AllFinite(em, "em-corrected volume")))
    return 1;

  // A class model that cannot be a T1 brain's is refused, not written.
  if (!GFC::m_bUseSeg && !CheckModel(corrected, labels, gain)) return 1;

  // Write next to the input.
  const char* prog = cfg.m_szProgram;
  if (!WriteVolume(corrected, root, kCorrectedSuffix, analyze, ifh, prog))
    return 1;
  if (em.nvox > 0 && !WriteVolume(em, root, kEmSuffix, analyze, ifh, prog))
    return 1;
  if (!GFC::m_bSupprOutput) {
    if (!GFC::m_bUseSeg &&
        !WriteVolume(labels, root, kLabelSuffix, analyze, ifh, prog))
      return 1;
    if (!WriteVolume(gain, root, kGainSuffix, analyze, ifh, prog)) return 1;
  }
  return 0;
}
