// Volume core: sizing and buffer reuse, assignment, flips, statistics, line
// access and sub-volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "ovrel/ovrelvolume.h"

namespace {

// A volume filled with 0, 1, 2, ... in storage order.
void Ramp(Volume& v, int nx, int ny, int nz) {
  v.InitMemory(nx, ny, nz);
  for (int i = 0; i < v.nvox; ++i) v.data[i] = i;
}

std::vector<double> Values(const Volume& v) {
  return std::vector<double>(v.data, v.data + v.nvox);
}

TEST(VolumeCore, InitMemoryReuseRules) {
  Volume v;
  EXPECT_EQ(v.nvox, 0);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_FALSE(v.hasVoxelSize);

  Ramp(v, 4, 2, 1);
  double* buf = v.data;
  v.InitMemory(4, 2, 1);  // same dimensions: values kept
  EXPECT_EQ(v.data, buf);
  EXPECT_EQ(Values(v), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

  v.InitMemory(2, 4, 1);  // same count: buffer kept, values zeroed
  EXPECT_EQ(v.data, buf);
  EXPECT_EQ(v.nx, 2);
  EXPECT_EQ(v.ny, 4);
  EXPECT_EQ(Values(v), std::vector<double>(8, 0.0));

  v.InitMemory(3, 3, 3);
  EXPECT_EQ(v.nvox, 27);
  EXPECT_EQ(Values(v), std::vector<double>(27, 0.0));

  // Impossible sizes are refused before anything changes.
  EXPECT_THROW(v.InitMemory(-1, 2, 3), std::bad_alloc);
  EXPECT_THROW(v.InitMemory(2000, 2000, 2000), std::bad_alloc);
  EXPECT_EQ(v.nvox, 27);
  EXPECT_EQ(v.nx, 3);
}

TEST(VolumeCore, AssignmentIsDeepAndCopiesVoxelSize) {
  Volume a, b;
  Ramp(a, 3, 2, 2);
  a.dx = 1.5;
  a.dy = 2;
  a.dz = 3;
  a.hasVoxelSize = true;
  b = a;
  EXPECT_NE(b.data, a.data);
  EXPECT_EQ(Values(b), Values(a));
  EXPECT_EQ(b.nx, 3);
  EXPECT_EQ(b.nz, 2);
  EXPECT_TRUE(b.hasVoxelSize);
  EXPECT_EQ(b.dx, 1.5);
  a.data[0] = 99;
  EXPECT_EQ(b.data[0], 0);
  b = b;  // self-assignment leaves it as it is
  EXPECT_EQ(Values(b)[5], 5);
}

TEST(VolumeCore, FlipAxes) {
  struct Case {
    int nx, ny, nz, axis;
    std::vector<double> expect;
  };
  const std::vector<Case> cases = {
      {3, 1, 1, 1, {2, 1, 0}},
      {4, 1, 1, 1, {3, 2, 1, 0}},
      {2, 1, 1, 2, {0, 1}},              // ny = 1: unchanged
      {2, 3, 1, 2, {4, 5, 2, 3, 0, 1}},  // rows reversed
      {2, 1, 3, 3, {4, 5, 2, 3, 0, 1}},  // slices reversed
      {2, 2, 2, 1, {1, 0, 3, 2, 5, 4, 7, 6}},
      {2, 2, 2, 4, {0, 1, 2, 3, 4, 5, 6, 7}},  // unknown axis: unchanged
  };
  for (const Case& c : cases) {
    Volume v;
    Ramp(v, c.nx, c.ny, c.nz);
    v.Flip(c.axis);
    EXPECT_EQ(Values(v), c.expect)
        << c.nx << "x" << c.ny << "x" << c.nz << " axis " << c.axis;
    v.Flip(c.axis);
    Volume r;
    Ramp(r, c.nx, c.ny, c.nz);
    EXPECT_EQ(Values(v), Values(r)) << "flipping twice restores";
  }
}

TEST(VolumeCore, StatsMinMaxAndFirstIndices) {
  Volume v;
  v.InitMemory(5, 1, 1);
  const double vals[] = {5, 1, 9, 1, 9};
  std::copy(vals, vals + 5, v.data);
  Matrix m;
  v.Stats(m);
  ASSERT_EQ(m.Nrows(), 2);
  ASSERT_EQ(m.Ncols(), 2);
  EXPECT_EQ(m(1, 1), 1);
  EXPECT_EQ(m(1, 2), 1);
  EXPECT_EQ(m(2, 1), 9);
  EXPECT_EQ(m(2, 2), 2);

  v.data[3] = std::numeric_limits<double>::quiet_NaN();  // a NaN never wins
  v.Stats(m);
  EXPECT_EQ(m(1, 1), 1);
  EXPECT_EQ(m(2, 1), 9);

  Volume one;
  one.InitMemory(1, 1, 1);
  one.data[0] = -4;
  one.Stats(m);
  EXPECT_EQ(m(1, 1), -4);
  EXPECT_EQ(m(2, 1), -4);
  EXPECT_EQ(m(1, 2), 0);
  EXPECT_EQ(m(2, 2), 0);

  Volume empty;  // no voxels: zeros instead of a read through a null buffer
  empty.Stats(m);
  EXPECT_EQ(m(1, 1), 0);
  EXPECT_EQ(m(2, 1), 0);
}

TEST(VolumeCore, Get1DSet1DAlongEachAxis) {
  Volume v;
  Ramp(v, 2, 2, 3);
  double line[3] = {-1, -1, -1};
  v.Get1D(line, 1, 1, 99, 3);  // coordinate along the axis is ignored
  EXPECT_EQ(std::vector<double>(line, line + 3),
            (std::vector<double>{3, 7, 11}));
  v.Get1D(line, 0, 1, 2, 1);
  EXPECT_EQ(std::vector<double>(line, line + 2), (std::vector<double>{10, 11}));
  v.Get1D(line, 1, 0, 1, 2);
  EXPECT_EQ(std::vector<double>(line, line + 2), (std::vector<double>{5, 7}));

  const double put[3] = {-1, -2, -3};
  v.Set1D(const_cast<double*>(put), 0, 1, 0, 3);
  EXPECT_EQ(v.data[2], -1);
  EXPECT_EQ(v.data[6], -2);
  EXPECT_EQ(v.data[10], -3);

  // A line outside the volume is neither read nor written.
  double keep[3] = {42, 42, 42};
  v.Get1D(keep, 0, 5, 0, 1);
  v.Set1D(keep, 0, 0, -1, 2);
  EXPECT_EQ(keep[0], 42);
  EXPECT_EQ(v.data[0], 0);
}

TEST(VolumeCore, InitRangeFillsOnlyUnsetAxes) {
  Volume v;
  v.InitMemory(10, 4, 1);
  Range3 r{{-1, 5}, {0, 100}, {-1, -1}};
  v.InitRange(r);
  EXPECT_EQ(r.x.lo, 0);
  EXPECT_EQ(r.x.hi, 9);
  EXPECT_EQ(r.y.lo, 0);
  EXPECT_EQ(r.y.hi, 100);
  EXPECT_EQ(r.z.lo, 0);
  EXPECT_EQ(r.z.hi, 0);
  Range3 n{{std::nan(""), 2}, {1, 2}, {1, 2}};
  v.InitRange(n);
  EXPECT_EQ(n.x.hi, 9);
}

TEST(VolumeCore, SubVolumeBoxesAndVoxelSize) {
  Volume v;
  Ramp(v, 4, 3, 2);
  v.dx = 1;
  v.dy = 2;
  v.dz = 3;

  Volume all;
  Range3 unset{{-1, -1}, {-1, -1}, {-1, -1}};
  v.SubVolume(all, unset);
  EXPECT_EQ(Values(all), Values(v));
  EXPECT_TRUE(all.hasVoxelSize);
  EXPECT_EQ(all.dz, 3);

  Volume col;
  Range3 r{{2, 2}, {-1, -1}, {1, 1}};
  v.SubVolume(col, r);
  EXPECT_EQ(col.nx, 1);
  EXPECT_EQ(col.ny, 3);
  EXPECT_EQ(col.nz, 1);
  EXPECT_EQ(Values(col), (std::vector<double>{14, 18, 22}));

  Volume own;
  own.dx = own.dy = own.dz = 7;
  own.hasVoxelSize = true;
  Range3 box{{1, 2.4}, {0.6, 1.4}, {0, 1}};  // bounds round to 1..2, 1..1, 0..1
  v.SubVolume(own, box);
  EXPECT_EQ(own.dx, 7);
  EXPECT_EQ(Values(own), (std::vector<double>{5, 6, 17, 18}));

  // A box reaching past the volume copies what lies inside and leaves the
  // rest 0 instead of reading beyond the buffer.
  Volume wide;
  Range3 past{{2, 5}, {2, 2}, {1, 1}};
  v.SubVolume(wide, past);
  EXPECT_EQ(Values(wide), (std::vector<double>{22, 23, 0, 0}));

  // Extracting into itself works on a copy.
  Range3 self{{1, 1}, {1, 1}, {-1, -1}};
  v.SubVolume(v, self);
  EXPECT_EQ(Values(v), (std::vector<double>{5, 17}));
}

TEST(VolumeCore, Swap4ReversesBytes) {
  char b[4] = {1, 2, 3, 4};
  Volume::Swap4(b);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[1], 3);
  EXPECT_EQ(b[2], 2);
  EXPECT_EQ(b[3], 1);
}

TEST(VolumeCore, GetSlicesRowsAndColumns) {
  Volume v;
  Ramp(v, 3, 2, 2);
  Matrix* s = v.GetSlices();
  EXPECT_EQ(s[1].Nrows(), 2);
  EXPECT_EQ(s[1].Ncols(), 3);
  EXPECT_EQ(s[1](2, 3), 11);  // voxel (2, 1, 1)
  EXPECT_EQ(s[0](1, 2), 1);
  delete[] s;
}

}  // namespace
