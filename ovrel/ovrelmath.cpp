// MMath line and volume filters.
#include "ovrel/ovrelmath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The first sample a box-filter run of outputs first ... that starts its
// running sum with the window of `first` reads (r clipped to the line as
// BoxRun clips it).
int RunFrom(int first, int r, int n) {
  return std::max(0, first - std::min(r, n));
}

// Moving average over windows clipped to a line of n samples, kept in one
// extended-precision running sum so that the cost does not depend on r.
// The sum starts with the samples of the window of `start` and then takes
// the same additions and subtractions as one run over the whole line from
// position 0, which is what start = 0 is; outputs first ... last (first at
// least start) are stored, output i at out[(i - first) * stride].  Sample k
// is in[(k - RunFrom(start, r, n)) * stride], read up to position
// min(n - 1, last + r).  NaN and infinite samples are not added to the sum,
// which could never subtract them out again; they are counted instead, and
// a window holding one gives what the plain sum would: NaN for a NaN or for
// both infinities, else the infinity.  `out` may not overlap `in`.
void BoxRun(const double* in, double* out, int n, int r, int start, int first,
            int last, long stride = 1) {
  if (n <= 0 || last < first) return;
  if (r > n) r = n;  // a wider window clips to the same samples
  const int from = RunFrom(start, r, n);
  long double sum = 0;
  int nans = 0, above = 0, below = 0;
  auto add = [&](int k, int sign) {
    const double v = in[(k - from) * stride];
    if (std::isnan(v)) {
      nans += sign;
    } else if (std::isinf(v)) {
      (v > 0 ? above : below) += sign;
    } else {
      sum += sign * static_cast<long double>(v);
    }
  };
  for (int k = from; k <= std::min(n - 1, start + r); ++k) add(k, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int i = start;; ++i) {
    if (i >= first) {
      const int lo = std::max(0, i - r), hi = std::min(n - 1, i + r);
      double& o = out[(i - first) * stride];
      if (nans > 0 || (above > 0 && below > 0)) {
        o = nan;
      } else if (above > 0) {
        o = inf;
      } else if (below > 0) {
        o = -inf;
      } else {
        o = static_cast<double>(sum / (hi - lo + 1));
      }
    }
    if (i == last) break;
    if (i + 1 + r < n) add(i + 1 + r, 1);
    if (i - r >= 0) add(i - r, -1);
  }
}

// The moving average of in[0 .. n-1] into out[0 .. n-1].
void BoxLine(const double* in, double* out, int n, int r) {
  BoxRun(in, out, n, r, 0, 0, n - 1);
}

// out[i] = sum over t = 0 .. 2r of kernel[t] * in[clamp(i - r + t)], the
// terms added in increasing t, for the outputs i = from ... to (both
// buffers indexed by position along the line; `in` is read only where
// those outputs read it).  The inner loop over the interior runs over i so
// that it vectorises; each output still sums its taps in increasing t, by
// the same formula whatever range is asked for.
void CorrelateLine(const double* in, double* out, int n, const double* kernel,
                   int r, int from, int to) {
  if (n <= 0) return;
  from = std::max(from, 0);
  to = std::min(to, n - 1);
  auto clamped = [&](long c) { return in[c < 0 ? 0 : (c >= n ? n - 1 : c)]; };
  auto edge = [&](int i) {
    double s = kernel[0] * clamped(static_cast<long>(i) - r);
    for (int t = 1; t <= 2 * r; ++t)
      s += kernel[t] * clamped(static_cast<long>(i) - r + t);
    out[i] = s;
  };
  // Interior outputs whose window lies inside the line: [r, n - 1 - r].
  const int first = std::min(r, n), last = n - 1 - r;
  for (int i = from; i <= std::min(first - 1, to); ++i) edge(i);
  const int a = std::max(first, from), b = std::min(last, to);
  if (b >= a) {
    for (int i = a; i <= b; ++i) out[i] = kernel[0] * in[i - r];
    for (int t = 1; t <= 2 * r; ++t) {
      const double k = kernel[t];
      const double* w = in + t;  // w[i - r] is in[i - r + t]
      for (int i = a; i <= b; ++i) out[i] += k * w[i - r];
    }
  }
  for (int i = std::max({first, last + 1, from}); i <= to; ++i) edge(i);
}

void CorrelateLine(const double* in, double* out, int n, const double* kernel,
                   int r) {
  CorrelateLine(in, out, n, kernel, r, 0, n - 1);
}

// Masked 1-2-1 smoothing of v[0 .. n-1] in place.  Every value read is the
// one from before the call: the left neighbour's original is carried along.
void BinomLine(double* v, const double* mask, int n) {
  if (n < 2) return;
  auto set = [&](int i) { return !(mask[i] == 0); };  // NaN counts as set
  double left = v[0];  // original of position i - 1
  for (int i = 1; i < n - 1; ++i) {
    const double here = v[i];
    if (set(i)) {
      const bool L = i >= 2 && set(i - 1), R = set(i + 1);
      if (L && R)
        v[i] = (left + 2 * here + v[i + 1]) * 0.25;
      else if (L)
        v[i] = (left + 2 * here) / 3;
      else if (R)
        v[i] = (2 * here + v[i + 1]) / 3;
    }
    left = here;
  }
  if (n >= 3 && set(n - 1) && set(n - 2)) v[n - 1] = (2 * v[n - 1] + left) / 3;
}

// Runs `visit(x, y, z)` once for every line along `axis`, in an order that
// keeps neighbouring lines next to each other in memory.
template <typename Visit>
void ForEachLine(const Volume& v, int axis, Visit visit) {
  switch (axis) {
    case 1:
      for (int z = 0; z < v.nz; ++z)
        for (int y = 0; y < v.ny; ++y) visit(0, y, z);
      break;
    case 2:
      for (int z = 0; z < v.nz; ++z)
        for (int x = 0; x < v.nx; ++x) visit(x, 0, z);
      break;
    case 3:
      for (int y = 0; y < v.ny; ++y)
        for (int x = 0; x < v.nx; ++x) visit(x, y, 0);
      break;
    default:
      break;
  }
}

int AxisLength(const Volume& v, int axis) {
  return axis == 1 ? v.nx : axis == 2 ? v.ny : axis == 3 ? v.nz : 0;
}

bool SameGrid(const Volume& a, const Volume& b) {
  return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz;
}

}  // namespace

const long double MMath::UndefDouble = -1e-36L;
const long double MMath::PI = 3.141592653589793238462643383279502884L;
const long double MMath::RAD = 180.0L / MMath::PI;

bool MMath::BoxFilter1(ColumnVector& in, ColumnVector& out, int r) {
  const int n = in.Nrows();
  if (r < 0 || out.Nrows() < n) return false;
  if (&in == &out) {
    std::vector<double> copy(in.Store(), in.Store() + n);
    BoxLine(copy.data(), out.Store(), n, r);
  } else {
    BoxLine(in.Store(), out.Store(), n, r);
  }
  return true;
}

namespace {

// True when every sample of in[0 .. n-1] is one integer c small enough
// that n + 1 of them sum below 2^63.  BoxLine gives such a line back
// unchanged: every running sum (at most n + 1 samples) is then an integer
// multiple of c held exactly in the 64-bit significand of a long double,
// and that sum over its count is c exactly.  A zero must be +0 throughout:
// the running sum of -0 samples is +0.
bool ConstantIntegerLine(const double* in, int n, long stride = 1) {
  const double c = in[0];
  if (!(std::fabs(c) * (static_cast<double>(n) + 1) < 9223372036854775808.0) ||
      std::trunc(c) != c || (c == 0 && std::signbit(c)))
    return false;
  for (int i = 1; i < n; ++i) {
    const double v = in[i * stride];
    if (v != c || std::signbit(v) != std::signbit(c)) return false;
  }
  return true;
}

// BoxRun on two lines a and b of finite samples at once, each with the
// same running sum, additions and quotients as BoxRun's (adding -v is
// subtracting v), so each comes out as BoxRun gives it, bit for bit; the
// two sums are independent, so one does not wait on the other's last
// addition.  The outputs may not overlap the inputs.
void BoxRunPair(const double* a, const double* b, double* oa, double* ob, int n,
                int r, int start, int first, int last, long stride = 1) {
  if (n <= 0 || last < first) return;
  if (r > n) r = n;
  const int from = RunFrom(start, r, n);
  auto at = [&](int k) { return (k - from) * stride; };
  long double sa = 0, sb = 0;
  for (int k = from; k <= std::min(n - 1, start + r); ++k) {
    sa += static_cast<long double>(a[at(k)]);
    sb += static_cast<long double>(b[at(k)]);
  }
  for (int i = start;; ++i) {
    if (i >= first) {
      const int lo = std::max(0, i - r), hi = std::min(n - 1, i + r);
      oa[(i - first) * stride] = static_cast<double>(sa / (hi - lo + 1));
      ob[(i - first) * stride] = static_cast<double>(sb / (hi - lo + 1));
    }
    if (i == last) break;
    if (i + 1 + r < n) {
      sa += static_cast<long double>(a[at(i + 1 + r)]);
      sb += static_cast<long double>(b[at(i + 1 + r)]);
    }
    if (i - r >= 0) {
      sa -= static_cast<long double>(a[at(i - r)]);
      sb -= static_cast<long double>(b[at(i - r)]);
    }
  }
}

bool AllFinite(const double* in, int n, long stride = 1) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(in[i * stride])) return false;
  return true;
}

// BoxLine on each of `count` lines of n samples, in place.  A line of one
// integer value (the zeros and ones around a masked region) is left as it
// is: BoxLine would give it back unchanged.  Lines of finite samples go in
// pairs through BoxRunPair.  `work` holds 2n doubles.
void BoxLines(double* const* lines, int count, int n, int r, double* work) {
  const double* pending = nullptr;
  double* pendingLine = nullptr;
  for (int c = 0; c < count; ++c) {
    double* line = lines[c];
    if (ConstantIntegerLine(line, n)) continue;
    if (!AllFinite(line, n)) {
      BoxLine(line, work, n, r);
      std::copy(work, work + n, line);
      continue;
    }
    if (!pending) {
      pending = pendingLine = line;
      continue;
    }
    BoxRunPair(pending, line, work, work + n, n, r, 0, 0, n - 1);
    std::copy(work, work + n, pendingLine);
    std::copy(work + n, work + 2 * n, line);
    pending = pendingLine = nullptr;
  }
  if (pending) {
    BoxLine(pending, work, n, r);
    std::copy(work, work + n, pendingLine);
  }
}

}  // namespace

bool MMath::BoxFilter3(Volume& v, int r) {
  if (r < 0) return false;
  if (!v.data || v.nvox <= 0) return true;
  // The x pass filters the rows of each plane where they lie.  The y and z
  // passes take the nx lines of one plane (y: one z; z: one y) together:
  // they are copied out row by row, so every read is a run of neighbouring
  // voxels, filtered, and written back the same way.  The lines along one
  // axis are disjoint, so every pass filters v in place; dimensions and
  // voxel size stay as they are.
  const int nx = v.nx;
  const int longest = std::max(nx, std::max(v.ny, v.nz));
  std::vector<double> work(2 * static_cast<size_t>(longest));
  std::vector<double*> lines(std::max(nx, v.ny));
  for (int z = 0; z < v.nz; ++z) {
    for (int y = 0; y < v.ny; ++y)
      lines[y] = v.data + (static_cast<long>(z) * v.ny + y) * nx;
    BoxLines(lines.data(), v.ny, nx, r, work.data());
  }
  for (int axis = 2; axis <= 3; ++axis) {
    const int n = axis == 2 ? v.ny : v.nz;
    const long step = axis == 2 ? nx : static_cast<long>(nx) * v.ny;
    const int planes = axis == 2 ? v.nz : v.ny;
    const long planeStep = axis == 2 ? static_cast<long>(nx) * v.ny : nx;
    std::vector<double> block(static_cast<size_t>(n) * nx);
    for (int x = 0; x < nx; ++x) lines[x] = &block[static_cast<size_t>(x) * n];
    for (int p = 0; p < planes; ++p) {
      double* base = v.data + p * planeStep;
      for (int i = 0; i < n; ++i)
        for (int x = 0; x < nx; ++x) block[x * n + i] = base[i * step + x];
      BoxLines(lines.data(), nx, n, r, work.data());
      for (int i = 0; i < n; ++i)
        for (int x = 0; x < nx; ++x) base[i * step + x] = block[x * n + i];
    }
  }
  return true;
}

namespace {

// The lines of one plane of BoxFilter3Within: `count` lines of `span`
// samples in `block` (line l at block + l * span), the samples
// RunFrom(start, r, n) onwards of lines of n.  The outputs first ... last of
// each line, of running sums that start with the window of `start`, replace
// its samples there.  A line of one integer value is left as it is, as
// BoxLines leaves it; finite lines go in pairs.  `work` holds
// 2 * (last - start + 1) doubles.
void BoxRunLines(double* block, int count, int span, int n, int r, int start,
                 int first, int last, double* work) {
  const int outs = last - first + 1;
  const int from = RunFrom(start, r, n);
  auto put = [&](const double* out, double* line) {
    std::copy(out, out + outs, line + (first - from));
  };
  double* pending = nullptr;
  for (int l = 0; l < count; ++l) {
    double* line = block + static_cast<size_t>(l) * span;
    if (ConstantIntegerLine(line, span)) continue;
    if (!AllFinite(line, span)) {
      BoxRun(line, work, n, r, start, first, last);
      put(work, line);
      continue;
    }
    if (!pending) {
      pending = line;
      continue;
    }
    BoxRunPair(pending, line, work, work + outs, n, r, start, first, last);
    put(work, pending);
    put(work + outs, line);
    pending = nullptr;
  }
  if (pending) {
    BoxRun(pending, work, n, r, start, first, last);
    put(work, pending);
  }
}

// BoxRunLines on lines laid across a block: sample k of line l at
// block[(k - RunFrom(start, r, n)) * count + l], its outputs first ... last
// into outs[(i - first) * count + l].  `outs` holds the samples at first
// ... last beforehand, which a line of one integer value keeps, as
// BoxLines leaves it.  `finite`: every sample of the block is finite.
void BoxRunColumns(const double* block, double* outs, int count, int n, int r,
                   int start, int first, int last, bool finite) {
  const int span =
      std::min(n - 1, last + std::min(r, n)) - RunFrom(start, r, n) + 1;
  int pending = -1;
  for (int l = 0; l < count; ++l) {
    const double* line = block + l;
    if (ConstantIntegerLine(line, span, count)) continue;
    if (!finite && !AllFinite(line, span, count)) {
      BoxRun(line, outs + l, n, r, start, first, last, count);
      continue;
    }
    if (pending < 0) {
      pending = l;
      continue;
    }
    BoxRunPair(block + pending, line, outs + pending, outs + l, n, r, start,
               first, last, count);
    pending = -1;
  }
  if (pending >= 0)
    BoxRun(block + pending, outs + pending, n, r, start, first, last, count);
}

}  // namespace

// Each pass filters the lines that cross the box, and of each line only
// the outputs inside the box.  Along a line the samples before the box are
// all `outside`, an integer, so every running sum over them is that
// integer times its count, exactly, whatever additions and subtractions
// made it: a run that starts its sum with a window of outside samples only
// (the last such window before the box) carries on with the very sums of a
// run over the whole line.  The outputs inside the box read no sample more
// than r past it.  Samples outside the box are read as `outside` in every
// pass: the lines the box does not cross hold `outside` alone, which
// BoxFilter3 leaves as it is, and the outputs of the lines it crosses that
// lie outside the box are never read by the outputs inside it (the y pass
// at a voxel inside the box reads the x pass's outputs on its own column,
// inside the box's x range, and the z pass likewise).
bool MMath::BoxFilter3Within(Volume& v, int r, const int* lo, const int* hi,
                             double outside) {
  if (r < 0 || std::trunc(outside) != outside ||
      !(std::fabs(outside) < 4503599627370496.0))  // 2^52
    return false;
  const int len[3] = {v.nx, v.ny, v.nz};
  for (int a = 0; a < 3; ++a)
    if (lo[a] > hi[a]) return true;  // an empty box
  for (int a = 0; a < 3; ++a)
    if (lo[a] < 0 || hi[a] >= len[a]) return false;
  if (!v.data) return true;
  const long step[3] = {1, v.nx, static_cast<long>(v.nx) * v.ny};
  std::vector<double> block, outs, work;
  for (int a = 0; a < 3; ++a) {
    // Lines along a, across axis b, one plane of them per index of axis q.
    const int b = a == 0 ? 1 : 0, q = a == 2 ? 1 : 2;
    const int n = len[a], first = lo[a], last = hi[a];
    const int start = std::max(0, first - std::min(r, n) - 1);
    const int from = RunFrom(start, r, n);
    const int to = std::min(n - 1, last + std::min(r, n));
    const int span = to - from + 1, count = hi[b] - lo[b] + 1;
    const int width = last - first + 1;
    block.resize(static_cast<size_t>(span) * count);
    if (a == 0) {
      // Rows: each is copied out with the samples around the box that its
      // sums read, filtered and written back.
      work.resize(2 * static_cast<size_t>(width));
      for (int p = lo[q]; p <= hi[q]; ++p) {
        double* base = v.data + p * step[q] + lo[b] * step[b];
        for (int l = 0; l < count; ++l) {
          const double* row = base + l * step[b];
          double* line = &block[static_cast<size_t>(l) * span];
          std::fill(line, line + (first - from), outside);
          std::copy(row + first, row + last + 1, line + (first - from));
          std::fill(line + (last + 1 - from), line + span, outside);
        }
        BoxRunLines(block.data(), count, span, n, r, start, first, last,
                    work.data());
        for (int l = 0; l < count; ++l) {
          const double* line = &block[static_cast<size_t>(l) * span];
          std::copy(line + (first - from), line + (last + 1 - from),
                    base + l * step[b] + first);
        }
      }
      continue;
    }
    // Columns: the plane's rows across the box are copied out as they lie
    // (runs of neighbouring voxels), so that sample k of line l is at
    // block[(k - from) * count + l]; the lines are filtered down the block
    // into a block of outputs laid out the same way, which goes back a row
    // at a time.
    outs.resize(static_cast<size_t>(width) * count);
    for (int p = lo[q]; p <= hi[q]; ++p) {
      double* base = v.data + p * step[q] + lo[b] * step[b];
      bool finite = true;
      for (int k = from; k <= to; ++k) {
        double* row = &block[static_cast<size_t>(k - from) * count];
        if (k < first || k > last) {
          std::fill(row, row + count, outside);
          continue;
        }
        const double* src = base + k * step[a];
        for (int l = 0; l < count; ++l) {
          row[l] = src[l];
          finite &= std::isfinite(src[l]);
        }
      }
      std::copy(block.begin() + static_cast<size_t>(first - from) * count,
                block.begin() + static_cast<size_t>(last + 1 - from) * count,
                outs.begin());
      BoxRunColumns(block.data(), outs.data(), count, n, r, start, first, last,
                    finite);
      for (int k = first; k <= last; ++k)
        std::copy(outs.begin() + static_cast<size_t>(k - first) * count,
                  outs.begin() + static_cast<size_t>(k - first + 1) * count,
                  base + k * step[a]);
    }
  }
  return true;
}

bool MMath::ConvolveBinom1D_3(ColumnVector& v, ColumnVector* mask) {
  if (!mask || mask->Nrows() < v.Nrows()) return false;
  BinomLine(v.Store(), mask->Store(), v.Nrows());
  return true;
}

bool MMath::Convolve1D(ColumnVector& in, ColumnVector& out, double* kernel,
                       int r) {
  if (r < 0 || !kernel) return false;
  const int n = in.Nrows();
  if (&in == &out) {
    std::vector<double> copy(in.Store(), in.Store() + n);
    CorrelateLine(copy.data(), out.Store(), n, kernel, r);
    return true;
  }
  out.ReSize(n);
  CorrelateLine(in.Store(), out.Store(), n, kernel, r);
  return true;
}

bool MMath::ConvolveVolume1D(Volume& in, Volume& out, int axis, double* kernel,
                             int r, Volume* mask) {
  if (mask ? !SameGrid(*mask, in) : (r < 0 || !kernel)) return false;
  out.InitMemory(in.nx, in.ny, in.nz);
  if (axis < 1 || axis > 3) return false;
  const int n = AxisLength(in, axis);
  std::vector<double> line(n), result(n), maskLine(mask ? n : 0);
  ForEachLine(in, axis, [&](int x, int y, int z) {
    in.Get1D(line.data(), x, y, z, axis);
    if (mask) {
      mask->Get1D(maskLine.data(), x, y, z, axis);
      BinomLine(line.data(), maskLine.data(), n);
      out.Set1D(line.data(), x, y, z, axis);
    } else {
      CorrelateLine(line.data(), result.data(), n, kernel, r);
      out.Set1D(result.data(), x, y, z, axis);
    }
  });
  return true;
}

bool MMath::ConvolveSep3D_sm(Volume& in, Volume& out, double* kernel, int r,
                             Volume* mask) {
  // ConvolveVolume1D copies each line out before writing it back, so the
  // y and z passes can work in place on `out`.
  return ConvolveVolume1D(in, out, 1, kernel, r, mask) &&
         ConvolveVolume1D(out, out, 2, kernel, r, mask) &&
         ConvolveVolume1D(out, out, 3, kernel, r, mask);
}

// The y pass at a voxel of the box reads the x pass's outputs on its own
// column, r rows either side; the z pass reads the y pass's r planes either
// side.  So the x pass fills the box's x range in the rows within r of the
// box along y and z, the y pass the box's x and y ranges in the planes
// within r of it along z, and the z pass the box.
bool MMath::ConvolveSep3DWithin(Volume& in, Volume& out, double* kernel, int r,
                                const int* lo, const int* hi) {
  if (r < 0 || !kernel) return false;
  const int len[3] = {in.nx, in.ny, in.nz};
  bool empty = false;
  for (int a = 0; a < 3; ++a) {
    if (lo[a] > hi[a]) {
      empty = true;
      continue;
    }
    if (lo[a] < 0 || hi[a] >= len[a]) return false;
  }
  if (&in != &out) out.InitMemory(in.nx, in.ny, in.nz);
  if (empty || !in.data) return true;
  const int nx = in.nx, ny = in.ny, nz = in.nz;
  const long step[3] = {1, nx, static_cast<long>(nx) * ny};
  int from[3], to[3];  // the box widened by r, inside the volume
  for (int a = 0; a < 3; ++a) {
    from[a] = std::max(0, lo[a] - r);
    to[a] = std::min(len[a] - 1, hi[a] + r);
  }
  const int longest = std::max(nx, std::max(ny, nz));
  std::vector<double> line(longest), result(longest);
  // x pass: rows read in place, from a copy when in is out.
  for (int z = from[2]; z <= to[2]; ++z)
    for (int y = from[1]; y <= to[1]; ++y) {
      const long row = z * step[2] + y * step[1];
      const int a = std::max(0, lo[0] - r), b = std::min(nx - 1, hi[0] + r);
      std::copy(in.data + row + a, in.data + row + b + 1, line.begin() + a);
      CorrelateLine(line.data(), result.data(), nx, kernel, r, lo[0], hi[0]);
      std::copy(result.begin() + lo[0], result.begin() + hi[0] + 1,
                out.data + row + lo[0]);
    }
  // y and z passes: the lines of one plane are copied out a row at a time
  // (runs of neighbouring voxels) into a block, and written back the same
  // way.
  const int count = hi[0] - lo[0] + 1;
  for (int axis = 1; axis <= 2; ++axis) {
    const int n = len[axis];
    const int q = axis == 1 ? 2 : 1;  // the axis the planes are taken along
    const int qa = axis == 1 ? from[2] : lo[1], qb = axis == 1 ? to[2] : hi[1];
    std::vector<double> block(static_cast<size_t>(count) * n);
    for (int p = qa; p <= qb; ++p) {
      double* base = out.data + p * step[q] + lo[0];
      for (int k = from[axis]; k <= to[axis]; ++k) {
        const double* src = base + k * step[axis];
        for (int l = 0; l < count; ++l)
          block[static_cast<size_t>(l) * n + k] = src[l];
      }
      for (int l = 0; l < count; ++l) {
        double* b = &block[static_cast<size_t>(l) * n];
        CorrelateLine(b, result.data(), n, kernel, r, lo[axis], hi[axis]);
        std::copy(result.begin() + lo[axis], result.begin() + hi[axis] + 1,
                  b + lo[axis]);
      }
      for (int k = lo[axis]; k <= hi[axis]; ++k) {
        double* dst = base + k * step[axis];
        for (int l = 0; l < count; ++l)
          dst[l] = block[static_cast<size_t>(l) * n + k];
      }
    }
  }
  return true;
}

void MMath::Gradient(Volume& in, Volume& out) {
  if (&in == &out) {
    // The output is cleared first; work from a copy of the input.
    Volume copy;
    copy = in;
    Gradient(copy, out);
    return;
  }
  out.InitMemory(in.nx, in.ny, in.nz);
  std::fill(out.data, out.data + out.nvox, 0.0);
  Volume temp;
  double kernel[3] = {-0.5, 0, 0.5};
  for (int axis = 1; axis <= 3; ++axis) {
    ConvolveVolume1D(in, temp, axis, kernel, 1, nullptr);
    for (int i = 0; i < out.nvox; ++i)
      out.data[i] += temp.data[i] * temp.data[i];
  }
  for (int i = 0; i < out.nvox; ++i) out.data[i] = std::sqrt(out.data[i]);
}

void MMath::GaussCoeff(double* c, int n) {
  if (n < 0) return;
  c[0] = 1;
  for (int k = 1; k <= n - 1; ++k) c[k] = c[k - 1] * (n - k + 1) / k;
  c[n] = 1;
  const double scale = std::ldexp(1.0, n);
  for (int k = 0; k <= n; ++k) c[k] /= scale;
}

void MMath::DistanceTransform1D(double* f, double* d, int* v, double* z,
                                int n) {
  if (n < 1) return;
  const double inf = std::numeric_limits<double>::infinity();
  auto intersect = [&](int q, int p) {
    const double dq = q, dp = p;
    return ((f[q] + dq * dq) - (f[p] + dp * dp)) / (2 * dq - 2 * dp);
  };
  int k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  for (int q = 1; q < n; ++q) {
    double s = intersect(q, v[k]);
    // The first parabola is never dropped: only an intersection at -inf
    // (from a sample of -inf) could reach z[0], and dropping it would leave
    // no envelope at all.
    while (k > 0 && s <= z[k]) {
      --k;
      s = intersect(q, v[k]);
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = inf;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    const double dq = q - v[k];
    d[q] = dq * dq + f[v[k]];
  }
}
