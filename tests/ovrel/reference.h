// Reference results computed by numpy/scipy (numerics_ref.py) for the
// volume statistics and toolkit tests, and the deterministic data they
// compare on.
#ifndef TESTS_OVREL_REFERENCE_H
#define TESTS_OVREL_REFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "newmat.h"
#include "ovrel/ovrelvolume.h"
#include "tests/common/testkit.h"

namespace reference {

// Runs `numerics_ref.py DIR op args` on the given inputs and returns its
// result; an empty vector (and a test failure) when the script fails.
inline std::vector<double> Compute(const std::string& op,
                                   const std::vector<std::vector<double>>& in,
                                   const std::string& args = "") {
  testkit::TempDir dir("numref");
  for (size_t k = 0; k < in.size(); ++k)
    testkit::WriteFile(dir / ("in" + std::to_string(k) + ".f64"), in[k].data(),
                       in[k].size() * sizeof(double));
  const std::string cmd = "/usr/bin/python3 '" NUMERICS_REF_SCRIPT "' '" +
                          dir.path() + "' " + op + " " + args;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "reference script failed: " << cmd;
    return {};
  }
  const std::string bytes = testkit::ReadFile(dir / "out.f64");
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// n pseudo-random values in [lo, hi), the same on every run.
inline std::vector<double> Noise(size_t n, uint32_t seed, double lo = 0,
                                 double hi = 1) {
  std::vector<double> v(n);
  uint64_t s = seed * 2654435761u + 1;
  for (double& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = lo + (hi - lo) * static_cast<double>(s >> 11) * 0x1.0p-53;
  }
  return v;
}

inline std::vector<double> Values(const Volume& v) {
  return std::vector<double>(v.data, v.data + v.nvox);
}

// A newmat column vector holding v, and back.
inline NEWMAT::ColumnVector Line(const std::vector<double>& v) {
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

inline std::vector<double> Values(const NEWMAT::ColumnVector& c) {
  return std::vector<double>(c.Store(), c.Store() + c.Nrows());
}

inline void Fill(Volume& v, int nx, int ny, int nz,
                 const std::vector<double>& values) {
  v.InitMemory(nx, ny, nz);
  std::copy(values.begin(), values.begin() + v.nvox, v.data);
}

// Element-wise comparison with a tolerance relative to the largest
// magnitude of the expected values.
inline void ExpectClose(const std::vector<double>& got,
                        const std::vector<double>& want, double rel,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  const double tol = rel * std::max(scale, 1e-300);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

}  // namespace reference

#endif  // TESTS_OVREL_REFERENCE_H
