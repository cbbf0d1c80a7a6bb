// The pixel mapping against its definition: floor(v * slope + intercept +
// 0.5) in double precision, NaN written as 0, everything else clamped to
// the range of the Pixel Representation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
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
      const Expected e = Reference(values, m.slope, m.intercept, isSigned);
      std::vector<unsigned short> out(values.size());
      PixelTally tally;
      int smallest = 65535, largest = -32768;
      MapPixels(values.data(), static_cast<int>(values.size()), m.slope,
                m.intercept, isSigned, out.data(), tally, smallest, largest);
      EXPECT_EQ(out, e.pixels);
      EXPECT_EQ(tally.clamped, e.tally.clamped);
      EXPECT_EQ(tally.notANumber, e.tally.notANumber);
      EXPECT_EQ(smallest, e.smallest);
      EXPECT_EQ(largest, e.largest);
    }
}

}  // namespace
