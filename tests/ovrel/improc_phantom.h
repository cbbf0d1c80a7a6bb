// A small brain-like phantom for the gain field correction tests: nested
// ellipsoids of CSF, GM and WM with known intensities, Gaussian noise (its
// magnitude in the background, as in a magnitude image) and an optional
// multiplicative field.
#ifndef TESTS_OVREL_IMPROC_PHANTOM_H
#define TESTS_OVREL_IMPROC_PHANTOM_H

#include <cmath>
#include <functional>
#include <random>

#include "ovrel/ovrelvolume.h"

namespace phantom {

constexpr double kIntensity[5] = {0, 0, 30, 70, 110};  // by label 1 ... 4

// field(x, y, z) in voxel coordinates; null means 1.
using Field = std::function<double(int, int, int)>;

inline void Make(int n, Volume& img, Volume& labels, const Field& field,
                 double noise = 3.0, unsigned seed = 1) {
  img.InitMemory(n, n, n);
  labels.InitMemory(n, n, n);
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  const double c = (n - 1) / 2.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double X = (x - c) / c / 0.9, Y = (y - c) / c / 0.8,
                     Z = (z - c) / c / 0.7;
        const double r = std::sqrt(X * X + Y * Y + Z * Z);
        const int label = r < 0.55 ? 4 : r < 0.8 ? 3 : r < 0.95 ? 2 : 1;
        double v = kIntensity[label];
        v = label > 1 ? v + gauss(rng) : std::fabs(gauss(rng));
        if (field) v *= field(x, y, z);
        const int i = (z * n + y) * n + x;
        img.data[i] = std::max(0.0, v);
        labels.data[i] = label;
      }
}

// A smooth quadratic field, 1 at the centre, about +-12 % at the faces.
inline Field Quadratic(int n) {
  return [n](int x, int y, int z) {
    const double c = (n - 1) / 2.0;
    const double X = (x - c) / c, Y = (y - c) / c, Z = (z - c) / c;
    return 1.0 + 0.08 * X - 0.06 * Y + 0.05 * X * X - 0.04 * Z * Z;
  };
}

inline double Correlation(const Volume& a, const Volume& b,
                          const Volume& mask) {
  double sa = 0, sb = 0, n = 0;
  for (int i = 0; i < a.nvox; ++i)
    if (mask.data[i] != 0) {
      sa += a.data[i];
      sb += b.data[i];
      n += 1;
    }
  const double ma = sa / n, mb = sb / n;
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < a.nvox; ++i)
    if (mask.data[i] != 0) {
      ab += (a.data[i] - ma) * (b.data[i] - mb);
      aa += (a.data[i] - ma) * (a.data[i] - ma);
      bb += (b.data[i] - mb) * (b.data[i] - mb);
    }
  return ab / std::sqrt(aa * bb);
}

}  // namespace phantom

#endif
