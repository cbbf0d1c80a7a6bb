// Volume geometry and statistics: shifts, re-gridding, quarter turns, point
// correlation, and the statistics compared with the same sums in numpy.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "ovrel/ovrelvolume.h"
#include "tests/ovrel/reference.h"

namespace {

using reference::Fill;
using reference::Noise;
using reference::Values;

// Each voxel holds start plus its storage index, so an expected value tells which source voxel it
// came from.
void Ramp(Volume& v, int nx, int ny, int nz, double start = 0) {
  v.InitMemory(nx, ny, nz);
  for (int i = 0; i < v.nvox; ++i) v.data[i] = start + i;
}

// x runs fastest, then y, then z. The indices are not checked, so callers must stay inside the
// volume.
double At(const Volume& v, int x, int y, int z) {
  return v.data[(z * v.ny + y) * v.nx + x];
}

// Copies row r of a newmat matrix, whose indices start at 1, into a vector that EXPECT_EQ can
// compare and print.
std::vector<double> Row(const Matrix& m, int r) {
  std::vector<double> out;
  for (int c = 1; c <= m.Ncols(); ++c) out.push_back(m(r, c));
  return out;
}

// Voxel i of a line changes places with voxel i + n/2, using integer division. For n = 5 the half
// is 2, so 1 2 3 4 5 becomes 3 4 1 2 5.
TEST(VolumeGeom, ShiftSwapsLineHalves) {
  struct Case {
    int nx, ny, nz, axis;
    std::vector<double> want;  // after Shift of the ramp 1, 2, 3, ...
  } cases[] = {
      {4, 1, 1, 1, {3, 4, 1, 2}},
      {5, 1, 1, 1, {3, 4, 1, 2, 5}},  // odd: the last voxel stays
      {2, 3, 1, 2, {3, 4, 1, 2, 5, 6}},
      {1, 2, 2, 3, {3, 4, 1, 2}},
      {2, 1, 2, 2, {1, 2, 3, 4}},  // a line of one voxel
      {4, 1, 1, 0, {1, 2, 3, 4}},  // no such axis
  };
  for (const Case& c : cases) {
    Volume v;
    Ramp(v, c.nx, c.ny, c.nz, 1);
    v.Shift(c.axis);
    EXPECT_EQ(Values(v), c.want)
        << c.nx << "x" << c.ny << "x" << c.nz << " axis " << c.axis;
  }
}

TEST(VolumeGeom, PermuteInvertsAndKeepsMissingEntries) {
  int order[3] = {2, 0, 1}, inverse[3] = {-1, -1, -1};
  // The result satisfies inverse[order[i]] = i: order[0] = 2 puts 0 into inverse[2], order[1] = 0
  // puts 1 into inverse[0], and order[2] = 1 puts 2 into inverse[1].
  Volume::Permute(order, inverse);
  EXPECT_EQ(std::vector<int>(inverse, inverse + 3),
            (std::vector<int>{1, 2, 0}));
  // Value 0 occurs twice and its first position, 0, is the one reported. Value 2 is absent, so its
  // slot keeps the caller's 7.
  int partial[3] = {0, 0, 1}, kept[3] = {7, 7, 7};
  Volume::Permute(partial, kept);
  EXPECT_EQ(std::vector<int>(kept, kept + 3), (std::vector<int>{0, 2, 7}));
}

TEST(VolumeGeom, ResampleByFactorTakesNearestAndScalesVoxelSize) {
  Volume v;
  Ramp(v, 8, 8, 8);
  v.dx = 1;
  v.dy = 2;
  v.dz = 3;
  v.hasVoxelSize = true;
  // The factor multiplies the voxel size and divides the dimensions, so 2.0 turns 8 voxels of size
  // 1 into 4 of size 2.
  ASSERT_TRUE(v.Resample(2.0));
  EXPECT_EQ(v.nx, 4);
  EXPECT_EQ(v.ny, 4);
  EXPECT_EQ(v.nz, 4);
  EXPECT_EQ(v.nvox, 64);
  EXPECT_EQ(At(v, 1, 1, 1), (2 * 8 + 2) * 8 + 2);  // old (2, 2, 2)
  EXPECT_EQ(At(v, 3, 0, 0), 6);
  EXPECT_TRUE(v.hasVoxelSize);
  EXPECT_DOUBLE_EQ(v.dx, 2);
  EXPECT_DOUBLE_EQ(v.dy, 4);
  EXPECT_DOUBLE_EQ(v.dz, 6);

  Volume one;
  Ramp(one, 1, 1, 1, 5);
  // A third of a voxel still gives a grid of one, not an empty volume.
  ASSERT_TRUE(one.Resample(3.0));
  EXPECT_EQ(Values(one), std::vector<double>{5});
}

TEST(VolumeGeom, ResampleToDimensions) {
  // Output i reads source i * n / m, rounded to the nearest voxel with halves going up, and held
  // at the last one. For 4 to 8, i = 3 reads 1.5, hence 2, while i = 7 reads 3.5, which would be 4
  // and is limited to 3.
  struct Case {
    int n, m;
    std::vector<double> want;  // x line of the ramp 0, 1, ... re-gridded
  } cases[] = {
      {4, 2, {0, 2}},
      {4, 8, {0, 1, 1, 2, 2, 3, 3, 3}},
      {3, 4, {0, 1, 2, 2}},  // steps of 0.75: 0.5, 1.25, 2.0, 2.75
      {5, 1, {0}},
  };
  for (const Case& c : cases) {
    Volume v;
    Ramp(v, c.n, 1, 1);
    v.hasVoxelSize = true;
    v.dx = v.dy = v.dz = 1;
    ASSERT_TRUE(v.Resample(c.m, 1, 1));
    EXPECT_EQ(Values(v), c.want) << c.n << " -> " << c.m;
    // The original size is 1, so new size times new count must equal n: 4 to 8 voxels gives 0.5 *
    // 8 = 4.
    EXPECT_DOUBLE_EQ(v.dx * c.m, c.n);  // the extent is kept
  }
  // y and z use their own scale factors.
  Volume v;
  Ramp(v, 2, 4, 6);
  ASSERT_TRUE(v.Resample(1, 2, 3));
  // The step is 2 along y and z. Source rows 0 and 2 start at 0 and 4 within a slice, and slices
  // 0, 2 and 4 start at 0, 16 and 32.
  EXPECT_EQ(Values(v), (std::vector<double>{0, 4, 16, 20, 32, 36}));
}

TEST(VolumeGeom, ResampleRefusesImpossibleGrids) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Volume v;
  Ramp(v, 100, 100, 100);
  // Factor 1e-4 would ask for 100 / 1e-4 = 1e6 voxels along each axis, 1e18 in total.
  for (double f : {0.0, -2.0, nan, inf, 1e-4}) EXPECT_FALSE(v.Resample(f)) << f;
  EXPECT_FALSE(v.Resample(0, 4, 4));
  EXPECT_FALSE(v.Resample(4, -1, 4));
  // Each dimension fits an int by itself, but their product, 1e10, does not.
  EXPECT_FALSE(v.Resample(100000, 100000, 1));
  // Refusal has to come before any change, so the dimensions and the last voxel still hold their
  // old values.
  EXPECT_EQ(v.nx, 100);
  EXPECT_EQ(v.nvox, 1000000);
  EXPECT_EQ(v.data[999999], 999999);
  Volume empty;
  // A valid target grid does not help when there is no source voxel to read.
  EXPECT_FALSE(empty.Resample(2, 2, 2));
  EXPECT_FALSE(empty.Resample(0.5));
}

TEST(VolumeGeom, Rotate270TurnsEverySlice) {
  Volume v;
  Ramp(v, 3, 2, 2);
  v.dx = 1;
  v.dy = 2;
  v.dz = 3;
  Volume old;
  // The rotation works in place, so the comparison needs this deep copy of the unrotated voxels.
  old = v;
  v.Rotate270();
  ASSERT_EQ(v.nx, 2);
  ASSERT_EQ(v.ny, 3);
  ASSERT_EQ(v.nz, 2);
  // Old (x, y) moves to (ny - 1 - y, x). With ny = 2, old (2, 0) lands at (1, 2).
  EXPECT_EQ(At(v, 1, 2, 0), At(old, 2, 0, 0));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(At(v, 1 - y, x, z), At(old, x, y, z));
  // The flag was not set beforehand; the rotation turns it on while exchanging dx and dy and
  // leaving dz alone.
  EXPECT_TRUE(v.hasVoxelSize);
  EXPECT_EQ(v.dx, 2);
  EXPECT_EQ(v.dy, 1);
  EXPECT_EQ(v.dz, 3);
  // Four quarter turns come back to the start.
  for (int k = 0; k < 3; ++k) v.Rotate270();
  EXPECT_EQ(Values(v), Values(old));
}

TEST(VolumeGeom, ConvolvePtSkipsOutsideAndDoesNotMirror) {
  Volume v;
  Ramp(v, 4, 4, 4);
  Volume ones;
  ones.InitMemory(3, 3, 3);
  for (int i = 0; i < 27; ++i) ones.data[i] = 1;
  double corner = 0;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) corner += At(v, x, y, z);
  // The kernel is centred on the voxel, so at the corner only 2x2x2 of its 27 taps lie inside.
  // They add up to 84, without rescaling for the missing ones.
  EXPECT_EQ(v.ConvolvePt(ones, 0, 0, 0), corner);

  Volume pick;  // one tap at kernel (2, 1, 0): this (x+1, y, z-1)
  pick.InitMemory(3, 3, 3);
  pick.data[(0 * 3 + 1) * 3 + 2] = 1;
  // Kernel index minus the centre 1 gives the offset: (2, 1, 0) becomes (+1, 0, -1). A mirrored
  // kernel would read (0, 2, 4) instead, which lies outside.
  EXPECT_EQ(v.ConvolvePt(pick, 1, 2, 3), At(v, 2, 2, 2));
  EXPECT_EQ(v.ConvolvePt(pick, 3, 2, 3), 0);  // tap falls outside

  Volume even;  // 2x1x1: only the first column is ever used
  even.InitMemory(2, 1, 1);
  even.data[0] = 10;
  even.data[1] = 1000;
  // The first column acts on the voxel itself, giving 10 * 21 = 210; the 1000 in the second column
  // must not show up.
  EXPECT_EQ(v.ConvolvePt(even, 1, 1, 1), 10 * At(v, 1, 1, 1));

  Volume none;
  EXPECT_EQ(v.ConvolvePt(none, 1, 1, 1), 0);
  // Adding a tap offset to INT_MIN or INT_MAX could overflow an int, so such coordinates must
  // yield 0 without wrapping back into the volume.
  EXPECT_EQ(v.ConvolvePt(ones, INT_MIN, INT_MAX, 2), 0);  // far outside
}

TEST(VolumeGeom, RangeStatsMatchesNumpy) {
  Volume v;
  Fill(v, 10, 9, 8, Noise(720, 1, -10, 10));
  // Ranges exclude the lower bound and include the upper. Values in (-1, 0] fit the first two and
  // count for the first, so the order of the array matters.
  Range1 ranges[3] = {{-5, 0}, {-1, 4}, {4, 9}};  // overlap: first wins
  Matrix m;
  ASSERT_TRUE(v.RangeStats(m, ranges, 3));
  ASSERT_EQ(m.Nrows(), 3);
  ASSERT_EQ(m.Ncols(), 3);
  std::vector<double> got;
  for (int r = 1; r <= 3; ++r)
    for (double x : Row(m, r)) got.push_back(x);
  // The same limits as in ranges, flattened to lo, hi pairs; the two lists must be changed
  // together.
  const std::vector<double> bounds = {-5, 0, -1, 4, 4, 9};
  reference::ExpectClose(got,
                         reference::Compute("rangestats", {Values(v), bounds}),
                         1e-12, "RangeStats");
}

TEST(VolumeGeom, RangeStatsBoundsAndRefusal) {
  Volume v;
  Ramp(v, 4, 1, 1, 1);  // 1, 2, 3, 4
  // The first three ranges already claim all four voxels, so the last two stay empty. That call
  // fails and must leave the caller's 1x1 matrix as it was.
  Range1 r[5] = {{1, 3}, {3, 4}, {0, 1}, {9, 10}, {0, 9}};
  Matrix m(1, 1);
  m = 42;
  EXPECT_FALSE(v.RangeStats(m, r, 5));
  EXPECT_EQ(m.Nrows(), 1);
  EXPECT_EQ(m(1, 1), 42);
  ASSERT_TRUE(v.RangeStats(m, r, 3));
  // (1, 3] holds 2 and 3: 1 equals its lower bound and is counted in (0, 1].
  EXPECT_EQ(Row(m, 1), (std::vector<double>{2.5, 4, 1}));
  // Rows are statistics and columns are ranges: row 1 holds the means, row 3 the share of voxels.
  // Two of four voxels fall in the first range, one in each of the others.
  EXPECT_EQ(Row(m, 3), (std::vector<double>{0.5, 0.25, 0.25}));
  EXPECT_TRUE(std::isnan(Row(m, 2)[2]));  // one voxel: no sample variance
}

TEST(VolumeGeom, MaskStatsMatchesNumpyAndRefusesShortMasks) {
  const int n = 600;
  Volume v, mask, w;
  Fill(v, 10, 6, 10, Noise(n, 2, 50, 150));
  Fill(w, 10, 6, 10, Noise(n, 3, 0.5, 2));
  mask.InitMemory(10, 6, 10);
  const std::vector<double> pick = Noise(n, 4);
  // Noise stays below 1, so the floor yields 0 to 3. Label 0 is not requested and acts as
  // background.
  for (int i = 0; i < n; ++i) mask.data[i] = std::floor(pick[i] * 4);  // 0..3
  // Result columns follow this order, not the numeric one, so the list passed to the script has to
  // match it.
  double labels[3] = {3, 1, 2};
  Matrix m;
  ASSERT_TRUE(v.MaskStats(m, mask, labels, 3, &w));
  std::vector<double> got;
  for (int r = 1; r <= 3; ++r)
    for (double x : Row(m, r)) got.push_back(x);
  reference::ExpectClose(
      got,
      reference::Compute("maskstats",
                         {Values(v), Values(mask), Values(w), {3, 1, 2}}),
      1e-12, "MaskStats");

  // Without weights, row 3 is the share of labelled voxels per label.
  Volume small, lab;
  Ramp(small, 5, 1, 1);
  Fill(lab, 5, 1, 1, {1, 2, 2, 0, 2});
  double two[2] = {1, 2};
  ASSERT_TRUE(small.MaskStats(m, lab, two, 2, nullptr));
  // The voxel labelled 0 is left out of the total: one of four labelled voxels carries label 1 and
  // three carry label 2.
  EXPECT_EQ(Row(m, 3), (std::vector<double>{0.25, 0.75}));
  EXPECT_DOUBLE_EQ(m(1, 2), (1 + 2 + 4) / 3.0);

  Volume shortMask;
  shortMask.InitMemory(4, 1, 1);
  // Mask and weights are both checked against the five voxels of the volume; four are too few in
  // either role.
  EXPECT_FALSE(small.MaskStats(m, shortMask, two, 2, nullptr));
  EXPECT_FALSE(small.MaskStats(m, lab, two, 2, &shortMask));
}

TEST(VolumeGeom, CorrCoeff) {
  Volume a, b, neg, flat, other;
  Fill(a, 7, 6, 5, Noise(210, 5));
  Fill(b, 7, 6, 5, Noise(210, 6));
  // Mixing in half of a gives two independent noise volumes a clear correlation, about 0.5 /
  // sqrt(1.25) = 0.45.
  for (int i = 0; i < b.nvox; ++i) b.data[i] += 0.5 * a.data[i];
  EXPECT_NEAR(a.CorrCoeff(b),
              reference::Compute("corrcoef", {Values(a), Values(b)}).at(0),
              1e-13);
  neg = a;
  // A linear map with negative slope reverses the sign but not the strength, so the coefficient is
  // -1.
  for (int i = 0; i < neg.nvox; ++i) neg.data[i] = 3 - 2 * neg.data[i];
  EXPECT_NEAR(a.CorrCoeff(a), 1, 1e-15);
  EXPECT_NEAR(a.CorrCoeff(neg), -1, 1e-15);
  flat.InitMemory(7, 6, 5);
  // InitMemory leaves zeros, so the variance is 0 and the quotient undefined; 0 is returned in its
  // place, as for unequal or empty volumes.
  EXPECT_EQ(a.CorrCoeff(flat), 0);
  other.InitMemory(7, 6, 4);
  EXPECT_EQ(a.CorrCoeff(other), 0);
  Volume e1, e2;
  EXPECT_EQ(e1.CorrCoeff(e2), 0);
}

TEST(VolumeGeom, HistEdgeCases) {
  Volume v;
  Ramp(v, 10, 1, 1);
  Matrix h;
  ASSERT_TRUE(v.Hist(h, 10));
  EXPECT_EQ(h.Nrows(), 10);
  EXPECT_EQ(h.Ncols(), 1);
  // The counts form one column, so the transpose lets Row read them. The maximum, 9, has to land
  // in the last bin and not one past it.
  EXPECT_EQ(Row(h.t(), 1), std::vector<double>(10, 1));

  Volume flat;
  Fill(flat, 3, 1, 1, {7, 7, 7});
  ASSERT_TRUE(flat.Hist(h, 4));
  // Equal values span a range of width 0, which cannot be divided into bins; all voxels go into
  // the first.
  EXPECT_EQ(Row(h.t(), 1), (std::vector<double>{3, 0, 0, 0}));

  // NaN voxels, also the first one, have no bin and do not move the range.
  Volume holes;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Fill(holes, 5, 1, 1, {nan, 0, 1, nan, 2});
  ASSERT_TRUE(holes.Hist(h, 3));
  EXPECT_EQ(Row(h.t(), 1), (std::vector<double>{1, 1, 1}));

  // Infinities neither: one of them would stretch the range so that every
  // finite voxel fell into one bin.
  Volume spikes;
  const double inf = std::numeric_limits<double>::infinity();
  Fill(spikes, 5, 1, 1, {-inf, 0, 1, inf, 2});
  ASSERT_TRUE(spikes.Hist(h, 3));
  EXPECT_EQ(Row(h.t(), 1), (std::vector<double>{1, 1, 1}));

  EXPECT_FALSE(v.Hist(h, 0));
}

TEST(VolumeGeom, JointHistAndNmiLeaveInfinitiesOut) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Volume a, b, finiteA, finiteB;
  // Voxel 4 is infinite in a and voxel 5 in b. One such value drops the whole pair, leaving the
  // four pairs of the finite volumes.
  Fill(a, 6, 1, 1, {0, 1, 2, 3, inf, 1});
  Fill(b, 6, 1, 1, {3, 2, 1, 0, 2, -inf});
  // The same pairs without those holding an infinity.
  Fill(finiteA, 4, 1, 1, {0, 1, 2, 3});
  Fill(finiteB, 4, 1, 1, {3, 2, 1, 0});
  Matrix h, want;
  ASSERT_TRUE(a.JointHist(h, b, 4));
  ASSERT_TRUE(finiteA.JointHist(want, finiteB, 4));
  for (int r = 1; r <= 4; ++r) EXPECT_EQ(Row(h, r), Row(want, r)) << r;
  const double nmi = a.NMI(b, 4);
  EXPECT_TRUE(std::isfinite(nmi));
  // NMI is (H(A) + H(B)) / H(A, B). Against itself the joint entropy equals the single one, so the
  // result is 2.
  EXPECT_NEAR(a.NMI(a, 4), 2, 1e-10);
  // No pair of finite values: refused rather than NaN.
  Volume none;
  Fill(none, 6, 1, 1, {nan, inf, -inf, nan, inf, nan});
  // -1e8 reports failure; it lies far below any real NMI, so code seeking a maximum will not pick
  // it.
  EXPECT_EQ(none.NMI(b, 4), -1e8);
}

TEST(VolumeGeom, HistogramsAndNmiMatchNumpy) {
  Volume a, b;
  Fill(a, 9, 8, 7, Noise(504, 7, -3, 12));
  Fill(b, 9, 8, 7, Noise(504, 8));
  for (int i = 0; i < b.nvox; ++i) b.data[i] += 0.2 * a.data[i];
  const int bins = 12;
  Matrix h;
  ASSERT_TRUE(a.Hist(h, bins));
  // Counts are whole numbers, so tolerance 0 demands equality and a voxel in a neighbouring bin
  // fails the test.
  reference::ExpectClose(
      Row(h.t(), 1), reference::Compute("hist", {Values(a)}, "12"), 0, "Hist");
  ASSERT_TRUE(a.JointHist(h, b, bins));
  std::vector<double> joint;
  for (int r = 1; r <= bins; ++r)
    for (double x : Row(h, r)) joint.push_back(x);
  reference::ExpectClose(
      joint, reference::Compute("jointhist", {Values(a), Values(b)}, "12"), 0,
      "JointHist");
  EXPECT_NEAR(a.NMI(b, bins),
              reference::Compute("nmi", {Values(a), Values(b)}, "12").at(0),
              1e-12);

  EXPECT_NEAR(a.NMI(a, bins), 2, 1e-10);
  Volume c;
  c.InitMemory(9, 8, 6);
  EXPECT_EQ(a.NMI(c, bins), -1e8);
  EXPECT_FALSE(a.JointHist(h, c, bins));
  // 50000 * 50000 exceeds the int limit 2147483647, so the size must be refused; NMI passes that
  // refusal on as -1e8.
  EXPECT_FALSE(a.JointHist(h, b, 50000));  // 2.5e9 entries
  EXPECT_EQ(a.NMI(b, 50000), -1e8);
}

}  // namespace
