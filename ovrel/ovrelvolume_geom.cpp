// Volume geometry and statistics: half shifts, nearest-neighbour
// re-gridding, quarter turns, point correlation with a kernel, range and
// label statistics, histograms, correlation and mutual information.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "ovrel/ovrelvolume.h"
#include "ovrel/voxelbuffer.h"

using ovrel_internal::AllocateVoxels;

namespace {

// Smallest and largest finite value; the same as Stats for a volume of
// finite values.  NaN and infinite voxels are left out: one infinity would
// stretch the range so that every finite voxel fell into one bin.  False
// when there is no finite value.
bool ValueRange(const Volume& v, double& lo, double& hi) {
  bool found = false;
  for (int i = 0; i < v.nvox; ++i) {
    const double d = v.data[i];
    if (!std::isfinite(d)) continue;
    if (!found) {
      lo = hi = d;
      found = true;
    } else if (d < lo) {
      lo = d;
    } else if (d > hi) {
      hi = d;
    }
  }
  return found;
}

// The bins of one volume: bin 1 is centred on the minimum and bin `bins` on
// the maximum.
struct Binning {
  double lo = 0;
  double scale = 0;
  int bins = 1;

  Binning(const Volume& v, int nbins) : bins(nbins) {
    double hi = 0;
    if (!ValueRange(v, lo, hi)) return;
    // One value throughout has no width to divide; everything is bin 1.
    if (hi > lo) scale = (bins - 1) / (hi - lo);
    if (!std::isfinite(scale)) scale = 0;
  }

  // 1-based bin of v, or 0 for a value that belongs to no bin (NaN or an
  // infinity).  The position is clamped while still a double, so no
  // out-of-range value is ever converted to int.
  int Of(double v) const {
    if (!std::isfinite(v)) return 0;
    const double p = (v - lo) * scale + 0.5;
    if (std::isnan(p)) return 0;
    if (p < 1) return 1;
    if (p >= bins) return bins;
    return static_cast<int>(p) + 1;
  }
};

// Nearest-neighbour source index of each of the m new positions along an
// axis of n voxels sampled every `step` voxels.
std::vector<int> SourceIndex(int m, int n, double step) {
  std::vector<int> idx(static_cast<size_t>(m));
  for (int k = 0; k < m; ++k) {
    const double p = k * step + 0.5;
    idx[k] = p >= n - 1 ? n - 1 : static_cast<int>(p);
  }
  return idx;
}

}  // namespace

void Volume::Shift(int axis) {
  if (!data || nvox <= 0) return;
  const long plane = static_cast<long>(nx) * ny;
  switch (axis) {
    case 1: {
      const int h = nx / 2;
      for (long row = 0; row < static_cast<long>(ny) * nz; ++row) {
        double* s = data + row * nx;
        std::swap_ranges(s, s + h, s + h);
      }
      break;
    }
    case 2: {
      const int h = ny / 2;
      for (int z = 0; z < nz; ++z) {
        double* s = data + z * plane;
        std::swap_ranges(s, s + static_cast<long>(h) * nx,
                         s + static_cast<long>(h) * nx);
      }
      break;
    }
    case 3: {
      const long h = nz / 2;
      std::swap_ranges(data, data + h * plane, data + h * plane);
      break;
    }
    default:
      break;
  }
}

void Volume::Permute(int* order, int* inverse) {
  for (int j = 0; j < 3; ++j) {
    if (order[0] == j)
      inverse[j] = 0;
    else if (order[1] == j)
      inverse[j] = 1;
    else if (order[2] == j)
      inverse[j] = 2;
  }
}

bool Volume::Resample(double factor) {
  if (!(factor > 0) || !std::isfinite(factor) || !data || nvox <= 0)
    return false;
  const int len[3] = {nx, ny, nz};
  int m[3];
  for (int a = 0; a < 3; ++a) {
    const double want = len[a] / factor + 0.5;
    if (!(want < INT_MAX)) return false;
    m[a] = std::max(1, static_cast<int>(want));
  }
  if (static_cast<long long>(m[0]) * m[1] * m[2] > INT_MAX) return false;
  const std::vector<int> ix = SourceIndex(m[0], nx, factor);
  const std::vector<int> iy = SourceIndex(m[1], ny, factor);
  const std::vector<int> iz = SourceIndex(m[2], nz, factor);
  const double step[3] = {factor, factor, factor};
  return Regrid(m, ix.data(), iy.data(), iz.data(), step);
}

bool Volume::Resample(int mx, int my, int mz) {
  if (mx < 1 || my < 1 || mz < 1 || !data || nvox <= 0) return false;
  if (static_cast<long long>(mx) * my * mz > INT_MAX) return false;
  const double step[3] = {static_cast<double>(nx) / mx,
                          static_cast<double>(ny) / my,
                          static_cast<double>(nz) / mz};
  const std::vector<int> ix = SourceIndex(mx, nx, step[0]);
  const std::vector<int> iy = SourceIndex(my, ny, step[1]);
  const std::vector<int> iz = SourceIndex(mz, nz, step[2]);
  const int m[3] = {mx, my, mz};
  return Regrid(m, ix.data(), iy.data(), iz.data(), step);
}

bool Volume::Regrid(const int* m, const int* ix, const int* iy, const int* iz,
                    const double* step) {
  const size_t count = static_cast<size_t>(m[0]) * m[1] * m[2];
  double* fresh = AllocateVoxels(count, false);
  double* d = fresh;
  for (int z = 0; z < m[2]; ++z)
    for (int y = 0; y < m[1]; ++y) {
      const double* s = data + (static_cast<long>(iz[z]) * ny + iy[y]) * nx;
      for (int x = 0; x < m[0]; ++x) *d++ = s[ix[x]];
    }
  delete[] data;
  data = fresh;
  nx = m[0];
  ny = m[1];
  nz = m[2];
  nvox = static_cast<int>(count);
  // Each new voxel stands for `step` old ones along its axis, so the volume
  // keeps its physical extent and the orientation set-up that follows a
  // re-gridding still finds a voxel size.
  dx *= step[0];
  dy *= step[1];
  dz *= step[2];
  return true;
}

void Volume::Rotate270() {
  if (data && nvox > 0) {
    double* fresh = AllocateVoxels(static_cast<size_t>(nvox), false);
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y) {
        const double* s = data + (static_cast<long>(z) * ny + y) * nx;
        // Old (x, y, z) lands at new (ny-1-y, x, z) in an ny-wide grid.
        double* d = fresh + static_cast<long>(z) * nx * ny + (ny - 1 - y);
        for (int x = 0; x < nx; ++x) d[static_cast<long>(x) * ny] = s[x];
      }
    delete[] data;
    data = fresh;
  }
  std::swap(nx, ny);
  std::swap(dx, dy);
  hasVoxelSize = true;
}

double Volume::ConvolvePt(Volume& kernel, int x, int y, int z) {
  if (!data || nvox <= 0 || !kernel.data || kernel.nvox <= 0) return 0;
  const long hx = (kernel.nx - 1) / 2, hy = (kernel.ny - 1) / 2,
             hz = (kernel.nz - 1) / 2;
  // Only the kernel positions that fall inside this volume contribute; the
  // bounds are in long so that no centre, however far out, overflows.
  auto first = [](long c, long h) { return std::max(-h, -c); };
  auto last = [](long c, long h, long n) { return std::min(h, n - 1 - c); };
  double sum = 0;
  for (long k = first(z, hz); k <= last(z, hz, nz); ++k)
    for (long j = first(y, hy); j <= last(y, hy, ny); ++j) {
      const double* kr =
          kernel.data + ((k + hz) * kernel.ny + (j + hy)) * kernel.nx;
      const double* vr = data + ((z + k) * ny + (y + j)) * nx + x;
      for (long i = first(x, hx); i <= last(x, hx, nx); ++i)
        sum += kr[i + hx] * vr[i];
    }
  return sum;
}

bool Volume::RangeStats(Matrix& m, Range1* ranges, int n) {
  if (n > 4 || n < 0) return false;
  m.ReSize(3, n);
  long double count[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0},
              sq[4] = {0, 0, 0, 0};
  // A zero (the background of most volumes) adds nothing to a sum that
  // starts at +0, nor its square: zeros are only counted, and their count
  // joins that of the first range holding 0 at the end.
  int zeroRange = -1;
  for (int k = 0; k < n && zeroRange < 0; ++k)
    if (ranges[k].lo < 0 && 0 <= ranges[k].hi) zeroRange = k;
  long zeros = 0;
  for (int i = 0; i < nvox; ++i) {
    const double v = data[i];
    if (v == 0) {
      ++zeros;
      continue;
    }
    for (int k = 0; k < n; ++k)
      if (ranges[k].lo < v && v <= ranges[k].hi) {
        count[k] += 1;
        sum[k] += v;
        sq[k] += static_cast<long double>(v) * v;
        break;
      }
  }
  if (zeroRange >= 0) count[zeroRange] += zeros;
  long double total = 0;
  for (int k = 0; k < n; ++k) total += count[k];
  for (int k = 0; k < n; ++k) {
    const long double mean = sum[k] / count[k];
    m(1, k + 1) = static_cast<double>(mean);
    m(2, k + 1) = static_cast<double>((sq[k] - sum[k] * mean) / (count[k] - 1));
    m(3, k + 1) = static_cast<double>(count[k] / total);
  }
  return true;
}

bool Volume::MaskStats(Matrix& m, Volume& mask, double* labels, int n,
                       Volume* weights) {
  if (n < 0 || mask.nvox < nvox || (weights && weights->nvox < nvox))
    return false;
  m.ReSize(3, n);
  std::vector<long double> W(n, 0), S(n, 0), Q(n, 0);
  for (int i = 0; i < nvox; ++i) {
    const double label = mask.data[i];
    int k = 0;
    while (k < n && labels[k] != label) ++k;
    if (k == n) continue;
    const long double w = weights ? weights->data[i] : 1.0;
    const long double v = data[i];
    W[k] += w;
    S[k] += w * v;
    Q[k] += w * v * v;
  }
  long double total = 0;
  for (int k = 0; k < n; ++k) total += W[k];
  for (int k = 0; k < n; ++k) {
    const long double mean = S[k] / W[k];
    m(1, k + 1) = static_cast<double>(mean);
    m(2, k + 1) =
        static_cast<double>(std::sqrt((Q[k] - S[k] * mean) / (W[k] - 1)));
    m(3, k + 1) = static_cast<double>(W[k] / total);
  }
  return true;
}

double Volume::CorrCoeff(Volume& other) {
  if (nvox != other.nvox || nvox <= 0) return 0;
  long double sa = 0, sb = 0;
  for (int i = 0; i < nvox; ++i) {
    sa += data[i];
    sb += other.data[i];
  }
  const double ma = static_cast<double>(sa / nvox),
               mb = static_cast<double>(sb / nvox);
  long double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < nvox; ++i) {
    const double a = data[i] - ma, b = other.data[i] - mb;
    ab += a * b;
    aa += a * a;
    bb += b * b;
  }
  if (aa * bb == 0) return 0;
  return static_cast<double>(ab / std::sqrt(aa * bb));
}

bool Volume::Hist(Matrix& h, int bins) {
  if (bins < 1) return false;
  h.ReSize(bins, 1);
  h = 0.0;
  const Binning bin(*this, bins);
  for (int i = 0; i < nvox; ++i) {
    const int b = bin.Of(data[i]);
    if (b) h(b, 1) += 1;
  }
  return true;
}

bool Volume::JointHist(Matrix& h, Volume& other, int bins) {
  // newmat counts the elements of a matrix in an int.
  if (bins < 1 || static_cast<long long>(bins) * bins > INT_MAX ||
      other.nvox < nvox)
    return false;
  h.ReSize(bins, bins);
  h = 0.0;
  const Binning row(*this, bins), col(other, bins);
  for (int i = 0; i < nvox; ++i) {
    const int r = row.Of(data[i]), c = col.Of(other.data[i]);
    if (r && c) h(r, c) += 1;
  }
  return true;
}

double Volume::NMI(Volume& other, int bins) {
  const double kRefused = -1e8;
  if (nvox != other.nvox || nvox <= 0 || bins < 1) return kRefused;
  Matrix ha, hb, hab;
  if (!JointHist(hab, other, bins)) return kRefused;
  Hist(ha, bins);
  other.Hist(hb, bins);
  // No voxel pair with two finite values: there is nothing to compare.
  if (!(hab.Sum() > 0)) return kRefused;
  // -sum p ln(p + 1e-14) over one histogram, normalised to sum 1.
  auto entropy = [](const Matrix& m) {
    const double total = m.Sum();
    double e = 0;
    const double* p = m.Store();
    for (int i = 0; i < m.Storage(); ++i) {
      const double q = p[i] / total;
      e -= q * std::log(q + 1e-14);
    }
    return e;
  };
  return (entropy(ha) + entropy(hb)) / entropy(hab);
}
