// 4dfp interfile header: getroot, the reader's key rules and defaults, and
// the exact lines of every writer.
#include "ovrel/TRX/Getifh.h"

#include <cstring>
#include <string>

#include "tests/ovrel/TRX/trx_test_util.h"

namespace {

using GetifhTest = ScratchDir;

// The word a writer must put down when its order character names neither order, or when it takes
// none.
std::string HostWord() {
  return CPU_is_bigendian() ? "bigendian" : "littleendian";
}

// Known extensions come off the end one after another: "brain.4dfp.img.rec" loses .rec, .img and
// .4dfp. The first unknown one stops it, so "brain.nii.4dfp.img" keeps .nii. Case counts, and a
// match inside a folder name is left alone.
TEST(Getroot, StripsOnlyKnownTrailingExtensions) {
  const struct {
    const char* name;
    const char* root;
  } cases[] = {
      {"brain.4dfp.ifh", "brain"},
      {"brain.4dfp.img", "brain"},
      {"brain.4dfp", "brain"},
      {"brain.4dfp.img.rec", "brain"},
      {"x.hdr.conc", "x"},
      {"a.b.c", "a.b.c"},
      {"brain.nii", "brain.nii"},
      {"brain.mask", "brain.mask"},
      {"brain.IMG", "brain.IMG"},
      {"d.4dfp/brain", "d.4dfp/brain"},
      {"brain.nii.4dfp.img", "brain.nii"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // getroot is not told the size of the buffer, so the caller must provide room; 64 characters
    // hold every name in the table.
    char root[64];
    getroot(c.name, root);
    EXPECT_STREQ(root, c.root) << c.name;
  }
}

TEST(CpuIsBigendian, MatchesTheHost) {
  const unsigned one = 1;
  unsigned char first;
  // The lowest address of the value 1 holds 0 on a big-endian host and 1 on a little-endian one.
  std::memcpy(&first, &one, 1);
  EXPECT_EQ(CPU_is_bigendian(), first == 0 ? 1 : 0);
}

TEST_F(GetifhTest, MissingKeysGetTheDefaultsWithTheFirstAxisOwnCentre) {
  WriteText(
      Path("b.4dfp.ifh"),
      "matrix size [1] := 64\nmatrix size [2] := 64\nmatrix size [3] := 30\n"
      "scaling factor (mm/pixel) [1] := 2\nscaling factor (mm/pixel) [2] := 2\n"
      "scaling factor (mm/pixel) [3] := 3\n");
  IFH ifh;
  // The record starts full of 0x5a bytes, so an empty text or a 0 below must have been set by
  // Getifh and cannot be there by chance.
  std::memset(&ifh, 0x5a, sizeof ifh);
  // The name given is that of the image; the header is found through its root, with .4dfp.ifh
  // added.
  ASSERT_EQ(Getifh(Path("b.4dfp.img").c_str(), &ifh), 0);
  // Without a byte order key the record says big-endian, whatever the host is.
  EXPECT_STREQ(ifh.imagedata_byte_order, "bigendian");
  EXPECT_STREQ(ifh.interfile, "");
  EXPECT_STREQ(ifh.number_format, "");
  EXPECT_EQ(ifh.number_of_bytes_per_pixel, 0);
  EXPECT_EQ(ifh.matrix_size[3], 0);
  // Without an mmppix key the voxel sizes come from the scaling factors, the first with its sign
  // kept and the other two negated: 2, 2, 3 become 2, -2, -3.
  EXPECT_FLOAT_EQ(ifh.mmppix[0], 2);
  EXPECT_FLOAT_EQ(ifh.mmppix[1], -2);
  EXPECT_FLOAT_EQ(ifh.mmppix[2], -3);
  // The first axis takes its size less half of it, the other two half their size plus one, each
  // times its mmppix.
  EXPECT_FLOAT_EQ(ifh.center[0], 64);   // (64 - 32) * 2
  EXPECT_FLOAT_EQ(ifh.center[1], -66);  // (32 + 1) * -2
  EXPECT_FLOAT_EQ(ifh.center[2], -48);  // (15 + 1) * -3
}

TEST_F(GetifhTest, KeysMatchByContainmentAnyCaseValuesKeepCaseCommentsDropped) {
  // "my Conversion Program" matches because it contains the key. The line with index 9 would be an
  // error if the # did not make it a comment, and the last line is ignored for want of a
  // separator.
  WriteText(Path("c.4dfp.ifh"),
            "INTERFILE :=\n"
            "Version Of Keys := 3.3\n"
            "Number Format\t\t:= Float\n"
            "my Conversion Program := MyProg  \n"
            "Name Of Data File := Brain.4dfp.img\n"
            "Imagedata Byte Order := littleendian\n"
            "Number Of Bytes Per Pixel := 4\n"
            "Number Of Dimensions := 4\n"
            "Matrix Size [1] := 48\n"
            "matrix size [2]:=  50\n"
            "MATRIX SIZE [3] := 7\n"
            "matrix size [4] := 1\n"
            "orientation := 2 # any words\n"
            "scaling factor (mm/pixel) [1] := 1.5\n"
            "scaling factor (mm/pixel) [2] := 2.5\n"
            "scaling factor (mm/pixel) [3] := 3.5\n"
            "mmppix := 1.0 -2.0 -4.0\n"
            "# matrix size [9] := 1\n"
            "a line without separator\n");
  IFH ifh;
  ASSERT_EQ(Getifh(Path("c").c_str(), &ifh), 0);
  EXPECT_STREQ(ifh.version_of_keys, "3.3");
  EXPECT_STREQ(ifh.number_format, "Float");
  EXPECT_STREQ(ifh.conversion_program, "MyProg  ");  // trailing blanks stay
  EXPECT_STREQ(ifh.name_of_data_file, "Brain.4dfp.img");
  EXPECT_STREQ(ifh.imagedata_byte_order, "littleendian");
  EXPECT_EQ(ifh.number_of_bytes_per_pixel, 4);
  EXPECT_EQ(ifh.number_of_dimensions, 4);
  EXPECT_EQ(ifh.matrix_size[0], 48);
  EXPECT_EQ(ifh.matrix_size[1], 50);
  EXPECT_EQ(ifh.matrix_size[2], 7);
  EXPECT_EQ(ifh.matrix_size[3], 1);
  EXPECT_EQ(ifh.orientation, 2);
  // The scaling factors stay as given beside an mmppix that differs from them.
  EXPECT_FLOAT_EQ(ifh.scaling_factor[2], 3.5f);
  // The centre is derived from the given mmppix, not from the scaling factors.
  EXPECT_FLOAT_EQ(ifh.center[0], 24);   // (48 - 24) * 1
  EXPECT_FLOAT_EQ(ifh.center[1], -52);  // (25 + 1) * -2
  EXPECT_FLOAT_EQ(ifh.center[2], -16);  // (3 + 1) * -4
}

TEST_F(GetifhTest, NumbersTakeTheLeadingPartAndMissingOnesStayZero) {
  WriteText(Path("n.4dfp.ifh"),
            "matrix size [1] := 12abc\norientation := x\ncenter := 1.5 "
            "2.5\nmmppix := 3\n");
  IFH ifh;
  ASSERT_EQ(Getifh(Path("n").c_str(), &ifh), 0);
  // Reading stops at the first character that is no digit, so "12abc" gives 12, and "x" gives 0
  // without an error.
  EXPECT_EQ(ifh.matrix_size[0], 12);
  EXPECT_EQ(ifh.orientation, 0);
  EXPECT_FLOAT_EQ(ifh.center[0], 1.5f);
  EXPECT_FLOAT_EQ(ifh.center[1], 2.5f);
  // A center line with two numbers still counts as given: the third is 0 and is not derived from
  // the matrix size.
  EXPECT_FLOAT_EQ(ifh.center[2], 0);
  EXPECT_FLOAT_EQ(ifh.mmppix[0], 3);
  // The same holds for mmppix, whose single number leaves the other two at 0.
  EXPECT_FLOAT_EQ(ifh.mmppix[1], 0);
}

// An axis index must be 1 to 4. The message shows the key in lower case even when the header wrote
// it with capitals.
TEST_F(GetifhTest, BadAxisIndexIsAnErrorKeepingWhatCameBefore) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"Matrix Size [5] := 3", ">>> matrix size [5]  := 3 <<<"},
      {"matrix size [0] := 3", ">>> matrix size [0]  := 3 <<<"},
      {"matrix size := 3", ">>> matrix size  := 3 <<<"},
      {"scaling factor (mm/pixel) [x] := 1",
       ">>> scaling factor (mm/pixel) [x]  := 1 <<<"},
  };
  for (const auto& c : cases) {
    // The bad line stands between two good ones to show where reading stops: orientation before it
    // is kept, the number of dimensions after it is not reached.
    WriteText(Path("e.4dfp.ifh"), std::string("orientation := 3\n") + c.line +
                                      "\nnumber of dimensions := 4\n");
    IFH ifh;
    testkit::CaptureStderr();
    EXPECT_EQ(Getifh(Path("e").c_str(), &ifh), -1) << c.line;
    EXPECT_EQ(testkit::GetCapturedStderr(), std::string(c.message) + "\n");
    EXPECT_EQ(ifh.orientation, 3);
    // The record was not initialised here, so the 0 also shows that Getifh clears it before it
    // reads the keys.
    EXPECT_EQ(ifh.number_of_dimensions, 0);
  }
}

// The value is kept as written; a word other than the two is refused.
TEST_F(GetifhTest, ByteOrderIsOneOfTheTwoWordsInAnyCase) {
  // Trailing blanks and a carriage return do not spoil the match but stay in the stored value. An
  // empty value is refused, unlike a missing key, which gets the default.
  const struct {
    const char* value;
    const char* order;  // "" when refused
  } cases[] = {
      {"BigEndian", "BigEndian"},
      {"littleendian  \r", "littleendian  \r"},
      {"middleendian", ""},
      {"", ""},
      {"big", ""},
  };
  for (const auto& c : cases) {
    WriteText(Path("o.4dfp.ifh"),
              std::string("imagedata byte order := ") + c.value + "\n");
    IFH ifh;
    testkit::CaptureStderr();
    const int rc = Getifh(Path("o").c_str(), &ifh);
    const std::string err = testkit::GetCapturedStderr();
    if (*c.order != '\0') {
      EXPECT_EQ(rc, 0) << c.value;
      EXPECT_STREQ(ifh.imagedata_byte_order, c.order);
    } else {
      EXPECT_EQ(rc, -1) << c.value;
      // The message must name the header file, so that the user can tell which one holds the bad
      // word.
      EXPECT_NE(err.find(Path("o.4dfp.ifh") + ": imagedata byte order"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(GetifhTest, UnreadableHeaderLeavesTheRecordAlone) {
  IFH ifh;
  // The fill pattern must survive the failed call: the record may be touched once the header has
  // been opened, not before. An int of four such bytes reads 0x5a5a5a5a.
  std::memset(&ifh, 0x5a, sizeof ifh);
  testkit::CaptureStderr();
  EXPECT_EQ(Getifh(Path("none.4dfp.img").c_str(), &ifh), -1);
  // The message names the header that was looked for, not the image name that was passed in.
  EXPECT_EQ(testkit::GetCapturedStderr(),
            "Getifh: " + Path("none.4dfp.ifh") + " read error\n");
  EXPECT_EQ(ifh.orientation, 0x5a5a5a5a);
}

TEST_F(GetifhTest, LongLinesAreReadWholeAndLongValuesTruncated) {
  const std::string longValue(400, 'v');
  // The comment is longer than 300 characters. Read in pieces, its tail would pass for a line of
  // its own, and index 9 would make it an error.
  WriteText(Path("l.4dfp.ifh"), "# " + std::string(300, 'x') +
                                    " matrix size [9] := 1\n"
                                    "conversion program := " +
                                    longValue +
                                    "\n"
                                    "version of keys := " +
                                    longValue +
                                    "\n"
                                    "orientation := 4\n");
  IFH ifh;
  ASSERT_EQ(Getifh(Path("l").c_str(), &ifh), 0);
  // Each text is cut to leave room for its terminating zero: the version field has 32 bytes and
  // keeps 31 characters.
  EXPECT_EQ(std::string(ifh.conversion_program), std::string(255, 'v'));
  EXPECT_EQ(std::string(ifh.version_of_keys), std::string(31, 'v'));
  // A key after the cut values is still read, so nothing of them spills into the next line.
  EXPECT_EQ(ifh.orientation, 4);
}

// Three of the writers and the reader report a name that is too long by returning -1, whereas
// writeifhmc ends the process.
TEST_F(GetifhTest, OverLongNamesAreRefused) {
  const std::string name = Path(std::string(300, 'n'));
  IFH ifh{};
  testkit::CaptureStderr();
  EXPECT_EQ(Getifh(name.c_str(), &ifh), -1);
  EXPECT_EQ(Writeifh("p", name.c_str(), &ifh, 'b'), -1);
  int dims[4] = {1, 1, 1, 1};
  float v[3] = {1, 1, 1};
  EXPECT_EQ(writeifhe("p", name.c_str(), dims, v, 2, 'b'), -1);
  EXPECT_EQ(writeifhmce("p", name.c_str(), dims, v, 2, v, v, 'b'), -1);
  const std::string err = testkit::GetCapturedStderr();
  EXPECT_NE(err.find("Getifh: " + name + ".4dfp.ifh filename too long"),
            std::string::npos);
  EXPECT_NE(err.find("Writeifh: " + name + ".4dfp.ifh filename too long"),
            std::string::npos);
  // EXPECT_EXIT runs the call in a child process, so the exit with status 255 does not end the
  // test program.
  EXPECT_EXIT(writeifhmc("p", name.c_str(), dims, v, 2, v, v),
              ::testing::ExitedWithCode(255), "p: .*filename too long");
}

// Some values are there to be left out by Writeifh: the conversion program is replaced by the name
// the caller passes, and the fourth scaling factor, 7, gets no line.
IFH SampleRecord() {
  IFH ifh{};
  std::strcpy(ifh.version_of_keys, "3.3");
  std::strcpy(ifh.number_format, "float");
  std::strcpy(ifh.conversion_program, "ignored");
  ifh.number_of_bytes_per_pixel = 4;
  ifh.number_of_dimensions = 4;
  const int m[4] = {64, 48, 30, 2};
  for (int i = 0; i < 4; i++) ifh.matrix_size[i] = m[i];
  ifh.orientation = 2;
  const float sf[4] = {2, 2.5f, 3, 7};
  for (int i = 0; i < 4; i++) ifh.scaling_factor[i] = sf[i];
  // These numbers are exact both in binary and in the decimals the header prints, so the expected
  // text does not hang on rounding.
  const float mm[3] = {2, -2.5f, -3}, c[3] = {64.0625f, -62.5f, -48};
  for (int i = 0; i < 3; i++) {
    ifh.mmppix[i] = mm[i];
    ifh.center[i] = c[i];
  }
  return ifh;
}

TEST_F(GetifhTest, WriteifhWritesTheExactLinesAndReadsBack) {
  IFH ifh = SampleRecord();
  const std::string data = Path("w.4dfp.img");
  testkit::CaptureStdout();
  ASSERT_EQ(Writeifh("myprog", data.c_str(), &ifh, 'b'), 0);
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "Writing: " + Path("w.4dfp.ifh") + "\n");
  // Tabs and blanks count. The numbers of mmppix have six decimals and those of center four, each
  // right-aligned in ten characters, so -62.5000 has two blanks before it.
  const std::string want =
      "INTERFILE\t:=\n"
      "version of keys\t:= 3.3\n"
      "number format\t\t:= float\n"
      "conversion program\t:= myprog\n"
      "name of data file\t:= " +
      data +
      "\n"
      "number of bytes per pixel\t:= 4\n"
      "imagedata byte order\t:= bigendian\n"
      "orientation\t\t:= 2\n"
      "number of dimensions\t:= 4\n"
      "matrix size [1]\t:= 64\n"
      "matrix size [2]\t:= 48\n"
      "matrix size [3]\t:= 30\n"
      "matrix size [4]\t:= 2\n"
      "scaling factor (mm/pixel) [1]\t:= 2.000000\n"
      "scaling factor (mm/pixel) [2]\t:= 2.500000\n"
      "scaling factor (mm/pixel) [3]\t:= 3.000000\n"
      "mmppix\t:=   2.000000 -2.500000 -3.000000\n"
      "center\t:=    64.0625  -62.5000  -48.0000\n";
  EXPECT_EQ(ReadText(Path("w.4dfp.ifh")), want);

  IFH back;
  ASSERT_EQ(Getifh(data.c_str(), &back), 0);
  EXPECT_EQ(back.number_of_bytes_per_pixel, 4);
  EXPECT_EQ(back.number_of_dimensions, 4);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(back.matrix_size[i], ifh.matrix_size[i]);
  EXPECT_EQ(back.orientation, 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(back.scaling_factor[i], ifh.scaling_factor[i]);
    // The tolerances follow the decimals written: six for mmppix, four for center.
    EXPECT_NEAR(back.mmppix[i], ifh.mmppix[i], 1e-6);
    EXPECT_NEAR(back.center[i], ifh.center[i], 1e-4);
  }
  // The record written held 7 here; the header has no line for it, so it comes back as 0.
  EXPECT_EQ(back.scaling_factor[3], 0);
  EXPECT_STREQ(back.imagedata_byte_order, "bigendian");
  EXPECT_STREQ(back.name_of_data_file, data.c_str());
  EXPECT_STREQ(back.conversion_program, "myprog");
}

TEST_F(GetifhTest, WriteifhBoundsUnterminatedTextFields) {
  IFH ifh = SampleRecord();
  // Fills all 32 bytes and leaves no terminating zero, so the writer must stop at the end of the
  // field instead of running on into the next one.
  std::memset(ifh.version_of_keys, 'k', sizeof ifh.version_of_keys);
  testkit::CaptureStdout();
  ASSERT_EQ(Writeifh("p", Path("u").c_str(), &ifh, 'l'), 0);
  testkit::GetCapturedStdout();
  // Index 1 is the second line of the header, after INTERFILE.
  EXPECT_EQ(Lines(ReadText(Path("u.4dfp.ifh")))[1],
            "version of keys\t:= " + std::string(32, 'k'));
}

TEST_F(GetifhTest, ByteOrderWordFollowsTheOrderCharacter) {
  // Either case of b and l names an order; 'x' and the zero character stand for everything else
  // and give the host's order.
  const char orders[] = {'b', 'B', 'l', 'L', 'x', '\0'};
  int dims[4] = {2, 3, 4, 1};
  float vox[3] = {1, 1, 1};
  for (char o : orders) {
    std::string want;
    if (o == 'b' || o == 'B')
      want = "bigendian";
    else if (o == 'l' || o == 'L')
      want = "littleendian";
    else
      want = HostWord();
    testkit::CaptureStdout();
    // Each turn writes the same path, so the new header must replace the one before.
    ASSERT_EQ(writeifhe("p", Path("o").c_str(), dims, vox, 2, o), 0);
    testkit::GetCapturedStdout();
    EXPECT_EQ(Lines(ReadText(Path("o.4dfp.ifh")))[6],
              "imagedata byte order\t:= " + want)
        << "order '" << o << "'";
  }
}

// The header shared by the three writers of loose values. The markers between percent signs stand
// where their output differs: data file name, byte order and the gap after "number of dimensions".
const char* const kLooseLines =
    "INTERFILE\t:=\n"
    "version of keys\t:= 3.3\n"
    "number format\t\t:= float\n"
    "conversion program\t:= prog\n"
    "name of data file\t:= %DATA%\n"
    "number of bytes per pixel\t:= 4\n"
    "imagedata byte order\t:= %ORDER%\n"
    "orientation\t\t:= 3\n"
    "number of dimensions%DIMSEP%:= 4\n"
    "matrix size [1]\t:= 10\n"
    "matrix size [2]\t:= 11\n"
    "matrix size [3]\t:= 12\n"
    "matrix size [4]\t:= 1\n"
    "scaling factor (mm/pixel) [1]\t:= 1.000000\n"
    "scaling factor (mm/pixel) [2]\t:= 1.250000\n"
    "scaling factor (mm/pixel) [3]\t:= 4.000000\n";

std::string Loose(const std::string& data, const std::string& order,
                  const std::string& dimSep) {
  std::string s = kLooseLines;
  // The counts 6, 7 and 8 are the lengths of the markers. Each marker occurs once, so the first
  // match is the right one.
  s.replace(s.find("%DATA%"), 6, data);
  s.replace(s.find("%ORDER%"), 7, order);
  s.replace(s.find("%DIMSEP%"), 8, dimSep);
  return s;
}

TEST_F(GetifhTest, LooseValueWritersWriteTheirExactLines) {
  int dims[4] = {10, 11, 12, 1};
  float vox[3] = {1, 1.25f, 4};
  float mm[3] = {1, -1.25f, -4};
  float c[3] = {5.5f, -15, -28};
  const std::string mc =
      "mmppix\t:=   1.000000 -1.250000 -4.000000\n"
      "center\t:=     5.5000  -15.0000  -28.0000\n";
  // The name has a dot of its own before the extensions; the header must be sub.x.4dfp.ifh, with
  // the ".x" kept.
  const std::string data = Path("sub.x.4dfp.img");

  testkit::CaptureStdout();
  ASSERT_EQ(writeifhe("prog", data.c_str(), dims, vox, 3, 'l'), 0);
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "Writing: " + Path("sub.x.4dfp.ifh") + "\n");
  // writeifhe is given no mmppix or center and writes no lines for them.
  EXPECT_EQ(ReadText(Path("sub.x.4dfp.ifh")),
            Loose(data, "littleendian", "\t"));

  testkit::CaptureStdout();
  ASSERT_EQ(writeifhmce("prog", data.c_str(), dims, vox, 3, mm, c, 'B'), 0);
  testkit::GetCapturedStdout();
  // The same path is written again, now with the two extra lines and the other byte order.
  EXPECT_EQ(ReadText(Path("sub.x.4dfp.ifh")),
            Loose(data, "bigendian", "\t") + mc);

  // writeifhmc: base name only, host order, blanks before ":=", no "Writing:"
  // line.
  testkit::CaptureStdout();
  ASSERT_EQ(writeifhmc("prog", data.c_str(), dims, vox, 3, mm, c), 0);
  EXPECT_EQ(testkit::GetCapturedStdout(), "");
  EXPECT_EQ(ReadText(Path("sub.x.4dfp.ifh")),
            Loose("sub.x.4dfp.img", HostWord(), "   ") + mc);

  IFH back;
  // Reading the last header back shows that blanks in place of the tab before ":=" do not hide the
  // key.
  ASSERT_EQ(Getifh(data.c_str(), &back), 0);
  EXPECT_EQ(back.number_of_dimensions, 4);
  EXPECT_EQ(back.matrix_size[2], 12);
  EXPECT_FLOAT_EQ(back.center[0], 5.5f);
}

TEST_F(GetifhTest, WritersFailOnAnUncreatableHeader) {
  // The folder does not exist and the writers do not create it, so opening the header fails.
  const std::string data = Path("nodir/x.4dfp.img");
  IFH ifh = SampleRecord();
  int dims[4] = {1, 1, 1, 1};
  float v[3] = {1, 1, 1};
  EXPECT_EQ(Writeifh("p", data.c_str(), &ifh, 'b'), -1);
  EXPECT_EQ(writeifhe("p", data.c_str(), dims, v, 2, 'b'), -1);
  EXPECT_EQ(writeifhmce("p", data.c_str(), dims, v, 2, v, v, 'b'), -1);
  // The message names the header that could not be written, under the program name passed in.
  EXPECT_EXIT(writeifhmc("prog", data.c_str(), dims, v, 2, v, v),
              ::testing::ExitedWithCode(255),
              "prog: .*/nodir/x\\.4dfp\\.ifh write error");
}

}  // namespace
