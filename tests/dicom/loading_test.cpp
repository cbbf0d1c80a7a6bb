// Loading a series from a folder: series choice, dropped entries, progress
// texts, long paths and the preamble test.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/oflog/oflog.h"
#include "tests/common/testkit.h"
#include "tests/dicom/fixtures.h"

namespace {

const char* kSeriesA = "1.2.826.0.1.3680043.2.1125.9001";
const char* kSeriesB = "1.2.826.0.1.3680043.2.1125.9002";

// Deletes the loaded objects when a test ends.
struct Series {
  OvrelArray<DcmFileFormat*> array;
  ~Series() {
    for (int k = 0; k < array.GetSize(); ++k) delete array[k];
  }
  std::vector<std::string> Instances() {
    std::vector<std::string> out;
    for (int k = 0; k < array.GetSize(); ++k)
      out.push_back(Text(array[k]->getDataset(), DCM_InstanceNumber));
    return out;
  }
};

// Three files of series A then two of series B in listing order, made from
// different sample encodings, beside a sub-folder, a hidden DICOM file and
// files that are not DICOM.
class SeriesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* samples[] = {"MR_small.dcm", "CT_small.dcm",
                             "MR_small_implicit.dcm", "MR_small_bigendian.dcm",
                             "MR_small_expb.dcm"};
    for (int k = 0; k < 5; ++k) {
      const std::string number = std::to_string(k + 1);
      WriteSample(dir / ("f" + number + ".dcm"), samples[k],
                  {{DCM_SeriesInstanceUID, k < 3 ? kSeriesA : kSeriesB},
                   {DCM_InstanceNumber, number.c_str()}});
    }
    WriteSample(dir / ".hidden.dcm", "MR_small.dcm",
                {{DCM_SeriesInstanceUID, kSeriesB}});
    WriteText(dir / "a_notes.txt", "These are not DICOM slices.\n");
    WriteText(dir / "zz_empty", "");
    fs::create_directory(dir / "f3_sub");
    WriteSample(dir / "f3_sub/inner.dcm", "MR_small.dcm",
                {{DCM_SeriesInstanceUID, kSeriesA}});
    folder = dir.path();
    ASSERT_TRUE(list.MakeList(&folder[0]));
    ASSERT_EQ(list.count, 8);  // a_notes.txt f1..f5 f3_sub/ zz_empty
  }

  TempDir dir;
  std::string folder;
  FileList list;
};

TEST_F(SeriesFolder, ChoosesTheSeriesOfTheFirstLoadableFile) {
  Series series;
  char uid[256] = "";
  testkit::CaptureStderr();
  dcmlib::ReadDcmDir(list, series.array, &folder[0], uid, false);
  const std::string progress = testkit::GetCapturedStderr();
  EXPECT_EQ(series.Instances(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_STREQ(uid, kSeriesA);
  EXPECT_EQ(std::string(dcmlib::SourcePath(series.array[2])),
            folder + "/f3.dcm");
  DcmFileFormat other;
  EXPECT_STREQ(dcmlib::SourcePath(&other), "");

  std::string expected = "\nReading DICOM dir...\n";
  for (int n = 1; n <= 8; ++n)
    expected += "\rReading file " + std::to_string(n) + " out of 8";
  EXPECT_EQ(progress, expected + "\n");
}

TEST_F(SeriesFolder, FiltersByGivenUIDOrAcceptsAll) {
  Series b;
  char uid[256];
  std::strcpy(uid, kSeriesB);
  testkit::CaptureStderr();
  dcmlib::ReadDcmDir(list, b.array, &folder[0], uid, false, true);
  EXPECT_EQ(testkit::GetCapturedStderr(), "");
  EXPECT_EQ(b.Instances(), (std::vector<std::string>{"4", "5"}));
  EXPECT_STREQ(uid, kSeriesB);

  Series all;
  char chosen[256] = "";
  dcmlib::ReadDcmDir(list, all.array, &folder[0], chosen, true, true);
  EXPECT_EQ(all.Instances(),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_STREQ(chosen, kSeriesA);

  Series noBuffer;
  dcmlib::ReadDcmDir(list, noBuffer.array, &folder[0], nullptr, false, true);
  EXPECT_EQ(noBuffer.Instances(), (std::vector<std::string>{"1", "2", "3"}));

  // Files load without their pixel data, which stays readable from the file.
  DcmDataset* dataset = all.array[0]->getDataset();
  const Uint8* pixels = nullptr;
  unsigned long count = 0;
  ASSERT_TRUE(
      dataset->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
  EXPECT_EQ(count, 64u * 64u * 2u);
}

// Loading one series while counting all of them gives the keys-only
// loader's files, order and progress, and lists every series with its
// file count in the order of its first file; a UID that matches nothing
// loads nothing but still lists what is there.
TEST_F(SeriesFolder, CountsEverySeriesWhileLoadingOne) {
  Series keys;
  char keysUID[256] = "";
  testkit::CaptureStderr();
  dcmlib::ReadDcmDirKeys(list, keys.array, &folder[0], keysUID, false, false);
  const std::string keysProgress = testkit::GetCapturedStderr();

  struct Case {
    const char* uid;
    std::vector<std::string> instances;
    const char* after;
  };
  const Case cases[] = {
      {"", {"1", "2", "3"}, kSeriesA},
      {kSeriesB, {"4", "5"}, kSeriesB},
      {"1.2.3.404", {}, "1.2.3.404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    Series series;
    std::vector<dcmlib::SeriesCount> found;
    char uid[256];
    std::strcpy(uid, c.uid);
    testkit::CaptureStderr();
    dcmlib::ReadDcmDirSeries(list, series.array, &folder[0], uid, false, found);
    EXPECT_EQ(testkit::GetCapturedStderr(), keysProgress);
    EXPECT_EQ(series.Instances(), c.instances);
    EXPECT_STREQ(uid, c.after);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].uid, kSeriesA);
    EXPECT_EQ(found[0].files, 3);
    EXPECT_EQ(found[1].uid, kSeriesB);
    EXPECT_EQ(found[1].files, 2);
  }
  Series series;
  std::vector<dcmlib::SeriesCount> found;
  char uid[256] = "";
  dcmlib::ReadDcmDirSeries(list, series.array, &folder[0], uid, true, found);
  ASSERT_EQ(series.array.GetSize(), keys.array.GetSize());
  for (int k = 0; k < keys.array.GetSize(); ++k)
    EXPECT_STREQ(dcmlib::SourcePath(series.array[k]),
                 dcmlib::SourcePath(keys.array[k]));
}

// The keys-only loader picks the same files in the same order with the same
// progress, keeps what grouping, ordering and the pixel checks read, and
// loads the whole file again on request.
TEST_F(SeriesFolder, KeysOnlyLoadingKeepsKeysAndReloadsTheFile) {
  Series full, keys;
  char uidFull[256] = "", uidKeys[256] = "";
  testkit::CaptureStderr();
  dcmlib::ReadDcmDir(list, full.array, &folder[0], uidFull, false);
  const std::string progressFull = testkit::GetCapturedStderr();
  testkit::CaptureStderr();
  dcmlib::ReadDcmDirKeys(list, keys.array, &folder[0], uidKeys, false, false);
  EXPECT_EQ(testkit::GetCapturedStderr(), progressFull);
  EXPECT_STREQ(uidKeys, uidFull);
  ASSERT_EQ(keys.array.GetSize(), full.array.GetSize());

  const DcmTagKey kept[] = {DCM_SeriesInstanceUID, DCM_SliceLocation,
                            DCM_InstanceNumber,    DCM_Rows,
                            DCM_Columns,           DCM_BitsAllocated,
                            DCM_SamplesPerPixel,   DCM_PixelRepresentation};
  for (int k = 0; k < keys.array.GetSize(); ++k) {
    DcmFileFormat* lean = keys.array[k];
    DcmFileFormat* whole = full.array[k];
    SCOPED_TRACE(dcmlib::SourcePath(lean));
    EXPECT_STREQ(dcmlib::SourcePath(lean), dcmlib::SourcePath(whole));
    for (const DcmTagKey& tag : kept)
      EXPECT_EQ(Text(lean->getDataset(), tag), Text(whole->getDataset(), tag))
          << tag.toString();
    EXPECT_FALSE(lean->getDataset()->tagExists(DCM_PixelData));
    EXPECT_FALSE(lean->getDataset()->tagExists(DCM_PatientName));
    EXPECT_EQ(dcmlib::GetSliceLocation(lean), dcmlib::GetSliceLocation(whole));

    dcmlib::PixelFacts leanFacts, wholeFacts;
    ASSERT_TRUE(dcmlib::GetPixelFacts(lean, leanFacts));
    ASSERT_TRUE(dcmlib::GetPixelFacts(whole, wholeFacts));
    EXPECT_TRUE(leanFacts.present);
    EXPECT_EQ(leanFacts.xfer, wholeFacts.xfer);
    EXPECT_EQ(leanFacts.vr, wholeFacts.vr);
    EXPECT_EQ(leanFacts.length, wholeFacts.length);
    EXPECT_GE(leanFacts.length, 2u * 64 * 64);

    DcmFileFormat again;
    ASSERT_TRUE(dcmlib::LoadSource(lean, again).good());
    EXPECT_EQ(Text(again.getDataset(), DCM_PatientName),
              Text(whole->getDataset(), DCM_PatientName));
    EXPECT_EQ(again.getDataset()->getOriginalXfer(), wholeFacts.xfer);
  }
  DcmFileFormat notLoaded, target;
  EXPECT_TRUE(dcmlib::LoadSource(&notLoaded, target).bad());
}

// A folder long enough for the key pass to load files on two threads (its
// CT files are large enough for the helper thread to start): the
// slices come in listing order, of the first loadable file's series, with
// the progress lines in order, and every kept parse belongs to the slice it
// is kept with.  Loaded with no ceiling, with a ceiling some parses fit
// under, with one they all fit under, and with a wider ceiling that is
// taken only when all of them fit under it.
TEST(SeriesLoading, TwoThreadLoadingKeepsListingOrderAndPairsParses) {
  TempDir dir;
  std::vector<std::string> expectedA;
  const int files = 60;
  for (int k = 0; k < files; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", k);
    const std::string number = std::to_string(k + 1);
    if (k % 7 == 0) {
      WriteText(dir / name, "not a DICOM file\n");
    } else {
      const bool inA = k % 5 != 0;
      WriteSample(dir / name, k % 2 ? "MR_small.dcm" : "CT_small.dcm",
                  {{DCM_SeriesInstanceUID, inA ? kSeriesA : kSeriesB},
                   {DCM_InstanceNumber, number.c_str()}});
      if (inA) expectedA.push_back(number);
    }
  }
  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  std::string progress = "\nReading DICOM dir...\n";
  for (int n = 1; n <= files; ++n)
    progress += "\rReading file " + std::to_string(n) + " out of " +
                std::to_string(files);
  progress += "\n";

  // Room above the heap in use, and the wider room that counts only when
  // every parse fits in it.
  const size_t kMiB = size_t(1) << 20;
  struct Budget {
    const char* name;
    size_t room, wholeSeriesRoom;
  };
  const Budget budgets[] = {
      {"none", 0, 0},
      {"some", kMiB, 0},
      {"all", 256 * kMiB, 0},
      {"some, wider room too small for all", kMiB, kMiB + (64 << 10)},
      {"all in the wider room", kMiB, 256 * kMiB},
  };
  for (const Budget& b : budgets) {
    const size_t heap = mallinfo2().uordblks;
    const dcmlib::ParseBudget keep(
        b.room > 0 ? heap + b.room : 0,
        b.wholeSeriesRoom > 0 ? heap + b.wholeSeriesRoom : 0);
    SCOPED_TRACE(b.name);
    Series series;
    char uid[256] = "";
    testkit::CaptureStderr();
    dcmlib::ReadDcmDirKeys(list, series.array, &folder[0], uid, false, false,
                           keep);
    EXPECT_EQ(testkit::GetCapturedStderr(), progress);
    EXPECT_STREQ(uid, kSeriesA);
    ASSERT_EQ(series.Instances(), expectedA);
    int kept = 0;
    for (int k = 0; k < series.array.GetSize(); ++k) {
      std::unique_ptr<DcmFileFormat> parsed(
          dcmlib::TakeParsed(series.array[k]));
      if (!parsed) continue;
      ++kept;
      EXPECT_EQ(Text(parsed->getDataset(), DCM_InstanceNumber), expectedA[k]);
      EXPECT_TRUE(parsed->getDataset()->tagExists(DCM_PixelData));
    }
    const std::string expect(b.name);
    if (expect == "none") {
      EXPECT_EQ(kept, 0);
    } else if (expect.compare(0, 3, "all") == 0) {
      EXPECT_EQ(kept, static_cast<int>(expectedA.size()));
    } else if (heap > 0) {
      // The sanitizers' allocator reports no heap to the C library's count.
      EXPECT_GT(kept, 0);
      EXPECT_LT(kept, static_cast<int>(expectedA.size()));
    }
  }
}

// Frames of a dynamic series told apart by Acquisition Time alone (its
// Instance Numbers run over each position's time points): slices loaded for
// their keys take the time keys from their files (or kept parses) when
// FindFrames needs them, and give the frames and the line of whole parses.
// A file gone since is named in the refusal.
TEST(SeriesLoading, KeysOnlySlicesReadTheirTimeKeysWhenFramesNeedThem) {
  TempDir dir;
  // Instance k + 1 at position k / 2, the later time first.
  const char* times[] = {"101502", "101501", "101504",
                         "101503", "101506", "101505"};
  const char* locations[] = {"0", "0", "5", "5", "10", "10"};
  for (int k = 0; k < 6; ++k) {
    const std::string number = std::to_string(k + 1);
    WriteSample(dir / ("f" + number), "MR_small.dcm",
                {{DCM_SeriesInstanceUID, kSeriesA},
                 {DCM_InstanceNumber, number.c_str()},
                 {DCM_SliceLocation, locations[k]},
                 {DCM_ImagePositionPatient, nullptr},
                 {DCM_ImageOrientationPatient, nullptr},
                 {DCM_AcquisitionTime, times[k]}});
  }
  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  auto order = [](std::vector<OvrelArray<DcmFileFormat*>>& frames) {
    std::string out;
    for (auto& frame : frames) {
      out += "|";
      for (int k = 0; k < frame.GetSize(); ++k)
        out += Text(frame[k]->getDataset(), DCM_InstanceNumber);
    }
    return out;
  };

  Series whole;
  dcmlib::ReadDcmDir(list, whole.array, &folder[0], nullptr, false, true);
  std::vector<OvrelArray<DcmFileFormat*>> frames;
  std::string how, reason;
  ASSERT_EQ(dcmlib::FindFrames(whole.array, frames, how, reason), 2);
  EXPECT_EQ(order(frames), "|246|135");
  EXPECT_NE(how.find("ordered by Acquisition Time"), std::string::npos);

  // Without kept parses, and with every parse kept.
  for (size_t keep : {size_t(0), size_t(1) << 30}) {
    SCOPED_TRACE(keep);
    Series keys;
    dcmlib::ReadDcmDirKeys(list, keys.array, &folder[0], nullptr, false, true,
                           keep);
    EXPECT_FALSE(keys.array[0]->getDataset()->tagExists(DCM_AcquisitionTime));
    std::vector<OvrelArray<DcmFileFormat*>> keyFrames;
    std::string keyHow, keyReason;
    EXPECT_EQ(dcmlib::FindFrames(keys.array, keyFrames, keyHow, keyReason), 2);
    EXPECT_EQ(order(keyFrames), order(frames));
    EXPECT_EQ(keyHow, how);
    EXPECT_EQ(keyReason, "");
  }

  Series keys;
  dcmlib::ReadDcmDirKeys(list, keys.array, &folder[0], nullptr, false, true);
  ASSERT_EQ(std::remove((dir / "f4").c_str()), 0);
  std::vector<OvrelArray<DcmFileFormat*>> none;
  EXPECT_EQ(dcmlib::FindFrames(keys.array, none, how, reason), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_NE(reason.find(dir / "f4"), std::string::npos) << reason;
}

TEST(SeriesLoading, EmptyListPrintsOnlyOpeningAndClosing) {
  TempDir dir;
  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  Series series;
  char uid[256] = "";
  testkit::CaptureStderr();
  dcmlib::ReadDcmDir(list, series.array, &folder[0], uid, false);
  EXPECT_EQ(testkit::GetCapturedStderr(), "\nReading DICOM dir...\n\n");
  EXPECT_EQ(series.array.GetSize(), 0);
  EXPECT_STREQ(uid, "");
}

// A UID longer than the 64 characters a UID may have still selects its
// whole series, while the caller's buffer receives at most 64 characters.
TEST(SeriesLoading, OverlongSeriesUIDNeverOverflowsTheBuffer) {
  TempDir dir;
  const std::string longUID = "1.2.3." + std::string(70, '4');
  for (const char* name : {"a.dcm", "b.dcm"}) {
    WriteSample(dir / name, "MR_small.dcm",
                {{DCM_SeriesInstanceUID, longUID.c_str()}});
  }
  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  Series series;
  char uid[80];
  std::memset(uid, '#', sizeof uid);
  uid[0] = '\0';
  dcmlib::ReadDcmDir(list, series.array, &folder[0], uid, false, true);
  EXPECT_EQ(series.array.GetSize(), 2);
  EXPECT_EQ(std::string(uid), longUID.substr(0, 64));
  EXPECT_EQ(uid[65], '#');
}

// Paths beyond 255 characters are composed whole and load.
TEST(SeriesLoading, LongPathsLoad) {
  TempDir dir;
  std::string folder = dir.path();
  for (int level = 0; level < 3; ++level) folder += "/" + std::string(100, 'd');
  fs::create_directories(folder);
  const std::string name = std::string(120, 'n') + ".dcm";
  WriteSample(folder + "/" + name, "MR_small.dcm");
  ASSERT_GT(folder.size() + name.size(), 400u);

  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  Series series;
  char uid[256] = "";
  dcmlib::ReadDcmDir(list, series.array, &folder[0], uid, false, true);
  EXPECT_EQ(series.array.GetSize(), 1);

  DcmFileFormat single;
  dcmlib::ReadDcmFile(list, &folder[0], single);
  EXPECT_EQ(Text(single.getDataset(), DCM_SeriesInstanceUID), uid);
}

TEST(SeriesLoading, PreambleTestAndFirstDicomFile) {
  TempDir dir;
  WriteText(dir / "131", std::string(128, 'x') + "DIC");
  WriteText(dir / "132", std::string(128, '\0') + "DICM");
  std::string p131 = dir / "131", p132 = dir / "132", missing = dir / "none";
  std::string withPreamble = SampleFile("MR_small.dcm"),
              without = SampleFile("no_meta.dcm");
  EXPECT_FALSE(dcmlib::LooksLikeDICOMFile(&p131[0]));
  EXPECT_TRUE(dcmlib::LooksLikeDICOMFile(&p132[0]));
  EXPECT_TRUE(dcmlib::LooksLikeDICOMFile(&withPreamble[0]));
  EXPECT_FALSE(dcmlib::LooksLikeDICOMFile(&without[0]));
  EXPECT_FALSE(dcmlib::LooksLikeDICOMFile(&missing[0]));
  EXPECT_FALSE(dcmlib::LooksLikeDICOMFile(nullptr));

  DcmFileFormat direct;
  EXPECT_TRUE(dcmlib::LoadDcmFile(&withPreamble[0], direct).good());
  EXPECT_FALSE(dcmlib::LoadDcmFile(&missing[0], direct).good());

  // Listing order: a text file, a file without preamble, then the one to load.
  TempDir folderDir;
  WriteText(folderDir / "1.txt", "plain text");
  fs::copy_file(SampleFile("no_meta.dcm"), folderDir / "2.dcm");
  WriteSample(folderDir / "3.dcm", "CT_small.dcm",
              {{DCM_InstanceNumber, "33"}});
  std::string folder = folderDir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  DcmFileFormat dcm;
  dcmlib::ReadDcmFile(list, &folder[0], dcm);
  EXPECT_EQ(Text(dcm.getDataset(), DCM_InstanceNumber), "33");
}

// What a file's first bytes must show before it is parsed.
TEST(SeriesLoading, PlausibleStartsOfDicomFiles) {
  auto bytes = [](std::initializer_list<int> head) {
    return std::string(head.begin(), head.end());
  };
  const std::string preamble = std::string(128, '\0') + "DICM";
  // One meta element, (0002,0010) UI of 20 bytes, and a first data set
  // element, (0008,0016) UI of 26 bytes, both explicit VR little endian.
  const std::string meta =
      bytes({2, 0, 0x10, 0, 'U', 'I', 20, 0}) + std::string(20, '1');
  const std::string first = bytes({8, 0, 0x16, 0, 'U', 'I', 26, 0});
  const std::string metaOnly = preamble + meta;
  const unsigned long long metaEnd = metaOnly.size();
  const std::string zeros(64, '\0');
  // The meta information of a deflated data set: the zlib stream that
  // follows is no data element.
  const std::string deflated = preamble +
                               bytes({2, 0, 0x10, 0, 'U', 'I', 22, 0}) +
                               "1.2.840.10008.1.2.1.99";
  const struct {
    const char* name;
    std::string head;
    unsigned long long fileSize;
    bool plausible;
  } cases[] = {
      {"preamble", preamble, 1000, true},
      {"magic at 0", "DICM" + meta + first, 1000, true},
      {"meta, then a data set", metaOnly + first, metaEnd + 34, true},
      {"meta, then beyond the head", metaOnly, 1ull << 32, true},
      {"meta, then nothing", metaOnly, metaEnd, false},
      {"meta, then fewer bytes than an element", metaOnly + "\x08\0",
       metaEnd + 2, false},
      {"meta, then zeros (a sparse giant)", metaOnly + zeros, 3ull << 30,
       false},
      {"deflated data set", deflated + "\x8d\x8f\xcb\x4e\xc3\x30\x10", 1000,
       true},
      {"deflated, then nothing", deflated, deflated.size(), false},
      {"magic at 0, then zeros", "DICM" + zeros, 1000, false},
      {"meta, then a value past the end", metaOnly + first, metaEnd + 20,
       false},
      {"meta element past the end", preamble + meta.substr(0, 8), 140, false},
      {"meta, explicit", bytes({2, 0, 0, 0, 'U', 'L', 4, 0}), 1000, true},
      {"0008, explicit", bytes({8, 0, 5, 0, 'C', 'S', 10, 0}), 1000, true},
      {"0008, big endian", bytes({0, 8, 0, 5, 'C', 'S', 0, 10}), 1000, true},
      {"0008, implicit", bytes({8, 0, 0x16, 0, 26, 0, 0, 0}), 1000, true},
      {"0008, undefined length", bytes({8, 0, 0x16, 0, 255, 255, 255, 255}),
       1000, true},
      {"0008, length past the end", bytes({8, 0, 0x16, 0, 0, 0, 1, 0}), 1000,
       false},
      {"0010, explicit", bytes({0x10, 0, 0x10, 0, 'P', 'N', 4, 0}), 1000,
       false},
      {"zeros", std::string(132, '\0'), 1ull << 32, false},
      {"text", "These are not DICOM slices.\n", 28, false},
      {"seven bytes", bytes({8, 0, 5, 0, 'C', 'S', 0}), 7, false},
      {"empty", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dcmlib::PlausibleDicomStart(
                  reinterpret_cast<const unsigned char*>(c.head.data()),
                  c.head.size(), c.fileSize),
              c.plausible)
        << c.name;
  }
}

// What a loaded file holds, for comparing two loads of one file: its file
// meta information as the toolkit prints it and its data set as written
// in the transfer syntax it was read in.  (saveFile of the whole file is no
// measure: it makes up missing meta information with fresh UIDs.)
std::string Contents(DcmFileFormat& dcm, const std::string& scratch) {
  std::ostringstream text;
  dcm.getMetaInfo()->print(text);
  fs::remove(scratch);
  const OFCondition saved =
      dcm.saveFile(scratch.c_str(), EXS_Unknown, EET_ExplicitLength,
                   EGL_noChange, EPD_noChange, 0, 0, EWM_dataset);
  return text.str() + (saved.good() ? FileBytes(scratch) : saved.text());
}

// Every sample file loads from its bytes in memory exactly as the toolkit
// loads it from the file: the same outcome and the same contents, pixel
// data included.  Keys-only loading followed by LoadSource gives the same
// contents again.
TEST(SeriesLoading, LoadingFromMemoryMatchesTheToolkitsFileLoad) {
  TempDir out, folderDir;
  const std::string scratch = out / "contents.dcm";
  std::string folder = folderDir.path();
  int loaded = 0;
  std::map<std::string, std::string> expected;  // path -> contents
  for (const auto& entry : fs::directory_iterator(SampleFile(""))) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    DcmFileFormat viaFile, viaMemory;
    const bool fileGood = viaFile
                              .loadFile(path.c_str(), EXS_Unknown, EGL_noChange,
                                        4096, ERM_autoDetect)
                              .good();
    const OFCondition memory = dcmlib::LoadDcmFile(&path[0], viaMemory);
    if (!memory.good()) {
      // Refused only what the toolkit cannot load either, or what does
      // not start like a DICOM file.
      if (fileGood) {
        EXPECT_NE(std::string(memory.text()).find("not a DICOM file"),
                  std::string::npos)
            << memory.text();
      }
      continue;
    }
    ASSERT_TRUE(fileGood) << "loaded from memory only";
    ++loaded;
    const std::string contents = Contents(viaFile, scratch);
    EXPECT_TRUE(Contents(viaMemory, scratch) == contents);
    fs::copy_file(path, folderDir / name);
    expected[folderDir / name] = contents;
  }
  EXPECT_GT(loaded, 50);

  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  Series series;
  dcmlib::ReadDcmDirKeys(list, series.array, &folder[0], nullptr, true, true);
  EXPECT_EQ(series.array.GetSize(), static_cast<int>(expected.size()));
  for (int k = 0; k < series.array.GetSize(); ++k) {
    const std::string path = dcmlib::SourcePath(series.array[k]);
    SCOPED_TRACE(path);
    DcmFileFormat full;
    ASSERT_TRUE(dcmlib::LoadSource(series.array[k], full).good());
    EXPECT_TRUE(Contents(full, scratch) == expected[path]);
    EXPECT_EQ(dcmlib::TakeParsed(series.array[k]), nullptr);
  }

  // The whole parses kept while the heap stays below a ceiling (here
  // reached after some of the files) hold the same contents as a second
  // load; the rest are loaded again.
  Series keptSeries;
  dcmlib::ReadDcmDirKeys(list, keptSeries.array, &folder[0], nullptr, true,
                         true, mallinfo2().uordblks + (1 << 20));
  int kept = 0;
  for (int k = 0; k < keptSeries.array.GetSize(); ++k) {
    const std::string path = dcmlib::SourcePath(keptSeries.array[k]);
    SCOPED_TRACE(path);
    std::unique_ptr<DcmFileFormat> parsed(
        dcmlib::TakeParsed(keptSeries.array[k]));
    if (!parsed) continue;
    ++kept;
    EXPECT_EQ(dcmlib::TakeParsed(keptSeries.array[k]), nullptr);
    EXPECT_TRUE(Contents(*parsed, scratch) == expected[path]);
  }
  EXPECT_GT(kept, 0);
  // The sanitizers' allocator reports no heap to the C library's count, so
  // there every parse fits under the ceiling.
  if (mallinfo2().uordblks > 0) {
    EXPECT_LT(kept, keptSeries.array.GetSize());
  }
}

// Only regular files (and links to them) are read: a FIFO in the folder is
// dropped at once like a sub-folder, never waited on; a large file of
// zeros is dropped without being parsed.
TEST(SeriesLoading, FifosAndNonDicomFilesAreDroppedAtOnce) {
  testkit::Deadline deadline(60);
  TempDir dir;
  WriteSample(dir / "b_slice.dcm", "CT_small.dcm", {{DCM_InstanceNumber, "2"}});
  fs::create_symlink(dir / "b_slice.dcm", dir / "c_link.dcm");
  ASSERT_EQ(mkfifo((dir / "a_fifo.dcm").c_str(), 0600), 0);
  fs::create_symlink(dir / "a_fifo.dcm", dir / "d_fifo_link.dcm");
  // Sparse: takes no room on disk.  Beyond the size read at once, and one
  // within it.
  WriteText(dir / "e_zeros", "");
  fs::resize_file(dir / "e_zeros", 1ull << 30);
  WriteText(dir / "f_zeros", std::string(100000, '\0'));

  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  ASSERT_EQ(list.count, 6);
  Series series;
  testkit::Captured err(2);
  dcmlib::ReadDcmDir(list, series.array, &folder[0], nullptr, false, false);
  const std::string progress = err.Take();
  EXPECT_NE(progress.find("\rReading file 6 out of 6\n"), std::string::npos);
  ASSERT_EQ(series.array.GetSize(), 2);  // the slice and the link to it
  EXPECT_EQ(Text(series.array[1]->getDataset(), DCM_InstanceNumber), "2");

  const struct {
    const char* name;
    const char* reason;
  } refused[] = {{"a_fifo.dcm", "not a regular file"},
                 {"d_fifo_link.dcm", "not a regular file"},
                 {"e_zeros", "not a DICOM file"},
                 {"f_zeros", "not a DICOM file"}};
  for (const auto& r : refused) {
    std::string path = dir / r.name;
    DcmFileFormat dcm;
    const OFCondition status = dcmlib::LoadDcmFile(&path[0], dcm);
    EXPECT_FALSE(status.good()) << r.name;
    EXPECT_EQ(std::string(status.text()), path + ": " + r.reason);
  }
  std::string fifo = dir / "a_fifo.dcm";
  EXPECT_FALSE(dcmlib::LooksLikeDICOMFile(&fifo[0]));
}

// A file that starts like DICOM and then holds a run of zero bytes where
// data elements should be is refused once 256 KB of them are parsed, from
// memory (a small file) or from the file (one too large to take in whole);
// a value of zeros longer than that (pixel data) still loads, left in the
// file or read whole.
TEST(SeriesLoading, ZeroRunsWhereElementsShouldBeAreRefusedAtOnce) {
  testkit::Deadline deadline(60);
  TempDir dir;
  // Explicit VR little endian: the Transfer Syntax UID, then Specific
  // Character Set as the first element of the data set.
  const std::string meta = std::string(128, '\0') + "DICM" +
                           std::string(
                               "\x02\x00\x10\x00"
                               "UI"
                               "\x14\x00",
                               8) +
                           "1.2.840.10008.1.2.1" + std::string(1, '\0');
  const std::string first = std::string(
                                "\x08\x00\x05\x00"
                                "CS"
                                "\x0a\x00",
                                8) +
                            "ISO_IR 100";
  WriteText(dir / "small_zeros.dcm", meta + first + std::string(2 << 20, '\0'));
  WriteText(dir / "sparse_zeros.dcm", meta + first);
  fs::resize_file(dir / "sparse_zeros.dcm", 3ull << 30);  // no room on disk
  // The parser's warnings about each zero element stay out of the log.
  OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
  const dcmtk::log4cplus::LogLevel saved = logger.getLogLevel();
  logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
  for (const char* name : {"small_zeros.dcm", "sparse_zeros.dcm"}) {
    std::string path = dir / name;
    DcmFileFormat dcm;
    const OFCondition status = dcmlib::LoadDcmFile(&path[0], dcm);
    EXPECT_EQ(std::string(status.text()),
              path + ": a run of zero bytes where data elements should be");
  }
  logger.setLogLevel(saved);

  std::unique_ptr<DcmFileFormat> zeros = LoadSample("CT_small.dcm");
  DcmDataset* data = zeros->getDataset();
  const std::vector<Uint16> pixels(512 * 512, 0);
  ASSERT_TRUE(data->putAndInsertUint16(DCM_Rows, 512).good());
  ASSERT_TRUE(data->putAndInsertUint16(DCM_Columns, 512).good());
  ASSERT_TRUE(
      data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size())
          .good());
  const std::string path = dir / "black.dcm";
  ASSERT_TRUE(zeros->saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
  std::string folder = dir.path();
  FileList list;
  ASSERT_TRUE(list.MakeList(&folder[0]));
  Series series;
  dcmlib::ReadDcmDirKeys(list, series.array, &folder[0], nullptr, true, true);
  ASSERT_EQ(series.array.GetSize(), 1);
  DcmFileFormat full;
  ASSERT_TRUE(dcmlib::LoadSource(series.array[0], full).good());
  const Uint16* read = nullptr;
  unsigned long count = 0;
  ASSERT_TRUE(full.getDataset()
                  ->findAndGetUint16Array(DCM_PixelData, read, &count)
                  .good());
  EXPECT_EQ(count, pixels.size());
}

}  // namespace
