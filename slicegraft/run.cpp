#include "slicegraft/run.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <newmat/newmat.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "ovrel/FileList.h"
#include "ovrel/TRX/Getifh.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/consoleconfig.h"
#include "slicegraft/savedcm.h"
#include "slicegraft/settings.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

// Root of a name (cut at the '.' of its last component) as a string.
std::string RootOf(const char* name) {
  std::vector<char> root(std::strlen(name) + 1);
  ConsoleConfig::GetRoot(name, root.data());
  return root.data();
}

// Reads the single volume of a one-frame series: 4dfp first (unless the
// run is Analyze-only), then ANALYZE 7.5.
bool ReadOneVolume(Volume& v, bool analyzeOnly) {
  const std::string root = RootOf(g_anSrc);
  if (!analyzeOnly) {
    IFH ifh;
    if (v.Read4dfp(root.c_str(), ifh) ||
        v.Read4dfp((root + ".4dfp").c_str(), ifh))
      return true;
  }
  return v.ReadAnalyze(root.c_str()) ||
         v.ReadAnalyze((root + ".4dint").c_str());
}

std::string SliceName(DcmFileFormat* dcm) {
  const char* path = dcmlib::SourcePath(dcm);
  return path && *path ? path : "(unknown file)";
}

// Everything that would make a write fail half-way is checked before the
// first file is written: frame sizes and every slice's pixel format.
bool CheckFrames(std::vector<Series>& frames, Volume* volumes, int frameCount) {
  char text[1024];
  for (int f = 0; f < frameCount; ++f) {
    Volume& v = volumes[f];
    Series& frame = frames[f];
    if (frame.GetSize() < v.nz) {
      std::snprintf(text, sizeof text,
                    "Frame %d holds %d slices, but the volume has %d planes",
                    f + 1, frame.GetSize(), v.nz);
      Msg(text, kMsgError);
      return false;
    }
    if (frame.GetSize() > v.nz) {
      std::snprintf(text, sizeof text,
                    "Frame %d holds %d slices and the volume %d planes: "
                    "slices %d to %d are not written",
                    f + 1, frame.GetSize(), v.nz, v.nz + 1, frame.GetSize());
      Msg(text, kMsgWarning);
    }
    for (int z = 0; z < v.nz; ++z) {
      std::string problem;
      if (!CheckSliceFits(frame[z], v.nx, v.ny, problem)) {
        std::snprintf(text, sizeof text, "Frame %d, slice %d (%s): %s", f + 1,
                      z + 1, SliceName(frame[z]).c_str(), problem.c_str());
        Msg(text, kMsgError);
        return false;
      }
    }
  }
  return true;
}

// Reads the whole reference file behind a slice, checks it again (it may
// have changed since it was listed) and writes plane z into it.
bool WriteSlice(DcmFileFormat* slice, char* uid, Volume& v, int z, double slope,
                double intercept, long& clamped, std::string& written) {
  DcmFileFormat reference;
  const OFCondition status = dcmlib::LoadSource(slice, reference);
  std::string problem;
  if (status.bad()) {
    problem =
        std::string("cannot read ") + SliceName(slice) + ": " + status.text();
  } else if (!CheckSliceFits(&reference, v.nx, v.ny, problem)) {
    problem = SliceName(slice) + ": " + problem;
  }
  if (!problem.empty()) {
    written = "for " + SliceName(slice);
    std::snprintf(g_MsgBuf, sizeof g_MsgBuf, "%s", problem.c_str());
    return false;
  }
  return SaveDCM(g_OutRoot, &reference, uid, v, z, slope, intercept, &clamped,
                 &written);
}

}  // namespace

void ReleaseMemory(Series& series) {
  for (int i = 0; i < series.GetSize(); ++i)
    if (series[i]) delete series[i];
}

int RunSliceGraft(int argc, char** argv) {
  // Every line end on standard output reaches the terminal or pipe at once,
  // so the two streams interleave in the order of the steps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  ConsoleConfig console;
  std::printf("%s\n", console.m_szId);
  if (!GetArgs(argc, argv)) return kExitUsage;
  console.ScanArgs(argc, argv);

  if (!g_OutRoot[0]) {
    const std::string out = RootOf(g_anSrc) + ".dcm";
    if (out.size() >= sizeof g_OutRoot) {
      Msg("The output folder name derived from the volume name is longer than "
          "255 "
          "characters; give one with -o",
          kMsgError);
      std::fputc('\n', stderr);
      return kExitFailure;
    }
    std::strcpy(g_OutRoot, out.c_str());
  }

  FileList list;
  if (!list.MakeList(g_DCMSrc)) {
    std::printf("No files found in specified DICOM folder");
    std::fflush(stdout);
    return kExitFailure;
  }
  Series series;
  // Only the keys of each slice stay in memory; each reference file is read
  // again when its output file is written, so a series of any length
  // costs little memory.
  dcmlib::ReadDcmDirKeys(list, series, g_DCMSrc, g_SerInstUID, false, false);

  std::vector<Series> frames;
  const int frameCount = dcmlib::ExtractFrames(series, frames);
  // Loaded objects are released on every path from here on.
  struct Release {
    Series& s;
    ~Release() { ReleaseMemory(s); }
  } release{series};
  if (frameCount < 1) {
    std::printf("No valid volumes found in DICOM directory\n");
    return kExitFailure;
  }

  std::unique_ptr<Volume[]> volumes;
  if (frameCount == 1) {
    volumes.reset(new Volume[1]);
    if (!ReadOneVolume(volumes[0], console.m_bAnalyze)) {
      std::fprintf(stderr, "\nError reading %s\n", console.m_szRoot);
      std::printf("Cannot read Analyze volume\n");
      return kExitFailure;
    }
  } else {
    int fileFrames = 0;
    volumes.reset(Volume::ReadAnalyze4D(g_anSrc, fileFrames));
    if (!volumes || fileFrames != frameCount) {
      if (volumes && fileFrames != frameCount) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "%s holds %d frames, the DICOM series %d", g_anSrc,
                      fileFrames, frameCount);
        Msg(text, kMsgError);
        std::fputc('\n', stderr);
      }
      std::printf("Cannot read Analyze volume\n");
      return kExitFailure;
    }
  }

  for (int f = 0; f < frameCount; ++f)
    dcmlib::SortBySliceLocation(frames[f], false);
  if (!CheckFrames(frames, volumes.get(), frameCount)) {
    std::fputc('\n', stderr);
    return kExitFailure;
  }

  Msg("Writing DICOM...", kMsgPlain);
  mkdir(g_OutRoot, 0777);
  char uid[256];
  dcmlib::GenerateUID(uid);
  std::fputc('\n', stderr);

  for (int f = 0; f < frameCount; ++f) {
    if (g_xFlip) volumes[f].Flip(1);
    if (g_yFlip) volumes[f].Flip(2);
    if (g_zFlip) volumes[f].Flip(3);
  }

  for (int f = 0; f < frameCount; ++f) {
    Volume& v = volumes[f];
    NEWMAT::Matrix m;
    v.Stats(m);
    const double minimum = m(1, 1), maximum = m(2, 1);
    double slope = 1, intercept = 0;
    if (g_Max >= 1) {
      double range = maximum - minimum;
      if (range == 0) range = 1;
      slope = g_Max / range;
      intercept = g_Max * (-minimum) / range;
    }
    std::printf("Writing frame %d of %d\n", f + 1, frameCount);
    long clamped = 0;
    for (int z = 0; z < v.nz; ++z) {
      DcmFileFormat*& slice = frames[f][z];
      const int instance = dcmlib::GetInstanceNumber(slice);
      std::fprintf(stderr, "\rWriting file %d out of %d, instance %d", z + 1,
                   v.nz, instance);
      std::string written;
      g_MsgBuf[0] = '\0';
      if (!WriteSlice(slice, uid, v, z, slope, intercept, clamped, written)) {
        std::printf("Error writing %s\n", written.c_str());
        Msg(g_MsgBuf, kMsgError);
        std::fputc('\n', stderr);
        return kExitFailure;
      }
    }
    if (clamped > 0) {
      char text[256];
      std::snprintf(
          text, sizeof text,
          "Frame %d: %ld voxels mapped outside the pixel range were clamped",
          f + 1, clamped);
      Msg(text, kMsgWarning);
    }
    std::printf("\n");
  }
  std::printf("\n");
  return kExitOk;
}
