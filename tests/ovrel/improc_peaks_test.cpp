// The T1 peak finder on histograms built from known bumps.
#include <gtest/gtest.h>

#include <cmath>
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
