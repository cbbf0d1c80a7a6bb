// Series to volume: attribute arrays, slice copies, frame volumes and the
// geometry records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovrel/FileList.h"
#include "ovrel/ovrelvolume.h"
#include "tests/common/testkit.h"
#include "tests/dicom/fixtures.h"

namespace {

using Series = OvrelArray<DcmFileFormat*>;

// Slices copied from one real MR header (64 x 64, 16-bit, explicit little
// endian); each gets its own attributes and a plane of one value.
class Slices {
 public:
  // Mapping these three attributes to nullptr removes them from the template, so a slice has them
  // only when the edits given to Make bring them.
  explicit Slices(const std::string& sample = "MR_small.dcm")
      : base_(LoadSample(sample, {{DCM_SliceLocation, nullptr},
                                  {DCM_EchoNumbers, nullptr},
                                  {DCM_InstanceNumber, nullptr}})) {}
  // The slices belong to this object. A Series made from them holds bare pointers, so it must not
  // be used after this object is gone, and a test must not delete its elements.
  ~Slices() {
    for (DcmFileFormat* slice : owned_) delete slice;
  }
  // Deep-copies the template, so edits to one slice do not reach another. A negative fill keeps
  // the sample's own pixels; otherwise fill must lie in 0..65535, since it is cast to a 16-bit
  // word.
  DcmFileFormat* Make(const Edits& edits, int fill = -1) {
    DcmFileFormat* slice = new DcmFileFormat(*base_);
    ApplyEdits(slice->getDataset(), edits);
    if (fill >= 0) Fill(slice, static_cast<Uint16>(fill));
    owned_.push_back(slice);
    return slice;
  }
  // Replaces Pixel Data without touching Rows or Columns, so a word count other than their product
  // gives a slice whose header and pixels disagree, which the refusal tests rely on.
  static void Fill(DcmFileFormat* slice, Uint16 value, size_t words = 64 * 64) {
    std::vector<Uint16> plane(words, value);
    slice->getDataset()->putAndInsertUint16Array(DCM_PixelData, plane.data(),
                                                 plane.size());
  }

 private:
  std::unique_ptr<DcmFileFormat> base_;
  std::vector<DcmFileFormat*> owned_;
};

// The value of the first voxel of every plane of a volume, "a,b,c".
std::string PlaneValues(const Volume& v) {
  std::string out;
  // Voxels are stored x fastest, then y, then z, so plane z starts at z * nx * ny: plane 2 of a 64
  // x 64 volume starts at voxel 8192.
  for (int z = 0; z < v.nz; ++z)
    out += (z ? "," : "") +
           std::to_string(static_cast<int>(v.data[z * v.nx * v.ny]));
  return out;
}

// The three attributes cover a full set of values, a set that is too short for the request, and a
// text with stray separators, blanks and an exponent.
TEST(ExtractFloatArray, TokensAndRefusals) {
  Slices slices;
  DcmFileFormat* dcm =
      slices.Make({{DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0"},
                   {DCM_PixelSpacing, "0.5"},
                   {DCM_ImagePositionPatient, "\\ -2.5\\\\7e1\\"}});
  DcmDataset* ds = dcm->getDataset();

  double orient[6] = {};
  ASSERT_TRUE(
      dcmlib::ExtractFloatArray(ds, DCM_ImageOrientationPatient, orient, 6));
  const double want[6] = {1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(orient[i], want[i]) << i;

  // Empty runs between backslashes give no token.
  double p[2] = {};
  // Split at its backslashes the text gives an empty run, " -2.5", an empty run, "7e1" and an
  // empty run: two numbers, which is just what this call asks for.
  ASSERT_TRUE(dcmlib::ExtractFloatArray(ds, DCM_ImagePositionPatient, p, 2));
  EXPECT_EQ(p[0], -2.5);
  EXPECT_EQ(p[1], 70.0);

  // A refused call must leave the caller's buffer alone, even when some numbers could be read:
  // Pixel Spacing holds one value of the two wanted, and the position two of the three.
  double untouched[3] = {9, 9, 9};
  EXPECT_FALSE(dcmlib::ExtractFloatArray(ds, DCM_PixelSpacing, untouched, 2));
  EXPECT_FALSE(
      dcmlib::ExtractFloatArray(ds, DCM_ImagePositionPatient, untouched, 3));
  EXPECT_FALSE(dcmlib::ExtractFloatArray(ds, DCM_EchoNumbers, untouched, 1));
  // A null data set is refused like a missing attribute.
  EXPECT_FALSE(
      dcmlib::ExtractFloatArray(nullptr, DCM_PixelSpacing, untouched, 1));
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(untouched[1], 9);
}

// The voxel size is taken once, from the first slice whose spacing values are all usable; later
// slices add pixels but do not change it.
TEST(InitSlice, FirstCompleteSliceSetsTheVoxelSize) {
  Slices slices;
  Volume v;
  v.InitMemory(64, 64, 3);
  // Pixel Spacing with a zero value: no voxel size, pixels still copied.
  DcmFileFormat* zero = slices.Make(
      {{DCM_PixelSpacing, "0\\0.7"}, {DCM_SliceThickness, "3"}}, 11);
  // Success here means the pixels were copied. A missing voxel size is reported through
  // hasVoxelSize alone, so callers that need the size must test that flag.
  ASSERT_TRUE(dcmlib::InitSlice(v, zero->getDataset(), 0));
  EXPECT_FALSE(v.hasVoxelSize);
  EXPECT_EQ(v.data[0], 11);

  DcmFileFormat* first = slices.Make(
      {{DCM_PixelSpacing, "0.5\\0.7"}, {DCM_SliceThickness, "3"}}, 12);
  DcmFileFormat* other = slices.Make(
      {{DCM_PixelSpacing, "0.9\\0.9"}, {DCM_SliceThickness, "4"}}, 13);
  // The order of these two calls matters: the slice with 0.5, 0.7 and 3 is read first, so the 0.9,
  // 0.9 and 4 of the other one must have no effect.
  ASSERT_TRUE(dcmlib::InitSlice(v, first->getDataset(), 1));
  ASSERT_TRUE(dcmlib::InitSlice(v, other->getDataset(), 2));
  EXPECT_TRUE(v.hasVoxelSize);
  // Pixel Spacing is row spacing (along y), then column spacing (along x).
  EXPECT_EQ(v.dx, 0.7);
  EXPECT_EQ(v.dy, 0.5);
  // The plane distance comes from Slice Thickness of that same slice.
  EXPECT_EQ(v.dz, 3);
  EXPECT_EQ(PlaneValues(v), "11,12,13");
}

// Pixels are unsigned 16-bit words, copied column fastest, then row.
TEST(InitSlice, CopiesUnsignedWordsInStorageOrder) {
  Slices slices("CT_small.dcm");  // signed pixels, 128 x 128
  DcmFileFormat* dcm = slices.Make({});
  std::vector<Uint16> plane(128 * 128);
  // Each word holds its own index, so a mix-up of rows and columns shows: column 2 of row 7 must
  // read 7 * 128 + 2 = 898, where a transposed copy would give 2 * 128 + 7 = 263.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<Uint16>(i);
  // Although the header calls the pixels signed, the two words with the top bit set must come out
  // as 65535 and 32768, not as -1 and -32768.
  plane[0] = 0xFFFF;
  plane[128 * 3 + 5] = 0x8000;
  dcm->getDataset()->putAndInsertUint16Array(DCM_PixelData, plane.data(),
                                             plane.size());
  Volume v;
  v.InitMemory(128, 128, 2);
  // Writing to plane 1 rather than plane 0 also checks the offset of 128 * 128 voxels.
  ASSERT_TRUE(dcmlib::InitSlice(v, dcm->getDataset(), 1));
  const double* z1 = v.data + 128 * 128;
  EXPECT_EQ(z1[0], 65535);
  EXPECT_EQ(z1[3 * 128 + 5], 32768);
  EXPECT_EQ(z1[7 * 128 + 2], 7 * 128 + 2);
  EXPECT_EQ(v.data[0], 0);  // plane 0 untouched
}

// The real files: little endian, big endian, implicit VR; their pixels
// loaded from the file on first use.
TEST(InitSlice, ReadsEveryUncompressedEncodingFromFile) {
  // The expected pixels come straight from DCMTK's own loadFile, so an error in dcmlib's loader
  // cannot hide by appearing on both sides.
  DcmFileFormat reference;
  ASSERT_TRUE(reference.loadFile(SampleFile("MR_small.dcm").c_str()).good());
  // The pointer leads into memory owned by the reference data set, so reference has to stay alive
  // and unchanged through the loop below.
  Uint16* want = nullptr;
  ASSERT_TRUE(reference.getDataset()
                  ->findAndGetUint16Array(DCM_PixelData,
                                          const_cast<const Uint16*&>(want))
                  .good());
  for (const char* name : {"MR_small.dcm", "MR_small_bigendian.dcm",
                           "MR_small_implicit.dcm", "MR_small_padded.dcm"}) {
    SCOPED_TRACE(name);
    DcmFileFormat dcm;
    // LoadDcmFile takes a writable char pointer, hence a local string instead of a temporary or a
    // literal.
    std::string path = SampleFile(name);
    ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
    Volume v;
    v.InitMemory(64, 64, 1);
    std::string reason;
    ASSERT_TRUE(dcmlib::InitSlice(v, dcm.getDataset(), 0, &reason)) << reason;
    for (int i = 0; i < 64 * 64; ++i)
      ASSERT_EQ(v.data[i], want[i]) << "pixel " << i;
    // The spacing is text in the header, so it must come out the same whatever the byte order or
    // VR encoding.
    EXPECT_EQ(v.dx, 0.3125);
    EXPECT_EQ(v.dz, 0.8);
  }
}

// A slice that does not fit the plane is refused and nothing is read past
// its Pixel Data; the volume's voxels stay as they were.
TEST(InitSlice, RefusesSlicesThatDoNotFit) {
  struct Case {
    const char* what;
    Edits edits;
    size_t words;  // pixel words put into the slice; 0: remove Pixel Data
    int z;
    const char* reason;
  };
  // Each row breaks one condition. With 64 * 63 words the data is 4032 * 2 = 8064 bytes where 64 *
  // 64 * 2 = 8192 are needed; the row with 32 rows gets exactly 64 * 32 words, so its plane size
  // is the sole mismatch. The volume has two planes, so z may be 0 or 1, and -1 and 2 are the
  // nearest values outside.
  const std::vector<Case> cases = {
      {"other rows", {{DCM_Rows, "32"}}, 64 * 32, 0, "64 x 32 pixels"},
      {"short pixel data", {}, 64 * 63, 0, "8064 bytes, 8192 needed"},
      {"no pixel data", {}, 0, 0, "no Pixel Data"},
      {"12 bits", {{DCM_BitsAllocated, "12"}}, 64 * 64, 0, "found 12 and 1"},
      {"three samples", {{DCM_SamplesPerPixel, "3"}}, 64 * 64, 0, "and 3"},
      {"plane below", {}, 64 * 64, -1, "outside"},
      {"plane beyond", {}, 64 * 64, 2, "outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slices slices;
    DcmFileFormat* dcm = slices.Make(c.edits);
    // Make without a fill value keeps the pixels copied from the sample, so the case without
    // pixels has to delete them explicitly.
    if (c.words > 0) {
      Slices::Fill(dcm, 7, c.words);
    } else {
      dcm->getDataset()->findAndDeleteElement(DCM_PixelData);
    }
    Volume v;
    v.InitMemory(64, 64, 2);
    std::string reason;
    EXPECT_FALSE(dcmlib::InitSlice(v, dcm->getDataset(), c.z, &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The slices are filled with 7, so a copy that began before the refusal would show up as a 7
    // at the start of a plane.
    EXPECT_EQ(PlaneValues(v), "0,0");
  }
  Volume v;
  v.InitMemory(64, 64, 1);
  // The reason argument may be left out, and a null data set is refused before it is read.
  EXPECT_FALSE(dcmlib::InitSlice(v, nullptr, 0));
}

// Compressed pixels are decoded into the plane, as often as the slice is
// read.
TEST(InitSlice, ReadsCompressedPixelData) {
  // The uncompressed sample goes through InitSlice too, so the two volumes are compared voxel by
  // voxel after the same conversion to double.
  DcmFileFormat reference;
  std::string path = SampleFile("MR_small.dcm");
  ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], reference).good());
  Volume want;
  want.InitMemory(64, 64, 1);
  ASSERT_TRUE(dcmlib::InitSlice(want, reference.getDataset(), 0));
  for (const char* sample :
       {"MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm",
        "MR_small_jp2klossless.dcm"}) {
    DcmFileFormat dcm;
    path = SampleFile(sample);
    ASSERT_TRUE(dcmlib::LoadDcmFile(&path[0], dcm).good());
    Volume v;
    v.InitMemory(64, 64, 2);
    std::string reason;
    // The same data set is read twice on purpose. Decoding may change the data set, and the second
    // read, into plane 1, must still give the same pixels.
    for (int z = 0; z < 2; ++z)
      ASSERT_TRUE(dcmlib::InitSlice(v, dcm.getDataset(), z, &reason))
          << sample << ": " << reason;
    // One pass checks both planes: voxel i of plane 1 lies at 64 * 64 + i.
    for (int i = 0; i < 64 * 64; ++i) {
      ASSERT_EQ(v.data[i], want.data[i]) << sample << " voxel " << i;
      ASSERT_EQ(v.data[64 * 64 + i], want.data[i]) << sample << " voxel " << i;
    }
  }
}

// Slice k of the series: instance numbers 1..n, a plane of value 100 + k.
Series MakeSeries(Slices& slices, const std::vector<const char*>& locations,
                  const std::vector<int>& echoes = {}) {
  // The slices stay the property of the Slices object passed in; the returned series is a list of
  // pointers to them.
  Series series;
  for (size_t k = 0; k < locations.size(); ++k) {
    // The texts are kept in named strings because the edits are given c_str() pointers, which must
    // stay valid until Make has applied them.
    const std::string instance = std::to_string(k + 1);
    // When echoes are given there must be one for each location, as both lists are read with the
    // same index.
    const std::string echo = echoes.empty() ? "" : std::to_string(echoes[k]);
    Edits edits = {{DCM_InstanceNumber, instance.c_str()},
                   {DCM_SliceLocation, locations[k]}};
    if (!echoes.empty()) edits[DCM_EchoNumbers] = echo.c_str();
    // The plane value is the instance number plus 100, so "101,103" in a check reads directly as
    // instances 1 and 3.
    series.Add(slices.Make(edits, static_cast<int>(100 + k + 1)));
  }
  return series;
}

// The expected texts show both which slices make up a frame and in what order they are stacked.
TEST(Dcm2Vol, OrdersEveryFrameAsAsked) {
  // Two passes over three positions, locations descending within a pass:
  // grouped frames hold instances {1,2,3} and {4,5,6} in instance order.
  const std::vector<const char*> locations = {"10", "5", "0", "10", "5", "0"};
  struct Case {
    int sortMode;
    const char* frame0;
    const char* frame1;
  };
  // Mode 1 stacks by ascending location, so the first pass at 10, 5, 0 becomes 103, 102, 101.
  // Modes 0 and 2 give the same result here, because instance order and descending location
  // coincide in this series.
  for (const Case& c : {Case{0, "101,102,103", "104,105,106"},
                        Case{1, "103,102,101", "106,105,104"},
                        Case{2, "101,102,103", "104,105,106"}}) {
    SCOPED_TRACE(c.sortMode);
    Slices slices;
    Series series = MakeSeries(slices, locations);
    // Listing order tells nothing.
    std::swap(series[0], series[5]);
    // After both swaps the list holds the instances 6, 4, 3, 2, 5, 1, so neither the grouping nor
    // the stacking can succeed by keeping the order of the list.
    std::swap(series[1], series[3]);
    Volume* vols = nullptr;
    int nframes = 0;
    testkit::Captured out(1);
    ASSERT_TRUE(dcmlib::Dcm2Vol(series, vols, nframes, c.sortMode, false));
    // With the fifth argument false and no reason taken, the call prints this progress line and
    // nothing else to standard output.
    EXPECT_EQ(out.Take(), "Extracting pixels from DICOM...\n");
    ASSERT_EQ(nframes, 2);
    EXPECT_EQ(PlaneValues(vols[0]), c.frame0);
    EXPECT_EQ(PlaneValues(vols[1]), c.frame1);
    EXPECT_EQ(vols[1].nx, 64);
    EXPECT_EQ(vols[1].ny, 64);
    EXPECT_TRUE(vols[1].hasVoxelSize);
    EXPECT_EQ(vols[1].dz, 0.8);
    // Dcm2Vol hands over an array of volumes that the caller must free with delete[]. The slices
    // are not part of it and stay with their own owner.
    delete[] vols;
  }
}

TEST(Dcm2Vol, HandsOutTheFramesOfItsVolumes) {
  Slices slices;
  // Two echoes interleaved; locations ascending.
  Series series = MakeSeries(slices, {"0", "0", "5", "5"}, {1, 2, 1, 2});
  Volume* vols = nullptr;
  int nframes = 0;
  std::vector<Series> frames;
  std::string reason;
  // The optional last argument receives the slices of each frame in the order of the planes, so a
  // caller can go from a plane back to its header.
  ASSERT_TRUE(
      dcmlib::Dcm2Vol(series, vols, nframes, 1, true, &reason, &frames));
  ASSERT_EQ(nframes, 2);
  ASSERT_EQ(frames.size(), 2u);
  // The slices are split by echo: positions 0 and 5 of echo 1 are instances 1 and 3, those of echo
  // 2 are instances 2 and 4.
  EXPECT_EQ(PlaneValues(vols[0]), "101,103");
  EXPECT_EQ(PlaneValues(vols[1]), "102,104");
  // Frame 1, plane 1 is the second slice of echo 2. Its plane value 104 and its instance number 4
  // must agree, which ties the frame lists to the volumes.
  EXPECT_EQ(dcmlib::GetInstanceNumber(frames[1][1]), 4);
  delete[] vols;
}

TEST(Dcm2Vol, ThirtyTwoBitSeriesIsRefusedWithTheFormatLine) {
  Slices slices;
  Series series;
  series.Add(slices.Make({{DCM_BitsAllocated, "32"}}));
  // The address of a local volume and the count 42 are marks: this refusal comes before any
  // grouping, so both outputs must keep what the caller had in them.
  Volume sentinel;
  Volume* vols = &sentinel;
  int nframes = 42;
  testkit::Captured out(1);
  // No reason argument is passed, so the refusal is printed, even though the fifth argument is
  // true.
  EXPECT_FALSE(dcmlib::Dcm2Vol(series, vols, nframes, 1, true));
  // The line is compared character by character, spacing included, so any change to its wording
  // fails here.
  EXPECT_EQ(out.Take(),
            "Current BitsAllocated: 32 (supported 8 and 16) , "
            "SamplesPerPixel: 1supported 1\n");
  EXPECT_EQ(vols, &sentinel);
  EXPECT_EQ(nframes, 42);
}

// Refusals name the slice.  A series that is grouped into frames and then
// refused leaves vols null and nframes the number of frames found; only no
// slice at all leaves both as they were.
TEST(Dcm2Vol, RefusesSeriesThatDoNotMakeVolumes) {
  struct Case {
    const char* what;
    std::vector<const char*> locations;
    int odd;  // index of a slice given 32 rows, or -1
    const char* reason;
    int nframes;  // after the call
  };
  // A location seen before opens a new frame, so the second series splits into three frames and is
  // refused at the first size that differs from frame 1. In the third series the odd slice lies at
  // location 10, the highest, and so becomes slice 3 of its frame.
  const std::vector<Case> cases = {
      {"no slice", {}, -1, "holds no slice", -1},
      // 0, 5, 10 | 0, 5 | 0: frames of 3, 2 and 1 slices.
      {"frames of different sizes",
       {"0", "5", "10", "0", "5", "0"},
       -1,
       "Frame 2 holds 2 slices and frame 1 3",
       3},
      {"a smaller slice",
       {"0", "5", "10"},
       2,
       "slice 3 of frame 1: the image "
       "is 64 x 32 pixels",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slices slices;
    Series series = MakeSeries(slices, c.locations);
    // Rows and pixels are shortened together, so the slice is consistent in itself and is refused
    // for not matching the others, not for lack of data.
    if (c.odd >= 0) {
      series[c.odd]->getDataset()->putAndInsertString(DCM_Rows, "32");
      Slices::Fill(series[c.odd], 1, 64 * 32);
    }
    Volume sentinel;
    Volume* vols = &sentinel;
    // The value -1 doubles as the mark for "left as it was" in the table, since a number of frames
    // cannot be negative.
    int nframes = -1;
    std::string reason;
    testkit::Captured out(1);
    EXPECT_FALSE(
        dcmlib::Dcm2Vol(series, vols, nframes, 1, false, &reason, nullptr));
    EXPECT_EQ(out.Take(), "");  // nothing printed when the reason is taken
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // After grouping, a refusal has to overwrite the old pointer with null, so a caller that frees
    // vols with delete[] regardless does no harm.
    EXPECT_EQ(vols, c.nframes < 0 ? &sentinel : nullptr);
    EXPECT_EQ(nframes, c.nframes);
  }
}

// Loaded from a folder, a slice is named by its file; a header that claims
// more pixels than its file holds is refused before anything is allocated.
TEST(Dcm2Vol, NamesTheFileOfARefusedSlice) {
  testkit::TempDir dir;
  WriteSample(dir / "a.dcm", "MR_small.dcm", {{DCM_InstanceNumber, "1"}});
  // The header claims 65535 * 65535 pixels of two bytes, about 8.6 GB, while the file still holds
  // the 8192 bytes of a 64 x 64 image.
  WriteSample(
      dir / "b.dcm", "MR_small.dcm",
      {{DCM_InstanceNumber, "2"}, {DCM_Columns, "65535"}, {DCM_Rows, "65535"}});
  FileList list;
  // FileList and ReadDcmDir take the folder as a writable char pointer, hence the casts.
  ASSERT_TRUE(list.MakeList(const_cast<char*>(dir.path().c_str())));
  Series series;
  dcmlib::ReadDcmDir(list, series, const_cast<char*>(dir.path().c_str()),
                     nullptr, false, true);
  ASSERT_EQ(series.GetSize(), 2);
  Volume* vols = nullptr;
  int nframes = 0;
  testkit::Captured out(1);
  EXPECT_FALSE(dcmlib::Dcm2Vol(series, vols, nframes, 1, true));
  // The expected text starts with the full path of the file, which the slice can give because it
  // was loaded from a folder and not made in memory.
  EXPECT_EQ(out.Take(), dir / "b.dcm" +
                            ": the image is 65535 x 65535 pixels (columns x "
                            "rows), expected 64 x 64\n");
  EXPECT_EQ(vols, nullptr);
  // These slices were allocated by ReadDcmDir and have no Slices object behind them, so the test
  // has to delete them itself.
  for (int i = 0; i < series.GetSize(); ++i) delete series[i];
}

// Geometry records.  Slices at z = location, orientation axial.
class Orientation : public ::testing::Test {
 protected:
  // The location is also the z of the position, and the two cosine vectors are the x and y axes,
  // so the planes lie exactly along z. Pixel Spacing gives 0.5 between rows (y) and 0.75 between
  // columns (x); the two differ so that a swap is noticed.
  Series Make(const std::vector<double>& locations) {
    Series series;
    for (size_t k = 0; k < locations.size(); ++k) {
      const std::string loc = std::to_string(locations[k]);
      const std::string pos = "-83.5\\-91.25\\" + loc;
      series.Add(
          slices_.Make({{DCM_SliceLocation, loc.c_str()},
                        {DCM_ImagePositionPatient, pos.c_str()},
                        {DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0"},
                        {DCM_PixelSpacing, "0.5\\0.75"},
                        {DCM_SliceThickness, "2"}}));
    }
    return series;
  }
  // As a fixture member it outlives every series made in the test body, which keeps their pointers
  // valid.
  Slices slices_;
};

// The first record describes the series and the second the volume; as both grids are equal here,
// one set of checks serves for the two.
TEST_F(Orientation, AxialSeriesAroundItsMiddleSlice) {
  struct Case {
    std::vector<double> locations;
    double normal;
    double referenceZ;
  };
  // The normal points from the first slice towards the last: +1 for rising locations, -1 for
  // falling ones and also for a single slice. The reference slice has index (n - 1) / 2 in whole
  // numbers: index 1 of four slices (z = 2), index 2 of five (z = 4) and index 0 of one.
  for (const Case& c : {Case{{0, 2, 4, 6}, 1, 2}, Case{{8, 6, 4, 2, 0}, -1, 4},
                        Case{{3}, -1, 3}}) {
    SCOPED_TRACE(c.locations.size());
    Series series = Make(c.locations);
    Volume v;
    v.InitMemory(64, 64, static_cast<int>(c.locations.size()));
    // The volume gets the same size and spacing as the series, so the shift between the two grids
    // is zero.
    v.dx = 0.75, v.dy = 0.5, v.dz = 2, v.hasVoxelSize = true;
    dcmlib::_3DINFO d{}, w{};
    ASSERT_TRUE(dcmlib::InitOrientationData(series, v, d, w, false));
    EXPECT_EQ(d.dim[0], 64);
    EXPECT_EQ(d.dim[1], 64);
    EXPECT_EQ(d.dim[2], c.locations.size());
    EXPECT_EQ(w.dim[2], v.nz);
    EXPECT_EQ(d.spacing[0], 0.75);  // between columns: the second value
    EXPECT_EQ(d.spacing[1], 0.5);
    EXPECT_EQ(d.spacing[2], 2);
    for (dcmlib::_3DINFO* r : {&d, &w}) {
      EXPECT_EQ(r->normal[0], 0);
      EXPECT_EQ(r->normal[1], 0);
      EXPECT_EQ(r->normal[2], c.normal);
      EXPECT_EQ(r->orient[4], 1);
      // Same grid: the origin is the reference slice's position.
      EXPECT_DOUBLE_EQ(r->origin[0], -83.5);
      EXPECT_DOUBLE_EQ(r->origin[1], -91.25);
      EXPECT_DOUBLE_EQ(r->origin[2], c.referenceZ);
    }
    // The slice location is that of the first slice, not of the reference slice that gives the
    // origin.
    EXPECT_EQ(d.sliceLocation, c.locations[0]);
    EXPECT_EQ(w.sliceLocation, c.locations[0]);
  }
}

// The volume now has other dimensions and voxel sizes, so its record must be moved relative to the
// series.
TEST_F(Orientation, OtherVolumeGridShiftsOriginAndLocation) {
  Series series = Make({0, 2, 4});
  Volume v;
  v.InitMemory(32, 16, 3);
  v.dx = 1, v.dy = 2, v.dz = 4, v.hasVoxelSize = true;
  dcmlib::_3DINFO d{}, w{};
  ASSERT_TRUE(dcmlib::InitOrientationData(series, v, d, w, false));
  // Each in-plane shift is half the difference of (dimension + 1) * spacing between series and
  // volume: a = 24.375 - 16.5 = 7.875 for x, and b = 16.25 - 17 = -0.75 for y. The volume's origin
  // is then -75.625 and -92.
  const double a = 65 * 0.75 * 0.5 - 33 * 1 * 0.5;
  const double b = 65 * 0.5 * 0.5 - 17 * 2 * 0.5;
  // Along z it is half the difference of the slice spacings, 2 and 4, so the origin moves from 2
  // to 1.
  const double e = (2 - 4) * 0.5;
  EXPECT_DOUBLE_EQ(w.origin[0], -83.5 + a);
  EXPECT_DOUBLE_EQ(w.origin[1], -91.25 + b);
  EXPECT_DOUBLE_EQ(w.origin[2], 2 + e);
  // The location moves by a quarter of the spacing difference along the normal: (4 - 2) * 1 * 0.25
  // = 0.5, added to the first location, 0.
  EXPECT_DOUBLE_EQ(w.sliceLocation, (4 - 2) * 1 * 0.25 + 0);
  EXPECT_EQ(w.spacing[2], 4);
}

TEST_F(Orientation, FalseAtTheFirstMissingAttribute) {
  struct Case {
    const char* what;
    DcmTagKey tag;
    const char* value;  // nullptr: removed
  };
  for (const Case& c :
       {Case{"no thickness", DCM_SliceThickness, nullptr},
        Case{"zero thickness", DCM_SliceThickness, "0"},
        Case{"one spacing", DCM_PixelSpacing, "0.5"},
        Case{"five cosines", DCM_ImageOrientationPatient, "1\\0\\0\\0\\1"},
        Case{"no position", DCM_ImagePositionPatient, nullptr}}) {
    SCOPED_TRACE(c.what);
    Series series = Make({0, 2, 4});
    // Of three slices the one at index 1 is the reference slice, so the damage has to be done
    // there to be found; the other two slices stay complete.
    ApplyEdits(series[1]->getDataset(), {{c.tag, c.value}});
    Volume v;
    v.InitMemory(64, 64, 3);
    // Set by hand, because a volume without a voxel size is refused too and would hide the cause
    // under test.
    v.hasVoxelSize = true;
    dcmlib::_3DINFO d{}, w{};
    EXPECT_FALSE(dcmlib::InitOrientationData(series, v, d, w, false));
  }
  // The series is complete this time, and the volume is the one at fault: its hasVoxelSize was not
  // set.
  Series series = Make({0, 2});
  Volume v;
  v.InitMemory(64, 64, 2);
  dcmlib::_3DINFO d{}, w{};
  EXPECT_FALSE(dcmlib::InitOrientationData(series, v, d, w, false));
  // A series without slices has no reference slice and is refused as well.
  Series none;
  EXPECT_FALSE(dcmlib::InitOrientationData(none, v, d, w, false));
}

}  // namespace

namespace {

TEST(GetMaxIntensity, NinetyNinthPercentileOfTheVolume) {
  Series none;
  Volume ramp;
  ramp.InitMemory(10, 10, 1);
  // The values 1 to 100 occur once each, so 99 of the 100 voxels are at or below 99.
  for (int i = 0; i < 100; ++i) ramp.data[i] = i + 1;
  EXPECT_EQ(dcmlib::GetMaxIntensity(ramp, none), 99);

  // The first row already reaches the threshold, and its intensity 0 is
  // not positive: row 1 stays the answer.
  Volume spot;
  spot.InitMemory(10, 10, 10);
  // One voxel of 1000 is not zero, so 99.9 percent of the volume is 0 and the 99th percentile lies
  // among the zeros.
  spot.data[517] = 5;
  EXPECT_EQ(dcmlib::GetMaxIntensity(spot, none), 0);
  EXPECT_EQ(spot.data[517], 5);  // vol itself is not changed
}

TEST(GetMaxIntensity, SeriesPixelsCountAsSignedWords) {
  struct Case {
    const char* what;
    Uint16 fill;
    const char* rows;  // Rows of the slice
    int want;
  };
  // Plane 0 of the volume is 0 and plane 1 is 10, 4096 voxels each. A fitting slice replaces plane
  // 0 for the count: with 300 half of the voxels are 300 and the percentile falls there; with
  // 0xFFFF, read as -1, the other half with 10 is the top. The slice with 32 rows is left out, so
  // the zeros stay and the answer is again 10.
  for (const Case& c : {Case{"plane 0 replaced", 300, "64", 300},
                        Case{"0xFFFF is -1, not 65535", 0xFFFF, "64", 10},
                        Case{"a slice that does not fit", 300, "32", 10}}) {
    SCOPED_TRACE(c.what);
    Slices slices;
    Series series;
    series.Add(slices.Make({{DCM_Rows, c.rows}}));
    Slices::Fill(series[0], c.fill);
    Volume v;
    v.InitMemory(64, 64, 2);
    // Starting at 64 * 64 skips plane 0, the one that the single slice of the series stands for.
    for (int i = 64 * 64; i < v.nvox; ++i) v.data[i] = 10;
    EXPECT_EQ(dcmlib::GetMaxIntensity(v, series), c.want);
  }
}

}  // namespace

namespace {

TEST_F(Orientation, ResampleFirstPutsTheVolumeOnTheSeriesGrid) {
  Series series = Make({0, 2, 4});
  Volume v;
  v.InitMemory(32, 16, 6);
  v.dx = 1.5, v.dy = 4, v.dz = 1, v.hasVoxelSize = true;
  for (int i = 0; i < v.nvox; ++i) v.data[i] = i;
  dcmlib::_3DINFO d{}, w{};
  // With the last argument true the volume is resampled in place before the records are filled, so
  // v itself has new dimensions afterwards and the volume's record describes the new grid.
  ASSERT_TRUE(dcmlib::InitOrientationData(series, v, d, w, true));
  EXPECT_EQ(v.nx, 64);
  EXPECT_EQ(v.ny, 64);
  EXPECT_EQ(v.nz, 3);
  EXPECT_EQ(w.dim[0], 64);
  EXPECT_EQ(w.dim[2], 3);
  // The resampled volume keeps its extent: 32 x 1.5 mm over 64 columns.
  EXPECT_DOUBLE_EQ(w.spacing[0], 0.75);
  // Along y, 16 rows of 4 mm are 64 mm, spread over 64 rows; along z, 6 planes of 1 mm are 6 mm,
  // spread over 3 slices.
  EXPECT_DOUBLE_EQ(w.spacing[1], 1);
  EXPECT_DOUBLE_EQ(w.spacing[2], 2);
  // Now on the series' grid, the origin is the middle slice's position.
  EXPECT_DOUBLE_EQ(w.origin[0], -83.5 + (65 * 0.75 - 65 * 0.75) * 0.5);
  // The dimensions now agree but the y spacing is 1 against 0.5 in the series, so a shift of (32.5
  // - 65) * 0.5 = -16.25 remains and the origin is -107.5. For x the spacings are equal and the
  // shift is zero.
  EXPECT_DOUBLE_EQ(w.origin[1], -91.25 + (65 * 0.5 - 65 * 1) * 0.5);
  EXPECT_DOUBLE_EQ(w.origin[2], 2);
}

}  // namespace

namespace {

// The pruned loader accepts the files ReadDcmDir accepts, in the same
// order, and keeps what volumes are made from.
TEST(ReadDcmDirForVolume, SameSlicesWithOnlyWhatVolumesRead) {
  testkit::TempDir dir;
  // Files 1, 2 and 4 share a series and file 3 is alone in its own, so each of the two runs below
  // has something to leave out.
  const char* uids[] = {"1.2.3", "1.2.3", "4.5.6", "1.2.3"};
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k + 1);
    WriteSample(dir / ("s" + n + ".dcm"), "MR_small.dcm",
                {{DCM_SeriesInstanceUID, uids[k]},
                 {DCM_InstanceNumber, n.c_str()},
                 {DCM_SliceLocation, n.c_str()}});
  }
  // A file that is not DICOM gives no slice but still counts in the progress text, hence "out of
  // 5" with four slices written.
  testkit::WriteFile(dir / "notes.txt", "not DICOM");
  char* folder = const_cast<char*>(dir.path().c_str());
  for (const char* wanted : {"", "4.5.6"}) {
    SCOPED_TRACE(wanted);
    FileList list;
    ASSERT_TRUE(list.MakeList(folder));
    Series full, pruned;
    // There is room for the 64 characters a DICOM UID may have plus the terminator. Each loader
    // has its own writable buffer, since the contents after the calls are compared.
    char uidFull[65], uidPruned[65];
    std::strcpy(uidFull, wanted);
    std::strcpy(uidPruned, wanted);
    dcmlib::ReadDcmDir(list, full, folder, uidFull, false, true);
    // The capture starts after the full loader has run, so the text below comes from the pruned
    // loader alone.
    testkit::Captured err(2);
    dcmlib::ReadDcmDirForVolume(list, pruned, folder, uidPruned, false);
    EXPECT_EQ(err.Take(),
              "\nReading DICOM dir...\n\rReading file 1 out of 5\rReading "
              "file 2 out of 5\rReading file 3 out of 5\rReading file 4 out "
              "of 5\rReading file 5 out of 5\n");
    EXPECT_STREQ(uidPruned, uidFull);
    ASSERT_EQ(pruned.GetSize(), full.GetSize());
    for (int i = 0; i < full.GetSize(); ++i) {
      EXPECT_STREQ(dcmlib::SourcePath(pruned[i]), dcmlib::SourcePath(full[i]));
      DcmDataset* ds = pruned[i]->getDataset();
      // The patient name stands for the attributes that are dropped; the orientation checked next
      // stands for those that must be kept.
      EXPECT_EQ(Text(ds, DCM_PatientName), "");
      EXPECT_EQ(Text(ds, DCM_ImageOrientationPatient),
                Text(full[i]->getDataset(), DCM_ImageOrientationPatient));
    }
    Volume *a = nullptr, *b = nullptr;
    int na = 0, nb = 0;
    ASSERT_TRUE(dcmlib::Dcm2Vol(full, a, na, 1, true));
    ASSERT_TRUE(dcmlib::Dcm2Vol(pruned, b, nb, 1, true));
    ASSERT_EQ(na, nb);
    // Equal sizes are required first, because the loop takes its bound from one volume and uses it
    // to index both.
    ASSERT_EQ(a[0].nvox, b[0].nvox);
    for (int i = 0; i < a[0].nvox; ++i) ASSERT_EQ(a[0].data[i], b[0].data[i]);
    EXPECT_EQ(b[0].dz, a[0].dz);
    delete[] a;
    delete[] b;
    // The slices of both lists were allocated by the loaders, so they are freed here, once no
    // volume has to be made from them any more.
    for (Series* s : {&full, &pruned})
      for (int i = 0; i < s->GetSize(); ++i) delete (*s)[i];
  }
}

// Without a series named (a null buffer) every file of the first file's
// series is taken, as ReadDcmDir takes them, and every series is counted.
TEST(ReadDcmDirForVolume, NullSeriesTakesTheFirstFilesSeries) {
  testkit::TempDir dir;
  // The other series comes second, so a loader that stopped at the first change of series would
  // find one slice instead of three.
  const char* uids[] = {"1.2.3", "4.5.6", "1.2.3", "1.2.3"};
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k + 1);
    WriteSample(
        dir / ("s" + n + ".dcm"), "MR_small.dcm",
        {{DCM_SeriesInstanceUID, uids[k]}, {DCM_InstanceNumber, n.c_str()}});
  }
  char* folder = const_cast<char*>(dir.path().c_str());
  FileList list;
  ASSERT_TRUE(list.MakeList(folder));
  Series series;
  std::vector<dcmlib::SeriesCount> found;
  // With a null buffer there is nowhere to return the chosen series, so the test reads it from the
  // slices themselves.
  dcmlib::ReadDcmDirForVolume(list, series, folder, nullptr, true, found);
  ASSERT_EQ(series.GetSize(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Text(series[i]->getDataset(), DCM_SeriesInstanceUID), "1.2.3");
  // Series 4.5.6 is counted with its one file although none of its slices is loaded, so the counts
  // add up to all four files.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].uid, "1.2.3");
  EXPECT_EQ(found[0].files, 3);
  EXPECT_EQ(found[1].uid, "4.5.6");
  EXPECT_EQ(found[1].files, 1);
  for (int i = 0; i < series.GetSize(); ++i) delete series[i];
}

}  // namespace
