// Segment tables and label values: what the Segmentation writer takes
// before it makes anything.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dicom/objects/segwrite.h"
#include "ovrel/ovrelvolume.h"
#include "tests/common/testkit.h"

namespace {

using dcmlib::SegmentEntry;

TEST(SegmentTable, ReadsEntriesWithDefaultsForEmptyFields) {
  testkit::TempDir dir;
  // The text opens with a UTF-8 byte order mark and mixes CRLF with LF line ends. The comment and
  // the blank line yield no entry, so five lines give three. Adjacent literals join, making the
  // colour "0,0,255".
  ASSERT_TRUE(testkit::WriteFile(
      dir / "t.tsv",
      "\xEF\xBB\xBF# label\tname\n"
      "\r\n"
      "2\tCSF\t85756007^SCT^Tissue\t65216001^SCT^Cerebrospinal fluid\t0,0,"
      "255\tgfc\r\n"
      "7\n"
      "12\t\t\t\t\tMANUAL\n"));
  std::vector<SegmentEntry> table;
  std::string reason;
  ASSERT_TRUE(dcmlib::ReadSegmentTable(dir / "t.tsv", table, reason)) << reason;
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].label, 2);
  EXPECT_EQ(table[0].name, "CSF");
  EXPECT_EQ(table[0].type.value, "65216001");
  EXPECT_EQ(table[0].type.meaning, "Cerebrospinal fluid");
  EXPECT_TRUE(table[0].hasColour);
  EXPECT_EQ(table[0].rgb[2], 255);
  EXPECT_EQ(table[0].algorithm, "gfc");
  // A line holding a label alone is enough: the name is built from the label, and the category
  // falls back to the code that the first entry spells out.
  EXPECT_EQ(table[1].name, "Segment 7");
  EXPECT_EQ(table[1].category.value, "85756007");
  EXPECT_FALSE(table[1].hasColour);
  EXPECT_EQ(table[2].name, "Segment 12");
  // Five tabs follow the 12, so the four fields between are empty and MANUAL still lands in the
  // sixth, the algorithm.
  EXPECT_EQ(table[2].algorithm, "MANUAL");
}

TEST(SegmentTable, RefusesBadLinesNamingFileAndLine) {
  // Each problem is a fragment looked for anywhere in the reason. Several lines sit just past a
  // limit: 2147483648 is one above the largest 32-bit signed integer, the long code value has 17
  // characters where DICOM allows 16, and 256 is one above the colour range.
  const struct {
    const char* line;
    const char* problem;
  } cases[] = {
      {"0\tnothing", "the label \"0\" is not a whole number from 1"},
      {"x\tname", "the label \"x\""},
      {"2147483648", "the label \"2147483648\""},
      {"1\ta\tb\tc\td\te\tf", "more than 6 tab-separated fields"},
      {"1\tname\t85756007^SCT", "value^scheme^meaning"},
      {"1\tname\t^SCT^Tissue", "has an empty part"},
      {"1\tname\t12345678901234567^SCT^Tissue", "is too long"},
      {"1\tname\t\t\t256,0,0", "R,G,B with whole numbers from 0 to 255"},
      {"1\tname\t\t\t1,2", "R,G,B"},
      {"1\tback\\slash", "the name is longer than 64 characters or holds"},
      {"1\tL\xC3\xA4sion", "a character outside ASCII"},
      {"1\tname\t\t\t\t\xC3\xA9tude", "the algorithm is longer"},
      {"3\tone\n3\ttwo", "the label 3 is described twice"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(testkit::WriteFile(dir / "t.tsv",
                                   std::string("# t\n") + c.line + "\n"));
    std::vector<SegmentEntry> table;
    std::string reason;
    EXPECT_FALSE(dcmlib::ReadSegmentTable(dir / "t.tsv", table, reason));
    // Holds for the duplicate label as well, where the first line was valid: a refused table hands
    // back no entries at all.
    EXPECT_TRUE(table.empty());
    // rfind with position 0 tests for a prefix, so the reason must start with the file's path.
    EXPECT_EQ(reason.rfind(dir / "t.tsv" + ", line ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
}

// A 3 x 2 x 2 volume with the given voxels.
struct SmallVolume {
  // Values run along columns first, then rows, then slices. The loop follows the length of the
  // list, so it must not exceed the 12 voxels.
  explicit SmallVolume(const std::vector<double>& values) {
    v.InitMemory(3, 2, 2);
    for (size_t i = 0; i < values.size(); ++i) v.data[i] = values[i];
  }
  Volume v;
};

TEST(FindLabels, TakesWholeNumbersAndRefusesTheRest) {
  std::vector<long> found;
  std::string reason;
  SmallVolume good({0, 3, 3, 0, 1, 0, 0, 0, 0, 2147483647, 3, 0});
  ASSERT_TRUE(dcmlib::FindLabels(good.v, found, reason)) << reason;
  // Each label is listed once, in ascending order and without the background 0; 2147483647 is the
  // largest one taken.
  EXPECT_EQ(found, (std::vector<long>{1, 3, 2147483647}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.5, -1.0, nan, inf, 2147483648.0}) {
    SCOPED_TRACE(bad);
    // The bad value has index 8 = 1 * 6 + 0 * 3 + 2, hence column 2, row 0 of the second slice:
    // the message counts slices from 1 but columns and rows from 0. The valid 1 before it must not
    // save the volume.
    SmallVolume v({0, 0, 0, 0, 0, 0, 0, 1, bad, 0, 0, 0});
    EXPECT_FALSE(dcmlib::FindLabels(v.v, found, reason));
    EXPECT_NE(reason.find("the voxel at column 2, row 0 of slice 2"),
              std::string::npos)
        << reason;
  }
  // All background is an error, not an empty list of labels.
  SmallVolume empty(std::vector<double>(12, 0.0));
  EXPECT_FALSE(dcmlib::FindLabels(empty.v, found, reason));
  EXPECT_NE(reason.find("every voxel of the volume is 0"), std::string::npos);
}

}  // namespace
