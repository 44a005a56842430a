#include "models/delayed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "test_util.hpp"

using tamsel::delayed::Features;
using tamsel::delayed::features_with_gradient;
using tamsel::delayed::Surrogate;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random cluster of n points in [-1.5, 1.5]^3.
std::vector<double> random_cluster(std::size_t n, orvek::Rng& rng) {
  std::vector<double> p(3 * n);
  for (double& v : p) v = 3.0 * orvek::uniform01(rng) - 1.5;
  return p;
}

}  // namespace

TEST(DelayedFeatures, WorkedClusters) {
  struct Case {
    const char* name;
    std::vector<double> points;
    std::size_t n;
    Features expected;
  };
  const double r = 1.7;
  for (const Case& c : {
           Case{"no point", {}, 0, {1, -3.0, 0, 0, 0, 2.0, 4.0, 0, 0, 0}},
           Case{"one point", {0.1, 0.2, 0.3}, 1, {1, -3.0, 0, 0, 0, 2.0, 4.0, 0, 0, 0}},
           Case{"two points", {0, 0, 0, r, 0, 0}, 2, {1, -3.0, 1.0, 1.0, r, 2.0, 4.0, 0, 0, 0}},
           // Unit square: the four sides lie below 1.2, the diagonals (1.414) do not.
           Case{"square",
                {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0},
                4,
                {1, -3.0, 2.0, 1.0, 1.0, 2.0, 4.0, 0, 0, 0}},
           // Points at 0, 1, 3 on a line: nearest 1, 1, 2; mean 4/3; only the pair (0, 1) counts.
           Case{"line",
                {0, 0, 0, 1, 0, 0, 3, 0, 0, 9, 9, 9},
                3,
                {1, -3.0, 2.0 / 3.0, 0.75, 4.0 / 3.0, 2.0, 4.0, 0, 0, 0}},
       }) {
    const Features f = features_with_gradient(c.points, c.n, -3.0, 2.0);
    for (std::size_t k = 0; k < f.size(); ++k)
      EXPECT_NEAR(f[k], c.expected[k], 1e-15) << c.name << " feature " << k;
  }
  // Coincident points: the smallest distance is 0, and the floor keeps the ratio finite.
  const Features same = features_with_gradient(std::vector<double>(6, 0.5), 2, 0.0, 0.0);
  EXPECT_EQ(same[3], 0.0);
  EXPECT_EQ(same[4], 0.0);
}

TEST(DelayedFeatures, ShortClusterIsACallerError) {
  EXPECT_PANIC(features_with_gradient(std::vector<double>(8, 0.0), 3, 0.0, 0.0),
               "index out of range: the len is 8 but the index is 8");
  // Coordinates beyond 3n are ignored.
  const Features f = features_with_gradient(std::vector<double>{0, 0, 0, 2, 0, 0, kNaN}, 2, 0.0, 0.0);
  EXPECT_EQ(f[4], 2.0);
}

TEST(DelayedSurrogate, StartsSilentAndDropsUnusableRows) {
  Surrogate s;
  EXPECT_EQ(s.min_obs, 64u);
  EXPECT_EQ(s.screen.n_features(), 10u);
  EXPECT_EQ(s.screen.floor, 0.0);
  EXPECT_EQ(s.screen.threshold, 0.5);
  const std::vector<double> pts{0, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(s.predict_full(pts, 3, -2.5, 0.3, 1e9), (std::pair<bool, double>{false, -2.5}));

  s.observe_full(pts, 3, kNaN, 0.3, -3.0);
  s.observe_full(pts, 3, -2.5, 0.3, kNaN);
  s.observe_full(pts, 3, -2.5, 0.3, -kInf);
  s.observe_full(pts, 3, kInf, 0.3, kInf);
  s.observe_full(pts, 3, -2.5, kInf, -3.0);                            // g² not finite
  s.observe_full(std::vector<double>{0, 0, 0, kNaN, 0, 0, 0, 1, 0}, 3, -2.5, 0.3, -3.0);  // a NaN coordinate
  EXPECT_EQ(s.screen.count, 0u);
  s.observe_full(pts, 3, -2.5, 0.3, -3.0);
  EXPECT_EQ(s.screen.count, 1u);
  EXPECT_EQ(s.screen.moment[1], -0.5 * -2.5);  // y = quenched - energy = -0.5 on the energy feature
}

// Quenching lowers the energy by 1 + 2g here; after min_obs observations the surrogate predicts the
// quenched energy of a new cluster, unless its spread exceeds max_sd.
TEST(DelayedSurrogate, PredictsTheQuenchedEnergyOnceTrained) {
  Surrogate s(16);
  orvek::Rng rng(7);
  auto drop = [](double g) { return -(1.0 + 2.0 * g); };
  for (int k = 0; k < 15; ++k) {
    const auto pts = random_cluster(5, rng);
    const double e = -5.0 * orvek::uniform01(rng), g = orvek::uniform01(rng);
    s.observe_full(pts, 5, e, g, e + drop(g));
  }
  const auto probe = random_cluster(5, rng);
  EXPECT_FALSE(s.predict_full(probe, 5, -2.0, 0.4, 1e9).first);  // 15 < 16
  for (int k = 0; k < 40; ++k) {
    const auto pts = random_cluster(5, rng);
    const double e = -5.0 * orvek::uniform01(rng), g = orvek::uniform01(rng);
    s.observe_full(pts, 5, e, g, e + drop(g));
  }
  const auto [ok, value] = s.predict_full(probe, 5, -2.0, 0.4, 1.0);
  EXPECT_TRUE(ok);
  EXPECT_NEAR(value, -2.0 + drop(0.4), 1e-3);
  EXPECT_EQ(s.predict_full(probe, 5, -2.0, 0.4, 1e-9), (std::pair<bool, double>{false, -2.0}));
  EXPECT_EQ(s.predict_full(probe, 5, -2.0, 0.4, kNaN), (std::pair<bool, double>{false, -2.0}));
  // A feature that is not finite gives no prediction rather than a NaN energy.
  auto bad = probe;
  bad[4] = kNaN;
  EXPECT_EQ(s.predict_full(bad, 5, -2.0, 0.4, 1e9), (std::pair<bool, double>{false, -2.0}));
  EXPECT_EQ(s.predict_full(probe, 5, -kInf, 0.4, 1e9).first, false);
}
