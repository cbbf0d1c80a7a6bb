// MMath scalars, fits, moments, quadrature and Bessel series, and CSPLINE,
// against exact values and numpy/scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ovrel/ovrelmath.h"
#include "tests/ovrel/reference.h"

namespace {

using reference::Compute;
using reference::ExpectClose;
using reference::Line;
using reference::Noise;
using reference::Values;

TEST(MathFit, IntegralPowAndTanh) {
  EXPECT_EQ(MMath::IntegralPow(2, 10), 1024);
  // A negative exponent gives 1, just as exponent 0 does, and not the reciprocal 0.5.
  EXPECT_EQ(MMath::IntegralPow(2, -1), 1);
  EXPECT_EQ(MMath::IntegralPow(-3, 0), 1);
  EXPECT_EQ(MMath::IntegralPow(-3, 3), -27);
  // 1.5^5 = 243/32 has an exact binary form, so plain equality holds here.
  EXPECT_EQ(MMath::IntegralPow(1.5, 5), 7.59375);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Entry 100 stands for 0 and neighbouring entries are 0.04 apart. 0.5 * 25 = 12.5 goes up to
  // step 13, entry 113, tanh(0.52) = 0.4777. For -1, -25 + 0.5 = -24.5 is cut to -24, entry 76,
  // tanh(-0.96) = -0.7443. Arguments past either end take the end value, and NaN takes the lower
  // one.
  struct Case {
    double x, want;
  } cases[] = {
      {0.02, 0.04},     {-0.03, 0},     {-0.05, 0},  // truncation toward 0
      {-5, -0.9993},    {4, 0.9993},    {3.999, 0.9993},
      {-3.99, -0.9993}, {nan, -0.9993}, {1, 0.7616},
      {-1, -0.7443},    {0.5, 0.4777},  // entries 76 and 113
  };
  for (const Case& c : cases) EXPECT_EQ(MMath::Tanh(c.x), c.want) << c.x;
  // Every table step agrees with tanh to four decimals (for x >= 0 the
  // lookup rounds, so x = i/25 finds entry i + 100).
  for (int i = 0; i <= 100; ++i)
    EXPECT_NEAR(MMath::Tanh(i / 25.0), std::tanh(i / 25.0), 5.0001e-5) << i;
}

TEST(MathFit, PolyFitAndPolyVal) {
  ColumnVector x = Line({0, 1, 2, 3, 4}), y(5);
  for (int j = 1; j <= 5; ++j) y(j) = 1 + 2 * x(j) + 3 * x(j) * x(j);
  // Coefficients come back lowest power first, the order PolyVal expects: 1 + 2 * 5 + 3 * 25 = 86.
  ColumnVector c = MMath::PolyFit(x, y, 2);
  ExpectClose(Values(c), {1, 2, 3}, 1e-10, "exact quadratic");
  EXPECT_NEAR(MMath::PolyVal(c, 5), 86, 1e-9);
  ColumnVector none;
  EXPECT_EQ(MMath::PolyVal(none, 3), 0);

  // Different seeds keep abscissae and ordinates unrelated, so the cubic cannot pass through the
  // points and the least-squares solution itself is compared.
  const std::vector<double> xs = Noise(40, 51, -2, 3), ys = Noise(40, 52);
  ColumnVector nx = Line(xs), ny = Line(ys);
  ExpectClose(Values(MMath::PolyFit(nx, ny, 3)),
              Compute("polyfit", {xs, ys}, "3"), 1e-9, "noise, degree 3");

  ColumnVector shortY = Line({1, 2});
  // Five abscissae against two ordinates give an empty vector, not an exception, so callers have
  // to check Nrows().
  EXPECT_EQ(MMath::PolyFit(x, shortY, 1).Nrows(), 0);
  // With all abscissae equal to 2, the constant and linear terms cannot be told apart and no
  // unique line exists.
  ColumnVector same = Line({2, 2, 2});
  EXPECT_ANY_THROW(MMath::PolyFit(same, same, 1));  // singular
}

// This overload takes abscissae from column 2 and ordinates from column 1. 25 - (X - 3)^2 = 16 +
// 6X - X^2, so the expected -1 is the coefficient of X^2, not the second derivative -2.
TEST(MathFit, HistogramPolyFitReturnsCurvature) {
  Matrix h(7, 2);
  for (int i = 1; i <= 7; ++i) {
    const double X = i - 1;  // rows 2..6 hold X = 1..5
    h(i, 2) = X;
    h(i, 1) = 25 - (X - 3) * (X - 3);
  }
  // Degree 99 gives the same result as degree 2: the returned value is the quadratic coefficient
  // either way.
  EXPECT_NEAR(MMath::PolyFit(h, 99, Range1{2, 6}), -1, 1e-9);
  // The bounds are row numbers held as doubles; 1.6 and 5.9 round to rows 2 and 6.
  EXPECT_NEAR(MMath::PolyFit(h, 2, Range1{1.6, 5.9}), -1, 1e-9);
  EXPECT_NEAR(MMath::PolyFit(h, 2, Range1{-1, -1}), -1, 1e-9);  // all rows
  // Rows beyond the matrix meet newmat's bounds test, also for huge bounds.
  EXPECT_ANY_THROW(MMath::PolyFit(h, 2, Range1{5, 9}));
  EXPECT_ANY_THROW(MMath::PolyFit(h, 2, Range1{0, 1e300}));
}

TEST(MathFit, MomentAnalysis) {
  double rows[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 0}};
  double* a[3] = {rows[0], rows[1], rows[2]};
  double out[8];
  ASSERT_TRUE(MMath::MomentAnalysis(a, out, 4, 3, false));
  // The only weight, 2, sits at row 1, column 3. Entry 0 is the sum of the weights, entry 1 the
  // mean row and entry 2 the mean column, both counted from 0.
  EXPECT_EQ(std::vector<double>(out, out + 8),
            (std::vector<double>{2, 1, 3, 0, 0, 0, 0, 2}));

  // Inverted: weight 2 everywhere but the peak.
  ASSERT_TRUE(MMath::MomentAnalysis(a, out, 4, 3, true));
  // Eleven of the twelve cells now weigh 2 - 0 = 2 and the peak weighs 2 - 2 = 0, which makes 22.
  EXPECT_EQ(out[0], 22);
  EXPECT_NEAR(out[1], 1, 1e-15);
  // Each of the three rows adds 2 * (0 + 1 + 2 + 3) = 12; taking out the peak's 2 * 3 leaves 30 /
  // 22.
  EXPECT_NEAR(out[2], (2 * 3 * (0 + 1 + 2 + 3) - 2 * 3) / 22.0, 1e-15);

  double untouched[8] = {7};
  // A zero width is refused before the output array is written.
  EXPECT_FALSE(MMath::MomentAnalysis(a, untouched, 0, 3, false));
  EXPECT_EQ(untouched[0], 7);
}

// Counts the evaluations of Cube. It is a global because a plain function has no other place to
// keep state, and it must be reset before each measurement.
int g_calls = 0;
double Cube(double x) {
  ++g_calls;
  return x * x * x;
}
double Gauss(double x) { return std::exp(-x * x); }
double Sin(double x) { return std::sin(x); }
double Sqrt(double x) { return std::sqrt(x); }

TEST(MathFit, AdaptiveSimpsonMatchesQuad) {
  g_calls = 0;
  // Simpson's rule is exact for cubics, so the first refinement already agrees. It needs both
  // ends, the midpoint and the two quarter points, hence five calls.
  EXPECT_EQ(MMath::AdaptiveSimpson(Cube, 0, 2, 1e-9, 20), 4);
  EXPECT_EQ(g_calls, 5);  // exact at the first level

  // The name selects the integrand in the reference script, so it must stay paired with f. tol
  // bounds the final error and is looser than the 1e-12 passed to the integrator.
  struct Case {
    const char* name;
    double (*f)(double);
    double a, b, tol;
  } cases[] = {
      {"gauss", Gauss, -2, 3, 1e-11},
      {"sin", Sin, 0, 10, 1e-10},
      {"sqrt", Sqrt, 0, 1, 1e-9},  // steep at 0
  };
  for (const Case& c : cases) {
    const double got = MMath::AdaptiveSimpson(c.f, c.a, c.b, 1e-12, 40);
    // std::to_string keeps six decimals, which is exact for these whole-number limits; finer
    // limits would be rounded before reaching the script.
    const double want =
        Compute("quad", {},
                std::string(c.name) + " " + std::to_string(c.a) + " " +
                    std::to_string(c.b))
            .at(0);
    EXPECT_NEAR(got, want, c.tol) << c.name;
  }
  // At depth 0 the corrected first-level estimate comes back.
  g_calls = 0;
  MMath::AdaptiveSimpson(Cube, 0, 1, 0, 0);
  EXPECT_EQ(g_calls, 5);
}

TEST(MathFit, BesselSeries) {
  // The array belongs to the caller and is released with delete[], which unique_ptr<double[]>
  // does.
  std::unique_ptr<double[]> c(MMath::BesselCoefs(0, 6));
  ASSERT_TRUE(c);
  // The index is the power of x: J0 = 1 - x^2/4 + x^4/64 - ..., with zeros at the odd powers.
  const std::vector<double> want = {1, 0, -0.25, 0, 1 / 64.0, 0};
  EXPECT_EQ(std::vector<double>(c.get(), c.get() + 6), want);
  EXPECT_EQ(c[10], 0);  // the tail of the 2N - 1 entries is zero

  // Against scipy.special.jv where 40 terms converge.
  const std::vector<double> xs = {0, 0.5, 1, 2.5, 4, 6};
  for (int nu : {0, 1, 2, 5}) {
    // Coefficients belong to one order, so BesselEval gets the same nu and term count they were
    // built with.
    std::unique_ptr<double[]> k(MMath::BesselCoefs(nu, 40));
    ASSERT_TRUE(k);
    std::vector<double> got;
    for (double x : xs) got.push_back(MMath::BesselEval(k.get(), x, nu, 40));
    ExpectClose(got, Compute("jv", {xs}, std::to_string(nu)), 1e-12,
                "J" + std::to_string(nu));
  }

  // Orders the 2N - 1 entries cannot hold are refused, not read past.
  EXPECT_EQ(MMath::BesselCoefs(3, 3), nullptr);
  EXPECT_EQ(MMath::BesselCoefs(-1, 5), nullptr);
  EXPECT_EQ(MMath::BesselCoefs(0, 0), nullptr);
  EXPECT_TRUE(std::isnan(MMath::BesselEval(c.get(), 1, 6, 6)));
  EXPECT_TRUE(std::isnan(MMath::BesselEval(nullptr, 1, 0, 6)));
  // Short series are evaluated from the coefficients they have.
  std::unique_ptr<double[]> s(MMath::BesselCoefs(1, 2));
  // With two terms only x/2 of J1 is left, so 0.5 gives 0.25; the next term, -x^3/16, is cut off.
  EXPECT_DOUBLE_EQ(MMath::BesselEval(s.get(), 0.5, 1, 2), 0.25);
}

TEST(MathFit, CsplineThroughALineIsTheLine) {
  std::vector<double> y = {3, 5, 7, 9, 11, 13};  // y = 2x + 3 for x = 0..5
  CSPLINE s(10, 15, y.data(), 6);                // x0 not 0: y = 2(x-10) + 3
  for (int j = 0; j < 5; ++j) {
    // A straight line has no curvature, so both coefficients vanish on all five intervals between
    // the six samples.
    EXPECT_NEAR(s.m_c[j], 0, 1e-14);
    EXPECT_NEAR(s.m_d[j], 0, 1e-14);
  }
  std::vector<double> out(11);
  // Eleven outputs cover 10 to 15 with both ends included, in steps of 0.5; at slope 2 each step
  // adds 1, giving 3 + j.
  s.EvalArr(out.data(), 11);
  for (int j = 0; j < 11; ++j) EXPECT_NEAR(out[j], 3 + j, 1e-12) << j;
}

TEST(MathFit, CsplineMatchesScipyNaturalSpline) {
  // n samples are evaluated at m points. Two samples leave a straight line, and m = 2 asks for the
  // end points alone.
  struct Case {
    int n, m;
    double x0, x1;
  } cases[] = {
      {12, 37, -1.5, 4}, {4, 9, 0, 1}, {3, 7, 2, 5},
      {2, 5, 0, 8},      {9, 2, 0, 1}, {30, 200, 1, 0},  // decreasing abscissae
  };
  for (const Case& c : cases) {
    std::vector<double> y = Noise(c.n, c.n + 3, -4, 4);
    CSPLINE s(c.x0, c.x1, y.data(), c.n);
    std::vector<double> out(c.m);
    s.EvalArr(out.data(), c.m);
    char args[64];
    // 17 significant digits carry a double through text unchanged, so both sides use identical
    // abscissae.
    std::snprintf(args, sizeof args, "%.17g %.17g %d", c.x0, c.x1, c.m);
    ExpectClose(out, Compute("cspline", {y}, args), 1e-12,
                "n " + std::to_string(c.n) + " m " + std::to_string(c.m));
  }
}

TEST(MathFit, CsplineWithoutEnoughSamplesBuildsNothing) {
  double y[2] = {1, 2};
  for (int n : {1, 0, -3}) {
    CSPLINE s(0, 1, y, n);
    // A null m_a marks a spline that was not built; EvalArr then returns without touching the
    // output.
    EXPECT_EQ(s.m_a, nullptr) << n;
    double out[3] = {9, 9, 9};
    s.EvalArr(out, 3);
    EXPECT_EQ(out[1], 9);
  }
  CSPLINE flat(1, 1, y, 2);  // no spacing
  EXPECT_EQ(flat.m_a, nullptr);
  CSPLINE none(0, 1, nullptr, 5);
  EXPECT_EQ(none.m_a, nullptr);
}

}  // namespace
