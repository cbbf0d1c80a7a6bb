// Output files are prepared on several threads; they must be those of a
// run on one thread, byte for byte apart from the UIDs, with the same
// messages in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcmetinf.h"
#include "ovrel/ovrelvolume.h"
#include "slicegraft/run.h"
#include "slicegraft/settings.h"
#include "tests/dicom/fixtures.h"

namespace {

// Every occurrence of `what` in `text` replaced by `by`.
void ReplaceAll(std::string& text, const std::string& what,
                const std::string& by) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size()))
    text.replace(at, what.size(), by);
}

struct RunResult {
  std::string out, err;
  std::map<std::string, std::string> files;  // "NNN_" + instance -> bytes
};

// Runs the converter with `threads` workers into out; the files keyed by
// their plane prefix and instance number, each with its SOP Instance UID and
// the series UID made neutral (they are new on every run), and the streams
// likewise.
RunResult Convert(int threads, const std::string& ref, const std::string& vol,
                  const std::string& out) {
  ResetSettings();
  g_WriteThreads = threads;
  testkit::ArgV args({"-o", out, "-d", "threads", ref, vol}, "slicegraft");
  testkit::CaptureStdout();
  testkit::CaptureStderr();
  RunSliceGraft(args.argc(), args.argv());
  RunResult r;
  r.err = testkit::GetCapturedStderr();
  r.out = testkit::GetCapturedStdout();
  std::string series;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    const std::string sop = name.substr(4, name.size() - 8);
    // UIDs differ in length from run to run, so the file is written again
    // with fixed ones (and so recomputed lengths) before it is compared.
    DcmFileFormat dcm;
    EXPECT_TRUE(dcm.loadFile(entry.path().c_str()).good());
    if (series.empty()) series = Text(dcm.getDataset(), DCM_SeriesInstanceUID);
    dcm.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3");
    dcm.getDataset()->putAndInsertString(DCM_SeriesInstanceUID, "1.2.4");
    dcm.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID,
                                          "1.2.3");
    const std::string fixed = out + ".fixed";
    EXPECT_TRUE(dcm.saveFile(fixed.c_str(), EXS_Unknown).good());
    const std::string bytes = FileBytes(fixed);
    fs::remove(fixed);
    ReplaceAll(r.out, sop, "S");
    r.files[name.substr(0, 4) + Text(dcm.getDataset(), DCM_InstanceNumber)] =
        bytes;
  }
  ReplaceAll(r.out, series, "U");
  ReplaceAll(r.out, out, "OUT");
  return r;
}

TEST(ThreadedWriting, FilesAndMessagesAreThoseOfOneThread) {
  TempDir dir;
  const std::string ref = dir / "ref";
  fs::create_directory(ref);
  // Two frames of 9 slices, listed out of order.
  const int planes = 9, frames = 2;
  for (int i = 0; i < planes * frames; ++i) {
    const std::string instance = std::to_string(i + 1);
    const std::string location = std::to_string((i % planes) * 5.0);
    WriteSample(ref + "/s" + std::to_string((i * 7) % 18) + ".dcm",
                "MR_small.dcm",
                {{DCM_InstanceNumber, instance.c_str()},
                 {DCM_SliceLocation, location.c_str()}});
  }
  std::vector<Volume> volumes(frames);
  for (int f = 0; f < frames; ++f) {
    volumes[f].InitMemory(64, 64, planes);
    for (int k = 0; k < 64 * 64 * planes; ++k)
      volumes[f].data[k] = (k * 37 + f * 1000) % 4000 - 300.25;
  }
  ASSERT_TRUE(
      Volume::WriteAnalyze4D(volumes.data(), frames, dir / "vol", false));

  const RunResult one = Convert(1, ref, dir / "vol.hdr", dir / "one");
  ASSERT_EQ(one.files.size(), static_cast<size_t>(planes * frames));
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    const RunResult many = Convert(threads, ref, dir / "vol.hdr",
                                   dir / ("many" + std::to_string(threads)));
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    ASSERT_EQ(many.files.size(), one.files.size());
    for (const auto& [prefix, bytes] : one.files) {
      SCOPED_TRACE(prefix);
      EXPECT_TRUE(many.files.at(prefix) == bytes);
    }
  }
}

}  // namespace
