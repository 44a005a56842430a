/*
 * Tests for the 13 x 13 drift from optimal_sampling_drift, the truncated-Taylor matrix_exp, the
 * lower-triangular ldl_sqrt factor, and GleThermostat, whose propagator and noise factor advance a
 * 13-row state. step and sample_stationary are checked against hand-built expectations by
 * replaying a twin Rng with the same seed. The number and order of normal draws are therefore part
 * of what is tested, not only the values. Panics are matched against their exact messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"
#include "gle.hpp"
#include "test_util.hpp"

using orvek::Matrix;
using orvek::Rng;
using namespace orvek::gle;
using V = std::vector<double>;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Largest entrywise difference; only a's length bounds the loop, so both matrices must have the
// same size.
double max_abs_diff(const Matrix& a, const Matrix& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.data().size(); ++i)
    m = std::fmax(m, std::fabs(a.data()[i] - b.data()[i]));
  return m;
}

// Fills row by row, so a twin Rng filling the same shape reproduces exactly the normals a method
// drew.
Matrix filled_normals(std::size_t rows, std::size_t cols, Rng& rng) {
  Matrix z(rows, cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) z(i, j) = orvek::standard_normal(rng);
  return z;
}

TEST(Gle, OptimalSamplingDriftAtUnitFrequencyIsTheTable) {
  const Matrix a = optimal_sampling_drift(1.0);
  ASSERT_EQ(a.rows(), 13u);
  ASSERT_EQ(a.cols(), 13u);
  const double table[6][3] = {{0.833024, 90.290099, 4.008052},   {40.162773, 37.509324, 93.560269},
                              {13.008423, 16.82208, 49.838463},  {6.977272, 281.450678, 0.664421},
                              {0.552854, 79.29686, 148.046748},  {0.567559, 323.666216, 5.859307}};
  Matrix expected(13, 13);
  expected(0, 0) = 0.664421;
  // Table row k - 1 fills rows and columns 2k - 1 and 2k: column 0 an antisymmetric pair with row
  // 0, column 1 both diagonal entries, column 2 an antisymmetric off-diagonal pair.
  for (std::size_t k = 1; k <= 6; ++k) {
    const std::size_t i = 2 * k - 1, j = 2 * k;
    expected(0, i) = table[k - 1][0];
    expected(i, 0) = -table[k - 1][0];
    expected(i, i) = expected(j, j) = table[k - 1][1];
    expected(i, j) = -table[k - 1][2];
    expected(j, i) = table[k - 1][2];
  }
  EXPECT_EQ(a.data(), expected.data());
  std::size_t nonzero = 0;
  for (double v : a.data()) nonzero += v != 0.0;
  // 1 + 6 * (2 + 2 + 2) = 37: the corner plus, per block, two links with row 0, two diagonal and
  // two off-diagonal entries.
  EXPECT_EQ(nonzero, 37u);

  const Matrix a3 = optimal_sampling_drift(3.0);
  // Exact equality shows the drift is the unit-frequency table multiplied by omega0.
  for (std::size_t i = 0; i < a.data().size(); ++i) EXPECT_EQ(a3.data()[i], a.data()[i] * 3.0);
}

TEST(Gle, MatrixExpTaylorPolynomial) {
  const Matrix m(2, 2, V{0.3, -1.2, 0.7, 2.0});
  EXPECT_EQ(matrix_exp(m, 0, 0).data(), Matrix::identity(2).data());
  EXPECT_EQ(matrix_exp(m, 1, 0).data(), (V{1.3, -1.2, 0.7, 3.0}));  // I + M

  // The generator [[0, 1], [-1, 0]] exponentiates to a rotation by one radian, [[cos 1, sin 1],
  // [-sin 1, cos 1]].
  const Matrix rot = matrix_exp(Matrix(2, 2, V{0, 1, -1, 0}), 20, 10);
  EXPECT_NEAR(rot(0, 0), std::cos(1.0), 1e-12);
  EXPECT_NEAR(rot(0, 1), std::sin(1.0), 1e-12);
  EXPECT_NEAR(rot(1, 0), -std::sin(1.0), 1e-12);
  EXPECT_NEAR(rot(1, 1), std::cos(1.0), 1e-12);

  const Matrix diag = matrix_exp(Matrix(2, 2, V{-3, 0, 0, 0.5}), 20, 10);
  EXPECT_NEAR(diag(0, 0), std::exp(-3.0), 1e-12);
  EXPECT_NEAR(diag(1, 1), std::exp(0.5), 1e-12);  // ten squarings amplify rounding
  // Off-diagonal zeros stay exactly zero through the series and the squarings.
  EXPECT_EQ(diag(0, 1), 0.0);
}

TEST(Gle, LdlSqrtEdgeCases) {
  EXPECT_EQ(ldl_sqrt(Matrix::identity(4)).data(), Matrix::identity(4).data());
  // The zero matrix factors to zero rather than failing on its zero pivots.
  EXPECT_EQ(ldl_sqrt(Matrix(3, 3)).data(), Matrix(3, 3).data());

  // Symmetric positive definite: R R^T reproduces it; only the lower triangle is read.
  const Matrix q(3, 3, V{4, 99, 99, 2, 5, 99, -2, 1, 6});
  // sym is q with its upper triangle mirrored from the lower one; R R^T is compared against it.
  const Matrix sym(3, 3, V{4, 2, -2, 2, 5, 1, -2, 1, 6});
  const Matrix r = ldl_sqrt(q);
  EXPECT_EQ(r(0, 1), 0.0);
  EXPECT_EQ(r(0, 2), 0.0);
  EXPECT_EQ(r(1, 2), 0.0);
  EXPECT_LT(max_abs_diff(orvek::matmul(r, r.transposed()), sym), 1e-14);

  // A zero first pivot: the entries below it stay undivided (L = 2, 3) and its column is zero.
  const Matrix z = ldl_sqrt(Matrix(3, 3, V{0, 0, 0, 2, 1, 0, 3, 0, 4}));
  EXPECT_EQ(z(0, 0), 0.0);
  EXPECT_EQ(z(1, 0), 0.0);
  EXPECT_EQ(z(2, 0), 0.0);
  EXPECT_EQ(z(1, 1), 1.0);  // D1 = 1 - 2*2*0
  EXPECT_EQ(z(2, 1), 0.0);  // (0 - 3*2*0) / 1
  EXPECT_EQ(z(2, 2), 2.0);  // D2 = 4 - 9*0 - 0

  // A negative pivot gives a zero column, no NaN.
  const Matrix neg = ldl_sqrt(Matrix(2, 2, V{-1, 0, 0.5, 2}));
  EXPECT_EQ(neg(0, 0), 0.0);
  EXPECT_EQ(neg(1, 0), 0.0);
  EXPECT_EQ(neg(1, 1), std::sqrt(2.0 - 0.25 * -1.0));
}

TEST(Gle, ZeroStepIsIdentityWithoutNoiseYetDraws) {
  const Matrix a = optimal_sampling_drift(1.0);
  // A zero time step; n_aux counts the 12 rows besides the first of the 13.
  const auto th = GleThermostat::canonical(a, 0.0, 2.0, 1.0);
  EXPECT_EQ(th.n_aux(), 12u);
  EXPECT_EQ(th.propagator().data(), Matrix::identity(13).data());
  EXPECT_EQ(th.noise_factor().data(), Matrix(13, 13).data());

  // twin draws exactly what rng should, so after the step both streams must stand at the same
  // position.
  Rng rng(5), twin(5);
  Matrix state = filled_normals(13, 4, rng);
  // Discarded: it only advances twin past the normals used to fill state.
  filled_normals(13, 4, twin);
  const Matrix before = state;
  th.step(state, rng);
  EXPECT_EQ(state.data(), before.data());
  filled_normals(13, 4, twin);  // the step still drew its 13 x 4 normals
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Gle, CanonicalKeepsTheCovarianceStationary) {
  const double t = 1.7;
  const auto th = GleThermostat::canonical(optimal_sampling_drift(0.8), 0.2, t, 1.0);
  const Matrix& tp = th.propagator();
  const Matrix& s = th.noise_factor();
  // The noise factor must be lower triangular: every entry above the diagonal is exactly zero.
  for (std::size_t i = 0; i < 13; ++i)
    for (std::size_t j = i + 1; j < 13; ++j) EXPECT_EQ(s(i, j), 0.0);

  // S S^T = t (I - T T^T) up to rounding, i.e. T (tI) T^T + S S^T = tI.
  Matrix expected = orvek::matmul(tp, tp.transposed());
  for (std::size_t i = 0; i < 13; ++i)
    for (std::size_t j = 0; j < 13; ++j) expected(i, j) = t * ((i == j ? 1.0 : 0.0) - expected(i, j));
  EXPECT_LT(max_abs_diff(orvek::matmul(s, s.transposed()), expected), 1e-10);

  // The drift's symmetric part is a positive diagonal, so the propagator contracts.
  double largest = 0.0;
  for (double v : tp.data()) largest = std::fmax(largest, std::fabs(v));
  // Every propagator entry is at most 1 in magnitude, allowing 1e-12 for rounding.
  EXPECT_LT(largest, 1.0 + 1e-12);

  // A general covariance and scale: T C T^T + S S^T = scale C + (1 - scale) T C T^T.
  const Matrix c(13, 13, [] {
    V d(169, 0.0);
    for (std::size_t i = 0; i < 13; ++i) {
      d[i * 13 + i] = 1.0 + 0.1 * static_cast<double>(i);
      if (i + 1 < 13) d[i * 13 + i + 1] = d[(i + 1) * 13 + i] = 0.05;
    }
    return d;
  }());
  // The explicit constructor takes the covariance itself; 0.5 is the scale used in the check
  // below.
  const GleThermostat g(optimal_sampling_drift(1.0), c, 0.05, 0.5);
  const Matrix tct = orvek::matmul(orvek::matmul(g.propagator(), c), g.propagator().transposed());
  Matrix lhs = orvek::matmul(g.noise_factor(), g.noise_factor().transposed());
  for (std::size_t i = 0; i < 169; ++i)
    lhs.data()[i] = lhs.data()[i] - 0.5 * (c.data()[i] - tct.data()[i]);
  EXPECT_LT(max_abs_diff(lhs, Matrix(13, 13)), 1e-12);
}

TEST(Gle, StepAndStationaryDrawsFollowTheirOrder) {
  const auto th = GleThermostat::canonical(optimal_sampling_drift(1.0), 0.2, 1.0, 1.0);
  // An all-zero covariance, whose stationary draw must be all zeros yet still consume normals.
  const Matrix cov = Matrix(13, 13, V(169, 0.0));
  Matrix c = Matrix::identity(13);
  // c = 0.5 I, so with the factor 2.0 the scaled covariance is I, ldl_sqrt gives I, and the draw
  // equals the raw normals.
  for (double& v : c.data()) v *= 0.5;

  Rng rng(11), twin(11);
  Matrix state = th.sample_stationary(c, 3, 2.0, rng);
  Matrix cs = c;
  for (double& v : cs.data()) v *= 2.0;
  EXPECT_EQ(state.data(), orvek::matmul(ldl_sqrt(cs), filled_normals(13, 3, twin)).data());
  // The zero-covariance draw of 2 columns still consumes 13 x 2 normals, which twin skips next.
  EXPECT_EQ(th.sample_stationary(cov, 2, 1.0, rng).data(), Matrix(13, 2).data());
  filled_normals(13, 2, twin);

  const Matrix before = state;
  th.step(state, rng);
  const Matrix xi = filled_normals(13, 3, twin);
  // One step is T * state + S * xi, with xi drawn after the stationary samples and in the state's
  // 13 x 3 shape.
  Matrix expected = orvek::matmul(th.propagator(), before);
  const Matrix noise = orvek::matmul(th.noise_factor(), xi);
  for (std::size_t i = 0; i < expected.data().size(); ++i) expected.data()[i] += noise.data()[i];
  EXPECT_EQ(state.data(), expected.data());
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Gle, SameSeedSameTrajectory) {
  const auto th = GleThermostat::canonical(optimal_sampling_drift(2.0), 0.1, 0.3, 1.0);
  // A second thermostat from identical arguments, to check that construction is deterministic.
  const Matrix c = GleThermostat::canonical(optimal_sampling_drift(2.0), 0.1, 0.3, 1.0).propagator();
  Rng r1(42), r2(42);
  Matrix s1 = th.sample_stationary(Matrix::identity(13), 5, 0.3, r1);
  Matrix s2 = th.sample_stationary(Matrix::identity(13), 5, 0.3, r2);
  // Fifty steps on each stream from bit-identical starts must not drift apart.
  for (int k = 0; k < 50; ++k) {
    th.step(s1, r1);
    th.step(s2, r2);
  }
  EXPECT_EQ(s1.data(), s2.data());
  EXPECT_EQ(c.data(), th.propagator().data());
}

// Pairs a test name with a call expected to panic and its exact message.
struct PanicCase {
  const char* name;
  std::function<void()> call;
  std::string text;
};

class GlePanics : public testing::TestWithParam<PanicCase> {};

// The expected text includes the left and right values the failing check reports.
TEST_P(GlePanics, ExactText) { EXPECT_PANIC(GetParam().call(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Gle, GlePanics,
    testing::Values(
        PanicCase{"omega0_zero", [] { optimal_sampling_drift(0.0); }, "omega0 must be positive"},
        PanicCase{"omega0_negative", [] { optimal_sampling_drift(-1.0); }, "omega0 must be positive"},
        PanicCase{"omega0_nan", [] { optimal_sampling_drift(kNan); }, "omega0 must be positive"},
        PanicCase{"drift_not_square", [] { GleThermostat(Matrix(2, 3), Matrix(2, 3), 0.1, 1.0); },
                  "drift matrix must be square\n  left: 2\n right: 3"},
        PanicCase{"canonical_drift_not_square",
                  [] { GleThermostat::canonical(Matrix(3, 2), 0.1, 1.0, 1.0); },
                  "drift matrix must be square\n  left: 3\n right: 2"},
        PanicCase{"covariance_shape", [] { GleThermostat(Matrix(2, 2), Matrix(3, 3), 0.1, 1.0); },
                  "covariance must match drift shape\n  left: (3, 3)\n right: (2, 2)"},
        PanicCase{"matrix_exp_not_square", [] { matrix_exp(Matrix(2, 1), 20, 10); },
                  "matrix_exp needs a square matrix\n  left: 2\n right: 1"},
        PanicCase{"ldl_sqrt_not_square", [] { ldl_sqrt(Matrix(3, 2)); },
                  "ldl_sqrt needs a square matrix\n  left: 3\n right: 2"},
        PanicCase{"state_rows",
                  [] {
                    // A 3 x 3 thermostat given a 2-row state fails inside the propagator product,
                    // reporting 3 against 2.
                    const GleThermostat th(Matrix::identity(3), Matrix::identity(3), 0.1, 1.0);
                    Matrix state(2, 4);
                    Rng rng(0);
                    th.step(state, rng);
                  },
                  "matrix-matrix shape mismatch\n  left: 3\n right: 2"}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

}  // namespace
