#include "ovrel/ovrelImProc.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// trunc(v + 0.5): the rounding of every histogram bin.
double RoundBin(double v) { return std::trunc(v + 0.5); }

// Sizes h to the rows lo ... hi (rounded values) and fills them from the
// voxels.  A range that is not finite or has more rows than an int counts
// leaves h with no rows: such a volume has no histogram to search.  Voxels
// that fall outside the range (NaN) are not counted.
void FillHistogram(Matrix& h, double lo, double hi, Volume* vols, int count) {
  const double m = RoundBin(lo), M = RoundBin(hi);
  if (!std::isfinite(m) || !std::isfinite(M) || M < m ||
      M - m + 1 > static_cast<double>(INT_MAX)) {
    h.ReSize(0, 2);
    return;
  }
  const int rows = static_cast<int>(M - m + 1);
  h.ReSize(rows, 2);
  h = 0.0;
  for (int f = 0; f < count; ++f) {
    const Volume& v = vols[f];
    for (int i = 0; i < v.nvox; ++i) {
      const double b = RoundBin(v.data[i]);
      const double r = b - m + 1;
      if (!(r >= 1 && r <= rows)) continue;
      const int ri = static_cast<int>(r);
      h(ri, 1) += 1;
      h(ri, 2) = b;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// HistogramAnalysis

void HistogramAnalysis::Histogram(Matrix& h, Volume& v, double frac) {
  Volume box;
  if (frac != 1.0) {
    Range3 r;
    Range1* axes[3] = {&r.x, &r.y, &r.z};
    const int len[3] = {v.nx, v.ny, v.nz};
    for (int a = 0; a < 3; ++a) {
      axes[a]->lo = std::trunc(len[a] * (1 - frac) + 0.5);
      axes[a]->hi = std::trunc(len[a] * frac + 0.5);
    }
    v.SubVolume(box, r);
  } else {
    box = v;
  }
  Matrix s;
  box.Stats(s);
  FillHistogram(h, s(1, 1), s(2, 1), &box, 1);
}

void HistogramAnalysis::Histogram4D(Matrix& h, Volume* frames, int first,
                                    int last) {
  double lo = 0, hi = 0;
  for (int f = first; f < last; ++f) {
    Matrix s;
    frames[f].Stats(s);
    if (f == first || s(1, 1) < lo) lo = s(1, 1);
    if (f == first || s(2, 1) > hi) hi = s(2, 1);
  }
  FillHistogram(h, lo, hi, frames + first, last - first);
}

void HistogramAnalysis::HistFilter(Matrix& h) {
  const int n = h.Nrows();
  if (n == 0) return;
  const double T = 0.01 * h.Sum();
  double total = 0;
  int r = 0;
  for (int row = n; row >= 1; --row) {
    total += h(row, 1);
    if (total > T) {
      r = row;
      break;
    }
  }
  if (r == 0) {
    h.ReSize(0, 2);
    return;
  }
  Matrix kept = h.Rows(1, r);
  h = kept;
}

void HistogramAnalysis::SortPeaks(PEAK* p, int (*cmp)(PEAK&, PEAK&), int n,
                                  bool descending) {
  const int sense = descending ? -1 : 1;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j)
      if (cmp(p[i], p[j]) * sense > 0) std::swap(p[i], p[j]);
}

int HistogramAnalysis::CompareVal(PEAK& a, PEAK& b) {
  if (a.val > b.val) return 1;
  if (a.val < b.val) return -1;
  return 0;
}

int HistogramAnalysis::CompareOrd(PEAK& a, PEAK& b) {
  if (a.ord > b.ord) return 1;
  if (a.ord < b.ord) return -1;
  return 0;
}

void HistogramAnalysis::Unset(PEAK& p) {
  p.val = -1;
  p.pos = -1;
  p.start = -1;
  p.end = -1;
  p.ord = -1;
}
