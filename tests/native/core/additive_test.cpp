/*
 * Tests the additive Chebyshev surrogate. The fit tests check that a representable additive
 * polynomial is recovered and that rows with non-finite x or y are dropped before fitting. Too few
 * finite rows, or overflowing data, must give no model, and every fit path must match a plain
 * reference backfit to the bit. The sampling tests check Boltzmann weighting over a grid, how
 * degenerate grid sizes and temperatures collapse, the per-axis fallback to uniform draws, and
 * that heads and blocks are rows of the whole sample with the generator left in the same place. A
 * parameterised table pins the exact panic texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "additive.hpp"
#include "base/column_blocks.hpp"
#include "base/linalg.hpp"
#include "base/rng.hpp"
#include "test_util.hpp"

using orvek::Bounds;
using orvek::Matrix;
using orvek::Rng;
using orvek::additive::AdditiveSurrogate;
using orvek::additive::cheb_basis;
using V = std::vector<double>;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same (t + t) / w - 1 form as plain_backfit; x = 1 in [-1, 3] gives 2 * 2 / 4 - 1 = 0.
double scaled(double x, double lo, double hi) {
  const double t = x - lo;
  return (t + t) / (hi - lo) - 1.0;
}

Matrix uniform_points(const Bounds& box, std::size_t n, Rng& rng) {
  Matrix x(n, box.dims);
  // Draws row by row, axis by axis within a row, so later uses of the same rng depend on this
  // order.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < box.dims; ++k)
      x(i, k) = box.low[k] + orvek::uniform01(rng) * (box.high[k] - box.low[k]);
  return x;
}

// A surrogate with given coefficients, as if fitted.
AdditiveSurrogate with_coefs(V low, V high, std::size_t degree, V coefs) {
  AdditiveSurrogate s;
  s.bounds = Bounds(std::move(low), std::move(high), 0.0);
  s.degree = degree;
  s.coefs = Matrix(s.bounds.dims, degree, std::move(coefs));
  // basis_means stays zero, so sampling and prediction see the raw Chebyshev values; coefs holds
  // one row of degree entries per axis.
  s.basis_means = Matrix(s.bounds.dims, degree);
  s.has_model = true;
  return s;
}

TEST(Additive, ChebyshevBasis) {
  // Degree 0 yields no terms; the terms start at T_1, with no T_0.
  EXPECT_TRUE(cheb_basis(0.3, 0).empty());
  // T_1..T_4 at 0.5: 0.5, 2 * 0.25 - 1 = -0.5, 4 * 0.125 - 1.5 = -1, then -0.5.
  EXPECT_EQ(cheb_basis(0.5, 4), (V{0.5, -0.5, -1.0, -0.5}));
  EXPECT_EQ(cheb_basis(-1.0, 5), (V{-1, 1, -1, 1, -1}));
  const V t = cheb_basis(0.37, 6);
  // Checks against the definition T_j(x) = cos(j acos x).
  for (std::size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(t[j], std::cos(static_cast<double>(j + 1) * std::acos(0.37)), 1e-15);
}

TEST(Additive, ReproducesARepresentableAdditivePolynomial) {
  const Bounds box(V{-1, 0, 2}, V{3, 10, 2.5}, 0.0);
  auto target = [&](std::span<const double> x) {
    const V t0 = cheb_basis(scaled(x[0], -1, 3), 4);
    const V t1 = cheb_basis(scaled(x[1], 0, 10), 4);
    const V t2 = cheb_basis(scaled(x[2], 2, 2.5), 4);
    // Uses only terms up to degree 4 on each scaled axis, so a degree-4 fit can represent it
    // exactly; the constant 1.5 goes into the intercept.
    return 1.5 + 2.0 * t0[0] - 0.7 * t0[2] + 0.25 * t1[3] - 0.4 * t2[0] + 3.0 * t2[1];
  };
  Rng rng(2024);
  const Matrix x = uniform_points(box, 150, rng);
  V y(x.rows());
  for (std::size_t i = 0; i < x.rows(); ++i) y[i] = target(x.row(i));

  const AdditiveSurrogate s = AdditiveSurrogate::fit(x, y, box, 4);
  ASSERT_TRUE(s.has_model);
  EXPECT_EQ(s.n_fitted, 150u);
  EXPECT_EQ(s.degree, 4u);
  // Four coefficients per axis: axis 0 has 2 and -0.7 on T_1 and T_3, axis 1 has 0.25 on T_4, and
  // axis 2 has -0.4 and 3 on T_1 and T_2.
  const V expected{2, 0, -0.7, 0, 0, 0, 0, 0.25, -0.4, 3, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(s.coefs.data()[i], expected[i], 1e-8);
  double mean_y = 0.0;
  for (double v : y) mean_y += v;
  // The intercept is the plain mean of y, compared exactly.
  EXPECT_EQ(s.intercept, mean_y / 150.0);

  const Matrix fresh = uniform_points(box, 40, rng);
  // Fresh points not used in the fit check that the model reproduces the target itself.
  for (std::size_t i = 0; i < fresh.rows(); ++i)
    EXPECT_NEAR(s.predict(fresh.row(i)), target(fresh.row(i)), 1e-8);
}

TEST(Additive, NonFiniteRowsNeverReachTheFit) {
  const Bounds box(V{0, 0}, V{1, 1}, 0.0);
  Rng rng(7);
  const Matrix clean = uniform_points(box, 40, rng);
  V y_clean(40);
  for (std::size_t i = 0; i < 40; ++i) y_clean[i] = std::sin(4 * clean(i, 0)) + clean(i, 1) * clean(i, 1);

  // The same rows in the same order, with poisoned rows between them.
  const std::vector<std::pair<V, double>> poison{
      {{kNan, 0.5}, 1.0}, {{0.2, kInf}, 2.0}, {{0.3, 0.4}, kNan}, {{0.1, 0.1}, kInf}, {{-kInf, 0.2}, 0.0}};
  std::vector<double> rows;
  V y;
  for (std::size_t i = 0; i < 40; ++i) {
    // A poisoned row goes before clean rows 3, 11, 19, 27 and 35, taking poison[0..4] in turn, so
    // the clean order is kept and 40 + 5 = 45 rows result.
    if (i % 8 == 3) {
      const auto& [p, v] = poison[i / 8];
      rows.insert(rows.end(), p.begin(), p.end());
      y.push_back(v);
    }
    rows.push_back(clean(i, 0));
    rows.push_back(clean(i, 1));
    y.push_back(y_clean[i]);
  }
  const Matrix dirty(y.size(), 2, rows);
  ASSERT_EQ(dirty.rows(), 45u);

  const auto a = AdditiveSurrogate::fit(clean, y_clean, box, 5);
  const auto b = AdditiveSurrogate::fit(dirty, y, box, 5);
  EXPECT_EQ(b.n_fitted, 40u);
  EXPECT_TRUE(b.has_model);
  // Exact equality: the dropped rows must leave even the rounding of the fit unchanged.
  EXPECT_EQ(a.coefs.data(), b.coefs.data());
  EXPECT_EQ(a.basis_means.data(), b.basis_means.data());
  EXPECT_EQ(a.intercept, b.intercept);
  for (double c : b.coefs.data()) EXPECT_TRUE(std::isfinite(c));
  // Read in place, with the fitted rows found through an index, from the matrix and a table.
  // The table's last row is still in its tile.
  orvek::ColumnBlocks table(3, 4);
  orvek::ColumnBlocks tiled(3, 4, 3);
  for (std::size_t i = 0; i < dirty.rows(); ++i) {
    // Each table row is x0, x1 and then y, the same layout the plain-fit test builds.
    table.push_back(V{dirty(i, 0), dirty(i, 1), y[i]});
    tiled.push_back(V{dirty(i, 0), dirty(i, 1), y[i]});
  }
  // Every read path must drop the same five rows and reproduce the coefficients and intercept of
  // the clean fit to the bit.
  for (const AdditiveSurrogate& c : {AdditiveSurrogate::fit_backfit(dirty, y, box, 5, 12, 0),
                                     AdditiveSurrogate::fit(table, box, 5, 0),
                                     AdditiveSurrogate::fit(tiled, box, 5, 0)}) {
    EXPECT_EQ(c.n_fitted, 40u);
    EXPECT_EQ(a.coefs.data(), c.coefs.data());
    EXPECT_EQ(a.intercept, c.intercept);
  }
}

TEST(Additive, TooFewFiniteRowsMeansUniformDraws) {
  const Bounds box(V{-2, 1}, V{2, 4}, 0.0);
  Rng data(3);
  const Matrix x = uniform_points(box, 10, data);
  V y(10, 1.0);
  for (std::size_t i = 0; i < 10; i += 2) y[i] = kNan;  // five finite rows, degree 8 needs nine
  const auto s = AdditiveSurrogate::fit(x, y, box, 8);
  EXPECT_FALSE(s.has_model);
  EXPECT_EQ(s.n_fitted, 5u);
  // Without a model, the intercept is still the mean of the finite y, all 1.0 here, and the
  // coefficients stay zero.
  EXPECT_EQ(s.intercept, 1.0);
  EXPECT_EQ(s.coefs.data(), Matrix(2, 8).data());

  Rng rng(19), twin(19);
  // Without a model each entry is low + u * width, drawn axis by axis (six rows of axis 0, then
  // six of axis 1), with no other draws, which the next_u64 comparison confirms.
  const Matrix out = s.sample(6, 65, rng, 1.0);
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      const double w = box.high[k] - box.low[k];
      EXPECT_EQ(out(i, k), orvek::uniform01(twin) * w + box.low[k]);
    }
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // Prediction falls back to the intercept.
  EXPECT_EQ(s.predict(V{0, 2}), 1.0);
}

TEST(Additive, OverflowingDataGivesNoModel) {
  const Bounds box(V{0}, V{1}, 0.0);
  Rng rng(1);
  const Matrix x = uniform_points(box, 12, rng);
  V y(12);
  // The sum of twelve values near 1.5e308 already exceeds the double range, so the fit must report
  // no model.
  for (std::size_t i = 0; i < 12; ++i) y[i] = 1.5e308 * (i % 2 == 0 ? 1.0 : 0.9);
  const auto s = AdditiveSurrogate::fit(x, y, box, 2);
  EXPECT_FALSE(s.has_model);
  EXPECT_EQ(s.coefs.data(), Matrix(1, 2).data());
}

TEST(Additive, ConstantAxisGetsZeroCoefficientsAndDrawsItsLowEnd) {
  // Axis 1 has zero width, with low = high = 2.
  const Bounds box(V{0, 2}, V{1, 2}, 0.0);
  Rng rng(5);
  Matrix x(30, 2);
  V y(30);
  for (std::size_t i = 0; i < 30; ++i) {
    x(i, 0) = orvek::uniform01(rng);
    x(i, 1) = 2.0;
    y[i] = x(i, 0) * x(i, 0);
  }
  const auto s = AdditiveSurrogate::fit(x, y, box, 3);
  ASSERT_TRUE(s.has_model);
  for (std::size_t j = 0; j < 3; ++j) {
    // A constant axis carries no signal, so its coefficients are exactly zero.
    EXPECT_EQ(s.coefs(1, j), 0.0);
    EXPECT_EQ(s.basis_means(1, j), cheb_basis(-1.0, 3)[j]);  // width 1: u = 2 (x - low) - 1
  }
  const Matrix out = s.sample(20, 33, rng, 0.5);
  // Every sample on the zero-width axis is its single value, 2.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(out(i, 1), 2.0);
}

TEST(Additive, SweepCounts) {
  const Bounds box(V{0, 0, 0}, V{1, 1, 1}, 0.0);
  Rng rng(9);
  const Matrix x = uniform_points(box, 25, rng);
  V y(25);
  for (std::size_t i = 0; i < 25; ++i) y[i] = std::exp(x(i, 0) * x(i, 1)) - x(i, 2);
  // Zero sweeps act as one, and fit matches twelve sweeps. On this non-additive target, one sweep
  // and twelve sweeps differ.
  EXPECT_EQ(AdditiveSurrogate::fit_backfit(x, y, box, 3, 0).coefs.data(),
            AdditiveSurrogate::fit_backfit(x, y, box, 3, 1).coefs.data());
  EXPECT_EQ(AdditiveSurrogate::fit(x, y, box, 3).coefs.data(),
            AdditiveSurrogate::fit_backfit(x, y, box, 3, 12).coefs.data());
  EXPECT_NE(AdditiveSurrogate::fit_backfit(x, y, box, 3, 1).coefs.data(),
            AdditiveSurrogate::fit_backfit(x, y, box, 3, 12).coefs.data());
}

// Backfitting over a stored basis, written the plain way (n x p centred basis per axis, its Gram
// matrix by matmul, matvec for each axis's fit): the fit forms the basis block by block instead,
// and must give the same numbers to the bit.
struct PlainFit {
  Matrix coefs, means;
};

PlainFit plain_backfit(const Matrix& x, const V& y, const Bounds& box, std::size_t p,
                       std::size_t sweeps, double intercept) {
  const std::size_t n = x.rows(), d = box.dims;
  const double nf = static_cast<double>(n);
  PlainFit out{Matrix(d, p), Matrix(d, p)};
  std::vector<Matrix> basis(d), factor(d);
  for (std::size_t k = 0; k < d; ++k) {
    // A zero-width axis uses width 1 so that the scaling divides by a nonzero number.
    const double w = box.high[k] - box.low[k] > 0.0 ? box.high[k] - box.low[k] : 1.0;
    Matrix b(n, p);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = x(i, k) - box.low[k];
      // Clamped to [-1, 1]; a point one unit past high maps to 1.
      const double u = std::min(std::max((t + t) / w - 1.0, -1.0), 1.0);
      const V c = cheb_basis(u, p);
      for (std::size_t j = 0; j < p; ++j) b(i, j) = c[j];
    }
    // Centres each basis column on its mean and stores the mean, the values compared with
    // basis_means.
    for (std::size_t j = 0; j < p; ++j) {
      double col = 0.0;
      for (std::size_t i = 0; i < n; ++i) col += b(i, j);
      out.means(k, j) = col / nf;
      for (std::size_t i = 0; i < n; ++i) b(i, j) -= out.means(k, j);
    }
    Matrix g = orvek::matmul(b.transposed(), b);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = std::fmax(largest, g(j, j));
    // The ridge, scaled by the largest Gram diagonal, keeps the factor defined for a
    // rank-deficient block. A constant axis has an all-zero centred basis, so largest is 0 and
    // ridge is 1e-10.
    const double ridge = (largest + 1.0) * 1e-10;
    Matrix l(p, p);
    for (std::size_t i = 0; i < p; ++i) {
      g(i, i) += ridge;
      for (std::size_t j = 0; j <= i; ++j) {
        double s = g(i, j);
        for (std::size_t m = 0; m < j; ++m) s -= l(i, m) * l(j, m);
        // The pivot is floored at ridge, so rounding cannot produce the square root of a negative
        // number.
        l(i, j) = j == i ? std::sqrt(std::fmax(s, ridge)) : s / l(j, j);
      }
    }
    basis[k] = std::move(b);
    factor[k] = std::move(l);
  }
  V r(n), total(n, 0.0), q(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - intercept;
  std::vector<V> f(d, V(n, 0.0));
  // At least one sweep runs even when sweeps is 0.
  for (std::size_t sweep = 0; sweep < std::max<std::size_t>(sweeps, 1); ++sweep) {
    for (std::size_t k = 0; k < d; ++k) {
      // Partial residual for axis k: y minus the intercept minus the current fits of every other
      // axis.
      for (std::size_t i = 0; i < n; ++i) q[i] = r[i] - (total[i] - f[k][i]);
      V rhs(p), z(p), c(p);
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) rhs[j] += basis[k](i, j) * q[i];
      const Matrix& l = factor[k];
      // Forward substitution solves L z = B^T q; the back substitution below solves L^T c = z.
      for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (std::size_t m = 0; m < j; ++m) s += l(j, m) * z[m];
        z[j] = (rhs[j] - s) / l(j, j);
      }
      for (std::size_t j = p; j-- > 0;) {
        double s = 0.0;
        for (std::size_t m = j + 1; m < p; ++m) s += l(m, j) * c[m];
        c[j] = (z[j] - s) / l(j, j);
      }
      const V g = orvek::matvec(basis[k], c);
      // The subtract-then-add order is part of what is compared bit for bit; reordering changes
      // the rounding.
      for (std::size_t i = 0; i < n; ++i) total[i] = (total[i] - f[k][i]) + g[i];
      f[k] = g;
      for (std::size_t j = 0; j < p; ++j) out.coefs(k, j) = c[j];
    }
  }
  return out;
}

struct PlainCase {
  std::size_t n, d, degree, sweeps;
};

class AdditivePlainFit : public ::testing::TestWithParam<PlainCase> {};

TEST_P(AdditivePlainFit, MatchesTheStoredBasisToTheBit) {
  const PlainCase c = GetParam();
  V low(c.d), high(c.d);
  for (std::size_t k = 0; k < c.d; ++k) {
    // Lower bounds step down by 0.5 per axis; axis 1 gets zero width to exercise the width-1
    // fallback.
    low[k] = -1.0 - 0.5 * static_cast<double>(k);
    high[k] = k == 1 ? low[k] : 2.0 + static_cast<double>(k);  // axis 1 has no width
  }
  const Bounds box(low, high, 0.0);
  Rng rng(c.n * 31 + c.d);
  Matrix x = uniform_points(box, c.n, rng);
  // Every 17th row is pushed one unit past axis 0's upper bound to exercise the clamp.
  for (std::size_t i = 0; i < c.n; i += 17) x(i, 0) = high[0] + 1.0;  // clamped to u = 1
  V y(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    double v = std::sin(3.0 * x(i, 0)) + std::cos(static_cast<double>(i));
    for (std::size_t k = 1; k < c.d; ++k) v += x(i, k) * x(i, k) / static_cast<double>(k + 1);
    y[i] = v;
  }
  // The reference reuses the fit's intercept, so both start from the same residual.
  const AdditiveSurrogate s = AdditiveSurrogate::fit_backfit(x, y, box, c.degree, c.sweeps);
  ASSERT_TRUE(s.has_model);
  const PlainFit plain = plain_backfit(x, y, box, c.degree, c.sweeps, s.intercept);
  EXPECT_EQ(s.coefs.data(), plain.coefs.data());
  EXPECT_EQ(s.basis_means.data(), plain.means.data());

  // Read in place, holding no axis's data (a large fit's way), from the matrix and from a table
  // whose blocks of 7 rows split every run, gathered in a tile of 3 rows or not (the last rows
  // then still in the tile): the same bits.
  const AdditiveSurrogate in_place = AdditiveSurrogate::fit_backfit(x, y, box, c.degree, c.sweeps, 0);
  EXPECT_EQ(in_place.coefs.data(), plain.coefs.data());
  EXPECT_EQ(in_place.basis_means.data(), plain.means.data());
  // Only twelve-sweep cases can be compared with the table fit.
  if (c.sweeps != 12) return;  // the table's fit makes twelve sweeps
  for (const std::size_t tile : {0, 3}) {
    orvek::ColumnBlocks table(c.d + 1, 7, tile);
    V row(c.d + 1);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t k = 0; k < c.d; ++k) row[k] = x(i, k);
      row[c.d] = y[i];
      table.push_back(row);
    }
    // Both kHeldFitBytes and 0 must give the same bits, for both tile settings.
    for (const std::uint64_t held : {orvek::additive::kHeldFitBytes, std::uint64_t{0}}) {
      const AdditiveSurrogate t = AdditiveSurrogate::fit(table, box, c.degree, held);
      EXPECT_EQ(t.coefs.data(), plain.coefs.data()) << held << " " << tile;
      EXPECT_EQ(t.basis_means.data(), plain.means.data()) << held << " " << tile;
      EXPECT_EQ(t.intercept, s.intercept);
    }
  }
}

// Row counts below, at and across the blocks the fit forms the basis in; the fixed and the
// run-time degree; one axis, whose due update and next projection meet in one pass.
INSTANTIATE_TEST_SUITE_P(Cases, AdditivePlainFit,
                         ::testing::Values(PlainCase{9, 2, 8, 12}, PlainCase{127, 3, 8, 12},
                                           PlainCase{128, 1, 8, 1}, PlainCase{300, 4, 8, 12},
                                           PlainCase{1000, 5, 8, 3}, PlainCase{40, 3, 1, 12},
                                           PlainCase{200, 3, 2, 12}, PlainCase{257, 4, 11, 5},
                                           PlainCase{60, 1, 8, 12}, PlainCase{61, 1, 3, 12}));

TEST(Additive, SampleArgumentsThatCollapse) {
  const auto s = with_coefs({0, -1}, {2, 3}, 3, {0.4, -1.0, 0.2, 1.0, 0.5, -0.3});
  auto draw = [&](std::size_t grid_m, double temperature) {
    Rng rng(31);
    return s.sample(25, grid_m, rng, temperature).data();
  };
  // Grid sizes 0 and 1 draw as 2. Zero, negative and NaN temperatures draw as 1e-12, which differs
  // from T = 1, and a repeated seed repeats.
  EXPECT_EQ(draw(0, 1.0), draw(2, 1.0));
  EXPECT_EQ(draw(1, 1.0), draw(2, 1.0));
  EXPECT_EQ(draw(0, 1e-12), draw(2, 0.0));
  EXPECT_EQ(draw(40, 0.0), draw(40, 1e-12));
  EXPECT_EQ(draw(40, -3.0), draw(40, 1e-12));
  EXPECT_EQ(draw(40, kNan), draw(40, 1e-12));
  EXPECT_NE(draw(40, 1.0), draw(40, 1e-12));
  EXPECT_EQ(draw(40, 0.7), draw(40, 0.7));
}

TEST(Additive, ColdSamplesSitWithinHalfACellOfTheMinimum) {
  // Axis 0: E = u, least at the low end; axis 1: E = -u, least at the high end. Cells of width 1.
  const auto s = with_coefs({0, 0}, {10, 10}, 2, {1, 0, -1, 0});
  Rng rng(8);
  // At T = 1e-6 every weight but the lowest energy's vanishes.
  const Matrix out = s.sample(200, 11, rng, 1e-6);
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_GE(out(i, 0), 0.0);
    EXPECT_LT(out(i, 0), 0.5);
    EXPECT_GE(out(i, 1), 9.5);
    EXPECT_LE(out(i, 1), 10.0);
  }
}

TEST(Additive, WarmSamplesFollowTheBoltzmannWeights) {
  // Three grid points u = -1, 0, 1 with energies -1, 0, 1 at T = 1: weights 1, e^-1, e^-2.
  const auto s = with_coefs({0}, {2}, 1, {1});
  Rng rng(77);
  const std::size_t n = 40000;
  const Matrix out = s.sample(n, 3, rng, 1.0);
  double counts[3] = {0, 0, 0};
  // Bins the grid points x = 0, 1 and 2 at the midpoints 0.5 and 1.5.
  for (std::size_t i = 0; i < n; ++i) counts[out(i, 0) < 0.5 ? 0 : out(i, 0) < 1.5 ? 1 : 2] += 1;
  const double total = 1.0 + std::exp(-1.0) + std::exp(-2.0);
  // Expected shares are about 0.665, 0.245 and 0.090 (total about 1.503), each within 0.01 over
  // 40000 draws.
  EXPECT_NEAR(counts[0] / n, 1.0 / total, 0.01);
  EXPECT_NEAR(counts[1] / n, std::exp(-1.0) / total, 0.01);
  EXPECT_NEAR(counts[2] / n, std::exp(-2.0) / total, 0.01);
}

TEST(Additive, DrawCountsPerAxis) {
  // Axis 0 has no finite energy: n uniform draws; axis 1 takes the weighted path: 2n.
  const auto s = with_coefs({1, 0}, {3, 1}, 2, {kNan, 1.0, 0.5, -0.5});
  Rng rng(12), twin(12);
  const Matrix out = s.sample(7, 9, rng, 0.3);
  // Axis 0 (low 1, width 2) draws one uniform number per row.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(out(i, 0), orvek::uniform01(twin) * 2.0 + 1.0);
  // Skips the 2n = 14 numbers that axis 1 uses on the weighted path, then checks that both
  // generators agree.
  for (std::size_t i = 0; i < 14; ++i) orvek::uniform01(twin);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());

  // Infinite energies fall back the same way.
  const auto inf_axis = with_coefs({0}, {1}, 1, {kInf});
  Rng r1(4), r2(4);
  const Matrix o = inf_axis.sample(3, 5, r1, 1.0);
  // Low 0 and width 1, so each value is the uniform draw itself.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(o(i, 0), orvek::uniform01(r2));
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
}

TEST(Additive, SampleHeadKeepsTheLeadingRowsAndTheStream) {
  // Axis 0 weighted, axis 1 without finite energies (uniform path): both paths drop rows alike.
  const auto s = with_coefs({0, -1}, {2, 3}, 2, {0.4, -1.0, kNan, 1.0});
  for (const std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{50}}) {
    Rng rng(21), twin(21);
    const Matrix all = s.sample(9, 17, twin, 0.4);
    const Matrix head = s.sample_head(9, keep, 17, rng, 0.4);
    // A keep above the sample size returns all 9 rows.
    const std::size_t kept = keep < 9 ? keep : 9;
    ASSERT_EQ(head.rows(), kept);
    ASSERT_EQ(head.cols(), 2u);
    for (std::size_t i = 0; i < kept; ++i)
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(head(i, k), all(i, k));
    // The generator ends where the whole sample leaves it, whatever keep is.
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

// Any block of a sample, from a copy of the generator where the sample begins, is the same rows
// of the whole sample, and leaves the generator where the whole sample leaves it.
TEST(Additive, SampleBlocksAreRowsOfTheWholeSample) {
  const auto s = with_coefs({0, -1}, {2, 3}, 2, {0.4, -1.0, kNan, 1.0});
  Rng whole_rng(5);
  const Matrix all = s.sample(300, 17, whole_rng, 0.4);
  const std::uint64_t after = whole_rng.next_u64();
  // Cases: the whole sample, one row, inner blocks, one running past the end (290 + 100), and
  // blocks starting at or beyond row 300.
  for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, 300}, {0, 1}, {7, 64},
                                    {255, 45}, {290, 100}, {300, 5}, {400, 1}}) {
    Rng rng(5);
    const Matrix block = s.sample_block(300, first, count, 17, rng, 0.4);
    // first clamps to 300 and count to the rows left: 290 + 100 gives 10 rows, 400 gives 0.
    const std::size_t begin = first < 300 ? first : 300;
    ASSERT_EQ(block.rows(), std::min<std::size_t>(count, 300 - begin));
    for (std::size_t i = 0; i < block.rows(); ++i)
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(block(i, k), all(begin + i, k));
    // Every block must leave the generator where the whole sample left it.
    EXPECT_EQ(rng.next_u64(), after);
  }
}

TEST(Additive, EmptyRequestsDrawNothing) {
  const auto s = with_coefs({0, 0}, {1, 1}, 1, {1, 2});
  Rng rng(6), twin(6);
  const Matrix none = s.sample(0, 10, rng, 1.0);
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 2u);
  const auto flat = with_coefs({}, {}, 1, {});
  const Matrix no_axes = flat.sample(4, 10, rng, 1.0);
  // With no axes there are still 4 rows, each of zero columns.
  EXPECT_EQ(no_axes.rows(), 4u);
  EXPECT_EQ(no_axes.cols(), 0u);
  // Neither empty request draws from the generator.
  EXPECT_EQ(rng.next_u64(), twin.next_u64());

  // A fit without axes is only the mean.
  const auto fitted = AdditiveSurrogate::fit(Matrix(3, 0), V{1, 2, 6}, Bounds(V{}, V{}, 0.0), 2);
  EXPECT_TRUE(fitted.has_model);
  // The mean of 1, 2 and 6 is 3.
  EXPECT_EQ(fitted.intercept, 3.0);
}

struct PanicCase {
  const char* name;
  std::function<void()> call;
  std::string text;
};

class AdditivePanics : public testing::TestWithParam<PanicCase> {};

TEST_P(AdditivePanics, ExactText) { EXPECT_PANIC(GetParam().call(), GetParam().text); }

const Bounds kUnit2(V{0, 0}, V{1, 1}, 0.0);

// Draws two rows on a grid of 5 only to reach sample's checks; the result is discarded.
void sample_once(const AdditiveSurrogate& s) {
  Rng rng(0);
  s.sample(2, 5, rng, 1.0);
}

// Cases are named by their name field. degree_checked_first also passes mismatched rows, showing
// the degree is checked before the shapes.
INSTANTIATE_TEST_SUITE_P(
    Additive, AdditivePanics,
    testing::Values(
        PanicCase{"degree_zero", [] { AdditiveSurrogate::fit(Matrix(5, 2), V(5), kUnit2, 0); },
                  "degree must be at least 1"},
        PanicCase{"degree_checked_first", [] { AdditiveSurrogate::fit(Matrix(5, 3), V(4), kUnit2, 0); },
                  "degree must be at least 1"},
        PanicCase{"rows_vs_values", [] { AdditiveSurrogate::fit(Matrix(5, 2), V(4), kUnit2, 2); },
                  "x rows must match y length\n  left: 5\n right: 4"},
        PanicCase{"cols_vs_bounds", [] { AdditiveSurrogate::fit(Matrix(5, 3), V(5), kUnit2, 2); },
                  "x cols must match bounds dims\n  left: 3\n right: 2"},
        PanicCase{"too_few_rows", [] { AdditiveSurrogate::fit_backfit(Matrix(8, 2), V(8), kUnit2, 8, 3); },
                  "need at least degree+1 pilot points"},
        PanicCase{"crossed_bounds_in_sample", [] { sample_once(with_coefs({1}, {0}, 1, {1})); },
                  "clamp with crossed or NaN limits"},
        PanicCase{"nan_bound_in_sample", [] { sample_once(with_coefs({0, kNan}, {1, 1}, 1, {1, 1})); },
                  "clamp with crossed or NaN limits"},
        PanicCase{"missing_coefficient_row",
                  [] {
                    auto s = with_coefs({0}, {1}, 1, {1});
                    // The coefficients cover one axis but the bounds two, so sampling reads a
                    // coefficient row 1 that does not exist.
                    s.bounds = kUnit2;
                    sample_once(s);
                  },
                  "index out of range: the len is 1 but the index is 1"},
        PanicCase{"coefficient_row_length",
                  [] {
                    auto s = with_coefs({0}, {1}, 2, {1, 1});
                    // Degree 3 against rows of two coefficients makes the per-axis dot product see
                    // lengths 3 and 2.
                    s.degree = 3;
                    sample_once(s);
                  },
                  "dot shape mismatch\n  left: 3\n right: 2"},
        PanicCase{"predict_length", [] { with_coefs({0}, {1}, 1, {1}).predict(V{0.5, 0.5}); },
                  "point length must match bounds dims\n  left: 2\n right: 1"}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

}  // namespace
