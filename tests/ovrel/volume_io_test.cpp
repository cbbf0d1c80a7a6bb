// Volume readers and writers against nibabel, 4-D files, 4dfp files and
// files that lie about their contents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovrel/ovrelnifti.h"
#include "ovrel/ovrelvolume.h"
#include "tests/common/testkit.h"
#include "tests/ovrel/ovrel_test_util.h"

using ovrel_test::RunNib;
using testkit::ReadBytes;

namespace {

// The tests here run the volume code against references it did not produce itself, passing raw
// doubles through a ".expect" file that sits beside each image. RunNib "make" creates a pair whose
// values are then taken from that file, while RunNib "verify" runs after a test has written both
// the image and the values. The 4dfp and NIfTI tests build their headers by hand instead, so that
// sizes, byte order and offsets can be made to disagree with the data. Refusals are judged by the
// return value, by the message and by what is left in the volume or frame count.
std::vector<double> Expected(const std::string& root) {
  std::vector<unsigned char> b = ReadBytes(root + ".expect");
  // The integer division drops a trailing fragment shorter than one double, and copying by bytes
  // puts no alignment demand on the source buffer.
  std::vector<double> v(b.size() / 8);
  std::memcpy(v.data(), b.data(), v.size() * 8);
  return v;
}

// Copies nvox values out, so the result outlives the volume. Vector equality compares lengths too,
// so two volumes of different voxel counts never match.
std::vector<double> Values(const Volume& v) {
  return std::vector<double>(v.data, v.data + v.nvox);
}

// Fills a volume with values that are exact in float and vary per voxel.
void Pattern(Volume& v, int nx, int ny, int nz, double offset) {
  // InitMemory has to come first because the loop relies on the nvox and data it sets. Voxel 0
  // equals the offset, which several tests use to recognise a volume. With offset -300.5, voxel 10
  // has 10 % 7 == 3 and gets -300.5 - 2.5 = -303, while voxel 11 gets -300.5 + 2.75 = -297.75.
  v.InitMemory(nx, ny, nz);
  for (int i = 0; i < v.nvox; ++i)
    v.data[i] = offset + (i % 7 == 3 ? -1.0 : 1.0) * i * 0.25;
}

// Counterpart of Expected: the values go out as doubles in the byte order of the host, whatever
// order or voxel type the image has. Call it before RunNib "verify" on the same root.
void SaveExpected(const std::string& root, const std::vector<double>& v) {
  testkit::WriteFile(root + ".expect", v.data(), v.size() * 8);
}

// Writes an Analyze header for nx x ny x nz x nt and an image file of `bytes`
// bytes.
void WritePair(const std::string& root, int nx, int ny, int nz, int nt,
               int16_t type, size_t bytes) {
  // The image size comes from the caller and is not derived from the dimensions, which is what
  // lets a case contradict its own header. dim[0] is 4 even for a single frame, with nt = 1 in
  // dim[4].
  Analyze a;
  a.hdr.dim[0] = 4;
  a.hdr.dim[1] = static_cast<int16_t>(nx);
  a.hdr.dim[2] = static_cast<int16_t>(ny);
  a.hdr.dim[3] = static_cast<int16_t>(nz);
  a.hdr.dim[4] = static_cast<int16_t>(nt);
  a.hdr.datatype = type;
  // A failed ASSERT in a helper returns from the helper alone. The calling test carries on, with
  // the failure recorded and no image file written.
  ASSERT_TRUE(a.WriteHeader((root + ".hdr").c_str(), false));
  std::vector<unsigned char> zeros(bytes, 0);
  testkit::WriteFile(root + ".img", zeros.data(), zeros.size());
}

TEST(VolumeIO, ReadsNibabelPairsExactly) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  // Odd sizes, more voxels than one conversion block; the volume is reused
  // so that later reads fill its buffer in place.
  Volume v;
  // Set once before the loop and expected again after each of the eight reads, so a reader that
  // stored a voxel size here would be noticed.
  v.dx = 9;
  double* buffer = nullptr;
  for (const char* endian : {"<", ">"})
    for (const char* type : {"uint8", "int16", "float32", "float64"}) {
      const std::string root =
          dir + "/" + type + (endian[0] == '<' ? "_le" : "_be");
      // The byte-order mark travels inside single quotes, since a shell would take a bare < or >
      // as a redirection. The last four numbers are nx, ny, nz and the frame count, and 41 x 23 x
      // 19 gives 17917 voxels.
      ASSERT_TRUE(
          RunNib("make " + root + " " + type + " '" + endian + "' 41 23 19 1"));
      ASSERT_TRUE(v.ReadAnalyze((root + ".hdr").c_str())) << root;
      EXPECT_EQ(v.nx, 41);
      EXPECT_EQ(v.ny, 23);
      EXPECT_EQ(v.nz, 19);
      EXPECT_EQ(Values(v), Expected(root)) << root;
      EXPECT_FALSE(v.hasVoxelSize);
      EXPECT_EQ(v.dx, 9) << "readers leave the voxel size alone";
      // On the first pass there is no earlier address to compare. From the second on, the 17917
      // voxels must land in the same allocation.
      if (buffer) {
        EXPECT_EQ(v.data, buffer) << "same-size buffer reused";
      }
      buffer = v.data;
      // A volume without history reads the same pair, this time by its root without an extension.
      // Equal values show that the reused buffer kept nothing from the previous type or byte
      // order.
      Volume fresh;
      ASSERT_TRUE(fresh.ReadAnalyze(root.c_str()));
      EXPECT_EQ(Values(fresh), Values(v));
    }
  // 32-bit integers are not a type this reader handles.
  const std::string ints = dir + "/int32";
  ASSERT_TRUE(RunNib("make " + ints + " int32 '<' 2 2 2 1"));
  // Shrinking to one voxel gives a known state. The int32 file holds 2 x 2 x 2 voxels, so an nvox
  // of 1 afterwards means the type was refused before the volume was resized.
  v.InitMemory(1, 1, 1);
  testkit::CaptureStderr();
  EXPECT_FALSE(v.ReadAnalyze(ints.c_str()));
  EXPECT_NE(testkit::GetCapturedStderr().find("int32.img: voxel type 8"),
            std::string::npos);
  EXPECT_EQ(v.nvox, 1) << "volume left as it was";
}

TEST(VolumeIO, NibabelReadsOurPairsExactly) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  Volume v;
  Pattern(v, 6, 5, 4, -300.5);
  // 0.9375 is 15/16, so all three sizes are exact in the header's 32-bit floats and can be
  // compared with the decimal text given to "verify".
  v.dx = 0.9375;
  v.dy = 1.25;
  v.dz = 3;
  v.hasVoxelSize = true;
  for (bool swap : {false, true}) {
    const std::string root = dir + (swap ? "/be" : "/le");
    // The name carries ".img", yet the pair is later found by its root, so the writer has to strip
    // the extension before naming both files. Without swapping, the pair is expected to be
    // little-endian, and with swapping big-endian.
    ASSERT_TRUE(v.WriteAnalyze((root + ".img").c_str(), swap));
    SaveExpected(root, Values(v));
    EXPECT_TRUE(RunNib("verify " + root + (swap ? " '>'" : " '<'") +
                       " float32 6 5 4 1 0.9375 1.25 3"));
    Volume back;
    ASSERT_TRUE(back.ReadAnalyze(root.c_str()));
    EXPECT_EQ(Values(back), Values(v));
  }
  // Without a voxel size the pixdim entries stay 0.
  Volume nosize;
  Pattern(nosize, 2, 2, 2, 1);
  const std::string root = dir + "/nosize";
  ASSERT_TRUE(nosize.WriteAnalyze(root.c_str(), false));
  SaveExpected(root, Values(nosize));
  EXPECT_TRUE(RunNib("verify " + root + " '<' float32 2 2 2 1 0 0 0"));
}

TEST(VolumeIO, FourDRoundTrips) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  Volume frames[3];
  std::vector<double> all;
  for (int k = 0; k < 3; ++k) {
    // Each frame has 24 voxels lying between 100k - 4.25 and 100k + 5.75, so no two frames share a
    // value and an exchanged frame cannot pass unnoticed. The vector "all" collects them frame
    // after frame, 72 values in file order.
    Pattern(frames[k], 4, 3, 2, 100.0 * k);
    frames[k].dx = 2;
    frames[k].dy = 2.5;
    frames[k].dz = 4;
    std::vector<double> f = Values(frames[k]);
    all.insert(all.end(), f.begin(), f.end());
  }
  for (bool asDouble : {false, true}) {
    const std::string root = dir + (asDouble ? "/d4" : "/f4");
    // Both voxel types must give back identical values, because the pattern is made of quarter
    // steps that a float holds exactly.
    ASSERT_TRUE(Volume::WriteAnalyze4D(frames, 3, root, asDouble));
    SaveExpected(root, all);
    EXPECT_TRUE(RunNib("verify " + root + " '<' " +
                       (asDouble ? "float64" : "float32") +
                       " 4 3 2 3 2 2.5 4"));
    int n = 0;
    // The reader returns an array that the caller frees with delete[], and reports its length
    // through n.
    Volume* back = Volume::ReadAnalyze4D((root + ".hdr").c_str(), n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(n, 3);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(Values(back[k]), Values(frames[k])) << "frame " << k;
    delete[] back;
  }

  // A big-endian 4-D pair from nibabel.
  const std::string nb = dir + "/nib4";
  ASSERT_TRUE(RunNib("make " + nb + " int16 '>' 3 2 2 4"));
  int n = 0;
  Volume* back = Volume::ReadAnalyze4D(nb.c_str(), n);
  ASSERT_NE(back, nullptr);
  // This has to stop the test on a mismatch, because the loop below indexes four frames without
  // looking at n again.
  ASSERT_EQ(n, 4);
  std::vector<double> got;
  for (int k = 0; k < 4; ++k)
    got.insert(got.end(), back[k].data, back[k].data + back[k].nvox);
  EXPECT_EQ(got, Expected(nb));
  delete[] back;

  // A 3-D pair read as 4-D gives one frame.
  const std::string one = dir + "/one";
  ASSERT_TRUE(RunNib("make " + one + " uint8 '<' 3 2 2 1"));
  back = Volume::ReadAnalyze4D((one + ".img").c_str(), n);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Values(back[0]), Expected(one));
  delete[] back;

  // Frames of different sizes are refused.
  Volume odd[2];
  odd[0].InitMemory(2, 2, 2);
  odd[1].InitMemory(2, 2, 3);
  testkit::CaptureStderr();
  EXPECT_FALSE(Volume::WriteAnalyze4D(odd, 2, dir + "/odd", false));
  // This message counts frames from 0, so "frame 1" is odd[1], the one with 12 voxels where odd[0]
  // has 8.
  EXPECT_NE(testkit::GetCapturedStderr().find("frame 1"), std::string::npos);
}

TEST(VolumeIO, NumberedSeriesStopsAtFirstGap) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  Volume v;
  for (int j : {1, 2, 4}) {
    // The file number is the offset, so the first voxel of scan_002 is 2 and identifies which file
    // ended up in which frame.
    Pattern(v, 2, 2, 1, j);
    char name[64];
    std::snprintf(name, sizeof name, "/scan_%03d", j);
    ASSERT_TRUE(v.WriteAnalyze((dir + name).c_str(), false));
  }
  int n = -1;
  testkit::CaptureStdout();
  Volume* vols = Volume::ReadAnalyze4D((dir + "/scan_").c_str(), 3, n);
  std::string out = testkit::GetCapturedStdout();
  ASSERT_NE(vols, nullptr);
  // scan_003 was never written, so the count ends at 2 and scan_004 is not taken as the third
  // frame.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(vols[1].data[0], 2);
  EXPECT_NE(out.find("Root: " + dir + "/scan_\n"), std::string::npos);
  // The progress line counts volumes from 1 and ends in a carriage return, so on a terminal each
  // one overwrites the last.
  EXPECT_NE(out.find("Reading volume 2\r"), std::string::npos);
  delete[] vols;
}

TEST(VolumeIO, VoxelMappingAndSliceFill) {
  // Header and pixels are handed over in memory with no file involved. A last argument of -1 fills
  // the whole volume from the buffer, while 0 or more names the single slice to fill. The value
  // 200 also tells unsigned from signed bytes, as a signed one would read -56.
  Analyze a;
  a.hdr.dim[1] = 3;
  a.hdr.dim[2] = 2;
  a.hdr.dim[3] = 2;
  a.hdr.datatype = Analyze::DT_UNSIGNED_CHAR;
  unsigned char bytes[12] = {};
  bytes[7] = 200;
  Volume v;
  v.InitMemory(a, bytes, -1);
  EXPECT_EQ(v.data[(1 * 2 + 0) * 3 + 1], 200.0);  // byte 7 is voxel (1, 0, 1)

  Analyze s;
  s.hdr.dim[1] = 3;
  s.hdr.dim[2] = 2;
  s.hdr.datatype = Analyze::DT_SIGNED_SHORT;
  int16_t slice[6] = {-5, 1, 2, 3, 4, 5};
  // Slice 1 of a 3 x 2 plane covers data[6] to data[11], and the volume keeps the 3 x 2 x 2 size
  // it already had. Slice 0 must stay untouched, hence the check that data[0] is still 0.
  v.InitMemory(s, slice, 1);
  EXPECT_EQ(v.data[6], -5.0);
  EXPECT_EQ(v.data[11], 5.0);
  EXPECT_EQ(v.data[0], 0.0);

  // A slice that does not fit the volume is not written.
  testkit::CaptureStderr();
  // Slices 0 and 1 exist, so slice 2 lies past the end. The next call names a valid slice but a
  // width of 4, for which the header claims 4 x 2 = 8 values while the array holds 6, so the
  // refusal has to come before any pixel is read. Had that slice been written, data[0] would be
  // -5.
  v.InitMemory(s, slice, 2);
  s.hdr.dim[1] = 4;
  v.InitMemory(s, slice, 0);
  EXPECT_NE(testkit::GetCapturedStderr().find("does not fit"),
            std::string::npos);
  EXPECT_EQ(v.data[0], 0.0);

  a.hdr.datatype = Analyze::DT_SIGNED_INT;  // unsupported: all zero
  Volume fresh;
  // The volume still gets its 12 voxels from the header. Twelve 32-bit integers would take 48
  // bytes and the buffer has 12, so the zeros must come without reading it.
  fresh.InitMemory(a, bytes, -1);
  EXPECT_EQ(Values(fresh), std::vector<double>(12, 0.0));
}

// Headers that lie about their sizes, short image files and over-long names
// fail cleanly with a message naming the file and the problem.
TEST(VolumeIO, BadAnalyzeFilesFailCleanly) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  // The negative cases have a positive product that agrees with the file: -2 x -3 x 4 is 24 bytes,
  // and -2 x 2 x -2 voxels x 3 frames x 2 bytes is 48. They are caught only if each dimension is
  // tested, not the product. "short" needs 256 bytes and has 255.
  const struct {
    const char* name;
    int nx, ny, nz, nt;
    int16_t type;
    size_t bytes;
    const char* message;
  } cases[] = {
      {"short", 4, 4, 4, 1, Analyze::DT_FLOAT, 4 * 4 * 4 * 4 - 1, "too short"},
      {"lying", 256, 256, 256, 1, Analyze::DT_SIGNED_SHORT, 1000, "too short"},
      {"negative", -2, -3, 4, 1, Analyze::DT_UNSIGNED_CHAR, 24,
       "not all positive"},
      {"zero", 4, 0, 4, 1, Analyze::DT_UNSIGNED_CHAR, 16, "not all positive"},
      {"overflow", 32767, 32767, 32767, 1, Analyze::DT_DOUBLE, 16,
       "more than 2147483647"},
      // Two of three frames present: the first frame alone reads.
      {"frames", 2, 2, 2, 3, Analyze::DT_SIGNED_SHORT, 2 * 8 * 2, "too short"},
      {"frames_neg", -2, 2, -2, 3, Analyze::DT_SIGNED_SHORT, 48,
       "not all positive"},
  };
  for (const auto& c : cases) {
    const std::string root = dir + "/" + c.name;
    WritePair(root, c.nx, c.ny, c.nz, c.nt, c.type, c.bytes);
    Volume v;
    // One voxel holding 7 is the state that a refused read must leave behind.
    v.InitMemory(1, 1, 1);
    v.data[0] = 7;
    testkit::CaptureStderr();
    bool ok = v.ReadAnalyze(root.c_str());
    std::string err = testkit::GetCapturedStderr();
    // This selects the "frames" case alone. Its first frame needs 8 x 2 = 16 bytes and the file
    // has 32, so a 3-D read succeeds, whereas the 4-D read below needs 48 and fails. "frames_neg"
    // has several frames too but goes to the other branch because of its sizes.
    if (c.nt > 1 && c.nx > 0 && c.nz > 0) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(v.nvox, 8);
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(err.find(root + ".img"), std::string::npos)
          << c.name << ": " << err;
      EXPECT_NE(err.find(c.message), std::string::npos)
          << c.name << ": " << err;
      EXPECT_EQ(v.nvox, 1) << "volume left as it was";
      EXPECT_EQ(v.data[0], 7);
    }

    int n = -1;
    testkit::CaptureStderr();
    Volume* vols = Volume::ReadAnalyze4D(root.c_str(), n);
    err = testkit::GetCapturedStderr();
    EXPECT_EQ(vols, nullptr) << c.name;
    // The frame count is taken from the header even when the read then fails, so callers must test
    // the returned pointer and not n.
    EXPECT_EQ(n, c.nt) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }

  // Over-long names are refused by every reader and writer.
  const std::string longName = dir + "/" + std::string(600, 'x');
  Volume v;
  v.InitMemory(2, 2, 2);
  int n = -1;
  testkit::CaptureStderr();
  EXPECT_FALSE(v.ReadAnalyze(longName.c_str()));
  EXPECT_EQ(Volume::ReadAnalyze4D(longName.c_str(), n), nullptr);
  EXPECT_FALSE(v.WriteAnalyze(longName.c_str(), false));
  std::string err = testkit::GetCapturedStderr();
  EXPECT_NE(err.find("name too long"), std::string::npos);
  // A name refused for its length leaves n alone, unlike a bad header, which has already set it.
  // The overload for a numbered series behaves differently and sets n to 0 below.
  EXPECT_EQ(n, -1);
  const std::string hugeRoot(5000, 'y');
  testkit::CaptureStderr();
  Volume* none = Volume::ReadAnalyze4D(hugeRoot.c_str(), 3, n);
  EXPECT_NE(testkit::GetCapturedStderr().find("name too long"),
            std::string::npos);
  EXPECT_EQ(n, 0);
  // Deleting works for a null pointer as well as for an empty array, so the test does not depend
  // on which one is returned.
  delete[] none;

  // Dimensions beyond the 16-bit header fields are refused by the writer.
  Volume wide;
  // A 16-bit signed field ends at 32767. Stored there, 40000 would wrap to 40000 - 65536 = -25536,
  // so the writer has to check before narrowing.
  wide.InitMemory(40000, 1, 1);
  testkit::CaptureStderr();
  EXPECT_FALSE(wide.WriteAnalyze((dir + "/wide").c_str(), false));
  EXPECT_NE(testkit::GetCapturedStderr().find("do not fit"), std::string::npos);
}

// A minimal 4dfp header for the reader.
void WriteIfh(const std::string& root, const std::string& order, int m1, int m2,
              int m3) {
  // Only the header is written, and the caller supplies the image with whatever size the case
  // needs. An empty order leaves the byte-order line out altogether, which is how the default is
  // tested. The stream closes on return, so the text is on disk before a reader opens it.
  std::ofstream out(root + ".4dfp.ifh");
  out << "INTERFILE :=\nnumber format := float\n";
  if (!order.empty()) out << "imagedata byte order := " << order << "\n";
  out << "matrix size [1] := " << m1 << "\nmatrix size [2] := " << m2
      << "\nmatrix size [3] := " << m3 << "\nmatrix size [4] := 1\n";
}

IFH MakeIfh(const char* order, const Volume& v) {
  IFH ifh;
  // Clearing first leaves every text field that is not set below an empty string and every number
  // zero.
  std::memset(&ifh, 0, sizeof ifh);
  std::strcpy(ifh.version_of_keys, "3.3");
  std::strcpy(ifh.number_format, "float");
  std::strcpy(ifh.imagedata_byte_order, order);
  ifh.number_of_bytes_per_pixel = 4;
  ifh.number_of_dimensions = 4;
  // The sizes are copied from the volume, so it must already have its dimensions when this is
  // called.
  ifh.matrix_size[0] = v.nx;
  ifh.matrix_size[1] = v.ny;
  ifh.matrix_size[2] = v.nz;
  ifh.matrix_size[3] = 1;
  ifh.orientation = 2;
  ifh.scaling_factor[0] = ifh.scaling_factor[1] = ifh.scaling_factor[2] = 1;
  return ifh;
}

TEST(VolumeIO, FourDfpRoundTripsInBothByteOrders) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  Volume v;
  Pattern(v, 5, 3, 2, -12.5);
  for (const char* order : {"bigendian", "littleendian"}) {
    IFH ifh = MakeIfh(order, v);
    const std::string root = dir + "/img";
    testkit::CaptureStdout();
    // The writer reports on stdout, and the text is captured merely to keep it out of the test
    // log.
    ASSERT_TRUE(v.Write4dfp(root.c_str(), "volume_io_test", ifh, order));
    testkit::GetCapturedStdout();
    const std::string data = root + "_" + order;  // suffix names the data set
    // The image holds the floats in the order the header names.
    std::vector<unsigned char> raw = ReadBytes(data + ".4dfp.img");
    ASSERT_EQ(raw.size(), 4u * v.nvox);
    float first;
    unsigned char b[4];
    // Either way b ends up with the lowest byte first, which is how a little-endian host stores a
    // float. For a big-endian file b[0] takes raw[3] and b[3] takes raw[0]. The size check above
    // makes sure those four bytes exist.
    for (int i = 0; i < 4; ++i) b[i] = raw[order[0] == 'b' ? 3 - i : i];
    std::memcpy(&first, b, 4);
    EXPECT_EQ(first, -12.5f) << order;
    std::ifstream in(data + ".4dfp.ifh");
    std::stringstream text;
    text << in.rdbuf();
    // The writer puts a tab before ":=" where WriteIfh puts a space. The reader is run on both
    // kinds of header, so it has to accept either.
    EXPECT_NE(text.str().find(std::string("imagedata byte order\t:= ") + order +
                              "\n"),
              std::string::npos);

    Volume back;
    IFH got;
    ASSERT_TRUE(back.Read4dfp(data.c_str(), got));
    EXPECT_EQ(Values(back), Values(v)) << order;
    EXPECT_EQ(got.matrix_size[1], 3);
  }

  // No byte-order line means big-endian data.
  const std::string nob = dir + "/nob";
  WriteIfh(nob, "", 5, 3, 2);
  // The image comes from the big-endian pass of the loop, so this part has to follow it. Its 30
  // floats match the 5 x 3 x 2 header just written.
  std::vector<unsigned char> big = ReadBytes(dir + "/img_bigendian.4dfp.img");
  testkit::WriteFile(nob + ".4dfp.img", big.data(), big.size());
  Volume back;
  IFH got;
  ASSERT_TRUE(back.Read4dfp(nob.c_str(), got));
  EXPECT_EQ(Values(back), Values(v));
}

TEST(VolumeIO, BadFourDfpFilesFailCleanly) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  // "negative" multiplies to 24, exactly the floats present, and "zero" agrees with an empty
  // image, so file size alone would let both through. "wraps_to_zero" is 2^22 x 2^21 x 2^21 =
  // 2^64, which is 0 in 64 bits, so the limit must be applied before the product can wrap. "lying"
  // stays under the voxel limit with 10^9 and fails on the file size instead.
  const struct {
    const char* name;
    int m1, m2, m3;
    size_t floats;
    const char* message;
  } cases[] = {
      {"short", 4, 3, 2, 23, "too short"},
      {"negative", -4, 3, -2, 24, "not all positive"},
      {"zero", 0, 3, 2, 0, "not all positive"},
      {"overflow", 100000, 100000, 100000, 4, "more than 2147483647"},
      // Products that wrap a 64-bit count (to a small or zero one).
      {"wraps", 2147483642, 3, 2147483647, 4, "more than 2147483647"},
      {"wraps_to_zero", 4194304, 2097152, 2097152, 4, "more than 2147483647"},
      {"lying", 1000, 1000, 1000, 4, "too short"},
  };
  for (const auto& c : cases) {
    const std::string root = dir + "/" + c.name;
    WriteIfh(root, "littleendian", c.m1, c.m2, c.m3);
    std::vector<float> zeros(c.floats, 0.0f);
    testkit::WriteFile(root + ".4dfp.img", zeros.data(), zeros.size() * 4);
    Volume v;
    IFH ifh;
    testkit::CaptureStderr();
    EXPECT_FALSE(v.Read4dfp(root.c_str(), ifh)) << c.name;
    std::string err = testkit::GetCapturedStderr();
    // The prefix ends at ".4dfp." because some cases are refused over the header and others over
    // the image.
    EXPECT_NE(err.find(root + ".4dfp."), std::string::npos)
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(v.nvox, 0) << "nothing allocated";
  }

  const std::string longName = dir + "/" + std::string(300, 'z');
  Volume v;
  v.InitMemory(2, 2, 2);
  IFH ifh = MakeIfh("littleendian", v);
  testkit::CaptureStderr();
  EXPECT_FALSE(v.Read4dfp(longName.c_str(), ifh));
  EXPECT_FALSE(v.Write4dfp(longName.c_str(), "t", ifh, nullptr));
  std::string err = testkit::GetCapturedStderr();
  EXPECT_NE(err.find("name too long"), std::string::npos) << err;
}

// A FIFO given as any file of a volume is refused at once, naming it,
// instead of blocking the reader until some writer opens it.
TEST(VolumeIO, FifosAreRefusedWithoutWaiting) {
  testkit::TempDir scratch("ovrel");
  const std::string dir = scratch.path();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a faulty
  // reader would hang and not fail. The deadline therefore starts before any FIFO exists.
  testkit::Deadline deadline(60);
  Volume v;
  Pattern(v, 2, 2, 2, 0.0);
  IFH ifh = MakeIfh("littleendian", v);
  ASSERT_TRUE(v.WriteAnalyze((dir + "/good").c_str(), false));
  ASSERT_TRUE(v.Write4dfp((dir + "/good").c_str(), "t", ifh, nullptr));
  auto fifo = [&](const std::string& name) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  };
  auto copy = [&](const std::string& from, const std::string& to) {
    std::vector<unsigned char> b = ReadBytes(dir + "/" + from);
    testkit::WriteFile(dir + "/" + to, b.data(), b.size());
  };
  fifo("hdr.hdr");  // header is a FIFO
  copy("good.img", "hdr.img");
  copy("good.hdr", "img.hdr");  // image is a FIFO
  fifo("img.img");
  fifo("ifh.4dfp.ifh");  // 4dfp header is a FIFO
  copy("good.4dfp.img", "ifh.4dfp.img");
  copy("good.4dfp.ifh", "dat.4dfp.ifh");  // 4dfp image is a FIFO
  fifo("dat.4dfp.img");

  for (const char* root : {"hdr", "img"}) {
    const std::string name = dir + "/" + root;
    // Each root is named after its bad file, so doubling it gives the FIFO: "hdr" leads to hdr.hdr
    // and "img" to img.img.
    const std::string bad = name + "." + root;
    testkit::Captured err(2);
    Volume r;
    int frames = -1;
    EXPECT_FALSE(r.ReadAnalyze(name.c_str())) << root;
    EXPECT_EQ(Volume::ReadAnalyze4D(name.c_str(), frames), nullptr) << root;
    Analyze a;
    int bits = 0;
    // ReadPixels is given the FIFO directly, even when it is the header, so its own opening of the
    // file is tested without a header check in front of it.
    EXPECT_EQ(a.ReadPixels(bad.c_str(), bits), nullptr) << root;
    const std::string text = err.Take();
    EXPECT_NE(text.find(bad + ": not a regular file"), std::string::npos)
        << text;
  }
  for (const char* root : {"ifh", "dat"}) {
    const std::string name = dir + "/" + root;
    const std::string bad =
        name + (std::string(root) == "ifh" ? ".4dfp.ifh" : ".4dfp.img");
    testkit::Captured err(2);
    Volume r;
    IFH got;
    EXPECT_FALSE(r.Read4dfp(name.c_str(), got)) << root;
    const std::string text = err.Take();
    EXPECT_NE(text.find(bad + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
  }

  // A numbered series counts its frames up to the first that cannot be
  // read as a file.
  copy("good.hdr", "s_001.hdr");
  copy("good.img", "s_001.img");
  // Frame 2 has a FIFO as its image and no header at all. The series must end after s_001 with a
  // count of 1 and without waiting.
  fifo("s_002.img");
  int frames = -1;
  testkit::Captured out(1);
  Volume* vols = Volume::ReadAnalyze4D((dir + "/s_").c_str(), 3, frames);
  out.Take();
  EXPECT_EQ(frames, 1);
  delete[] vols;
}

}  // namespace

// A NIfTI header whose dimension count is not 1 to 7 (in the byte order of
// its size field) is refused with a reason; handed to the library, such
// NIfTI-2 headers overran its stack.
TEST(VolumeIO, NiftiHeaderWithBadDimensionCountIsRefused) {
  testkit::TempDir scratch("ovrel");
  // 16776963 is 0xFFFF03, whose lowest byte alone reads as 3, so the count must be judged at its
  // full width. 3 << 8 is 768 as stored and 3 once its two bytes are exchanged, which must not
  // rescue it, because the size field has already settled the byte order.
  const struct {
    bool two;
    int64_t dims;
  } cases[] = {{true, 16776963},
               {true, 8},
               {true, 0},
               {false, 8},
               {false, -1},
               // 3 in the other byte order than the size field: the
               // library's reader recursed without end on this one
               {true, int64_t{3} << 56},
               {false, 3 << 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "NIfTI-" << (c.two ? 2 : 1) << " dim[0] " << c.dims);
    // The data start at 544 or 352, which is the 540 or 348 byte header plus 4 bytes for the
    // extension flag. Eight more bytes stand in for voxels.
    std::vector<unsigned char> h(c.two ? 544 + 8 : 352 + 8, 0);
    // Writes the lowest byte first by shifting, so the file is little-endian on any host. A
    // negative value such as -1 fills its field with 0xff bytes.
    const auto put = [&](size_t at, int64_t value, int bytes) {
      for (int k = 0; k < bytes; ++k) h[at + k] = (value >> (8 * k)) & 0xff;
    };
    put(0, c.two ? 540 : 348, 4);
    if (c.two) {
      // The magic contains a zero byte, so it is copied by its length of 8 and not as a string.
      std::memcpy(&h[4], "n+2\0\r\n\032\n", 8);
      put(12, 16, 2);  // float
      put(14, 32, 2);
      for (int d = 0; d < 8; ++d) put(16 + 8 * d, d == 0 ? c.dims : 2, 8);
      put(168, 544, 8);  // vox_offset
    } else {
      put(40, c.dims, 2);
      for (int d = 1; d < 8; ++d) put(40 + 2 * d, 2, 2);
      put(70, 16, 2);
      put(72, 32, 2);
      // vox_offset 0: the data follow the header
      std::memcpy(&h[344], "n+1", 4);
    }
    const std::string name = scratch.path() + "/bad.nii";
    ASSERT_TRUE(testkit::WriteFile(name, h.data(), h.size()));
    int frames = -1;
    NiftiGeometry geometry;
    std::string reason;
    Volume* v = ReadNifti(name.c_str(), frames, geometry, reason);
    EXPECT_EQ(v, nullptr);
    delete[] v;
    // The eight data bytes could not hold the volume either, so the reason is checked to make sure
    // that the dimension count caused the refusal.
    EXPECT_NE(reason.find("dimension count"), std::string::npos) << reason;
  }
}

// The sizes of a NIfTI header are dim[1] to dim[dim[0]]; the fields past
// dim[0] are not the volume's, whatever they hold (dcm2niix leaves dim[4]
// at 0 in 3-D files).  A size within dim[0] below 1 is still refused.
TEST(VolumeIO, NiftiSizesBeyondTheDimensionCountAreNotRead) {
  testkit::TempDir scratch("ovrel");
  // In the third case dim[4] and dim[5] would mean 5 x 7 frames if they were read, yet the file
  // has one. The two refused cases have their 0 at dim[4] with a count of 4 and at dim[5] with a
  // count of 5, just inside the range that matters.
  const struct {
    bool two;
    int dims[8];
    bool read;
  } cases[] = {
      {false, {3, 4, 3, 2, 0, 0, 0, 0}, true},
      {true, {3, 4, 3, 2, 0, 0, 0, 0}, true},
      {false, {3, 4, 3, 2, 5, 7, -1, 9}, true},
      {true, {3, 4, 3, 2, -3, 2, 2, 2}, true},
      {false, {4, 4, 3, 2, 0, 1, 1, 1}, false},
      {true, {5, 4, 3, 2, 1, 0, 1, 1}, false},
  };
  const int nvox = 4 * 3 * 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "NIfTI-" << (c.two ? 2 : 1) << " dim "
                                    << testing::PrintToString(c.dims));
    const size_t offset = c.two ? 544 : 352;
    std::vector<unsigned char> h(offset + nvox * 4, 0);
    const auto put = [&](size_t at, int64_t value, int bytes) {
      for (int k = 0; k < bytes; ++k) h[at + k] = (value >> (8 * k)) & 0xff;
    };
    // Passes the bit pattern through put, so floats get the same little-endian layout as the
    // integers.
    const auto putFloat = [&](size_t at, float value) {
      uint32_t bits;
      std::memcpy(&bits, &value, 4);
      put(at, bits, 4);
    };
    put(0, c.two ? 540 : 348, 4);
    if (c.two) {
      std::memcpy(&h[4], "n+2\0\r\n\032\n", 8);
      put(12, 16, 2);  // float
      put(14, 32, 2);
      for (int d = 0; d < 8; ++d) put(16 + 8 * d, c.dims[d], 8);
      put(168, static_cast<int64_t>(offset), 8);
    } else {
      for (int d = 0; d < 8; ++d) put(40 + 2 * d, c.dims[d], 2);
      put(70, 16, 2);
      put(72, 32, 2);
      // NIfTI-1 keeps the data offset as a float, whereas NIfTI-2 has a 64-bit integer for it at
      // byte 168.
      putFloat(108, static_cast<float>(offset));
      std::memcpy(&h[344], "n+1", 4);
    }
    // Voxel i holds 10 + i, from 10 to 33, so a wrong data offset or order shows up at once. The
    // scale slope stays 0, which NIfTI defines as unscaled, so the values must come back
    // unchanged.
    for (int i = 0; i < nvox; ++i) putFloat(offset + 4 * i, 10.0f + i);
    const std::string name = scratch.path() + "/dims.nii";
    ASSERT_TRUE(testkit::WriteFile(name, h.data(), h.size()));
    int frames = -1;
    NiftiGeometry geometry;
    std::string reason;
    Volume* v = ReadNifti(name.c_str(), frames, geometry, reason);
    if (!c.read) {
      EXPECT_EQ(v, nullptr);
      EXPECT_NE(reason.find("dim["), std::string::npos) << reason;
      delete[] v;
      continue;
    }
    ASSERT_NE(v, nullptr) << reason;
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(v[0].nx, 4);
    EXPECT_EQ(v[0].ny, 3);
    EXPECT_EQ(v[0].nz, 2);
    for (int i = 0; i < nvox; ++i) EXPECT_EQ(v[0].data[i], 10.0 + i) << i;
    delete[] v;
  }
}
