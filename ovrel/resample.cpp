#include "ovrel/resample.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "ovrel/ovrelvolume.h"

namespace {

// The coordinate of a point inside, held within [0, n - 1].
double Held(double c, int n) {
  if (c < 0) return 0;
  if (c > n - 1) return n - 1;
  return c;
}

// The index that the mirror boundary gives to i on an axis of n voxels.
int Mirror(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n - 2;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// Offset of voxel (x, y, z).
size_t At(const Volume& v, int x, int y, int z) {
  return (static_cast<size_t>(z) * v.ny + y) * v.nx + x;
}

// The cubic B-spline's weights of the four coefficients around a point at
// fraction t beyond the second.
void CubicWeights(double t, double w[4]) {
  const double s = 1 - t;
  w[0] = s * s * s / 6;
  w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
  w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
  w[3] = t * t * t / 6;
}

// The pole of the cubic B-spline's inverse filter.
const double kPole = std::sqrt(3.0) - 2;

// Lines of samples into B-spline coefficients, in place, `width` lines at
// once (sample k of line j at base[k * stride + j], so that lines across
// the rows or planes are filtered with the memory in order): the causal
// and the anticausal recursion of the inverse filter, each started as the
// mirror boundary requires.
void PrefilterLines(double* base, int n, size_t stride, size_t width) {
  if (n < 2) return;
  const double z = kPole;
  const double gain = (1 - z) * (1 - 1 / z);
  const auto line = [&](int k) {
    return base + static_cast<size_t>(k) * stride;
  };
  for (int k = 0; k < n; ++k) {
    double* c = line(k);
    for (size_t j = 0; j < width; ++j) c[j] *= gain;
  }
  // The causal start: the sum over the mirrored line, exactly.
  std::vector<double> sum(line(0), line(0) + width);
  double zn = z, z2n = std::pow(z, n - 1);
  {
    const double* last = line(n - 1);
    for (size_t j = 0; j < width; ++j) sum[j] += z2n * last[j];
  }
  z2n *= z2n / z;
  for (int k = 1; k < n - 1; ++k) {
    const double w = zn + z2n;
    const double* c = line(k);
    for (size_t j = 0; j < width; ++j) sum[j] += w * c[j];
    zn *= z;
    z2n /= z;
  }
  {
    double* c = line(0);
    for (size_t j = 0; j < width; ++j) c[j] = sum[j] / (1 - zn * zn);
  }
  for (int k = 1; k < n; ++k) {
    double* c = line(k);
    const double* before = line(k - 1);
    for (size_t j = 0; j < width; ++j) c[j] += z * before[j];
  }
  {
    double* c = line(n - 1);
    const double* before = line(n - 2);
    for (size_t j = 0; j < width; ++j)
      c[j] = (z / (z * z - 1)) * (z * before[j] + c[j]);
  }
  for (int k = n - 2; k >= 0; --k) {
    double* c = line(k);
    const double* after = line(k + 1);
    for (size_t j = 0; j < width; ++j) c[j] = z * (after[j] - c[j]);
  }
}

// Runs job(first, end) over [0, count) in a few parts on threads of their
// own (parts are independent).
template <typename Job>
void InParts(size_t count, Job job) {
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t parts =
      std::max<size_t>(1, std::min<size_t>({cores ? cores : 1, 4, count}));
  std::vector<std::thread> threads;
  for (size_t p = 1; p < parts; ++p)
    threads.emplace_back(job, count * p / parts, count * (p + 1) / parts);
  job(0, count / parts);
  for (std::thread& t : threads) t.join();
}

}  // namespace

const char* InterpolationName(Interpolation method) {
  switch (method) {
    case Interpolation::kNearest:
      return "nearest";
    case Interpolation::kLinear:
      return "linear";
    case Interpolation::kCubic:
      return "cubic";
  }
  return "";
}

bool ParseInterpolation(const std::string& name, Interpolation& method) {
  for (Interpolation m :
       {Interpolation::kNearest, Interpolation::kLinear, Interpolation::kCubic})
    if (name == InterpolationName(m)) {
      method = m;
      return true;
    }
  return false;
}

bool InsideVolume(const Volume& volume, const double* ijk) {
  const int n[3] = {volume.nx, volume.ny, volume.nz};
  for (int a = 0; a < 3; ++a)
    if (!(ijk[a] >= -kInsideTolerance && ijk[a] <= n[a] - 1 + kInsideTolerance))
      return false;
  return true;
}

long SampleNearest(const Volume& volume, const double* ijk, size_t count,
                   double* out) {
  long outside = 0;
  for (size_t p = 0; p < count; ++p, ijk += 3) {
    if (!InsideVolume(volume, ijk)) {
      out[p] = 0;
      ++outside;
      continue;
    }
    int at[3];
    const int n[3] = {volume.nx, volume.ny, volume.nz};
    for (int a = 0; a < 3; ++a)
      at[a] = static_cast<int>(std::floor(Held(ijk[a], n[a]) + 0.5));
    out[p] = volume.data[At(volume, at[0], at[1], at[2])];
  }
  return outside;
}

long SampleLinear(const Volume& volume, const double* ijk, size_t count,
                  double* out) {
  long outside = 0;
  const int n[3] = {volume.nx, volume.ny, volume.nz};
  for (size_t p = 0; p < count; ++p, ijk += 3) {
    if (!InsideVolume(volume, ijk)) {
      out[p] = 0;
      ++outside;
      continue;
    }
    int lo[3], hi[3];
    double t[3];
    for (int a = 0; a < 3; ++a) {
      const double c = Held(ijk[a], n[a]);
      lo[a] = static_cast<int>(std::floor(c));
      if (lo[a] > n[a] - 1) lo[a] = n[a] - 1;
      t[a] = c - lo[a];
      hi[a] = lo[a] + 1 < n[a] ? lo[a] + 1 : lo[a];
    }
    double sum = 0;
    for (int corner = 0; corner < 8; ++corner) {
      const bool bx = corner & 1, by = corner & 2, bz = corner & 4;
      const double w = (bx ? t[0] : 1 - t[0]) * (by ? t[1] : 1 - t[1]) *
                       (bz ? t[2] : 1 - t[2]);
      if (w == 0) continue;
      sum += w * volume.data[At(volume, bx ? hi[0] : lo[0], by ? hi[1] : lo[1],
                                bz ? hi[2] : lo[2])];
    }
    out[p] = sum;
  }
  return outside;
}

void PrefilterCubic(Volume& volume) {
  const size_t nx = volume.nx, ny = volume.ny, nz = volume.nz;
  double* data = volume.data;
  // Along x, line by line; along y, the rows of each plane at once; along
  // z, the planes at once, a part of every plane per thread.
  InParts(ny * nz, [&](size_t first, size_t end) {
    for (size_t r = first; r < end; ++r)
      PrefilterLines(data + r * nx, volume.nx, 1, 1);
  });
  InParts(nz, [&](size_t first, size_t end) {
    for (size_t z = first; z < end; ++z)
      PrefilterLines(data + z * nx * ny, volume.ny, nx, nx);
  });
  InParts(nx * ny, [&](size_t first, size_t end) {
    PrefilterLines(data + first, volume.nz, nx * ny, end - first);
  });
}

long SampleCubic(const Volume& coefficients, const double* ijk, size_t count,
                 double* out) {
  long outside = 0;
  const Volume& v = coefficients;
  const int n[3] = {v.nx, v.ny, v.nz};
  const size_t stride[3] = {1, static_cast<size_t>(v.nx),
                            static_cast<size_t>(v.nx) * v.ny};
  for (size_t p = 0; p < count; ++p, ijk += 3) {
    if (!InsideVolume(v, ijk)) {
      out[p] = 0;
      ++outside;
      continue;
    }
    // The offsets of the four coefficients along each axis: in order away
    // from the edges, mirrored near them.
    size_t offset[3][4];
    double w[3][4];
    for (int a = 0; a < 3; ++a) {
      const double c = Held(ijk[a], n[a]);
      const int base = static_cast<int>(std::floor(c));
      CubicWeights(c - base, w[a]);
      const bool within = base >= 1 && base + 2 <= n[a] - 1;
      for (int k = 0; k < 4; ++k)
        offset[a][k] = stride[a] *
                       static_cast<size_t>(within ? base - 1 + k
                                                  : Mirror(base - 1 + k, n[a]));
    }
    double sum = 0;
    for (int z = 0; z < 4; ++z) {
      double plane = 0;
      for (int y = 0; y < 4; ++y) {
        const double* row = v.data + offset[2][z] + offset[1][y];
        plane += w[1][y] *
                 (w[0][0] * row[offset[0][0]] + w[0][1] * row[offset[0][1]] +
                  w[0][2] * row[offset[0][2]] + w[0][3] * row[offset[0][3]]);
      }
      sum += w[2][z] * plane;
    }
    out[p] = sum;
  }
  return outside;
}
