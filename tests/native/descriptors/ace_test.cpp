/*
 * Tests for the three-body invariants: the list of coupled degree triples, Clebsch-Gordan
 * coefficients against reference values and orthogonality, the invariants from_c with their
 * Jacobian d_from_c, and the local_nu3_z descriptor. from_c reads blocks of (l_max + 1)^2
 * coefficients indexed l*l + l + m and returns dim(blocks, l_max) values. The tests check
 * invariance under rotation and under flipping the sign of odd m, plus the exact column layout of
 * the descriptor.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "descriptors/ace.hpp"
#include "base/rng.hpp"
#include "descriptors/soap.hpp"
#include "test_util.hpp"

using orvek::Matrix;
using tamsel::soap::SoapParams;

namespace {

// Independent normal draws from a fixed seed, so each call is reproducible.
std::vector<double> random_coefficients(std::size_t len, std::uint64_t seed) {
  orvek::Rng rng(seed);
  std::vector<double> c(len);
  for (double& v : c) v = orvek::standard_normal(rng);
  return c;
}

// Seven points, 21 coordinates, with the first at the origin.
std::vector<double> small_cluster() {
  return {0.0, 0.0, 0.0,  1.1, 0.1, -0.2, -0.3, 1.0, 0.4, 0.2, -0.4, 1.05, -0.9, -0.5, 0.3,
          0.7, 0.9, 0.8, -0.2, 0.3, -1.0};
}

std::vector<double> rotated(const std::vector<double>& x, double angle) {
  // About the axis (1, 1, 1) / sqrt 3.
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c, k = 1 / std::sqrt(3.0);
  // Rotation by angle about the unit axis (k, k, k), written in axis-angle form with t = 1 - cos.
  const double r[3][3] = {{t * k * k + c, t * k * k - s * k, t * k * k + s * k},
                          {t * k * k + s * k, t * k * k + c, t * k * k - s * k},
                          {t * k * k - s * k, t * k * k + s * k, t * k * k + c}};
  std::vector<double> out(x.size());
  // Points are rotated three coordinates at a time; trailing values that do not complete a point
  // stay 0.
  for (std::size_t p = 0; p + 2 < x.size(); p += 3)
    for (int a = 0; a < 3; ++a) out[p + a] = r[a][0] * x[p] + r[a][1] * x[p + 1] + r[a][2] * x[p + 2];
  return out;
}

TEST(AceTriples, CountsAndOrder) {
  const std::size_t counts[] = {1, 2, 5, 8, 14, 20, 30};
  for (std::size_t l = 0; l <= 6; ++l) {
    EXPECT_EQ(tamsel::ace::triples(l).size(), counts[l]) << "l_max=" << l;
    EXPECT_EQ(tamsel::ace::dim(3, l), 3 * counts[l]);
  }
  using T = std::array<std::size_t, 3>;
  // The listed triples are nondecreasing, obey the triangle rule and have even sums, so (1, 1, 1)
  // and (1, 2, 2) are absent.
  EXPECT_EQ(tamsel::ace::triples(2), (std::vector<T>{{0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {1, 1, 2}, {2, 2, 2}}));
  EXPECT_EQ(tamsel::ace::dim(0, 6), 0u);
}

TEST(AceCoupling, KnownValuesAndSelectionRules) {
  // Reference values of <l1 m1 l2 m2 | l3 m1+m2> from exact rational arithmetic.
  struct Case {
    int l1, m1, l2, m2, l3;
    double want;
  };
  // Each case is l1, m1, l2, m2, l3 with M = m1 + m2; the last four must be exactly zero by the
  // selection rules noted.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 1.0},
      {1, 0, 1, 0, 0, -0.5773502691896257},
      {2, 1, 1, 1, 3, 0.816496580927726},
      {2, -1, 2, 1, 2, 0.2672612419124244},
      {3, 2, 2, -1, 3, 0.5},
      {6, 3, 6, -2, 6, -0.1630866081795817},
      {4, -2, 5, 1, 3, 0.26801813713575773},
      {1, 0, 1, 0, 1, 0.0},   // m1 = m2 = 0 with an odd degree sum
      {1, 1, 1, 1, 1, 0.0},   // |M| > l3
      {1, 2, 1, 0, 2, 0.0},   // |m1| > l1
      {1, 0, 1, 0, 3, 0.0},   // triangle rule
  };
  for (const Case& c : cases)
    EXPECT_NEAR(tamsel::ace::clebsch_gordan(c.l1, c.m1, c.l2, c.m2, c.l3), c.want, 1e-14)
        << c.l1 << c.m1 << c.l2 << c.m2 << c.l3;

  // Orthogonality: sum over m1 of C(l1 m1 l2 M-m1 | L M) C(l1 m1 l2 M-m1 | L' M) = delta(L, L').
  for (int l1 = 0; l1 <= 6; ++l1)
    for (int l2 = 0; l2 <= 6; ++l2)
      for (int big = std::abs(l1 - l2); big <= l1 + l2; ++big)
        for (int other = std::abs(l1 - l2); other <= l1 + l2; ++other)
          for (int mm = -std::min(big, other); mm <= std::min(big, other); ++mm) {
            // For each L, L' and M the sum runs over m1 with m2 = M - m1; out-of-range m2 values
            // must contribute zero.
            double s = 0.0;
            for (int m1 = -l1; m1 <= l1; ++m1)
              s += tamsel::ace::clebsch_gordan(l1, m1, l2, mm - m1, big) *
                   tamsel::ace::clebsch_gordan(l1, m1, l2, mm - m1, other);
            EXPECT_NEAR(s, big == other ? 1.0 : 0.0, 1e-12);
          }
}

TEST(AceInvariants, DegreeZeroIsTheCube) {
  const std::vector<double> c = {0.7, -1.3, 2.0};
  // With l_max 0 each block has one coefficient and one triple, (0, 0, 0), whose coupling is 1, so
  // each invariant is c^3.
  const auto b = tamsel::ace::from_c(c, 3, 0);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t q = 0; q < 3; ++q) EXPECT_NEAR(b[q], c[q] * c[q] * c[q], 1e-15);
}

TEST(AceInvariants, RotationAndOddOrderSignLeaveThemUnchanged) {
  const auto x = small_cluster();
  // block = (6 + 1)^2 = 49 coefficients per radial index.
  const std::size_t n_max = 3, l_max = 6, block = 49;
  for (std::size_t i : {0u, 3u}) {
    const auto c = tamsel::soap::atom_expand(x, i, 7, n_max, l_max, 2.5).coefficients;
    const auto cr = tamsel::soap::atom_expand(rotated(x, 1.1), i, 7, n_max, l_max, 2.5).coefficients;
    const auto b = tamsel::ace::from_c(c, n_max, l_max);
    const auto br = tamsel::ace::from_c(cr, n_max, l_max);
    ASSERT_EQ(b.size(), tamsel::ace::dim(n_max, l_max));
    auto flipped = c;
    for (std::size_t q = 0; q < n_max; ++q)
      for (std::size_t l = 0; l <= l_max; ++l)
        for (std::size_t m = 1; m <= l; m += 2) {
          // Offsets l*l + l plus and minus m: for l = 1, m = 1 these are entries 3 and 1 of the
          // block.
          flipped[q * block + l * l + l + m] *= -1;
          flipped[q * block + l * l + l - m] *= -1;
        }
    const auto bf = tamsel::ace::from_c(flipped, n_max, l_max);
    double scale = 0.0;
    for (double v : b) scale = std::fmax(scale, std::fabs(v));
    // With all-zero invariants the relative tolerances below would admit anything.
    ASSERT_GT(scale, 1e-6) << "the invariants of this cluster are not trivially zero";
    for (std::size_t k = 0; k < b.size(); ++k) {
      EXPECT_NEAR(br[k], b[k], 1e-12 * scale) << "k=" << k;
      EXPECT_NEAR(bf[k], b[k], 1e-14 * scale) << "k=" << k;
    }
  }
}

TEST(AceInvariants, CoefficientDerivativesMatchWiderDifferences) {
  for (std::size_t l_max : {0u, 2u, 6u}) {
    SCOPED_TRACE(l_max);
    // len = blocks * (l_max + 1)^2, e.g. 2 * 9 = 18 for l_max 2.
    const std::size_t b = 2, len = b * (l_max + 1) * (l_max + 1);
    const auto c = random_coefficients(len, 11 + l_max);
    const Matrix d = tamsel::ace::d_from_c(c, b, l_max);
    // One Jacobian row per invariant and one column per coefficient.
    ASSERT_EQ(d.rows(), tamsel::ace::dim(b, l_max));
    ASSERT_EQ(d.cols(), len);
    // The invariants are cubic in c, so a wider central difference is exact to rounding.
    for (std::size_t i = 0; i < len; ++i) {
      auto up = c, dn = c;
      up[i] += 1e-3;
      dn[i] -= 1e-3;
      const auto fu = tamsel::ace::from_c(up, b, l_max), fd = tamsel::ace::from_c(dn, b, l_max);
      for (std::size_t k = 0; k < d.rows(); ++k) {
        const double wide = (fu[k] - fd[k]) / 2e-3;
        EXPECT_NEAR(d(k, i), wide, 2e-6 * (1 + std::fabs(wide))) << "k=" << k << " i=" << i;
      }
    }
  }
  // A short vector is padded with zeros; no blocks give the empty matrix.
  const auto c = random_coefficients(5, 3);
  auto padded = c;
  padded.resize(18, 0.0);
  EXPECT_EQ(tamsel::ace::d_from_c(c, 2, 2).data(), tamsel::ace::d_from_c(padded, 2, 2).data());
  const Matrix none = tamsel::ace::d_from_c(c, 0, 2);
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 0u);
}

TEST(AceInvariants, Panics) {
  const std::vector<double> c(5, 1.0);
  // Five coefficients are too few for one l_max 2 block of 9; the reported index 8 is that block's
  // last entry.
  EXPECT_PANIC(tamsel::ace::from_c(c, 1, 2), "index out of range: the len is 5 but the index is 8");
  // 2 * 196 exceeds the (13 + 1)^2 coefficients one block needs at l_max 13, so only the degree
  // limit fails.
  const std::vector<double> big(2 * 196, 1.0);
  EXPECT_PANIC(tamsel::ace::from_c(big, 1, 13), "three-body invariants support l_max up to 12, got 13");
  EXPECT_PANIC(tamsel::ace::d_from_c(big, 1, 13), "three-body invariants support l_max up to 12, got 13");
  EXPECT_PANIC(tamsel::ace::clebsch_gordan(13, 0, 13, 0, 0), "three-body invariants support l_max up to 12, got 13");
  // Degree 12 works and keeps the coupling orthonormal enough to be useful.
  double s = 0.0;
  // For l1 = l2 = L = 12 and M = 0, the squared coefficients over m1 must sum to 1.
  for (int m1 = -12; m1 <= 12; ++m1) s += std::pow(tamsel::ace::clebsch_gordan(12, m1, 12, -m1, 12), 2);
  EXPECT_NEAR(s, 1.0, 1e-9);
}

TEST(AceLocalNu3, LayoutAndDegenerateInputs) {
  const auto x = small_cluster();
  const SoapParams p{.n_max = 3, .l_max = 6, .r_cut = 2.5};
  const Matrix z = tamsel::soap::local_nu3_z(x, p);
  ASSERT_EQ(z.rows(), 7u);
  // 132 = 42 + 90: the columns of local_spectra_z, then the dim(3, 6) = 90 invariants.
  ASSERT_EQ(z.cols(), 132u);
  const Matrix s = tamsel::soap::local_spectra_z(x, p);
  for (std::size_t i = 0; i < 7; ++i) {
    for (std::size_t q = 0; q < 42; ++q) EXPECT_EQ(z(i, q), s(i, q));
    const auto c = tamsel::soap::atom_expand(x, i, 7, 3, 6, 2.5).coefficients;
    const auto b = tamsel::ace::from_c(c, 3, 6);
    for (std::size_t k = 0; k < 90; ++k) EXPECT_EQ(z(i, 42 + k), b[k]);
  }

  // Two channels: each channel's blocks go through the invariants on their own.
  const std::vector<std::uint32_t> labels = {5, 2, 5, 2, 2, 5, 5};
  const Matrix zs = tamsel::soap::local_nu3_z(x, p, labels);
  // Two channels double both parts: 2 * 42 + 2 * 90.
  ASSERT_EQ(zs.cols(), 84u + 180u);
  const auto c = tamsel::soap::atom_expand(x, 1, 7, 3, 6, 2.5, labels).coefficients;
  // The second channel's coefficients start after the first channel's 3 * 49 = 147; its invariants
  // follow the first channel's 90.
  const auto b1 = tamsel::ace::from_c(std::span<const double>(c).subspan(147), 3, 6);
  for (std::size_t k = 0; k < 90; ++k) EXPECT_EQ(zs(1, 84 + 90 + k), b1[k]);

  // A lone point, a zero cutoff and a negative cutoff all give correctly shaped rows of zeros.
  for (const auto& [xs, rc] : {std::pair{std::vector<double>{1, 2, 3}, 2.5}, std::pair{x, 0.0},
                               std::pair{x, -2.0}}) {
    const Matrix zero = tamsel::soap::local_nu3_z(xs, {.n_max = 3, .l_max = 6, .r_cut = rc});
    EXPECT_EQ(zero.cols(), 132u);
    EXPECT_EQ(zero.rows(), xs.size() / 3);
    for (double v : zero.data()) EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
