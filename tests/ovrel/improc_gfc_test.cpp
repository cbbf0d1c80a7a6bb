// GFC options, usage, spatial weight, label volumes, class model, bias
// estimate and the ICM sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "options/consoleconfig.h"
#include "ovrel/ovrelImProc.h"
#include "tests/common/testkit.h"
#include "tests/ovrel/improc_phantom.h"

namespace {

// The settings are static members of GFC, so they outlive each GFC object and would carry over
// from one test to the next. Writing the terminator into m_SegVol empties the name. The option
// rows below take these same values as their starting point.
void ResetSettings() {
  GFC::m_iter_limit = 5;
  GFC::m_max_discrepancy = 0.01;
  GFC::m_OtherPrior = 0.001;
  GFC::m_SegVol[0] = '\0';
  GFC::m_bOutputEM = GFC::m_bSupprOutput = GFC::m_bStripped = false;
  GFC::m_bUseSeg = false;
}

// Resetting on both sides keeps a test that raises m_bStripped or changes the iteration limit from
// affecting its neighbours, whatever order they run in.
class GfcTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

// Sizes the volume before writing, so it also serves for members such as m_Mask and m_Weight that
// a new GFC has not yet sized for the test.
void Fill(Volume& v, int nx, int ny, int nz, double value) {
  v.InitMemory(nx, ny, nz);
  std::fill(v.data, v.data + v.nvox, value);
}

// ---------------------------------------------------------------------------
// Options and usage

struct Settings {
  int iter;
  double disc, prior;
  std::string seg;
  bool em, suppr, stripped, useSeg;
  // Exact comparison of doubles works here because the expected rows repeat the literals of
  // ResetSettings or use values such as 0.5 and 0.25, which binary holds exactly.
  bool operator==(const Settings& o) const {
    return iter == o.iter && disc == o.disc && prior == o.prior &&
           seg == o.seg && em == o.em && suppr == o.suppr &&
           stripped == o.stripped && useSeg == o.useSeg;
  }
};

Settings Current() {
  // The order must follow the members of Settings. Two flags swapped here would still compile and
  // would compare the wrong pairs.
  return {GFC::m_iter_limit, GFC::m_max_discrepancy, GFC::m_OtherPrior,
          GFC::m_SegVol,     GFC::m_bOutputEM,       GFC::m_bSupprOutput,
          GFC::m_bStripped,  GFC::m_bUseSeg};
}

// Letters in one word add up, so "-est" raises three flags. A number ends at the first character
// that does not belong to it: "-i7x" gives 7, and "-i" without digits gives 0. The letter u claims
// the following word even when more options stand behind it, so "-ui10" reads the limit 10 and
// then takes "seg.img" as the name.
TEST_F(GfcTest, OptionWordsSetTheClassSettings) {
  const Settings base{5, 0.01, 0.001, "", false, false, false, false};
  struct Case {
    std::vector<std::string> words;
    Settings expected;
  } cases[] = {
      {{"-est"}, {5, 0.01, 0.001, "", true, true, true, false}},
      {{"-i7x"}, {7, 0.01, 0.001, "", false, false, false, false}},
      {{"-i"}, {0, 0.01, 0.001, "", false, false, false, false}},
      {{"-u", "seg", "-t"}, {5, 0.01, 0.001, "seg", false, false, true, true}},
      // The word after -u is a name, not options.
      {{"-u", "-e"}, {5, 0.01, 0.001, "-e", false, false, false, true}},
      {{"-u"}, {5, 0.01, 0.001, "", false, false, false, true}},
      {{"-ui10", "seg.img"},
       {10, 0.01, 0.001, "seg.img", false, false, false, true}},
      {{"-d0.5s", "-o0.25", "-a"},
       {5, 0.5, 0.25, "", false, false, false, false}},
      {{"-dx", "-oe"}, {5, 0, 0, "", false, false, false, false}},
      {{"vol.img", "e", "st"}, base},
      // A word far longer than any buffer is read whole.
      {{"-" + std::string(1000, 'a') + "e"},
       {5, 0.01, 0.001, "", true, false, false, false}},
  };
  for (const Case& c : cases) {
    // Each row states the complete settings, so what the row before it set must be gone first.
    ResetSettings();
    testkit::ArgV args(c.words);
    GFC gfc;
    EXPECT_TRUE(gfc.InitOptions(args.argc(), args.argv()));
    // The cut to 20 characters keeps the row with the 1001-character word from flooding the
    // failure message.
    EXPECT_TRUE(Current() == c.expected) << c.words[0].substr(0, 20);
  }
}

TEST_F(GfcTest, OverlongSegmentationNameIsRefused) {
  // The two lengths sit on either side of the limit: 255 characters are stored unchanged, 256 are
  // refused.
  const std::string fits(255, 's'), over(256, 's');
  GFC gfc;
  testkit::ArgV ok({"-u", fits});
  EXPECT_TRUE(gfc.InitOptions(ok.argc(), ok.argv()));
  EXPECT_EQ(std::string(GFC::m_SegVol), fits);
  // Without this reset m_SegVol would still hold the 255 characters accepted above, and the last
  // check could not show that a refused name leaves the setting empty.
  ResetSettings();
  testkit::ArgV bad({"-u", over});
  testkit::Captured err(2);
  EXPECT_FALSE(gfc.InitOptions(bad.argc(), bad.argv()));
  EXPECT_NE(err.Take().find("longer than 255 characters"), std::string::npos);
  EXPECT_STREQ(GFC::m_SegVol, "");
}

TEST_F(GfcTest, UsageNamesTheProgramAndTheCurrentIterationLimit) {
  testkit::ArgV args({"-i3", "vol"}, "/some/where/gfc");
  ConsoleConfig cfg;
  cfg.ScanArgs(args.argc(), args.argv());
  GFC gfc;
  // Must come before PrintUsage: the "default=3" in the expected text is the current static limit,
  // set here by "-i3", not the 5 of ResetSettings. The expected text also shows the program name
  // without its directory.
  gfc.InitOptions(args.argc(), args.argv());
  testkit::Captured err(2);
  GFC::PrintUsage(cfg);
  EXPECT_EQ(err.Take(),
            "Multi-scale gain field correction for MPR brain volumes.\n"
            "Usage:\tgfc [options] <imgroot>\n"
            " e.g.,\tgfc -e -s subj01_mpr.4dfp.img\n"
            "\toption\n"
            "\t-a\tuse Analyze .hdr header (default is 4dfp .ifh header)\n"
            "\t-s\tdo not output gain field and segmentation\n"
            "\t-e\toutput em-corrected volume\n"
            "\t-t\tinput volume is skull stripped\n"
            "\t-f\twrite the outputs even when the class model check fails\n"
            "\t-i<int>\t\tem iteration limit (default=3)\n");
}

// ---------------------------------------------------------------------------
// Spatial weight and label volumes

TEST_F(GfcTest, WeightFallsOffWithDistanceAndGradient) {
  Volume v;
  Fill(v, 64, 64, 64, 0);
  v.data[v.nvox - 1] = 100;  // the only gradient, in the far corner
  GFC gfc;
  gfc.m_min_r = 0.5;
  gfc.m_min_g = 1;
  gfc.GetWeightVolume(v);
  // x runs fastest and z slowest: (1, 2, 3) is element (3 * 64 + 2) * 64 + 1 = 12417.
  auto at = [&](int x, int y, int z) {
    return gfc.m_Weight.data[(z * 64 + y) * 64 + x];
  };
  // The weight is a product of a distance factor and a gradient factor, each a tanh value t mapped
  // from -1...1 to 0...1 by (t + 1) / 2. At the centre both factors are 0.99965. At (0, 0, 16) the
  // distance is sqrt(32*32 + 32*32 + 16*16) = 48, the first factor drops to 0.01945 and the second
  // stays, as the gradient there is still zero.
  const double centre = (0.9993 + 1) / 2 * (0.9993 + 1) / 2;
  EXPECT_NEAR(at(32, 32, 32), centre, 1e-12);
  // (0, 0, 16) lies 48 voxels from the centre (32, 32, 32): Tanh(-2).
  EXPECT_NEAR(at(0, 0, 16), (-0.9611 + 1) / 2 * (0.9993 + 1) / 2, 1e-12);
  EXPECT_TRUE(gfc.m_bNewGrad);  // only the polynomial correction clears it
  EXPECT_DOUBLE_EQ(gfc.m_GradStats(2, 1), gfc.m_Grad.data[v.nvox - 1]);

  // The gradient is reused until m_bNewGrad is raised again.
  gfc.m_bNewGrad = false;
  Volume flat;
  Fill(flat, 64, 64, 64, 5);
  gfc.GetWeightVolume(flat);
  // A constant volume has no gradient of its own, so a statistic above 0 can come only from the
  // gradient kept from the first volume.
  EXPECT_GT(gfc.m_GradStats(2, 1), 0);
}

// With no gradient anywhere, scaling by the gradient's range could become 0/0. The check for
// finite values catches both NaN and infinity.
TEST_F(GfcTest, ConstantVolumeGivesAFiniteWeight) {
  Volume v;
  Fill(v, 8, 8, 8, 7);
  GFC gfc;
  gfc.GetWeightVolume(v);
  for (int i = 0; i < v.nvox; ++i)
    ASSERT_TRUE(std::isfinite(gfc.m_Weight.data[i]));
}

TEST_F(GfcTest, SegVolumeTakesTheFirstLargestPosterior) {
  struct Case {
    double post[5];
    double label, inside;
  } cases[] = {
      {{0.2, 0.5, 0.5, 0.1, 0}, 2, 1},
      {{0, 0, 0, 0, 0}, 1, 0},
      {{0.9, 0.05, 0.05, 0, 0}, 1, 0},
      {{0.1, 0.1, 0.2, 0.6, 0}, 4, 1},
  };
  const int n = sizeof cases / sizeof cases[0];
  Volume post[5];
  for (int k = 0; k < 5; ++k) post[k].InitMemory(n, 1, 1);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 5; ++k) post[k].data[i] = cases[i].post[k];
  GFC gfc;
  Volume seg, mask;
  gfc.MakeSegVolume(seg, post, false);
  gfc.MakeSegVolume(mask, post, true);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(seg.data[i], cases[i].label) << "case " << i;
    EXPECT_EQ(mask.data[i], cases[i].inside) << "case " << i;
  }
  // The fifth posterior, always 0, may be left unallocated.
  Volume four[5];
  for (int k = 0; k < 4; ++k) four[k] = post[k];
  Volume seg4;
  gfc.MakeSegVolume(seg4, four, false);
  for (int i = 0; i < n; ++i) EXPECT_EQ(seg4.data[i], seg.data[i]);
}

// ---------------------------------------------------------------------------
// Class model and bias estimate

struct Model {
  // Index 0 is the background, 1 CSF, 2 grey matter and 3 white matter; the segmentation labels
  // are these indices plus one.
  double mean[4] = {0, 30, 70, 110};
  double var[4] = {4, 16, 16, 16};
  double a[4] = {1, 1, 1, 1};
  double b[4] = {0.25, 0.25, 0.25, 0.25};
};

TEST_F(GfcTest, LikelihoodPosteriorsSumToOneInsideTheMask) {
  // 5000 is 4890 above the white matter mean; with variance 16 the exponent is -4890 * 4890 / 32,
  // about -747000, while exp already reaches zero in double precision near -745. The last voxel,
  // 40, is the one masked out below.
  const std::vector<double> values = {0, 28, 50, 90, 111, 5000, 40};
  const int n = static_cast<int>(values.size());
  Volume img, bias, post[5];
  img.InitMemory(n, 1, 1);
  Fill(bias, n, 1, 1, 1);
  for (int i = 0; i < n; ++i) img.data[i] = values[i];
  for (auto& p : post) Fill(p, n, 1, 1, 9);  // stale values must go
  GFC gfc;
  Fill(gfc.m_Mask, n, 1, 1, 1);
  gfc.m_Mask.data[n - 1] = 0;
  Model m;
  // Starting at class 1 leaves the background out: its posterior must be 0 and the other three
  // must still sum to 1. The order matters, because the checks after the loop read the posteriors
  // of the last pass, the one with first = 1.
  for (int first : {0, 1}) {
    gfc.DistLike(bias, img, post, m.mean, m.var, m.a, m.b, first);
    for (int i = 0; i < n - 1; ++i) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += post[k].data[i];
      EXPECT_NEAR(sum, 1, 1e-12) << "voxel " << i << " first " << first;
      if (first == 1) {
        EXPECT_EQ(post[0].data[i], 0);
      }
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(post[k].data[n - 1], 0);
  }
  // 5000 lies far beyond every class: all likelihoods underflow, and the
  // nearest class (WM) takes the voxel instead of 0/0.
  EXPECT_EQ(post[3].data[5], 1);
  // 28 is nearest CSF; 90 halfway between GM and WM with equal classes.
  EXPECT_GT(post[1].data[1], 0.99);
  // 90 lies 20 from both means, and the two classes have equal variances, so the voxel is shared
  // evenly.
  EXPECT_NEAR(post[2].data[3], post[3].data[3], 1e-12);
}

TEST_F(GfcTest, LogLikelihoodSubtractsTheBias) {
  Volume img, bias, post[5];
  Fill(img, 1, 1, 1, 75);
  Fill(bias, 1, 1, 1, 5);  // 75 - 5 = 70: GM
  for (auto& p : post) p.InitMemory(1, 1, 1);
  GFC gfc;
  Fill(gfc.m_Mask, 1, 1, 1, 1);
  Model m;
  gfc.DistLike_log(bias, img, post, m.mean, m.var, m.a, m.b, 1);
  EXPECT_GT(post[2].data[0], 0.999);
}

TEST_F(GfcTest, PosteriorStatisticsOfTheClasses) {
  // Class 2 holds all posterior mass of two voxels of corrected value 10
  // and 20; class 3 has none.
  Volume img, bias, post[5];
  img.InitMemory(3, 1, 1);
  img.data[0] = 20;  // 20 / 2 = 10
  img.data[1] = 40;  // 40 / 2 = 20
  img.data[2] = 7;
  Fill(bias, 3, 1, 1, 2);
  for (auto& p : post) p.InitMemory(3, 1, 1);
  post[2].data[0] = post[2].data[1] = 1;
  post[1].data[2] = 1;
  GFC gfc;
  Fill(gfc.m_Mask, 3, 1, 1, 1);
  // Stripped input makes the statistics ignore the spatial weight, which has not been set up at
  // this point.
  GFC::m_bStripped = true;
  // The odd starting values are markers: they show which entries the call leaves alone and which
  // it overwrites.
  double mean[4] = {-5, 0, 0, 42}, var[4] = {-6, 0, 0, 0};
  gfc.DistPost(img, post, bias, mean, var);
  EXPECT_DOUBLE_EQ(mean[2], 15);
  // The squared deviations 25 and 25 are divided by the posterior mass 2, not by the mass minus
  // one. A class without spread or without mass gets the floor of 1e-6, so that later divisions by
  // the variance stay finite.
  EXPECT_DOUBLE_EQ(var[2], 25);
  EXPECT_DOUBLE_EQ(mean[1], 3.5);
  EXPECT_DOUBLE_EQ(var[1], 1e-6);  // a single voxel has no spread
  EXPECT_EQ(mean[0], -5);          // background untouched
  EXPECT_EQ(var[0], -6);
  EXPECT_EQ(mean[3], 42);  // no weight: the mean stays, no 0/0
  EXPECT_EQ(var[3], 1e-6);

  // Logarithmic form: y = img - bias.
  double lmean[4] = {0, 0, 0, 0}, lvar[4] = {0, 0, 0, 0};
  gfc.DistPost_log(img, post, bias, lmean, lvar);
  EXPECT_DOUBLE_EQ(lmean[2], 28);  // (18 + 38) / 2
  EXPECT_DOUBLE_EQ(lvar[2], 100);

  // Not stripped: the spatial weight counts; a weight of 0 leaves no mass.
  GFC::m_bStripped = false;
  Fill(gfc.m_Weight, 3, 1, 1, 0);
  gfc.DistPost(img, post, bias, mean, var);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(var[k], 1e-6);
  // This 15 is left from the first call: the logarithmic form wrote to its own arrays, and a class
  // without mass keeps its mean.
  EXPECT_DOUBLE_EQ(mean[2], 15);
}

TEST_F(GfcTest, BiasEstimateIsTheSmoothedWeightedResidual) {
  const int n = 20;
  Volume img, post[5], R, W, out;
  Fill(img, n, n, n, 32);  // residual 32 - 30 = 2 for CSF
  for (auto& p : post) p.InitMemory(n, n, n);
  std::fill(post[1].data, post[1].data + post[1].nvox, 1.0);
  R.InitMemory(n, n, n);
  W.InitMemory(n, n, n);
  GFC gfc;
  gfc.m_Mask.InitMemory(n, n, n);
  // The mask is a cube from 2 to 17 on each axis, so (1, 10, 10) lies just outside it and must be
  // 0, while (2, 10, 10) is its first layer and has neighbours without data.
  for (int z = 2; z < 18; ++z)
    for (int y = 2; y < 18; ++y)
      for (int x = 2; x < 18; ++x) gfc.m_Mask.data[(z * n + y) * n + x] = 1;
  double mean[4] = {0, 30, 70, 110}, ivar[4] = {0, 1, 1, 1};
  gfc.EstBias(out, img, post, R, W, mean, ivar, 2);
  auto at = [&](int x, int y, int z) { return out.data[(z * n + y) * n + x]; };
  EXPECT_DOUBLE_EQ(at(10, 10, 10), 1);  // 2 / (1 + 1)
  EXPECT_EQ(at(0, 0, 0), 0);
  EXPECT_EQ(at(1, 10, 10), 0);
  EXPECT_GT(at(2, 10, 10), 0);  // border: pulled toward 0 by the box
  EXPECT_LT(at(2, 10, 10), 1);
}

// ---------------------------------------------------------------------------
// ICM

constexpr double kLabels[4] = {1, 2, 3, 4};

struct IcmScene {
  int nx, ny, nz;
  Volume img, seg, energy[4];
  GFC gfc;
  IcmScene(int nx_, int ny_, int nz_) : nx(nx_), ny(ny_), nz(nz_) {
    img.InitMemory(nx, ny, nz);
    seg.InitMemory(nx, ny, nz);
    for (auto& e : energy) e.InitMemory(nx, ny, nz);
    Fill(gfc.m_Mask, nx, ny, nz, 1);
    // A static setting, so building a scene changes it for the whole test; the fixture restores it
    // afterwards.
    GFC::m_bStripped = true;  // no spatial weight needed
  }
  int At(int x, int y, int z) const { return (z * ny + y) * nx + x; }
  // Runs one ICM call and returns what it printed to standard output. The labels are updated in
  // place, so a second call starts from the result of the first.
  std::string Sweep(double beta) {
    testkit::Captured out(1);
    // ICM takes a plain double pointer, hence the cast. kLabels is a constant object, so ICM must
    // not write through it.
    gfc.ICM(img, seg, beta, const_cast<double*>(kLabels), energy);
    return out.Take();
  }
};

TEST_F(GfcTest, IcmNeighboursOutweighIntensityWhenBetaIsLarge) {
  IcmScene s(3, 3, 3);
  // Class statistics: CSF voxels around 30, WM around 110, GM around 70.
  for (int i = 0; i < 27; ++i) {
    s.seg.data[i] = 3;
    // The offsets -1, 0 and 1 give the class some spread, so its variance is not zero.
    s.img.data[i] = 70 + (i % 3) - 1;
  }
  s.seg.data[0] = 2;
  s.img.data[0] = 30;
  s.seg.data[1] = 2;
  s.img.data[1] = 31;
  const int c = s.At(1, 1, 1);
  s.img.data[c] = 30;  // CSF intensity, GM neighbourhood
  s.seg.data[c] = 2;
  EXPECT_EQ(s.Sweep(1000), "\rChanged        1 points\n");
  EXPECT_EQ(s.seg.data[c], 3);
  // Only the centre is visited.
  for (int i = 0; i < 27; ++i)
    if (i != c) {
      // In a 3 x 3 x 3 volume the centre is the one voxel with neighbours on all sides. The
      // energies of the others keep the zeros they started with.
      EXPECT_EQ(s.energy[2].data[i], 0);
    }

  // With beta 0 the intensity alone decides: back to CSF.
  s.Sweep(0);
  // The first sweep left the centre at 3, so a 2 here is a real change and not the label set at
  // the start.
  EXPECT_EQ(s.seg.data[c], 2);
}

TEST_F(GfcTest, IcmLeavesMaskedOutAndThinVolumesAlone) {
  // Two slices leave no voxel with a neighbour both above and below, so nothing is visited.
  IcmScene thin(5, 5, 2);
  EXPECT_EQ(thin.Sweep(1), "\rChanged        0 points\n");

  IcmScene s(4, 4, 4);
  for (int i = 0; i < s.img.nvox; ++i) {
    s.seg.data[i] = 2 + i % 3;
    s.img.data[i] = 30 + 40 * (i % 3);
  }
  const int bg = s.At(1, 1, 1), off = s.At(2, 2, 2);
  s.seg.data[bg] = 1;  // background inside the mask is relabelled
  s.img.data[bg] = 110;
  s.gfc.m_Mask.data[off] = 0;
  // Label 3 at the intensity of white matter would turn into 4 if the voxel were visited, and the
  // -7 would be overwritten.
  s.seg.data[off] = 3;
  s.img.data[off] = 110;
  s.energy[1].data[off] = -7;
  s.Sweep(0);
  EXPECT_EQ(s.seg.data[bg], 4);
  EXPECT_EQ(s.seg.data[off], 3);
  EXPECT_EQ(s.energy[1].data[off], -7);
}

TEST_F(GfcTest, IcmFarFromEveryClassStillTakesTheNearest) {
  // Energies of order 1e8: beyond the starting bound of 1e6, yet a class
  // is chosen rather than the label kept.
  IcmScene s(3, 3, 3);
  for (int i = 0; i < 27; ++i) {
    s.seg.data[i] = 2 + i % 3;
    s.img.data[i] = 30 + 40 * (i % 3) + (i % 2);
  }
  const int c = s.At(1, 1, 1);
  s.img.data[c] = 1e5;
  // Label 1 is not among the classes compared below, so finding one of theirs afterwards proves
  // that a choice was made.
  s.seg.data[c] = 1;
  s.Sweep(0);
  int best = 1;
  for (int k = 2; k <= 3; ++k)
    if (s.energy[k].data[c] < s.energy[best].data[c]) best = k;
  // Guards the premise: were the lowest energy under 1e6, the label check would pass without
  // reaching the case this test is about.
  EXPECT_GT(s.energy[best].data[c], 1e6);
  EXPECT_EQ(s.seg.data[c], kLabels[best]);
}

}  // namespace

namespace {

// 100 voxels: 20 background (0), 10 CSF (30), 35 GM (70), 35 WM (110), gain 1.
struct ModelVolumes {
  Volume corrected, seg, gain;
  ModelVolumes() {
    corrected.InitMemory(100, 1, 1);
    seg.InitMemory(100, 1, 1);
    gain.InitMemory(100, 1, 1);
    for (int i = 0; i < 100; ++i) {
      const int label = i < 20 ? 1 : i < 30 ? 2 : i < 65 ? 3 : 4;
      seg.data[i] = label;
      // The intensities are indexed by label, 1 to 4, not by class index.
      corrected.data[i] = phantom::kIntensity[label];
      gain.data[i] = 1;
    }
  }
};

// Voxels first ... last-1 labelled `label` at its intensity.
void Relabel(ModelVolumes& m, int first, int last, int label) {
  for (int i = first; i < last; ++i) {
    m.seg.data[i] = label;
    m.corrected.data[i] = phantom::kIntensity[label];
  }
}

// Voxels first ... last-1 at the intensity x.
void Fill(ModelVolumes& m, int first, int last, double x) {
  // The labels stay, so the class keeps its size and only its mean moves: grey matter at 45
  // against white at 110 gives the 0.41 expected below, CSF at 63 gives 0.57.
  for (int i = first; i < last; ++i) m.corrected.data[i] = x;
}

}  // namespace

TEST_F(GfcTest, ClassModelCheckNamesTheFailedCheck) {
  struct Case {
    const char* what;
    std::function<void(ModelVolumes&)> change;
    const char* reason;  // null: passes
  } cases[] = {
      {"plausible", [](ModelVolumes&) {}, nullptr},
      {"field far off on background only",
       [](ModelVolumes& m) { m.gain.data[0] = 10; }, nullptr},
      {"no CSF voxel",
       [](ModelVolumes& m) {
         // Moves the labels alone; the class must be reported as empty before its mean is needed.
         for (int i = 20; i < 30; ++i) m.seg.data[i] = 3;
       },
       "the CSF class holds no voxel"},
      {"CSF collapsed onto the background",
       [](ModelVolumes& m) {
         for (int i = 20; i < 30; ++i) m.corrected.data[i] = 0;
       },
       "not four ordered distinct levels: background 0, CSF 0"},
      {"grey above white",
       [](ModelVolumes& m) {
         for (int i = 30; i < 65; ++i) m.corrected.data[i] = 120;
       },
       "grey matter 120, white matter 110"},
      {"nearly all white",
       [](ModelVolumes& m) {
         for (int i = 20; i < 100; ++i) {
           // One voxel each is left to CSF and grey matter so that the check for empty classes
           // does not answer first. White matter then holds 78 of 80 voxels, 97.5 %.
           const int label = i == 20 ? 2 : i == 21 ? 3 : 4;
           m.seg.data[i] = label;
           m.corrected.data[i] = phantom::kIntensity[label];
         }
       },
       "the white matter class holds 97.5 %"},
      // The bounds of a T1 brain's classes.
      {"too little grey matter", [](ModelVolumes& m) { Relabel(m, 37, 65, 4); },
       "the grey matter class holds 8.8 % of the voxels not labelled "
       "background; a T1 brain's"},
      {"white matter 1.8 times grey",
       [](ModelVolumes& m) { Relabel(m, 55, 65, 4); },
       "the white matter class holds 1.80 times as many voxels"},
      {"grey and white matter as one class, the dark classes below",
       [](ModelVolumes& m) { Fill(m, 30, 65, 45); },
       "the grey matter mean is 0.41 of the white matter's"},
      {"grey matter as bright as white",
       [](ModelVolumes& m) { Fill(m, 30, 65, 100); },
       "grey and white matter not told apart"},
      {"CSF bright", [](ModelVolumes& m) { Fill(m, 20, 30, 63); },
       "the CSF mean is 0.57 of the white matter's"},
      {"white matter spread",
       [](ModelVolumes& m) {
         // 18 voxels at 80 and 17 at 140 keep the mean near 109, so the order of the classes still
         // holds, while the standard deviation of about 30 is some 27.5 % of it.
         for (int i = 65; i < 100; ++i) m.corrected.data[i] = i % 2 ? 80 : 140;
       },
       "the white matter's intensities vary by 27."},
      {"field beyond 3", [](ModelVolumes& m) { m.gain.data[50] = 3.5; },
       "the gain field ranges from 1 to 3.5"},
      {"field not finite",
       [](ModelVolumes& m) { m.gain.data[50] = std::nan(""); },
       "the gain field ranges"},
  };
  for (const Case& c : cases) {
    // Fresh volumes for each row, so that one row's damage does not add to the next.
    ModelVolumes m;
    c.change(m);
    std::string reason;
    const bool ok = GFC::CheckClassModel(m.corrected, m.seg, m.gain, reason);
    if (!c.reason) {
      EXPECT_TRUE(ok) << c.what << ": " << reason;
      // Skips the search below, which must not be given a null pointer.
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    // Looks for a part of the message, so a row can stop before digits that do not matter to it,
    // as the NaN row does.
    EXPECT_NE(reason.find(c.reason), std::string::npos)
        << c.what << ": " << reason;
  }
}
