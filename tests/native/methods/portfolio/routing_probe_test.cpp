#include "methods/portfolio/routing_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "methods/portfolio/ledger.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::BudgetedGradient;
using tamsel::methods::portfolio::BudgetedObjective;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::routing_probe::count_distinct_minima;
using tamsel::methods::portfolio::routing_probe::multimodality_probe;
using tamsel::methods::portfolio::routing_probe::summarise;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A tilted double well on [-2, 2]: minima near -1 (lower) and +1.
double well(const V& x) { return (x[0] * x[0] - 1.0) * (x[0] * x[0] - 1.0) + 0.3 * x[0]; }
V well_grad(const V& x) { return V{4.0 * x[0] * (x[0] * x[0] - 1.0) + 0.3}; }

orvek::Bounds line(double lo, double hi) { return orvek::Bounds(V{lo}, V{hi}, 1e-9); }

TEST(MultimodalityProbe, SummaryWorkedCases) {
  // Polishes at 1.0 and 1.005, best 1.0, raw_max 3.0: tol 0.02, one minimum.
  auto r = summarise(V{3.0, 2.0}, V{1.005, 1.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->polished_values, (V{1.0, 1.005}));
  EXPECT_EQ(r->n_minima, 1u);
  EXPECT_EQ(r->raw_min, 2.0);
  EXPECT_EQ(r->raw_max, 3.0);
  EXPECT_EQ(r->best_polished, 1.0);

  // 0, 0.008, 0.016 with tol 0.01: the anchor stays at 0, so 0.016 starts a second minimum.
  r = summarise(V{1.0}, V{0.016, 0.0, 0.008});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n_minima, 2u);
  EXPECT_EQ(count_distinct_minima(V{0.0, 0.008, 0.016, 0.024}, 0.01), 2u);
  EXPECT_EQ(count_distinct_minima(V{0.0, 0.011, 0.022}, 0.01), 3u);
  EXPECT_EQ(count_distinct_minima(V{0.0, 0.01}, 0.01), 1u);  // exactly tol above stays

  // No finite raw value: raw_min +inf, raw_max -inf, tol +inf, one minimum.
  r = summarise(V{kInf, kNaN}, V{0.0, 100.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->raw_min, kInf);
  EXPECT_EQ(r->raw_max, -kInf);
  EXPECT_EQ(r->n_minima, 1u);

  // Non-finite polished values are dropped; fewer than two finite ones give no report.
  r = summarise(V{1.0, 2.0, 3.0}, V{kNaN, 5.0, kInf, 4.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->polished_values, (V{4.0, 5.0}));
  EXPECT_FALSE(summarise(V{1.0, 2.0}, V{1.0, kNaN}).has_value());
}

TEST(MultimodalityProbe, FindsBothWellsAndClipsStarts) {
  FnObjective f{line(-2.0, 2.0), well};
  FnGradient g{well_grad};
  const std::vector<V> starts{V{-1.5}, V{1.1}, V{7.0}};  // 7.0 is clipped to 2.0
  auto r = multimodality_probe(f, g, f.box, std::span<const V>(starts), 60);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->polished_values.size(), 3u);
  EXPECT_EQ(r->n_minima, 2u);
  EXPECT_LT(r->best_polished, -0.2);
  EXPECT_EQ(r->raw_max, well(V{2.0}));
  EXPECT_EQ(r->raw_min, well(V{1.1}));
  // The first call of each start is its raw evaluation at the clipped point.
  EXPECT_EQ(f.calls[0], (V{-1.5}));
  bool saw_clipped = false;
  for (const V& c : f.calls) saw_clipped = saw_clipped || c == V{2.0};
  EXPECT_TRUE(saw_clipped);
}

TEST(MultimodalityProbe, ConvexProblemHasOneMinimum) {
  FnObjective f{line(-3.0, 3.0), [](const V& x) { return (x[0] - 0.5) * (x[0] - 0.5) + 2.0; }};
  FnGradient g{[](const V& x) { return V{2.0 * (x[0] - 0.5)}; }};
  const std::vector<V> starts{V{0.0}, V{-2.5}, V{2.9}};
  auto r = multimodality_probe(f, g, f.box, std::span<const V>(starts), 40);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n_minima, 1u);
  EXPECT_NEAR(r->best_polished, 2.0, 1e-9);
}

TEST(MultimodalityProbe, NothingIsEvaluatedWithoutStartsOrPolishBudget) {
  FnObjective f{line(-2.0, 2.0), well};
  FnGradient g{well_grad};
  const std::vector<V> one{V{0.5}};
  const std::vector<V> two{V{0.5}, V{-0.5}};
  EXPECT_FALSE(multimodality_probe(f, g, f.box, std::span<const V>(one), 50).has_value());
  EXPECT_FALSE(multimodality_probe(f, g, f.box, std::span<const V>(two), 0).has_value());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(g.calls.empty());
}

TEST(MultimodalityProbe, SpentCeilingSilencesLaterStarts) {
  FnObjective f{line(-2.0, 2.0), well};
  FnGradient g{well_grad};
  BudgetLedger ledger(1000, 1);
  ledger.set_cap(20);  // the first start's raw evaluation and polish use it all
  BudgetedObjective<FnObjective> bf(f, ledger);
  BudgetedGradient<FnGradient> bg(g, ledger);
  const std::vector<V> starts{V{-1.5}, V{1.5}, V{0.3}};
  EXPECT_FALSE(multimodality_probe(bf, bg, f.box, std::span<const V>(starts), 40).has_value());
  EXPECT_EQ(ledger.used(), 20u);
  EXPECT_LT(ledger.best(), well(V{-1.5}));  // the probe's evaluations reached the archive
}

TEST(MultimodalityProbe, StartLongerThanTheBoxPanics) {
  FnObjective f{line(-2.0, 2.0), well};
  FnGradient g{well_grad};
  const std::vector<V> starts{V{0.0, 1.0}, V{1.0}};
  EXPECT_PANIC(multimodality_probe(f, g, f.box, std::span<const V>(starts), 10),
               "index out of range: the len is 1 but the index is 1");
}

}  // namespace
