// The polynomial and the expectation-maximisation gain field corrections on
// a phantom with a known field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ovrel/ovrelImProc.h"
#include "tests/common/testkit.h"
#include "tests/ovrel/improc_phantom.h"

namespace {

constexpr int kN = 40;

// Every test starts from the settings of a fresh process, except that the
// per-iteration label file goes nowhere unless the test asks for it.
class CorrectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GFC::m_iter_limit = 5;
    GFC::m_bStripped = false;
    GFC::m_szIterSeg[0] = '\0';
  }
  void TearDown() override {
    GFC::m_bStripped = false;
    std::strcpy(GFC::m_szIterSeg, "D:/test/seg");
  }
};

void FieldVolume(int n, const phantom::Field& f, Volume& out) {
  out.InitMemory(n, n, n);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) out.data[(z * n + y) * n + x] = f(x, y, z);
}

// Sample coefficient of variation of img over the voxels of one label.
double CV(const Volume& img, const Volume& labels, double label) {
  double s = 0, q = 0, n = 0;
  for (int i = 0; i < img.nvox; ++i)
    if (labels.data[i] == label) {
      s += img.data[i];
      q += img.data[i] * img.data[i];
      n += 1;
    }
  const double m = s / n;
  return std::sqrt(q / n - m * m) / m;
}

// The share of the phantom's grey and white matter voxels whose label seg
// keeps; `brain` receives the phantom's brain (1 where the label is above
// background).
double TissueAgreement(const Volume& labels, const Volume& seg, Volume& brain) {
  brain = labels;
  int agree = 0, tissue = 0;
  for (int i = 0; i < brain.nvox; ++i) {
    brain.data[i] = labels.data[i] > 1;
    if (labels.data[i] > 2) {
      ++tissue;
      agree += seg.data[i] == labels.data[i];
    }
  }
  return static_cast<double>(agree) / tissue;
}

bool AllFinite(const Volume& v) {
  for (int i = 0; i < v.nvox; ++i)
    if (!std::isfinite(v.data[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Polynomial gain field

TEST_F(CorrectTest, SolveForClassFitsAConstantRatio) {
  Volume img, labels, ratio, weight;
  phantom::Make(kN, img, labels, nullptr);
  ratio.InitMemory(kN, kN, kN);
  weight.InitMemory(kN, kN, kN);
  std::fill(ratio.data, ratio.data + ratio.nvox, 1.0);
  std::fill(weight.data, weight.data + weight.nvox, 1.0);
  GFC gfc;
  ColumnVector coef;
  gfc.SolveForClass(ratio, weight, labels, 3, coef);
  ASSERT_EQ(coef.Nrows(), GFC::m_szBasis);
  for (int t = 1; t <= 9; ++t) EXPECT_NEAR(coef(t), 0, 1e-9) << "term " << t;
  EXPECT_NEAR(coef(10), 1, 1e-9);
}

TEST_F(CorrectTest, PolyfitRemovesMostOfAQuadraticField) {
  Volume img, labels, out, fit, truth;
  // Low noise, so that the field dominates the spread within a class.
  phantom::Make(kN, img, labels, phantom::Quadratic(kN), 1.0);
  FieldVolume(kN, phantom::Quadratic(kN), truth);
  GFC gfc;
  testkit::Captured stdout_(1);
  const double score = gfc.Correct_polyfit(img, out, labels, fit);
  const std::string text = stdout_.Take();
  EXPECT_NE(text.find("\nmin_r: 0.4000 min_g: 0.1000"), std::string::npos);
  EXPECT_NE(text.find("\nGM_sol: "), std::string::npos);
  EXPECT_NE(text.find("\nAVG_sol:"), std::string::npos);
  EXPECT_NE(text.find("\ndCSF: "), std::string::npos);
  EXPECT_LT(score, 0);
  EXPECT_DOUBLE_EQ(score, 0.5 * gfc.m_dCV[1] + gfc.m_dCV[2]);
  EXPECT_FALSE(gfc.m_bNewGrad);
  EXPECT_LT(CV(out, labels, 4), 0.6 * CV(img, labels, 4));
  Volume brain;
  brain = labels;
  for (int i = 0; i < brain.nvox; ++i) brain.data[i] = labels.data[i] > 2;
  EXPECT_GT(phantom::Correlation(fit, truth, brain), 0.95);
}

TEST_F(CorrectTest, PolyfitSearchProbesTheGoldenSectionPoints) {
  Volume img, labels, out, fit;
  phantom::Make(kN, img, labels, phantom::Quadratic(kN));
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_polyfit_iter(img, out, labels, fit);
  std::vector<double> probes;
  std::vector<double> scores;  // y1, y2 of every iteration
  for (const std::string& line : testkit::Lines(stdout_.Take())) {
    if (line.rfind("min_r: ", 0) == 0)
      probes.push_back(std::stod(line.substr(7)));
    if (line.rfind("y1=", 0) == 0 || line.rfind("y2=", 0) == 0)
      scores.push_back(std::stod(line.substr(3)));
  }
  ASSERT_GE(probes.size(), 2u);
  EXPECT_LE(probes.size(), 10u);
  EXPECT_DOUBLE_EQ(probes[0], 0.1764);
  EXPECT_DOUBLE_EQ(probes[1], 0.2236);
  if (probes.size() > 2) {
    // The lower score keeps its point and the bracket moves toward it.
    const double expected = scores[1] > scores[0] ? 0.1472 : 0.2528;
    EXPECT_DOUBLE_EQ(probes[2], expected);
  }
  EXPECT_FALSE(gfc.m_bNewGrad);
  EXPECT_EQ(gfc.m_min_g, 0.1);
}

TEST_F(CorrectTest, PolyfitWithAnEmptyClassRaisesTheMatrixException) {
  // No CSF voxel: its 10 x 10 system is singular.  The library lets the
  // matrix exception through; the gfc command reports it.
  Volume img, labels, out, fit;
  phantom::Make(kN, img, labels, nullptr);
  for (int i = 0; i < labels.nvox; ++i)
    if (labels.data[i] == 2) labels.data[i] = 1;
  GFC gfc;
  testkit::Captured stdout_(1);
  EXPECT_THROW(gfc.Correct_polyfit(img, out, labels, fit),
               NEWMAT::BaseException);
}

// ---------------------------------------------------------------------------
// Expectation-maximisation correction

TEST_F(CorrectTest, EmRecoversTheFieldAndTheClasses) {
  testkit::TempDir dir;
  const std::string iterRoot = dir / "iter";
  std::strcpy(GFC::m_szIterSeg, iterRoot.c_str());
  GFC::m_iter_limit = 7;  // as -i7 would set it: not used

  Volume img, clean, labels, corrected, seg, bias, truth;
  phantom::Make(kN, img, labels, phantom::Quadratic(kN), 1.5);
  phantom::Make(kN, clean, labels, nullptr, 1.5);
  FieldVolume(kN, phantom::Quadratic(kN), truth);
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_hmrf(img, corrected, seg, bias);
  const std::string text = stdout_.Take();

  for (const char* line : {"\nIteration 1\n", "\nIteration 2\n",
                           "\nIteration 3\n", "\nBG=", "\nTissue 3: mean="})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("Iteration 4"), std::string::npos);
  EXPECT_NE(text.find("\nHistogram analysis: tissue 0: mean="),
            std::string::npos);
  EXPECT_EQ(GFC::m_iter_limit, 3);
  EXPECT_EQ(gfc.m_Weight.nvox, img.nvox);  // not stripped: weight made

  ASSERT_TRUE(AllFinite(corrected) && AllFinite(bias) && AllFinite(seg));
  Volume brain;
  EXPECT_GT(TissueAgreement(labels, seg, brain), 0.9);
  EXPECT_GT(phantom::Correlation(bias, truth, brain), 0.8);
  // WM spread back near the noise alone.
  const double cvClean = CV(clean, labels, 4);
  ASSERT_GT(CV(img, labels, 4), 1.5 * cvClean);
  EXPECT_LT(CV(corrected, labels, 4), 1.15 * cvClean);

  // Outside the final mask nothing changes.
  int outside = 0;
  for (int i = 0; i < img.nvox; ++i) {
    if (gfc.m_Mask.data[i] != 0) continue;
    ++outside;
    ASSERT_EQ(bias.data[i], 1);
    ASSERT_EQ(seg.data[i], 1);
    ASSERT_NEAR(corrected.data[i], img.data[i], 1e-9);
  }
  EXPECT_GT(outside, 0);

  // The last label file written is the final label volume.
  Volume last;
  ASSERT_TRUE(last.ReadAnalyze((iterRoot + ".img").c_str()));
  ASSERT_EQ(last.nvox, seg.nvox);
  for (int i = 0; i < seg.nvox; ++i) ASSERT_EQ(last.data[i], seg.data[i]);
}

TEST_F(CorrectTest, EmFieldIgnoresTissueThatIsDarkerThanItsClass) {
  // A left-right ramp of +-15 % and, inside the white matter, two balls of
  // tissue 15 % darker than white matter that belong to no field (as the
  // deep grey nuclei of a brain).  A bias smoothed over a box of a few
  // voxels follows the balls; the field estimate must follow the ramp.
  GFC::m_bStripped = true;
  constexpr int n = 48;
  const phantom::Field ramp = [](int x, int, int) {
    return 1.0 + 0.15 * (x - (n - 1) / 2.0) / ((n - 1) / 2.0);
  };
  Volume img, labels, corrected, seg, bias, truth;
  phantom::Make(n, img, labels, ramp, 1.5);
  FieldVolume(n, ramp, truth);
  const double c = (n - 1) / 2.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const int i = (z * n + y) * n + x;
        for (double bx : {c - 7, c + 7}) {
          const double d2 =
              (x - bx) * (x - bx) + (y - c) * (y - c) + (z - c) * (z - c);
          if (labels.data[i] == 4 && d2 < 16) img.data[i] *= 0.85;
        }
        if (labels.data[i] == 1) img.data[i] = 0;
      }
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_hmrf(img, corrected, seg, bias);
  stdout_.Take();
  Volume brain;
  brain = labels;
  for (int i = 0; i < brain.nvox; ++i) brain.data[i] = labels.data[i] > 1;
  EXPECT_GT(phantom::Correlation(bias, truth, brain), 0.95);
}

TEST_F(CorrectTest, EmOnAStrippedVolumeSkipsTheWeight) {
  GFC::m_bStripped = true;
  Volume img, labels, corrected, seg, bias;
  phantom::Make(kN, img, labels, phantom::Quadratic(kN));
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_hmrf(img, corrected, seg, bias);
  stdout_.Take();
  EXPECT_EQ(gfc.m_Weight.nvox, 0);
  EXPECT_TRUE(AllFinite(corrected) && AllFinite(bias));
  int wm = 0;
  for (int i = 0; i < seg.nvox; ++i) wm += seg.data[i] == 4;
  EXPECT_GT(wm, 0);
}

TEST_F(CorrectTest, StrippedBackgroundAllZeroKeepsItsClass) {
  // Background exactly 0 and nothing between 0 and CSF: the background's
  // histogram range holds no voxel.  It must still take the zeros, leaving
  // CSF to the CSF voxels.
  GFC::m_bStripped = true;
  Volume img, labels, corrected, seg, bias;
  phantom::Make(kN, img, labels, phantom::Quadratic(kN), 1.5);
  int zeros = 0, csf = 0;
  for (int i = 0; i < img.nvox; ++i) {
    if (labels.data[i] == 1) img.data[i] = 0;
    zeros += labels.data[i] == 1;
    csf += labels.data[i] == 2;
  }
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_hmrf(img, corrected, seg, bias);
  const std::string text = stdout_.Take();
  EXPECT_NE(text.find("\nBackground range empty: prior "), std::string::npos);
  int bgKept = 0, csfKept = 0;
  for (int i = 0; i < img.nvox; ++i) {
    bgKept += labels.data[i] == 1 && seg.data[i] == 1;
    csfKept += labels.data[i] == 2 && seg.data[i] == 2;
  }
  EXPECT_EQ(bgKept, zeros);
  EXPECT_GT(csfKept, 0.8 * csf);
}

TEST_F(CorrectTest, ModelScaleTakesShortContinuousRangesAboveTheModelUnits) {
  // Brain-sized volumes must reach 1024 units; a volume of 40,000 voxels
  // only 40000 / 4096 = 9.8 of them.  Two voxels are set, the others are 0.
  struct Case {
    const char* what;
    int nvox;
    double a, b;
    double scale;
  } cases[] = {
      {"8-bit integers", 1 << 22, 254, 84, 1},
      {"integers over a short range", 1 << 22, 7, 2, 1},
      {"8-bit range times a field", 1 << 22, 273.97, 91.3, 4},
      {"normalised to 0 ... 1", 1 << 22, 0.93, 0.31, 2048},
      {"rounds to 1024, not above", 1 << 22, 1023.6, 341.2, 2},
      {"rounds to 1025", 1 << 22, 1024.5, 341.5, 1},
      {"a 12-bit range", 1 << 22, 4000.5, 1333.5, 1},
      {"too small to reach the units", 1 << 22, 1e-12, 3e-13, 1073741824.0},
      {"small volume, above its units", 40000, 12.5, 4.1, 1},
      {"small volume, below its units", 40000, 0.5, 0.2, 32},
      {"products would overflow", 40000, 0.5, -1.5e300, 1},
  };
  for (const Case& c : cases) {
    Volume v;
    v.InitMemory(c.nvox, 1, 1);
    v.data[c.nvox / 2] = c.a;
    v.data[c.nvox / 3] = c.b;
    EXPECT_EQ(GFC::ModelScale(v), c.scale) << c.what;
  }
}

TEST_F(CorrectTest, ModelTopIsTheLargestVoxelUnlessItLiesFarAboveTheBrain) {
  // 10,000 voxels: 100 at 0, 9,850 at 1 and 50 set by the case.  The 99th
  // percentile of those above 0 is 1 (nearest rank 9,801 of 9,900).
  struct Case {
    const char* what;
    double last;  // the value of the last 50 voxels
    double top;
  } cases[] = {
      {"a brain without outliers", 1.0, 1.0},
      {"bright voxels below 1.5 times the percentile", 1.4, 1.4},
      {"hot voxels far above the brain", 100.0, 1.5},
      {"hot voxels at the largest finite value", 1.7e308, 1.5},
  };
  for (const Case& c : cases) {
    Volume v;
    v.InitMemory(10000, 1, 1);
    for (int j = 100; j < 9950; ++j) v.data[j] = 1.0;
    for (int j = 9950; j < 10000; ++j) v.data[j] = c.last;
    EXPECT_DOUBLE_EQ(GFC::ModelTop(v), c.top) << c.what;
  }
  Volume zeros;
  zeros.InitMemory(8, 1, 1);
  EXPECT_EQ(GFC::ModelTop(zeros), 0.0);
}

TEST_F(CorrectTest, EmResultsDoNotDependOnTheUnitOfContinuousIntensities) {
  // A phantom brought to about 0 ... 0.5 and to four times less: each falls
  // into a single histogram row as it is.  Both are taken to the same model
  // units, so the labels and gain field come out the same, bit for bit,
  // and right; the corrected volumes differ by the factor of 4 alone, and
  // each input is given back as it was.
  const int n = 64;  // 262,144 voxels: 64 model units
  Volume base, labels, truth;
  phantom::Make(n, base, labels, phantom::Quadratic(n), 1.5);
  FieldVolume(n, phantom::Quadratic(n), truth);
  Volume corrected[2], seg[2], bias[2];
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    Volume img, kept;
    img = base;
    const double unit = i == 0 ? 1.0 / 256 : 1.0 / 1024;
    for (int j = 0; j < img.nvox; ++j) img.data[j] *= unit;
    kept = img;
    GFC gfc;
    testkit::Captured stdout_(1);
    gfc.Correct_hmrf(img, corrected[i], seg[i], bias[i]);
    text[i] = stdout_.Take();
    ASSERT_EQ(std::memcmp(img.data, kept.data, img.nvox * sizeof(double)), 0)
        << "input not given back, unit " << unit;
  }
  EXPECT_NE(text[0].find("\nContinuous intensities over a short range: the "
                         "model takes them times 256 "),
            std::string::npos)
      << text[0];
  EXPECT_NE(text[1].find(" times 1024 "), std::string::npos) << text[1];
  for (int j = 0; j < base.nvox; ++j) {
    ASSERT_EQ(seg[1].data[j], seg[0].data[j]) << j;
    ASSERT_EQ(bias[1].data[j], bias[0].data[j]) << j;
    ASSERT_EQ(corrected[1].data[j] * 4, corrected[0].data[j]) << j;
  }
  Volume brain;
  EXPECT_GT(TissueAgreement(labels, seg[0], brain), 0.9);
  EXPECT_GT(phantom::Correlation(bias[0], truth, brain), 0.8);
}

TEST_F(CorrectTest, PeaksAreIntensitiesWhenTheHistogramDoesNotStartAtZero) {
  // Noise of 12 units over the background everywhere but one corner voxel
  // at 0: the histogram of the central box starts at about 12, and its
  // rows must be read from there, not from 0, for the class ranges to hold
  // their classes.
  Volume img, labels, corrected, seg, bias;
  phantom::Make(kN, img, labels, phantom::Quadratic(kN), 1.5);
  for (int i = 0; i < img.nvox; ++i)
    if (labels.data[i] == 1) img.data[i] += 12;
  img.data[0] = 0;
  GFC gfc;
  testkit::Captured stdout_(1);
  gfc.Correct_hmrf(img, corrected, seg, bias);
  const std::string text = stdout_.Take();
  int agree = 0, all = 0;
  for (int i = 0; i < img.nvox; ++i) {
    ++all;
    agree += seg.data[i] == labels.data[i];
  }
  EXPECT_GT(agree, 0.9 * all) << text;
}

TEST_F(CorrectTest, DegenerateInputsGiveFiniteOutputs) {
  // A constant volume (no histogram peaks, every class range empty) and a
  // phantom without CSF: every output stays finite.
  struct Case {
    const char* what;
    bool constant, noCsf;
  } cases[] = {{"constant", true, false}, {"no CSF", false, true}};
  for (const Case& c : cases) {
    Volume img, labels, corrected, seg, bias;
    phantom::Make(24, img, labels, nullptr);
    for (int i = 0; i < img.nvox; ++i) {
      if (c.constant) img.data[i] = 0;
      if (c.noCsf && labels.data[i] == 2) img.data[i] = 70;
    }
    GFC gfc;
    testkit::Captured stdout_(1);
    gfc.Correct_hmrf(img, corrected, seg, bias);
    stdout_.Take();
    EXPECT_TRUE(AllFinite(corrected) && AllFinite(bias) && AllFinite(seg))
        << c.what;
    if (c.constant) {
      for (int i = 0; i < img.nvox; ++i) {
        ASSERT_EQ(bias.data[i], 1) << c.what;
        ASSERT_NEAR(corrected.data[i], img.data[i], 1e-12) << c.what;
      }
    }
  }
}

}  // namespace
