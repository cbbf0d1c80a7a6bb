// Analyze header class: byte-order detection, header swapping, file names,
// raw frame reading and writing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ovrel/ovrelanalyze.h"
#include "tests/common/testkit.h"
#include "tests/ovrel/ovrel_test_util.h"

using testkit::ReadBytes;

namespace {

// A header for nx x ny x nz x nt voxels of `type`.
Analyze MakeHeader(int16_t type, int16_t bits, int nx, int ny, int nz, int nt) {
  // Only the dimensions, type and bit depth are set; everything else stays as the constructor left
  // it. `type` and `bits` are not checked against each other, so callers must pass a matching pair
  // such as DT_FLOAT and 32.
  Analyze a;
  a.hdr.dim[0] = 4;
  // Header dimensions are 16-bit, so the int arguments must not exceed 32767.
  a.hdr.dim[1] = static_cast<int16_t>(nx);
  a.hdr.dim[2] = static_cast<int16_t>(ny);
  a.hdr.dim[3] = static_cast<int16_t>(nz);
  a.hdr.dim[4] = static_cast<int16_t>(nt);
  a.hdr.datatype = type;
  a.hdr.bitpix = bits;
  return a;
}

TEST(Analyze, DefaultHeader) {
  Analyze a;
  // Two fields are spoiled first, so that the checks below prove a reset and not just the
  // constructor's values.
  a.hdr.glmax = 5;
  a.swapped = true;
  a.SetDefaultHeader();
  EXPECT_EQ(a.hdr.sizeof_hdr, 348);
  EXPECT_EQ(a.hdr.extents, 16384);
  EXPECT_EQ(a.hdr.regular, 'r');
  EXPECT_EQ(a.hdr.glmax, 0);
  EXPECT_FALSE(a.swapped);
  // The tests rely on a little-endian host: only there does big-endian data count as swapped.
  EXPECT_FALSE(IsBigEndian());
  // These codes are stored in header files, so changing a value would make existing files read as
  // another type.
  EXPECT_EQ(Analyze::DT_UNSIGNED_CHAR, 2);
  EXPECT_EQ(Analyze::DT_SIGNED_SHORT, 4);
  EXPECT_EQ(Analyze::DT_SIGNED_INT, 8);
  EXPECT_EQ(Analyze::DT_FLOAT, 16);
  EXPECT_EQ(Analyze::DT_DOUBLE, 64);
}

TEST(Analyze, SwappedHeaderIsDetectedAndRestored) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  Analyze a = MakeHeader(Analyze::DT_FLOAT, 32, 64, 32, 20, 3);
  a.hdr.pixdim[1] = 1.25f;
  a.hdr.glmin = -7;
  a.hdr.funused3 = 2.5f;  // fields the swap leaves alone travel as they are
  a.hdr.views = 0x01020304;
  // The second argument asks for a byte-swapped file, which is big-endian on this host.
  ASSERT_TRUE(a.WriteHeader((dir + "/big.hdr").c_str(), true));
  ASSERT_TRUE(a.WriteHeader((dir + "/little.hdr").c_str(), false));
  EXPECT_EQ(a.hdr.dim[0], 4) << "in-memory header unchanged by a swapped write";

  // On disk the big-endian header starts with 00 00 01 5c and dim[0] = 00 04.
  std::vector<unsigned char> raw = ReadBytes(dir + "/big.hdr");
  // Has to stop the test on failure, because fixed offsets up to 316 are read from raw below.
  ASSERT_EQ(raw.size(), 348u);
  // 348 is 0x0000015c, so its lowest byte comes last in big-endian order. dim[0] sits at offset 40
  // and is two bytes wide.
  EXPECT_EQ(raw[3], 0x5c);
  EXPECT_EQ(raw[40], 0);
  EXPECT_EQ(raw[41], 4);

  Analyze b;
  ASSERT_TRUE(b.ReadHeader((dir + "/big.hdr").c_str()));
  // ReadHeader restores the fields to host order and keeps `swapped` set, since the pixel data
  // still has to be swapped when it is read.
  EXPECT_TRUE(b.swapped);
  EXPECT_EQ(b.hdr.dim[0], 4);
  EXPECT_EQ(b.hdr.dim[1], 64);
  EXPECT_EQ(b.hdr.dim[4], 3);
  EXPECT_EQ(b.hdr.datatype, Analyze::DT_FLOAT);
  EXPECT_EQ(b.hdr.pixdim[1], 1.25f);
  EXPECT_EQ(b.hdr.glmin, -7);
  EXPECT_EQ(b.hdr.sizeof_hdr, 348);
  EXPECT_EQ(b.hdr.views, 0x01020304);
  EXPECT_EQ(b.hdr.funused3, 2.5f);
  // 0x01020304 in little-endian memory starts with 04. Finding 04 first in the big-endian file
  // shows that these bytes were copied as they were.
  EXPECT_EQ(raw[316], 0x04) << "views is not reversed on writing";

  Analyze c;
  ASSERT_TRUE(c.ReadHeader((dir + "/little.hdr").c_str()));
  EXPECT_FALSE(c.swapped);
  EXPECT_EQ(0, std::memcmp(&c.hdr, &a.hdr, 348));

  // swap_hdr twice is the identity.
  dsr h = a.hdr;
  Analyze::swap_hdr(&h);
  // The check between the two swaps rules out a swap_hdr that does nothing, which would also pass
  // the identity test.
  EXPECT_NE(0, std::memcmp(&h, &a.hdr, 348));
  Analyze::swap_hdr(&h);
  EXPECT_EQ(0, std::memcmp(&h, &a.hdr, 348));

  // A header of 347 bytes fails.
  raw.resize(347);
  testkit::WriteFile(dir + "/short.hdr", raw.data(), raw.size());
  testkit::CaptureStderr();
  EXPECT_FALSE(c.ReadHeader((dir + "/short.hdr").c_str()));
  EXPECT_NE(testkit::GetCapturedStderr().find("short.hdr"), std::string::npos);
  EXPECT_FALSE(c.ReadHeader((dir + "/missing.hdr").c_str()));
}

TEST(Analyze, FileNames) {
  // One trailing ".hdr" or ".img" is removed before the new extension is added: "x.img.img" keeps
  // its first ".img". The match is case-sensitive, other extensions such as ".4dfp" stay, and
  // ".img" alone leaves an empty stem.
  const struct {
    const char* name;
    const char* hdr;
    const char* img;
  } cases[] = {
      {"brain", "brain.hdr", "brain.img"},
      {"brain.hdr", "brain.hdr", "brain.img"},
      {"brain.img", "brain.hdr", "brain.img"},
      {"brain.4dfp", "brain.4dfp.hdr", "brain.4dfp.img"},
      {"x.img.img", "x.img.hdr", "x.img.img"},
      {"a.IMG", "a.IMG.hdr", "a.IMG.img"},
      {".img", ".hdr", ".img"},
  };
  Analyze a;
  char h[Analyze::NAME_BUF], i[Analyze::NAME_BUF];
  for (const auto& c : cases) {
    ASSERT_TRUE(a.GetFileNames(c.name, h, i));
    EXPECT_STREQ(h, c.hdr);
    EXPECT_STREQ(i, c.img);
  }
  // 507 characters plus a 4-character extension make 511, and the terminating null fills byte 512.
  // One character more no longer fits.
  std::string longest(507, 'n');
  EXPECT_TRUE(a.GetFileNames(longest.c_str(), h, i));
  EXPECT_EQ(std::strlen(i), 511u);
  std::string tooLong(508, 'n');
  testkit::CaptureStderr();
  EXPECT_FALSE(a.GetFileNames(tooLong.c_str(), h, i));
  EXPECT_NE(testkit::GetCapturedStderr().find("name too long"),
            std::string::npos);
  // A refused name leaves both buffers as empty strings, not with a truncated name.
  EXPECT_STREQ(h, "");
  EXPECT_STREQ(i, "");
}

TEST(Analyze, FramesAreReadInTurnAndSwapped) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  const std::string img = dir + "/f.img";
  // Three big-endian 2x1x1 frames of signed shorts: 1, -2 | 3, -4 | 5, -6.
  const unsigned char bytes[] = {0,    1,    0xff, 0xfe, 0,    3,
                                 0xff, 0xfc, 0,    5,    0xff, 0xfa};
  testkit::WriteFile(img, bytes, sizeof bytes);
  Analyze a = MakeHeader(Analyze::DT_SIGNED_SHORT, 16, 2, 1, 1, 3);
  // No header is read here, so the flag that ReadHeader would set is set by hand.
  a.swapped = true;
  FILE* f = std::fopen(img.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  for (int k = 0; k < 3; ++k) {
    int bits = 0;
    // Each call reads one frame, 2 voxels of 2 bytes, from where the file position stands, so the
    // order of calls selects the frame. The caller owns the returned buffer and frees it with
    // delete[].
    unsigned char* p = a.ReadPixelsFromFp(f, bits);
    ASSERT_NE(p, nullptr) << "frame " << k;
    EXPECT_EQ(bits, 16);
    int16_t v[2];
    std::memcpy(v, p, 4);
    // For k = 1 the expected pair is 3 and -4. Without the swap the bytes 00 03 would read as 768.
    EXPECT_EQ(v[0], 2 * k + 1);
    EXPECT_EQ(v[1], -(2 * k + 2));
    delete[] p;
  }
  int bits = 0;
  testkit::CaptureStderr();
  // The 12 bytes of the file hold exactly three 4-byte frames, so nothing is left for this call.
  EXPECT_EQ(a.ReadPixelsFromFp(f, bits),
            nullptr);  // a fourth frame is not there
  EXPECT_NE(testkit::GetCapturedStderr().find("too short"), std::string::npos);
  std::fclose(f);

  // Each width swaps value by value.
  const unsigned char d8[] = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};  // 1.0 big-endian
  testkit::WriteFile(dir + "/d.img", d8, 8);
  Analyze d = MakeHeader(Analyze::DT_DOUBLE, 64, 1, 1, 1, 1);
  d.swapped = true;
  // All eight bytes must be reversed as one unit; swapping them in pairs would not give 1.0.
  unsigned char* p = d.ReadPixels((dir + "/d.img").c_str(), bits);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bits, 64);
  double dv;
  std::memcpy(&dv, p, 8);
  EXPECT_EQ(dv, 1.0);
  delete[] p;
}

TEST(Analyze, UnsupportedTypesAndEmptyWrites) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  const int32_t ints[4] = {1, 2, 3, 4};
  // The file has the full 16 bytes the header calls for, so the refusal below comes from the type
  // and not from a short file.
  testkit::WriteFile(dir + "/i.img", ints, sizeof ints);
  Analyze a = MakeHeader(Analyze::DT_SIGNED_INT, 32, 2, 2, 1, 1);
  int bits = 0;
  testkit::CaptureStderr();
  EXPECT_EQ(a.ReadPixels((dir + "/i.img").c_str(), bits), nullptr);
  EXPECT_NE(testkit::GetCapturedStderr().find("voxel type 8"),
            std::string::npos);
  // Writing refuses the same type as reading.
  EXPECT_FALSE(a.WritePixels((dir + "/o.img").c_str(),
                             reinterpret_cast<const unsigned char*>(ints)));

  Analyze b = MakeHeader(Analyze::DT_FLOAT, 32, 2, 2, 1,
                         0);  // dim[4] = 0: nothing to write
  EXPECT_FALSE(b.WritePixels((dir + "/o.img").c_str(),
                             reinterpret_cast<const unsigned char*>(ints)));
  // Neither refused write may leave pixel bytes in o.img.
  EXPECT_EQ(ReadBytes(dir + "/o.img").size(), 0u);

  Analyze c = MakeHeader(Analyze::DT_UNSIGNED_CHAR, 8, 2, 2, 1, 1);
  const unsigned char px[4] = {1, 2, 3, 200};
  // Given the header name, WriteAll puts the pixels in u.img beside it. ReadAll below finds both
  // files from the bare stem "u".
  ASSERT_TRUE(c.WriteAll((dir + "/u.hdr").c_str(), px, false));
  EXPECT_EQ(ReadBytes(dir + "/u.img"), std::vector<unsigned char>(px, px + 4));
  Analyze r;
  unsigned char* got = r.ReadAll((dir + "/u").c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[3], 200);
  delete[] got;
}

}  // namespace
