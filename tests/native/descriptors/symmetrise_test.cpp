/*
 * Tests for building finite point groups from generators, forcing coordinates into symmetry under
 * a group, and detecting one symmetry axis. Hand-written orbits built with add_orbit are either
 * left exact or jittered with perturbed, then passed through generate_group, symmetrise_group,
 * detect or symmetrise_detected. Results are checked against row-major matrices from mul and
 * rotation_matrix_about_unit, or with invariance_error measured about the centroid of the input.
 * The tests also pin down edge cases: degenerate generators, inclusive and NaN tolerances, values
 * kept past the first n points, and the exact panic text for short states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "models/spectral.hpp"
#include "descriptors/symmetrise.hpp"
#include "test_util.hpp"

using tamsel::symmetrise::detect;
using tamsel::symmetrise::generate_group;
using tamsel::symmetrise::Mat3;
using tamsel::symmetrise::symmetrise_detected;
using tamsel::symmetrise::symmetrise_group;
using tamsel::symmetrise::SymmetryElement;
using V = std::vector<double>;
using Orders = std::vector<std::uint64_t>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Mat3 kI{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Builds a rotation element from a direction and an order, with 0.0 in the third field and the
// mirror flag false; the direction is passed on unnormalised.
SymmetryElement rotation(double x, double y, double z, std::uint64_t order) {
  return {{x, y, z}, order, 0.0, false};
}
// A mirror element carries its normal, order 0 and the flag set; the normal is not normalised
// either, which MirrorsAndDegenerateGenerators relies on.
SymmetryElement mirror(double x, double y, double z) { return {{x, y, z}, 0, 0.0, true}; }

// Row-major product: entry (i, j) is at index 3 * i + j, the same layout used for every Mat3 in
// these tests.
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}

double max_diff(const Mat3& a, const Mat3& b) {
  double d = 0.0;
  // std::fmax returns the other argument when one is NaN, so a NaN entry difference never raises
  // the result.
  for (int i = 0; i < 9; ++i) d = std::fmax(d, std::fabs(a[i] - b[i]));
  return d;
}

// The images of p under rotation by 2*pi*t/m about the z axis through c, t = 0 .. m-1.
void add_orbit(V& x, std::array<double, 3> p, std::uint64_t m, std::array<double, 3> c) {
  for (std::uint64_t t = 0; t < m; ++t) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(m);
    x.push_back(c[0] + p[0] * std::cos(a) - p[1] * std::sin(a));
    x.push_back(c[1] + p[0] * std::sin(a) + p[1] * std::cos(a));
    x.push_back(c[2] + p[2]);
  }
}

// Takes x by value and adds scale times a seeded standard normal to each entry, so the same seed
// always gives the same jitter.
V perturbed(V x, double scale, std::uint64_t seed) {
  orvek::Rng rng(seed);
  for (double& v : x) v += scale * orvek::standard_normal(rng);
  return x;
}

std::array<double, 3> centroid_of(const V& x, std::size_t n) {
  std::array<double, 3> c{0, 0, 0};
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) c[a] += x[3 * i + a] / static_cast<double>(n);
  return c;
}

// The largest distance from g(y_i - c) + c to the nearest point of y, over all points and all g.
double invariance_error(const V& y, std::size_t n, const std::vector<Mat3>& group, std::array<double, 3> c) {
  // Brute force over every element and every pair of points, O(|group| n^2); a result of zero
  // means each image lands exactly on some point.
  double worst = 0.0;
  for (const Mat3& g : group)
    for (std::size_t i = 0; i < n; ++i) {
      const double d[3] = {y[3 * i] - c[0], y[3 * i + 1] - c[1], y[3 * i + 2] - c[2]};
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (int r = 0; r < 3; ++r) {
          const double img = g[3 * r] * d[0] + g[3 * r + 1] * d[1] + g[3 * r + 2] * d[2] + c[r];
          s += (img - y[3 * k + r]) * (img - y[3 * k + r]);
        }
        best = std::fmin(best, std::sqrt(s));
      }
      worst = std::fmax(worst, best);
    }
  return worst;
}

// Rodrigues' formula for a right-handed turn by theta about a unit vector; for u = (0, 0, 1) and
// theta = pi / 2 it gives {0, -1, 0, 1, 0, 0, 0, 0, 1}, the matrix RightHandedRotationMatrix
// expects.
Mat3 rotation_matrix_about_unit(std::array<double, 3> u, double theta) {
  const double c = std::cos(theta), s = std::sin(theta), k = 1.0 - c;
  return {c + k * u[0] * u[0],        k * u[0] * u[1] - s * u[2], k * u[0] * u[2] + s * u[1],
          k * u[0] * u[1] + s * u[2], c + k * u[1] * u[1],        k * u[1] * u[2] - s * u[0],
          k * u[0] * u[2] - s * u[1], k * u[1] * u[2] + s * u[0], c + k * u[2] * u[2]};
}

}  // namespace

// ---- generate_group ----

TEST(GenerateGroup, IdentityAloneWithoutGeneratorsOrRoom) {
  // With no generators the group is the identity alone, even when max_order is 0, so the identity
  // is always present.
  for (std::uint64_t max_order : {0u, 1u, 60u}) {
    const auto g = generate_group({}, max_order);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0], kI);
  }
  const std::vector<SymmetryElement> c5{rotation(0, 0, 1, 5)};
  // A max_order of 0 or 1 leaves room only for the identity, so the fivefold generator never
  // appears.
  for (std::uint64_t max_order : {0u, 1u}) {
    const auto g = generate_group(c5, max_order);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0], kI);
  }
}

TEST(GenerateGroup, RightHandedRotationMatrix) {
  // A quarter turn about +z takes x to y.
  const std::vector<SymmetryElement> c4{rotation(0, 0, 1, 4)};
  // max_order 2 keeps the identity and the first power of the generator.
  const auto g = generate_group(c4, 2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_LT(max_diff(g[1], Mat3{0, -1, 0, 1, 0, 0, 0, 0, 1}), 1e-15);
}

TEST(GenerateGroup, PowersOfOneRotationInOrder) {
  const double r3 = 1.0 / std::sqrt(3.0);
  const std::vector<SymmetryElement> c5{rotation(r3, r3, r3, 5)};
  // A single generator yields its powers r^0 through r^4 in that order, about an axis off all
  // coordinate planes.
  const auto g = generate_group(c5, 60);
  ASSERT_EQ(g.size(), 5u);
  const Mat3 r = rotation_matrix_about_unit({r3, r3, r3}, 2.0 * std::numbers::pi / 5.0);
  Mat3 power = kI;
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_LT(max_diff(g[t], power), 1e-12) << "power " << t;
    power = mul(power, r);
  }
  // Cutting at 3 keeps the same first three matrices bit for bit, so the cap truncates the list
  // rather than changing how it is built.
  const auto cut = generate_group(c5, 3);
  ASSERT_EQ(cut.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(cut[t], g[t]);
}

TEST(GenerateGroup, OrdersZeroAndOneActAsTwo) {
  const auto two = generate_group(std::vector{rotation(0, 1, 0, 2)}, 60);
  ASSERT_EQ(two.size(), 2u);
  for (std::uint64_t order : {0u, 1u}) {
    // Orders 0 and 1 would be a full turn, yet they produce the same half turn as order 2.
    const auto g = generate_group(std::vector{rotation(0, 1, 0, order)}, 60);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1], two[1]);
  }
}

TEST(GenerateGroup, TwoPerpendicularTwofoldAxes) {
  const std::vector<SymmetryElement> d2{rotation(0, 0, 1, 2), rotation(1, 0, 0, 2)};
  const auto g = generate_group(d2, 60);
  ASSERT_EQ(g.size(), 4u);
  // Each half turn is taken as the second entry of its own one-generator group, so the comparison
  // uses the same arithmetic as the combined group.
  const Mat3 r1 = generate_group(std::vector{d2[0]}, 2)[1];
  const Mat3 r2 = generate_group(std::vector{d2[1]}, 2)[1];
  // The listed order is identity, then generators in the order passed, then their product r1 * r2.
  EXPECT_EQ(g[0], kI);
  EXPECT_EQ(g[1], r1);
  EXPECT_EQ(g[2], r2);
  EXPECT_LT(max_diff(g[3], mul(r1, r2)), 1e-15);
}

TEST(GenerateGroup, MirrorsAndDegenerateGenerators) {
  // A unit normal: the reflection and the identity.
  const auto m = generate_group(std::vector{mirror(0, 0, 1)}, 60);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], (Mat3{1, 0, 0, 0, 1, 0, 0, 0, -1}));
  // A normal of length 2 is used as passed: I - 2nn^T = diag(1, 1, -7), no reflection, and its
  // powers never close, so the list stops at max_order.
  const auto s = generate_group(std::vector{mirror(0, 0, 2)}, 4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1], (Mat3{1, 0, 0, 0, 1, 0, 0, 0, -7}));
  EXPECT_EQ(s[2], (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 49}));
  // A zero normal is the identity; a zero axis of order 2 is the inversion.
  EXPECT_EQ(generate_group(std::vector{mirror(0, 0, 0)}, 60).size(), 1u);
  const auto inv = generate_group(std::vector{rotation(0, 0, 0, 2)}, 60);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[1], (Mat3{-1, 0, 0, 0, -1, 0, 0, 0, -1}));
  // NaN never compares equal: products are appended until max_order.
  EXPECT_EQ(generate_group(std::vector{rotation(kNaN, 0, 1, 3)}, 7).size(), 7u);
}

// ---- symmetrise_group ----

TEST(SymmetriseGroup, TrivialCasesCopyExactly) {
  // Seven is the seed; the extra thirteenth value shows that trailing entries are copied too.
  const V x = perturbed(V(13, 0.0), 1.0, 7);  // four points and one extra value
  EXPECT_EQ(symmetrise_group(x, 4, std::vector{kI}, 10.0), x);
  EXPECT_EQ(symmetrise_group(x, 4, std::vector<Mat3>{}, 10.0), x);
  // With n = 0 there are no points to move, so even a real twofold group returns x unchanged.
  EXPECT_EQ(symmetrise_group(x, 0, generate_group(std::vector{rotation(0, 0, 1, 2)}, 60), 10.0), x);
}

TEST(SymmetriseGroup, ExactlySymmetricStateIsKept) {
  // D4 (fourfold axis z, twofold axis x) about a shifted centre, 8-point general orbit plus a
  // 4-point orbit in the x-z plane and a pair on the axis.
  const std::array<double, 3> c{0.3, -0.2, 0.1};
  // The fourfold turn about z and the half turn about x generate the eight elements of D4.
  const auto group = generate_group(std::vector{rotation(0, 0, 1, 4), rotation(1, 0, 0, 2)}, 60);
  ASSERT_EQ(group.size(), 8u);
  V x;
  add_orbit(x, {1.1, 0.4, 0.7}, 4, c);
  add_orbit(x, {1.1, -0.4, -0.7}, 4, c);
  add_orbit(x, {0.9, 0.0, 0.0}, 4, c);
  // Each orbit and the axis pair sums to zero about c, so the centroid of these points is c itself
  // and the shifted centre is recovered.
  x.insert(x.end(), {c[0], c[1], c[2] + 1.3, c[0], c[1], c[2] - 1.3});
  const std::size_t n = x.size() / 3;
  // A value past the 3n coordinates, which must come back untouched.
  x.push_back(42.0);
  const V y = symmetrise_group(x, n, group, 1e-6);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-12) << i;
  EXPECT_EQ(y.back(), 42.0);
}

TEST(SymmetriseGroup, PerturbedStateBecomesInvariant) {
  const auto group = generate_group(std::vector{rotation(0, 0, 1, 4), rotation(1, 0, 0, 2)}, 60);
  V exact;
  add_orbit(exact, {1.1, 0.4, 0.7}, 4, {0, 0, 0});
  add_orbit(exact, {1.1, -0.4, -0.7}, 4, {0, 0, 0});
  add_orbit(exact, {0.9, 0.0, 0.0}, 4, {0, 0, 0});
  const std::size_t n = exact.size() / 3;
  const V x = perturbed(exact, 1e-3, 11);
  // A tolerance of 0.05 is far above the 1e-3 jitter, so every point finds its images.
  const V y = symmetrise_group(x, n, group, 0.05);
  EXPECT_GT(invariance_error(x, n, group, centroid_of(x, n)), 1e-4);
  // Both errors are measured about the centroid of the input, so the symmetrised state must be
  // invariant about that same centre.
  EXPECT_LT(invariance_error(y, n, group, centroid_of(x, n)), 1e-12);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], exact[i], 5e-3);
}

TEST(SymmetriseGroup, UnmatchedOrbitKeepsItsCoordinates) {
  // A perturbed twofold pair about z and a triangle whose twofold images match nothing.
  const auto group = generate_group(std::vector{rotation(0, 0, 1, 2)}, 60);
  V x = perturbed(V{1.0, 0.2, 0.1, -1.0, -0.2, 0.1}, 1e-3, 3);
  const V triangle{2.0, 0.0, -0.5, -1.0, 1.8, -0.5, -1.0, -1.8, -0.5};
  x.insert(x.end(), triangle.begin(), triangle.end());
  const V y = symmetrise_group(x, 5, group, 0.05);
  // Indices 6 to 14 are the triangle, copied bit for bit because it has no partner within
  // tolerance.
  for (std::size_t i = 6; i < 15; ++i) EXPECT_EQ(y[i], x[i]) << i;
  EXPECT_NE(y[0], x[0]);
  const auto c = centroid_of(x, 5);
  // The pair ends up as exact half-turn images about the input centroid: x and y are negated and z
  // is shared.
  EXPECT_NEAR(y[0] - c[0], -(y[3] - c[0]), 1e-14);
  EXPECT_NEAR(y[1] - c[1], -(y[4] - c[1]), 1e-14);
  EXPECT_NEAR(y[2], y[5], 1e-14);
}

TEST(SymmetriseGroup, ToleranceIsInclusiveAndNaNAcceptsNothing) {
  // Centred at the origin: the twofold image of (1, 0, 0.125) about z is (-1, 0, 0.125), exactly
  // 0.25 from its partner (-1, 0, -0.125).
  const auto group = generate_group(std::vector{rotation(0, 0, 1, 2)}, 60);
  const V x{1.0, 0.0, 0.125, -1.0, 0.0, -0.125};
  // The gap is exactly 0.25, so 0.2 rejects the match while 0.25 accepts it; the boundary is
  // inclusive.
  EXPECT_EQ(symmetrise_group(x, 2, group, 0.2), x);
  const V y = symmetrise_group(x, 2, group, 0.25);
  // Accepted partners average their z values, 0.125 and -0.125, to 0.
  EXPECT_NEAR(y[2], 0.0, 1e-15);
  EXPECT_NEAR(y[5], 0.0, 1e-15);
  // Every comparison with a NaN tolerance is false, so nothing matches and x is returned as given.
  EXPECT_EQ(symmetrise_group(x, 2, group, kNaN), x);
}

TEST(SymmetriseGroup, ShortStateIsAnIndexFailure) {
  const auto group = generate_group(std::vector{rotation(0, 0, 1, 2)}, 60);
  // Two points need six values; with five, the first index out of range is 5.
  EXPECT_PANIC(symmetrise_group(V(5, 0.0), 2, group, 0.1),
               "index out of range: the len is 5 but the index is 5");
}

// ---- detect and symmetrise_detected ----

TEST(Detect, NothingToDetect) {
  const V tri{1, 0, 0, -0.5, 0.8660254037844386, 0, -0.5, -0.8660254037844386, 0};
  // No points, no candidate orders, or only orders 0 and 1 all give no element, even with a huge
  // tolerance.
  EXPECT_FALSE(detect({}, 0, Orders{3}, 1.0));
  EXPECT_FALSE(detect(tri, 3, Orders{}, 1.0));
  EXPECT_FALSE(detect(tri, 3, Orders{0, 1}, 1e300));
  EXPECT_FALSE(detect(tri, 3, Orders{3}, 0.0));  // the score must be strictly below tol
  // A NaN tolerance fails the strict comparison, just as a tolerance of 0 does for an exact score
  // of 0.
  EXPECT_FALSE(detect(tri, 3, Orders{3}, kNaN));
  EXPECT_FALSE(symmetrise_detected({}, 0, Orders{3}, 1.0, 1.0));
  EXPECT_FALSE(symmetrise_detected(tri, 3, Orders{0, 1}, 1e300, 1.0));
}

TEST(Detect, FindsThreefoldPrincipalAxis) {
  // Two staggered triangles about a vertical axis through (0.5, 0.5, 0.5).
  V x;
  add_orbit(x, {1.2, 0.3, 0.0}, 3, {0.5, 0.5, 0.5});
  add_orbit(x, {0.6, -0.2, 0.9}, 3, {0.5, 0.5, 0.5});
  const std::size_t n = x.size() / 3;
  // Order 3 wins among the candidates, and the axis may point either way along z, hence the check
  // of |axis[2]|.
  const auto e = detect(x, n, Orders{2, 3, 4}, 1e-3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->order, 3u);
  EXPECT_FALSE(e->mirror);
  EXPECT_LT(e->rms, 1e-12);
  EXPECT_NEAR(std::fabs(e->axis[2]), 1.0, 1e-12);
}

TEST(Detect, PrincipalAxisWinsAnExactTie) {
  // Two points on z: the principal axis (0, 0, 1) and the point direction (0, 0, -1) both score
  // exactly 0 for order 2; the principal axis comes first.
  const V x{0, 0, 1, 0, 0, -1};
  const auto e = detect(x, 2, Orders{2}, 1e-3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->axis, (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(e->rms, 0.0);
}

TEST(Detect, BadStatesPanic) {
  // Three points need nine values; eight gives the panic at index 8.
  EXPECT_PANIC(detect(V(8, 0.0), 3, Orders{2}, 0.1), "index out of range: the len is 8 but the index is 8");
  EXPECT_PANIC(symmetrise_detected(V(2, 0.0), 1, Orders{2}, 0.1, 0.1),
               "index out of range: the len is 2 but the index is 2");
  // A NaN coordinate makes the eigen solver fail with its own panic text instead of an index
  // error.
  const V bad{0, 0, 1, 0, kNaN, -1, 1, 0, 0};
  EXPECT_PANIC(detect(bad, 3, Orders{2}, 0.1), std::string(tamsel::spectral::kNanEigenvalueText));
}

TEST(SymmetriseDetected, PerturbedThreefoldBecomesExact) {
  V exact;
  add_orbit(exact, {1.2, 0.3, 0.0}, 3, {0, 0, 0});
  add_orbit(exact, {0.6, -0.2, 0.9}, 3, {0, 0, 0});
  const std::size_t n = exact.size() / 3;
  V x = perturbed(exact, 1e-3, 5);
  x.push_back(-3.5);
  // The trailing -3.5 lies past the 3n coordinates and must survive in r->state.
  const auto r = symmetrise_detected(x, n, Orders{2, 3, 4, 5, 6}, 0.05, 0.05);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->element.order, 3u);
  // Detecting on the same input gives the identical axis and score, so symmetrise_detected reports
  // the element detect finds.
  const auto again = detect(x, n, Orders{2, 3, 4, 5, 6}, 0.05);
  ASSERT_TRUE(again);
  EXPECT_EQ(r->element.axis, again->axis);
  EXPECT_EQ(r->element.rms, again->rms);
  ASSERT_EQ(r->state.size(), x.size());
  EXPECT_EQ(r->state.back(), -3.5);
  const Mat3 rot = rotation_matrix_about_unit(r->element.axis, 2.0 * std::numbers::pi / 3.0);
  // The new state must be invariant under a third of a turn about the detected axis through the
  // input centroid.
  EXPECT_LT(invariance_error(r->state, n, {rot}, centroid_of(x, n)), 1e-12);
  for (std::size_t i = 0; i < 3 * n; ++i) EXPECT_NEAR(r->state[i], exact[i], 5e-3);
}

TEST(SymmetriseDetected, UnchainablePointsKeepTheirCoordinates) {
  // A perturbed square about z plus a pair that is twofold but not fourfold symmetric: a quarter
  // turn takes each of the pair 0.42 away from every point.
  V x;
  add_orbit(x, {1.0, 0.0, 0.0}, 4, {0, 0, 0});
  x = perturbed(x, 1e-3, 9);
  x.insert(x.end(), {0.3, 0.0, 2.0, -0.3, 0.0, 2.0});
  const auto r = symmetrise_detected(x, 6, Orders{4}, 0.5, 0.05);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->element.order, 4u);
  // The pair's coordinates (indices 12 to 17) are unchanged, while every square coordinate moves.
  for (std::size_t i = 12; i < 18; ++i) EXPECT_EQ(r->state[i], x[i]) << i;
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NE(r->state[i], x[i]) << i;
}
