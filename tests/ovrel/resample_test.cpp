// The interpolators on small volumes, where the edges are most of the
// volume: every method gives each voxel's own value at its centre (cubic
// through its B-spline coefficients, also on axes of one and two voxels),
// and points beyond the voxel centres' box are 0 and counted.
#include "ovrel/resample.h"

#include <gtest/gtest.h>

#include <vector>

#include "ovrel/ovrelvolume.h"

namespace {

void Fill(Volume& v, int nx, int ny, int nz) {
  v.InitMemory(nx, ny, nz);
  for (int i = 0; i < v.nvox; ++i) v.data[i] = (i * 37 % 11) - 3.5 + 0.25 * i;
}

long Sample(Interpolation method, const Volume& v,
            const std::vector<double>& ijk, std::vector<double>& out) {
  out.assign(ijk.size() / 3, -1);
  switch (method) {
    case Interpolation::kNearest:
      return SampleNearest(v, ijk.data(), out.size(), out.data());
    case Interpolation::kLinear:
      return SampleLinear(v, ijk.data(), out.size(), out.data());
    case Interpolation::kCubic:
      break;
  }
  return SampleCubic(v, ijk.data(), out.size(), out.data());
}

TEST(Resample, EveryMethodGivesTheVoxelsAtTheirCentres) {
  const int sizes[][3] = {{1, 1, 1}, {2, 3, 1}, {5, 4, 3}, {7, 2, 6}};
  for (const auto& n : sizes)
    for (Interpolation method :
         {Interpolation::kNearest, Interpolation::kLinear,
          Interpolation::kCubic}) {
      Volume v, c;
      Fill(v, n[0], n[1], n[2]);
      c = v;
      if (method == Interpolation::kCubic) PrefilterCubic(c);
      std::vector<double> ijk;
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x)
            ijk.insert(ijk.end(), {1.0 * x, 1.0 * y, 1.0 * z});
      std::vector<double> out;
      EXPECT_EQ(Sample(method, c, ijk, out), 0);
      for (int i = 0; i < v.nvox; ++i)
        EXPECT_NEAR(out[i], v.data[i], 1e-9)
            << InterpolationName(method) << " " << n[0] << "x" << n[1] << "x"
            << n[2] << " voxel " << i;
    }
}

TEST(Resample, PointsBeyondTheCentresAreZeroAndCounted) {
  Volume v;
  Fill(v, 4, 3, 2);
  // Within the tolerance of the box, then just beyond it, on each axis.
  const std::vector<double> ijk = {-0.0005, 0, 0,  3.0005, 2,   1,
                                   -0.01,   1, 1,  1,      3.2, 0,
                                   1,       1, -1, 2.5,    1.5, 0.5};
  for (Interpolation method : {Interpolation::kNearest, Interpolation::kLinear,
                               Interpolation::kCubic}) {
    std::vector<double> out;
    EXPECT_EQ(Sample(method, v, ijk, out), 3) << InterpolationName(method);
    EXPECT_NE(out[0], 0);
    EXPECT_NE(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], 0);
    EXPECT_NE(out[5], 0);
  }
}

TEST(Resample, NamesAreTheOptionsValues) {
  Interpolation m;
  for (const char* name : {"nearest", "linear", "cubic"}) {
    ASSERT_TRUE(ParseInterpolation(name, m));
    EXPECT_STREQ(InterpolationName(m), name);
  }
  EXPECT_FALSE(ParseInterpolation("Linear", m));
  EXPECT_FALSE(ParseInterpolation("", m));
}

}  // namespace
