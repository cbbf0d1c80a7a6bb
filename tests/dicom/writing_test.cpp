// Pixel format test, UID generation and writing new instances, checked
// with DCMTK and with pydicom as an independent reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "tests/dicom/fixtures.h"

namespace {

// Checks the form of a UID: 1 to 64 characters, digits and dots only, no empty component and no
// leading zero in a component.
bool IsValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > 64 || uid.front() == '.' || uid.back() == '.')
    return false;
  for (size_t k = 0; k < uid.size(); ++k) {
    const char c = uid[k];
    if (c == '.') {
      // Reading one character ahead stays inside the string, because a UID that ends in a dot was
      // refused above.
      if (uid[k + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    } else if (c == '0' && (k == 0 || uid[k - 1] == '.') &&
               k + 1 < uid.size() && uid[k + 1] != '.') {
      // A zero is fine as a whole component, as in "1.0.2" or at the very end, but "1.02" is
      // refused.
      return false;  // leading zero
    }
  }
  return true;
}

TEST(Is16bpp, LooksAtBitsAllocatedAndSamplesPerPixelOnly) {
  struct Case {
    const char* bits;
    const char* samples;
    bool expected;
  };
  // The last case removes both attributes, and a data set that does not state its format counts as
  // not 16 bit.
  for (const Case& c :
       {Case{"16", "1", true}, Case{"8", "1", false}, Case{"16", "3", false},
        Case{nullptr, nullptr, false}}) {
    std::unique_ptr<DcmFileFormat> dcm = LoadSample(
        "MR_small.dcm",
        {{DCM_BitsAllocated, c.bits}, {DCM_SamplesPerPixel, c.samples}});
    EXPECT_EQ(dcmlib::Is16bpp(dcm->getDataset()), c.expected)
        << (c.bits ? c.bits : "absent");
  }
  EXPECT_FALSE(dcmlib::Is16bpp(nullptr));
}

// The number is joined straight to the last component while the result fits in 64 characters.
// After a last component of 0 a dot goes between, since "0" and "12" would otherwise make "012",
// which has a leading zero.
TEST(GenerateUID, ComposesValidUIDsOfAtMost64Characters) {
  EXPECT_EQ(dcmlib::ComposeUID("1.2.840.99.7", 1), "1.2.840.99.71");
  EXPECT_EQ(dcmlib::ComposeUID("1.2.840.99.7", 9999), "1.2.840.99.79999");
  EXPECT_EQ(dcmlib::ComposeUID("1.2.840.99.0", 12), "1.2.840.99.0.12");
  // With 12 the result is exactly 64 characters long and still allowed. The same prefix with 123
  // would need 65, which is why it is used below for the fallback.
  const std::string fits = "1.2." + std::string(58, '3');  // 62 characters
  EXPECT_EQ(dcmlib::ComposeUID(fits, 12), fits + "12");

  // No room left: a UUID-derived UID, different on every call.
  std::set<std::string> seen;
  const std::string full = "1.2." + std::string(60, '3');  // 64 characters
  // The last pair is given twice on purpose: the same input must yield two different UIDs.
  for (const auto& c : {std::make_pair(fits, 123), std::make_pair(fits, 9999),
                        std::make_pair(full, 1), std::make_pair(full, 1)}) {
    {
      const std::string uid = dcmlib::ComposeUID(c.first, c.second);
      EXPECT_TRUE(IsValidUID(uid)) << uid;
      EXPECT_EQ(uid.rfind("2.25.", 0), 0u) << uid;
      EXPECT_TRUE(seen.insert(uid).second) << uid;
    }
  }
  // A prefix that is no UID must not spoil the result.
  EXPECT_TRUE(IsValidUID(dcmlib::ComposeUID("not a uid", 3)));

  // The real generator across a full counter cycle: all valid and distinct.
  std::set<std::string> generated;
  char uid[256];
  for (int k = 0; k < 10001; ++k) {
    dcmlib::GenerateUID(uid);
    ASSERT_TRUE(IsValidUID(uid)) << uid;
    // ASSERT ends the test at the first bad UID instead of reporting thousands of them.
    ASSERT_TRUE(generated.insert(uid).second) << uid;
  }
}

TEST(GenerateUID, ARootOfFortyCharactersLeavesRandomDigitsUpTo64) {
  std::string reason;
  // 40 characters is the longest root accepted, and one more is refused below. With the dot after
  // it, 64 - 41 = 23 places are left for digits.
  const std::string root = "1.2." + std::string(36, '7');  // 40 characters
  ASSERT_TRUE(dcmlib::CheckUIDRoot(root, reason)) << reason;
  EXPECT_FALSE(dcmlib::CheckUIDRoot(root + "7", reason));
  // The root stays in force for later GenerateUID calls, so the test replaces it again at its end.
  dcmlib::SetUIDRoot(root);
  std::set<std::string> generated;
  char uid[256];
  for (int k = 0; k < 2000; ++k) {
    dcmlib::GenerateUID(uid);
    const std::string text(uid);
    ASSERT_TRUE(IsValidUID(text)) << text;
    ASSERT_EQ(text.rfind(root + ".", 0), 0u) << text;
    // 23 digits in all but for a random number of fewer digits.
    ASSERT_GE(text.size(), 60u) << text;
    ASSERT_TRUE(generated.insert(text).second) << text;
  }
  dcmlib::SetUIDRoot("");
  dcmlib::GenerateUID(uid);
  EXPECT_EQ(std::string(uid).rfind("2.25.", 0), 0u) << uid;
}

// pydicom's view of a written file, compared with its reference.
std::map<std::string, std::string> ReadWithPydicom(
    const std::string& written, const std::string& reference) {
  // The script's error output is merged into the pipe, so that a Python failure shows up in the
  // facts. The paths stand between single quotes and must not contain one themselves.
  const std::string command = "/usr/bin/python3 " DICOM_TEST_SOURCE_DIR
                              "/check_written.py '" +
                              written + "' '" + reference + "' 2>&1";
  std::map<std::string, std::string> facts;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty map makes the caller's comparisons fail, since a missing fact reads as an empty
  // string.
  if (pipe == nullptr) return facts;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // A line such as "pixels_equal=True" is split at its first equals sign, so a value may hold
    // further ones. Lines without any are gathered under "error".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
      facts["error"] += text + "\n";
    } else {
      facts[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  pclose(pipe);
  return facts;
}

// Each sample is loaded, saved as a new instance and read back by two toolkits. What is compared
// later, the reference's bytes, its transfer syntax and its old SOP Instance UID, is taken before
// the save, because the save changes the loaded object itself.
TEST(SaveNewDcmFile, WritesConsistentInstancesInTheReferenceEncoding) {
  // "bare" is a data set written without preamble and meta information.
  const char* samples[] = {
      "MR_small.dcm",           "MR_small_implicit.dcm", "bare",
      "MR_small_bigendian.dcm", "ExplVR_BigEnd.dcm",     "CT_small.dcm",
      "MR_small_RLE.dcm",       "JPEG2000.dcm"};
  TempDir ref, out;
  char seriesUID[256];
  dcmlib::GenerateUID(seriesUID);
  int index = 0;
  for (const char* sample : samples) {
    SCOPED_TRACE(sample);
    const std::string refPath = ref / sample;
    if (std::string(sample) == "bare") {
      std::unique_ptr<DcmFileFormat> bare = LoadSample("MR_small.dcm");
      // EWM_dataset leaves out the file header, so the loader has to work out the encoding from
      // the data set alone.
      ASSERT_TRUE(bare->saveFile(refPath.c_str(), EXS_LittleEndianImplicit,
                                 EET_ExplicitLength, EGL_recalcGL, EPD_noChange,
                                 0, 0, EWM_dataset)
                      .good());
    } else {
      fs::copy_file(SampleFile(sample), refPath);
    }
    const std::string before = FileBytes(refPath);

    DcmFileFormat
        dcm;  // loaded as the converter does: pixel data left in the file
    std::string path = refPath;
    // LoadDcmFile is handed the string's own buffer, so it gets a copy of the path and refPath
    // stays untouched.
    ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
    const E_TransferSyntax syntax = dcm.getDataset()->getOriginalXfer();
    const std::string oldSop = Text(dcm.getDataset(), DCM_SOPInstanceUID);
    std::string outDir = out.path();
    // The eight samples get 1234, 123, 12, 1, 0, 1234, 123 and 12. The file name pads the number
    // to three digits but does not cut it, which gives "1234_", "012_" and "000_".
    index = (index == 0) ? 1234 : index / 10;  // 1234, 123, 12, 1, 0, ...
    ASSERT_TRUE(
        dcmlib::SaveNewDcmFile(&outDir[0], &dcm, seriesUID, index, false));

    // The new UID is read from the object in memory, as it is needed to find the written file.
    const std::string sop = Text(dcm.getDataset(), DCM_SOPInstanceUID);
    EXPECT_NE(sop, oldSop);
    EXPECT_TRUE(IsValidUID(sop)) << sop;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%03d_", index);
    const std::string writtenPath = out / (prefix + sop + ".dcm");
    ASSERT_TRUE(fs::exists(writtenPath)) << writtenPath;

    // DCMTK's view.
    DcmFileFormat written;
    ASSERT_TRUE(written.loadFile(writtenPath.c_str()).good());
    DcmDataset* data = written.getDataset();
    EXPECT_EQ(Text(data, DCM_SeriesInstanceUID), seriesUID);
    EXPECT_EQ(Text(data, DCM_SOPInstanceUID), sop);
    // The meta header repeats the SOP class and instance UIDs of the data set, and after a change
    // of UID the two must still agree.
    EXPECT_EQ(Text(written.getMetaInfo(), DCM_MediaStorageSOPInstanceUID), sop);
    EXPECT_EQ(Text(written.getMetaInfo(), DCM_MediaStorageSOPClassUID),
              Text(data, DCM_SOPClassUID));
    EXPECT_EQ(data->getOriginalXfer(), syntax);

    // pydicom's view, and the pixels read late from the reference file.
    std::map<std::string, std::string> facts =
        ReadWithPydicom(writtenPath, refPath);
    // Looking up a missing key gives an empty string, so this holds when the script printed no
    // stray line.
    EXPECT_EQ(facts["error"], "");
    EXPECT_EQ(facts["series"], seriesUID);
    EXPECT_EQ(facts["sop"], sop);
    EXPECT_EQ(facts["media_sop"], sop);
    EXPECT_EQ(facts["media_class"], facts["sop_class"]);
    EXPECT_EQ(facts["syntax"], DcmXfer(syntax).getXferID());
    EXPECT_EQ(facts["pixels_equal"], "True");
    EXPECT_EQ(facts["patient_equal"], "True");

    EXPECT_EQ(FileBytes(refPath), before);  // the reference stays as it was

    // The file holds exactly what the toolkit's own saveFile writes.
    const std::string viaSaveFile = ref / (std::string("saved_") + sample);
    // EXS_Unknown keeps the encoding the data set already has. The copy goes into the reference
    // folder, away from the converter's output.
    ASSERT_TRUE(dcm.saveFile(viaSaveFile.c_str(), EXS_Unknown,
                             EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0,
                             0, EWM_fileformat)
                    .good());
    // EXPECT_TRUE keeps a mismatch from printing two whole binary files.
    EXPECT_TRUE(FileBytes(writtenPath) == FileBytes(viaSaveFile));
  }
}

TEST(SaveNewDcmFile, FailsWithoutFolderAndNeverTouchesReferences) {
  TempDir ref;
  const std::string refPath = ref / "slice.dcm";
  fs::copy_file(SampleFile("MR_small.dcm"), refPath);
  const std::string before = FileBytes(refPath);
  char seriesUID[] = "1.2.826.0.1.3680043.2.1125.77";

  DcmFileFormat dcm;
  std::string path = refPath;
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
  const std::string oldSop = Text(dcm.getDataset(), DCM_SOPInstanceUID);
  std::string missing = ref / "no/such/folder";
  std::string fileName, reason;
  // A failed save still leaves its marks: the object already has its new SOP and series UIDs, and
  // fileName holds the path that was tried. A caller cannot take the object to be unchanged after
  // a false result.
  EXPECT_FALSE(dcmlib::SaveNewDcmFile(&missing[0], &dcm, seriesUID, 0, false,
                                      &fileName, &reason));
  EXPECT_NE(Text(dcm.getDataset(), DCM_SOPInstanceUID), oldSop);
  EXPECT_EQ(fileName, missing + "/000_" +
                          Text(dcm.getDataset(), DCM_SOPInstanceUID) + ".dcm");
  EXPECT_NE(reason.find(fileName), std::string::npos) << reason;
  EXPECT_EQ(Text(dcm.getDataset(), DCM_SeriesInstanceUID), seriesUID);

  // Writing into the reference folder itself, as secondary capture.
  std::string folder = ref.path();
  // The same object is saved again after the failure, now with the flag that turns its SOP class
  // into Secondary Capture in both the data set and the meta header.
  ASSERT_TRUE(dcmlib::SaveNewDcmFile(&folder[0], &dcm, seriesUID, 7, true,
                                     &fileName, &reason));
  EXPECT_EQ(reason, "");
  // The output lies beside the file it was loaded from, so this shows that the new name did not
  // overwrite the reference.
  EXPECT_EQ(FileBytes(refPath), before);
  const std::string sop = Text(dcm.getDataset(), DCM_SOPInstanceUID);
  const std::string writtenPath = ref / ("007_" + sop + ".dcm");
  EXPECT_EQ(fileName, writtenPath);
  DcmFileFormat written;
  ASSERT_TRUE(written.loadFile(writtenPath.c_str()).good());
  EXPECT_EQ(Text(written.getDataset(), DCM_SOPClassUID),
            UID_SecondaryCaptureImageStorage);
  EXPECT_EQ(Text(written.getMetaInfo(), DCM_MediaStorageSOPClassUID),
            UID_SecondaryCaptureImageStorage);
  EXPECT_EQ(Text(written.getMetaInfo(), DCM_MediaStorageSOPInstanceUID), sop);

  // A read-only output folder: false, and no file left behind.
  if (geteuid() != 0) {
    TempDir locked;
    // Mode 0555 lets the folder be listed and entered, but no file can be created in it.
    ASSERT_EQ(chmod(locked.path().c_str(), 0555), 0);
    std::string lockedPath = locked.path();
    EXPECT_FALSE(
        dcmlib::SaveNewDcmFile(&lockedPath[0], &dcm, seriesUID, 1, false));
    EXPECT_TRUE(fs::is_empty(lockedPath));
    chmod(locked.path().c_str(), 0755);
  }
}

}  // namespace
