// The whole portfolio run: its argument checks, the main loop's policies, and what a run owes its
// caller whatever the objective does (the budget, the same result for the same seed, a finite
// best whenever a finite value was seen).
#include "methods/portfolio/portfolio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "portfolio_run_harness.hpp"
#include "test_util.hpp"

namespace {

using portfolio_run::cube;
using portfolio_run::Harness;
using portfolio_run::PullLog;
using portfolio_run::Recorder;
using portfolio_run::V;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
namespace pf = tamsel::methods::portfolio;

// Infinity stands for an open bound end and for the best value a run reports when it sees nothing
// finite. NaN stands for a bad bound or noise level and for an objective with no usable value.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rastrigin with period 1: a grid of local minima near the integers, and its global minimum 0 at
// the origin. 6.283185307179586 is 2π.
double rastrigin(const V& x) {
  double s = 10.0 * static_cast<double>(x.size());
  for (double v : x) s += v * v - 10.0 * std::cos(6.283185307179586 * v);
  return s;
}

// The derivative of -10 cos(2πx) is 20π sin(2πx), which gives the 62.83185307179586 factor.
V rastrigin_grad(const V& x) {
  V g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    g[i] = 2.0 * x[i] + 62.83185307179586 * std::sin(6.283185307179586 * x[i]);
  return g;
}

// Passes the defaults (no noise, not legacy), so each test sets only what it varies.
pf::PortfolioResult optimize(const FnObjective& f, const FnGradient* g, std::uint64_t budget,
                             std::uint64_t seed, std::optional<double> noise = std::nullopt,
                             bool legacy = false) {
  return pf::portfolio_optimize_with_policy(f, g, budget, seed, noise, legacy);
}

// `message` is the exact panic text expected for the case.
struct CheckCase {
  const char* name;
  V low, high;
  std::uint64_t budget;
  std::optional<double> noise;
  const char* message;
};

class ArgumentChecks : public ::testing::TestWithParam<CheckCase> {};

// Every case must panic on its first failed check, and the objective's call log must stay empty.
TEST_P(ArgumentChecks, FirstFailureEndsTheCallBeforeAnyEvaluation) {
  const CheckCase& c = GetParam();
  FnObjective f(orvek::Bounds(c.low, c.high, 1e-9), test_objectives::sphere);
  EXPECT_PANIC(optimize(f, nullptr, c.budget, 0, c.noise), c.message);
  EXPECT_TRUE(f.calls.empty());
}

// This is the smallest positive double: a positive, finite noise level. It passes the noise check,
// so the empty box reaches the dimension check.
const double kSubnormal = std::numeric_limits<double>::denorm_min();

// The cases fix the order of the checks. budget_first has an empty box and a negative noise level,
// yet the budget message wins. In lowest_index_wins, dimension 2 also has low 2 above high 1, but
// the non-finite end at dimension 1 is reported first.
INSTANTIATE_TEST_SUITE_P(
    Portfolio, ArgumentChecks,
    ::testing::Values(
        CheckCase{"budget_first", {}, {}, 0, -1.0, "budget must be positive"},
        CheckCase{"noise_zero", {0.0}, {1.0}, 10, 0.0, "noise_sigma must be positive and finite"},
        CheckCase{"noise_negative", {0.0}, {1.0}, 10, -1.0, "noise_sigma must be positive and finite"},
        CheckCase{"noise_nan", {0.0}, {1.0}, 10, kNaN, "noise_sigma must be positive and finite"},
        CheckCase{"noise_inf", {0.0}, {1.0}, 10, kInf, "noise_sigma must be positive and finite"},
        CheckCase{"empty_box", {}, {}, 10, kSubnormal, "objective dimension must be positive"},
        CheckCase{"equal_ends", {0.0, 5.0}, {1.0, 5.0}, 10, std::nullopt,
                  "low[1] must be strictly less than high[1]"},
        CheckCase{"infinite_end", {0.0, 0.0}, {kInf, 1.0}, 10, std::nullopt,
                  "bounds must be finite at dimension 0"},
        CheckCase{"lowest_index_wins", {0.0, kNaN, 2.0}, {1.0, 1.0, 1.0}, 10, std::nullopt,
                  "bounds must be finite at dimension 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Recorder spends every unit of each pull. So each pull's room equals its units, which equals
// the slice, and 5000 / slice pulls leave less than one slice over.
TEST(MainLoop, LegacyNeverStopsEarlyAndPullsWholeSlices) {
  Harness h(cube(3, -2.0, 2.0), 5000, rastrigin, nullptr, 21, /*legacy=*/true);
  h->settle_roster();
  std::vector<PullLog> log;
  const pf::LoopEnd end = pf::main_loop(*h, Recorder{*h, log, V(3, 1.0)});
  const std::uint64_t slice = h->sched().slice();
  ASSERT_FALSE(log.empty());
  for (const PullLog& p : log) {
    EXPECT_EQ(p.units, slice);
    EXPECT_EQ(p.room, slice);
  }
  EXPECT_EQ(log.size(), 5000 / slice);
  EXPECT_LT(h->rem(), slice);
  // Whether the loop reports Spent or Closing depends on whether fewer than 4 units remain.
  EXPECT_EQ(end, h->rem() < 4 ? pf::LoopEnd::Spent : pf::LoopEnd::Closing);
  EXPECT_EQ(h->sched().t(), log.size());
}

TEST(MainLoop, AutoStopsAtTheReserveAfterTheFirstPass) {
  // A pull that never improves leaves the model at its prior: the reserve is budget / 4.
  Harness h(cube(3, -2.0, 2.0), 10000, rastrigin, nullptr, 21);
  h->settle_roster();
  std::vector<PullLog> log;
  // The auto policy stops with Closing only after at least one full pass over the roster. It still
  // has at least a slice left.
  EXPECT_EQ(pf::main_loop(*h, Recorder{*h, log, V(3, 1.0)}), pf::LoopEnd::Closing);
  EXPECT_GE(log.size(), h->sched().n());
  // Legacy would have gone on to less than a slice.
  EXPECT_GE(h->rem(), h->sched().slice());
}

// The first pulls visit the roster once, in its order, before any choice by posterior.
TEST(MainLoop, PullsStartAtTheRosterInOrder) {
  Harness h(cube(2, -3.0, 3.0), 4000, rastrigin, rastrigin_grad, 8);
  h->settle_roster();
  std::vector<PullLog> log;
  pf::main_loop(*h, Recorder{*h, log, V(2, 1.0)});
  const auto& roster = h->sched().roster();
  ASSERT_GE(log.size(), roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) EXPECT_EQ(log[i].arm, roster[i]);
}

class WholeRun : public ::testing::TestWithParam<bool> {};

// Two runs with the same seed on separately built objectives must agree on position, value,
// counts, arm statistics and the exact sequence of evaluated points.
TEST_P(WholeRun, SameSeedSameResultWithinTheBudget) {
  const bool gradient = GetParam();
  const auto box = cube(3, -5.12, 5.12);
  FnObjective f1(box, rastrigin), f2(box, rastrigin);
  FnGradient g1(rastrigin_grad), g2(rastrigin_grad);
  const pf::PortfolioResult a = optimize(f1, gradient ? &g1 : nullptr, 3000, 17);
  const pf::PortfolioResult b = optimize(f2, gradient ? &g2 : nullptr, 3000, 17);
  EXPECT_EQ(a.best_pos, b.best_pos);
  EXPECT_EQ(a.best_val, b.best_val);
  EXPECT_EQ(a.n_evals, b.n_evals);
  EXPECT_EQ(a.n_grads, b.n_grads);
  ASSERT_EQ(a.arm_stats.size(), b.arm_stats.size());
  for (std::size_t i = 0; i < a.arm_stats.size(); ++i) {
    EXPECT_EQ(a.arm_stats[i].name, b.arm_stats[i].name);
    EXPECT_EQ(a.arm_stats[i].pulls, b.arm_stats[i].pulls);
    EXPECT_EQ(a.arm_stats[i].successes, b.arm_stats[i].successes);
  }
  EXPECT_EQ(f1.calls, f2.calls);
  // Every call was paid for: the callables saw no more calls than the ledger charged.
  EXPECT_LE(a.n_evals + a.n_grads, 3000u);
  EXPECT_LE(f1.calls.size(), a.n_evals);
  EXPECT_LE(g1.calls.size(), a.n_grads);
  EXPECT_TRUE(std::isfinite(a.best_val));
  // The reported best value is the objective at the reported position, so the two belong together.
  EXPECT_EQ(rastrigin(a.best_pos), a.best_val);
}

INSTANTIATE_TEST_SUITE_P(Portfolio, WholeRun, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gradient" : "no_gradient"; });

// An all-NaN objective leaves the best value infinite. The best position falls back to the box
// centre, (2, 2) for [0, 4]². The first arm listed is explore.
TEST(WholeRun, NothingFiniteLeavesTheCentreAndInfinity) {
  FnObjective f(cube(2, 0.0, 4.0), [](const V&) { return kNaN; });
  const pf::PortfolioResult r = optimize(f, nullptr, 500, 3);
  EXPECT_EQ(r.best_val, kInf);
  EXPECT_EQ(r.best_pos, (V{2.0, 2.0}));
  EXPECT_EQ(r.n_evals, f.calls.size());
  ASSERT_FALSE(r.arm_stats.empty());
  EXPECT_EQ(r.arm_stats[0].name, "explore");
}

// Only x[0] ≤ 0 gives finite values. Under both policies the best must come from that half.
TEST(WholeRun, NaNOnHalfTheBoxStillGivesAFiniteBest) {
  const auto half = [](const V& x) { return x[0] > 0.0 ? kNaN : rastrigin(x); };
  for (const bool legacy : {false, true}) {
    FnObjective f(cube(4, -3.0, 3.0), half);
    const pf::PortfolioResult r = optimize(f, nullptr, 2000, 5, std::nullopt, legacy);
    EXPECT_TRUE(std::isfinite(r.best_val));
    EXPECT_LE(r.best_pos[0], 0.0);
  }
}

// A noise level of 0.1 selects the Noisy regime. The arm statistics follow plan_roster's roster
// for the same dimension, budget and regime, name by name.
TEST(WholeRun, NoisyRunListsTheNoisyRoster) {
  FnObjective f(cube(3, -2.0, 2.0), rastrigin);
  const pf::PortfolioResult r = optimize(f, nullptr, 4000, 2, 0.1);
  const std::vector<pf::Arm> roster =
      pf::plan_roster(3, false, 4000, pf::regime::Regime::Noisy, false).roster;
  ASSERT_EQ(r.arm_stats.size(), roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) EXPECT_EQ(r.arm_stats[i].name, pf::arm_name(roster[i]));
  EXPECT_LE(r.n_evals, 4000u);
}

}  // namespace
