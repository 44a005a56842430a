#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/fivefold.hpp"
#include "descriptors/structure.hpp"
#include "test_util.hpp"

namespace sp = tamsel::fivefold;
using tamsel::structure::Vec3;
using V = std::vector<double>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A centre and 12 shell points along (0, +-1, +-phi) and its cyclic permutations, at distance 1.
V icosahedron() {
  V x{0.0, 0.0, 0.0};
  for (const Vec3& p : tamsel::structure::template_points(tamsel::structure::Template::Ico))
    x.insert(x.end(), p.begin(), p.end());
  return x;
}

double norm(const V& v) {
  double s = 0;
  for (double a : v) s += a * a;
  return std::sqrt(s);
}

}  // namespace

TEST(Fivefold, IcosahedronIsSymmetricAboutTheSixFixedAxes) {
  const V x = icosahedron();
  const auto axes = sp::candidate_axes(x);
  ASSERT_EQ(axes.size(), 6u);
  for (const Vec3& a : axes) {
    const auto r = sp::residual_about(x, a);
    EXPECT_NEAR(r.residual, 0.0, 1e-12);
    EXPECT_NEAR(norm(r.field), 0.0, 1e-12);
  }
  const auto table = sp::fivefold_axis_table(x);
  ASSERT_EQ(table.size(), 6u);
  for (const auto& e : table) EXPECT_NEAR(e.residual, 0.0, 1e-12);
  EXPECT_TRUE(sp::ih_dominated(x));
}

TEST(Fivefold, CandidateAxesAddOuterDirectionsOutsideTheCone) {
  EXPECT_EQ(sp::candidate_axes(V{}).size(), 6u);
  EXPECT_EQ(sp::candidate_axes(V{1, 2, 3}).size(), 6u);  // one point lies on its centroid
  // Two points along x: both directions are far from every fixed axis, the second is antipodal to
  // the first, so only the first (the farther, listed first among equals) is added.
  const auto axes = sp::candidate_axes(V{-1, 0, 0, 1, 0, 0});
  ASSERT_EQ(axes.size(), 7u);
  EXPECT_EQ(axes[6], (Vec3{-1.0, 0.0, 0.0}));
  const auto more = sp::candidate_axes(V{0, 0, 0, 3, 0, 0, 0, 0, 0.5});
  ASSERT_EQ(more.size(), 8u);
  EXPECT_NEAR(more[6][0], 1.0, 1e-2);  // the farthest point first
}

// The candidate axes of a cloud of 15 points replayed from the rule: the six fixed axes, then the
// directions from the centroid of the 12 farthest points, farthest first, each kept when it lies
// outside the 0.97 cone of every axis listed before it. The cloud is such that taking 11 or all 15
// points would list other axes.
TEST(Fivefold, CandidateAxesComeFromTheTwelveFarthestPoints) {
  orvek::Rng rng(29);
  V x;
  for (int i = 0; i < 15 * 3; ++i) x.push_back(4.0 * orvek::uniform01(rng) - 2.0);
  auto rule = [&](std::size_t take) {
    std::vector<Vec3> axes = sp::candidate_axes(V{});
    const std::size_t n = x.size() / 3;
    Vec3 c{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) c[k] += x[3 * i + k];
    for (double& e : c) e /= static_cast<double>(n);
    std::vector<Vec3> r(n);
    std::vector<double> d2(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) r[i][k] = x[3 * i + k] - c[k];
      d2[i] = r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2];
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d2[a] > d2[b]; });
    for (std::size_t k = 0; k < take; ++k) {
      const std::size_t i = order[k];
      const double len = std::sqrt(d2[i]);
      const Vec3 u{r[i][0] / len, r[i][1] / len, r[i][2] / len};
      bool near = false;
      for (const Vec3& v : axes) near = near || std::fabs(u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) > 0.97;
      if (!near) axes.push_back(u);
    }
    return axes;
  };
  const std::vector<Vec3> want = rule(12);
  ASSERT_NE(want.size(), rule(11).size());
  ASSERT_NE(want.size(), rule(15).size());
  const std::vector<Vec3> axes = sp::candidate_axes(x);
  ASSERT_EQ(axes.size(), want.size());
  for (std::size_t a = 0; a < want.size(); ++a)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(axes[a][k], want[a][k], 1e-12) << "axis " << a;
}

TEST(Fivefold, ResidualOfTwoPointsFollowsTheGreedyMatch) {
  const V x{1, 0, 0, -1, 0, 0};
  const auto r = sp::residual_about(x, Vec3{0, 0, 2});  // the axis is normalised
  const double c = 0.30901699437494745, s = 0.9510565162951535;
  ASSERT_EQ(r.field.size(), 6u);
  EXPECT_NEAR(r.field[0], 1 - c, 1e-15);
  EXPECT_NEAR(r.field[1], -s, 1e-15);
  EXPECT_NEAR(r.field[3], -1 + c, 1e-15);
  EXPECT_NEAR(r.field[4], s, 1e-15);
  EXPECT_NEAR(r.residual, std::sqrt((1 - c) * (1 - c) + s * s), 1e-14);
  const auto one = sp::residual_about(V{4, 5, 6}, Vec3{1, 0, 0});
  EXPECT_EQ(one.residual, 0.0);
  EXPECT_EQ(one.field, (V{0, 0, 0}));
}

TEST(Fivefold, TableIsAscendingAndStable) {
  V x = icosahedron();
  x[3] += 0.2;
  x[7] -= 0.1;
  const auto table = sp::fivefold_axis_table(x);
  const auto axes = sp::candidate_axes(x);
  ASSERT_EQ(table.size(), axes.size());
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1].residual, table[i].residual);
  for (const auto& e : table) EXPECT_EQ(e.residual, sp::residual_about(x, e.axis).residual);
}

TEST(Fivefold, NaNCannotBeOrdered) {
  V x = icosahedron();
  x[4] = kNaN;
  EXPECT_PANIC(sp::candidate_axes(x), "a distance that is not a number cannot be ordered");
  EXPECT_PANIC(sp::fivefold_axis_table(x), "a distance that is not a number cannot be ordered");
}

TEST(Fivefold, PentagonBreakKicksTheFarthestPointAroundTheAxis) {
  const auto on_axis = sp::pentagon_break(V{0, 0, 1, 0, 0, -2, 0, 0, 3}, Vec3{0, 0, 1});
  EXPECT_EQ(on_axis, (V{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto k = sp::pentagon_break(V{1, 0, 0, 0, 2, 5, 0, -2, 0}, Vec3{0, 0, 3});
  // Points 1 and 2 are equally far from the axis; the first wins. z x (0, 2, 5) points along -x.
  EXPECT_EQ(k, (V{0, 0, 0, -1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(sp::pentagon_break(V{1, 2}, Vec3{0, 0, 1}) == (V{0, 0}));
}

TEST(Fivefold, IcosahedralDominance) {
  EXPECT_FALSE(sp::ih_dominated(V{}));
  EXPECT_FALSE(sp::ih_dominated(V{0, 0, 0, 2, 0, 0, 0, 2, 0}));  // no bond
  // The fcc cuboctahedron has no (5, 5, 5) bond.
  V fcc{0, 0, 0};
  for (const Vec3& p : tamsel::structure::template_points(tamsel::structure::Template::Fcc))
    fcc.insert(fcc.end(), p.begin(), p.end());
  EXPECT_FALSE(sp::ih_dominated(fcc));
}
