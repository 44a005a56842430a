/*
 * Checks make_metad_bias, which turns the points recorded in a BudgetLedger into a two-dimensional
 * well-tempered bias. With six spread points inside the box, the landmarks picked by
 * farthest-point sampling are fitted with a sketch map. The bias then takes the map's linearized
 * projector, a padded planar rectangle and a sigma scaled from that rectangle. Five candidates,
 * coincident points or a ledger whose read has failed yield a coordinate fallback on the box's
 * first two axes. Grid size 32 and gamma 8 hold in both forms, and repeating the call on the same
 * ledger gives an identical bias.
 */
#include "methods/portfolio/metad_bias.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "models/sketchmap.hpp"
#include "test_util.hpp"

namespace {

using tamsel::bias::WellTemperedBias;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::LedgerInner;
using tamsel::methods::portfolio::make_metad_bias;
namespace sketchmap = tamsel::sketchmap;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// [0, 10] x [-2, 2] x [0, 1]: mean width 5.
orvek::Bounds box3() { return orvek::Bounds(V{0.0, -2.0, 0.0}, V{10.0, 2.0, 1.0}, 1e-9); }

void record_all(BudgetLedger& ledger, const std::vector<V>& xs, const orvek::Bounds& box) {
  // Each point's recorded value is its index, so the values are distinct.
  for (std::size_t i = 0; i < xs.size(); ++i) ledger.record(xs[i], static_cast<double>(i), box);
}

// Six points of box3 in general position.
std::vector<V> six_points() {
  return {{1.0, -1.5, 0.2}, {9.0, 1.7, 0.9}, {4.5, 0.3, 0.5},
          {7.2, -0.8, 0.1}, {2.6, 1.2, 0.7}, {5.9, -1.9, 0.4}};
}

// Fallback shape: a dim x 2 identity projector, zero mu, the rectangle lo..hi, sigma = 0.15 x its
// shorter side and w0 = 0.05 x the box's mean width, with a floor of 0.05; box3 gives 0.15 x 4 =
// 0.6 and 0.05 x 5 = 0.25.
void expect_fallback(const WellTemperedBias& b, std::size_t dim, std::array<double, 2> lo,
                     std::array<double, 2> hi, double sigma, double w0) {
  ASSERT_EQ(b.projector().rows(), dim);
  for (std::size_t k = 0; k < dim; ++k)
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(b.projector()(k, c), (k == c) ? 1.0 : 0.0);
  EXPECT_EQ(b.mu(), V(dim, 0.0));
  EXPECT_EQ(b.low(), lo);
  EXPECT_EQ(b.high(), hi);
  EXPECT_DOUBLE_EQ(b.sigma(), sigma);
  EXPECT_DOUBLE_EQ(b.w0(), w0);
  EXPECT_EQ(b.grid_n(), 32u);
  EXPECT_EQ(b.gamma(), 8.0);
}

// Exact equality, grid included, so any randomness in the construction would show up as a
// mismatch.
void expect_same(const WellTemperedBias& a, const WellTemperedBias& b) {
  EXPECT_EQ(a.projector().data(), b.projector().data());
  EXPECT_EQ(a.mu(), b.mu());
  EXPECT_EQ(a.low(), b.low());
  EXPECT_EQ(a.high(), b.high());
  EXPECT_EQ(a.sigma(), b.sigma());
  EXPECT_EQ(a.w0(), b.w0());
  EXPECT_EQ(a.grid().data(), b.grid().data());
}

TEST(MetadBias, FiveEntriesGiveTheCoordinateFallback) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(100, 3);
  auto pts = six_points();
  // Dropping the last point leaves five, one too few for the sketch-map form.
  pts.pop_back();
  record_all(ledger, pts, box);
  // Rectangle [0, 10] x [-2, 2]; sigma 0.15 * 4; height 0.05 * mean width 5.
  expect_fallback(make_metad_bias(3, box, ledger), 3, {0.0, -2.0}, {10.0, 2.0}, 0.6, 0.25);
}

TEST(MetadBias, FallbackHeightHasAFloorAndInfiniteEndsAreReplaced) {
  // Mean width 0.5 (below 1): height 0.05.
  const orvek::Bounds small(V{0.0, 0.0}, V{0.5, 0.5}, 0.0);
  BudgetLedger empty(10, 2);
  expect_fallback(make_metad_bias(2, small, empty), 2, {0.0, 0.0}, {0.5, 0.5}, 0.075, 0.05);

  // Axis 0 unbounded: [-5, 5]; axis 1 [0, +inf): its upper end borrows axis 0's, 5. Both infinite
  // widths count 1.0 in the mean width.
  const orvek::Bounds open(V{-kInf, 0.0}, V{kInf, kInf}, 0.0);
  // Widths 10 and 5 give sigma 0.15 x 5 = 0.75, and a mean width of 1 gives the floor height 0.05.
  expect_fallback(make_metad_bias(2, open, empty), 2, {-5.0, 0.0}, {5.0, 5.0}, 0.75, 0.05);
}

TEST(MetadBias, IdenticalArchivePointsDegenerateToTheFallback) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(200, 3);
  // A hundred copies pass any count check, but identical points have no spread to fit.
  record_all(ledger, std::vector<V>(100, V{3.0, 0.5, 0.5}), box);
  expect_fallback(make_metad_bias(3, box, ledger), 3, {0.0, -2.0}, {10.0, 2.0}, 0.6, 0.25);
}

TEST(MetadBias, SixSpreadPointsGiveTheSketchMapBias) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(100, 3);
  const auto pts = six_points();
  record_all(ledger, pts, box);
  const WellTemperedBias b = make_metad_bias(3, box, ledger);

  // The same map built by hand from the six landmarks.
  const auto picks = sketchmap::farthest_point_landmarks(pts, 6);
  ASSERT_EQ(picks.size(), 6u);
  orvek::Matrix lm(6, 3);
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 3; ++k) lm(j, k) = pts[picks[j]][k];
  // Fitted with the same landmark arguments that make_metad_bias must use, so the projectors can
  // be compared exactly.
  const auto map = sketchmap::SketchMap2d::fit(lm, 35, 0.04);
  ASSERT_TRUE(map);
  // 5.0 is box3's mean width.
  const auto lp = map->linearize_projector(5.0 * 0.001);

  EXPECT_EQ(b.projector().data(), lp.projector.data());
  EXPECT_EQ(b.mu(), lp.mu);
  EXPECT_EQ(b.low(), lp.low);
  EXPECT_EQ(b.high(), lp.high);
  // The rectangle is the landmarks' planar extent widened by 15 % on each side.
  for (std::size_t c = 0; c < 2; ++c) {
    double lo = kInf, hi = -kInf;
    for (std::size_t j = 0; j < 6; ++j) {
      lo = std::fmin(lo, map->coords(j, c));
      hi = std::fmax(hi, map->coords(j, c));
    }
    const double pad = 0.15 * (hi - lo);
    EXPECT_NEAR(b.low()[c], lo - pad, 1e-12);
    EXPECT_NEAR(b.high()[c], hi + pad, 1e-12);
  }
  // The sketch-map sigma uses 0.12 of the rectangle's shorter side, not the fallback's 0.15.
  EXPECT_DOUBLE_EQ(b.sigma(), 0.12 * std::fmin(b.high()[0] - b.low()[0], b.high()[1] - b.low()[1]));
  // 0.05 x mean width 5, as in the fallback.
  EXPECT_DOUBLE_EQ(b.w0(), 0.25);
  EXPECT_EQ(b.grid_n(), 32u);
  EXPECT_EQ(b.gamma(), 8.0);

  // Nothing is random: a second call gives the same bias.
  expect_same(b, make_metad_bias(3, box, ledger));
}

TEST(MetadBias, OnlyRowsInsideTheGivenBoxAreCandidates) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(100, 3);
  record_all(ledger, six_points(), box);
  // Row 1 (x0 = 9) falls outside, leaving five candidates.
  const orvek::Bounds narrower(V{0.0, -2.0, 0.0}, V{8.0, 2.0, 1.0}, 0.0);
  expect_fallback(make_metad_bias(3, narrower, ledger), 3, {0.0, -2.0}, {8.0, 2.0}, 0.6,
                  0.05 * (8.0 + 4.0 + 1.0) / 3.0);
}

TEST(MetadBias, AnUnusableLockFallsBack) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(100, 3);
  record_all(ledger, six_points(), box);
  // A read callback that throws leaves the ledger unusable for make_metad_bias, which must fall
  // back instead of failing.
  EXPECT_THROW(ledger.read([](const LedgerInner&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  expect_fallback(make_metad_bias(3, box, ledger), 3, {0.0, -2.0}, {10.0, 2.0}, 0.6, 0.25);
}

TEST(MetadBias, Panics) {
  const orvek::Bounds box = box3();
  BudgetLedger ledger(10, 3);
  const orvek::Bounds line(V{0.0}, V{1.0}, 0.0);
  BudgetLedger ledger1(10, 1);
  EXPECT_PANIC(make_metad_bias(1, line, ledger1), "metad bias needs at least two dimensions");
  // Both the box and the ledger have dimension 3 here, yet the message names the box.
  EXPECT_PANIC(make_metad_bias(2, box, ledger),
               "metad bias dimension differs from the box\n  left: 2\n right: 3");
  BudgetLedger ledger2(10, 2);
  EXPECT_PANIC(make_metad_bias(3, box, ledger2),
               "metad bias dimension differs from the ledger\n  left: 3\n right: 2");
}

}  // namespace
