// Histogram building, trimming and peak sorting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ovrel/ovrelImProc.h"

namespace {

using Peak = HistogramAnalysis::PEAK;

void Fill(Volume& v, const std::vector<double>& values) {
  v.InitMemory(static_cast<int>(values.size()), 1, 1);
  for (size_t i = 0; i < values.size(); ++i) v.data[i] = values[i];
}

std::vector<std::pair<double, double>> RowsOf(const Matrix& h) {
  std::vector<std::pair<double, double>> rows;
  for (int r = 1; r <= h.Nrows(); ++r) rows.push_back({h(r, 1), h(r, 2)});
  return rows;
}

using Rows = std::vector<std::pair<double, double>>;

TEST(Histogram, RowsPerRoundedIntensityWithEmptyRowsZero) {
  struct Case {
    std::vector<double> values;
    Rows expected;
  } cases[] = {
      {{0, 0, 2}, {{2, 0}, {0, 0}, {1, 2}}},
      {{-0.7, 0.4}, {{2, 0}}},  // both round to 0
      // trunc(v + 0.5) rounds toward zero: -2.6 -> -2, -1.4 -> 0.
      {{-2.6, -1.4, 1.5}, {{1, -2}, {0, 0}, {1, 0}, {0, 0}, {1, 2}}},
      // NaN falls into no row; the others still count.
      {{1, std::numeric_limits<double>::quiet_NaN(), 3},
       {{1, 1}, {0, 0}, {1, 3}}},
  };
  for (const Case& c : cases) {
    Volume v;
    Fill(v, c.values);
    Matrix h;
    HistogramAnalysis::Histogram(h, v, 1.0);
    EXPECT_EQ(RowsOf(h), c.expected) << "first value " << c.values[0];
  }
}

TEST(Histogram, FractionTakesTheCentralBox) {
  // 10 voxels per axis, frac 0.8: indices trunc(2.5) = 2 ... trunc(8.5) = 8.
  Volume v;
  v.InitMemory(10, 10, 10);
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        const bool inside =
            x >= 2 && x <= 8 && y >= 2 && y <= 8 && z >= 2 && z <= 8;
        v.data[(z * 10 + y) * 10 + x] = inside ? 5 : 9;
      }
  Matrix h;
  HistogramAnalysis::Histogram(h, v, 0.8);
  EXPECT_EQ(RowsOf(h), (Rows{{343, 5}}));
}

// The central box is the one SubVolume copies: inside the volume it is read
// where it lies; a box reaching past the volume (padded with zeros), an
// empty one and a NaN fraction (the whole volume) go through the copy.
TEST(Histogram, FractionHistogramIsThatOfTheSubVolume) {
  Volume v;
  v.InitMemory(9, 7, 5);
  for (int i = 0; i < v.nvox; ++i)
    v.data[i] = 3 + (i * 37) % 23 + 0.25 * (i % 3);
  v.data[0] = -1;  // the lowest value, outside every central box
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double frac : {0.8, 0.6, 0.5, 1.3, 0.3, nan}) {
    Range3 r;
    Range1* axes[3] = {&r.x, &r.y, &r.z};
    const int len[3] = {v.nx, v.ny, v.nz};
    for (int a = 0; a < 3; ++a) {
      axes[a]->lo = std::trunc(len[a] * (1 - frac) + 0.5);
      axes[a]->hi = std::trunc(len[a] * frac + 0.5);
    }
    Volume box;
    v.SubVolume(box, r);
    Matrix want, got;
    HistogramAnalysis::Histogram(want, box, 1.0);
    HistogramAnalysis::Histogram(got, v, frac);
    EXPECT_EQ(RowsOf(got), RowsOf(want)) << "frac " << frac;
  }
}

TEST(Histogram, UnrepresentableRangeGivesNoRows) {
  Volume v;
  Fill(v, {0, 1e300});
  Matrix h;
  HistogramAnalysis::Histogram(h, v, 1.0);
  EXPECT_EQ(h.Nrows(), 0);
  v.data[1] = std::numeric_limits<double>::infinity();
  HistogramAnalysis::Histogram(h, v, 1.0);
  EXPECT_EQ(h.Nrows(), 0);
}

TEST(Histogram4D, FramesInTheHalfOpenRangeTogether) {
  Volume* frames = new Volume[3];
  Fill(frames[0], {100});  // outside the range, must not widen it
  Fill(frames[1], {1, 2});
  Fill(frames[2], {2, 4});
  Matrix h;
  HistogramAnalysis::Histogram4D(h, frames, 1, 3);
  EXPECT_EQ(RowsOf(h), (Rows{{1, 1}, {2, 2}, {0, 0}, {1, 4}}));
  delete[] frames;
}

TEST(HistFilter, CutsTheUpperTailHoldingOnePercentOfTheVoxels) {
  struct Case {
    Rows in;
    int kept;
  } cases[] = {
      // 16 voxels, T = 0.16: the last row exceeds it.
      {{{10, 0}, {5, 1}, {1, 2}}, 3},
      // 1012 voxels, T = 10.12: rows 5 to 3 add 2, row 2 makes 12 and stays.
      {{{1000, 0}, {10, 1}, {0, 0}, {1, 3}, {1, 4}}, 2},
      // Nothing but empty rows: no row exceeds T = 0.
      {{{0, 0}, {0, 0}}, 0},
      // High intensities do not count as voxels: 200 voxels, T = 2, so the
      // top two rows (2 voxels) go.  Adding the intensities (40,006) to T
      // trimmed every row.
      {{{100, 10000}, {98, 10001}, {1, 10002}, {1, 10003}}, 2},
  };
  for (const Case& c : cases) {
    Matrix h(static_cast<int>(c.in.size()), 2);
    for (size_t r = 0; r < c.in.size(); ++r) {
      h(r + 1, 1) = c.in[r].first;
      h(r + 1, 2) = c.in[r].second;
    }
    HistogramAnalysis::HistFilter(h);
    Rows expected(c.in.begin(), c.in.begin() + c.kept);
    EXPECT_EQ(RowsOf(h), expected) << "rows " << c.in.size();
  }
}

TEST(SortPeaks, ByStrengthDescendingAndBackByOrder) {
  Peak p[3] = {{1, 10, 9, 11, 0}, {3, 20, 19, 21, 1}, {2, 30, 29, 31, 2}};
  HistogramAnalysis::SortPeaks(p, HistogramAnalysis::CompareVal, 3, true);
  EXPECT_EQ(p[0].val, 3);
  EXPECT_EQ(p[1].val, 2);
  EXPECT_EQ(p[2].val, 1);
  EXPECT_EQ(p[0].pos, 20);  // every field moves with its peak
  EXPECT_EQ(p[0].start, 19);
  HistogramAnalysis::SortPeaks(p, HistogramAnalysis::CompareOrd, 3, false);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(p[k].ord, k);
    EXPECT_EQ(p[k].pos, 10 * (k + 1));
  }
}

TEST(SortPeaks, ComparatorsAreThreeWay) {
  Peak a{1, 0, 0, 0, 5}, b{2, 0, 0, 0, 5};
  EXPECT_EQ(HistogramAnalysis::CompareVal(a, b), -1);
  EXPECT_EQ(HistogramAnalysis::CompareVal(b, a), 1);
  EXPECT_EQ(HistogramAnalysis::CompareVal(a, a), 0);
  EXPECT_EQ(HistogramAnalysis::CompareOrd(a, b), 0);
}

}  // namespace
