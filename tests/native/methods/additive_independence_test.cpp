#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "additive.hpp"
#include "base/memory.hpp"
#include "base/rng.hpp"
#include "methods/additive_independence.hpp"
#include "sa_fixtures.hpp"
#include "test_util.hpp"

using sa_test::CountingObjective;
using sa_test::V;
using tamsel::methods::additive_independence::AdditiveIndependenceResult;
using tamsel::methods::additive_independence::additive_independence_sa;
namespace detail = tamsel::methods::additive_independence::detail;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The Python entry's defaults (with its n_pilot = 0 turned into 256).
constexpr std::uint64_t kDegree = 8, kGridM = 65, kEpochs = 40, kPilot = 256;
constexpr double kLocalFrac = 0.2;

// A separable function with two wells per coordinate (Styblinski-Tang, 2^d local minima),
// shifted so that its minimum, at x_i = -2.9035..., is about 0.
double styblinski_tang(std::span<const double> x) {
  double s = 0.0;
  for (double v : x) s += 0.5 * (v * v * v * v - 16.0 * v * v + 5.0 * v) + 39.16616570377142;
  return s;
}

CountingObjective styblinski_tang_objective(std::size_t dim) {
  return {orvek::Bounds(V(dim, -5.0), V(dim, 5.0), 1e-9), styblinski_tang};
}

// Two wells per coordinate, the deeper near -0.9.
double two_wells(std::span<const double> x) {
  double s = 0.0;
  for (double v : x) s += (v * v - 0.8) * (v * v - 0.8) + 0.3 * v;
  return s;
}

AdditiveIndependenceResult run_defaults(const CountingObjective& f, std::uint64_t max_fevals,
                                        std::uint64_t seed) {
  return additive_independence_sa(f, max_fevals, seed, kDegree, kGridM, kLocalFrac, kEpochs, kPilot);
}

// The best of the recorded calls, NaN ranking above every number and the earliest winning ties.
std::size_t best_call(const std::vector<double>& values) {
  std::size_t b = 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] < values[b] || (std::isnan(values[b]) && !std::isnan(values[i]))) b = i;
  return b;
}

// ----- budgets -----

struct BudgetCase {
  std::string name;
  std::uint64_t max_fevals, n_pilot, n_epochs;
  double local_frac;
  std::uint64_t expected_evals;
};

std::ostream& operator<<(std::ostream& os, const BudgetCase& c) { return os << c.name; }

class AdditiveBudget : public testing::TestWithParam<BudgetCase> {};

// The evaluation count the epoch plan implies, and a best that is the best evaluated point.
TEST_P(AdditiveBudget, SpendsWhatThePlanSays) {
  const BudgetCase& c = GetParam();
  const CountingObjective f{orvek::Bounds(V(3, -1.0), V(3, 1.0), 1e-9), two_wells};
  const auto r = additive_independence_sa(f, c.max_fevals, 7, kDegree, kGridM, c.local_frac,
                                          c.n_epochs, c.n_pilot);
  EXPECT_EQ(r.n_evals, c.expected_evals);
  ASSERT_EQ(f.n_evals(), c.expected_evals);
  std::vector<double> values;
  for (const V& p : *f.calls) values.push_back(two_wells(p));
  const std::size_t b = best_call(values);
  EXPECT_EQ(r.best_val, values[b]);
  EXPECT_EQ(r.best_pos, (*f.calls)[b]);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, AdditiveBudget,
    testing::Values(
        // n_p = min(1000, 500, 256) = 256, E = 40, P = 18: 24 evaluations stay unspent.
        BudgetCase{"python_defaults", 1000, 256, 40, 0.2, 976},
        // max_fevals <= degree + 2: the pilot takes everything and nothing is fitted.
        BudgetCase{"pilot_only_at_degree_plus_2", 10, 256, 40, 0.2, 10},
        BudgetCase{"pilot_only_single", 1, 256, 40, 0.2, 1},
        // n_pilot = 0 given directly: n_p = degree + 2 = 10, E = 40, P = 2.
        BudgetCase{"n_pilot_zero", 100, 0, 40, 0.2, 90},
        BudgetCase{"n_epochs_zero_is_one_epoch", 100, 0, 0, 0.2, 100},
        BudgetCase{"n_epochs_beyond_budget", 30, 0, 1000, 0.2, 30},
        // Six local steps per epoch of P = 2 until the whole budget is spent.
        BudgetCase{"local_frac_above_one", 100, 0, 40, 3.0, 100},
        // An unbounded share of local steps: the list is capped at what remains.
        BudgetCase{"local_frac_infinite", 100, 0, 40, kInf, 100},
        BudgetCase{"local_frac_nan", 100, 0, 40, kNan, 90},
        BudgetCase{"local_frac_negative", 100, 0, 40, -1.0, 90},
        BudgetCase{"all_local", 100, 0, 40, 1.0, 90}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST(AdditiveIndependence, PilotSizeRule) {
  EXPECT_EQ(detail::pilot_size(1000, 8, 256), 256u);
  EXPECT_EQ(detail::pilot_size(100, 8, 256), 50u);  // at most half the budget
  EXPECT_EQ(detail::pilot_size(15, 8, 256), 10u);   // at least degree + 2 ...
  EXPECT_EQ(detail::pilot_size(9, 8, 256), 9u);     // ... unless that is the whole budget
  EXPECT_EQ(detail::pilot_size(1000, 8, 0), 10u);
  EXPECT_EQ(detail::pilot_size(1000, 8, 5), 10u);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(detail::pilot_size(1000, top, 0), 1000u);  // degree + 2 saturates
}

struct PlanCase {
  std::string name;
  double start;
  double scale;
};

std::ostream& operator<<(std::ostream& os, const PlanCase& c) { return os << c.name; }

class AdditivePlan : public testing::TestWithParam<PlanCase> {};

// The schedule's scale comes from the start value; a non-finite start gives the neutral 1, so
// every epoch has a finite positive temperature (an infinite scale would make the ratio NaN).
TEST_P(AdditivePlan, ScaleAndTemperatures) {
  const PlanCase& c = GetParam();
  const detail::EpochPlan plan = detail::plan_epochs(744, 40, c.start);
  EXPECT_EQ(plan.epochs, 40u);
  EXPECT_EQ(plan.per_epoch, 18u);
  EXPECT_EQ(plan.last, 39.0);
  EXPECT_EQ(plan.scale, c.scale);
  EXPECT_EQ(plan.temperature(0), c.scale);
  EXPECT_NEAR(plan.temperature(39), 0.001 * c.scale, 1e-15 * c.scale);
  for (std::uint64_t k = 1; k < 40; ++k) {
    EXPECT_LT(plan.temperature(k), plan.temperature(k - 1));
    EXPECT_GT(plan.temperature(k), 0.0);
  }
  EXPECT_EQ(plan.local_scale(0), 1.0);
  EXPECT_NEAR(plan.local_scale(39), 0.2, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AdditivePlan,
    testing::Values(PlanCase{"finite_large", -25.0, 25.0}, PlanCase{"finite_small", 0.25, 1.0},
                    PlanCase{"nan", kNan, 1.0}, PlanCase{"plus_inf", kInf, 1.0},
                    PlanCase{"minus_inf", -kInf, 1.0}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(AdditiveIndependence, SingleEpochRunsAtTheScaleWithFullSteps) {
  for (std::uint64_t n_epochs : {std::uint64_t{0}, std::uint64_t{1}}) {
    const detail::EpochPlan plan = detail::plan_epochs(90, n_epochs, 3.0);
    EXPECT_EQ(plan.epochs, 1u);
    EXPECT_EQ(plan.per_epoch, 90u);
    EXPECT_EQ(plan.temperature(0), 3.0);
    EXPECT_EQ(plan.local_scale(0), 1.0);
  }
}

// ----- draw order and the surrogate -----

// The pilot is the uniform design of the run's generator, and the first epoch's list is the
// surrogate's 14 draws at T_0 followed by 4 local steps from the start point, all built before
// anything is evaluated. A NaN pilot value neither becomes the start nor keeps the surrogate from
// being fitted on the other rows.
TEST(AdditiveIndependence, FirstEpochFollowsTheFittedSurrogate) {
  const std::size_t d = 4;
  const orvek::Bounds box(V(d, -1.5), V(d, 1.5), 1e-9);
  auto calls = std::make_shared<std::size_t>(0);
  const CountingObjective f{box, [calls](std::span<const double> x) {
                              return (*calls)++ == 0 ? kNan : two_wells(x);
                            }};
  const std::uint64_t seed = 12345;
  const auto r = run_defaults(f, 1000, seed);
  ASSERT_EQ(r.n_evals, 976u);
  EXPECT_TRUE(std::isfinite(r.best_val));

  orvek::Rng rng(seed);
  orvek::Matrix pilot(kPilot, d);
  std::vector<double> y(kPilot);
  for (std::size_t i = 0; i < kPilot; ++i) {
    for (std::size_t k = 0; k < d; ++k)
      pilot(i, k) = box.low[k] + orvek::uniform01(rng) * (box.high[k] - box.low[k]);
    ASSERT_TRUE(sa_test::same_bits((*f.calls)[i], V(pilot.row(i).begin(), pilot.row(i).end())))
        << "pilot row " << i;
    y[i] = i == 0 ? kNan : two_wells(pilot.row(i));
  }
  const auto model = orvek::additive::AdditiveSurrogate::fit(pilot, y, box.clone(), kDegree);
  ASSERT_TRUE(model.has_model);
  EXPECT_EQ(model.n_fitted, kPilot - 1);

  std::size_t b = 1;
  for (std::size_t i = 2; i < kPilot; ++i)
    if (y[i] < y[b]) b = i;
  const double t0 = std::fmax(std::fabs(y[b]), 1.0);
  const orvek::Matrix global = model.sample(14, kGridM, rng, t0);
  for (std::size_t i = 0; i < 14; ++i)
    EXPECT_TRUE(sa_test::same_bits((*f.calls)[kPilot + i],
                                   V(global.row(i).begin(), global.row(i).end())))
        << "surrogate proposal " << i;
  for (std::size_t i = 0; i < 4; ++i) {
    V expected(d);
    for (std::size_t k = 0; k < d; ++k) {
      const double z = orvek::standard_normal(rng);
      expected[k] = std::fmin(std::fmax(pilot(b, k) + (z * (0.1 * 3.0)) * 1.0, -1.5), 1.5);
    }
    EXPECT_TRUE(sa_test::same_bits((*f.calls)[kPilot + 14 + i], expected)) << "local step " << i;
  }
}

// On a separable multimodal function the surrogate's draws find far better points than uniform
// sampling with the same budget.
TEST(AdditiveIndependence, BeatsUniformSearchOnASeparableFunction) {
  const std::size_t d = 20;
  const std::uint64_t budget = 5000;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const CountingObjective f = styblinski_tang_objective(d);
    const auto r = run_defaults(f, budget, seed);
    EXPECT_EQ(r.n_evals, f.n_evals());
    EXPECT_EQ(styblinski_tang(r.best_pos), r.best_val);

    orvek::Rng rng(seed ^ 0xABCDEF);
    double uniform_best = kInf;
    for (std::uint64_t i = 0; i < budget; ++i) {
      const V x = f.box.sample_uniform(rng);
      uniform_best = std::fmin(uniform_best, styblinski_tang(x));
    }
    EXPECT_LT(r.best_val, 0.1 * uniform_best) << "seed " << seed;
  }
}

TEST(AdditiveIndependence, SameSeedSameRun) {
  auto run = [](std::uint64_t seed) {
    const CountingObjective f = styblinski_tang_objective(5);
    auto r = additive_independence_sa(f, 700, seed, 6, 33, 0.3, 25, 120);
    return std::make_pair(r, *f.calls);
  };
  const auto [a, calls_a] = run(99);
  const auto [b, calls_b] = run(99);
  EXPECT_TRUE(sa_test::same_bits(a.best_pos, b.best_pos));
  EXPECT_TRUE(sa_test::same_bits(a.best_val, b.best_val));
  EXPECT_EQ(a.n_evals, b.n_evals);
  ASSERT_EQ(calls_a.size(), calls_b.size());
  for (std::size_t i = 0; i < calls_a.size(); ++i)
    ASSERT_TRUE(sa_test::same_bits(calls_a[i], calls_b[i])) << "call " << i;
  const auto [c, calls_c] = run(100);
  EXPECT_FALSE(sa_test::same_bits(calls_a.front(), calls_c.front()));
}

// ----- degenerate values and boxes -----

TEST(AdditiveIndependence, NanStartGivesWayToTheFirstNumber) {
  // Every pilot row but the last fails with NaN; the last is the start and the best.
  const std::uint64_t budget = 10;  // the pilot takes it all
  auto calls = std::make_shared<std::size_t>(0);
  const CountingObjective f{orvek::Bounds(V(2, 0.0), V(2, 1.0), 1e-9),
                            [calls](std::span<const double>) {
                              return ++*calls < 10 ? kNan : 4.0;
                            }};
  const auto r = run_defaults(f, budget, 3);
  EXPECT_EQ(r.best_val, 4.0);
  EXPECT_EQ(r.best_pos, f.calls->back());
}

TEST(AdditiveIndependence, InfinitePilotStillRunsTheChain) {
  // Every pilot evaluation fails (+inf): the surrogate has nothing to fit and draws uniformly,
  // and the chain, at finite temperatures, still finds the chain's finite values.
  auto calls = std::make_shared<std::size_t>(0);
  const CountingObjective f{orvek::Bounds(V(3, -1.0), V(3, 1.0), 1e-9),
                            [calls](std::span<const double> x) {
                              return (*calls)++ < 256 ? kInf : two_wells(x);
                            }};
  const auto r = run_defaults(f, 1000, 5);
  EXPECT_EQ(r.n_evals, 976u);
  EXPECT_TRUE(std::isfinite(r.best_val));
  EXPECT_EQ(two_wells(r.best_pos), r.best_val);
}

TEST(AdditiveIndependence, EqualPilotValuesKeepTheEarliestRow) {
  const CountingObjective f{orvek::Bounds(V(2, 0.0), V(2, 1.0), 1e-9),
                            [](std::span<const double>) { return 2.0; }};
  const auto r = run_defaults(f, 400, 11);
  EXPECT_EQ(r.n_evals, 200u + 40u * 5u);
  EXPECT_EQ(r.best_val, 2.0);
  EXPECT_EQ(r.best_pos, f.calls->front());
}

TEST(AdditiveIndependence, ZeroWidthCoordinateNeverMoves) {
  const CountingObjective f{orvek::Bounds(V{-1.0, 0.5, -1.0}, V{1.0, 0.5, 1.0}, 1e-9), two_wells};
  const auto r = additive_independence_sa(f, 600, 4, kDegree, kGridM, 0.5, 20, 100);
  EXPECT_EQ(r.n_evals, 600u);
  for (const V& p : *f.calls) ASSERT_EQ(p[1], 0.5);
}

// ----- failures -----

TEST(AdditiveIndependence, Errors) {
  const CountingObjective f = styblinski_tang_objective(2);
  EXPECT_PANIC(additive_independence_sa(f, 0, 1, kDegree, kGridM, kLocalFrac, kEpochs, kPilot),
               "max_fevals must be positive");
  EXPECT_EQ(f.n_evals(), 0u);
  // Degree 0 fails at the fit, after the pilot (50 rows of a budget of 100) ...
  EXPECT_PANIC(additive_independence_sa(f, 100, 1, 0, kGridM, kLocalFrac, kEpochs, kPilot),
               "degree must be at least 1");
  EXPECT_EQ(f.n_evals(), 50u);
  // ... and never when the pilot takes the whole budget.
  EXPECT_EQ(additive_independence_sa(f, 2, 1, 0, kGridM, kLocalFrac, kEpochs, kPilot).n_evals, 2u);

  const CountingObjective crossed{orvek::Bounds(V{0.0, 1.0}, V{1.0, 0.0}, 1e-9), two_wells};
  EXPECT_PANIC(run_defaults(crossed, 1000, 1), "clamp with crossed or NaN limits");
}

// Sizes from user input that no memory can hold end the call with std::bad_alloc.
TEST(AdditiveIndependence, OversizedRequestsFailBeforeAnyEvaluation) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const CountingObjective f = styblinski_tang_objective(2);
  // A pilot of 2^62 rows of two coordinates; a grid of 2^62 points per axis.
  EXPECT_THROW(additive_independence_sa(f, top, 1, kDegree, kGridM, kLocalFrac, kEpochs,
                                        std::uint64_t{1} << 62),
               orvek::MemoryTooLarge);
  EXPECT_THROW(additive_independence_sa(f, 300, 1, kDegree, std::uint64_t{1} << 62, kLocalFrac,
                                        kEpochs, 0),
               orvek::MemoryTooLarge);
  EXPECT_EQ(f.n_evals(), 0u);
}

// One epoch holding the whole chain budget (2^64 - 11 proposals) is drawn block by block: the
// evaluations start, and the run is ended from inside the objective, not by an allocation. (No
// local steps: their draws are skipped one by one, which for this budget would never end.)
TEST(AdditiveIndependence, AnEpochOfTheWholeBudgetIsEvaluatedBlockByBlock) {
  struct Enough {};
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  auto calls = std::make_shared<std::uint64_t>(0);
  const CountingObjective f{orvek::Bounds(V(2, 0.0), V(2, 1.0), 1e-9),
                            [calls](std::span<const double> x) {
                              if (++*calls == 600000) throw Enough{};
                              return two_wells(x);
                            }};
  EXPECT_THROW(additive_independence_sa(f, top, 1, kDegree, kGridM, 0.0, 1, 0), Enough);
}

TEST(AdditiveIndependence, EpochSizesCapLocalStepsAtTheRemainingBudget) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  auto sizes = detail::epoch_sizes(1000, 18, 0.2);
  EXPECT_EQ(sizes.global, 14u);
  EXPECT_EQ(sizes.local, 4u);
  sizes = detail::epoch_sizes(5, 18, 0.5);  // n_k = 5, 2.5 rounds away from zero
  EXPECT_EQ(sizes.global, 2u);
  EXPECT_EQ(sizes.local, 3u);
  sizes = detail::epoch_sizes(50, 2, 3.0);
  EXPECT_EQ(sizes.global, 0u);
  EXPECT_EQ(sizes.local, 6u);
  sizes = detail::epoch_sizes(4, 2, 3.0);
  EXPECT_EQ(sizes.local, 4u);
  sizes = detail::epoch_sizes(top, top, kInf);
  EXPECT_EQ(sizes.global, 0u);
  EXPECT_EQ(sizes.local, top);
  sizes = detail::epoch_sizes(90, 2, kInf);
  EXPECT_EQ(sizes.local, 90u);
  sizes = detail::epoch_sizes(10, 10, kNan);
  EXPECT_EQ(sizes.global, 10u);
  EXPECT_EQ(sizes.local, 0u);
}

}  // namespace
