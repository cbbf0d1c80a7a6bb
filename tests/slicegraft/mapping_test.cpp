// The pixel mapping against its definition: floor(v * slope + intercept +
// 0.5) in double precision, NaN written as 0, everything else clamped to
// the range of the Pixel Representation.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "slicegraft/savedcm.h"

namespace {

struct Expected {
  std::vector<unsigned short> pixels;
  PixelTally tally;
  int smallest = 65535, largest = -32768;
};

Expected Reference(const std::vector<double>& v, double slope, double intercept,
                   bool isSigned) {
  const double lo = isSigned ? -32768.0 : 0.0;
  const double hi = isSigned ? 32767.0 : 65535.0;
  Expected e;
  for (double d : v) {
    double p = std::floor(d * slope + intercept + 0.5);
    if (std::isnan(p)) {
      p = 0;
      ++e.tally.notANumber;
    } else if (p < lo || p > hi) {
      p = std::min(hi, std::max(lo, p));
      ++e.tally.clamped;
    }
    const int pixel = static_cast<int>(p);
    e.smallest = std::min(e.smallest, pixel);
    e.largest = std::max(e.largest, pixel);
    e.pixels.push_back(static_cast<unsigned short>(pixel));
  }
  return e;
}

// Maps values with MapPixels and expects the definition's pixels, counts
// and range.
void ExpectTheDefinition(const std::vector<double>& values, double slope,
                         double intercept, bool isSigned) {
  const Expected e = Reference(values, slope, intercept, isSigned);
  std::vector<unsigned short> out(values.size());
  PixelTally tally;
  int smallest = 65535, largest = -32768;
  MapPixels(values.data(), static_cast<int>(values.size()), slope, intercept,
            isSigned, out.data(), tally, smallest, largest);
  EXPECT_EQ(out, e.pixels);
  EXPECT_EQ(tally.clamped, e.tally.clamped);
  EXPECT_EQ(tally.notANumber, e.tally.notANumber);
  EXPECT_EQ(smallest, e.smallest);
  EXPECT_EQ(largest, e.largest);
}

TEST(MapPixels, MatchesTheDefinitionOnEdgesAndRandomValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0,
                                -0.0,
                                0.5,
                                -0.5,
                                0.49999999999999994,
                                -0.5000000000000001,
                                12.6,
                                -0.6,
                                123.5,
                                -2.5,
                                -1.4,
                                -1.7,
                                65534.5,
                                65535.49,
                                65535.5,
                                -32768.5,
                                -32768.4,
                                32767.49,
                                32767.5,
                                1e300,
                                -1e300,
                                2147483648.0,
                                -2147483649.0,
                                inf,
                                -inf,
                                nan,
                                4.9e-324,
                                -4.9e-324};
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> spread(-70000, 70000);
  for (int k = 0; k < 20000; ++k) values.push_back(spread(random));
  for (int k = -40; k <= 40; ++k) values.push_back(k * 0.25);

  const struct {
    double slope, intercept;
  } mappings[] = {{1, 0},
                  {4095.0 / 200, 4095.0 * 100 / 200},
                  {-3.7, 12.25},
                  {0, 0},
                  {1e-9, -0.5}};
  for (const auto& m : mappings)
    for (bool isSigned : {false, true}) {
      SCOPED_TRACE(testing::Message() << "slope " << m.slope << " intercept "
                                      << m.intercept << " signed " << isSigned);
      ExpectTheDefinition(values, m.slope, m.intercept, isSigned);
    }
}

// Voxels are mapped in blocks, a block holding a value out of range or NaN
// one voxel at a time: one such value at every place of runs of every
// length around the block size gives the same pixels, counts and range as
// the definition, wherever it falls (first, inside or last of a block, or
// in the rest after the last whole block).
TEST(MapPixels, OneOddValueAnywhereInARunMatchesTheDefinition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200}) {
    std::vector<double> inRange(n);
    for (int k = 0; k < n; ++k) inRange[k] = (k * 37 % 101) - 50.25;
    for (double odd : {nan, 1e6, -1e6, 40000.0, -40000.0})
      for (int at = -1; at < n; ++at) {  // -1: none
        SCOPED_TRACE(testing::Message()
                     << "n " << n << " value " << odd << " at " << at);
        std::vector<double> values = inRange;
        if (at >= 0) values[at] = odd;
        for (bool isSigned : {false, true})
          ExpectTheDefinition(values, 1.5, 100, isSigned);
      }
  }
}

// The image pixel values a slice is checked and mapped with, read from the
// data set as they are: the stored range follows Bits Stored (16 when it
// is absent) and Pixel Representation, and a layout other than 16-bit words
// of one sample with High Bit = Bits Stored - 1 is refused with its values.
TEST(SliceLayout, StoredRangeAndRefusalsFollowThePixelModule) {
  const int kAbsent = -1;
  const struct {
    int bitsAllocated, samples, bitsStored, highBit, representation;
    int lo, hi;
    const char* problem;  // empty when the slice fits
  } cases[] = {
      {16, 1, 16, 15, 0, 0, 65535, ""},
      {16, 1, 16, 15, 1, -32768, 32767, ""},
      {16, 1, 12, 11, 0, 0, 4095, ""},
      {16, 1, 12, 11, 1, -2048, 2047, ""},
      {16, 1, 12, kAbsent, 0, 0, 4095, ""},
      {16, 1, 12, 15, 0, 0, 65535,
       "Bits Stored 12 with High Bit 15: only pixels whose stored bits end at "
       "High Bit = Bits Stored - 1 (at most 16) are written"},
      {16, 1, kAbsent, 15, 1, -32768, 32767,
       "Bits Stored 0 with High Bit 15: only pixels whose stored bits end at "
       "High Bit = Bits Stored - 1 (at most 16) are written"},
      {8, 1, 8, 7, 0, 0, 255, ""},
      {8, 1, 8, 7, 1, -128, 127, ""},
      {8, 1, 6, 5, 1, -32, 31, ""},
      {8, 1, 12, 11, 0, 0, 255,
       "Bits Stored 12 with High Bit 11: only pixels whose stored bits end at "
       "High Bit = Bits Stored - 1 (at most 8) are written"},
      {32, 1, 32, 31, 0, 0, 65535,
       "expected 8 or 16 bits allocated and 1 sample per pixel, found 32 and "
       "1"},
      {16, 3, 16, 15, 0, 0, 65535,
       "expected 8 or 16 bits allocated and 1 sample per pixel, found 16 and "
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "allocated " << c.bitsAllocated << " samples " << c.samples
                 << " stored " << c.bitsStored << " high " << c.highBit
                 << " representation " << c.representation);
    DcmFileFormat dcm;
    DcmDataset* ds = dcm.getDataset();
    const std::vector<Uint16> pixels(4 * 3, 0);
    ds->putAndInsertUint16(DCM_Rows, 3);
    ds->putAndInsertUint16(DCM_Columns, 4);
    ds->putAndInsertUint16(DCM_BitsAllocated, c.bitsAllocated);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, c.samples);
    if (c.bitsStored != kAbsent)
      ds->putAndInsertUint16(DCM_BitsStored, c.bitsStored);
    if (c.highBit != kAbsent) ds->putAndInsertUint16(DCM_HighBit, c.highBit);
    ds->putAndInsertUint16(DCM_PixelRepresentation, c.representation);
    ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    int lo = 0, hi = 0;
    StoredRange(ds, lo, hi);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    std::string problem;
    EXPECT_EQ(CheckSliceFits(&dcm, 4, 3, problem), *c.problem == '\0');
    EXPECT_EQ(problem, c.problem);
  }
  // A slice of other planes than the volume's is refused with both sizes.
  DcmFileFormat dcm;
  DcmDataset* ds = dcm.getDataset();
  const std::vector<Uint16> pixels(4 * 3, 0);
  ds->putAndInsertUint16(DCM_Rows, 3);
  ds->putAndInsertUint16(DCM_Columns, 4);
  ds->putAndInsertUint16(DCM_BitsAllocated, 16);
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertUint16(DCM_BitsStored, 16);
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
  std::string problem;
  EXPECT_FALSE(CheckSliceFits(&dcm, 3, 4, problem));
  EXPECT_EQ(problem,
            "the volume's planes are 3 x 4 voxels, the image is 4 x 3 "
            "(columns x rows)");
}

// Without -d a derived series is the reference's description marked, a
// Long String of at most 64 characters, never cut within a UTF-8
// character.
TEST(DerivedSeriesDescription, MarksTheReferencesWithinALongString) {
  const std::string sixty(60, 'a');
  const std::string accent = "\xc3\xa9";  // one character of two bytes
  struct Case {
    std::string given;
    bool utf8;
    std::string want;
  } cases[] = {
      {"T1 MPRAGE", false, "T1 MPRAGE (slicegraft)"},
      {"T1  ", false, "T1 (slicegraft)"},
      {"", false, "(slicegraft)"},
      {"   ", false, "(slicegraft)"},
      {sixty, false, std::string(51, 'a') + " (slicegraft)"},
      {std::string(50, 'a') + accent + "b", true,
       std::string(50, 'a') + " (slicegraft)"},
      {std::string(49, 'a') + accent + "b", true,
       std::string(49, 'a') + accent + " (slicegraft)"},
      {std::string(50, 'a') + " b", false,
       std::string(50, 'a') + " (slicegraft)"},
  };
  for (const Case& c : cases) {
    const std::string got = DerivedSeriesDescription(c.given, c.utf8);
    EXPECT_EQ(got, c.want) << c.given;
    EXPECT_LE(got.size(), 64u) << c.given;
  }
}

}  // namespace
