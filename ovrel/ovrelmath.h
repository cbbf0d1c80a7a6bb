// MMath: the numerical toolkit of ovrel (line and volume filters, volume
// Fourier transforms, polynomial fits, moments, quadrature, Bessel series)
// and CSPLINE, a natural cubic spline through equally spaced samples.
#ifndef OVREL_OVRELMATH_H
#define OVREL_OVRELMATH_H

#include "newmat.h"
#include "ovrel/ovrelvolume.h"

using NEWMAT::ColumnVector;

// Static operations only.  Operations that can be refused (a radius below
// 0, a mask or output too small for the data) return false and write
// nothing; the others return nothing.
class MMath {
 public:
  MMath() = delete;

  static const long double UndefDouble;  // -1e-36, "no value"
  static const long double PI;
  static const long double RAD;  // degrees per radian

  // --- Line and volume filters -------------------------------------------

  // out(i) = mean of in over the window i-r .. i+r clipped to the line, by
  // one running sum.  False (out untouched) for r < 0 or an `out` with
  // fewer rows than `in`.
  static bool BoxFilter1(ColumnVector& in, ColumnVector& out, int r);
  // The moving average along x, then y, then z.  False for r < 0.
  static bool BoxFilter3(Volume& v, int r);
  // BoxFilter3 of the voxels inside the box lo[a] ... hi[a] (voxel indices
  // along x, y, z, a = 0, 1, 2), every voxel outside it taken to hold
  // `outside`, an integer: inside the box the result is BoxFilter3's
  // on the volume that holds `outside` there, bit for bit; voxels outside
  // the box are neither read nor written.  Its cost is that of the box.
  // An empty box (some lo above its hi) changes nothing.  False for r < 0,
  // a box reaching out of the volume, or an `outside` that is not an
  // integer below 2^52.
  static bool BoxFilter3Within(Volume& v, int r, const int* lo, const int* hi,
                               double outside);
  // Masked 1-2-1 smoothing in place; position 1 never changes.  A NaN mask
  // value counts as set.  False (v untouched) when the mask is shorter.
  static bool ConvolveBinom1D_3(ColumnVector& v, ColumnVector* mask);
  // out = in correlated with kernel[0 .. 2r], the end samples repeated.
  // False for r < 0 or no kernel.
  static bool Convolve1D(ColumnVector& in, ColumnVector& out, double* kernel,
                         int r);
  // Every line of `in` along `axis` into `out`: masked 1-2-1 smoothing with
  // a mask, else Convolve1D.  False for an axis other than 1, 2, 3 (out
  // stays 0), a mask with fewer voxels than `in`, or a bad kernel.
  static bool ConvolveVolume1D(Volume& in, Volume& out, int axis,
                               double* kernel, int r, Volume* mask);
  // ConvolveVolume1D along x, then y, then z.
  static bool ConvolveSep3D_sm(Volume& in, Volume& out, double* kernel, int r,
                               Volume* mask);
  // ConvolveSep3D_sm without a mask for a result wanted only inside the box
  // lo[a] ... hi[a] (voxel indices along x, y, z): `out`, sized like `in`,
  // holds there what ConvolveSep3D_sm gives, bit for bit, at the cost of
  // the box; outside it, values that are not the convolution's.  An empty
  // box only sizes `out`.  False for r < 0, no kernel, or a box reaching out
  // of the volume.
  static bool ConvolveSep3DWithin(Volume& in, Volume& out, double* kernel,
                                  int r, const int* lo, const int* hi);
  // Gradient magnitude from central differences per voxel step.
  static void Gradient(Volume& in, Volume& out);
  // c[0 .. n] = binomial weights of order n, summing to 1.  n < 0: nothing.
  static void GaussCoeff(double* c, int n);
  // d[q] = min over p of (q - p)^2 + f[p]; v holds n ints, z n + 1 doubles.
  static void DistanceTransform1D(double* f, double* d, int* v, double* z,
                                  int n);

  // --- Volume Fourier transforms (newmat's FFT / FFTI per line) -----------

  // re + i im = forward transform of `in`, unnormalised.  False when re and
  // im are the same volume.
  static bool FFT3(Volume& in, Volume& re, Volume& im);
  // Inverse transform, divided by nx ny nz.  False when im is not sized
  // like re or the two outputs are the same volume.
  static bool IFFT3(Volume& re, Volume& im, Volume& outRe, Volume& outIm);

  // --- Scalars, fits, moments, quadrature, Bessel series -------------------

  // x^n by repeated multiplication; 1 for n <= 0.
  static double IntegralPow(double x, int n);
  // tanh(x) from a table of 201 four-decimal values, steps of 1/25 over
  // [-4, 4]; no transcendental call.
  static double Tanh(double x);
  // sum of c(j) x^(j-1).
  static double PolyVal(ColumnVector& c, double x);
  // Least-squares coefficients (constant first) by the normal equations;
  // a singular system raises newmat's exception.  An empty vector for
  // deg < 0 or a `y` shorter than `x`.
  static ColumnVector PolyFit(ColumnVector& x, ColumnVector& y, int deg);
  // x^2 coefficient of the least-squares parabola through the histogram rows
  // r.lo .. r.hi (all rows unless both exceed -1): column 2 the abscissa,
  // column 1 the value.  `deg` is not used.  Rows outside `h` raise
  // newmat's index exception.
  static double PolyFit(Matrix& h, int deg, Range1 r);
  // out[0..7] = mass, centroid (i, j), second central moments (ii, ij, jj),
  // minimum, maximum of a[0..ni-1][0..nj-1]; with `invert` the weights are
  // maximum - value.  False (out untouched) for an empty array.
  static bool MomentAnalysis(double** a, double* out, int nj, int ni,
                             bool invert);
  // Adaptive Simpson quadrature with Richardson correction, subdividing at
  // most `depth` levels.
  static double AdaptiveSimpson(double (*f)(double), double a, double b,
                                double eps, int depth);
  static double AdaptiveSimpsonInt(double (*f)(double), double a, double b,
                                   double eps, double whole, double fa,
                                   double fb, double fm, int depth);
  // new[] array of 2N - 1 coefficients of x^p in the first N terms of the
  // series of J_nu (release with delete[]); null unless 0 <= nu <= N - 1.
  static double* BesselCoefs(int nu, int N);
  // The series of BesselCoefs(nu, N) at x; NaN for a null array or an
  // (nu, N) that BesselCoefs refuses.
  static double BesselEval(double* c, double x, int nu, int N);
};

// Natural cubic spline through n samples at equal spacing from x0 to x1.
// It owns its coefficient arrays and is neither copied nor assigned.  Two
// samples give a straight line; with fewer, a null sample array or
// x0 == x1 (or a spacing that is not finite) no spline is built: the
// arrays stay null and EvalArr writes nothing.
class CSPLINE {
 public:
  double* m_a;  // per interval: constant, linear, quadratic, cubic terms
  double* m_b;
  double* m_c;
  double* m_d;
  double m_x0;  // first and last abscissa
  double m_x1;
  double m_y0;  // first and last sample
  double m_yn;
  int m_n;     // number of samples
  double m_h;  // spacing

  CSPLINE(double x0, double x1, double* y, int n);
  ~CSPLINE();
  CSPLINE(const CSPLINE&) = delete;
  CSPLINE& operator=(const CSPLINE&) = delete;

  // out[0 .. m-1] = the spline at m equally spaced points from x0 to x1.
  void EvalArr(double* out, int m);
};

#endif  // OVREL_OVRELMATH_H
