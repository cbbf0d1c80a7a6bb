#include "ovrel/ovrelImProc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options/consoleconfig.h"
#include "ovrel/ovrelmath.h"
#include "ovrel/volumefile.h"
#include "ovrel/voxelbuffer.h"

namespace {

// trunc(v + 0.5): the rounding of every histogram bin.
double RoundBin(double v) { return std::trunc(v + 0.5); }

// Sizes h to the rows lo ... hi (rounded values) and fills them from the
// voxels.  A range that is not finite or has more rows than an int counts
// leaves h with no rows: such a volume has no histogram to search.  Voxels
// that fall outside the range (NaN) are not counted.
// `visit(f)` calls f(value) for every voxel counted.
template <typename Visit>
void FillHistogram(Matrix& h, double lo, double hi, Visit visit) {
  const double m = RoundBin(lo), M = RoundBin(hi);
  if (!std::isfinite(m) || !std::isfinite(M) || M < m ||
      M - m + 1 > static_cast<double>(INT_MAX)) {
    h.ReSize(0, 2);
    return;
  }
  const int rows = static_cast<int>(M - m + 1);
  h.ReSize(rows, 2);
  h = 0.0;
  visit([&](double x) {
    const double b = RoundBin(x);
    const double r = b - m + 1;
    if (!(r >= 1 && r <= rows)) return;
    const int ri = static_cast<int>(r);
    h(ri, 1) += 1;
    h(ri, 2) = b;
  });
}

void FillHistogram(Matrix& h, double lo, double hi, Volume* vols, int count) {
  FillHistogram(h, lo, hi, [&](auto add) {
    for (int f = 0; f < count; ++f)
      for (int i = 0; i < vols[f].nvox; ++i) add(vols[f].data[i]);
  });
}

// The voxel range first[a] ... last[a] of every axis that SubVolume would
// copy for the box (lo, hi), when it lies wholly inside v; false when it
// does not (SubVolume then pads with zeros, or takes the whole axis).
bool BoxInside(const Volume& v, const Range1* axes, int* first, int* last) {
  const int len[3] = {v.nx, v.ny, v.nz};
  for (int a = 0; a < 3; ++a) {
    const double lo = axes[a].lo, hi = axes[a].hi;
    if (!(lo > -1.0 && hi > -1.0 && lo + 0.5 < len[a] && hi + 0.5 < len[a]))
      return false;
    first[a] = static_cast<int>(lo + 0.5);
    last[a] = static_cast<int>(hi + 0.5);
    if (last[a] < first[a]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// HistogramAnalysis

namespace {

// The central box of Histogram: trunc(L(1-frac)+0.5) ... trunc(L*frac+0.5)
// of every axis.
Range3 CentralRanges(const Volume& v, double frac) {
  Range3 r;
  Range1* axes[3] = {&r.x, &r.y, &r.z};
  const int len[3] = {v.nx, v.ny, v.nz};
  for (int a = 0; a < 3; ++a) {
    axes[a]->lo = std::trunc(len[a] * (1 - frac) + 0.5);
    axes[a]->hi = std::trunc(len[a] * frac + 0.5);
  }
  return r;
}

}  // namespace

bool HistogramAnalysis::CentralBox(const Volume& v, double frac, int* first,
                                   int* last) {
  if (frac == 1.0 || !v.data) return false;
  const Range3 r = CentralRanges(v, frac);
  const Range1 box3[3] = {r.x, r.y, r.z};
  return BoxInside(v, box3, first, last);
}

void HistogramAnalysis::Histogram(Matrix& h, Volume& v, double frac) {
  Volume box;
  if (frac != 1.0) {
    Range3 r = CentralRanges(v, frac);
    // A box inside the volume is read where it lies, in the order of its
    // copy: the same range and counts without a copy.
    int first[3], last[3];
    if (CentralBox(v, frac, first, last)) {
      auto each = [&](auto f) {
        for (int z = first[2]; z <= last[2]; ++z)
          for (int y = first[1]; y <= last[1]; ++y) {
            const double* row =
                v.data + (static_cast<long>(z) * v.ny + y) * v.nx;
            for (int x = first[0]; x <= last[0]; ++x) f(row[x]);
          }
      };
      // Volume::Stats' rule: start from the first voxel, take any lower or
      // higher one after it.
      bool started = false;
      double lo = 0, hi = 0;
      each([&](double x) {
        if (!started) {
          lo = hi = x;
          started = true;
          return;
        }
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      });
      FillHistogram(h, lo, hi, each);
      return;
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
  // One per cent of the voxels.  The intensities of column 2 are not
  // counts: adding their sum made the threshold grow with the intensity
  // scale until it trimmed every row (a 12-bit volume lost the top of its
  // white matter, a volume of values up to 1e5 lost everything).
  double voxels = 0;
  for (int row = 1; row <= n; ++row) voxels += h(row, 1);
  const double T = 0.01 * voxels;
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

// The local fit of a window needs three distinct intensities; fewer make its
// 3x3 system singular.  Such windows (the ends of a short histogram, or a
// sparse one) carry no curvature evidence and count as flat.
static bool FitsAParabola(const Matrix& h, int lo, int hi) {
  double seen[2];
  int distinct = 0;
  for (int r = lo; r <= hi; ++r) {
    const double x = h(r, 2);
    bool known = false;
    for (int k = 0; k < distinct; ++k) known = known || seen[k] == x;
    if (known) continue;
    if (distinct == 2) return true;
    seen[distinct++] = x;
  }
  return false;
}

namespace {

// Voxels in the rows start ... end (0-based).
double RunVoxels(const Matrix& h, int start, int end) {
  double sum = 0;
  for (int i = start; i <= end; ++i) sum += h(i + 1, 1);
  return sum;
}

// The 0-based row of the largest level among start ... end (the first, on
// ties).
int CountPeak(const std::vector<double>& level, int start, int end) {
  int top = start;
  for (int i = start; i <= end; ++i)
    if (level[i] > level[top]) top = i;
  return top;
}

// The count of every row of h (0-based) averaged over the s rows around it
// (those inside h): rows s = n / kLevelRows, at least 1.  Each level then
// holds as many voxels at any intensity scale, whatever the number of rows
// the scale gives the histogram.
std::vector<double> CountLevels(const Matrix& h, int levelRows) {
  const int n = h.Nrows();
  const int s = std::max(1, n / levelRows);
  std::vector<double> level(n);
  for (int i = 0; i < n; ++i) {
    const int lo = std::max(0, i - s / 2),
              hi = std::min(n - 1, i - s / 2 + s - 1);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) sum += h(j + 1, 1);
    level[i] = sum / (hi - lo + 1);
  }
  return level;
}

}  // namespace

// The runs of Histmax_T1 that can stand for a tissue, in the order found.
// A run is the rows where the local parabola opens downward; that also
// happens on a flank, where the counts fall without a peak of their own,
// and such runs took the white matter's place under a field that spreads it
// (a sliver closed by the histogram's last row, on the flank that HistFilter
// cut, or a shoulder above the white matter):
// - a run holding less than kMinRunShare of the voxels is no tissue;
// - the highest run is dropped when its counts peak at its first row and
//   fall from the count peak of the run below without a dip (never below
//   kShallowDip of its own peak): it is the upper flank of that run's mode;
//   or when it holds less than kMinTopShare of the voxels of the run below:
//   white matter is never a small fraction of grey, and what lies above it
//   (fat, vessels) is no tissue class of the model;
// - neighbouring runs between whose count peaks the counts never fall below
//   kShallowDip of the smaller peak are one mode, kept as one run (a last
//   run that wide is then split into grey and white matter).
// On a histogram with four tissue peaks separated by clear dips none of
// this applies and the runs are those of the plain walk.
// Count peaks and dips are read from the counts averaged over 1/kLevelRows
// of the histogram (CountLevels): single rows of a histogram of thousands
// of rows (a 12-bit volume's, searched in 512 bins) hold few voxels each,
// and the noise of their counts made dips of a few per cent that the
// histogram of the same volume at an 8-bit scale, 100 to 250 rows, does not
// have.  Up to 2 * kLevelRows - 1 rows the levels are the counts.
int HistogramAnalysis::KeepTissueRuns(const Matrix& h, PEAK* table, int count) {
  double total = 0;
  for (int r = 1; r <= h.Nrows(); ++r) total += h(r, 1);
  if (!(total > 0)) return count;
  const std::vector<double> level = CountLevels(h, kLevelRows);
  PEAK kept[20];
  double voxels[20];
  int top[20], n = 0;
  for (int k = 0; k < count; ++k) {
    const PEAK& p = table[k];
    const int start = static_cast<int>(p.start), end = static_cast<int>(p.end);
    const double v = RunVoxels(h, start, end);
    if (v < kMinRunShare * total) continue;
    kept[n] = p;
    voxels[n] = v;
    top[n] = CountPeak(level, start, end);
    ++n;
  }
  // No dip between the count peaks at rows a < b: the levels between them
  // stay at or above kShallowDip of the smaller peak.
  auto noDip = [&level](int a, int b) {
    double dip = level[a];
    for (int i = a; i <= b; ++i) dip = std::min(dip, level[i]);
    const double smaller = std::min(level[a], level[b]);
    return smaller > 0 && dip >= kShallowDip * smaller;
  };
  while (n >= 2 && (voxels[n - 1] < kMinTopShare * voxels[n - 2] ||
                    (top[n - 1] == static_cast<int>(kept[n - 1].start) &&
                     noDip(top[n - 2], top[n - 1]))))
    --n;

  int m = 0;
  for (int k = 0; k < n; ++k) {
    if (m > 0 && noDip(top[m - 1], top[k])) {
      PEAK& prev = kept[m - 1];
      prev.end = kept[k].end;
      if (kept[k].val > prev.val) {
        prev.val = kept[k].val;
        prev.pos = kept[k].pos;
      }
      if (level[top[k]] > level[top[m - 1]]) top[m - 1] = top[k];
      continue;
    }
    kept[m] = kept[k];
    top[m] = top[k];
    ++m;
  }
  for (int k = 0; k < m; ++k) {
    table[k] = kept[k];
    table[k].ord = k;
  }
  for (int k = m; k < count; ++k) Unset(table[k]);
  return m;
}

void HistogramAnalysis::Histmax_T1(Matrix& h, PEAK* out) {
  HistFilter(h);
  // A histogram of more rows than a brain volume's 8-bit range needs is
  // searched in bins of b rows (at most kSearchRows of them); the peaks are
  // mapped back to rows at the end.  The fits then see the same shape at
  // any intensity scale, stay well conditioned, and cost the same.
  int b = 1;
  Matrix binned;
  if (h.Nrows() > kBinAbove) b = (h.Nrows() + kSearchRows - 1) / kSearchRows;
  if (b > 1) {
    const int rows = (h.Nrows() + b - 1) / b;
    binned.ReSize(rows, 2);
    binned = 0.0;
    for (int r = 1; r <= h.Nrows(); ++r) binned((r - 1) / b + 1, 1) += h(r, 1);
    for (int r = 1; r <= rows; ++r) binned(r, 2) = r - 1;
  }
  Matrix& H = b > 1 ? binned : h;
  const int n = H.Nrows();
  // Below 8 rows n/8 is 0 and every window would be one row; a half-width
  // of 1 keeps short histograms searchable.
  const int w = std::max(1, n / 8);
  const int q = w / 4;

  std::vector<double> K(n + 1, 0.0);
  for (int j = 1; j <= n; ++j) {
    const int lo = std::max(1, j - w), hi = std::min(n, j + w);
    if (!FitsAParabola(H, lo, hi)) continue;
    const double a = MMath::PolyFit(H, 2, Range1{double(lo), double(hi)});
    K[j] = a < 0 ? -a : 0;
  }

  PEAK table[20];
  for (PEAK& p : table) Unset(p);
  bool inside = false;
  int lastEnd = -w, count = 0, runStart = 0;
  for (int i = 0; i < n; ++i) {
    const double k = K[i + 1];
    if (!inside) {
      if (k > 0 && i - lastEnd > q) {
        inside = true;
        runStart = i;
      }
      continue;
    }
    if (k > 0 && i < n - 1) continue;
    if (count == 20) break;
    PEAK& p = table[count];
    p.start = runStart;
    p.end = i;
    p.ord = count;
    p.val = K[runStart + 1];
    p.pos = runStart;
    for (int t = runStart + 1; t <= i; ++t)
      if (K[t + 1] > p.val) {
        p.val = K[t + 1];
        p.pos = t;
      }
    ++count;
    lastEnd = i;
    inside = false;
  }
  count = KeepTissueRuns(H, table, count);

  SortPeaks(table, CompareVal, count, true);
  if (count >= 2)
    for (int m = 1; m < count; ++m)
      if (table[m].val < 0.05 * table[0].val) {
        count = m;
        break;
      }
  SortPeaks(table, CompareOrd, count, false);

  for (int k = 0; k < 4; ++k) Unset(out[k]);
  if (count >= 5) {
    for (int k = 0; k < 4; ++k) out[k] = table[count - 4 + k];
  } else {
    for (int i = 0; i < count; ++i) out[3 - i] = table[count - 1 - i];
  }

  // A last run wider than n/3.5 rows holds both GM and WM: split it.
  {
    const double s = out[3].start, d = out[3].end;
    if (static_cast<double>(n) / (d - s) < 3.5) {
      out[0] = out[1];
      out[1] = out[2];
      out[2].val = out[3].val;
      out[2].ord = out[3].ord;
      out[2].start = s;
      out[2].end = s + (d - s) / 3;
      out[2].pos =
          static_cast<int32_t>(std::trunc((out[2].end + s) * 0.5 + 0.5));
      out[3].start = d - (d - s) / 3;
      out[3].pos =
          static_cast<int32_t>(std::trunc((out[3].start + d) * 0.5 + 0.5));
    }
  }

  // CSF expected between a quarter and 1/1.7 of the GM position.
  {
    const double d = out[3].end;
    const int p1 = out[1].pos, p2 = out[2].pos;
    const double ratio = p1 > 0 ? static_cast<double>(p2) / p1 : 0;
    if (p1 <= 0 || ratio < 1.7 || ratio > 4.0) {
      out[1].pos = static_cast<int32_t>(std::trunc(p2 * 0.5 + 0.5));
      out[1].end = out[1].pos + 0.1 * d;
      out[1].start = std::max(0.0, out[1].pos - 0.1 * d);
    }
  }

  if (out[0].start <= 0 && out[0].end <= 0) {
    out[0].start = 0;
    out[0].end = out[1].start / 3;
    out[0].pos = out[1].pos / 3;
  }

  // Bins back to rows: a run from the first row of its first bin to the
  // last row of its last bin, the strongest point at its bin's centre.
  if (b > 1)
    for (int k = 0; k < 4; ++k) {
      PEAK& p = out[k];
      if (p.start >= 0) p.start = p.start * b;
      if (p.end >= 0) p.end = p.end * b + (b - 1);
      if (p.pos >= 0) p.pos = p.pos * b + b / 2;
    }
}

// ---------------------------------------------------------------------------
// GFC: object, options, usage, weight and labels

int GFC::m_iter_limit = 5;
double GFC::m_max_discrepancy = 0.01;
double GFC::m_OtherPrior = 0.001;
char GFC::m_SegVol[256] = "";
bool GFC::m_bOutputEM = false;
bool GFC::m_bSupprOutput = false;
bool GFC::m_bStripped = false;
bool GFC::m_bUseSeg = false;
bool GFC::m_bForce = false;
char GFC::m_szIterSeg[256] = "D:/test/seg";

const int GFC::pows[3][10] = {{2, 0, 0, 1, 0, 1, 1, 0, 0, 0},
                              {0, 2, 0, 1, 1, 0, 0, 1, 0, 0},
                              {0, 0, 2, 0, 1, 1, 0, 0, 1, 0}};

// The thresholds start where the polynomial search starts; the
// expectation-maximisation correction weights its statistics with them.
GFC::GFC() : m_min_r(0.4), m_min_g(0.1), m_bNewGrad(true), m_dCV{0, 0, 0} {}

bool GFC::InitOptions(int argc, char** argv) {
  bool segNext = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (segNext) {
      segNext = false;
      if (std::strlen(word) >= sizeof m_SegVol) {
        std::fprintf(stderr,
                     "segmentation volume name longer than %zu characters: "
                     "%s\n",
                     sizeof m_SegVol - 1, word);
        return false;
      }
      std::strcpy(m_SegVol, word);
      continue;
    }
    if (word[0] != '-') continue;
    // The word is scanned where it lies, so a word of any length is read
    // whole.
    for (const char* p = word + 1; *p; ++p) {
      const char c = *p;
      if (c == 'e') {
        m_bOutputEM = true;
      } else if (c == 's') {
        m_bSupprOutput = true;
      } else if (c == 't') {
        m_bStripped = true;
      } else if (c == 'f') {
        m_bForce = true;
      } else if (c == 'u') {
        m_bUseSeg = true;
        segNext = true;
      } else if (c == 'd') {
        m_max_discrepancy = std::strtod(p + 1, nullptr);
        break;
      } else if (c == 'i') {
        m_iter_limit = static_cast<int>(std::strtol(p + 1, nullptr, 10));
        break;
      } else if (c == 'o') {
        m_OtherPrior = std::strtod(p + 1, nullptr);
        break;
      }
    }
  }
  return true;
}

void GFC::PrintUsage(ConsoleConfig& cfg) {
  const char* prog = cfg.m_szProgram;
  std::fprintf(stderr,
               "Multi-scale gain field correction for MPR brain volumes.\n");
  std::fprintf(stderr, "Usage:\t%s [options] <imgroot>\n", prog);
  std::fprintf(stderr, " e.g.,\t%s -e -s subj01_mpr.4dfp.img\n", prog);
  std::fprintf(stderr, "\toption\n");
  std::fprintf(stderr,
               "\t-a\tuse Analyze .hdr header (default is 4dfp .ifh header)\n");
  std::fprintf(stderr, "\t-s\tdo not output gain field and segmentation\n");
  std::fprintf(stderr, "\t-e\toutput em-corrected volume\n");
  std::fprintf(stderr, "\t-t\tinput volume is skull stripped\n");
  std::fprintf(stderr,
               "\t-f\twrite the outputs even when the class model check "
               "fails\n");
  std::fprintf(stderr, "\t-i<int>\t\tem iteration limit (default=%d)\n",
               m_iter_limit);
}

void GFC::GetWeightVolume(Volume& v) {
  if (m_bNewGrad) {
    m_Grad.InitMemory(v.nx, v.ny, v.nz);
    MMath::Gradient(v, m_Grad);
    m_Grad.Stats(m_GradStats);
  }
  const double g = m_GradStats(2, 1);
  m_Weight.InitMemory(v.nx, v.ny, v.nz);
  const double R = std::min(v.nx, std::min(v.ny, v.nz));
  const int cx = v.nx / 2, cy = v.ny / 2, cz = v.nz / 2;
  for (int z = 0; z < v.nz; ++z)
    for (int y = 0; y < v.ny; ++y)
      for (int x = 0; x < v.nx; ++x) {
        const int i = (z * v.ny + y) * v.nx + x;
        const double r = std::sqrt(MMath::IntegralPow(z - cz, 2) +
                                   MMath::IntegralPow(y - cy, 2) +
                                   MMath::IntegralPow(x - cx, 2));
        const double a = MMath::Tanh(8 * (m_min_r - std::min(R, r) / R));
        // A volume without any gradient (constant) has every voxel flat.
        const double rel = g > 0 ? m_Grad.data[i] / g : 0.0;
        const double b = MMath::Tanh(8 * (m_min_g - rel));
        m_Weight.data[i] = (a + 1) / 2 * (b + 1) / 2;
      }
}

void GFC::MakeSegVolume(Volume& out, Volume* post, bool inside) {
  out.InitMemory(post[0].nx, post[0].ny, post[0].nz);
  // A posterior volume that holds fewer voxels than the set (the fifth,
  // which is always 0, left unallocated) is taken as 0 everywhere.
  int used[5], count = 0;
  for (int k = 0; k < 5; ++k)
    if (post[k].data && post[k].nvox >= out.nvox) used[count++] = k;
  for (int j = 0; j < out.nvox; ++j) {
    int best = 0;
    double top = 0;
    for (int u = 0; u < count; ++u) {
      const int k = used[u];
      if (post[k].data[j] > top) {
        top = post[k].data[j];
        best = k;
      }
    }
    out.data[j] = inside ? (best != 0 ? 1 : 0) : best + 1;
  }
}

// ---------------------------------------------------------------------------
// GFC: class model and bias estimate

namespace {

// exp(x), with the +0 that exp gives below -745.14 (e^x under half the
// smallest subnormal) taken without its slow underflow path.
inline double ExpOrZero(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// Posteriors of classes first ... 3 at one voxel of corrected intensity y.
// When every likelihood underflows to 0 (a voxel far from all class means)
// the same posteriors are taken in the log domain, where the nearest class
// in variance units still wins; a voxel with no finite log-likelihood gets
// no posterior at all.
void Posteriors(double y, const double* mean, const double* var,
                const double* a, const double* b, int first, double* L) {
  double S = 0;
  for (int k = first; k <= 3; ++k) {
    const double d = y - mean[k];
    L[k] = ExpOrZero(-(d * d) / (var[k] + var[k])) * b[k] * a[k];
    S += L[k];
  }
  if (S > 0 && std::isfinite(S)) {
    for (int k = first; k <= 3; ++k) L[k] /= S;
    return;
  }
  double lmax = -HUGE_VAL;
  double l[4];
  for (int k = first; k <= 3; ++k) {
    const double d = y - mean[k];
    l[k] = -(d * d) / (var[k] + var[k]) + std::log(b[k] * a[k]);
    if (l[k] > lmax) lmax = l[k];
  }
  if (!std::isfinite(lmax)) {
    for (int k = first; k <= 3; ++k) L[k] = 0;
    return;
  }
  S = 0;
  for (int k = first; k <= 3; ++k) {
    L[k] = l[k] == l[k] ? std::exp(l[k] - lmax) : 0;
    S += L[k];
  }
  for (int k = first; k <= 3; ++k) L[k] /= S;
}

// The sums of the M step.  Background's sums are not taken: its statistics
// are never updated.  Voxels are added in blocks: each class's three sums
// then run over the block in registers, taking the same terms in the same
// order as one voxel at a time would (the extended-precision sums spilled
// to memory at every voxel cost more than the rest of the pass).
struct ClassSums {
  long double S0[4] = {0, 0, 0, 0}, S1[4] = {0, 0, 0, 0}, S2[4] = {0, 0, 0, 0};
  static constexpr int kBlock = 256;
  double p[3][kBlock], y[kBlock], w[kBlock];
  int n = 0;
  // q[1 ... 3]: the voxel's posteriors of CSF, GM and WM.
  void Add(const double* q, double yj, double wj) {
    for (int k = 1; k < 4; ++k) p[k - 1][n] = q[k];
    y[n] = yj;
    w[n] = wj;
    if (++n == kBlock) Flush();
  }
  void Flush() {
    for (int k = 1; k < 4; ++k) {
      long double s0 = S0[k], s1 = S1[k], s2 = S2[k];
      const double* pk = p[k - 1];
      for (int i = 0; i < n; ++i) {
        const double q = pk[i], wi = w[i], yi = y[i];
        s0 += q * wi;
        s1 += wi * (q * yi);
        s2 += ((q * yi) * yi) * wi;
      }
      S0[k] = s0;
      S1[k] = s1;
      S2[k] = s2;
    }
    n = 0;
  }
  // A class without weight keeps its mean: there is nothing to move it.
  void Finish(double* mean, double* var) {
    Flush();
    for (int k = 1; k <= 3; ++k) {
      const double s0 = static_cast<double>(S0[k]);
      const double s1 = static_cast<double>(S1[k]);
      const double s2 = static_cast<double>(S2[k]);
      if (s0 > 0) mean[k] = s1 / s0;
      if (s0 < 1e-6) {
        var[k] = 1e-6;
      } else {
        var[k] = std::max((s2 - 2 * mean[k] * s1 + s0 * mean[k] * mean[k]) / s0,
                          1e-6);
      }
    }
  }
};

// Values of a function already met in one pass, by the bits of the
// argument: a volume's repeated intensities (the background at 0, the
// integers of an 8-bit scan) cost one evaluation each.  `fill(x, value)`
// computes the value of x in place.
template <typename T, typename F>
class Memo {
 public:
  explicit Memo(F fill) : fill_(fill) {}
  const T& operator()(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    Slot& s = slots_[(bits ^ (bits >> 29) ^ (bits >> 41)) & (kSlots - 1)];
    if (!s.used || s.bits != bits) {
      fill_(x, s.value);
      s.bits = bits;
      s.used = true;
    }
    return s.value;
  }

 private:
  static constexpr int kSlots = 1024;
  struct Slot {
    uint64_t bits = 0;
    bool used = false;
    T value{};
  };
  F fill_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// A memo of a function of one double.
template <typename F>
auto MemoOf(F f) {
  auto fill = [f](double x, double& value) { value = f(x); };
  return Memo<double, decltype(fill)>(fill);
}

// The posteriors of the corrected intensities already met in one pass.
// They depend on the intensity alone, so a voxel whose intensity has the
// bits of one met before takes that voxel's posteriors, as computed then.
// Volumes repeat few intensities many times (the background at 0, integer
// intensities before the field is estimated): those cost one evaluation.
class PosteriorCache {
 public:
  PosteriorCache(const double* mean, const double* var, const double* a,
                 const double* b, int first)
      : memo_(Fill{mean, var, a, b, first}) {}
  const double* Get(double y) { return memo_(y).L; }

 private:
  struct Four {
    double L[4] = {0, 0, 0, 0};
  };
  struct Fill {
    const double *mean, *var, *a, *b;
    int first;
    void operator()(double y, Four& out) const {
      Posteriors(y, mean, var, a, b, first, out.L);
    }
  };
  Memo<Four, Fill> memo_;
};

// The E step over the mask, the corrected intensity of voxel j given by
// y(j); every posterior outside the mask and below `first` is 0.
template <typename Corrected>
void Classify(const Volume& mask, Volume* post, const double* mean,
              const double* var, const double* a, const double* b, int first,
              Corrected y) {
  bool sized = true;
  for (int k = 0; k < 4; ++k) sized = sized && post[k].nvox >= mask.nvox;
  if (first > 3 || !sized) {
    // Posterior volumes that do not cover the mask: each is cleared as far
    // as it reaches and receives the posteriors that fall inside it.
    for (int k = 0; k < 4; ++k)
      std::fill(post[k].data, post[k].data + post[k].nvox, 0.0);
    if (first > 3) return;
  }
  for (int k = 0; k < 4; ++k)
    if (post[k].nvox > mask.nvox)
      std::fill(post[k].data + mask.nvox, post[k].data + post[k].nvox, 0.0);
  PosteriorCache cache(mean, var, a, b, first);
  double* p[4] = {post[0].data, post[1].data, post[2].data, post[3].data};
  for (int j = 0; j < mask.nvox; ++j) {
    if (mask.data[j] == 0) {
      if (sized)
        for (int k = 0; k < 4; ++k) p[k][j] = 0;
      continue;
    }
    const double* L = cache.Get(y(j));
    if (sized) {
      for (int k = 0; k < first; ++k) p[k][j] = 0;
      for (int k = first; k <= 3; ++k) p[k][j] = L[k];
    } else {
      for (int k = first; k <= 3; ++k)
        if (j < post[k].nvox) p[k][j] = L[k];
    }
  }
}

}  // namespace

void GFC::DistLike(Volume& bias, Volume& img, Volume* post, double* mean,
                   double* var, double* a, double* b, int first) {
  const double* I = img.data;
  const double* B = bias.data;
  Classify(m_Mask, post, mean, var, a, b, first,
           [I, B](int j) { return I[j] / B[j]; });
}

void GFC::DistLike_log(Volume& bias, Volume& img, Volume* post, double* mean,
                       double* var, double* a, double* b, int first) {
  const double* I = img.data;
  const double* B = bias.data;
  Classify(m_Mask, post, mean, var, a, b, first,
           [I, B](int j) { return I[j] - B[j]; });
}

void GFC::DistPost(Volume& img, Volume* post, Volume& bias, double* mean,
                   double* var) {
  ClassSums s;
  for (int j = 0; j < m_Mask.nvox; ++j) {
    if (m_Mask.data[j] == 0) continue;
    const double w = m_bStripped ? 1.0 : m_Weight.data[j];
    const double q[4] = {0, post[1].data[j], post[2].data[j], post[3].data[j]};
    s.Add(q, img.data[j] / bias.data[j], w);
  }
  s.Finish(mean, var);
}

void GFC::DistPost_log(Volume& img, Volume* post, Volume& bias, double* mean,
                       double* var) {
  ClassSums s;
  for (int j = 0; j < m_Mask.nvox; ++j) {
    if (m_Mask.data[j] == 0) continue;
    const double w = m_bStripped ? 1.0 : m_Weight.data[j];
    const double q[4] = {0, post[1].data[j], post[2].data[j], post[3].data[j]};
    s.Add(q, img.data[j] - bias.data[j], w);
  }
  s.Finish(mean, var);
}

namespace {

// R and W of a voxel before smoothing (steps 2 and 3 of the bias
// estimate), of log intensity l, posteriors q[1 ... 3] (read only inside
// the mask) and mask value m: the weighted residual and weight of a masked
// voxel, times the mask, and the 1 added to every weight; a voxel outside
// the mask has R = 0 * 0 and W = 0 * 0 + 1.
inline void ResidualAndWeight(double l, const double* q, const double* mean,
                              const double* ivar, double m, double& R,
                              double& W) {
  if (m == 0) {
    R = 0;
    W = 1;
    return;
  }
  double rs = 0, ws = 0;
  for (int k = 1; k <= 3; ++k) {
    const double e = ivar[k] * q[k];
    rs += e * (l - mean[k]);
    ws += e;
  }
  R = rs * m;
  W = ws * m + 1;
}

// Steps 1 to 4 of the bias estimate: R and W of every voxel, each smoothed
// over the box of radius r.
void SmoothedResiduals(const Volume& mask, const Volume& img,
                       const Volume* post, Volume& R, Volume& W,
                       const double* mean, const double* ivar, int r) {
  for (int j = 0; j < W.nvox; ++j) {
    const double m = mask.data[j];
    double q[4] = {0, 0, 0, 0};
    if (m != 0)
      for (int k = 1; k <= 3; ++k) q[k] = post[k].data[j];
    ResidualAndWeight(img.data[j], q, mean, ivar, m, R.data[j], W.data[j]);
  }
  MMath::BoxFilter3(R, r);
  MMath::BoxFilter3(W, r);
}

}  // namespace

void GFC::EstBias(Volume& out, Volume& img, Volume* post, Volume& R, Volume& W,
                  double* mean, double* ivar, int r) {
  SmoothedResiduals(m_Mask, img, post, R, W, mean, ivar, r);
  out.InitMemory(R.nx, R.ny, R.nz);
  for (int j = 0; j < out.nvox; ++j)
    out.data[j] = R.data[j] / W.data[j] * m_Mask.data[j];
}

// ---------------------------------------------------------------------------
// GFC: polynomial gain field

void GFC::Polyval_vect(double* out, double sx, double sy, double sz) {
  for (int t = 0; t < m_szBasis; ++t)
    out[t] = MMath::IntegralPow(sx, pows[0][t]) *
             MMath::IntegralPow(sy, pows[1][t]) *
             MMath::IntegralPow(sz, pows[2][t]);
}

namespace {

// Centred, scaled coordinates of the basis: s * (c - n/2), s = 1/max dim.
struct BasisFrame {
  int nx, ny, nz;
  double s;
  explicit BasisFrame(const Volume& v)
      : nx(v.nx),
        ny(v.ny),
        nz(v.nz),
        s(1.0 / std::max(v.nx, std::max(v.ny, v.nz))) {}
  void Terms(int x, int y, int z, double* phi) const {
    GFC::Polyval_vect(phi, s * (x - nx / 2), s * (y - ny / 2),
                      s * (z - nz / 2));
  }
};

// Mean (row 1) and CV (row 2 / row 1) of CSF, GM and WM.
void LabelStats(Volume& v, Volume& seg, Volume* weight, Matrix& m) {
  double labels[3] = {2, 3, 4};
  v.MaskStats(m, seg, labels, 3, weight);
}

double CV(const Matrix& m, int k) { return m(2, k) / m(1, k); }

}  // namespace

void GFC::SolveForClass(Volume& ratio, Volume& weight, Volume& seg, int label,
                        ColumnVector& coef) {
  const int nb = m_szBasis;
  Matrix A(nb, nb);
  ColumnVector B(nb);
  A = 0.0;
  B = 0.0;
  coef.ReSize(nb);
  const BasisFrame f(weight);
  double phi[m_szBasis];
  for (int z = 0; z < f.nz; ++z)
    for (int y = 0; y < f.ny; ++y)
      for (int x = 0; x < f.nx; ++x) {
        const int i = (z * f.ny + y) * f.nx + x;
        const double w = weight.data[i];
        if (seg.data[i] != static_cast<double>(label) || !(w > 0)) continue;
        f.Terms(x, y, z, phi);
        for (int a = 0; a < nb; ++a) {
          const double wa = w * phi[a];
          for (int b = 0; b < nb; ++b) A(a + 1, b + 1) += wa * phi[b];
          B(a + 1) += wa * ratio.data[i];
        }
      }
  coef = A.i() * B;
}

double GFC::Correct_polyfit(Volume& img, Volume& out, Volume& seg,
                            Volume& fit) {
  GetWeightVolume(img);
  Matrix S0;
  LabelStats(img, seg, nullptr, S0);
  std::printf("\nmin_r: %.4lf min_g: %.4lf", m_min_r, m_min_g);
  std::printf("\nCSF: %.4lf, GM: %.4lf, WM: %.4lf\n", CV(S0, 1), CV(S0, 2),
              CV(S0, 3));

  out.InitMemory(img.nx, img.ny, img.nz);
  fit.InitMemory(img.nx, img.ny, img.nz);
  std::fill(out.data, out.data + out.nvox, 0.0);
  std::fill(fit.data, fit.data + fit.nvox, 0.0);
  for (int i = 0; i < img.nvox; ++i) {
    const double l = seg.data[i];
    if (l == 2 || l == 3 || l == 4)
      fit.data[i] = img.data[i] / S0(1, static_cast<int>(l) - 1);
  }

  ColumnVector csf, gm, wm;
  SolveForClass(fit, m_Weight, seg, 2, csf);
  SolveForClass(fit, m_Weight, seg, 3, gm);
  SolveForClass(fit, m_Weight, seg, 4, wm);

  double num = 0, den = 0;
  for (int t = 1; t <= 3; ++t) {
    num += wm(t) * gm(t);
    den += gm(t) * gm(t);
  }
  gm *= num / den;
  ColumnVector avg(m_szBasis);
  for (int t = 1; t <= m_szBasis; ++t) avg(t) = (0.5 * gm(t) + wm(t)) / 1.5;
  std::printf("\nGM_sol: %.3lf, %.3lf, %.3lf", gm(1), gm(2), gm(3));
  std::printf("\nWM_sol: %.3lf, %.3lf, %.3lf", wm(1), wm(2), wm(3));
  std::printf("\nAVG_sol:%.3lf, %.3lf, %.3lf\n", avg(1), avg(2), avg(3));

  const BasisFrame f(img);
  double phi[m_szBasis];
  for (int z = 0; z < img.nz; ++z)
    for (int y = 0; y < img.ny; ++y)
      for (int x = 0; x < img.nx; ++x) {
        f.Terms(x, y, z, phi);
        double s = 0;
        for (int t = 0; t < m_szBasis; ++t) s += avg(t + 1) * phi[t];
        fit.data[(z * img.ny + y) * img.nx + x] = s;
      }
  for (int i = 0; i < img.nvox; ++i) out.data[i] = img.data[i] / fit.data[i];

  Matrix S1;
  LabelStats(out, seg, &m_Weight, S1);
  if (S1(1, 3) != 0) {
    const double scale = S0(1, 3) / S1(1, 3);
    for (int i = 0; i < out.nvox; ++i) out.data[i] *= scale;
  }
  for (int k = 0; k < 3; ++k) m_dCV[k] = CV(S1, k + 1) - CV(S0, k + 1);
  m_bNewGrad = false;
  std::printf("\ndCSF: %.4lf, dGM: %.4lf, dWM: %.4lf\n", m_dCV[0], m_dCV[1],
              m_dCV[2]);
  return 0.5 * m_dCV[1] + m_dCV[2];
}

void GFC::Correct_polyfit_iter(Volume& img, Volume& out, Volume& seg,
                               Volume& fit) {
  m_min_r = 0.4;
  m_min_g = 0.1;
  double lo, p1, p2, hi;
  if (m_bStripped) {
    lo = 0.4;
    p1 = 0.629179586410396;
    p2 = 0.7708204135896041;
    hi = 1.0;
  } else {
    lo = 0.1;
    p1 = 0.176393195470132;
    p2 = 0.22360680452986803;
    hi = 0.3;
  }
  double y1 = 0, y2 = 0, ymin = 0, prevYmin = 0;
  bool have1 = false, have2 = false;
  for (int it = 1; it <= 9; ++it) {
    m_min_r = p1;
    if (!have1) y1 = Correct_polyfit(img, out, seg, fit);
    std::printf("y1=%.4f\n", y1);
    m_min_r = p2;
    if (!have2) y2 = Correct_polyfit(img, out, seg, fit);
    std::printf("y2=%.4f\n", y2);
    if (y1 < -2) y1 = 0;
    if (y2 < -2) y2 = 0;
    const double step = p2 - p1;
    const double spread = std::fabs(y1 - y2);
    if (y2 > y1) {
      hi = p2;
      p2 = p1;
      p1 = lo + step;
      ymin = y1;
      y2 = y1;
      have1 = false;
      have2 = true;
    } else {
      lo = p1;
      p1 = p2;
      p2 = hi - step;
      ymin = y2;
      y1 = y2;
      have1 = true;
      have2 = false;
    }
    std::printf("ymin=%.4f, dx=%.4f\n", ymin, hi - lo);
    if ((it >= 2 && ymin > prevYmin) || hi - lo < 0.02 || spread < 0.0005)
      break;
    prevYmin = ymin;
  }
}

// ---------------------------------------------------------------------------
// GFC: expectation-maximisation correction

namespace {

// Statistics of one class whose histogram range caught no voxel: it is
// centred on its range and takes no share, so it claims no voxel and
// brings no 0/0 into the model.
void EmptyClassStats(const HistogramAnalysis::PEAK& p, double& linMean,
                     double& linVar, double& logMean, double& logVar,
                     double& prior) {
  const double lo = std::max(0.0, p.start), hi = std::max(lo, p.end);
  linMean = 0.5 * (lo + hi);
  linVar = std::max(0.25 * (hi - lo) * (hi - lo), 0.001);
  logMean = std::log(linMean + 1);
  logVar = 1e-6;
  prior = 0;
}

// Hands src's voxels to dst (which keeps its voxel size); src takes dst's
// old buffer, released with src.
void TakeVoxels(Volume& dst, Volume& src) {
  std::swap(dst.data, src.data);
  std::swap(dst.nvox, src.nvox);
  std::swap(dst.nx, src.nx);
  std::swap(dst.ny, src.ny);
  std::swap(dst.nz, src.nz);
}

// Frees v's voxels; v is left empty.
void Release(Volume& v) {
  Volume empty;
  TakeVoxels(v, empty);
}

// The box lo ... hi (voxel indices along x, y, z) around the voxels of a
// mask; some lo above its hi when the mask is empty.
struct MaskBox {
  int lo[3] = {0, 0, 0}, hi[3] = {-1, -1, -1};
  int nx = 0, ny = 0;
  bool Empty() const { return lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]; }
  void Take(int x, int y, int z) {
    if (Empty()) {
      lo[0] = hi[0] = x;
      lo[1] = hi[1] = y;
      lo[2] = hi[2] = z;
      return;
    }
    const int c[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  // f(j) for every voxel j of the box, in the order of the buffer.
  template <typename F>
  void ForEach(F f) const {
    if (Empty()) return;
    for (int z = lo[2]; z <= hi[2]; ++z)
      for (int y = lo[1]; y <= hi[1]; ++y) {
        const int row = (z * ny + y) * nx;
        for (int j = row + lo[0]; j <= row + hi[0]; ++j) f(j);
      }
  }
  // Sets every voxel of v outside the box to `value`.
  void FillOutside(Volume& v, double value) const {
    if (Empty()) {
      std::fill(v.data, v.data + v.nvox, value);
      return;
    }
    double* d = v.data;
    const long plane = static_cast<long>(nx) * ny;
    std::fill(d, d + lo[2] * plane, value);
    for (int z = lo[2]; z <= hi[2]; ++z) {
      double* p = d + z * plane;
      std::fill(p, p + static_cast<long>(lo[1]) * nx, value);
      for (int y = lo[1]; y <= hi[1]; ++y) {
        double* row = p + static_cast<long>(y) * nx;
        std::fill(row, row + lo[0], value);
        std::fill(row + hi[0] + 1, row + nx, value);
      }
      std::fill(p + static_cast<long>(hi[1] + 1) * nx, p + plane, value);
    }
    std::fill(d + (hi[2] + 1) * plane, d + v.nvox, value);
  }
};

// The posteriors of CSF, GM and WM at the voxels of the mask, the only
// ones that the bias estimate and the class statistics read: those of the
// c-th voxel of the mask, in the order of the buffer, at p[1][c], p[2][c]
// and p[3][c].  Room for every voxel of an n-voxel volume is set aside;
// memory beyond the mask's count is never touched, so never made resident.
class MaskedPosteriors {
 public:
  explicit MaskedPosteriors(int n) {
    for (int k = 1; k <= 3; ++k)
      p[k] = ovrel_internal::AllocateVoxels(static_cast<size_t>(n), false);
  }
  ~MaskedPosteriors() {
    for (int k = 1; k <= 3; ++k) delete[] p[k];
  }
  MaskedPosteriors(const MaskedPosteriors&) = delete;
  MaskedPosteriors& operator=(const MaskedPosteriors&) = delete;
  // The posteriors of the c-th masked voxel into q[1 ... 3].
  void Get(long c, double* q) const {
    for (int k = 1; k <= 3; ++k) q[k] = p[k][c];
  }
  double* p[4] = {nullptr, nullptr, nullptr, nullptr};
};

// The class of the four with the highest posterior, as MakeSegVolume picks
// it: ties keep the lower class, and none above 0 is background.
int MostProbableClass(const double* post) {
  int best = 0;
  double top = 0;
  for (int k = 0; k < 4; ++k)
    if (post[k] > top) {
      top = post[k];
      best = k;
    }
  return best;
}

// The first classification over the whole volume, with the gain 1: what
// DistLike (all four posteriors of I) and then MakeSegVolume (inside: 1
// where the most probable class is not background) give, in one pass and
// without the background posterior, which nothing reads.  The posteriors
// of CSF, GM and WM are kept at the masked voxels only.  `box` receives the
// box of the mask.
void FirstClassification(const Volume& I, MaskedPosteriors& P, Volume& mask,
                         MaskBox& box, const double* linMean,
                         const double* linVar, const double* norm,
                         const double* prior) {
  PosteriorCache cache(linMean, linVar, norm, prior, 0);
  box = MaskBox();
  box.nx = I.nx;
  box.ny = I.ny;
  long c = 0;
  // +0, the background of most volumes, is classified once.
  double zero[4];
  const double* atZero = cache.Get(0.0);
  std::copy(atZero, atZero + 4, zero);
  const int zeroBest = MostProbableClass(zero);
  for (int z = 0; z < I.nz; ++z)
    for (int y = 0; y < I.ny; ++y) {
      const int row = (z * I.ny + y) * I.nx;
      for (int x = 0; x < I.nx; ++x) {
        const int j = row + x;
        const double v = I.data[j];
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (bits == 0 && zeroBest == 0) {
          mask.data[j] = 0;
          continue;
        }
        const double* post = bits == 0 ? zero : cache.Get(v);
        const int best = MostProbableClass(post);
        mask.data[j] = best != 0 ? 1 : 0;
        if (best == 0) continue;
        for (int k = 1; k <= 3; ++k) P.p[k][c] = post[k];
        ++c;
        box.Take(x, y, z);
      }
    }
}

// Steps 1 to 5 of the bias estimate inside the box of the mask: what
// SmoothedResiduals and then out = R / W * mask give there, S receiving
// out.  Every voxel outside the box is outside the mask, so R there is 0
// and W is 1, and BoxFilter3Within gives the box BoxFilter3's sums.  Off
// the mask out is R / W * 0, a zero of either sign, which nothing that
// reads S tells apart: it is 0 in the box and not written outside it.  False, S
// not yet written, when R or W is not finite somewhere in the box: the full
// filters then spread that beyond the box, and the caller takes the whole
// volume.
bool BiasWithin(const MaskBox& box, const Volume& mask, const Volume& img,
                const MaskedPosteriors& post, Volume& R, Volume& W, Volume& S,
                const double* mean, const double* ivar, int r) {
  bool finite = true;
  long c = 0;
  box.ForEach([&](int j) {
    const double m = mask.data[j];
    double q[4] = {0, 0, 0, 0};
    if (m != 0) post.Get(c++, q);
    ResidualAndWeight(img.data[j], q, mean, ivar, m, R.data[j], W.data[j]);
    if (!std::isfinite(R.data[j]) || !std::isfinite(W.data[j])) finite = false;
  });
  if (!finite) return false;
  MMath::BoxFilter3Within(R, r, box.lo, box.hi, 0);
  MMath::BoxFilter3Within(W, r, box.lo, box.hi, 1);
  box.ForEach([&](int j) {
    const double m = mask.data[j];
    S.data[j] = m == 0 ? 0.0 : R.data[j] / W.data[j] * m;
  });
  return true;
}

// The bias estimate of BiasWithin over the whole volume, as it is defined:
// R and W of every voxel, BoxFilter3 of each, S = R / W * mask.
void BiasWhole(const Volume& mask, const Volume& img,
               const MaskedPosteriors& post, Volume& R, Volume& W, Volume& S,
               const double* mean, const double* ivar, int r) {
  long c = 0;
  for (int j = 0; j < mask.nvox; ++j) {
    const double m = mask.data[j];
    double q[4] = {0, 0, 0, 0};
    if (m != 0) post.Get(c++, q);
    ResidualAndWeight(img.data[j], q, mean, ivar, m, R.data[j], W.data[j]);
  }
  MMath::BoxFilter3(R, r);
  MMath::BoxFilter3(W, r);
  for (int j = 0; j < S.nvox; ++j)
    S.data[j] = R.data[j] / W.data[j] * mask.data[j];
}

// One iteration's E and M steps in one pass over the box of the mask, with
// the log bias S in place of the gain: what DistLike (posteriors of CSF, GM
// and WM of I over the gain exp(S), every other posterior 0), DistPost_log
// (L less S), DistPost (I over the gain) and then MakeSegVolume (labels,
// into P[0]) give, each class's sums taken in the same voxel order.
// exp(+-0) is 1: where S is 0 the gain needs no exp.  Outside the mask the
// label is 1 (no posterior above 0).  Labels outside the box are not
// written.  With `last`, the masked voxels are also finished: L receives
// the corrected intensity exp(L - S) - 1 and S the gain exp(S).
void ClassifyAndMeasure(const MaskBox& box, const Volume& mask,
                        const Volume& weight, bool stripped, const Volume& I,
                        Volume& L, MaskedPosteriors& P, Volume& labels,
                        Volume& S, double* linMean, double* linVar,
                        double* logMean, double* logVar, const double* norm,
                        const double* prior, bool last) {
  PosteriorCache cache(linMean, linVar, norm, prior, 1);
  ClassSums lin, lg;
  long c = 0;
  box.ForEach([&](int j) {
    if (mask.data[j] == 0) {
      labels.data[j] = 1;
      return;
    }
    const double s = S.data[j];
    const double gain = s == 0 ? 1.0 : std::exp(s);
    const double y = I.data[j] / gain;
    const double* post = cache.Get(y);
    int best = 0;
    double top = 0;
    for (int k = 1; k <= 3; ++k) {
      P.p[k][c] = post[k];
      if (post[k] > top) {
        top = post[k];
        best = k;
      }
    }
    ++c;
    labels.data[j] = best + 1;
    const double w = stripped ? 1.0 : weight.data[j];
    lg.Add(post, L.data[j] - s, w);
    lin.Add(post, y, w);
    if (last) {
      L.data[j] = std::exp(L.data[j] - s) - 1;
      S.data[j] = gain;
    }
  });
  lg.Finish(logMean, logVar);
  lin.Finish(linMean, linVar);
}

// The labels of one iteration as an ANALYZE 7.5 pair of floats under
// `root`, written as every output is: under a temporary name, renamed when
// complete.  `written` receives the files; false, with the reason, when
// they cannot be written.
bool WriteIterationLabels(const Volume& labels, const char* root,
                          std::vector<std::string>& written,
                          std::string& reason) {
  VolumeOutput out;
  out.format = VolumeFormat::kAnalyze;
  std::vector<std::string> files;
  if (!WriteVolumeFile(root, &labels, 1, out, files, reason)) return false;
  written = files;
  return true;
}

// Lowers the voxels of a volume above `top` to it for the life of the
// guard and gives them back their values after it.
class ClampedVoxels {
 public:
  ClampedVoxels(Volume& v, double top) : v_(v), top_(top) {
    if (!(top_ > 0)) return;
    for (int j = 0; j < v_.nvox; ++j)
      if (v_.data[j] > top_) {
        kept_.push_back({j, v_.data[j]});
        v_.data[j] = top_;
      }
  }
  ~ClampedVoxels() {
    for (const Kept& k : kept_) v_.data[k.j] = k.x;
  }
  ClampedVoxels(const ClampedVoxels&) = delete;
  ClampedVoxels& operator=(const ClampedVoxels&) = delete;
  size_t Count() const { return kept_.size(); }
  double Top() const { return top_; }
  // f(j, x) for every clamped voxel j of value x.
  template <typename F>
  void ForEach(F f) const {
    for (const Kept& k : kept_) f(k.j, k.x);
  }

 private:
  struct Kept {
    int j;
    double x;
  };
  Volume& v_;
  const double top_;
  std::vector<Kept> kept_;
};

// Multiplies the voxels of a volume by a power of two for the life of the
// guard and divides them back after it: both exact, so the volume is given
// back as it was.
class ScaledVoxels {
 public:
  ScaledVoxels(Volume& v, double scale) : v_(v), scale_(scale) {
    if (scale_ != 1)
      for (int j = 0; j < v_.nvox; ++j) v_.data[j] *= scale_;
  }
  ~ScaledVoxels() {
    if (scale_ != 1)
      for (int j = 0; j < v_.nvox; ++j) v_.data[j] /= scale_;
  }
  ScaledVoxels(const ScaledVoxels&) = delete;
  ScaledVoxels& operator=(const ScaledVoxels&) = delete;

 private:
  Volume& v_;
  const double scale_;
};

}  // namespace

double GFC::ModelTop(const Volume& v) {
  long positive = 0;
  double hi = 0;
  for (int j = 0; j < v.nvox; ++j) {
    const double x = v.data[j];
    if (x > 0) ++positive;
    if (x > hi) hi = x;
  }
  if (positive == 0) return 0;
  // The quantile of at most 2^20 of them, every stride-th in the buffer's
  // order: as good a quantile of a brain, without a copy of the volume.
  const long stride = std::max(1L, positive >> 20);
  std::vector<double> sample;
  sample.reserve(static_cast<size_t>(positive / stride + 1));
  long seen = 0;
  for (int j = 0; j < v.nvox; ++j)
    if (v.data[j] > 0 && seen++ % stride == 0) sample.push_back(v.data[j]);
  // Nearest rank: the smallest value with at least that share at or
  // below it.
  const size_t n = sample.size();
  size_t k = static_cast<size_t>(std::ceil(kTopPercentile * n));
  k = std::min(n - 1, k > 0 ? k - 1 : 0);
  std::nth_element(sample.begin(), sample.begin() + k, sample.end());
  return std::min(hi, kTopOfPercentile * sample[k]);
}

double GFC::ModelScale(const Volume& v) {
  bool integers = true;
  double lo = 0, hi = 0;
  for (int j = 0; j < v.nvox; ++j) {
    const double x = v.data[j];
    if (std::trunc(x) != x) integers = false;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  double s = 1;
  if (integers) return s;
  const double top = ModelTop(v);
  // Every product must stay finite for the division back to be exact.
  const double extreme = std::max(hi, -lo);
  const double units = std::min(kModelUnits, v.nvox / kVoxelsPerUnit);
  while (RoundBin(top * s) <= units && s < 1073741824.0 && extreme * s < 1e300)
    s *= 2;
  return s;
}

void GFC::Correct_hmrf(Volume& img, Volume& corrected, Volume& seg,
                       Volume& bias) {
  m_IterSegWritten.clear();
  m_IterSegFailure.clear();
  // The model reads its histogram one row per intensity unit, takes the
  // logarithm of intensity + 1 and floors the class variances at fixed
  // values: all of that assumes intensities spread over hundreds of units
  // or more.  Integer intensities are taken as they are; continuous ones
  // over a short range (a brain scaled to 0 ... 1, or an 8-bit range times
  // a smooth field) would fall into a few hundred histogram rows or fewer,
  // too coarse for the classes' ranges, or below the floors.  They are
  // multiplied by a power of two until they span kModelUnits, as a 12-bit
  // volume does (fewer in a small volume), and the corrected volume is
  // divided back at the end: the labels and the gain field do not depend
  // on the intensities' unit.
  const double scale = ModelScale(img);
  // A hot voxel or a bright vessel far above the brain's intensities would
  // stretch the histogram's rows and the white matter's spread: the model
  // takes such voxels at its top intensity, and they are corrected from
  // their own values at the end.
  ClampedVoxels clamped(img, ModelTop(img));
  if (clamped.Count() > 0)
    std::printf(
        "\n%zu voxels above %g, the brain's top intensity, are taken at it "
        "by the model\n",
        clamped.Count(), clamped.Top());
  ScaledVoxels scaled(img, scale);
  if (scale != 1)
    std::printf(
        "\nContinuous intensities over a short range: the model takes them "
        "times %g (peaks and class statistics below in those units)\n",
        scale);
  // Memory: besides the input and the gain field, at most four volumes of
  // the input's size are held at once (L, the labels, m_Mask and m_Weight;
  // m_Grad and the gradient's work volume only while the weight is made),
  // and the posteriors of CSF, GM and WM at the masked voxels only.  The
  // input serves as the linear image; the background posterior and the
  // fifth posterior (always 0) are read by nothing and not kept; the
  // outputs are made in buffers that serve before: the smoothed input of
  // the histogram and then the log bias S in the gain field's, and the
  // corrected volume in L's.  The gain exp(S) is taken voxel by voxel where
  // it is needed and laid in the gain field's buffer at the end.  The two
  // work volumes of the bias estimate are the labels' buffer (relabelled
  // right after) and the gain field's buffer, whose log bias is
  // overwritten right after.
  // The bias is the residual smoothed over a box of 2r + 1 voxels.  A box
  // of an eighth of the width (r = nx / 8, 45 voxels across a 181-wide
  // brain) holds the slow field; one of a sixteenth (the rule this started
  // from) followed the tissue's own regional shades (deep grey nuclei,
  // brighter and darker white matter tracts) as much as the field.
  const int r = img.nx / kBiasBoxDivisor;
  // S: the gain field's buffer, which keeps the caller's voxel size.
  Volume S;
  TakeVoxels(S, bias);
  double kernel[3] = {0.1065, 0.787, 0.1065};
  // The histogram reads the smoothed input in its central box only, where
  // that box lies inside the volume.
  {
    int first[3], last[3];
    if (HistogramAnalysis::CentralBox(img, 0.8, first, last))
      MMath::ConvolveSep3DWithin(img, S, kernel, 1, first, last);
    else
      MMath::ConvolveSep3D_sm(img, S, kernel, 1, nullptr);
  }

  Matrix h;
  HistogramAnalysis::Histogram(h, S, 0.8);
  // The peaks are rows of the histogram, the first of which holds the
  // smallest smoothed value of its box: 0 in a volume with air or a
  // stripped background there, higher in one whose box is all head.
  // A position beyond an int (intensities of 2e9 and more, which gfc
  // refuses) stays a row.
  const double first = h.Nrows() > 0 ? h(1, 2) : 0;
  HistogramAnalysis::PEAK peaks[4];
  for (auto& p : peaks) HistogramAnalysis::Unset(p);
  HistogramAnalysis::Histmax_T1(h, peaks);
  for (auto& p : peaks) {
    if (p.pos >= 0 && std::fabs(first + p.pos) < 2e9)
      p.pos += static_cast<int32_t>(first);
    if (p.start >= 0) p.start += first;
    if (p.end >= 0) p.end += first;
  }
  std::printf("\nBG=%d, CSF=%d, GM=%d, WM=%d\n", peaks[0].pos, peaks[1].pos,
              peaks[2].pos, peaks[3].pos);

  Volume L;
  ovrel_internal::SizeVoxels(L, img.nx, img.ny, img.nz);
  {
    // ln(0 + 1) is +0 for either zero.
    auto logPlus1 = MemoOf([](double x) { return std::log(x + 1); });
    for (int j = 0; j < img.nvox; ++j) {
      const double x = img.data[j];
      L.data[j] = x == 0 ? 0.0 : logPlus1(x);
    }
  }
  Volume& I = img;

  // The weight depends on the input alone; it is made before the
  // posteriors exist, and the gradient behind it is dropped at once: its
  // buffer becomes the label volume.
  Volume labels;
  if (!m_bStripped) {
    GetWeightVolume(img);
    TakeVoxels(labels, m_Grad);
    Release(m_Grad);
    m_bNewGrad = true;
  }

  Range1 lin[4], lg[4];
  for (int k = 0; k < 4; ++k) {
    lin[k] = Range1{peaks[k].start, peaks[k].end};
    lg[k] = Range1{std::log(peaks[k].start + 1), std::log(peaks[k].end + 1)};
  }
  // A background range that starts at 0 takes the voxels at exactly 0 too
  // (the ranges exclude their lower bound).  Air or a stripped background
  // at exactly 0 is background; left out, it fell to CSF, drew the CSF
  // class toward 0 and took part in the bias estimate.
  if (peaks[0].start <= 0 && peaks[0].end >= 0) {
    lin[0].lo = -1;
    lg[0].lo = -1;
  }
  Matrix Ml, Mi;
  L.RangeStats(Ml, lg, 4);
  I.RangeStats(Mi, lin, 4);

  const long double twoPi = MMath::PI + MMath::PI;
  double logMean[4], logVar[4], invLogVar[4], linMean[4], linVar[4], prior[4],
      norm[4];
  for (int k = 0; k < 4; ++k) {
    logMean[k] = Ml(1, k + 1);
    logVar[k] = std::max(Ml(2, k + 1), 1e-6);
    linMean[k] = Mi(1, k + 1);
    linVar[k] = std::max(Mi(2, k + 1), 0.001);
    prior[k] = Mi(3, k + 1);
    if (!std::isfinite(linMean[k]) || !std::isfinite(linVar[k]) ||
        !std::isfinite(logMean[k]) || !std::isfinite(logVar[k]) ||
        !std::isfinite(prior[k]))
      EmptyClassStats(peaks[k], linMean[k], linVar[k], logMean[k], logVar[k],
                      prior[k]);
    invLogVar[k] = 1 / logVar[k];
    norm[k] = prior[k] / std::sqrt(static_cast<double>(twoPi * linVar[k]));
    std::printf(
        "\nHistogram analysis: tissue %d: mean=%.3lf, variance=%.3lf "
        "prior=%.3lf",
        k, linMean[k], linVar[k], prior[k]);
  }
  if (m_bStripped) {
    logMean[0] = 0;
    logVar[0] = 1;
    linMean[0] = 0;
    linVar[0] = 1;
    // A stripped volume whose background range holds no voxel (every
    // background voxel exactly 0, none in the range above it) would give
    // the background a prior of 0: all of it would become CSF and drag the
    // CSF class to mean 0.  The background's prior is then its share of
    // the volume, the voxels at exactly 0.
    if (!(prior[0] > 0)) {
      long zeros = 0;
      for (int j = 0; j < img.nvox; ++j) zeros += img.data[j] == 0;
      if (zeros > 0) {
        prior[0] = static_cast<double>(zeros) / img.nvox;
        norm[0] = prior[0] / std::sqrt(static_cast<double>(twoPi * linVar[0]));
        std::printf(
            "\nBackground range empty: prior %.3lf, the share of "
            "voxels at 0",
            prior[0]);
      }
    }
  }
  std::printf("\n");
  m_iter_limit = 3;
  ovrel_internal::SizeVoxels(m_Mask, img.nx, img.ny, img.nz);
  MaskedPosteriors post(img.nvox);
  MaskBox box;
  FirstClassification(I, post, m_Mask, box, linMean, linVar, norm, prior);

  // The labels are written with the voxel size of seg.
  ovrel_internal::SizeVoxels(labels, img.nx, img.ny, img.nz);
  labels.dx = seg.dx;
  labels.dy = seg.dy;
  labels.dz = seg.dz;
  labels.hasVoxelSize = seg.hasVoxelSize;
  // The iterations work inside the box of the mask.  Outside it the log
  // bias is 0 and the label 1, set once; a bias estimate made over the
  // whole volume writes both buffers there.
  bool biasOutside = false, labelsOutside = false;
  for (int it = 1; it <= m_iter_limit; ++it) {
    std::printf("\nIteration %d\n", it);
    // The bias estimate's two work volumes are the labels' buffer and S.
    if (BiasWithin(box, m_Mask, L, post, labels, S, S, logMean, invLogVar, r)) {
      if (!biasOutside) box.FillOutside(S, 0.0);
      biasOutside = true;
    } else {
      BiasWhole(m_Mask, L, post, labels, S, S, logMean, invLogVar, r);
      biasOutside = labelsOutside = false;
    }
    ClassifyAndMeasure(box, m_Mask, m_Weight, m_bStripped, I, L, post, labels,
                       S, linMean, linVar, logMean, logVar, norm, prior,
                       it == m_iter_limit);
    if (!labelsOutside) box.FillOutside(labels, 1.0);
    labelsOutside = true;
    if (m_szIterSeg[0] && m_IterSegFailure.empty())
      WriteIterationLabels(labels, m_szIterSeg, m_IterSegWritten,
                           m_IterSegFailure);
    for (int k = 0; k < 4; ++k) {
      invLogVar[k] = 1 / std::max(logVar[k], 1e-6);
      norm[k] = prior[k] / std::sqrt(static_cast<double>(twoPi * linVar[k]));
      std::printf("\nTissue %d: mean=%.3lf, var=%.3lf", k, linMean[k],
                  linVar[k]);
    }
  }

  // The labels are those of the last iteration's posteriors (three
  // iterations always run).
  TakeVoxels(seg, labels);
  // corrected = exp(L - S) - 1 and the gain exp(S), made for the masked
  // voxels by the last iteration: exp(S) there is the gain it divided by
  // (exp(+-0) is 1), and exp(L - S) - 1 for S = +-0 is exp(L - 0) - 1.
  // Where the log bias is 0 (outside the mask) L - S is L itself, one of
  // the input's repeated values.
  auto unlog = MemoOf([](double l) { return std::exp(l - 0.0) - 1; });
  for (int j = 0; j < L.nvox; ++j) {
    if (m_Mask.data[j] != 0) continue;
    const double s = S.data[j];
    if (s == 0) {
      // exp(+-0 - 0) - 1 is +0.
      const double l = L.data[j];
      L.data[j] = l == 0 ? 0.0 : unlog(l);
      S.data[j] = 1.0;
      continue;
    }
    L.data[j] = std::exp(L.data[j] - s) - 1;
    S.data[j] = std::exp(s);
  }
  // A clamped voxel's corrected value is its own divided by the gain, as
  // exp(L - S) - 1 is (x + 1) / gain - 1 for every other voxel.
  clamped.ForEach(
      [&](int j, double x) { L.data[j] = (x * scale + 1) / S.data[j] - 1; });
  if (scale != 1)
    for (int j = 0; j < L.nvox; ++j) L.data[j] /= scale;
  TakeVoxels(corrected, L);
  TakeVoxels(bias, S);
}

bool GFC::CheckClassModel(Volume& corrected, Volume& seg, Volume& gain,
                          std::string& reason) {
  static const char* const kName[4] = {"background", "CSF", "grey matter",
                                       "white matter"};
  char text[256];
  if (seg.nvox != corrected.nvox || gain.nvox != corrected.nvox) {
    reason = "the labels, corrected volume and gain field differ in size";
    return false;
  }
  long double sum[4] = {0, 0, 0, 0}, sum2[4] = {0, 0, 0, 0};
  double count[4] = {0, 0, 0, 0};
  double lowGain = HUGE_VAL, highGain = -HUGE_VAL;
  bool nanGain = false;
  for (int j = 0; j < seg.nvox; ++j) {
    const double l = seg.data[j];
    // A background voxel at 0 (most of a stripped volume) adds nothing to
    // a sum that starts at +0: it is only counted.
    if (l == 1 && corrected.data[j] == 0) {
      count[0] += 1;
      continue;
    }
    if (!(l >= 1 && l <= 4)) continue;
    const int k = static_cast<int>(l) - 1;
    const double x = corrected.data[j];
    sum[k] += x;
    sum2[k] += static_cast<long double>(x) * x;
    count[k] += 1;
    if (k > 0) {
      const double g = gain.data[j];
      if (std::isnan(g)) nanGain = true;
      lowGain = std::min(lowGain, g);
      highGain = std::max(highGain, g);
    }
  }
  double mean[4];
  for (int k = 0; k < 4; ++k) {
    if (count[k] == 0) {
      std::snprintf(text, sizeof text, "the %s class holds no voxel", kName[k]);
      reason = text;
      return false;
    }
    mean[k] = static_cast<double>(sum[k] / count[k]);
  }
  for (int k = 1; k < 4; ++k)
    if (!(mean[k] - mean[k - 1] >= kMinMeanGap * mean[3])) {
      std::snprintf(text, sizeof text,
                    "the class means are not four ordered distinct levels: "
                    "%s %.4g, %s %.4g",
                    kName[k - 1], mean[k - 1], kName[k], mean[k]);
      reason = text;
      return false;
    }
  const double foreground = count[1] + count[2] + count[3];
  for (int k = 1; k < 4; ++k) {
    const double share = count[k] / foreground;
    if (share < kMinClassShare || share > kMaxClassShare) {
      std::snprintf(text, sizeof text,
                    "the %s class holds %.1f %% of the voxels not labelled "
                    "background (plausible: %g to %g %%)",
                    kName[k], 100 * share, 100 * kMinClassShare,
                    100 * kMaxClassShare);
      reason = text;
      return false;
    }
  }
  {
    const double grey = count[2] / foreground, white = count[3] / foreground;
    if (grey < kMinTissueShare || white < kMinTissueShare ||
        white > kMaxWhiteShare) {
      const bool greyLow = grey < kMinTissueShare;
      std::snprintf(text, sizeof text,
                    "the %s class holds %.1f %% of the voxels not labelled "
                    "background; a T1 brain's grey and white matter each "
                    "hold at least %g %%, its white matter at most %g %%",
                    greyLow ? kName[2] : kName[3],
                    100 * (greyLow ? grey : white), 100 * kMinTissueShare,
                    100 * kMaxWhiteShare);
      reason = text;
      return false;
    }
  }
  if (!(count[3] <= kMaxWhiteToGrey * count[2])) {
    std::snprintf(text, sizeof text,
                  "the white matter class holds %.2f times as many voxels as "
                  "the grey matter class; a T1 brain's at most %g times "
                  "(grey matter taken for white?)",
                  count[3] / count[2], kMaxWhiteToGrey);
    reason = text;
    return false;
  }
  const double greyToWhite = mean[2] / mean[3], csfToWhite = mean[1] / mean[3];
  if (!(greyToWhite >= kMinGreyToWhite && greyToWhite <= kMaxGreyToWhite)) {
    std::snprintf(text, sizeof text,
                  "the grey matter mean is %.2f of the white matter's; a T1 "
                  "brain's lies between %g and %g (%s)",
                  greyToWhite, kMinGreyToWhite, kMaxGreyToWhite,
                  greyToWhite < kMinGreyToWhite
                      ? "grey and white matter taken for one class?"
                      : "grey and white matter not told apart");
    reason = text;
    return false;
  }
  if (!(csfToWhite <= kMaxCsfToWhite)) {
    std::snprintf(text, sizeof text,
                  "the CSF mean is %.2f of the white matter's; a T1 brain's "
                  "is at most %g",
                  csfToWhite, kMaxCsfToWhite);
    reason = text;
    return false;
  }
  {
    const long double n = count[3];
    const long double m = sum[3] / n;
    const double var = static_cast<double>(
        std::max(0.0L, (sum2[3] - n * m * m) / std::max(1.0L, n - 1)));
    const double cv = std::sqrt(var) / mean[3];
    if (!(cv <= kMaxWhiteCV)) {
      std::snprintf(text, sizeof text,
                    "the white matter's intensities vary by %.1f %% "
                    "(standard deviation over mean); a T1 brain's white "
                    "matter, corrected, by at most %g %%",
                    100 * cv, 100 * kMaxWhiteCV);
      reason = text;
      return false;
    }
  }
  if (nanGain) {
    reason = "the gain field ranges over values that are not numbers";
    return false;
  }
  if (!(lowGain >= 1 / kMaxGain && highGain <= kMaxGain)) {
    std::snprintf(text, sizeof text,
                  "the gain field ranges from %.4g to %.4g inside the "
                  "classified voxels (plausible: %.4g to %g)",
                  lowGain, highGain, 1 / kMaxGain, kMaxGain);
    reason = text;
    return false;
  }
  return true;
}

bool GFC::Correct_hmrf_checked(Volume& img, Volume& corrected, Volume& seg,
                               Volume& bias, std::string& reason) {
  Correct_hmrf(img, corrected, seg, bias);
  if (CheckClassModel(corrected, seg, bias, reason)) return true;
  std::printf(
      "\nClass model check failed: %s; the peaks are searched again on the "
      "corrected volume\n",
      reason.c_str());
  const std::vector<std::string> firstWritten = m_IterSegWritten;
  const std::string firstFailure = m_IterSegFailure;
  // The corrected volume is the second run's input.  (x + u) / gain - u is
  // below 0 where x is 0 and the gain above 1; the model takes intensities
  // from 0 up.
  Volume second, gain;
  TakeVoxels(second, corrected);
  // The first labels are not read again: their buffer is not held while
  // the second run makes its own.
  Release(seg);
  for (int j = 0; j < second.nvox; ++j)
    if (second.data[j] < 0) second.data[j] = 0;
  Correct_hmrf(second, corrected, seg, gain);
  for (int j = 0; j < bias.nvox; ++j) bias.data[j] *= gain.data[j];
  if (!firstFailure.empty()) m_IterSegFailure = firstFailure;
  for (const std::string& f : firstWritten)
    if (std::find(m_IterSegWritten.begin(), m_IterSegWritten.end(), f) ==
        m_IterSegWritten.end())
      m_IterSegWritten.push_back(f);
  return CheckClassModel(corrected, seg, bias, reason);
}

// ---------------------------------------------------------------------------
// GFC: ICM label sweep

namespace {

struct Neighbour {
  int dz, dy, dx;
  double weight;
};

const Neighbour kNeighbours[18] = {
    {-1, 0, -1, 0.8}, {-1, -1, 0, 0.8}, {-1, 0, 1, 0.8},  {-1, 1, 0, 0.8},
    {-1, 0, 0, 0.8},  {0, 0, -1, 1.0},  {0, -1, -1, 0.8}, {0, -1, 0, 1.0},
    {0, -1, 1, 0.8},  {0, 0, 1, 1.0},   {0, 1, 1, 0.8},   {0, 1, 0, 1.0},
    {0, 1, -1, 0.8},  {1, 0, -1, 0.8},  {1, -1, 0, 0.8},  {1, 0, 1, 0.8},
    {1, 1, 0, 0.8},   {1, 0, 0, 0.8}};

}  // namespace

void GFC::ICM(Volume& img, Volume& seg, double beta, double* labels,
              Volume* energy) {
  Matrix st;
  img.MaskStats(st, seg, labels, 4, m_bStripped ? nullptr : &m_Weight);
  double mean[4], g[4], hk[4];
  for (int k = 0; k < 4; ++k) {
    const double s = std::max(st(2, k + 1), 1e-6);
    mean[k] = st(1, k + 1);
    g[k] = std::log(std::sqrt(s));
    hk[k] = 1 / (2 * s);
  }
  const int nx = img.nx, ny = img.ny, nz = img.nz;
  int changed = 0;
  for (int z = 1; z < nz - 1; ++z)
    for (int y = 1; y < ny - 1; ++y)
      for (int x = 1; x < nx - 1; ++x) {
        const int i = (z * ny + y) * nx + x;
        if (m_Mask.data[i] == 0) continue;
        double n[4] = {0, 0, 0, 0};
        for (const Neighbour& nb : kNeighbours) {
          const double l =
              seg.data[((z + nb.dz) * ny + (y + nb.dy)) * nx + (x + nb.dx)];
          for (int c = 1; c <= 3; ++c)
            if (l == labels[c]) n[c] += nb.weight;
        }
        const double v = img.data[i];
        // The lowest finite energy wins, however large: a voxel far from
        // every class still goes to the nearest one.  With no finite
        // energy the voxel keeps its label.
        int best = 0;
        double low = 0;
        for (int c = 1; c <= 3; ++c) {
          const double d = v - mean[c];
          const double E = d * d * hk[c] - beta * n[c] + g[c];
          energy[c].data[i] = E;
          if (std::isfinite(E) && (best == 0 || E < low)) {
            best = c;
            low = E;
          }
        }
        if (best == 0) continue;
        if (labels[best] != seg.data[i]) {
          ++changed;
          seg.data[i] = labels[best];
        }
      }
  std::printf("\rChanged %8d points", changed);
  std::printf("\n");
}
