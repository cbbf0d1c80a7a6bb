// MMath scalar and fitting operations (integer powers, tabulated tanh,
// polynomial evaluation and fits, moments, adaptive Simpson quadrature,
// Bessel series) and the natural cubic spline CSPLINE.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "newmatap.h"
#include "ovrel/ovrelmath.h"

using NEWMAT::BandLUMatrix;
using NEWMAT::BandMatrix;

namespace {

// tanh((i - 100) / 25) rounded to four decimals, i = 0 .. 200.
const double kTanhTable[201] = {
    -0.9993, -0.9993, -0.9992, -0.9991, -0.9991, -0.9990, -0.9989, -0.9988,
    -0.9987, -0.9986, -0.9985, -0.9984, -0.9982, -0.9981, -0.9979, -0.9978,
    -0.9976, -0.9974, -0.9972, -0.9969, -0.9967, -0.9964, -0.9961, -0.9958,
    -0.9954, -0.9951, -0.9946, -0.9942, -0.9937, -0.9932, -0.9926, -0.9920,
    -0.9914, -0.9906, -0.9899, -0.9890, -0.9881, -0.9871, -0.9861, -0.9849,
    -0.9837, -0.9823, -0.9809, -0.9793, -0.9776, -0.9757, -0.9737, -0.9716,
    -0.9693, -0.9667, -0.9640, -0.9611, -0.9579, -0.9545, -0.9508, -0.9468,
    -0.9425, -0.9379, -0.9329, -0.9275, -0.9217, -0.9154, -0.9087, -0.9015,
    -0.8937, -0.8854, -0.8764, -0.8668, -0.8565, -0.8455, -0.8337, -0.8210,
    -0.8076, -0.7932, -0.7779, -0.7616, -0.7443, -0.7259, -0.7064, -0.6858,
    -0.6640, -0.6411, -0.6169, -0.5915, -0.5649, -0.5370, -0.5080, -0.4777,
    -0.4462, -0.4136, -0.3799, -0.3452, -0.3095, -0.2729, -0.2355, -0.1974,
    -0.1586, -0.1194, -0.0798, -0.0400, 0.0000,  0.0400,  0.0798,  0.1194,
    0.1586,  0.1974,  0.2355,  0.2729,  0.3095,  0.3452,  0.3799,  0.4136,
    0.4462,  0.4777,  0.5080,  0.5370,  0.5649,  0.5915,  0.6169,  0.6411,
    0.6640,  0.6858,  0.7064,  0.7259,  0.7443,  0.7616,  0.7779,  0.7932,
    0.8076,  0.8210,  0.8337,  0.8455,  0.8565,  0.8668,  0.8764,  0.8854,
    0.8937,  0.9015,  0.9087,  0.9154,  0.9217,  0.9275,  0.9329,  0.9379,
    0.9425,  0.9468,  0.9508,  0.9545,  0.9579,  0.9611,  0.9640,  0.9667,
    0.9693,  0.9716,  0.9737,  0.9757,  0.9776,  0.9793,  0.9809,  0.9823,
    0.9837,  0.9849,  0.9861,  0.9871,  0.9881,  0.9890,  0.9899,  0.9906,
    0.9914,  0.9920,  0.9926,  0.9932,  0.9937,  0.9942,  0.9946,  0.9951,
    0.9954,  0.9958,  0.9961,  0.9964,  0.9967,  0.9969,  0.9972,  0.9974,
    0.9976,  0.9978,  0.9979,  0.9981,  0.9982,  0.9984,  0.9985,  0.9986,
    0.9987,  0.9988,  0.9989,  0.9990,  0.9991,  0.9991,  0.9992,  0.9993,
    0.9993};

// A 1-based histogram row from a range bound: trunc(bound + 0.5), kept
// within [lo, hi] while still a double so that no huge or NaN bound is ever
// converted to int.
int RowOf(double bound, int lo, int hi) {
  // Adding 0.5 makes the truncation below round to the nearest row: a bound of 2.4 becomes 2.9 and
  // gives row 2, while 2.5 becomes 3.0 and gives row 3.
  const double p = bound + 0.5;
  // The negated comparison also catches NaN, for which p <= lo would be false, and sends it to lo
  // before the cast.
  if (!(p > lo)) return lo;
  if (p >= hi) return hi;
  return static_cast<int>(p);
}

}  // namespace

double MMath::IntegralPow(double x, int n) {
  // The written-out products multiply left to right as the loop does, so both paths agree; orders
  // of 6 and more, and n <= 0, reach the loop.
  switch (n) {
    case 1:
      return x;
    case 2:
      return x * x;
    case 3:
      return x * x * x;
    case 4:
      return x * x * x * x;
    case 5:
      return x * x * x * x * x;
    default:
      break;
  }
  double p = 1;
  for (int k = 0; k < n; ++k) p *= x;  // n <= 0: 1, no reciprocal
  return p;
}

double MMath::Tanh(double x) {
  // For x just above -4 the cast gives -99 and so index 1; just below 4 it gives 100 and so index
  // 200. Every index is therefore inside the table, and entry 0 is not reached. For x = 1, 25.5
  // truncates to 25 and entry 125 holds 0.7616.
  if (x > -4 && x < 4) return kTanhTable[static_cast<int>(25 * x + 0.5) + 100];
  return x >= 4 ? kTanhTable[200] : kTanhTable[1];  // also NaN: entry 1
}

double MMath::PolyVal(ColumnVector& c, double x) {
  double sum = 0;
  // Horner's scheme from the highest power down: for c = (1, 2, 3) and x = 2 the sum runs 3, 8,
  // 17. An empty vector gives 0.
  for (int j = c.Nrows(); j >= 1; --j) sum = sum * x + c(j);
  return sum;
}

ColumnVector MMath::PolyFit(ColumnVector& x, ColumnVector& y, int deg) {
  if (deg < 0 || y.Nrows() < x.Nrows()) return ColumnVector();
  const int n = x.Nrows();
  // s(k) collects the sum of x^(k-1) and t(k) the sum of y x^(k-1). The matrix needs powers up to
  // 2 deg, hence the 2 deg + 1 entries of s.
  ColumnVector s(2 * deg + 1), t(deg + 1);
  s = 0.0;
  t = 0.0;
  for (int j = 1; j <= n; ++j) {
    for (int k = 1; k <= 2 * deg + 1; ++k) s(k) += IntegralPow(x(j), k - 1);
    for (int k = 1; k <= deg + 1; ++k) t(k) += y(j) * IntegralPow(x(j), k - 1);
  }
  Matrix A(deg + 1, deg + 1);
  // Entry (j, k) of the normal matrix is the sum of x^(j+k-2), which is s(j + k - 1). For the
  // points (0, 1), (1, 3), (2, 5) and deg 1, s = (3, 3, 5) and t = (9, 13), which solve to c = (1,
  // 2).
  for (int j = 1; j <= deg + 1; ++j)
    for (int k = 1; k <= deg + 1; ++k) A(j, k) = s(j + k - 1);
  ColumnVector c = A.i() * t;
  return c;
}

double MMath::PolyFit(Matrix& h, int /*deg*/, Range1 r) {
  int first = 1, last = h.Nrows();
  if (r.lo > -1 && r.hi > -1) {
    // Rows outside the matrix reach newmat's bounds test below and raise its
    // index exception; the clamp only keeps the conversion defined.
    first = RowOf(r.lo, 0, h.Nrows() + 1);
    // The clamp reaches one row past either end on purpose, so a bound outside the matrix stays
    // outside. If first ends up above last, no row is summed and the system below is all zeros,
    // hence singular.
    last = RowOf(r.hi, 0, h.Nrows() + 1);
  }
  long double n = 0, sx = 0, sx2 = 0, sx3 = 0, sx4 = 0, sx2y = 0, sxy = 0,
              sy = 0;
  for (int i = first; i <= last; ++i) {
    const long double X = h(i, 2), Y = h(i, 1);
    n += 1;
    sx += X;
    sx2 += X * X;
    sx3 += X * X * X;
    sx4 += X * X * X * X;
    sx2y += X * X * Y;
    sxy += X * Y;
    sy += Y;
  }
  Matrix A(3, 3);
  ColumnVector b(3);
  // Both sides of the system carry this factor, so it cancels in the solution; scaling only one of
  // them would change the result.
  const long double k = 0.001L;
  // The unknowns are ordered x^2, x, constant, the reverse of the other PolyFit, which is why a(1)
  // is the quadratic coefficient.
  A(1, 1) = static_cast<double>(sx4 * k);
  A(1, 2) = A(2, 1) = static_cast<double>(sx3 * k);
  A(1, 3) = A(2, 2) = A(3, 1) = static_cast<double>(sx2 * k);
  A(2, 3) = A(3, 2) = static_cast<double>(sx * k);
  A(3, 3) = static_cast<double>(n * k);
  b(1) = static_cast<double>(sx2y * k);
  b(2) = static_cast<double>(sxy * k);
  b(3) = static_cast<double>(sy * k);
  ColumnVector a = A.i() * b;
  return a(1);
}

bool MMath::MomentAnalysis(double** a, double* out, int nj, int ni,
                           bool invert) {
  if (!a || !out || nj < 1 || ni < 1) return false;
  double lo = a[0][0], hi = a[0][0], sum = 0;
  for (int i = 0; i < ni; ++i)
    for (int j = 0; j < nj; ++j) {
      const double v = a[i][j];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
  // hi is captured by reference and must be final here, so the extremes need their own pass before
  // any weight is taken.
  auto weight = [&](int i, int j) { return invert ? hi - a[i][j] : a[i][j]; };
  // The inverted weights sum to ni nj hi - sum without another pass: for the values 1, 2, 3, 4
  // that is 4 * 4 - 10 = 6 = 3 + 2 + 1 + 0.
  const double mass = invert ? static_cast<double>(ni) * nj * hi - sum : sum;
  double si = 0, sj = 0;
  for (int i = 0; i < ni; ++i)
    for (int j = 0; j < nj; ++j) {
      const double w = weight(i, j);
      si += i * w;
      sj += j * w;
    }
  // The central moments need the finished centroid, hence a third pass. i is the index into the
  // row pointers and j the index within a row, although nj precedes ni in the parameters.
  const double ci = si / mass, cj = sj / mass;
  double mii = 0, mij = 0, mjj = 0;
  for (int i = 0; i < ni; ++i)
    for (int j = 0; j < nj; ++j) {
      const double w = weight(i, j), di = i - ci, dj = j - cj;
      mii += di * di * w;
      mij += di * dj * w;
      mjj += dj * dj * w;
    }
  out[0] = mass;
  out[1] = ci;
  out[2] = cj;
  out[3] = mii / mass;
  out[4] = mij / mass;
  out[5] = mjj / mass;
  out[6] = lo;
  out[7] = hi;
  return true;
}

double MMath::AdaptiveSimpson(double (*f)(double), double a, double b,
                              double eps, int depth) {
  // The ends and the midpoint are evaluated once here and handed down, so each call of
  // AdaptiveSimpsonInt adds only two evaluations of f.
  const double m = (a + b) / 2, fa = f(a), fb = f(b), fm = f(m);
  const double whole = (b - a) / 6 * (fa + 4 * fm + fb);
  return AdaptiveSimpsonInt(f, a, b, eps, whole, fa, fb, fm, depth);
}

double MMath::AdaptiveSimpsonInt(double (*f)(double), double a, double b,
                                 double eps, double whole, double fa, double fb,
                                 double fm, int depth) {
  const double m = (a + b) / 2;
  const double flm = f((a + m) / 2), frm = f((m + b) / 2);
  // Each half has width (b - a) / 2, so Simpson's factor of one sixth becomes one twelfth.
  const double left = (b - a) / 12 * (fa + 4 * flm + fm);
  const double right = (b - a) / 12 * (fm + 4 * frm + fb);
  const double delta = left + right - whole;
  // Halving the step divides Simpson's error by about 16, so delta / 15 estimates what is left and
  // is added as the correction. For x^4 over [0, 1], whole is 0.208333 and left + right 0.200521;
  // the correction gives 0.2. At depth 0 the value is accepted whatever delta is, and a NaN delta
  // fails the tolerance test, so only depth ends that recursion.
  if (depth < 1 || 15 * eps >= std::fabs(delta))
    return left + right + delta / 15;
  // Each half gets half the tolerance, so the parts together keep to eps. The old midpoint value
  // fm becomes an end value, and flm or frm the new midpoint value.
  return AdaptiveSimpsonInt(f, a, m, eps / 2, left, fa, fm, flm, depth - 1) +
         AdaptiveSimpsonInt(f, m, b, eps / 2, right, fm, fb, frm, depth - 1);
}

double* MMath::BesselCoefs(int nu, int N) {
  // The 2N - 1 entries hold the powers 0 .. nu + N - 1 only when nu < N.
  if (nu < 0 || N < 1 || nu > N - 1) return nullptr;
  // The parentheses zero the array, which matters because the loop below fills only every second
  // power from nu on.
  double* c = new double[2 * static_cast<size_t>(N) - 1]();
  double scale = 1;  // nu! 2^nu
  for (int k = 1; k <= nu; ++k) scale *= 2.0 * k;
  double e = 1;
  // k is the power beyond nu, so N bounds the powers and not the number of nonzero terms. For nu =
  // 0 and N = 5 the entries set are c[0] = 1, c[2] = -1/4 and c[4] = 1/64, each derived from the
  // one before.
  for (long k = 0; k <= N - 1; k += 2) {
    c[nu + k] = e / scale;
    e = -e / ((k + 2.0) * (k + 2.0 + 2.0 * nu));
  }
  return c;
}

double MMath::BesselEval(double* c, double x, int nu, int N) {
  // Only the coefficients that BesselCoefs(nu, N) makes are read.
  if (!c || nu < 0 || N < 1 || nu > N - 1)
    return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  // The highest power BesselCoefs can set is nu + N - 1; the sum is formed in long so that it does
  // not overflow int.
  for (long p = 0; p <= static_cast<long>(nu) + N - 1; ++p) {
    double xp;
    if (p == 0)
      xp = 1;
    else if (p == 1)
      xp = x;
    else if (p == 2)
      xp = x * x;
    else if (p == 3)
      xp = x * x * x;
    else
      xp = std::pow(x, static_cast<double>(p));
    sum += c[p] * xp;
  }
  return sum;
}

CSPLINE::CSPLINE(double x0, double x1, double* y, int n)
    : m_a(nullptr),
      m_b(nullptr),
      m_c(nullptr),
      m_d(nullptr),
      m_x0(x0),
      m_x1(x1),
      m_y0(0),
      m_yn(0),
      m_n(n),
      m_h(0) {
  // An early return leaves the four pointers null, which EvalArr tests and delete[] accepts.
  if (!y || n < 2) return;
  // The spacing is negative when x1 < x0; the formulas still hold, since EvalArr divides by the
  // same signed value.
  m_h = (x1 - x0) / (n - 1);
  if (!std::isfinite(m_h) || m_h == 0) return;
  m_y0 = y[0];
  m_yn = y[n - 1];
  // Second derivatives at the samples; 0 at both ends (natural spline).
  ColumnVector M(n);
  M = 0.0;
  if (n > 2) {
    const int m = n - 2;
    // Continuity of the slope at inner sample j gives M(j-1) + 4 M(j) + M(j+1) = 6 / h^2 times the
    // second difference. The end values are 0 and drop out, leaving a tridiagonal system for the n
    // - 2 inner samples. Samples 0, 1, 0 at spacing 1 give 4 M = -12, so M = -3.
    BandMatrix B(m, 1, 1);
    B = 0.0;
    ColumnVector rhs(m);
    for (int j = 1; j <= m; ++j) {
      B(j, j) = 4;
      // The first and last rows have no neighbour on one side, and an index outside the band would
      // raise newmat's exception.
      if (j > 1) B(j, j - 1) = 1;
      if (j < m) B(j, j + 1) = 1;
      rhs(j) = (y[j - 1] - 2 * y[j] + y[j + 1]) * 6 / (m_h * m_h);
    }
    BandLUMatrix lu = B;
    ColumnVector inner = lu.i() * rhs;
    for (int j = 1; j <= m; ++j) M(j + 1) = inner(j);
  }
  // Allocation follows the solve because a constructor that throws does not run the destructor: an
  // exception from newmat would otherwise leak these arrays.
  m_a = new double[n - 1];
  m_b = new double[n - 1];
  m_c = new double[n - 1];
  m_d = new double[n - 1];
  for (int j = 0; j <= n - 2; ++j) {
    const double Mj = M(j + 1), Mk = M(j + 2);
    m_a[j] = y[j];
    // This slope makes the cubic reach y[j + 1] at t = m_h. For samples 0, 1, 0 the first interval
    // has b = 1.5, c = 0 and d = -0.5, which is 1 at t = 1.
    m_b[j] = (y[j + 1] - y[j]) / m_h - (2 * Mj + Mk) * m_h / 6;
    m_c[j] = Mj / 2;
    m_d[j] = (Mk - Mj) / (6 * m_h);
  }
}

CSPLINE::~CSPLINE() {
  delete[] m_a;
  delete[] m_b;
  delete[] m_c;
  delete[] m_d;
}

void CSPLINE::EvalArr(double* out, int m) {
  if (!m_a || !out || m < 1) return;
  // The ends are copied from the samples, free of rounding. With m = 1 both writes go to out[0]
  // and the last sample remains.
  out[0] = m_y0;
  out[m - 1] = m_yn;
  for (int j = 1; j <= m - 2; ++j) {
    const double x = m_x0 + j * (m_x1 - m_x0) / (m - 1);
    const double pos = (x - m_x0) / m_h;
    // Rounding can put a point just past the last interval's start.
    const int k = std::min(m_n - 2, std::max(0, static_cast<int>(pos)));
    // t is measured from the start of interval k, as the coefficients expect: with x0 = 0, spacing
    // 1 and x = 1.5, k is 1 and t is 0.5.
    const double t = x - m_x0 - k * m_h;
    out[j] = m_a[k] + m_b[k] * t + m_c[k] * t * t + m_d[k] * t * t * t;
  }
}
