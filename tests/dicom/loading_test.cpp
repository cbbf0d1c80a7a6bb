// Loading a series from a folder: series choice, dropped entries, progress
// texts, long paths and the preamble test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
