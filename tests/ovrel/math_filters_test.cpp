// MMath line and volume filters: the rules of the edges and masks on small
// lines, and whole volumes against numpy/scipy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ovrel/ovrelmath.h"
#include "tests/ovrel/reference.h"

namespace {

using reference::Compute;
using reference::ExpectClose;
using reference::Fill;
using reference::Line;
using reference::Noise;
using reference::Values;

// Each output is the mean of the samples from i - r to i + r that exist, divided by their number
// and not by 2r + 1. For 1 2 3 4 5 at radius 1 the first is (1 + 2) / 2 = 1.5 and the last 4.5; at
// radius 7 every window is the whole line, 16 / 5 = 3.2. The radius 2147483647 is the largest int,
// so an unguarded i + r would overflow.
TEST(MathFilters, BoxFilter1WindowsClipToTheLine) {
  struct Case {
    std::vector<double> in;
    int r;
    std::vector<double> want;
  } cases[] = {
      {std::vector<double>(10, 1), 2, std::vector<double>(10, 1)},
      {{1, 2, 3, 4, 5}, 1, {1.5, 2, 3, 4, 4.5}},
      {{1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 6}, 7, {3.2, 3.2, 3.2, 3.2, 3.2}},
      {{1, 2, 3, 4, 6}, 2147483647, {3.2, 3.2, 3.2, 3.2, 3.2}},
      {{7}, 3, {7}},
  };
  for (const Case& c : cases) {
    // The output is two samples longer than the input, which is allowed; only the leading part
    // that matches the input is compared.
    ColumnVector in = Line(c.in), out(static_cast<int>(c.in.size()) + 2);
    ASSERT_TRUE(MMath::BoxFilter1(in, out, c.r));
    std::vector<double> got = Values(out);
    got.resize(c.in.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_DOUBLE_EQ(got[i], c.want[i]) << "r " << c.r << " at " << i;
  }
  // A NaN or infinity spoils only the windows that hold it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bad sample is the third, so at radius 1 it lies in windows 2 to 4. Window 5 must recover
  // to (4 + 5 + 6) / 3 = 5, which a running sum that had once added a NaN or infinity could not
  // do.
  for (double bad : {nan, inf}) {
    ColumnVector in = Line({1, 2, bad, 4, 5, 6, 7, 8}), out(8);
    ASSERT_TRUE(MMath::BoxFilter1(in, out, 1));
    EXPECT_EQ(out(1), 1.5);
    for (int i = 2; i <= 4; ++i) EXPECT_FALSE(std::isfinite(out(i))) << i;
    EXPECT_EQ(out(5), 5);
    EXPECT_EQ(out(8), 7.5);
  }
  // In place.
  ColumnVector v = Line({1, 2, 3, 4, 5});
  // Later windows still need samples that have been replaced by then: the second is (1 + 2 + 3) /
  // 3 = 2, but would be 2.17 if it read the new 1.5 in place of the 1.
  ASSERT_TRUE(MMath::BoxFilter1(v, v, 1));
  EXPECT_EQ(Values(v), (std::vector<double>{1.5, 2, 3, 4, 4.5}));
}

// Lines holding NaN and infinities give, window by window, what the plain
// sum of the window gives, whatever the radius: the running sum never takes
// them in.
TEST(MathFilters, BoxFilter1NonFiniteSamplesMatchTheWindowSums) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> line = Noise(200, 3, -5, 5);
  // Two adjacent NaNs leave and enter the window one after the other. The infinities of opposite
  // sign, four samples apart, share a window from radius 2 on, where the sum is NaN and no longer
  // infinite. The NaN at 199 tests the clipped end of the line.
  line[10] = nan;
  line[11] = nan;
  line[60] = inf;
  line[64] = -inf;
  line[120] = inf;
  line[199] = nan;
  for (int r : {0, 1, 3, 7, 50, 250}) {
    ColumnVector in = Line(line), out(200);
    ASSERT_TRUE(MMath::BoxFilter1(in, out, r));
    for (int i = 0; i < 200; ++i) {
      long double sum = 0;
      // The same clipping as the filter's; at radius 250 each window is the whole line and the
      // mean is NaN throughout.
      const int lo = std::max(0, i - r), hi = std::min(199, i + r);
      for (int k = lo; k <= hi; ++k) sum += line[k];
      const double want = static_cast<double>(sum / (hi - lo + 1));
      const double got = out(i + 1);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << "r " << r << " at " << i;
      } else if (std::isinf(want)) {
        // Infinities are compared by equality, which also checks the sign; the difference of two
        // equal infinities is NaN and fits no tolerance.
        EXPECT_EQ(got, want) << "r " << r << " at " << i;
      } else {
        EXPECT_NEAR(got, want, 1e-12) << "r " << r << " at " << i;
      }
    }
  }
}

TEST(MathFilters, BoxFilter1RefusesShortOutputAndNegativeRadius) {
  // Two places for three samples: the call must refuse before it writes, so the 9s act as markers
  // that survive.
  ColumnVector in = Line({1, 2, 3}), out = Line({9, 9});
  EXPECT_FALSE(MMath::BoxFilter1(in, out, 1));
  EXPECT_EQ(Values(out), (std::vector<double>{9, 9}));
  ColumnVector same = Line({9, 9, 9});
  EXPECT_FALSE(MMath::BoxFilter1(in, same, -1));
  EXPECT_EQ(Values(same), (std::vector<double>{9, 9, 9}));
}

TEST(MathFilters, BoxFilter3MatchesWindowedMeans) {
  // Radius 8 exceeds the extent in y (7) and z (5), so those windows cover the whole axis, while
  // along x (11) they are clipped on one or both sides.
  for (int r : {1, 2, 8}) {
    Volume v;
    Fill(v, 11, 7, 5, Noise(385, 10 + r, -50, 50));
    // A voxel size is set so that the test can see the filter keep the volume's geometry along
    // with its dimensions.
    v.dx = 0.5;
    v.hasVoxelSize = true;
    const std::vector<double> in = Values(v);
    ASSERT_TRUE(MMath::BoxFilter3(v, r));
    EXPECT_EQ(v.nx, 11);
    EXPECT_EQ(v.nz, 5);
    EXPECT_EQ(v.dx, 0.5);
    // A window clipped at the faces is still a box, so its voxel count is the product of the three
    // line counts and three passes of line means equal the mean over the box.
    ExpectClose(Values(v), Compute("box", {in}, "11 7 5 " + std::to_string(r)),
                1e-14, "BoxFilter3 r " + std::to_string(r));
  }
  Volume v;
  EXPECT_FALSE(MMath::BoxFilter3(v, -1));
}

// BoxFilter3 is BoxFilter1 along x, then y, then z, bit for bit: on lines
// of one integer (the zeros and ones around a masked region, which it
// leaves as they are), of one fraction, and on lines holding a NaN or an
// infinity; and a volume of -0, which the running sums make +0.
TEST(MathFilters, BoxFilter3IsBoxFilter1AlongEachAxis) {
  const int nx = 9, ny = 6, nz = 5;
  std::vector<double> mixed = Noise(nx * ny * nz, 7, -3, 3);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        // The assignments overlap and the last one wins: the x lines at y = 5 with z > 0 hold 0.1
        // in all nine voxels, also where x >= 6 had just set 0.
        double& s = mixed[(z * ny + y) * nx + x];
        if (z == 0 || y == 0) s = 1;        // whole lines and planes of 1
        if (x >= 6) s = 0;                  // z and y lines of 0
        if (y == ny - 1 && z > 0) s = 0.1;  // x lines of one fraction
      }
  // The NaN goes to voxel (3, 2, 2) and the infinity to (1, 3, 3), after the loop so that no
  // pattern overwrites them.
  mixed[(2 * ny + 2) * nx + 3] = std::numeric_limits<double>::quiet_NaN();
  mixed[(3 * ny + 3) * nx + 1] = std::numeric_limits<double>::infinity();
  std::vector<double> negativeZero(nx * ny * nz, -0.0);
  for (const std::vector<double>* in : {&mixed, &negativeZero})
    for (int r : {0, 1, 2, 12}) {
      Volume got;
      Fill(got, nx, ny, nz, *in);
      ASSERT_TRUE(MMath::BoxFilter3(got, r));
      std::vector<double> want = *in;
      const int len[3] = {nx, ny, nz};
      // Dividing an index by the step and taking the remainder by the length gives the coordinate
      // along the axis. For y, with step 9 and length 6, index 20 has 20 / 9 = 2, so it is no line
      // start, while 54 has 6 % 6 = 0 and starts a line in the next plane.
      const int step[3] = {1, nx, nx * ny};
      // Each pass reads what the pass before left in want. The axes must go in the filter's own
      // order, as another order rounds differently and the comparison is exact.
      for (int a = 0; a < 3; ++a)
        for (int first = 0; first < nx * ny * nz; ++first) {
          // The lines along axis a start where that coordinate is 0.
          if ((first / step[a]) % len[a] != 0) continue;
          ColumnVector line(len[a]), out(len[a]);
          for (int i = 0; i < len[a]; ++i)
            line(i + 1) = want[first + i * step[a]];
          ASSERT_TRUE(MMath::BoxFilter1(line, out, r));
          for (int i = 0; i < len[a]; ++i)
            want[first + i * step[a]] = out(i + 1);
        }
      const std::vector<double> have = Values(got);
      for (size_t i = 0; i < want.size(); ++i) {
        // NaN equals nothing, itself included, so it needs its own check.
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(have[i])) << "r " << r << " voxel " << i;
          continue;
        }
        EXPECT_EQ(have[i], want[i]) << "r " << r << " voxel " << i;
        // Equality takes -0 and +0 as the same; only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(have[i]), std::signbit(want[i]))
            << "r " << r << " voxel " << i;
      }
    }
}

// BoxFilter3Within equals BoxFilter3 inside its box, bit for bit, on a
// volume that holds the integer `outside` around the box; it reads nothing
// outside the box (there the volume it filters holds 777.25) and writes
// nothing there.  Values inside the box: fractions of magnitudes 1e-9 to
// 1e9, whose running sums round differently in another order, -0, a NaN
// and an infinity (where their boxes hold them), a plane of -0.
TEST(MathFilters, BoxFilter3WithinIsBoxFilter3InsideTheBox) {
  const int nx = 11, ny = 8, nz = 7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both corners belong to the box, so equal corners mean one voxel. The cases include boxes on
  // the volume's faces, the whole volume, and radii of 0 and of 40, wider than the volume.
  struct Case {
    int lo[3], hi[3];
    double outside;
    int r;
  } cases[] = {
      {{3, 2, 1}, {7, 5, 4}, 0, 1},    {{3, 2, 1}, {7, 5, 4}, 1, 2},
      {{3, 2, 1}, {7, 5, 4}, -0.0, 1}, {{3, 2, 1}, {7, 5, 4}, 1, 0},
      {{0, 0, 0}, {4, 7, 2}, 0, 2},    {{5, 3, 4}, {10, 7, 6}, 1, 3},
      {{0, 0, 0}, {10, 7, 6}, 0, 1},   {{2, 1, 1}, {8, 6, 5}, 1, 40},
      {{4, 4, 3}, {4, 4, 3}, 0, 2},    {{1, 0, 2}, {9, 7, 2}, 3, 1},
  };
  for (const Case& c : cases) {
    std::vector<double> in = Noise(nx * ny * nz, 11, -3, 3);
    // The exponent runs from -9 to 9. The 9.0 matters: i is unsigned, and subtracting an integer 9
    // would wrap around for small remainders.
    for (size_t i = 0; i < in.size(); ++i)
      in[i] *= std::pow(10.0, i % 19 - 9.0);
    std::vector<double> around = in;
    auto inside = [&](int x, int y, int z) {
      return x >= c.lo[0] && x <= c.hi[0] && y >= c.lo[1] && y <= c.hi[1] &&
             z >= c.lo[2] && z <= c.hi[2];
    };
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const int i = (z * ny + y) * nx + x;
          if (z == 3) in[i] = -0.0;
          if (x == 5 && y == 4 && z == 2) in[i] = nan;
          if (x == 3 && y == 2 && z == 4) in[i] = HUGE_VAL;
          // This must follow the special values, so that a NaN or infinity outside the box is
          // replaced too, and precede the copy into around, which takes the finished value.
          if (!inside(x, y, z)) in[i] = c.outside;
          around[i] = inside(x, y, z) ? in[i] : 777.25;
        }
    Volume want, got;
    Fill(want, nx, ny, nz, in);
    Fill(got, nx, ny, nz, around);
    // The reference filters the whole volume with the outside value really in place; the call
    // under test gets that value only as an argument.
    ASSERT_TRUE(MMath::BoxFilter3(want, c.r));
    ASSERT_TRUE(MMath::BoxFilter3Within(got, c.r, c.lo, c.hi, c.outside));
    const std::string what =
        "box " + std::to_string(c.lo[0]) + ".." + std::to_string(c.hi[0]) +
        " r " + std::to_string(c.r) + " outside " + std::to_string(c.outside);
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const int i = (z * ny + y) * nx + x;
          // Outside the box the marker has to survive, which shows that nothing was written there.
          const double w = inside(x, y, z) ? want.data[i] : 777.25;
          const double g = got.data[i];
          if (std::isnan(w)) {
            EXPECT_TRUE(std::isnan(g)) << what << " voxel " << i;
            continue;
          }
          EXPECT_EQ(g, w) << what << " voxel " << i;
          EXPECT_EQ(std::signbit(g), std::signbit(w)) << what << " voxel " << i;
        }
  }
  // An empty box changes nothing; refused: a negative radius, a box out of
  // the volume, an outside value that is no integer.
  Volume v;
  Fill(v, 4, 3, 2, Noise(24, 3));
  const std::vector<double> before = Values(v);
  // The corners are inclusive, so {3, 2, 1} is the last voxel of the 4 x 3 x 2 volume and a 4 in x
  // is one too far. A high corner below the low one makes the box empty.
  const int lo[3] = {0, 0, 0}, hi[3] = {3, 2, 1};
  const int emptyHi[3] = {3, -1, 1}, outHi[3] = {4, 2, 1};
  EXPECT_TRUE(MMath::BoxFilter3Within(v, 2, lo, emptyHi, 0));
  EXPECT_FALSE(MMath::BoxFilter3Within(v, -1, lo, hi, 0));
  EXPECT_FALSE(MMath::BoxFilter3Within(v, 1, lo, outHi, 0));
  EXPECT_FALSE(MMath::BoxFilter3Within(v, 1, lo, hi, 0.5));
  // One comparison covers all four calls: neither the empty box nor a refusal may touch the data.
  EXPECT_EQ(Values(v), before);
}

// ConvolveSep3DWithin equals ConvolveSep3D_sm inside its box, bit for bit:
// boxes inside the volume, on its edges, the whole volume and one voxel;
// kernels of radius 0, 1 and 2, and a radius wider than the volume;
// values of magnitudes 1e-9 to 1e9 and a NaN; and with the input as output.
TEST(MathFilters, ConvolveSep3DWithinIsConvolveSep3DInsideTheBox) {
  const int nx = 9, ny = 7, nz = 6;
  // A kernel of radius r has 2r + 1 weights. k2 is asymmetric, so a reversed kernel would show,
  // and k0 and k6 do not sum to 1, so a hidden normalisation would show as well.
  double k0[1] = {1.5}, k1[3] = {0.1065, 0.787, 0.1065},
         k2[5] = {0.1, -0.2, 0.7, 0.3, 0.1},
         k6[13] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7,
                   0.6, 0.5, 0.4, 0.3, 0.2, 0.1};
  struct Case {
    int lo[3], hi[3];
    double* kernel;
    int r;
    bool inPlace;
  } cases[] = {
      {{2, 2, 1}, {6, 4, 4}, k1, 1, false},
      {{0, 0, 0}, {3, 6, 2}, k1, 1, false},
      {{4, 3, 3}, {8, 6, 5}, k2, 2, false},
      {{0, 0, 0}, {8, 6, 5}, k2, 2, false},
      {{3, 3, 2}, {3, 3, 2}, k1, 1, false},
      {{1, 1, 1}, {7, 5, 4}, k0, 0, false},
      {{1, 2, 1}, {7, 4, 4}, k6, 6, false},
      {{2, 1, 1}, {6, 5, 4}, k1, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<double> in = Noise(nx * ny * nz, 5, -3, 3);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] *= std::pow(10.0, i % 19 - 9.0);
    // The NaN at (4, 3, 3) lies outside some boxes but within reach of the kernel. For the box
    // that ends at x = 3 and z = 2, radius 1 carries it into the corner voxel (3, 3, 2), so the
    // filter has to read past the faces of its box.
    in[(3 * ny + 3) * nx + 4] = std::numeric_limits<double>::quiet_NaN();
    Volume src, want, got;
    Fill(src, nx, ny, nz, in);
    ASSERT_TRUE(MMath::ConvolveSep3D_sm(src, want, c.kernel, c.r, nullptr));
    // In place, the volume starts as a copy of the input, and the passes must not read a neighbour
    // they have already replaced.
    if (c.inPlace) {
      Fill(got, nx, ny, nz, in);
      ASSERT_TRUE(
          MMath::ConvolveSep3DWithin(got, got, c.kernel, c.r, c.lo, c.hi));
    } else {
      ASSERT_TRUE(
          MMath::ConvolveSep3DWithin(src, got, c.kernel, c.r, c.lo, c.hi));
    }
    ASSERT_EQ(got.nvox, src.nvox);
    // Only voxels in the box are compared; the test makes no demand on the output around it.
    for (int z = c.lo[2]; z <= c.hi[2]; ++z)
      for (int y = c.lo[1]; y <= c.hi[1]; ++y)
        for (int x = c.lo[0]; x <= c.hi[0]; ++x) {
          const int i = (z * ny + y) * nx + x;
          if (std::isnan(want.data[i])) {
            EXPECT_TRUE(std::isnan(got.data[i])) << "r " << c.r << " " << i;
            continue;
          }
          EXPECT_EQ(got.data[i], want.data[i]) << "r " << c.r << " " << i;
        }
  }
  Volume v, out;
  Fill(v, 4, 3, 2, Noise(24, 3));
  const int lo[3] = {0, 0, 0}, hi[3] = {3, 2, 1}, outHi[3] = {3, 3, 1};
  const int emptyHi[3] = {-1, 2, 1};
  EXPECT_TRUE(MMath::ConvolveSep3DWithin(v, out, k1, 1, lo, emptyHi));
  // An empty box succeeds and still gives the output the size of the input.
  EXPECT_EQ(out.nvox, 24);
  EXPECT_FALSE(MMath::ConvolveSep3DWithin(v, out, k1, 1, lo, outHi));
  EXPECT_FALSE(MMath::ConvolveSep3DWithin(v, out, k1, -1, lo, hi));
  EXPECT_FALSE(MMath::ConvolveSep3DWithin(v, out, nullptr, 1, lo, hi));
}

// Weights are 1 2 1 over 4. A neighbour that is masked out or past the end is dropped and the rest
// divided by 3; with no neighbour left, or under a zero mask, the sample stays. The first sample
// is kept and the second ignores it: with a full mask position 2 is (2 * 4 + 8) / 3 = 16 / 3,
// position 3 is (4 + 16 + 4) / 4 = 6. A NaN in the mask counts as on.
TEST(MathFilters, ConvolveBinom1D3FollowsTheMask) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> mask, want;
  } cases[] = {
      {{1, 1, 1, 1, 1}, {0, 16.0 / 3, 6, 4, 4.0 / 3}},
      {{1, 1, 0, 1, 1}, {0, 4, 8, (2 * 4 + 0) / 3.0, (2 * 0 + 4) / 3.0}},
      {{0, 1, 1, 0, 0}, {0, 16.0 / 3, 20.0 / 3, 4, 0}},
      {{nan, nan, nan, nan, nan}, {0, 16.0 / 3, 6, 4, 4.0 / 3}},
      {{0, 0, 0, 0, 0}, {0, 4, 8, 4, 0}},
  };
  for (const Case& c : cases) {
    // The line is filtered in place, yet the wanted values come from the old samples: under the
    // third mask position 3 is (2 * 8 + 4) / 3, with the 4 that position 2 held before.
    ColumnVector v = Line({0, 4, 8, 4, 0}), mask = Line(c.mask);
    ASSERT_TRUE(MMath::ConvolveBinom1D_3(v, &mask));
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(v(i + 1), c.want[i]) << i;
  }
  // Two samples: neither position changes.
  ColumnVector two = Line({1, 5}), on = Line({1, 1});
  ASSERT_TRUE(MMath::ConvolveBinom1D_3(two, &on));
  EXPECT_EQ(Values(two), (std::vector<double>{1, 5}));
  ColumnVector shortMask = Line({1, 1});
  ColumnVector v = Line({0, 4, 8});
  EXPECT_FALSE(MMath::ConvolveBinom1D_3(v, &shortMask));
  EXPECT_FALSE(MMath::ConvolveBinom1D_3(v, nullptr));
  EXPECT_EQ(Values(v), (std::vector<double>{0, 4, 8}));
}

TEST(MathFilters, Convolve1DMatchesCorrelate1dNearest) {
  // The weight in the last slot picks the right-hand neighbour, so the kernel is applied without
  // reversal; a reversed one would give 1 1 2 3. Past the end the last sample is repeated, hence
  // the second 4.
  double shift[3] = {0, 0, 1};
  ColumnVector in = Line({1, 2, 3, 4}), out;
  ASSERT_TRUE(MMath::Convolve1D(in, out, shift, 1));
  EXPECT_EQ(Values(out), (std::vector<double>{2, 3, 4, 4}));

  // Radii below, at and beyond the line length.
  for (int n : {1, 3, 9, 40}) {
    const std::vector<double> line = Noise(n, n, -1, 1);
    const std::vector<double> kernel = Noise(11, 99, -1, 1);  // r = 5
    ColumnVector a = Line(line), b;
    // The cast is there because the parameter is a plain double pointer; the kernel must come back
    // unchanged, as the reference uses it next.
    ASSERT_TRUE(MMath::Convolve1D(a, b, const_cast<double*>(kernel.data()), 5));
    ExpectClose(Values(b), Compute("correlate1", {line, kernel}), 1e-14,
                "Convolve1D n " + std::to_string(n));
  }
  EXPECT_FALSE(MMath::Convolve1D(in, out, shift, -1));
  EXPECT_FALSE(MMath::Convolve1D(in, out, nullptr, 1));
}

TEST(MathFilters, ConvolveSep3DMatchesCorrelate1dOnThreeAxes) {
  struct Case {
    int nx, ny, nz;
    std::vector<double> kernel;
  } cases[] = {
      {12, 9, 7, {0.25, 0.5, 0.25}},
      {6, 1, 4, {0.1, -0.2, 0.4, 0.3, 0.05}},  // a line of one voxel
  };
  // In the second case y has one voxel, so every weight meets that same sample and the pass
  // multiplies it by the kernel sum, 0.65.
  for (const Case& c : cases) {
    Volume in, out;
    Fill(in, c.nx, c.ny, c.nz, Noise(c.nx * c.ny * c.nz, 21, 0, 100));
    const std::vector<double> before = Values(in);
    std::vector<double> kernel = c.kernel;
    const int r = static_cast<int>(kernel.size() / 2);
    ASSERT_TRUE(MMath::ConvolveSep3D_sm(in, out, kernel.data(), r, nullptr));
    EXPECT_EQ(Values(in), before);
    const std::string dims = std::to_string(c.nx) + " " + std::to_string(c.ny) +
                             " " + std::to_string(c.nz);
    ExpectClose(Values(out), Compute("correlate3", {before, kernel}, dims),
                1e-14, "ConvolveSep3D_sm " + dims);
  }
}

// Axes count from 1, so 2 is y, the only axis longer than one voxel here, and 4 is refused. With a
// mask the binomial filter of ConvolveBinom1D_3 runs and the kernel is ignored: a weight of 123
// would be plain to see in the result.
TEST(MathFilters, ConvolveVolume1DMaskedLinesAndRefusals) {
  Volume in, out, mask;
  Fill(in, 1, 5, 1, {0, 4, 8, 4, 0});
  Fill(mask, 1, 5, 1, {1, 1, 1, 1, 1});
  double unused[1] = {123};
  ASSERT_TRUE(MMath::ConvolveVolume1D(in, out, 2, unused, 0, &mask));
  const std::vector<double> want = {0, 16.0 / 3, 6, 4, 4.0 / 3};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(out.data[i], want[i]);

  double k[3] = {1, 1, 1};
  Volume fresh;
  EXPECT_FALSE(MMath::ConvolveVolume1D(in, fresh, 4, k, 1, nullptr));
  EXPECT_EQ(Values(fresh), std::vector<double>(5, 0.0));  // sized, no line
  Volume small;
  // Four voxels cannot mask five, whether for one axis or for all three.
  small.InitMemory(1, 4, 1);
  EXPECT_FALSE(MMath::ConvolveVolume1D(in, out, 2, k, 1, &small));
  EXPECT_FALSE(MMath::ConvolveSep3D_sm(in, out, k, 1, &small));
}

TEST(MathFilters, GradientMatchesCentralDifferences) {
  Volume ramp, g;
  ramp.InitMemory(5, 2, 2);
  for (int i = 0; i < ramp.nvox; ++i) ramp.data[i] = 2 * (i % 5);
  MMath::Gradient(ramp, g);
  // Inside, the ramp gives (2(x + 1) - 2(x - 1)) / 2 = 2. At the faces the missing neighbour is
  // the edge voxel itself, so the difference halves: (2 - 0) / 2 = 1. Along y and z the ramp is
  // constant and adds nothing.
  for (int i = 0; i < g.nvox; ++i)
    EXPECT_EQ(g.data[i], (i % 5 == 0 || i % 5 == 4) ? 1 : 2) << i;

  Volume v;
  Fill(v, 8, 7, 6, Noise(336, 31, -5, 5));
  MMath::Gradient(v, g);
  ExpectClose(Values(g), Compute("gradient", {Values(v)}, "8 7 6"), 1e-14,
              "Gradient");
  MMath::Gradient(v, v);  // the output may be the input
  EXPECT_EQ(Values(v), Values(g));
}

TEST(MathFilters, GaussCoeffIsBinomialOverPowerOfTwo) {
  struct Case {
    int n;
    std::vector<double> want;
  } cases[] = {
      {0, {1}},
      {1, {0.5, 0.5}},
      {2, {0.25, 0.5, 0.25}},
      {4, {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0}},
  };
  for (const Case& c : cases) {
    // One spare place at the end keeps its -7 unless the function writes more than n + 1
    // coefficients.
    std::vector<double> got(c.want.size() + 1, -7);
    MMath::GaussCoeff(got.data(), c.n);
    EXPECT_EQ(got.back(), -7) << "wrote past c[n]";
    got.pop_back();
    // Exact equality holds because small integers over a power of two have no rounding error.
    EXPECT_EQ(got, c.want) << "n " << c.n;
  }
}

// Each output is the minimum over j of (i - j)^2 + f[j], a squared distance. In the squares 0 1 4
// 9 ... index 2 becomes (2 - 1)^2 + 1 = 2, less than the 4 it held, so transforming a distance map
// again changes it.
TEST(MathFilters, DistanceTransform1DMatchesBruteForce) {
  // Large enough to lose against any real sample, yet finite, so differences between two such
  // values are 0 and not NaN.
  const double big = 1e20;
  std::vector<std::vector<double>> inputs = {
      {0, big, big, big, 0},
      {3, 3, 3, 3},          // equal parabolas: ties
      {0, 1, 4, 9, 16, 25},  // already a distance map
      Noise(50, 41, 0, 30),
      {big, big, 5, big, big, big},  // one finite sample
      {2},
  };
  for (const auto& f : inputs) {
    const int n = static_cast<int>(f.size());
    // The caller supplies the work arrays: v needs n entries and z needs n + 1.
    std::vector<double> in = f, d(n), z(n + 1);
    std::vector<int> v(n);
    MMath::DistanceTransform1D(in.data(), d.data(), v.data(), z.data(), n);
    ExpectClose(d, Compute("dt", {f}), 1e-15, "n " + std::to_string(n));
  }
  std::vector<double> f = {0, big, big, big, 0}, d(5), z(6);
  std::vector<int> v(5);
  MMath::DistanceTransform1D(f.data(), d.data(), v.data(), z.data(), 5);
  // Index 2 is two steps from either zero, hence 4.
  EXPECT_EQ(d, (std::vector<double>{0, 1, 4, 1, 0}));
}

}  // namespace
