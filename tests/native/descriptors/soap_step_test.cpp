/*
 * Tests the helpers that turn SOAP spectra into a geometry step. accumulate_dp is checked against
 * central differences of the power spectrum. tikhonov_jtj is checked against the ridge normal
 * equations with a 0.001 ridge. strip_rigid is checked for removing translation and rotation from
 * a displacement. Smaller helpers for masks, weighted means, step caps and residual concentration
 * are checked too. The fixtures small_cluster, centroid and rigid_content build inputs and measure
 * what rigid motion is left. Each test stands alone, and each bad index must panic with the exact
 * message given.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/soap.hpp"
#include "test_util.hpp"

using orvek::Matrix;

namespace {

// Fed in as a bad pivot, weight, cap or coordinate to reach the paths that reject NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Seven points stored as flat x, y, z triples, so x.size() is 21.
std::vector<double> small_cluster() {
  return {0.0, 0.0, 0.0,  1.1, 0.1, -0.2, -0.3, 1.0, 0.4, 0.2, -0.4, 1.05, -0.9, -0.5, 0.3,
          0.7, 0.9, 0.8, -0.2, 0.3, -1.0};
}

// Each coordinate is divided by n inside the loop. With fewer than three values the loop never
// runs and the zero array comes back.
std::array<double, 3> centroid(const std::vector<double>& x) {
  std::array<double, 3> c{};
  const std::size_t n = x.size() / 3;
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) c[a] += x[3 * i + a] / static_cast<double>(n);
  return c;
}

// The displacement's mean and its angular momentum about the centroid of x.
std::array<double, 6> rigid_content(const std::vector<double>& x, const std::vector<double>& d) {
  // The torque is taken about the centroid, so it does not depend on where the cluster sits.
  const auto c = centroid(x);
  std::array<double, 6> out{};
  for (std::size_t i = 0; i < x.size() / 3; ++i) {
    const double r[3] = {x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]};
    const double* di = &d[3 * i];
    for (int a = 0; a < 3; ++a) out[a] += di[a];
    // These three lines add the x, y and z parts of the cross product r × d.
    out[3] += r[1] * di[2] - r[2] * di[1];
    out[4] += r[2] * di[0] - r[0] * di[2];
    out[5] += r[0] * di[1] - r[1] * di[0];
  }
  // out[0..2] is the summed displacement and out[3..5] the summed r × d. Both vanish only when no
  // first-order translation or rotation is left in d.
  return out;
}

// ---------------------------------------------------------------------------------------------
// accumulate_dp

TEST(SoapStep, AccumulateDpIsTheProductRuleOfTheSpectrum) {
  // Perturbing one coefficient of the block moves the spectrum by its derivative times delta.
  const std::size_t n_max = 3, l_max = 2, block = 9;
  // A fixed seed makes the random coefficients the same on every run.
  orvek::Rng rng(5);
  std::vector<double> c(n_max * block);
  for (double& v : c) v = orvek::standard_normal(rng);
  // The reference spectrum pairs channels a <= b and sums c_a·c_b over the 2l+1 orders of each
  // degree. The order is a, then b, then l, giving 6 pairs × 3 degrees = 18 values.
  const auto spectrum = [&](const std::vector<double>& cc) {
    std::vector<double> p;
    for (std::size_t a = 0; a < n_max; ++a)
      for (std::size_t b = a; b < n_max; ++b)
        for (std::size_t l = 0; l <= l_max; ++l) {
          double s = 0.0;
          // Harmonic indices l² to l²+2l are the orders of degree l; for example l = 2 covers k =
          // 4..8.
          for (std::size_t k = l * l; k <= l * l + 2 * l; ++k) s += cc[a * block + k] * cc[b * block + k];
          p.push_back(s);
        }
    return p;
  };
  // Starting at row 4 with two rows spare after row 22 shows that rows outside the 18-row window
  // stay zero.
  const std::size_t row0 = 4, len = 18;
  for (std::size_t s = 0; s < n_max; ++s)
    for (std::size_t k = 0; k < block; ++k) {
      Matrix j(row0 + len + 2, 3);
      // Here 0.5 is a scale, s and k pick the perturbed coefficient, and 1 is the target column.
      // Only that column may change.
      tamsel::soap::accumulate_dp(j, row0, n_max, l_max, block, c, 0.5, s, k, 1);
      auto up = c, dn = c;
      up[s * block + k] += 1e-6;
      dn[s * block + k] -= 1e-6;
      const auto pu = spectrum(up), pd = spectrum(dn);
      for (std::size_t r = 0; r < j.rows(); ++r) {
        const bool inside = r >= row0 && r < row0 + len;
        // This is a central difference with step 1e-6 (spread 2e-6), scaled by the same 0.5 passed
        // to accumulate_dp.
        const double want = inside ? 0.5 * (pu[r - row0] - pd[r - row0]) / 2e-6 : 0.0;
        EXPECT_NEAR(j(r, 1), want, 1e-8) << "s=" << s << " k=" << k << " r=" << r;
        EXPECT_EQ(j(r, 0), 0.0);
        EXPECT_EQ(j(r, 2), 0.0);
      }
    }

  // Ten rows cannot hold rows 0 to 17, so the first row out of reach, 17, is named.
  Matrix small(10, 3);
  EXPECT_PANIC(tamsel::soap::accumulate_dp(small, 0, n_max, l_max, block, c, 1.0, 0, 0, 0),
               "index out of range: the len is 10 but the index is 17");
  Matrix j(18, 3);
  // A column index of 3 is out of range for a 3-column matrix, and so is channel s = 3 below with
  // n_max 3.
  EXPECT_PANIC(tamsel::soap::accumulate_dp(j, 0, n_max, l_max, block, c, 1.0, 0, 0, 3),
               "index out of range: the len is 3 but the index is 3");
  EXPECT_PANIC(tamsel::soap::accumulate_dp(j, 0, n_max, l_max, block, c, 1.0, 3, 0, 0),
               "index out of range: the len is 3 but the index is 3");
  // With only 20 coefficients, the last one read, 2·9+8 = 26, is out of range.
  EXPECT_PANIC(tamsel::soap::accumulate_dp(j, 0, n_max, l_max, block, std::span(c).first(20), 1.0, 0, 0, 0),
               "index out of range: the len is 20 but the index is 26");
}

// ---------------------------------------------------------------------------------------------
// tikhonov_jtj

TEST(SoapStep, TikhonovSolvesTheRidgeNormalEquations) {
  // An empty J still gives a step whose length is the column count, all zeros.
  EXPECT_EQ(tamsel::soap::tikhonov_jtj(Matrix(0, 4), std::vector<double>{}), std::vector<double>(4, 0.0));

  const std::vector<double> b = {1.0, -2.0, 0.5};
  const auto x = tamsel::soap::tikhonov_jtj(Matrix::identity(3), b);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], b[i] / 1.001, 1e-15);

  // A tall random system: (J^T J + 0.001 I) x = J^T r to rounding.
  orvek::Rng rng(9);
  Matrix j(12, 5);
  std::vector<double> r(12);
  for (double& v : j.data()) v = orvek::standard_normal(rng);
  for (double& v : r) v = orvek::standard_normal(rng);
  const auto sol = tamsel::soap::tikhonov_jtj(j, r);
  for (std::size_t p = 0; p < 5; ++p) {
    // lhs builds (0.001 x + JᵀJ x)_p one row of J at a time, and rhs builds (Jᵀ r)_p.
    double lhs = 0.001 * sol[p], rhs = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
      double jx = 0.0;
      for (std::size_t q = 0; q < 5; ++q) jx += j(i, q) * sol[q];
      lhs += j(i, p) * jx;
      rhs += j(i, p) * r[i];
    }
    EXPECT_NEAR(lhs, rhs, 1e-12);
  }

  // A rank-deficient J (two equal columns) is still solvable thanks to the ridge.
  Matrix dup(3, 2, std::vector<double>{1, 1, 2, 2, 3, 3});
  // Here JᵀJ = [[14,14],[14,14]] and Jᵀr = (14,14). By symmetry x0 = x1, and (14.001 + 14) x0 =
  // 14.
  const auto sd = tamsel::soap::tikhonov_jtj(dup, std::vector<double>{1, 2, 3});
  EXPECT_NEAR(sd[0], sd[1], 1e-12);
  EXPECT_NEAR(sd[0], 14.0 / (28.0 + 0.001), 1e-12);

  // A NaN pivot gives the zero step.
  Matrix bad = Matrix::identity(3);
  // A NaN on the diagonal makes the solver return zeros instead of a NaN step.
  bad(1, 1) = kNaN;
  EXPECT_EQ(tamsel::soap::tikhonov_jtj(bad, b), std::vector<double>(3, 0.0));
  // r must have one entry per row of J (12 here); 11 entries fail at index 11.
  EXPECT_PANIC(tamsel::soap::tikhonov_jtj(j, std::span(r).first(11)),
               "index out of range: the len is 11 but the index is 11");
}

// ---------------------------------------------------------------------------------------------
// strip_rigid

TEST(SoapStep, StripRigidRemovesTranslationAndRotation) {
  const auto x = small_cluster();
  const auto c = centroid(x);
  // w is an angular velocity and t a translation; together they give a rigid displacement of the
  // form t + w × r.
  const double w[3] = {0.3, -0.7, 0.2}, t[3] = {0.05, 0.1, -0.2};
  std::vector<double> translation(x.size()), rotation(x.size()), mixed(x.size());
  orvek::Rng rng(2);
  for (std::size_t i = 0; i < 7; ++i) {
    const double r[3] = {x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]};
    // Written out, this is w × r about the centroid.
    const double wr[3] = {w[1] * r[2] - w[2] * r[1], w[2] * r[0] - w[0] * r[2], w[0] * r[1] - w[1] * r[0]};
    for (int a = 0; a < 3; ++a) {
      translation[3 * i + a] = t[a];
      rotation[3 * i + a] = wr[a];
      // Noise with scale 0.1 adds a non-rigid part that strip_rigid must keep.
      mixed[3 * i + a] = t[a] + wr[a] + 0.1 * orvek::standard_normal(rng);
    }
  }
  tamsel::soap::strip_rigid(x, translation);
  // A pure translation must vanish almost exactly; a rotation is only held to 1e-9.
  for (double v : translation) EXPECT_NEAR(v, 0.0, 1e-16);
  tamsel::soap::strip_rigid(x, rotation);
  for (double v : rotation) EXPECT_NEAR(v, 0.0, 1e-9);
  const auto before = mixed;
  tamsel::soap::strip_rigid(x, mixed);
  for (double v : rigid_content(x, mixed)) EXPECT_NEAR(v, 0.0, 1e-9);
  double moved = 0.0;
  for (std::size_t i = 0; i < mixed.size(); ++i) moved += std::fabs(mixed[i] - before[i]);
  // The rigid part t + w × r is large, so removing it must change mixed by well over 0.1 in total.
  EXPECT_GT(moved, 0.1);

  // A collinear cluster: the spin about its own axis is left, the rest is removed.
  const std::vector<double> line = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
  std::vector<double> dl = {0, 0.1, 0.3, 0, 0.2, -0.1, 0.5, 0.0, 0.1, 0, -0.3, 0.2};
  tamsel::soap::strip_rigid(line, dl);
  const auto rc = rigid_content(line, dl);
  // Entries 1 to 5 are the y and z translation and the three torque parts. For points on the x
  // axis, the x torque r_y d_z − r_z d_y is zero for any d.
  for (int a = 0; a < 5; ++a) EXPECT_NEAR(rc[1 + a], 0.0, 1e-6) << a;

  // One point: only the translation goes (determinant 1e-27).
  const std::vector<double> one = {1, 2, 3};
  std::vector<double> d1 = {0.4, -0.2, 0.9};
  tamsel::soap::strip_rigid(one, d1);
  // A single point can only carry a translation, so its whole displacement is removed.
  EXPECT_EQ(d1, (std::vector<double>{0, 0, 0}));
  // Fewer than three positions: nothing happens.
  std::vector<double> d2 = {1, 2};
  // Two values make no full point, so d2 is left as it was.
  tamsel::soap::strip_rigid(std::vector<double>{1, 2}, d2);
  EXPECT_EQ(d2, (std::vector<double>{1, 2}));
  std::vector<double> short_d(20, 0.0);
  // The displacement must match x in length (21); 20 values fail at index 20.
  EXPECT_PANIC(tamsel::soap::strip_rigid(x, short_d), "index out of range: the len is 20 but the index is 20");
}

// ---------------------------------------------------------------------------------------------
// masks, means, caps

TEST(SoapStep, MobileMask) {
  // The one-argument form marks every point as mobile.
  EXPECT_EQ(tamsel::soap::mobile_mask(3), (std::vector<bool>{true, true, true}));
  const std::vector<std::size_t> listed = {2, 7, 0, 2};
  // Only listed indices below 4 are set. Index 7 is ignored and the repeated 2 changes nothing.
  EXPECT_EQ(tamsel::soap::mobile_mask(4, listed), (std::vector<bool>{true, false, true, false}));
  // An explicit empty list marks nothing as mobile, unlike the one-argument form.
  EXPECT_EQ(tamsel::soap::mobile_mask(2, std::span<const std::size_t>{}), (std::vector<bool>{false, false}));
  EXPECT_TRUE(tamsel::soap::mobile_mask(0).empty());
}

TEST(SoapStep, MuWeighted) {
  // A 3×3 matrix in row-major order, rows (1,2,3), (4,5,6), (7,8,9).
  const Matrix s(3, 3, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Only the first 2 columns are averaged: (1·1 + 3·7)/4 and (1·2 + 3·8)/4.
  const auto m = tamsel::soap::mu_weighted(s, std::vector<double>{1.0, 0.0, 3.0}, 2);
  EXPECT_EQ(m.weight_sum, 4.0);
  EXPECT_EQ(m.mean, (std::vector<double>{(1 + 21) / 4.0, (2 + 24) / 4.0}));
  // Non-positive and NaN weights are skipped.
  const auto skip = tamsel::soap::mu_weighted(s, std::vector<double>{-1.0, kNaN, 2.0}, 3);
  EXPECT_EQ(skip.mean, (std::vector<double>{7, 8, 9}));
  // A weight sum at or below 1e-12 leaves the sum unnormalised.
  const auto tiny = tamsel::soap::mu_weighted(s, std::vector<double>{1e-13, 0.0, 0.0}, 1);
  EXPECT_EQ(tiny.mean, std::vector<double>{1e-13});
  const auto none = tamsel::soap::mu_weighted(s, std::vector<double>{0, 0, 0}, 2);
  EXPECT_EQ(none.mean, (std::vector<double>{0, 0}));
  EXPECT_EQ(none.weight_sum, 0.0);
  // There must be one weight per row, and the column count may not exceed the matrix's 3 columns.
  EXPECT_PANIC(tamsel::soap::mu_weighted(s, std::vector<double>{1, 1}, 2),
               "index out of range: the len is 2 but the index is 2");
  EXPECT_PANIC(tamsel::soap::mu_weighted(s, std::vector<double>{1, 1, 1}, 4),
               "index out of range: the len is 3 but the index is 3");
}

// Takes the RMS over points of each step length y − x. With support_only, points whose squared
// step is at most 1e-24 are left out of both the sum and the count.
double rms_step(const std::vector<double>& x, const std::vector<double>& y, bool support_only) {
  double s = 0.0;
  std::size_t k = 0;
  // Testing i+2 < size skips a trailing partial point.
  for (std::size_t i = 0; i + 2 < x.size(); i += 3) {
    double l2 = 0.0;
    for (int a = 0; a < 3; ++a) l2 += (y[i + a] - x[i + a]) * (y[i + a] - x[i + a]);
    if (support_only && l2 <= 1e-24) continue;
    s += l2;
    ++k;
  }
  return std::sqrt(s / static_cast<double>(k));
}

TEST(SoapStep, ScaleToCap) {
  const auto x = small_cluster();
  std::vector<double> d(x.size(), 0.0);
  // Point 1 moves (3,−4,0), length 5, and point 6 moves 1 along z (index 20 = 3·6+2).
  d[3] = 3.0;
  d[4] = -4.0;
  d[20] = 1.0;
  for (double cap : {0.2, 5.0}) {
    // scale_to_cap sets the RMS over all seven points to the cap. The support version sets it over
    // the two moving points only.
    EXPECT_NEAR(rms_step(x, tamsel::soap::scale_to_cap(x, d, cap), false), cap, 1e-12 * cap);
    EXPECT_NEAR(rms_step(x, tamsel::soap::scale_support_to_cap(x, d, cap), true), cap, 1e-12 * cap);
  }
  // The direction is kept; only points that moved move.
  const auto y = tamsel::soap::scale_support_to_cap(x, d, 0.3);
  // The ratio 3/−4 = −0.75 survives scaling, so the direction is unchanged.
  EXPECT_NEAR((y[3] - x[3]) / (y[4] - x[4]), -0.75, 1e-12);
  EXPECT_EQ(y[0], x[0]);
  // Cap 0 (or NaN) scales to 1e-6.
  EXPECT_NEAR(rms_step(x, tamsel::soap::scale_to_cap(x, d, 0.0), false), 1e-6, 1e-15);  // y - x rounds at x ~ 1
  EXPECT_NEAR(rms_step(x, tamsel::soap::scale_to_cap(x, d, kNaN), false), 1e-6, 1e-15);  // y - x rounds at x ~ 1
  // No displacement: a copy.
  const std::vector<double> zero(x.size(), 0.0);
  EXPECT_EQ(tamsel::soap::scale_to_cap(x, zero, 1.0), x);
  EXPECT_EQ(tamsel::soap::scale_support_to_cap(x, zero, 1.0), x);
  std::vector<double> sub(x.size(), 0.0);
  sub[0] = 1e-13;  // below the support threshold
  // A step of 1e-13 squares to 1e-26, under the 1e-24 support limit, so no point counts as moving.
  EXPECT_EQ(tamsel::soap::scale_support_to_cap(x, sub, 1.0), x);
  // With no full point the positions come back unchanged.
  EXPECT_EQ(tamsel::soap::scale_support_to_cap(std::vector<double>{1, 2}, {0.5, 0.5}, 1.0),
            (std::vector<double>{1, 2}));
  // A displacement of the wrong length panics with the shared length message.
  EXPECT_PANIC(tamsel::soap::scale_to_cap(x, std::vector<double>(3, 1.0), 1.0),
               std::string(tamsel::soap::kScaleLengthText));
  EXPECT_PANIC(tamsel::soap::scale_support_to_cap(x, std::vector<double>(3, 1.0), 1.0),
               std::string(tamsel::soap::kScaleLengthText));
}

TEST(SoapStep, ConcentrateResidual) {
  // Five points are no more than the number kept, so nothing changes.
  std::vector<double> five(15, 1.0);
  tamsel::soap::concentrate_residual(five);
  EXPECT_EQ(five, std::vector<double>(15, 1.0));

  std::vector<double> six(18, 1.0);
  tamsel::soap::concentrate_residual(six);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(six[i], 1.0);
  // All six lengths are equal, so the last point is the one dropped.
  for (std::size_t i = 15; i < 18; ++i) EXPECT_EQ(six[i], 0.0) << "ties keep the lower index";

  // Eight points: the five longest survive.
  std::vector<double> eight(24, 0.0);
  // The five largest lengths, 4, 3, 2, 1 and 0.5, sit at points 4, 1, 3, 6 and 0. Points 2, 5 and
  // 7 are zeroed.
  const double len[8] = {0.5, 3.0, 0.1, 2.0, 4.0, 0.2, 1.0, 0.3};
  for (std::size_t i = 0; i < 8; ++i) eight[3 * i + 1] = len[i];
  tamsel::soap::concentrate_residual(eight);
  const double kept[8] = {0.5, 3.0, 0.0, 2.0, 4.0, 0.0, 1.0, 0.0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eight[3 * i + 1], kept[i]) << i;

  std::vector<double> nan(18, 1.0);
  // A NaN in any component panics rather than being ranked.
  nan[7] = kNaN;
  EXPECT_PANIC(tamsel::soap::concentrate_residual(nan), std::string(tamsel::soap::kConcentrateNanText));
}

}  // namespace
