// Tissue classification of T1-weighted brain volumes: histogram peak
// analysis into background, CSF, grey and white matter.
#ifndef OVREL_OVRELIMPROC_H
#define OVREL_OVRELIMPROC_H

#include <cstdint>

#include "newmat.h"
#include "ovrel/ovrelvolume.h"

using NEWMAT::Matrix;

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
};

#endif
