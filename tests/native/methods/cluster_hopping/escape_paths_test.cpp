#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/escape_paths.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "test_util.hpp"

namespace escape_paths = tamsel::methods::cluster_hopping::escape_paths;
namespace ch = tamsel::methods::cluster_hopping;
using V = std::vector<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A one-point cluster walked from the origin to (1, 1, 1), fingerprinted by its coordinates: a
// minimum is an escape when it lies more than 0.7 from the start.
struct PathFixture : testing::Test {
  ch::config::Config config = ch::config::Config::for_cluster(1);
  ch::ClusterFingerprint fingerprint{ch::FingerprintKind::Coordinates, 1};
  V a{0, 0, 0};
  V b{1, 1, 1};
  ch::Ledger ledger{100};
  std::vector<double> seen_t;             // image[0] of every quench, in call order
  std::vector<std::uint64_t> seen_limit;  // the limit of every quench
  std::function<double(double)> energy_at = [](double t) { return -t; };
  std::function<V(const V&)> minimum_of = [](const V& image) { return image; };

  ch::QuenchFn quench = [this](ch::Ledger& l, std::span<const double> x, std::uint64_t limit) {
    l.try_charge();
    const V image(x.begin(), x.end());
    seen_t.push_back(image[0]);
    seen_limit.push_back(limit);
    return ch::Quenched{energy_at(image[0]), minimum_of(image)};
  };

  escape_paths::PathOutcome run(std::uint64_t k, const V& end) {
    const V reference = fingerprint.describe(a);
    const escape_paths::BestOffer offer = [this](std::span<const double> x, double energy) {
      return ch::offer_best(config, ledger, nullptr, x, energy);
    };
    return escape_paths::interpolate_path(a, end, k, {ledger, quench, config.quench_iters, offer},
                                         {fingerprint, reference, config.merge_radius});
  }
};

TEST_F(PathFixture, NineImagesInOrderUntilTheBudgetRunsOut) {
  ledger.budget = 4;
  const auto out = run(9, b);
  ASSERT_EQ(seen_t.size(), 4u);
  ASSERT_EQ(out.images.size(), 4u);
  for (std::size_t g = 0; g < 4; ++g) {
    const double t = static_cast<double>(g + 1) / 10.0;
    EXPECT_EQ(out.images[g].t, t);
    EXPECT_EQ(seen_t[g], t);  // image = t b + (1 - t) a
    EXPECT_EQ(seen_limit[g], 200u);
  }
  EXPECT_EQ(ledger.spent, 4u);
  // |(t, t, t)| > 0.7 from t = 0.5 on: none of the four escaped.
  EXPECT_TRUE(out.escapes.empty());
  EXPECT_EQ(out.best_escape(), nullptr);
  EXPECT_EQ(out.lowest, 3u);
  EXPECT_EQ(ledger.best, -0.4);
  EXPECT_EQ(ledger.best_state, (V{0.4, 0.4, 0.4}));
}

TEST_F(PathFixture, EveryImageBackInTheStartBasin) {
  minimum_of = [this](const V&) { return a; };
  energy_at = [](double t) { return (t - 0.5) * (t - 0.5); };
  const auto out = run(9, b);
  EXPECT_EQ(out.images.size(), 9u);
  EXPECT_TRUE(out.escapes.empty());
  EXPECT_EQ(out.best_escape(), nullptr);
  EXPECT_EQ(out.lowest, 4u);
  EXPECT_EQ(ledger.spent, 9u);
}

TEST_F(PathFixture, EscapesAndTheLowestOfThem) {
  energy_at = [](double t) { return t < 0.5 ? 0.0 : -1.0; };  // 0.5 .. 0.9 tie at -1
  const auto out = run(9, b);
  EXPECT_EQ(out.escapes, (std::vector<std::size_t>{4, 5, 6, 7, 8}));
  ASSERT_NE(out.best_escape(), nullptr);
  EXPECT_EQ(out.best_escape(), &out.images[4]);  // the nearer one to a on a tie
  EXPECT_EQ(out.best_escape()->t, 0.5);
  EXPECT_EQ(out.lowest, 4u);
}

// An escape lies farther than the merge radius: a minimum exactly at it is not one, a minimum one
// ulp farther is.
TEST_F(PathFixture, AMinimumExactlyAtTheMergeRadiusIsNoEscape) {
  const double r = config.merge_radius;
  minimum_of = [r](const V& image) { return V{image[0] < 0.5 ? r : std::nextafter(r, 1.0), 0, 0}; };
  const auto out = run(2, b);  // t = 1/3, 2/3
  ASSERT_EQ(out.images.size(), 2u);
  EXPECT_EQ(ch::fingerprint_distance(out.images[0].minimum, a), r);
  EXPECT_EQ(out.escapes, (std::vector<std::size_t>{1}));
}

TEST_F(PathFixture, NonFiniteEnergiesAreDroppedAndNeverBecomeTheBest) {
  energy_at = [](double t) { return t < 0.3 ? kNaN : t <= 0.5 ? kInf : t < 0.7 ? -kInf : 5.0; };
  ledger.best = 2.0;
  EXPECT_TRUE(run(2, b).images.empty());  // t = 1/3 (NaN), 2/3 (-inf)
  EXPECT_EQ(ledger.best, 2.0);  // -inf is below the best, but not a sane minimum
  seen_t.clear();
  ledger.best = 2.0;
  ledger.best_state.reset();
  const auto none = run(1, b);  // t = 1/2 (+inf)
  EXPECT_TRUE(none.images.empty());
  EXPECT_FALSE(none.lowest.has_value());
  EXPECT_EQ(ledger.best, 2.0);
  EXPECT_FALSE(ledger.best_state.has_value());
  seen_t.clear();
  ledger.best = kInf;
  const auto out = run(4, b);
  EXPECT_EQ(seen_t.size(), 4u);
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].t, 0.8);
  EXPECT_EQ(out.lowest, 0u);
  EXPECT_EQ(out.escapes, (std::vector<std::size_t>{0}));
  // Only the sane image at 0.8 becomes the best; -inf never does.
  EXPECT_EQ(ledger.best, 5.0);
}

TEST_F(PathFixture, ShapesThatGiveAnEmptyOutcome) {
  for (const auto& [k, end] : {std::pair{std::uint64_t{0}, b}, std::pair{std::uint64_t{3}, V{1, 1}}}) {
    const auto out = run(k, end);
    EXPECT_TRUE(out.images.empty());
    EXPECT_TRUE(out.escapes.empty());
    EXPECT_FALSE(out.lowest.has_value());
  }
  EXPECT_TRUE(seen_t.empty());
  EXPECT_EQ(ledger.spent, 0u);
}

TEST_F(PathFixture, AMinimumOfAnotherLengthEndsTheWalk) {
  minimum_of = [](const V& image) { return image[0] > 0.3 ? V{} : image; };
  const auto out = run(9, b);
  EXPECT_EQ(seen_t.size(), 4u);
  EXPECT_EQ(out.images.size(), 3u);
}

TEST(FingerprintDistance, OverTheCommonLength) {
  EXPECT_EQ(ch::fingerprint_distance(V{0, 0, 9}, V{3, 4}), 5.0);
  EXPECT_EQ(ch::fingerprint_distance(V{}, V{1, 2}), 0.0);
  EXPECT_TRUE(std::isnan(ch::fingerprint_distance(V{kNaN}, V{0})));
}

}  // namespace
