// Byte-order file I/O: both byte orders through the readers and writers,
// header swapping, 4dfp geometry and frame loading, and the fatal paths.
#include "ovrel/TRX/endianio.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ovrel/TRX/Getifh.h"
#include "tests/ovrel/TRX/trx_test_util.h"

namespace {

using EndianioTest = ScratchDir;
using ::testing::ExitedWithCode;

// Going through unsigned char lets file contents compare equal to literals such as 0xde, which a
// signed char would turn negative.
std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// Gives the value a reader should return when told the wrong byte order. Copying through a byte
// array lets swab4 work in place without aliasing the float.
float Reversed(float v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  swab4(b);
  std::memcpy(&v, b, 4);
  return v;
}

TEST_F(EndianioTest, EwriteThenEreadInBothOrders) {
  // More values than one internal chunk, so the foreign-order path loops.
  std::vector<float> data(10000);
  // Steps of 0.25 up to 2500.75 are exact in a float, so the tests can compare with == instead of
  // a tolerance. Element 0 is 1.0f, whose bytes 3f 80 00 00 are what the table below expects at
  // the start of the file.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = 1.0f + 0.25f * static_cast<float>(i);
  const std::vector<float> orig = data;
  // The writer takes an order letter in either case while the reader takes a flag, so each row
  // pairs the letter with its isbig and with the first four bytes the file must hold.
  const struct {
    char order;
    unsigned char first[4];
    int isbig;
  } cases[] = {
      {'b', {0x3f, 0x80, 0x00, 0x00}, 1},
      {'B', {0x3f, 0x80, 0x00, 0x00}, 1},
      {'l', {0x00, 0x00, 0x80, 0x3f}, 0},
  };
  for (const auto& c : cases) {
    const std::string file = Path("e.img");
    FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ewrite(data.data(), static_cast<int>(data.size()), c.order, fp),
              0);
    std::fclose(fp);
    // The same data is written again for the next row, so a swap done in place and not undone
    // would spoil the later cases as well as this one.
    EXPECT_EQ(data, orig) << "caller's buffer changed";
    const std::vector<unsigned char> raw = Bytes(ReadText(file));
    ASSERT_EQ(raw.size(), data.size() * 4);
    EXPECT_EQ(0, std::memcmp(raw.data(), c.first, 4)) << c.order;

    std::vector<float> back(data.size());
    fp = std::fopen(file.c_str(), "rb");
    EXPECT_EQ(eread(back.data(), static_cast<int>(back.size()), c.isbig, fp),
              0);
    std::fclose(fp);
    EXPECT_EQ(back, orig) << c.order;

    fp = std::fopen(file.c_str(), "rb");
    // The image carries no order mark, so a read with the opposite flag still succeeds and just
    // yields reversed values. Element 5 is 2.25, bytes 40 10 00 00, and must come back as 00 00 10
    // 40.
    EXPECT_EQ(eread(back.data(), static_cast<int>(back.size()), !c.isbig, fp),
              0);
    std::fclose(fp);
    EXPECT_EQ(back[5], Reversed(orig[5])) << c.order;
  }
}

// The file bytes are spelled out for both word sizes, so a swap of the wrong width shows up
// directly: 0x0102 is stored as 01 02 in big order and as 02 01 in little order, whatever the
// host.
TEST_F(EndianioTest, GwriteThenGreadForTwoAndFourByteValues) {
  uint16_t s[3] = {0x0102, 0xa0b0, 7};
  uint32_t w[2] = {0x01020304u, 0xdeadbeefu};
  const struct {
    size_t size;
    void* buf;
    int n;
    char order;
    std::vector<unsigned char> raw;
  } cases[] = {
      {2, s, 3, 'b', {0x01, 0x02, 0xa0, 0xb0, 0x00, 0x07}},
      {2, s, 3, 'L', {0x02, 0x01, 0xb0, 0xa0, 0x07, 0x00}},
      {4, w, 2, 'B', {1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef}},
      {4, w, 2, 'l', {4, 3, 2, 1, 0xef, 0xbe, 0xad, 0xde}},
  };
  for (const auto& c : cases) {
    // Snapshot of the source in host order, size * n bytes long (2 * 3 = 6 or 4 * 2 = 8). It
    // serves twice: to show that gwrite left its input unchanged, and as the expected result of
    // reading the file back.
    std::vector<unsigned char> before(
        static_cast<unsigned char*>(c.buf),
        static_cast<unsigned char*>(c.buf) + c.size * c.n);
    FILE* fp = std::fopen(Path("g").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(gwrite(c.buf, c.size, c.n, fp, c.order), 0);
    std::fclose(fp);
    EXPECT_EQ(Bytes(ReadText(Path("g"))), c.raw) << c.size << c.order;
    EXPECT_EQ(0, std::memcmp(before.data(), c.buf, before.size()));

    std::vector<unsigned char> back(before.size());
    fp = std::fopen(Path("g").c_str(), "rb");
    // gread takes the word size before the count and the stream before the flag, unlike eread, and
    // it wants a flag rather than a letter, hence the comparison for both cases of 'b'.
    EXPECT_EQ(
        gread(back.data(), c.size, c.n, fp, c.order == 'b' || c.order == 'B'),
        0);
    std::fclose(fp);
    EXPECT_EQ(back, before) << c.size << c.order;
  }
}

TEST_F(EndianioTest, ShortReadsAndBadCountsFail) {
  // Twelve bytes hold three floats or six 2-byte words, so asking for four floats (16 bytes) or
  // seven words (14 bytes) runs past the end. Both requests still fit in the 16-byte buffer f.
  WriteText(Path("s"), std::string(12, 'x'));
  float f[4];
  FILE* fp = std::fopen(Path("s").c_str(), "rb");
  EXPECT_EQ(eread(f, 4, 1, fp), -1);
  // Resets the position and clears the end-of-file state, so that the next call fails because of
  // its own count and not because of the previous read.
  std::rewind(fp);
  EXPECT_EQ(gread(f, 2, 7, fp, 0), -1);
  std::rewind(fp);
  EXPECT_EQ(eread(f, -1, 0, fp), -1);
  EXPECT_EQ(gread(f, 4, -3, fp, 1), -1);
  std::fclose(fp);
  fp = std::fopen(Path("s").c_str(), "rb");  // read-only: writes fail
  EXPECT_NE(ewrite(f, 2, 'x', fp), 0);
  // Picks the order opposite to the host, so the path that swaps before writing has to report the
  // stream error too.
  EXPECT_NE(ewrite(f, 2, CPU_is_bigendian() ? 'l' : 'b', fp), 0);
  EXPECT_NE(gwrite(f, 4, 2, fp, 'b'), 0);
  EXPECT_NE(gwrite(f, 4, -2, fp, 'b'), 0);
  std::fclose(fp);
}

// Word size matters just where bytes are reversed: 8-byte values pass through in host order, but a
// swap of them ends the process. The letters are chosen at run time so that the test holds on
// either kind of host.
TEST_F(EndianioTest, IllegalWordSizeEndsTheProcessOnlyWhenSwapping) {
  const char foreign = CPU_is_bigendian() ? 'l' : 'b';
  const char host = CPU_is_bigendian() ? 'b' : 'l';
  double d[2] = {1, 2};
  FILE* fp = std::fopen(Path("d").c_str(), "wb");
  // Besides checking the host-order path, this creates the 16-byte file that the gread case below
  // opens, so it has to run first.
  EXPECT_EQ(gwrite(d, 8, 2, fp, host), 0);
  std::fclose(fp);
  // The statement runs in a child process, so the exit does not end the test program. The pattern
  // is matched against the child's stderr, and its anchors leave no room for further output.
  EXPECT_EXIT(
      {
        FILE* f = std::fopen(Path("d2").c_str(), "wb");
        gwrite(d, 8, 2, f, foreign);
      },
      ExitedWithCode(255), "^gwrite: illegal bytes/word\n$");
  EXPECT_EXIT(
      {
        FILE* f = std::fopen(Path("d").c_str(), "rb");
        gread(d, 8, 2, f, foreign == 'b');
      },
      ExitedWithCode(255), "^gread: illegal bytes/word\n$");
}

// These functions do not return to their caller. Each prints one line on stderr and exits with
// 255, so code that must clean up has to do so before calling them.
TEST(Endianio, ErrorReportersEndWithStatus255) {
  EXPECT_EXIT(errm("prog"), ExitedWithCode(255),
              "^prog: memory allocation error\n$");
  EXPECT_EXIT(errr("prog", "a.img"), ExitedWithCode(255),
              "^prog: a.img read error\n$");
  EXPECT_EXIT(errw("prog", "a.img"), ExitedWithCode(255),
              "^prog: a.img write error\n$");
  EXPECT_EXIT(errf("prog"), ExitedWithCode(255),
              "^prog: illegal bytes/word\n$");
}

// The expected header is built here from a list of offsets and widths, independently of swab_hdr,
// and all 348 bytes are compared. A field missed and a byte swapped by mistake therefore both
// fail.
TEST(Endianio, SwabHdrReversesExactlyItsFieldsAndIsItsOwnInverse) {
  unsigned char hdr[348], orig[348];
  // Steps of 7 modulo 256 make all bytes within a field differ, so any wrong order is visible.
  // Bytes 0 to 3 are 1, 8, 15, 22 and must become 22, 15, 8, 1.
  for (int i = 0; i < 348; i++)
    orig[i] = hdr[i] = static_cast<unsigned char>(i * 7 + 1);
  swab_hdr(hdr);
  // Pairs of offset and width in bytes. The loops below add the runs: eight 2-byte fields from 40,
  // eighteen 4-byte fields from 76 and eight 4-byte fields from 316.
  std::vector<std::pair<int, int>> fields = {{0, 4},  {32, 4}, {36, 2},
                                             {70, 2}, {72, 2}, {74, 2}};
  for (int i = 0; i < 8; i++) fields.push_back({40 + 2 * i, 2});
  for (int off = 76; off < 148; off += 4) fields.push_back({off, 4});
  for (int off = 316; off < 348; off += 4) fields.push_back({off, 4});
  unsigned char want[348];
  std::memcpy(want, orig, 348);
  // Reads from orig rather than want, because reversing within one array would read bytes already
  // overwritten. Bytes outside the listed fields keep their original values.
  for (const auto& f : fields)
    for (int k = 0; k < f.second; k++)
      want[f.first + k] = orig[f.first + f.second - 1 - k];
  for (int i = 0; i < 348; i++) EXPECT_EQ(hdr[i], want[i]) << "offset " << i;
  EXPECT_EQ(hdr[68], orig[68]);  // unused14 stays
  // A second call must restore the header, which requires that the choice of fields does not
  // depend on the contents, since those are already swapped by now.
  swab_hdr(hdr);
  EXPECT_EQ(0, std::memcmp(hdr, orig, 348));
}

// Writes a small header for the geometry tests. An empty order leaves the byte-order line out so
// that the default can be tested, and the voxel sizes are fixed at 1.5, 2 and 3, which the callers
// rely on.
void WriteHeader(const std::string& root, int orientation,
                 const std::string& order, const int m[4], int bpp = 4) {
  std::string text = "number of bytes per pixel := " + std::to_string(bpp) +
                     "\n" + "orientation := " + std::to_string(orientation) +
                     "\n";
  if (!order.empty()) text += "imagedata byte order := " + order + "\n";
  for (int i = 0; i < 4; i++)
    text += "matrix size [" + std::to_string(i + 1) +
            "] := " + std::to_string(m[i]) + "\n";
  text +=
      "scaling factor (mm/pixel) [1] := 1.5\nscaling factor (mm/pixel) [2] := "
      "2\n"
      "scaling factor (mm/pixel) [3] := 3\n";
  ScratchDir::WriteText(root + ".4dfp.ifh", text);
}

TEST_F(EndianioTest, Get4dfpDimoePrintsAndReportsTheGeometry) {
  const int m[4] = {64, 48, 30, 2};
  const std::string root = Path("g");
  WriteHeader(root, 3, "littleendian", m);
  // Starting isbig at -1 shows that the 0 checked below was really stored by the call.
  int dims[4], orient, isbig = -1;
  float vox[3];
  testkit::CaptureStdout();
  EXPECT_EQ(
      get_4dfp_dimoe((root + ".4dfp.img").c_str(), dims, vox, &orient, &isbig),
      0);
  // The name is echoed as it was passed, extension included, the numbers sit in columns ten wide,
  // and orientation 3 is printed as the letter C.
  EXPECT_EQ(testkit::GetCapturedStdout(),
            root +
                ".4dfp.img\n        64        48        30         2\n"
                "  1.500000  2.000000  3.000000\norientation C byte_order "
                "littleendian\n");
  EXPECT_EQ(dims[3], 2);
  EXPECT_FLOAT_EQ(vox[0], 1.5f);
  EXPECT_EQ(orient, 3);
  EXPECT_EQ(isbig, 0);

  testkit::CaptureStdout();
  // The quiet variant is given the bare root here, without .4dfp.img, and must find the same
  // header.
  EXPECT_EQ(get_4dfp_dimoe_quiet(root.c_str(), dims, vox, &orient, &isbig), 0);
  EXPECT_EQ(testkit::GetCapturedStdout(), "");
}

// An illegal orientation gives -2, which is a warning and not a refusal: dimensions, voxel sizes,
// orientation and byte order are still filled in, so they are checked for every row.
TEST_F(EndianioTest, Get4dfpDimoeByteOrderAndOrientationCases) {
  const int m[4] = {4, 5, 6, 1};
  const struct {
    int orient;
    const char* order;
    int result;
    int isbig;
  } cases[] = {
      {2, "bigendian", 0, 1},
      {4, "", 0, 1},  // no byte-order line defaults to bigendian
      {2, "bigendian ", 0,
       0},  // exact comparison: a trailing blank is not bigendian
      {5, "bigendian", -2, 1},
      {0, "littleendian", -2, 0},
  };
  for (const auto& c : cases) {
    const std::string root = Path("o");
    WriteHeader(root, c.orient, c.order, m);
    int dims[4] = {0, 0, 0, 0}, orient = 0, isbig = -1;
    float vox[3] = {0, 0, 0};
    testkit::CaptureStderr();
    EXPECT_EQ(get_4dfp_dimoe_quiet(root.c_str(), dims, vox, &orient, &isbig),
              c.result);
    const std::string err = testkit::GetCapturedStderr();
    EXPECT_EQ(isbig, c.isbig) << "'" << c.order << "'";
    EXPECT_EQ(orient, c.orient);
    EXPECT_EQ(dims[2], 6);
    EXPECT_FLOAT_EQ(vox[2], 3);
    if (c.result == -2) {
      EXPECT_EQ(err, "get_4dfp_dimoe_quiet warning: " + root +
                         " illegal orientation (" + std::to_string(c.orient) +
                         ")\n");
    }
  }
}

// Refused geometry returns -1 and leaves dims untouched. Sizes must be positive and their product
// must stay countable: 2000 * 2000 * 2000 is 8,000,000,000, beyond a 32-bit int, although each
// size alone is harmless. Pixels of 0 or 2 bytes are refused as well.
TEST_F(EndianioTest, Get4dfpDimoeRefusesUnusableGeometry) {
  const struct {
    int m[4];
    int bpp;
    const char* what;
  } cases[] = {
      {{0, 64, 30, 1}, 4, "illegal matrix size"},
      {{64, -2, 30, 1}, 4, "illegal matrix size"},
      {{64, 64, 30, 0}, 4, "illegal matrix size"},
      {{100000, 100000, 100000, 1}, 4, "illegal matrix size"},
      {{2000, 2000, 2000, 1}, 4, "illegal matrix size"},
      {{64, 64, 30, 1}, 0, "illegal bytes per pixel"},
      {{64, 64, 30, 1}, 2, "illegal bytes per pixel"},
  };
  for (const auto& c : cases) {
    const std::string root = Path("bad");
    WriteHeader(root, 2, "bigendian", c.m, c.bpp);
    // The -7 values are a marker, legal for no matrix size, that shows whether a refused call
    // wrote to dims.
    int dims[4] = {-7, -7, -7, -7}, orient, isbig;
    float vox[3];
    testkit::CaptureStdout();
    testkit::CaptureStderr();
    EXPECT_EQ(get_4dfp_dimoe(root.c_str(), dims, vox, &orient, &isbig), -1);
    EXPECT_EQ(testkit::GetCapturedStdout(), "");
    const std::string err = testkit::GetCapturedStderr();
    EXPECT_NE(err.find("get_4dfp_dimoe: " + root + ".4dfp.ifh " + c.what),
              std::string::npos)
        << err;
    EXPECT_EQ(dims[0], -7);
  }
}

// An over-long name comes back as -1, reported on stdout by get_4dfp_dimoe and on stderr by the
// quiet variant. A missing header instead ends the process, so callers cannot handle that case
// through the return value.
TEST_F(EndianioTest, Get4dfpDimoeNameTooLongAndMissingHeader) {
  const std::string name = Path(std::string(250, 'n')) + ".4dfp.img";
  int dims[4], orient, isbig;
  float vox[3];
  testkit::CaptureStdout();
  EXPECT_EQ(get_4dfp_dimoe(name.c_str(), dims, vox, &orient, &isbig), -1);
  EXPECT_EQ(testkit::GetCapturedStdout(),
            "get_4dfp_dimoe: " + name + " filename too long\n");
  testkit::CaptureStderr();
  EXPECT_EQ(get_4dfp_dimoe_quiet(name.c_str(), dims, vox, &orient, &isbig), -1);
  EXPECT_EQ(testkit::GetCapturedStderr(),
            "get_4dfp_dimoe_quiet: " + name + " filename too long\n");

  const std::string missing = Path("none");
  EXPECT_EXIT(get_4dfp_dimoe(missing.c_str(), dims, vox, &orient, &isbig),
              ExitedWithCode(255), "get_4dfp_dimoe: .*/none read error");
}

TEST_F(EndianioTest, LoadFrameReadsTheRightOffsetInEitherOrder) {
  int dims[4] = {64, 64, 30, 3};
  // One frame is 122880 values. Frame index 2 counts from zero, so it starts at 2 * 122880 * 4 =
  // byte 983040, while the printed message counts from one and says frame 3.
  const size_t v = 64 * 64 * 30;
  std::vector<float> all(3 * v);
  // Each value equals its own index, so the first and last values of the buffer tell which part of
  // the file was read. The largest, 368639, is still exact in a float.
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<float>(i);
  for (char order : {'b', 'l'}) {
    FILE* fp = std::fopen(Path("f.4dfp.img").c_str(), "wb");
    ASSERT_EQ(ewrite(all.data(), static_cast<int>(all.size()), order, fp), 0);
    std::fclose(fp);
    std::vector<float> buf(v);
    testkit::CaptureStdout();
    load_4dfp_frame(Path("f").c_str(), dims, 2, order == 'b', buf.data());
    EXPECT_EQ(testkit::GetCapturedStdout(),
              "Reading: " + Path("f.4dfp.img") + " frame 3\n");
    EXPECT_EQ(buf.front(),
              983040.0f / 4);  // first value of the frame at byte 983040
    EXPECT_EQ(buf.back(), static_cast<float>(3 * v - 1));
  }
}

TEST_F(EndianioTest, LoadFrameEndsTheProcessOnBadInput) {
  const std::string root = Path("t");
  // The file is 192 bytes long, 96 per frame, so frame index 2 would begin exactly at its end.
  WriteText(root + ".4dfp.img",
            std::string(4 * 2 * 3 * 4 * 2, '\0'));  // two frames of 2x3x4
  std::vector<float> buf(2 * 3 * 4);
  int dims[4] = {2, 3, 4, 2};
  const struct {
    int d[3];
    int frame;
  } cases[] = {
      {{2, 3, 4}, 2},                             // past the end of the file
      {{2, 3, 4}, -1},                            // negative frame
      {{0, 3, 4}, 0},                             // empty frame
      {{-2, 3, 4}, 0},                            // negative size
      {{2000000000, 2000000000, 2000000000}, 1},  // offset would overflow
  };
  for (const auto& c : cases) {
    // Replaces the three spatial sizes and leaves the frame count in dims[3] at 2. All these rows
    // must end in the same read error, whether the fault lies in the frame number or in the sizes.
    for (int i = 0; i < 3; i++) dims[i] = c.d[i];
    EXPECT_EXIT(load_4dfp_frame(root.c_str(), dims, c.frame, 0, buf.data()),
                ExitedWithCode(255),
                "load_4dfp_frame: .*/t\\.4dfp\\.img read error")
        << c.d[0] << " " << c.frame;
  }
  dims[0] = 2;
  EXPECT_EXIT(load_4dfp_frame(Path("none").c_str(), dims, 0, 0, buf.data()),
              ExitedWithCode(255),
              "load_4dfp_frame: .*/none\\.4dfp\\.img read error");
}

TEST(Endianio, SelfTestsPass) {
  testkit::CaptureStdout();
  EXPECT_EQ(eread_ewrite_test(), 0);
  EXPECT_EQ(gread_gwrite_test(), 0);
  const std::string out = testkit::GetCapturedStdout();
  // rfind with position 0 can match at the start alone, which makes this a prefix check.
  EXPECT_EQ(out.rfind("CPU_is_bigendian=", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 5), "Done\n");
}

}  // namespace
