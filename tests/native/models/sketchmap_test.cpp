/*
 * Tests a two-dimensional sketch-map: the switching function, centring of planar columns,
 * farthest-point landmark choice, fitting landmarks to the plane by classical scaling and then
 * gradient descent, projecting new points, and linearizing that projection into a matrix with a
 * planar box. The helpers recompute distances, high-dimensional targets and low-dimensional stress
 * by hand, so a fit can be checked against its definition rather than its own code. A fitted map's
 * landmarks, coords, widths and exponents are plain fields. project and linearize_projector read
 * those fields, so tests that hand-edit coords can force the shape panics.
 */
#include "models/sketchmap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "test_util.hpp"

namespace {

using tamsel::sketchmap::center_rows_2d;
using tamsel::sketchmap::farthest_point_landmarks;
using tamsel::sketchmap::LinearProjector;
using tamsel::sketchmap::SketchMap2d;
using tamsel::sketchmap::switching;
using V = std::vector<double>;
using Idx = std::vector<std::size_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums over a's length only, so b must be at least as long as a.
double dist(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s);
}

// Each coordinate is a draw scaled by 4 and shifted by −2; a draw of 0.25 becomes −1.
orvek::Matrix random_points(std::size_t n, std::size_t d, std::uint64_t seed) {
  orvek::Rng rng(seed);
  orvek::Matrix m(n, d);
  for (double& v : m.data()) v = orvek::uniform01(rng) * 4.0 - 2.0;
  return m;
}

// The targets of a fit: s_high of each positive finite distance, 0 elsewhere.
orvek::Matrix targets(const orvek::Matrix& pts, double sigma) {
  const std::size_t n = pts.rows();
  orvek::Matrix f(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double d = dist(pts.row(i), pts.row(j));
      // The diagonal and coincident pairs stay 0. The exponents 4 and 2 are the high-side pair
      // that a fit stores as a_high and b_high.
      if (i != j && d > 0.0 && std::isfinite(d)) f(i, j) = switching(d, sigma, 4.0, 2.0);
    }
  return f;
}

// Σ_{i<j} (s_low(‖Y_i − Y_j‖) − F_ij)².
double stress(const SketchMap2d& map, const orvek::Matrix& f) {
  double s = 0.0;
  const std::size_t n = map.coords.rows();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      // Uses the exponents 2 and 2, the low-side pair a fit stores. The pair loop starts at j = i
      // + 1, so each unordered pair counts once.
      const double e = switching(dist(map.coords.row(i), map.coords.row(j)), map.sigma_low, 2.0, 2.0) - f(i, j);
      s += e * e;
    }
  return s;
}

// ---- switching and centring ---------------------------------------------------------------------

TEST(SketchMapSwitching, HalfAtSigmaAndTheTwoClosedForms) {
  // For each exponent pair, the function is 0 at r = 0, exactly one half at r = σ, and rises
  // between.
  for (auto [a, b] : {std::pair{4.0, 2.0}, std::pair{2.0, 2.0}, std::pair{3.0, 1.5}}) {
    EXPECT_EQ(switching(0.0, 0.7, a, b), 0.0);
    EXPECT_NEAR(switching(0.7, 0.7, a, b), 0.5, 1e-15);
    EXPECT_LT(switching(0.5, 0.7, a, b), switching(0.9, 0.7, a, b));
  }
  for (double r : {0.1, 0.8, 2.5}) {
    // Both forms fit 1 − (1 + (2^{a/b} − 1)(r/σ)^a)^{−b/a}. For a = 4, b = 2 the factor is 3 and
    // the power is −1/2. For a = 2, b = 2 the factor is 1 and the power is −1.
    EXPECT_NEAR(switching(r, 1.3, 4.0, 2.0), 1.0 - 1.0 / std::sqrt(1.0 + 3.0 * std::pow(r / 1.3, 4)), 1e-15);
    EXPECT_NEAR(switching(r, 1.3, 2.0, 2.0), 1.0 - 1.0 / (1.0 + (r / 1.3) * (r / 1.3)), 1e-15);
  }
}

TEST(SketchMapCentre, CentresTheFirstTwoColumnsOnly) {
  orvek::Matrix y(3, 3, V{1, 10, 7, 2, 20, 8, 6, 0, 9});
  center_rows_2d(y);
  // Column 0 {1, 2, 6} has mean 3 and becomes {−2, −1, 3}. Column 1 {10, 20, 0} has mean 10 and
  // becomes {0, 10, −10}. Column 2 is left as it was.
  EXPECT_EQ(y.data(), (V{-2, 0, 7, -1, 10, 8, 3, -10, 9}));
  orvek::Matrix empty(0, 2);
  center_rows_2d(empty);
  orvek::Matrix narrow(3, 1);
  // A one-column matrix panics when column 1 is read.
  EXPECT_PANIC(center_rows_2d(narrow), "index out of range: the len is 1 but the index is 1");
}

// ---- farthest-point landmarks -------------------------------------------------------------------

struct FpsCase {
  // Points may differ in length. Only their shared leading coordinates enter a distance.
  std::vector<V> points;
  std::size_t k;
  Idx expect;
};

class FarthestPoint : public ::testing::TestWithParam<FpsCase> {};

TEST_P(FarthestPoint, Picks) {
  // The whole index list is compared, so the order of picks matters as well as the set.
  EXPECT_EQ(farthest_point_landmarks(GetParam().points, GetParam().k), GetParam().expect);
}

// Trace of {0}, {1}, {3} with k = 3: start at 0; distances 1 and 3 pick index 2; index 1 is left,
// giving {0, 2, 1}. A k above n stops at n. In the last case, (3, 4) is 5 away and picked; the
// running minima are then √2 for (1, 1) and 3 for (−3, 0), so 3 comes before 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, FarthestPoint,
    ::testing::Values(FpsCase{{}, 3, {}}, FpsCase{{{0.0}, {1.0}}, 0, {}},
                      FpsCase{{{0.0}, {1.0}, {3.0}}, 3, {0, 2, 1}},
                      FpsCase{{{0.0}, {1.0}, {3.0}}, 10, {0, 2, 1}},
                      FpsCase{{{0.0}, {1.0}, {3.0}}, 1, {0}},
                      // Equal running distances choose the lowest index.
                      FpsCase{{{0.0}, {-2.0}, {2.0}, {1.0}}, 3, {0, 1, 2}},
                      FpsCase{{{5.0}, {5.0}, {5.0}, {5.0}}, 4, {0, 1, 2, 3}},
                      // Only the coordinates two points share count: {9, 1} is at distance 1 from {8}.
                      FpsCase{{{8.0}, {9.0, 1.0}, {6.0, 0.0}}, 2, {0, 2}},
                      FpsCase{{{0.0, 0.0}, {3.0, 4.0}, {1.0, 1.0}, {-3.0, 0.0}}, 4, {0, 1, 3, 2}}));

// ---- fit ----------------------------------------------------------------------------------------

TEST(SketchMapFit, NeedsThreeLandmarksAndOneColumn) {
  // Two rows, zero columns and an empty matrix are refused. Three rows of one zero column are
  // accepted.
  EXPECT_FALSE(SketchMap2d::fit(orvek::Matrix(2, 3), 10, 0.04).has_value());
  EXPECT_FALSE(SketchMap2d::fit(orvek::Matrix(5, 0), 10, 0.04).has_value());
  EXPECT_FALSE(SketchMap2d::fit(orvek::Matrix(0, 0), 10, 0.04).has_value());
  EXPECT_TRUE(SketchMap2d::fit(orvek::Matrix(3, 1), 10, 0.04).has_value());
}

TEST(SketchMapFit, ThreeIdenticalLandmarksGiveTheDegenerateMap) {
  // With no positive distance, σ falls back to 1 on both sides and every planar coordinate is 0.
  const orvek::Matrix pts(3, 2, V{1.5, -2, 1.5, -2, 1.5, -2});
  auto map = SketchMap2d::fit(pts, 35, 0.04);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->sigma_high, 1.0);
  EXPECT_EQ(map->sigma_low, 1.0);
  EXPECT_EQ(map->coords.data(), V(6, 0.0));
  EXPECT_EQ(map->landmarks.data(), pts.data());
  EXPECT_EQ(map->a_high, 4.0);
  EXPECT_EQ(map->b_high, 2.0);
  EXPECT_EQ(map->a_low, 2.0);
  EXPECT_EQ(map->b_low, 2.0);

  // With all planar coordinates zero, the projector is zero and each box axis is the projected
  // point ±1, here −1 to 1.
  const LinearProjector lp = map->linearize_projector(1e-3);
  EXPECT_EQ(lp.projector.rows(), 2u);
  EXPECT_EQ(lp.projector.data(), V(4, 0.0));
  EXPECT_EQ(lp.mu, (V{1.5, -2}));
  EXPECT_EQ(lp.low, (std::array<double, 2>{-1.0, -1.0}));
  EXPECT_EQ(lp.high, (std::array<double, 2>{1.0, 1.0}));
}

TEST(SketchMapFit, SigmaIsTheUpperMedianOfThePositiveDistances) {
  // Four points in general position: six positive distances, σ the fourth smallest.
  const orvek::Matrix four(4, 2, V{0, 0, 1, 0, 0, 3, -2, -1.5});
  V d;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i + 1; j < 4; ++j) d.push_back(dist(four.row(i), four.row(j)));
  std::sort(d.begin(), d.end());
  // These strict gaps make sure d[3] can only match by being the upper median, index n/2 of six,
  // and not through a tie.
  ASSERT_LT(d[2], d[3]);
  ASSERT_LT(d[3], d[4]);
  EXPECT_EQ(SketchMap2d::fit(four, 0, 0.04)->sigma_high, d[3]);

  // A coincident pair is left out of σ (five usable distances: the middle one).
  const orvek::Matrix twin(4, 1, V{0, 0, 1, 4});
  // Pairs: (0, 0) is dropped; the rest sorted are 1, 1, 3, 4, 4, and index 5/2 = 2 gives 3.
  EXPECT_EQ(SketchMap2d::fit(twin, 0, 0.04)->sigma_high, 3.0);  // 1, 1, 3, 4, 4

  const orvek::Matrix tiny(3, 1, V{0, 1e-12, 2e-12});
  // The positive distances are of order 1e-12, yet σ comes out as 1e-9.
  EXPECT_EQ(SketchMap2d::fit(tiny, 0, 0.04)->sigma_high, 1e-9);
}

// With no descent steps the map is the classical-scaling start: each column y_k is √λ_k times a unit
// eigenvector of B = −½·J·F²·J, the two orthogonal, for the two largest eigenvalues.
TEST(SketchMapFit, ZeroStepsGiveTheClassicalStart) {
  const orvek::Matrix pts = random_points(7, 3, 11);
  auto map = SketchMap2d::fit(pts, 0, 0.04);
  ASSERT_TRUE(map.has_value());
  const std::size_t n = 7;
  const orvek::Matrix f = targets(pts, map->sigma_high);
  orvek::Matrix b(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double r = 0, c = 0, g = 0;
      for (std::size_t k = 0; k < n; ++k) {
        r += f(i, k) * f(i, k);
        c += f(k, j) * f(k, j);
        for (std::size_t l = 0; l < n; ++l) g += f(k, l) * f(k, l);
      }
      // Double centring written out entry by entry: F²_ij minus its row mean and column mean, plus
      // the grand mean.
      b(i, j) = -0.5 * (f(i, j) * f(i, j) - r / n - c / n + g / (n * n));
    }
  const orvek::Matrix yt = map->coords.transposed();
  const V y0(yt.row(0).begin(), yt.row(0).end()), y1(yt.row(1).begin(), yt.row(1).end());
  for (const V& y : {y0, y1}) {
    // Because y = √λ times a unit vector, |y|² recovers λ.
    const double lambda = orvek::dot(y, y);
    EXPECT_GT(lambda, 1e-6);
    const V by = orvek::matvec(b, y);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(by[i], lambda * y[i], 1e-6) << i;
  }
  // The first column belongs to the larger eigenvalue.
  EXPECT_GT(orvek::dot(y0, y0), orvek::dot(y1, y1));
  // No unit vector orthogonal to both columns has a larger Rayleigh quotient than the second.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    orvek::Rng rng(seed);
    V v(n);
    for (double& e : v) e = orvek::standard_normal(rng);
    for (const V& y : {y0, y1}) {
      const double c = orvek::dot(v, y) / orvek::dot(y, y);
      for (std::size_t i = 0; i < n; ++i) v[i] -= c * y[i];
    }
    const double len2 = orvek::dot(v, v);
    // The random vector has been made orthogonal to both columns. If its Rayleigh quotient never
    // exceeds λ₁, no eigenvalue larger than λ₁ was skipped.
    EXPECT_LE(orvek::dot(v, orvek::matvec(b, v)) / len2, orvek::dot(y1, y1) + 1e-9);
  }
  EXPECT_NEAR(orvek::dot(y0, y1), 0.0, 1e-9);
  double s0 = 0, s1 = 0;
  for (std::size_t i = 0; i < n; ++i) s0 += y0[i], s1 += y1[i];
  // Centring comes for free: B's rows sum to zero, so eigenvectors with nonzero eigenvalue are
  // orthogonal to the uniform vector.
  EXPECT_NEAR(s0, 0.0, 1e-12);
  EXPECT_NEAR(s1, 0.0, 1e-12);
}

// Symmetric landmark sets: B annihilates the uniform vector exactly, so the start must come from
// B's eigenvectors themselves. Every landmark gets its own planar position and the map keeps the
// symmetry (equal input distances, equal planar distances).
TEST(SketchMapFit, SymmetricLandmarkSetsSpreadOut) {
  const double h = std::sqrt(3.0) / 2.0;
  const std::vector<orvek::Matrix> sets{
      orvek::Matrix(4, 2, V{0, 0, 1, 0, 1, 1, 0, 1}),   // square
      orvek::Matrix(3, 2, V{0, 0, 1, 0, 0.5, h}),       // equilateral triangle
      orvek::Matrix(3, 3, V{1, 0, 0, 0, 1, 0, 0, 0, 1}),  // simplex
      orvek::Matrix(3, 1, V{0, 1, 2}),                  // evenly spaced on a line
  };
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const orvek::Matrix& pts = sets[s];
    // Both the classical start and a descended map must keep the symmetry.
    for (std::size_t iters : {0u, 35u}) {
      auto map = SketchMap2d::fit(pts, iters, 0.04);
      ASSERT_TRUE(map.has_value());
      const std::size_t n = pts.rows();
      double first_planar = -1.0, first_input = -1.0;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
          const double planar = dist(map->coords.row(i), map->coords.row(j));
          const double input = dist(pts.row(i), pts.row(j));
          EXPECT_GT(planar, 0.05) << "set " << s << ", pair " << i << ' ' << j;
          if (first_planar < 0) {
            first_planar = planar, first_input = input;
          } else if (std::fabs(input - first_input) < 1e-12) {
            EXPECT_NEAR(planar, first_planar, 1e-9) << "set " << s << ", pair " << i << ' ' << j;
          }
        }
    }
  }
}

TEST(SketchMapFit, DescentLowersTheStressAndKeepsTheMapCentred) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const orvek::Matrix pts = random_points(12, 4, seed);
    auto start = SketchMap2d::fit(pts, 0, 0.04);
    auto fitted = SketchMap2d::fit(pts, 200, 0.04);
    ASSERT_TRUE(start && fitted);
    // Both fits share the same points, so the fitted σ also serves as the start's σ.
    const orvek::Matrix f = targets(pts, fitted->sigma_high);
    EXPECT_LT(stress(*fitted, f), stress(*start, f)) << seed;
    double s0 = 0, s1 = 0;
    for (std::size_t i = 0; i < 12; ++i) s0 += fitted->coords(i, 0), s1 += fitted->coords(i, 1);
    EXPECT_NEAR(s0, 0.0, 1e-12);
    EXPECT_NEAR(s1, 0.0, 1e-12);
  }
  // A NaN or tiny step still moves (by 1e-8 per unit of gradient), never by NaN.
  const orvek::Matrix pts = random_points(6, 2, 5);
  // Zero and negative steps are probed along with NaN.
  for (double step : {kNaN, 0.0, -1.0}) {
    auto m = SketchMap2d::fit(pts, 3, step);
    for (double v : m->coords.data()) EXPECT_TRUE(std::isfinite(v));
  }
}

// ---- project ------------------------------------------------------------------------------------

// One projection step is −h times the gradient of the point's stress Σ_i (s_low(‖y − c_i‖) − t_i)²,
// t_i = s_high(‖x − x_i‖), for any valid pair of exponents.
TEST(SketchMapProject, OneStepFollowsTheStressGradient) {
  SketchMap2d map;
  map.landmarks = orvek::Matrix(4, 2, V{0, 0, 2, 0, 0, 1.5, 1, 1});
  map.coords = orvek::Matrix(4, 2, V{-0.5, -0.2, 0.6, -0.4, -0.3, 0.7, 0.2, -0.1});
  map.sigma_high = 1.1;
  map.sigma_low = 0.8;
  // A low exponent pair other than 2 and 2 checks the general gradient.
  map.a_low = 3.0;
  map.b_low = 1.5;
  const V x{0.9, 0.95};  // nearest landmark: row 3

  V t(4);
  for (std::size_t i = 0; i < 4; ++i) t[i] = switching(dist(x, map.landmarks.row(i)), 1.1, 4.0, 2.0);
  const auto e_of = [&](double y0, double y1) {
    double e = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const V y{y0, y1};
      const double r = switching(dist(y, map.coords.row(i)), 0.8, 3.0, 1.5) - t[i];
      e += r * r;
    }
    return e;
  };
  const std::array<double, 2> start = map.project(x, 0);
  // With zero steps, the projection is the planar position of the nearest landmark, row 3.
  EXPECT_EQ(start, (std::array<double, 2>{0.2, -0.1}));

  // Start one step away from the landmark's own position so every term is smooth there.
  map.coords(3, 0) = 5.0;
  const std::array<double, 2> y0 = map.project(x, 0);
  const std::array<double, 2> y1 = map.project(x, 1);
  const double h = 1e-6;
  const double gx = (e_of(y0[0] + h, y0[1]) - e_of(y0[0] - h, y0[1])) / (2 * h);
  const double gy = (e_of(y0[0], y0[1] + h) - e_of(y0[0], y0[1] - h)) / (2 * h);
  // The step project takes is 0.05·σ_low, here 0.04.
  const double step = 0.05 * 0.8;
  EXPECT_NEAR(y1[0], y0[0] - step * gx, 1e-8);
  EXPECT_NEAR(y1[1], y0[1] - step * gy, 1e-8);
}

TEST(SketchMapProject, StartsAtTheFirstNearestLandmark) {
  const orvek::Matrix pts(4, 1, V{0.0, 2.0, 2.0, 5.0});
  auto map = SketchMap2d::fit(pts, 20, 0.04);
  ASSERT_TRUE(map.has_value());
  const auto at = [&](std::size_t i) { return std::array<double, 2>{map->coords(i, 0), map->coords(i, 1)}; };
  EXPECT_EQ(map->project(V{2.0}, 0), at(1));  // equal to landmarks 1 and 2: the earlier one
  EXPECT_EQ(map->project(V{4.0}, 0), at(3));
  // Every distance is NaN, so no landmark beats index 0.
  EXPECT_EQ(map->project(V{kNaN}, 0), at(0));  // a NaN distance never wins
  // A well-fitted landmark stays close to its own position.
  const std::array<double, 2> y = map->project(V{5.0}, 20);
  // Starting from landmark 3's own input, 20 steps stay within half of σ_low of its position.
  EXPECT_LT(std::hypot(y[0] - at(3)[0], y[1] - at(3)[1]), 0.5 * map->sigma_low);
}

TEST(SketchMapProject, ShapePanics) {
  auto map = SketchMap2d::fit(random_points(5, 3, 4), 5, 0.04);
  ASSERT_TRUE(map.has_value());
  // A 2-vector is given against 3-dimensional landmarks.
  EXPECT_PANIC(map->project(V{1.0, 2.0}, 12),
               "projected point does not match the landmark dimension\n  left: 2\n right: 3");
  SketchMap2d short_coords = *map;
  short_coords.coords = orvek::Matrix(4, 2);
  // Landmark row 4 has no planar row to read.
  EXPECT_PANIC(short_coords.project(V{0, 0, 0}, 12), "index out of range: the len is 4 but the index is 4");
  SketchMap2d narrow = *map;
  narrow.coords = orvek::Matrix(5, 1);
  EXPECT_PANIC(narrow.project(V{0, 0, 0}, 12), "index out of range: the len is 1 but the index is 1");
  // linearize_projector reads both planar columns and panics the same way.
  EXPECT_PANIC(narrow.linearize_projector(1e-3), "index out of range: the len is 1 but the index is 1");
}

// ---- linearize_projector ------------------------------------------------------------------------

TEST(SketchMapLinearize, CentralDifferencesAndTheWidenedLandmarkBox) {
  const orvek::Matrix pts = random_points(6, 3, 9);
  auto map = SketchMap2d::fit(pts, 35, 0.04);
  ASSERT_TRUE(map.has_value());
  const double eps = 1e-3;
  const LinearProjector lp = map->linearize_projector(eps);

  V mu(3, 0.0);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < 3; ++k) mu[k] += pts(i, k) / 6.0;
  // mu is the column mean of the landmarks.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(lp.mu[k], mu[k], 1e-15);

  ASSERT_EQ(lp.projector.rows(), 3u);
  ASSERT_EQ(lp.projector.cols(), 2u);
  for (std::size_t k = 0; k < 3; ++k) {
    V up = lp.mu, down = lp.mu;
    up[k] += eps;
    down[k] -= eps;
    const auto yu = map->project(up, 12), yd = map->project(down, 12);
    // Exact equality means the projector is exactly this central difference, built from project
    // calls with 12 steps at mu ± eps.
    EXPECT_EQ(lp.projector(k, 0), (yu[0] - yd[0]) / (2 * eps));
    EXPECT_EQ(lp.projector(k, 1), (yu[1] - yd[1]) / (2 * eps));
  }

  for (std::size_t c = 0; c < 2; ++c) {
    double lo = map->coords(0, c), hi = lo;
    for (std::size_t i = 0; i < 6; ++i) lo = std::min(lo, map->coords(i, c)), hi = std::max(hi, map->coords(i, c));
    // A span above 0.001 makes sure the widening uses the span itself.
    ASSERT_GT(hi - lo, 0.001);
    // Each side is widened by 15% of the span.
    EXPECT_EQ(lp.low[c], lo - 0.15 * (hi - lo));
    EXPECT_EQ(lp.high[c], hi + 0.15 * (hi - lo));
  }

  // eps = 0 and a NaN eps probe with h = 1e-8.
  const LinearProjector tiny = map->linearize_projector(1e-8);
  // An eps of zero or NaN both fall back to 1e-8.
  EXPECT_EQ(map->linearize_projector(0.0).projector.data(), tiny.projector.data());
  EXPECT_EQ(map->linearize_projector(kNaN).projector.data(), tiny.projector.data());
}

TEST(SketchMapLinearize, NarrowAndEmptyPlanarRanges) {
  SketchMap2d map;
  map.landmarks = orvek::Matrix(3, 1, V{0.0, 1.0, 2.0});
  // Column 0 spans 0.0004 (below 0.001); column 1 is constant.
  map.coords = orvek::Matrix(3, 2, V{0.1, 3.0, 0.1002, 3.0, 0.1004, 3.0});
  const LinearProjector lp = map.linearize_projector(1e-3);
  // The span 0.0004 is below 0.001, so the widening is 0.15·0.001 instead of 0.15·span.
  EXPECT_EQ(lp.low[0], 0.1 - 0.15 * 0.001);
  EXPECT_EQ(lp.high[0], 0.1004 + 0.15 * 0.001);
  const std::array<double, 2> base = map.project(V{1.0}, 20);
  // A constant column gets a box of ±1 around the projection of the landmark mean, 1.0.
  EXPECT_EQ(lp.low[1], base[1] - 1.0);
  EXPECT_EQ(lp.high[1], base[1] + 1.0);

  // NaN planar entries are ignored in the range.
  map.coords(1, 0) = kNaN;
  const LinearProjector with_nan = map.linearize_projector(1e-3);
  EXPECT_EQ(with_nan.low[0], 0.1 - 0.15 * 0.001);
  EXPECT_EQ(with_nan.high[0], 0.1004 + 0.15 * 0.001);
}

}  // namespace
