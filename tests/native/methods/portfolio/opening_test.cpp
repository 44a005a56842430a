#include "methods/portfolio/opening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "portfolio_run_harness.hpp"
#include "test_util.hpp"

namespace {

using portfolio_run::cube;
using portfolio_run::first_draw;
using portfolio_run::Harness;
using portfolio_run::pf::Arm;
using portfolio_run::PullLog;
using portfolio_run::Recorder;
using portfolio_run::V;
using tamsel::methods::portfolio::regime::Regime;
namespace pf = tamsel::methods::portfolio;

constexpr double kInf = std::numeric_limits<double>::infinity();

double shifted_sphere(const V& x) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - 1.0 - 0.5 * i) * (x[i] - 1.0 - 0.5 * i);
  return s;
}

V shifted_sphere_grad(const V& x) {
  V g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * (x[i] - 1.0 - 0.5 * i);
  return g;
}

// --- probe step --------------------------------------------------------------------------------

TEST(ProbeStep, AllowanceFollowsTheBudget) {
  const auto a = pf::probe_allowance(1000);
  EXPECT_EQ(a.units, 24u);
  EXPECT_EQ(a.polish_fevals, 6u);
  const auto b = pf::probe_allowance(100000);
  EXPECT_EQ(b.units, 120u);
  EXPECT_EQ(b.polish_fevals, 20u);
  const auto c = pf::probe_allowance(5000);
  EXPECT_EQ(c.units, 100u);
  EXPECT_EQ(c.polish_fevals, 16u);
}

class ProbeUnits : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ProbeUnits, ProbeSpendsAtMostItsAllowanceAndRestoresTheCeiling) {
  // Mean width 20 with a gradient: WideBox, and the probe runs.
  const std::uint64_t budget = GetParam();
  Harness h(cube(3, -10.0, 10.0), budget, shifted_sphere, shifted_sphere_grad, 9);
  ASSERT_EQ(h->regime, Regime::WideBox);
  pf::probe_step(*h);
  EXPECT_GT(h->ledger.used(), 0u);
  EXPECT_LE(h->ledger.used(), pf::probe_allowance(budget).units);
  EXPECT_EQ(h->ledger.cap(), budget);
  // Its points are archived like any other evaluation: the first is the box centre.
  ASSERT_FALSE(h.f.calls.empty());
  EXPECT_EQ(h.f.calls[0], V(3, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Budgets, ProbeUnits, ::testing::Values(1000u, 100000u));

TEST(ProbeStep, OneMinimumMovesTheRunToSmoothLowDimAndFavoursHop) {
  Harness h(cube(3, -10.0, 10.0), 1000, shifted_sphere, shifted_sphere_grad, 4);
  pf::probe_step(*h);
  EXPECT_EQ(h->regime, Regime::SmoothLowDim);
  EXPECT_TRUE(h->probe_favours_hop);
  EXPECT_FALSE(h->multimodal);
  h->settle_roster();
  // k = 4 of SmoothLowDim: slice 16, 62 rounds, 4 + 62 / 8 = 11 arms (WideBox's k = 2: 9).
  const pf::Schedule& s = h->sched();
  EXPECT_EQ(s.slice(), 16u);
  EXPECT_EQ(s.n(), 11u);
  EXPECT_EQ(s.roster().front(), Arm::Explore);
  EXPECT_EQ(s.roster()[1], Arm::Shift);  // SmoothLowDim's order
  const auto hop = std::find(s.roster().begin(), s.roster().end(), Arm::Hop) - s.roster().begin();
  EXPECT_EQ(s.posteriors()[static_cast<std::size_t>(hop)].alpha, 6.0);
  EXPECT_EQ(s.posteriors()[static_cast<std::size_t>(hop)].beta, 1.0);
  EXPECT_TRUE(h->states.probe_favours_hop);
}

TEST(ProbeStep, OutcomeOfAReport) {
  pf::routing_probe::MultimodalityReport r;
  r.polished_values = {0.0, 5.0};
  r.best_polished = 0.0;
  r.n_minima = 1;
  r.raw_min = 9.0;
  r.raw_max = 10.0;
  auto o = pf::probe_outcome(r, 7, Regime::WideBox);
  EXPECT_EQ(o.regime, Regime::General);  // one minimum, dim >= 6
  EXPECT_TRUE(o.probe_favours_hop);
  EXPECT_FALSE(o.multimodal);

  r.n_minima = 2;  // spread 10 > 3 * range 1: multimodal, the regime stays
  o = pf::probe_outcome(r, 3, Regime::WideBox);
  EXPECT_EQ(o.regime, Regime::WideBox);
  EXPECT_TRUE(o.multimodal);
  EXPECT_TRUE(o.probe_favours_hop);

  r.raw_min = 6.0;  // spread 10 is not above 3 * range 4
  o = pf::probe_outcome(r, 3, Regime::WideBox);
  EXPECT_FALSE(o.multimodal);
  EXPECT_FALSE(o.probe_favours_hop);

  o = pf::probe_outcome(std::nullopt, 3, Regime::WideBox);
  EXPECT_EQ(o.regime, Regime::WideBox);
  EXPECT_FALSE(o.probe_favours_hop);
}

// The probe merges polished values within tol = 0.01 max(1, |raw_max - best|, |best|) of a
// minimum's first value: the tolerance scales with the largest raw start value, not the smallest,
// and one minimum moves the run out of WideBox while several keep it there.
struct ToleranceCase {
  const char* name;
  V raw;
  V polished;
  std::uint64_t n_minima;
  Regime regime;
};

class ProbeTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(ProbeTolerance, CountAndRegime) {
  const ToleranceCase& c = GetParam();
  const auto report = pf::routing_probe::summarise(c.raw, c.polished);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->n_minima, c.n_minima);
  EXPECT_EQ(pf::probe_outcome(report, 3, Regime::WideBox).regime, c.regime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTolerance,
    ::testing::Values(
        // tol = 0.01 * 19 from raw_max 20 (from raw_min 3 it would be 0.02).
        ToleranceCase{"FarRawStartMerges", V{3.0, 20.0}, V{1.05, 1.0}, 1, Regime::SmoothLowDim},
        // tol = 0.03: 1.05 is a second minimum.
        ToleranceCase{"NearRawStartsSplit", V{3.0, 4.0}, V{1.0, 1.05}, 2, Regime::WideBox},
        // |best| = 200 outweighs |raw_max - best| = 50: tol = 2.
        ToleranceCase{"LargeBestSetsTheScale", V{-190.0, -150.0}, V{-198.5, -200.0}, 1, Regime::SmoothLowDim},
        // Both terms below 1: tol = 0.01.
        ToleranceCase{"FloorOfOne", V{0.5, 0.25}, V{0.0, 0.009}, 1, Regime::SmoothLowDim}),
    [](const auto& info) { return std::string(info.param.name); });

// --- low-dimensional plan ---------------------------------------------------------------------

TEST(LowDimensionalPlan, BuiltOnlyWhenTheDesignAndFourUnitsFit) {
  // d = 2, B = 96: plan_budget 12 = 8 * 1 + 4, so the plan exists with max_fevals_per_start 1.
  const auto p = pf::build_low_dimensional_plan(96, 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->plan_budget, 12u);
  EXPECT_EQ(p->n_starts, 8u);
  EXPECT_EQ(p->n_replicates, 1u);
  EXPECT_EQ(p->max_fevals_per_start, 1u);
  EXPECT_EQ(p->top_k, 2u);
  EXPECT_FALSE(pf::build_low_dimensional_plan(95, 2).has_value());
  const auto q = pf::build_low_dimensional_plan(800, 3);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->plan_budget, 100u);
  EXPECT_EQ(q->n_starts, 12u);
  EXPECT_EQ(q->n_replicates, 2u);
  EXPECT_EQ(q->max_fevals_per_start, 19u);
  EXPECT_EQ(q->top_k, 1u);
  EXPECT_EQ(pf::build_low_dimensional_plan(8000, 4)->n_starts, 16u);
}

TEST(LowDimensionalPlan, VanishingCentreGradientRunsThePolishAtOnce) {
  // The bowl's bottom is the box centre, so the centre gradient is exactly zero.
  Harness h(cube(2, -1.0, 1.0), 800, test_objectives::sphere, test_objectives::sphere_grad, 5);
  pf::low_dimensional_opening(*h);
  EXPECT_FALSE(h->pending_plan.has_value());
  ASSERT_GE(h.f.calls.size(), 2u);
  EXPECT_EQ(h.f.calls[0], V(2, 0.0));
  EXPECT_EQ(h.g.calls[0], V(2, 0.0));
  // Three units charged for two calls; the polish then spent within its share.
  EXPECT_EQ(h->ledger.n_evals(), h.f.calls.size() + 1);
  EXPECT_EQ(h->ledger.n_grads(), h.g.calls.size());
  EXPECT_GT(h->ledger.used(), 3u);
  EXPECT_LE(h->ledger.used(), 3u + 100u);
  EXPECT_EQ(h->ledger.cap(), 800u);
  // The direct calls archive nothing: the archive holds only the polish's evaluations.
  EXPECT_EQ(h->ledger.archive_rows(), h.f.calls.size() - 1);
}

TEST(LowDimensionalPlan, SteepStepRunsThePolishAtOnce) {
  // |f(step) - f(centre)| >= 1000 * sqrt(s): a cliff a quarter box from the centre.
  const auto cliff = [](const V& x) { return x[0] < -0.2 ? -1e7 : x[0]; };
  const auto slope = [](const V& x) { return V{1.0, 0.0 * x[1]}; };
  Harness h(cube(2, -1.0, 1.0), 800, cliff, slope, 5);
  EXPECT_TRUE(pf::centre_probe(*h));
  EXPECT_EQ(h.f.calls.size(), 2u);
  EXPECT_EQ(h.f.calls[1], (V{-0.5, 0.0}));  // centre - 0.25 * width * v / sqrt(s)
  EXPECT_EQ(h->ledger.used(), 3u);
  EXPECT_EQ(h->ledger.n_evals(), 2u);
  EXPECT_EQ(h->ledger.n_grads(), 1u);
  // A gentle slope leaves the plan for later.
  Harness g(cube(2, -1.0, 1.0), 800, [](const V& x) { return x[0]; }, slope, 5);
  EXPECT_FALSE(pf::centre_probe(*g));
  EXPECT_TRUE(pf::centre_probe_says_run(1.0, 1.0, 0.0));
  EXPECT_FALSE(pf::centre_probe_says_run(1.0, 1.0, 2.0));  // no change: ratio +inf
}

// On a box near the edge of the doubles the width, the width-scaled gradient or its norm
// overflows: the quarter-box step is formed from half widths and the gradient over its largest
// entry instead, so the probe looks a quarter box down the slope (not at the centre again or at a
// corner), and the scaled norm beyond the doubles leaves the plan for later.
TEST(LowDimensionalPlan, CentreProbeStepOnABoxWiderThanTheDoubles) {
  const double big = std::numeric_limits<double>::max();
  const orvek::Bounds full = cube(2, -big, big);
  V step(2);
  EXPECT_EQ(pf::centre_probe_step(full, V{1.0, 0.0}, step), kInf);
  EXPECT_EQ(step, (V{-0.5 * big, 0.0}));  // a quarter of the width 2 big, down the slope
  const orvek::Bounds half = cube(2, -big, 0.0);
  EXPECT_DOUBLE_EQ(pf::centre_probe_step(half, V{-3e-300, 4e-300}, step), 5e-300 * big);
  const double q = 0.25 * big;  // a quarter width along the unit direction (-3, 4) / 5
  EXPECT_DOUBLE_EQ(step[0], -0.5 * big + q * 0.6);
  EXPECT_DOUBLE_EQ(step[1], -0.5 * big - q * 0.8);
  // A vanishing gradient: the centre and a zero norm.
  EXPECT_EQ(pf::centre_probe_step(full, V{0.0, 0.0}, step), 0.0);
  EXPECT_EQ(step, (V{0.0, 0.0}));

  // Through the probe: three calls, the third a quarter box from the centre.
  const auto f = [](const V& x) { return 1e-300 * x[0]; };
  const auto g = [](const V& x) { return V{1e-300 + 0.0 * x[0], 0.0}; };
  Harness h(full, 800, f, g, 5);
  EXPECT_FALSE(pf::centre_probe(*h));
  ASSERT_EQ(h.f.calls.size(), 2u);
  EXPECT_EQ(h.f.calls[1], (V{-0.5 * big, 0.0}));
  EXPECT_EQ(h->ledger.n_evals(), 2u);
}

// Below five dimensions the centre probe makes the run's first gradient call: a gradient of
// another length ends the call there, as a charged gradient call does.
TEST(LowDimensionalPlan, CentreGradientOfAnotherLengthEndsTheCall) {
  Harness h(cube(2, -1.0, 1.0), 800, test_objectives::sphere, [](const V&) { return V{1.0}; }, 5);
  EXPECT_PANIC(pf::low_dimensional_opening(*h), "grad_fn returned a gradient of length 1 for a point of dimension 2");
  EXPECT_EQ(h.g.calls.size(), 1u);
}

TEST(LowDimensionalPlan, NonFiniteCentreLeavesThePlanForAfterTheFirstPass) {
  const auto f = [](const V& x) { return (x[0] == 0.0 && x[1] == 0.0) ? kInf : shifted_sphere(x); };
  Harness h(cube(2, -1.0, 1.0), 20000, f, shifted_sphere_grad, 3, /*legacy=*/true);
  h->settle_roster();
  pf::low_dimensional_opening(*h);
  ASSERT_TRUE(h->pending_plan.has_value());
  EXPECT_EQ(h->ledger.used(), 3u);
  EXPECT_EQ(h.g.calls.size(), 1u);
  EXPECT_EQ(h->ledger.archive_rows(), 0u);

  std::vector<PullLog> log;
  pf::main_loop(*h, Recorder{*h, log, V{0.5, 0.5}});
  const std::size_t n = h->sched().n();
  ASSERT_GT(log.size(), n);
  for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(log[k].plan_pending) << k;
  EXPECT_FALSE(log[n].plan_pending);
  EXPECT_FALSE(h->pending_plan.has_value());
}

// Both sides of every dimension bound of the opening phases: the low-dimensional plan runs below
// five dimensions and only with a gradient (its centre probe charges three units); a single
// probed minimum moves the run to SmoothLowDim below six dimensions, else to General; the wide
// plan keeps 88 % of the budget below twenty dimensions, else 72 %.
TEST(OpeningPhases, DimensionBounds) {
  struct Case {
    std::size_t dim;
    bool gradient;
    bool runs;
  };
  for (const Case c :
       {Case{4, true, true}, Case{5, true, false}, Case{4, false, false}, Case{1, true, true}}) {
    Harness h(cube(c.dim, -1.0, 1.0), 800, test_objectives::sphere,
              c.gradient ? std::function<V(const V&)>(test_objectives::sphere_grad) : nullptr, 5);
    pf::low_dimensional_opening(*h);
    EXPECT_EQ(h->ledger.used() >= 3, c.runs) << c.dim << " " << c.gradient;
    EXPECT_EQ(h.f.calls.empty(), !c.runs) << c.dim << " " << c.gradient;
    EXPECT_EQ(h->ledger.cap(), 800u);
  }

  pf::routing_probe::MultimodalityReport one;
  one.n_minima = 1;
  EXPECT_EQ(pf::probe_outcome(one, 5, Regime::WideBox).regime, Regime::SmoothLowDim);
  EXPECT_EQ(pf::probe_outcome(one, 6, Regime::WideBox).regime, Regime::General);

  EXPECT_EQ(pf::wide_shares(1000, 19).total, 880u);
  EXPECT_EQ(pf::wide_shares(1000, 20).total, 720u);
}

// Both sides of the mean width 50 in WideBox with a gradient: below it the probe runs and the
// wide plan is the single dual-style search; from 50 on there is no probe and the wide plan pulls
// explore, gsa and de first.
TEST(OpeningPhases, MeanWidthFifty) {
  for (const double half : {24.99, 25.0}) {
    const bool narrow = half < 25.0;
    Harness probe(cube(3, -half, half), 3000, shifted_sphere, shifted_sphere_grad, 2);
    ASSERT_EQ(probe->regime, Regime::WideBox) << half;
    pf::probe_step(*probe);
    EXPECT_EQ(probe->ledger.used() > 0, narrow) << half;

    Harness plan(cube(3, -half, half), 3000, shifted_sphere, shifted_sphere_grad, 2);
    plan->settle_roster();
    std::vector<PullLog> log;
    pf::wide_box_plans(*plan, Recorder{*plan, log, V(3, 0.0)});
    EXPECT_EQ(log.empty(), narrow) << half;
    EXPECT_GT(plan->ledger.used(), 0u);
  }
}

// --- DerivativeFree warm-up and WideBox plans -------------------------------------------------

TEST(WarmUp, DeGsaExploreTakeFixedSharesWithTheirOwnGenerators) {
  // dim 5 without a gradient, mean width 4: DerivativeFree; 6 arms, slice 208, share 700.
  const std::uint64_t seed = 123;
  Harness h(cube(5, -2.0, 2.0), 10000, shifted_sphere, nullptr, seed);
  ASSERT_EQ(h->regime, Regime::DerivativeFree);
  h->settle_roster();
  ASSERT_EQ(h->sched().slice(), 208u);
  std::vector<PullLog> log;
  pf::derivative_free_warm_up(*h, Recorder{*h, log, V(5, 0.0)});
  ASSERT_EQ(log.size(), 3u);
  const Arm order[] = {Arm::De, Arm::Gsa, Arm::Explore};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(log[k].arm, order[k]);
    EXPECT_EQ(log[k].first_draw, first_draw((seed ^ 0xbeef) + k + 1));
    EXPECT_EQ(log[k].units, 700u);
    EXPECT_EQ(log[k].room, 700u);
  }
  EXPECT_EQ(h->ledger.cap(), 10000u);
  // Under "legacy" nothing runs.
  Harness l(cube(5, -2.0, 2.0), 10000, shifted_sphere, nullptr, seed, /*legacy=*/true);
  l->regime = Regime::DerivativeFree;
  l->settle_roster();
  std::vector<PullLog> none;
  pf::derivative_free_warm_up(*l, Recorder{*l, none, V(5, 0.0)});
  EXPECT_TRUE(none.empty());
}

TEST(WidePlan, SmallBudgetSkipsGsaButKeepsItsSeedStep) {
  // Budget 60, dim 2, width 100: T = 53, explore 16, de 16, gsa 21 (< 32, skipped).
  const std::uint64_t seed = 7;
  Harness h(cube(2, 0.0, 100.0), 60, shifted_sphere, nullptr, seed);
  ASSERT_EQ(h->regime, Regime::WideBox);
  h->settle_roster();
  const pf::WideShares w = pf::wide_shares(60, 2);
  EXPECT_EQ(w.total, 53u);
  EXPECT_EQ(w.explore, 16u);
  EXPECT_EQ(w.de, 16u);
  EXPECT_EQ(w.gsa, 21u);
  std::vector<PullLog> log;
  orvek::Rng main_twin(seed);
  pf::wide_box_plans(*h, Recorder{*h, log, V(2, 1.0)});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].arm, Arm::Explore);
  EXPECT_EQ(log[0].first_draw, first_draw((seed ^ 0xd1a1) + 1));
  EXPECT_EQ(log[0].units, 16u);
  EXPECT_EQ(log[1].arm, Arm::De);
  EXPECT_EQ(log[1].first_draw, first_draw((seed ^ 0xd1a1) + 3));
  EXPECT_EQ(log[1].units, 16u);
  // 28 units left: no dual-style search, and the main generator is untouched.
  EXPECT_EQ(h->ledger.used(), 32u);
  EXPECT_EQ(h->rng.next_u64(), main_twin.next_u64());
}

TEST(WidePlan, AllThreeRunThenTheDualStyleSearch) {
  const std::uint64_t seed = 11;
  Harness h(cube(2, 0.0, 100.0), 10000, shifted_sphere, nullptr, seed);
  h->settle_roster();
  h->states.gsa.emplace();
  std::vector<PullLog> log;
  bool gsa_reset = false;
  const Recorder record{*h, log, V(2, 1.0)};
  pf::wide_box_plans(*h, [&](Arm arm, orvek::Rng& rng, std::uint64_t units) {
    if (arm == Arm::Gsa) gsa_reset = !h->states.gsa.has_value();
    record(arm, rng, units);
  });
  // T = 8800: explore 586, gsa 7481, de 733.
  ASSERT_EQ(log.size(), 3u);
  const std::uint64_t s = seed ^ 0xd1a1;
  EXPECT_EQ(log[0].arm, Arm::Explore);
  EXPECT_EQ(log[0].first_draw, first_draw(s + 1));
  EXPECT_EQ(log[0].units, 586u);
  EXPECT_EQ(log[1].arm, Arm::Gsa);
  EXPECT_EQ(log[1].first_draw, first_draw(s + 3));
  EXPECT_EQ(log[1].units, 7481u);
  EXPECT_EQ(log[2].arm, Arm::De);
  EXPECT_EQ(log[2].first_draw, first_draw(s + 4));
  EXPECT_EQ(log[2].units, 733u);
  EXPECT_TRUE(gsa_reset);
  // 1200 units left: the dual-style search drew from the main generator and spent some of them.
  orvek::Rng main_twin(seed);
  EXPECT_NE(h->rng.next_u64(), main_twin.next_u64());
  EXPECT_GT(h->ledger.used(), 8800u);
  EXPECT_EQ(h->ledger.cap(), 10000u);
}

TEST(WidePlan, NarrowBoxWithGradientRunsOneDualStyleSearch) {
  // Mean width 20 with a gradient: min(rem / 3, max(round(0.1 * 3000), 48)) = 300 units at most.
  Harness h(cube(3, -10.0, 10.0), 3000, shifted_sphere, shifted_sphere_grad, 2);
  h->settle_roster();
  std::vector<PullLog> log;
  pf::wide_box_plans(*h, Recorder{*h, log, V(3, 0.0)});
  EXPECT_TRUE(log.empty());
  EXPECT_GT(h->ledger.used(), 0u);
  EXPECT_LE(h->ledger.used(), 300u);
  EXPECT_EQ(h->ledger.cap(), 3000u);
  // Without a gradient the narrow plan does nothing.
  Harness n(cube(3, -10.0, 10.0), 3000, shifted_sphere, nullptr, 2);
  n->settle_roster();
  pf::wide_box_plans(*n, Recorder{*n, log, V(3, 0.0)});
  EXPECT_EQ(n->ledger.used(), 0u);
}

}  // namespace
