// The emit step: a file is written whole under its name or not at all,
// never over a file that is there, with no temporary file left on any
// path; the emitter makes the folder with its first file, takes it away
// again when that file fails, and hands the sender exactly the files it
// wrote.
#include "dicom/emit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcuid.h"
#include "tests/dicom/fixtures.h"

namespace {

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

dcmlib::OutputFile Bytes(const std::string& path, const std::string& bytes) {
  dcmlib::OutputFile file;
  file.path = path;
  file.bytes = bytes;
  return file;
}

// While it lives, a file this process writes cannot grow past `bytes`:
// a longer write fails half-way, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit saved_;
  void (*signal_)(int);
};

TEST(EmitFile, WritesTheBytesUnderTheirNameAndNothingElse) {
  TempDir dir;
  const std::string bytes(100000, 'x');
  std::string reason;
  ASSERT_TRUE(dcmlib::EmitFile(Bytes(dir / "a.dcm", bytes), reason)) << reason;
  EXPECT_EQ(testkit::ReadFile(dir / "a.dcm"), bytes);
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"a.dcm"});
}

// A name that is taken (a file, a link to a reference file, a dangling
// link, a folder) is refused and stays as it was.
TEST(EmitFile, NeverReplacesWhatIsThere) {
  TempDir dir;
  testkit::WriteFile(dir / "reference.dcm", std::string("reference"));
  testkit::WriteFile(dir / "file.dcm", std::string("old"));
  ASSERT_EQ(symlink("reference.dcm", (dir / "link.dcm").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.dcm", (dir / "dangling.dcm").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "folder.dcm").c_str(), 0777), 0);
  const std::set<std::string> before = Listing(dir.path());
  for (const char* name :
       {"file.dcm", "link.dcm", "dangling.dcm", "folder.dcm"}) {
    SCOPED_TRACE(name);
    std::string reason;
    EXPECT_FALSE(dcmlib::EmitFile(Bytes(dir / name, "new"), reason));
    EXPECT_EQ(reason, "cannot create " + (dir / name) + ": File exists");
  }
  EXPECT_EQ(Listing(dir.path()), before);
  EXPECT_EQ(testkit::ReadFile(dir / "reference.dcm"), "reference");
  EXPECT_EQ(testkit::ReadFile(dir / "file.dcm"), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere.dcm"));
}

// A write that fails half-way, of bytes or of an object streamed from its
// data set, leaves neither the file nor its temporary name.
TEST(EmitFile, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  DcmFileFormat object;
  const std::vector<Uint16> pixels(64 * 64, 7);
  DcmDataset* ds = object.getDataset();
  ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3");
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
  ds->updateOriginalXfer();
  dcmlib::OutputFile streamed;
  streamed.path = dir / "object.dcm";
  streamed.object = &object;
  std::string reason;
  {
    FileSizeLimit limit(4096);
    EXPECT_FALSE(dcmlib::EmitFile(
        Bytes(dir / "bytes.dcm", std::string(8192, 'x')), reason));
    EXPECT_EQ(reason.rfind("cannot write " + (dir / "bytes.dcm") + ": ", 0), 0u)
        << reason;
    EXPECT_FALSE(dcmlib::EmitFile(streamed, reason));
    EXPECT_EQ(reason.rfind("cannot write " + (dir / "object.dcm") + ": ", 0),
              0u)
        << reason;
  }
  EXPECT_TRUE(Listing(dir.path()).empty());
  // Within the limit the same object is written as saveFile writes it.
  ASSERT_TRUE(dcmlib::EmitFile(streamed, reason)) << reason;
  ASSERT_TRUE(object.saveFile((dir / "saved").c_str()).good());
  EXPECT_EQ(testkit::ReadFile(dir / "object.dcm"),
            testkit::ReadFile(dir / "saved"));

  // No folder to write into.
  EXPECT_FALSE(dcmlib::EmitFile(Bytes(dir / "none/a.dcm", "x"), reason));
  EXPECT_EQ(reason.rfind("cannot create " + (dir / "none/a.dcm") + ": ", 0),
            0u);
}

// A link that another process put at the temporary name is never written
// through, for bytes or for an object streamed from its data set.
TEST(EmitFile, NeverWritesThroughALinkAtItsTemporaryName) {
  TempDir dir;
  testkit::WriteFile(dir / "victim", std::string("victim"));
  DcmFileFormat object;
  object.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3");
  dcmlib::OutputFile streamed;
  streamed.path = dir / "object.dcm";
  streamed.object = &object;
  for (const dcmlib::OutputFile& file :
       {Bytes(dir / "bytes.dcm", "new"), streamed}) {
    const std::string base = fs::path(file.path).filename().string();
    const std::string temporary =
        dir / ("." + base + "." + std::to_string(getpid()) + ".part");
    ASSERT_EQ(symlink("victim", temporary.c_str()), 0);
    std::string reason;
    EXPECT_FALSE(dcmlib::EmitFile(file, reason));
    EXPECT_EQ(reason, "cannot create " + file.path + ": File exists");
    EXPECT_FALSE(fs::exists(file.path));
    unlink(temporary.c_str());
  }
  EXPECT_EQ(testkit::ReadFile(dir / "victim"), "victim");
}

TEST(Emitter, MakesTheFolderWithItsFirstFileAndRemovesItWhenThatFails) {
  TempDir dir;
  std::string reason;
  {
    dcmlib::Emitter emitter;
    FileSizeLimit limit(16);
    EXPECT_FALSE(
        emitter.Emit(Bytes(dir / "out/a.dcm", "more than 16 bytes"), reason));
  }
  EXPECT_FALSE(fs::exists(dir / "out")) << "a folder with no file written";

  dcmlib::Emitter emitter;
  ASSERT_TRUE(emitter.Emit(Bytes(dir / "out/a.dcm", "a"), reason)) << reason;
  EXPECT_TRUE(emitter.MadeFolder(dir / "out"));
  // A file that fails later leaves the folder and the files before it.
  testkit::WriteFile(dir / "out/taken.dcm", std::string("old"));
  EXPECT_FALSE(emitter.Emit(Bytes(dir / "out/taken.dcm", "b"), reason));
  EXPECT_EQ(Listing(dir / "out"),
            (std::set<std::string>{"a.dcm", "taken.dcm"}));
}

// The sender gets the files written, in writing order, and nothing that
// failed; several folders are named together.
TEST(Emitter, HandsTheSenderExactlyTheFilesWritten) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0777), 0);
  testkit::WriteFile(dir / "old/taken.dcm", std::string("old"));
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under dir, in writing order
    std::vector<std::string> sent;
    std::string where;
    bool madeFolder;
  };
  const Case cases[] = {
      {"one folder the run made",
       {"new1/a.dcm", "new1/b.dcm"},
       {"new1/a.dcm", "new1/b.dcm"},
       "new1",
       true},
      {"a folder that was there, a name taken",
       {"old/a.dcm", "old/taken.dcm", "old/b.dcm"},
       {"old/a.dcm", "old/b.dcm"},
       "old",
       false},
      {"two folders",
       {"new2/seg.dcm", "new3/bias.dcm"},
       {"new2/seg.dcm", "new3/bias.dcm"},
       "new2 and new3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dcmlib::Emitter emitter;
    for (const std::string& f : c.files) {
      std::string reason;
      emitter.Emit(Bytes(dir / f, f), reason);
    }
    std::vector<std::string> want;
    for (const std::string& f : c.sent) want.push_back(dir / f);
    std::string where = dir / c.where;
    if (c.where.find(" and ") != std::string::npos)
      where = dir / "new2" + " and " + (dir / "new3");
    int calls = 0;
    EXPECT_TRUE(emitter.Send([&](const std::string& w, bool made,
                                 const std::vector<std::string>& files) {
      ++calls;
      EXPECT_EQ(w, where);
      EXPECT_EQ(made, c.madeFolder);
      EXPECT_EQ(files, want);
      for (const std::string& f : files)
        EXPECT_EQ(testkit::ReadFile(f), f.substr(dir.path().size() + 1));
      return true;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(emitter.Written(), want);
  }
}

}  // namespace
