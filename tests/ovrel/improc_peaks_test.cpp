// The T1 peak finder on histograms built from known bumps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ovrel/ovrelImProc.h"

namespace {

using Peak = HistogramAnalysis::PEAK;

// Rows 0 ... n-1 (intensity = row index), counts the sum of Gaussian bumps
// (centre, width, height).
struct Bump {
  double centre, width, height;
};

Matrix Bumps(int n, const std::vector<Bump>& bumps) {
  Matrix h(n, 2);
  for (int r = 1; r <= n; ++r) {
    const double x = r - 1;
    double c = 0;
    for (const Bump& b : bumps)
      c += b.height * std::exp(-0.5 * std::pow((x - b.centre) / b.width, 2));
    h(r, 1) = std::round(c);
    h(r, 2) = h(r, 1) > 0 ? x : 0;
  }
  return h;
}

TEST(Histmax_T1, FourSeparatedBumpsGiveTheFourClasses) {
  // A faint bright bump above WM (fat, vessels) carries the 1 % that the
  // trimming drops, so the WM bump keeps its top.
  Matrix h = Bumps(300, {{10, 3, 4000},
                         {50, 6, 1500},
                         {100, 7, 3000},
                         {150, 6, 3500},
                         {220, 10, 300}});
  Peak out[4];
  HistogramAnalysis::Histmax_T1(h, out);
  EXPECT_LT(out[0].pos, 25);
  const int expected[4] = {0, 50, 100, 150};
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      EXPECT_NEAR(out[k].pos, expected[k], 5) << "class " << k;
    }
    EXPECT_LE(out[k].start, out[k].pos);
    EXPECT_GE(out[k].end, out[k].pos);
  }
  EXPECT_LT(h.Nrows(), 240);  // trimmed in place
}

TEST(Histmax_T1, ThreePeaksLeaveBackgroundToTheRepair) {
  Matrix h = Bumps(180, {{50, 6, 1500}, {100, 7, 3000}, {150, 6, 3500}});
  Peak out[4];
  HistogramAnalysis::Histmax_T1(h, out);
  EXPECT_NEAR(out[1].pos, 50, 2);
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].end, out[1].start / 3);
  EXPECT_EQ(out[0].pos, out[1].pos / 3);
}

TEST(Histmax_T1, WideLastRunIsSplitIntoGreyAndWhite) {
  // One broad bump: its run is wider than n / 3.5 rows.
  Matrix h = Bumps(160, {{6, 2, 3000}, {95, 30, 2000}});
  Peak out[4];
  HistogramAnalysis::Histmax_T1(h, out);
  const double s = out[2].start, d = out[3].end;
  ASSERT_LT(h.Nrows() / (d - s), 3.5);
  EXPECT_DOUBLE_EQ(out[2].end, s + (d - s) / 3);
  EXPECT_DOUBLE_EQ(out[3].start, d - (d - s) / 3);
  EXPECT_EQ(out[2].pos,
            static_cast<int>(std::trunc((out[2].end + s) * 0.5 + 0.5)));
  EXPECT_EQ(out[3].pos,
            static_cast<int>(std::trunc((out[3].start + d) * 0.5 + 0.5)));
  EXPECT_EQ(out[2].val, out[3].val);
  EXPECT_EQ(out[2].ord, out[3].ord);
}

TEST(Histmax_T1, CsfOutOfRatioMovesToHalfTheGreyPosition) {
  // CSF just above the background: the run below GM lies far under a
  // quarter of the GM position.
  Matrix h = Bumps(300, {{10, 3, 4000},
                         {20, 3, 1500},
                         {101, 7, 3000},
                         {150, 6, 3500},
                         {220, 10, 300}});
  Peak out[4];
  HistogramAnalysis::Histmax_T1(h, out);
  EXPECT_NEAR(out[2].pos, 101, 2);
  EXPECT_EQ(out[1].pos, static_cast<int>(std::trunc(out[2].pos * 0.5 + 0.5)));
  EXPECT_DOUBLE_EQ(out[1].end, out[1].pos + 0.1 * out[3].end);
  EXPECT_DOUBLE_EQ(out[1].start, out[1].pos - 0.1 * out[3].end);
}

// A brain-like histogram (background, CSF, GM, WM) at an intensity scale:
// rows 0 ... 160*scale, every row filled (a dithered volume).
Matrix Brain(double scale, const std::vector<Bump>& extra = {}) {
  std::vector<Bump> bumps = {
      {8, 3, 4000}, {40, 6, 600}, {85, 8, 3000}, {115, 6, 3200}};
  bumps.insert(bumps.end(), extra.begin(), extra.end());
  const int n = static_cast<int>(160 * scale);
  Matrix h(n, 2);
  for (int r = 1; r <= n; ++r) {
    const double x = (r - 1) / scale;
    double c = 0;
    for (const Bump& b : bumps)
      c += b.height * std::exp(-0.5 * std::pow((x - b.centre) / b.width, 2));
    h(r, 1) = c / scale + 1;
    h(r, 2) = r - 1;
  }
  return h;
}

TEST(Histmax_T1, PeaksFollowTheIntensityScale) {
  // At x30 a 12-bit range, at x300 values up to 48,000: the same four
  // classes at the scaled positions (the long histograms are searched in
  // bins).
  Matrix h1 = Brain(1);
  Peak at1[4];
  HistogramAnalysis::Histmax_T1(h1, at1);
  const double expected[4] = {8, 40, 85, 115};
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(at1[k].pos, expected[k], 8) << k;
  for (double scale : {30.0, 300.0}) {
    Matrix h = Brain(scale);
    Peak out[4];
    HistogramAnalysis::Histmax_T1(h, out);
    for (int k = 1; k < 4; ++k) {
      EXPECT_NEAR(out[k].pos / scale, at1[k].pos, 8)
          << "x" << scale << " " << k;
      EXPECT_NEAR(out[k].start / scale, at1[k].start, 8) << "x" << scale;
      EXPECT_NEAR(out[k].end / scale, at1[k].end, 8) << "x" << scale;
    }
  }
}

TEST(Histmax_T1, CountingNoiseOfAFineScaleSplitsNoMode) {
  // The histogram of a real skull-stripped brain (the central box of
  // ch2bet, smoothed) under a left-right ramp of +-20 %: grey and white
  // matter are one mode, the counts between them never dipping by 3 %, so
  // the search merges them and splits the run into its thirds.  At x30 and
  // x300 each row's voxels spread over 30 or 300 rows, each of which holds
  // its share with the noise of counting (a standard deviation of the
  // share's square root; the rows of one x1 row keep its total).  Searched
  // in about 500 bins, the count peaks and dips of single bins made dips of
  // a few per cent out of that noise, so grey and white matter stayed two
  // runs and white matter started at 94 where x1 starts it at 99.
  const std::vector<double> x1 = {
      217397, 11041, 3642,  670,   741,   1368,  3032,  4063,  3555,  2057,
      1577,   1654,  1923,  2406,  2210,  1715,  1579,  1362,  1193,  1148,
      1006,   958,   882,   564,   332,   256,   242,   301,   1026,  2359,
      3068,   3032,  2713,  2684,  2578,  2547,  2303,  2215,  2278,  2018,
      2200,   2200,  2271,  2311,  2497,  2521,  2685,  2942,  3101,  3202,
      3342,   3556,  3740,  4010,  4093,  4392,  4483,  4900,  5134,  5363,
      5798,   6053,  6469,  6901,  7330,  7826,  8180,  9146,  9514,  10370,
      11261,  12410, 13497, 14939, 16182, 16957, 17909, 18940, 19850, 20283,
      20857,  20986, 21440, 21929, 22084, 22106, 22305, 22262, 22642, 22632,
      22389,  22551, 22457, 22448, 22803, 22902, 23014, 23422, 23879, 24457,
      25794,  26482, 27879, 29576, 31016, 30333, 29734, 28684, 26305, 21842,
      18202,  16299, 14759, 14048, 13689, 13499, 13662, 14662, 16622, 17687,
      16416,  15517, 14898, 13934, 13089, 11405, 9009,  6074};
  std::mt19937 random(1);
  auto at = [&](int scale) {
    const int n = static_cast<int>(x1.size()) * scale;
    Matrix h(n, 2);
    std::vector<double> noise(scale);
    for (int g = 0; g < static_cast<int>(x1.size()); ++g) {
      const double c = x1[g] / scale;
      // Uniform deviates of the share's standard deviation, less their mean.
      double mean = 0;
      for (double& e : noise) {
        e = (random() / 4294967296.0 * 2 - 1) * std::sqrt(3 * c);
        mean += e / scale;
      }
      for (int j = 0; j < scale; ++j) {
        const int r = g * scale + j + 1;
        h(r, 1) =
            scale == 1 ? c : std::max(0.0, std::round(c + noise[j] - mean));
        h(r, 2) = r - 1;
      }
    }
    Peak out[4];
    HistogramAnalysis::Histmax_T1(h, out);
    return std::vector<Peak>(out, out + 4);
  };
  const std::vector<Peak> ref = at(1);
  ASSERT_EQ(ref[2].val, ref[3].val);  // one run, split
  for (int scale : {30, 300}) {
    const std::vector<Peak> out = at(scale);
    EXPECT_EQ(out[2].val, out[3].val) << "x" << scale;
    EXPECT_DOUBLE_EQ(out[2].end - out[2].start, out[3].end - out[3].start)
        << "x" << scale;
    for (int k = 2; k < 4; ++k) {
      EXPECT_NEAR(out[k].pos / scale, ref[k].pos, 3)
          << "x" << scale << " " << k;
      EXPECT_NEAR(out[k].start / scale, ref[k].start, 3) << "x" << scale;
    }
  }
}

TEST(Histmax_T1, FlanksAndShouldersAreNoWhiteMatter) {
  // Runs of downward curvature that hold no tissue peak: WM spread by a
  // field with a shoulder on its upper flank (the counts fall through it
  // without a dip), and a small bright bump above WM (fat, vessels).  Each
  // would take the WM slot and push GM and WM down a class.
  struct Case {
    const char* what;
    std::vector<Bump> extra;
  } cases[] = {
      {"shoulder", {{128, 3, 1500}}},
      {"small bright bump", {{150, 3, 400}}},
  };
  for (const Case& c : cases) {
    Matrix h = Brain(1, c.extra);
    Peak out[4];
    HistogramAnalysis::Histmax_T1(h, out);
    EXPECT_NEAR(out[2].pos, 85, 6) << c.what;
    EXPECT_NEAR(out[3].pos, 115, 6) << c.what;
  }
}

TEST(HistmaxKeepTissueRuns, DropsNegligibleAndFlankRunsAndMergesShallowDips) {
  // Counts per row given directly; runs as the walk would find them.
  auto rows = [](const std::vector<double>& counts) {
    Matrix h(static_cast<int>(counts.size()), 2);
    for (int r = 1; r <= h.Nrows(); ++r) {
      h(r, 1) = counts[r - 1];
      h(r, 2) = r - 1;
    }
    return h;
  };
  auto run = [](double start, double end, double val) {
    return Peak{val, static_cast<int32_t>(start), start, end, 0};
  };
  // Rows 0-4 a peak at 2, rows 5-9 a deep dip, rows 10-14 a peak at 12,
  // rows 15-19 a flank falling from it, row 20 a sliver of 2 voxels.
  Matrix h = rows({5,  40,  90, 40, 5,  1,  0,  0,  0,  1, 10,
                   60, 100, 60, 58, 57, 56, 55, 50, 40, 2});
  Peak table[20];
  table[0] = run(0, 4, 5);
  table[1] = run(10, 14, 6);
  table[2] = run(15, 19, 2);  // the upper flank: counts peak at its start
  table[3] = run(20, 20, 1);  // 2 of ~700 voxels
  const int n = HistogramAnalysis::KeepTissueRuns(h, table, 4);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(table[0].start, 0);
  EXPECT_EQ(table[1].start, 10);
  EXPECT_EQ(table[1].end, 14);
  EXPECT_EQ(table[1].ord, 1);
  EXPECT_EQ(table[2].ord, -1);  // unset

  // Two runs whose count peaks (100 and 99) are joined at 97 or more are
  // one mode; a dip to 60 keeps them apart.
  for (double dip : {97.0, 60.0}) {
    Matrix g = rows({10, 60, 100, 99, dip, 98, 99, 60, 10});
    Peak t[20] = {run(1, 3, 3), run(5, 7, 4)};
    const int m = HistogramAnalysis::KeepTissueRuns(g, t, 2);
    if (dip == 97) {
      ASSERT_EQ(m, 1);
      EXPECT_EQ(t[0].start, 1);
      EXPECT_EQ(t[0].end, 7);
      EXPECT_EQ(t[0].val, 4);
    } else {
      EXPECT_EQ(m, 2);
    }
  }
}

TEST(Histmax_T1, ShortOrSparseHistogramsDoNotThrow) {
  // Windows of fewer than three distinct intensities cannot hold a
  // parabola: short histograms and ones with every other row empty.
  std::vector<Matrix> cases;
  for (int n : {1, 2, 5, 9, 15}) cases.push_back(Bumps(n, {{n / 2.0, 2, 50}}));
  Matrix sparse = Bumps(120, {{30, 8, 900}, {80, 8, 900}});
  for (int r = 2; r <= sparse.Nrows(); r += 2) sparse(r, 1) = sparse(r, 2) = 0;
  cases.push_back(sparse);
  Matrix empty(0, 2);
  cases.push_back(empty);
  for (Matrix& h : cases) {
    Peak out[4];
    const int rows = h.Nrows();
    EXPECT_NO_THROW(HistogramAnalysis::Histmax_T1(h, out)) << rows << " rows";
    for (const Peak& p : out)
      EXPECT_FALSE(std::isnan(p.start) || std::isnan(p.end));
  }
}

}  // namespace
