// Tissue classification and gain field correction of T1-weighted brain
// volumes: histogram peak analysis into background, CSF, grey and white
// matter (HistogramAnalysis) and the correction of a smooth multiplicative
// intensity field (GFC).
#ifndef OVREL_OVRELIMPROC_H
#define OVREL_OVRELIMPROC_H

#include <cstdint>
#include <string>
#include <vector>

#include "newmat.h"
#include "ovrel/ovrelvolume.h"

using NEWMAT::ColumnVector;
using NEWMAT::Matrix;

class ConsoleConfig;

class HistogramAnalysis {
 public:
  // One histogram peak.  Row indices are 0-based into the trimmed histogram;
  // every field -1 means unset.
  struct PEAK {
    double val;    // strength: largest curvature inside the peak
    int32_t pos;   // row of the strongest point
    double start;  // first row of the run
    double end;    // last row of the run
    int32_t ord;   // order of finding, 0 for the lowest intensity
  };

  // Rows m ... M of the rounded voxel values: column 1 the count, column 2
  // the intensity (0 for an empty row).  frac != 1 takes the central box
  // trunc(L(1-frac)+0.5) ... trunc(L*frac+0.5) of every axis.
  static void Histogram(Matrix& h, Volume& v, double frac);
  // The voxels first[a] ... last[a] (a = 0, 1, 2 for x, y, z) of that
  // central box, which Histogram reads where they lie: true when frac != 1
  // and the box lies inside v; otherwise Histogram reads a copy padded with
  // zeros or the whole volume.
  static bool CentralBox(const Volume& v, double frac, int* first, int* last);
  // One histogram of frames first ... last-1 together.
  static void Histogram4D(Matrix& h, Volume* frames, int first, int last);
  // Drops the rows of the upper tail that hold 1 % of the matrix sum.
  static void HistFilter(Matrix& h);
  // Trims h and finds the BG, CSF, GM and WM peaks into out[0 ... 3].
  static void Histmax_T1(Matrix& h, PEAK* out);
  static void SortPeaks(PEAK* p, int (*cmp)(PEAK&, PEAK&), int n,
                        bool descending);
  static int CompareVal(PEAK& a, PEAK& b);
  static int CompareOrd(PEAK& a, PEAK& b);
  // Sets every field of p to -1.
  static void Unset(PEAK& p);

  // The peak finder's guards against runs that are no tissue (see
  // KeepTissueRuns) and its binning of long histograms.
  static constexpr double kMinRunShare = 0.005;  // of the histogram's voxels
  static constexpr double kMinTopShare = 0.25;   // of the run below
  static constexpr double kShallowDip = 0.97;    // of the smaller count peak
  static constexpr int kBinAbove = 1024;         // rows searched unbinned
  static constexpr int kSearchRows = 512;        // most bins searched
  static constexpr int kLevelRows = 128;  // count levels over n / 128 rows
  // Drops the runs table[0 ... count-1] (in the order found) that cannot
  // stand for a tissue and merges those that are one mode; returns the
  // number left, renumbered in order.
  static int KeepTissueRuns(const Matrix& h, PEAK* table, int count);
};

// Gain field correction of MPR brain volumes.  Classes 0 ... 3 are BG, CSF,
// GM, WM; label volumes carry them as 1 ... 4.  A posterior set is an array
// of five volumes of equal size, the fifth staying 0.
class GFC {
 public:
  GFC();

  double m_min_r;      // radial threshold of the weight, share of min dim
  double m_min_g;      // gradient threshold, share of the largest gradient
  bool m_bNewGrad;     // next GetWeightVolume recomputes m_Grad
  double m_dCV[3];     // CV change of CSF, GM, WM by the last polyfit
  Matrix m_GradStats;  // Volume::Stats of m_Grad
  Volume m_Grad;       // gradient magnitude of the input
  Volume m_Weight;     // spatial weight, 0 ... 1
  Volume m_Mask;       // voxels taking part in statistics and bias
  // The label files of the iterations as Correct_hmrf left them: the files
  // it wrote (each under a temporary name in its folder, then renamed over
  // the final name, so that a link planted there is replaced, never
  // followed), and the reason of the first write that failed (the
  // iterations then write no more; the correction goes on).
  std::vector<std::string> m_IterSegWritten;
  std::string m_IterSegFailure;

  // Class-level settings, shared by the process.
  static int m_iter_limit;
  static double m_max_discrepancy;
  static double m_OtherPrior;
  static char m_SegVol[256];
  static bool m_bOutputEM;
  static bool m_bSupprOutput;
  static bool m_bStripped;
  static bool m_bUseSeg;
  // Option -f: the command writes its outputs even when CheckClassModel
  // refuses the result.
  static bool m_bForce;
  // Root of the label file that Correct_hmrf rewrites after every
  // iteration (an ANALYZE 7.5 pair of floats), relative to the working
  // directory; empty writes none.
  static char m_szIterSeg[256];

  static constexpr int m_nClasses = 4;
  static constexpr int m_szBasis = 10;

  // Sets the class-level settings from the option words.  False, with a
  // message on standard error, only for a segmentation name that does not
  // fit m_SegVol.
  bool InitOptions(int argc, char** argv);
  static void PrintUsage(ConsoleConfig& cfg);

  void GetWeightVolume(Volume& v);
  void MakeSegVolume(Volume& out, Volume* post, bool inside);

  void DistLike(Volume& bias, Volume& img, Volume* post, double* mean,
                double* var, double* a, double* b, int first);
  void DistLike_log(Volume& bias, Volume& img, Volume* post, double* mean,
                    double* var, double* a, double* b, int first);
  void DistPost(Volume& img, Volume* post, Volume& bias, double* mean,
                double* var);
  void DistPost_log(Volume& img, Volume* post, Volume& bias, double* mean,
                    double* var);
  void EstBias(Volume& out, Volume& img, Volume* post, Volume& R, Volume& W,
               double* mean, double* ivar, int r);

  void SolveForClass(Volume& ratio, Volume& weight, Volume& seg, int label,
                     ColumnVector& coef);
  double Correct_polyfit(Volume& img, Volume& out, Volume& seg, Volume& fit);
  void Correct_polyfit_iter(Volume& img, Volume& out, Volume& seg, Volume& fit);

  void Correct_hmrf(Volume& img, Volume& corrected, Volume& seg, Volume& bias);

  void ICM(Volume& img, Volume& seg, double beta, double* labels,
           Volume* energy);

  // Checks the class model a correction ended with: the four classes
  // (labels 1 ... 4 of seg) each hold voxels and their mean corrected
  // intensities rise from background to white matter, each at least
  // kMinMeanGap of the white-matter mean above the one below; CSF, GM and
  // WM each hold kMinClassShare ... kMaxClassShare of the voxels not
  // labelled background; and the gain field stays within 1/kMaxGain ...
  // kMaxGain on those voxels.  False, with the failed check in `reason`,
  // when one fails.
  //
  // Then the bounds any T1 tissue classification meets, judged on the
  // voxels not labelled background (the brain of a stripped volume, the
  // head of one with its skull): grey and white matter each hold at least
  // kMinTissueShare of them, white matter at most kMaxWhiteShare and at
  // most kMaxWhiteToGrey times as many as grey matter; the
  // grey matter's mean is kMinGreyToWhite ... kMaxGreyToWhite of the white
  // matter's and the CSF's at most kMaxCsfToWhite of it; and the white
  // matter's coefficient of variation is at most kMaxWhiteCV.  A labelling
  // that took grey and white matter for one class (and the dark classes
  // for CSF and grey matter) fails the mean ratio and the spread.
  static bool CheckClassModel(Volume& corrected, Volume& seg, Volume& gain,
                              std::string& reason);
  static constexpr double kMinMeanGap = 0.05;
  static constexpr double kMinClassShare = 0.01;
  static constexpr double kMaxClassShare = 0.9;
  static constexpr double kMaxGain = 3.0;
  static constexpr double kMinTissueShare = 0.15;
  static constexpr double kMaxWhiteShare = 0.65;
  static constexpr double kMaxWhiteToGrey = 1.5;
  static constexpr double kMinGreyToWhite = 0.55;
  static constexpr double kMaxGreyToWhite = 0.9;
  static constexpr double kMaxCsfToWhite = 0.55;
  static constexpr double kMaxWhiteCV = 0.2;

  // Correct_hmrf judged by CheckClassModel.  When the class model fails,
  // the peaks are searched again on the corrected volume (a field that
  // spread grey and white matter into one histogram mode is then mostly
  // removed) and the correction runs once more on it: the gain field is
  // the product of the two, the labels and the corrected volume those of
  // the second run.  True when the class model of the result passes;
  // false with the failed check in `reason` (the result is left in the
  // outputs, for a caller that writes it anyway).
  bool Correct_hmrf_checked(Volume& img, Volume& corrected, Volume& seg,
                            Volume& bias, std::string& reason);
  // Correct_hmrf smooths its bias over a box of radius nx / kBiasBoxDivisor.
  static constexpr int kBiasBoxDivisor = 8;
  // The intensity units a volume of continuous values must reach for
  // Correct_hmrf's model, and the voxels a unit needs (see ModelScale).
  static constexpr double kModelUnits = 1024;
  static constexpr double kVoxelsPerUnit = 4096;
  // The brightest intensity Correct_hmrf's model takes from v: the largest
  // voxel, or kTopOfPercentile times the kTopPercentile quantile of the
  // voxels above 0 where that is less.  A brain's brightest tissue lies
  // below it (1.5 times the 99th percentile is above the largest voxel of
  // a T1 head or brain); a hot voxel or a few bright vessels above it do
  // not move it.  The model takes the voxels above it at it; they are
  // corrected from their own values.  0 when no voxel is above 0.
  static double ModelTop(const Volume& v);
  static constexpr double kTopPercentile = 0.99;
  static constexpr double kTopOfPercentile = 1.5;
  // The power of two, 1 or more, that Correct_hmrf multiplies the
  // intensities of v by for its model: 1 when every voxel holds an
  // integer, else the smallest (at most 2^30) that takes ModelTop(v),
  // rounded, above kModelUnits, or above nvox / kVoxelsPerUnit where that
  // is less: a histogram row per unit would otherwise hold too few voxels
  // for its peaks to stand out.
  static double ModelScale(const Volume& v);

  // The ten basis terms of the polynomial gain field at one voxel.
  static void Polyval_vect(double* out, double sx, double sy, double sz);
  static const int pows[3][10];
};

#endif
