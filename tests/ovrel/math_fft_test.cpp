// MMath volume Fourier transforms against numpy.fft.fftn, and the inverse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovrel/ovrelmath.h"
#include "tests/ovrel/reference.h"

namespace {

using reference::Compute;
using reference::ExpectClose;
using reference::Fill;
using reference::Noise;
using reference::Values;

// Both directions are checked: the forward transform against the reference, then its inverse
// against the starting samples. A wrong sign or scale that cancels over the round trip still fails
// the first comparison.
TEST(MathFft, Fft3MatchesNumpyFftn) {
  struct Case {
    int nx, ny, nz;
  } cases[] = {
      {8, 4, 2},   // powers of two
      {6, 5, 9},   // mixed radices
      {7, 13, 3},  // primes
      {5, 1, 4},   // a length-1 axis
      {1, 1, 1},
  };
  for (const Case& c : cases) {
    const std::string dims = std::to_string(c.nx) + " " + std::to_string(c.ny) +
                             " " + std::to_string(c.nz);
    Volume in, re, im;
    Fill(in, c.nx, c.ny, c.nz, Noise(c.nx * c.ny * c.nz, c.nx + 7, -1, 1));
    const std::vector<double> before = Values(in);
    ASSERT_TRUE(MMath::FFT3(in, re, im));
    EXPECT_EQ(Values(in), before);
    ASSERT_EQ(re.nvox, in.nvox);
    std::vector<double> got = Values(re);
    const std::vector<double> imag = Values(im);
    // Real parts first, then all imaginary parts, the layout in which the fftn reference returns
    // its result.
    got.insert(got.end(), imag.begin(), imag.end());
    ExpectClose(got, Compute("fftn", {before}, dims), 1e-13, "FFT3 " + dims);

    Volume backRe, backIm;
    ASSERT_TRUE(MMath::IFFT3(re, im, backRe, backIm));
    ExpectClose(Values(backRe), before, 1e-14, "IFFT3 real " + dims);
    // The input is real, so the round trip may leave no imaginary part beyond rounding.
    for (double v : Values(backIm)) ASSERT_NEAR(v, 0, 1e-15) << dims;
  }
}

TEST(MathFft, ImpulseAndConstant) {
  Volume in, re, im;
  in.InitMemory(4, 3, 2);
  // The 1 at voxel 0 is an impulse only if InitMemory leaves the other 23 voxels at 0; its
  // spectrum is then 1 at every frequency.
  in.data[0] = 1;
  ASSERT_TRUE(MMath::FFT3(in, re, im));
  for (int i = 0; i < re.nvox; ++i) {
    EXPECT_NEAR(re.data[i], 1, 1e-15);
    EXPECT_NEAR(im.data[i], 0, 1e-15);
  }
  for (int i = 0; i < in.nvox; ++i) in.data[i] = 2.5;
  ASSERT_TRUE(MMath::FFT3(in, re, im));
  // The forward transform is an unscaled sum: 24 voxels of 2.5 give 60 at frequency zero, so the
  // inverse has to carry the division by the voxel count.
  EXPECT_NEAR(re.data[0], 2.5 * 24, 1e-13);
  for (int i = 1; i < re.nvox; ++i) EXPECT_NEAR(re.data[i], 0, 1e-13);
  for (int i = 0; i < im.nvox; ++i) EXPECT_NEAR(im.data[i], 0, 1e-13);
}

TEST(MathFft, OutputsMayBeInputsAndMismatchesAreRefused) {
  Volume v, im, keep;
  Fill(v, 6, 4, 3, Noise(72, 5));
  keep = v;
  ASSERT_TRUE(MMath::FFT3(v, v, im));  // transform in place
  ASSERT_TRUE(MMath::IFFT3(v, im, v, im));
  ExpectClose(Values(v), Values(keep), 1e-14, "in place");

  // One volume cannot take both the real and the imaginary output.
  EXPECT_FALSE(MMath::FFT3(keep, im, im));
  Volume small;
  small.InitMemory(6, 4, 2);
  Volume a, b;
  // The real part has 72 voxels, the imaginary part 48.
  EXPECT_FALSE(MMath::IFFT3(keep, small, a, b));
  EXPECT_FALSE(MMath::IFFT3(keep, keep, a, a));

  Volume empty, er, ei;  // nothing to transform
  ASSERT_TRUE(MMath::FFT3(empty, er, ei));
  EXPECT_EQ(er.nvox, 0);
}

}  // namespace
