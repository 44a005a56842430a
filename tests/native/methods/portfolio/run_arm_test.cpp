#include "methods/portfolio/run_arm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <tuple>
#include <vector>

#include "additive.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "engine/movekernel.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "pointset.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
namespace ad = tamsel::methods::portfolio::detail;
namespace lp = tamsel::methods::local_polish;
using pf::Arm;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A rugged bowl: sum of x^2 + 2 (1 - cos 3x), many local minima around the global one at 0.
double rugged(const V& x) {
  double s = 0.0;
  for (double e : x) s += e * e + 2.0 * (1.0 - std::cos(3.0 * e));
  return s;
}
V rugged_grad(const V& x) {
  V g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * x[i] + 6.0 * std::sin(3.0 * x[i]);
  return g;
}

// One portfolio run's worth of arm plumbing over a recording objective and gradient.
struct Bench {
  FnObjective f;
  FnGradient g;
  pf::BudgetLedger ledger;
  pf::BudgetedObjective<FnObjective> obj{f, ledger};
  pf::BudgetedGradient<FnGradient> grad{g, ledger};
  pf::ArmStates states;
  orvek::Rng rng;
  std::uint64_t budget;

  Bench(orvek::Bounds box, std::uint64_t budget_, std::uint64_t seed,
        std::function<double(const V&)> fn = rugged, std::function<V(const V&)> gr = rugged_grad)
      : f(std::move(box), std::move(fn)), g(std::move(gr)), ledger(budget_, f.box.dims), rng(seed),
        budget(budget_) {}
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // The scheduler's frame: cap at used + slice (or `cap`), one run_arm call, cap back at the budget.
  void pull(Arm arm, std::uint64_t slice, bool with_gradient = true,
            std::optional<std::uint64_t> cap = std::nullopt) {
    ledger.set_cap(cap ? *cap : std::min(budget, ledger.used() + slice));
    pf::run_arm(arm, obj, with_gradient ? &grad : nullptr, ledger, states, rng, slice, budget);
    ledger.set_cap(budget);
  }

  // The opening of a pull made by hand on a twin bench: the call seed the next pull would get.
  std::uint64_t open_call() { return pf::begin_arm_call(f.box, states, rng).seed; }

  // n evaluations at uniform points of the box, drawn from their own generator.
  void fill_archive(std::size_t n, std::uint64_t seed) {
    orvek::Rng r(seed);
    for (std::size_t i = 0; i < n; ++i) obj.eval(f.box.sample_uniform(r));
  }

  std::size_t archive_rows() const { return ledger.archive_rows(); }
  V archive_values() const {
    return ledger.read([](const pf::LedgerInner& in) {
      V out;
      for (std::size_t r = 0; r < in.rows(); ++r) out.push_back(in.value(r));
      return out;
    });
  }
};

constexpr Arm kOwnArms[] = {Arm::Explore, Arm::Shift, Arm::Hop,    Arm::Surrogate,
                            Arm::De,      Arm::Gle,   Arm::TrPoll, Arm::Gsa};

// ------------------------------------------------------------------------------------------------
// The dispatcher's frame.

TEST(RunArm, EveryCallTakesOneDrawAndOneCountWhetherOrNotItWorks) {
  // Pulls that do no work: arms without a gradient they need, with too small a slice, with nothing
  // archived, or below the dimension they need. None evaluates, and the generator stays one draw
  // per call ahead of its twin.
  struct Idle {
    Arm arm;
    std::uint64_t slice;
    bool with_gradient;
  };
  const Idle idle[] = {
      {Arm::Explore, 7, false}, {Arm::Explore, 7, true}, {Arm::Shift, 40, false},
      {Arm::Shift, 40, true},  // empty archive: no elite point
      {Arm::Hop, 40, false},    {Arm::Surrogate, 40, true},  // empty archive
      {Arm::Gle, 200, false},   {Arm::TrPoll, 7, true},  {Arm::Gsa, 7, true},
      {Arm::Hmc, 40, false},    {Arm::Reduced, 40, true},  // dim 3 has no subspace to reduce to
  };
  Bench b(test_objectives::cube(3, -2.0, 2.0), 10000, 11);
  orvek::Rng twin(11);
  std::uint64_t k = 0;
  for (const Idle& c : idle) {
    b.pull(c.arm, c.slice, c.with_gradient);
    ++k;
    EXPECT_EQ(b.states.call_counter, k);
    twin.next_u64();
    EXPECT_TRUE(b.f.calls.empty()) << pf::arm_name(c.arm);
  }
  EXPECT_EQ(b.rng.next_u64(), twin.next_u64());
  EXPECT_FALSE(b.states.hop || b.states.de || b.states.gsa || b.states.pilot);
  EXPECT_EQ(b.states.cooling_pulls, 0u);
  EXPECT_FALSE(b.states.deferred_credit);
}

TEST(RunArm, ArmsEightToFifteenRunTheirOwnPull) {
  // Each pull through the dispatcher makes exactly the calls of a twin bench that opens the call by
  // hand and runs the arm directly.
  using Fn = void (*)(const pf::ArmContext<FnObjective, pf::BudgetedGradient<FnGradient>>&);
  const std::pair<Arm, Fn> arms[] = {
      {Arm::Variant, pf::run_variant_arm}, {Arm::Pt, pf::run_pt_arm},
      {Arm::Hmc, pf::run_hmc_arm},         {Arm::Reduced, pf::run_reduced_arm},
      {Arm::Metad, pf::run_metad_arm},     {Arm::Tps, pf::run_tps_arm},
      {Arm::AmSa, pf::run_am_sa_arm},      {Arm::DmcPop, pf::run_dmc_pop_arm},
  };
  for (const auto& [arm, fn] : arms) {
    Bench b(test_objectives::cube(10, -2.0, 2.0), 5000, 21);
    Bench twin(test_objectives::cube(10, -2.0, 2.0), 5000, 21);
    b.fill_archive(40, 5);
    twin.fill_archive(40, 5);
    b.pull(arm, 120);
    twin.ledger.set_cap(std::min(twin.budget, twin.ledger.used() + 120));
    const pf::ArmContext<FnObjective, pf::BudgetedGradient<FnGradient>> ctx{
        twin.obj,   &twin.grad, twin.ledger, twin.states, twin.rng,
        120,        twin.budget, pf::begin_arm_call(twin.f.box, twin.states, twin.rng)};
    fn(ctx);
    EXPECT_GT(b.f.calls.size(), 40u) << pf::arm_name(arm);
    EXPECT_EQ(b.f.calls, twin.f.calls) << pf::arm_name(arm);
    EXPECT_EQ(b.archive_values(), twin.archive_values()) << pf::arm_name(arm);
  }
}

TEST(RunArm, AValueOutsideTheSixteenArmsPanics) {
  Bench b(test_objectives::cube(2, 0.0, 1.0), 100, 1);
  EXPECT_PANIC(b.pull(static_cast<Arm>(16), 10), "arm out of range");
  EXPECT_EQ(b.states.call_counter, 1u);
}

class OwnArm : public ::testing::TestWithParam<Arm> {};

TEST_P(OwnArm, ASpentLedgerChangesNoBestAndCallsNoUserFunction) {
  Bench b(test_objectives::cube(3, -2.0, 2.0), 5000, 3);
  b.fill_archive(40, 9);  // enough rows for the surrogate, an elite point for shift
  b.states.pilot = pf::PilotFit{V{0.5, 0.5, 0.5}, {1.0, 0.3, 2.0, 0.5, 0.5, 0.5, 1.0}};
  const std::size_t calls = b.f.calls.size();
  const double best = b.ledger.best();
  const std::uint64_t used = b.ledger.used();
  const std::size_t rows = b.archive_rows();
  for (int pull = 0; pull < 3; ++pull) b.pull(GetParam(), 200, true, used);
  EXPECT_EQ(b.f.calls.size(), calls);
  EXPECT_TRUE(b.g.calls.empty());
  EXPECT_EQ(b.ledger.best(), best);
  EXPECT_EQ(b.ledger.used(), used);
  EXPECT_EQ(b.archive_rows(), rows);
}

// Same seed, same pulls: the same calls, archive and arm state; and no pull spends more than the
// cap it was given.
TEST_P(OwnArm, SameSeedSameRunAndNeverBeyondTheCap) {
  for (const bool with_gradient : {true, false}) {
    auto run = [&](Bench& b) {
      b.fill_archive(30, 4);
      const std::uint64_t slices[] = {8, 40, 13, 120, 9, 64};
      for (const std::uint64_t slice : slices) {
        const std::uint64_t before = b.ledger.used();
        b.pull(GetParam(), slice, with_gradient);
        EXPECT_LE(b.ledger.used() - before, slice);
        EXPECT_EQ(b.ledger.used(), b.ledger.n_evals() + b.ledger.n_grads());
      }
    };
    Bench a(test_objectives::cube(3, -2.0, 3.0), 100000, 77);
    Bench c(test_objectives::cube(3, -2.0, 3.0), 100000, 77);
    run(a);
    run(c);
    EXPECT_EQ(a.f.calls, c.f.calls);
    EXPECT_EQ(a.g.calls, c.g.calls);
    EXPECT_EQ(a.archive_values(), c.archive_values());
    EXPECT_EQ(a.rng.next_u64(), c.rng.next_u64());
    EXPECT_EQ(a.states.cooling_pulls, c.states.cooling_pulls);
    EXPECT_EQ(a.states.basins.registrations, c.states.basins.registrations);
    EXPECT_EQ(a.states.hop.has_value(), c.states.hop.has_value());
    if (a.states.hop) {
      EXPECT_EQ(a.states.hop->point, c.states.hop->point);
      EXPECT_EQ(a.states.hop->step, c.states.hop->step);
    }
    EXPECT_EQ(a.states.de.has_value(), c.states.de.has_value());
    if (a.states.de) {
      EXPECT_EQ(a.states.de->values, c.states.de->values);
    }
    EXPECT_EQ(a.states.gsa.has_value(), c.states.gsa.has_value());
    if (a.states.gsa) {
      EXPECT_EQ(a.states.gsa->chains, c.states.gsa->chains);
    }
    EXPECT_EQ(a.states.pilot.has_value(), c.states.pilot.has_value());
    // Arms 0-7 never touch the scheduler's credit flag.
    EXPECT_FALSE(a.states.deferred_credit);
    // Work was done (with a gradient, every arm of this family has something to do).
    if (with_gradient) {
      EXPECT_GT(a.f.calls.size(), 30u) << pf::arm_name(GetParam());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arms0To7, OwnArm, ::testing::ValuesIn(kOwnArms),
                         [](const ::testing::TestParamInfo<Arm>& info) {
                           return std::string(pf::arm_name(info.param));
                         });

// ------------------------------------------------------------------------------------------------
// Explore.

TEST(ExploreArm, PlanBySliceDimensionAndGradient) {
  using Kind = ad::ExplorePlan::Kind;
  struct Case {
    std::uint64_t slice;
    std::size_t dim;
    bool gradient;
    Kind kind;
    std::uint64_t n_starts, per_start, n_chains;
  };
  const Case cases[] = {
      {8, 3, true, Kind::MultistartPolish, 4, 2, 0},  // rest 4: per-start limit 2
      {7, 3, true, Kind::Nothing, 0, 0, 0},           // rest 3: the gradient-free branch idles
      {30, 3, true, Kind::MultistartPolish, 10, 10, 0},
      {200, 3, false, Kind::GsaSearch, 0, 0, 12},     // min(max(25, 2), 12)
      {12, 3, false, Kind::GsaSearch, 0, 0, 2},
      {7, 3, false, Kind::Nothing, 0, 0, 0},
      {8, 1, false, Kind::GsaSearch, 0, 0, 2},
      {400, 1, false, Kind::GsaSearch, 0, 0, 4},      // 4 max(dim, 1)
  };
  for (const Case& c : cases) {
    const ad::ExplorePlan p = ad::explore_plan(c.slice, c.dim, c.gradient);
    EXPECT_EQ(p.kind, c.kind) << c.slice;
    EXPECT_EQ(p.n_starts, c.n_starts) << c.slice;
    EXPECT_EQ(p.fevals_per_start, c.per_start) << c.slice;
    EXPECT_EQ(p.n_chains, c.n_chains) << c.slice;
  }
}

TEST(ExploreArm, RunsTheMultistartWithTheCallSeedAndRegistersItsBest) {
  Bench arm(test_objectives::cube(3, -2.0, 2.0), 1000, 5);
  Bench twin(test_objectives::cube(3, -2.0, 2.0), 1000, 5);
  arm.pull(Arm::Explore, 8);

  twin.ledger.set_cap(8);
  const std::uint64_t seed = twin.open_call();
  const lp::QmcPolishResult r =
      lp::qmc_projected_gradient_polish(twin.obj, twin.grad, 4, 2, seed, 1.0, 1e-8, 1);
  EXPECT_EQ(arm.f.calls, twin.f.calls);
  EXPECT_EQ(arm.g.calls, twin.g.calls);
  ASSERT_EQ(arm.states.basins.entries.size(), 1u);
  EXPECT_EQ(arm.states.basins.registrations, 1u);
  EXPECT_EQ(arm.states.basins.entries[0].centre, r.best_pos);
  EXPECT_EQ(arm.states.basins.entries[0].best, r.best_val);
}

TEST(ExploreArm, WithoutAGradientRunsTheGsaSearchWithItsChainCount) {
  // Slice 200 in three dimensions: twelve chains.
  Bench arm(test_objectives::cube(3, -2.0, 2.0), 1000, 6);
  Bench twin(test_objectives::cube(3, -2.0, 2.0), 1000, 6);
  arm.pull(Arm::Explore, 200, false);

  twin.ledger.set_cap(200);
  const std::uint64_t seed = twin.open_call();
  const lp::QmcPolishResult r = lp::qmc_gsa_global_search(twin.obj, 200, seed, 12, 1.0, 2.62, 1.7);
  EXPECT_EQ(arm.f.calls, twin.f.calls);
  EXPECT_EQ(r.n_starts, 12u);
  ASSERT_EQ(arm.states.basins.entries.size(), 1u);
  EXPECT_EQ(arm.states.basins.entries[0].best, r.best_val);
}

TEST(ExploreArm, ANonFiniteBestRegistersNothing) {
  Bench b(test_objectives::cube(2, -1.0, 1.0), 1000, 8, [](const V&) { return kNan; });
  b.pull(Arm::Explore, 16, false);
  EXPECT_FALSE(b.f.calls.empty());
  EXPECT_EQ(b.states.basins.registrations, 0u);
  EXPECT_TRUE(b.states.basins.entries.empty());
}

// ------------------------------------------------------------------------------------------------
// Shift and trust-region poll.

TEST(ShiftArm, PolishesFromTheEliteArchivedPoint) {
  Bench arm(test_objectives::cube(2, -2.0, 2.0), 1000, 12);
  Bench twin(test_objectives::cube(2, -2.0, 2.0), 1000, 12);
  arm.fill_archive(10, 3);
  twin.fill_archive(10, 3);
  const std::size_t before = arm.f.calls.size();
  arm.pull(Arm::Shift, 9);

  const std::optional<V> anchor = pf::elite_archive_anchor(twin.ledger, twin.f.box);
  ASSERT_TRUE(anchor);
  twin.ledger.set_cap(twin.ledger.used() + 9);
  twin.open_call();
  lp::projected_gradient_polish(twin.obj, twin.grad, *anchor, 4, 1.0, 1e-12);  // max(9 / 2, 2)
  EXPECT_EQ(arm.f.calls, twin.f.calls);
  EXPECT_EQ(arm.g.calls, twin.g.calls);
  EXPECT_EQ(arm.f.calls[before], tamsel::movekernel::reflect_into_box(*anchor, arm.f.box));
}

TEST(ShiftArm, NothingWhenNoArchivedValueIsFinite) {
  int n = 0;
  Bench b(test_objectives::cube(2, -2.0, 2.0), 1000, 12,
          [&](const V&) { return (n++ % 2 == 0) ? kInf : kNan; });
  b.fill_archive(6, 1);
  EXPECT_EQ(b.archive_rows(), 0u);
  b.pull(Arm::Shift, 40);
  EXPECT_EQ(b.f.calls.size(), 6u);
  EXPECT_TRUE(b.g.calls.empty());
}

TEST(TrPollArm, PollsThreeLevelsAroundTheIncumbentFromSliceEight) {
  Bench arm(test_objectives::cube(3, -2.0, 2.0), 1000, 14);
  Bench twin(test_objectives::cube(3, -2.0, 2.0), 1000, 14);
  arm.fill_archive(5, 2);
  twin.fill_archive(5, 2);
  arm.pull(Arm::TrPoll, 7);
  EXPECT_EQ(arm.f.calls.size(), 5u);
  arm.pull(Arm::TrPoll, 8);

  twin.open_call();  // the idle pull's draw
  twin.ledger.set_cap(twin.ledger.used() + 8);
  const std::uint64_t seed = twin.open_call();
  lp::qmc_trust_region_poll(twin.obj, twin.ledger.incumbent(twin.f.box), 8, seed, 0.0, 3, 0);
  EXPECT_EQ(arm.f.calls, twin.f.calls);
  EXPECT_EQ(arm.f.calls.size(), 13u);
  EXPECT_TRUE(arm.g.calls.empty());
}

// ------------------------------------------------------------------------------------------------
// Hop.

TEST(HopArm, PolishLimits) {
  EXPECT_EQ(ad::hop_polish_limit(5, true), 4u);   // max(3, 4)
  EXPECT_EQ(ad::hop_polish_limit(20, true), 18u);
  EXPECT_EQ(ad::hop_polish_limit(1, true), 4u);   // slice - 2 taken as 0
  EXPECT_EQ(ad::hop_polish_limit(9, false), 4u);
  EXPECT_EQ(ad::hop_polish_limit(20, false), 10u);
  EXPECT_EQ(ad::hop_temperature(3.0, 0), 3.0 * 0.6931471805599453 / std::log(2.0));
  EXPECT_EQ(ad::hop_temperature(1e-20, 5), 1e-9);
}

// The first hop by hand on the twin: kick from the incumbent, reflect, polish with `limit`. A
// width that is not positive counts as 1 and one beyond the doubles as the largest double; a
// kicked coordinate beyond them is the mirror image of the value it stands for (formed scaled),
// and `beyond` counts those.
lp::PolishResult first_hop_by_hand(Bench& twin, std::uint64_t slice, std::uint64_t limit,
                                   double step, int* beyond = nullptr) {
  twin.ledger.set_cap(twin.ledger.used() + slice);
  twin.open_call();
  const orvek::Bounds& box = twin.f.box;
  V y = twin.ledger.incumbent(box);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double width = orvek::finite_width(box.low[i], box.high[i]);
    const double w = width > 0.0 ? width : 1.0;
    const double z = orvek::standard_normal(twin.rng);
    const double kicked = y[i] + z * w * step;
    if (std::isfinite(kicked)) {
      y[i] = kicked;
      continue;
    }
    if (beyond != nullptr) ++*beyond;
    y[i] = tamsel::movekernel::reflect_step(y[i], w * step, z, box.low[i], box.high[i]);
  }
  y = tamsel::movekernel::reflect_into_box(y, box);
  return lp::projected_gradient_polish(twin.obj, twin.grad, y, limit, 1.0, 1e-8);
}

TEST(HopArm, FirstPullKicksTheIncumbentAndPolishesWithTheSliceLimit) {
  for (const bool favours_hop : {false, true}) {
    const std::uint64_t slice = 20;
    Bench arm(test_objectives::cube(2, -3.0, 3.0), 1000, 21, test_objectives::rosenbrock,
              test_objectives::rosenbrock_grad);
    Bench twin(test_objectives::cube(2, -3.0, 3.0), 1000, 21, test_objectives::rosenbrock,
               test_objectives::rosenbrock_grad);
    arm.fill_archive(4, 5);
    twin.fill_archive(4, 5);
    arm.states.probe_favours_hop = favours_hop;
    const double best_before = arm.ledger.best();
    arm.pull(Arm::Hop, slice);

    const lp::PolishResult r = first_hop_by_hand(twin, slice, favours_hop ? 18 : 10, 0.25);
    EXPECT_EQ(arm.f.calls, twin.f.calls);
    EXPECT_EQ(arm.g.calls, twin.g.calls);
    ASSERT_TRUE(arm.states.hop);
    const pf::HopState& hop = *arm.states.hop;
    EXPECT_EQ(hop.pulls, 1u);
    if (r.best_val < best_before) {  // accepted outright: the point moves and the step grows
      EXPECT_EQ(hop.point, r.best_pos);
      EXPECT_EQ(hop.value, r.best_val);
      EXPECT_EQ(hop.step, 0.25 * 1.3);
    } else {  // rejected, or accepted by Metropolis
      EXPECT_TRUE(hop.value == best_before || hop.value == r.best_val);
    }
  }
}

// On a box reaching the top of the doubles, from an incumbent near two faces, a kick of a quarter
// width (the largest double) often leaves the doubles; the whole hop, polish included, is the
// one replayed by hand, so the kicked coordinate is the mirror image, not the bound it passed.
TEST(HopArm, AKickBeyondTheDoublesIsMirroredIntoTheBox) {
  const double big = std::numeric_limits<double>::max();
  const auto bowl = [big](const V& x) {
    return (x[0] / big) * (x[0] / big) + (x[1] / big) * (x[1] / big);
  };
  const auto bowl_grad = [big](const V& x) {
    return V{2.0 * (x[0] / big) / big, 2.0 * (x[1] / big) / big};
  };
  int beyond = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    Bench arm(test_objectives::cube(2, -big, big), 1000, seed, bowl, bowl_grad);
    Bench twin(test_objectives::cube(2, -big, big), 1000, seed, bowl, bowl_grad);
    for (Bench* b : {&arm, &twin}) b->obj.eval(V{0.9 * big, -0.9 * big});
    arm.pull(Arm::Hop, 20);
    first_hop_by_hand(twin, 20, 10, 0.25, &beyond);
    ASSERT_GE(arm.f.calls.size(), 2u);  // the incumbent, then the polish from the kicked point
    EXPECT_EQ(arm.f.calls, twin.f.calls) << seed;
  }
  EXPECT_GT(beyond, 0);
}

TEST(HopArm, FewerThanFourUnitsLeftKeepsThePointAndDrawsNothing) {
  Bench b(test_objectives::cube(2, -3.0, 3.0), 1000, 22);
  b.fill_archive(6, 8);
  const V incumbent = b.ledger.incumbent(b.f.box);
  orvek::Rng twin(22);
  b.pull(Arm::Hop, 40, true, b.ledger.used() + 3);
  twin.next_u64();
  EXPECT_EQ(b.rng.next_u64(), twin.next_u64());
  EXPECT_EQ(b.f.calls.size(), 6u);
  ASSERT_TRUE(b.states.hop);
  EXPECT_EQ(b.states.hop->point, incumbent);
  EXPECT_EQ(b.states.hop->value, b.ledger.best());  // +inf lowered to the ledger's best
  EXPECT_EQ(b.states.hop->step, 0.25);
  EXPECT_EQ(b.states.hop->pulls, 1u);
}

TEST(HopArm, ARejectedHopShrinksTheStepAndKeepsThePoint) {
  // A polish that finds nothing finite (every value NaN) is a rejection.
  Bench b(test_objectives::cube(2, -3.0, 3.0), 1000, 23, [](const V&) { return kNan; });
  for (int i = 0; i < 3; ++i) b.pull(Arm::Hop, 20);
  ASSERT_TRUE(b.states.hop);
  EXPECT_EQ(b.states.hop->point, (V{0.0, 0.0}));  // the box centre: nothing was ever recorded
  EXPECT_EQ(b.states.hop->step, 0.25 * 0.75 * 0.75 * 0.75);
  EXPECT_EQ(b.states.hop->value, kInf);
  EXPECT_EQ(b.states.hop->pulls, 3u);
}

TEST(HopArm, AZeroWidthAxisStaysOnItsValue) {
  Bench b(orvek::Bounds(V{-1.0, 0.5}, V{1.0, 0.5}, 0.0), 1000, 24);
  for (int i = 0; i < 4; ++i) b.pull(Arm::Hop, 16);
  ASSERT_FALSE(b.f.calls.empty());
  for (const V& x : b.f.calls) EXPECT_EQ(x[1], 0.5);
  EXPECT_EQ(b.states.hop->point->at(1), 0.5);
}

// ------------------------------------------------------------------------------------------------
// Surrogate.

TEST(SurrogateArm, Temperatures) {
  EXPECT_EQ(ad::surrogate_temperature(1.0, 3, 50, 100), 1.0 / 512.0);  // 0.5^(3 + 6)
  EXPECT_EQ(ad::surrogate_temperature(1.0, 0, 0, 100), 1.0);
  EXPECT_EQ(ad::surrogate_temperature(1e-6, 40, 0, 100), 1e-12);     // the floor
  EXPECT_EQ(ad::surrogate_temperature(8.0, 0, 99, 100), 8.0 / 2048.0);  // trunc(11.88) = 11
  EXPECT_EQ(ad::surrogate_temperature(2.0, 0, 0, 0), 2.0);            // 0 / 0: NaN counts as 0
  EXPECT_EQ(ad::surrogate_temperature(2.0, 0, 5, 0), 1e-12);          // saturated exponent
  EXPECT_EQ(ad::surrogate_temperature(2.0, std::numeric_limits<std::uint64_t>::max(), 5, 10), 1e-12);
  EXPECT_EQ(ad::surrogate_min_rows(2), 10u);
  EXPECT_EQ(ad::surrogate_min_rows(5), 20u);
}

TEST(SurrogateArm, NeedsMaxOfFourDimAndTenFiniteRows) {
  struct Case {
    std::size_t dim, rows;
    bool runs;
  };
  for (const Case c : {Case{2, 9, false}, Case{2, 10, true}, Case{5, 19, false}, Case{5, 20, true}}) {
    Bench b(test_objectives::cube(c.dim, -1.0, 1.0), 1000, 31);
    b.fill_archive(c.rows, 6);
    b.pull(Arm::Surrogate, 24, false);
    EXPECT_EQ(b.states.cooling_pulls, c.runs ? 1u : 0u) << c.dim << " " << c.rows;
    EXPECT_EQ(b.f.calls.size(), c.runs ? c.rows + 24 : c.rows) << c.dim << " " << c.rows;
  }
  // Rows whose value is not finite are never archived, so they do not count.
  int n = 0;
  Bench b(test_objectives::cube(2, -1.0, 1.0), 1000, 31,
          [&](const V& x) { return (n++ % 3 == 0) ? kInf : test_objectives::sphere(x); });
  b.fill_archive(14, 6);
  EXPECT_EQ(b.archive_rows(), 9u);
  b.pull(Arm::Surrogate, 24);
  EXPECT_EQ(b.states.cooling_pulls, 0u);
}

TEST(SurrogateArm, ProbesTheFittedMinimumAndPolishesAProbeThatBeatsTheArchive) {
  constexpr std::size_t kRows = 200;
  constexpr std::uint64_t kFill = 2;
  for (const bool with_gradient : {false, true}) {
    const orvek::Bounds box(V{-1.0, 0.0}, V{2.0, 5.0}, 0.0);
    Bench arm(box.clone(), 1000, 32, test_objectives::sphere, test_objectives::sphere_grad);
    Bench twin(box.clone(), 1000, 32, test_objectives::sphere, test_objectives::sphere_grad);
    arm.fill_archive(kRows, kFill);
    twin.fill_archive(kRows, kFill);
    arm.pull(Arm::Surrogate, 40, with_gradient);

    // The probe by hand: the fit over the archive, one draw at 1e-15 after the call seed.
    twin.open_call();
    const auto [points, values] = twin.ledger.read([](const pf::LedgerInner& in) {
      V p, v;
      for (std::size_t r = 0; r < in.rows(); ++r) {
        const V x = in.point(r);
        p.insert(p.end(), x.begin(), x.end());
        v.push_back(in.value(r));
      }
      return std::pair(p, v);
    });
    const auto fit = orvek::additive::AdditiveSurrogate::fit(orvek::Matrix(kRows, 2, points), values,
                                                             box.clone(), 8);
    const V probe = box.clip(fit.sample(1, 65, twin.rng, 1e-15).row(0));
    ASSERT_GT(arm.f.calls.size(), kRows);
    EXPECT_EQ(arm.f.calls[kRows], tamsel::movekernel::reflect_into_box(probe, box));
    for (std::size_t i = kRows; i < arm.f.calls.size(); ++i) EXPECT_TRUE(box.contains(arm.f.calls[i]));
    EXPECT_EQ(arm.ledger.used(), kRows + 40);
    // A good fit's probe beats the archive, so with a gradient it is polished first.
    ASSERT_LT(test_objectives::sphere(arm.f.calls[kRows]), twin.ledger.best());
    if (with_gradient) {
      ASSERT_FALSE(arm.g.calls.empty());
      for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(arm.g.calls[0][k], probe[k], 1e-12);
    } else {
      EXPECT_EQ(arm.f.calls.size(), kRows + 40);
      EXPECT_TRUE(arm.g.calls.empty());
    }
  }
}

TEST(SurrogateArm, OsaDecisionsSampleTheProposalAgainAndCheckTheNoiseLevel) {
  Bench b(test_objectives::cube(2, -1.0, 1.0), 1000, 33, test_objectives::sphere);
  b.fill_archive(12, 3);
  b.states.noise_sigma = 0.5;
  b.pull(Arm::Surrogate, 30, false);
  EXPECT_EQ(b.states.cooling_pulls, 1u);
  EXPECT_EQ(b.ledger.used(), 42u);  // every sample is a charged evaluation
  // An OSA sample repeats its proposal's point.
  bool repeated = false;
  for (std::size_t i = 13; i + 1 < b.f.calls.size(); ++i) repeated |= b.f.calls[i] == b.f.calls[i + 1];
  EXPECT_TRUE(repeated);

  for (const double bad : {0.0, -1.0, kInf, kNan}) {
    Bench c(test_objectives::cube(2, -1.0, 1.0), 1000, 33, test_objectives::sphere);
    c.fill_archive(12, 3);
    c.states.noise_sigma = bad;
    EXPECT_PANIC(c.pull(Arm::Surrogate, 30, false),
                 "noise_sigma must be positive and finite for OSA accept");
    EXPECT_EQ(c.f.calls.size(), 14u);  // the probe and the first proposal were evaluated
  }
}

// ------------------------------------------------------------------------------------------------
// De.

TEST(DeArm, PopulationSizes) {
  EXPECT_EQ(ad::de_population_size(2, 8), 8u);     // min(16, 8, 48)
  EXPECT_EQ(ad::de_population_size(2, 1), 4u);     // max(slice, 4)
  EXPECT_EQ(ad::de_population_size(2, 100), 16u);
  EXPECT_EQ(ad::de_population_size(7, 100), 28u);
  EXPECT_EQ(ad::de_population_size(30, 1000), 48u);
}

TEST(DeArm, TheFirstPullEvaluatesTheDesignAndRunsNoGeneration) {
  Bench b(test_objectives::cube(2, -2.0, 2.0), 1000, 41);
  Bench twin(test_objectives::cube(2, -2.0, 2.0), 1000, 41);
  b.pull(Arm::De, 8);
  const std::uint64_t seed = twin.open_call();
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(twin.f.box, 8, orvek::halton_skip(seed), seed);
  ASSERT_TRUE(b.states.de);
  ASSERT_EQ(b.states.de->population.size(), 8u);
  ASSERT_EQ(b.f.calls.size(), 8u);
  for (std::size_t r = 0; r < 8; ++r) {
    EXPECT_EQ(b.states.de->population[r], V(design.row(r).begin(), design.row(r).end()));
    EXPECT_EQ(b.states.de->values[r], rugged(b.f.calls[r]));
  }
  // Only the call seed was drawn.
  twin.open_call();
  b.open_call();
  EXPECT_EQ(b.rng.next_u64(), twin.rng.next_u64());
}

TEST(DeArm, FewerThanFourMembersLeaveNoPopulation) {
  Bench b(test_objectives::cube(2, -2.0, 2.0), 1000, 42);
  b.pull(Arm::De, 40, true, 3);
  EXPECT_EQ(b.f.calls.size(), 3u);
  EXPECT_FALSE(b.states.de);
  b.pull(Arm::De, 40);  // starts over
  ASSERT_TRUE(b.states.de);
  EXPECT_EQ(b.states.de->population.size(), 16u);
}

TEST(DeArm, ASliceOfTwoPopulationsAndThreeMakesTwoGenerationsAndThreeTargets) {
  // The ledger has room beyond the slice, so the trial count alone ends the pull. The twin replays
  // the draws: per generation F, per target r1, r2, jrand and one uniform per other coordinate.
  const std::size_t dim = 3;
  Bench b(test_objectives::cube(dim, -2.0, 2.0), 10000, 43);
  b.pull(Arm::De, 40);
  ASSERT_TRUE(b.states.de);
  const std::uint64_t np = b.states.de->population.size();
  EXPECT_EQ(np, 16u);
  const std::size_t first = b.f.calls.size();

  orvek::Rng twin = b.rng;
  b.pull(Arm::De, 2 * np + 3, false, 10000);
  EXPECT_EQ(b.f.calls.size() - first, 2 * np + 3);
  twin.next_u64();  // call seed
  for (std::uint64_t t = 0; t < 2 * np + 3; ++t) {
    if (t % np == 0) orvek::uniform01(twin);
    orvek::uniform_below(twin, np - 1);
    orvek::uniform_below(twin, np - 1);
    orvek::uniform_below(twin, dim);
    for (std::size_t k = 1; k < dim; ++k) orvek::uniform01(twin);
  }
  EXPECT_EQ(b.rng.next_u64(), twin.next_u64());
}

TEST(DeArm, GenerationsImproveTheBestMemberAndNeverTakeAnEqualValue) {
  Bench b(test_objectives::cube(3, -2.0, 2.0), 10000, 44);
  b.pull(Arm::De, 60);
  const double before = *std::min_element(b.states.de->values.begin(), b.states.de->values.end());
  for (int i = 0; i < 10; ++i) b.pull(Arm::De, 60, false);
  const double after = *std::min_element(b.states.de->values.begin(), b.states.de->values.end());
  EXPECT_LT(after, before);
  for (const V& x : b.states.de->population) EXPECT_TRUE(b.f.box.contains(x));

  // A constant objective: every trial ties with its target, so nothing is replaced.
  Bench flat(test_objectives::cube(3, -2.0, 2.0), 10000, 45, [](const V&) { return 1.0; });
  flat.pull(Arm::De, 60);
  const std::vector<V> population = flat.states.de->population;
  flat.pull(Arm::De, 60);
  EXPECT_EQ(flat.states.de->population, population);
  EXPECT_EQ(flat.f.calls.size(), 16u + 60u);

  // No finite member: a generation pull does nothing.
  Bench nan(test_objectives::cube(3, -2.0, 2.0), 10000, 46, [](const V&) { return kNan; });
  nan.pull(Arm::De, 60);
  nan.pull(Arm::De, 60);
  EXPECT_EQ(nan.f.calls.size(), 16u);
}

// One generation replayed on a twin generator, in six dimensions so that every trial mixes both
// sources: the trial takes the mutant x_best + F (x_r1 - x_r2) at jrand and wherever its uniform
// falls below the rate 0.7, and keeps the target's coordinate elsewhere; a strictly lower value
// replaces the target, and one below the pull's best becomes the base at once.
TEST(DeArm, TrialsTakeTheMutantWhereTheUniformFallsBelowTheRate) {
  const std::size_t dim = 6;
  Bench b(test_objectives::cube(dim, -2.0, 2.0), 10000, 47);
  b.pull(Arm::De, 40);
  ASSERT_TRUE(b.states.de);
  std::vector<V> pop = b.states.de->population;
  V values = b.states.de->values;
  const std::size_t np = pop.size();
  ASSERT_EQ(np, 24u);
  const std::size_t first = b.f.calls.size();

  orvek::Rng twin = b.rng;
  b.pull(Arm::De, np, false, 10000);
  ASSERT_EQ(b.f.calls.size() - first, np);
  twin.next_u64();  // call seed
  std::size_t best = 0;
  for (std::size_t i = 1; i < np; ++i)
    if (values[i] < values[best]) best = i;
  V x_best = pop[best];
  double f_best = values[best];
  const double weight = 0.5 + 0.5 * orvek::uniform01(twin);
  std::size_t mutant_coordinates = 0;
  for (std::size_t i = 0; i < np; ++i) {
    std::size_t r1 = static_cast<std::size_t>(orvek::uniform_below(twin, np - 1));
    if (r1 >= i) ++r1;
    std::size_t r2 = static_cast<std::size_t>(orvek::uniform_below(twin, np - 1));
    if (r2 >= i) ++r2;
    const std::size_t jrand = static_cast<std::size_t>(orvek::uniform_below(twin, dim));
    V trial = pop[i];
    for (std::size_t k = 0; k < dim; ++k) {
      if (k != jrand && !(orvek::uniform01(twin) < 0.7)) continue;
      trial[k] = x_best[k] + weight * (pop[r1][k] - pop[r2][k]);
      ++mutant_coordinates;
    }
    trial = b.f.box.clip(trial);
    // The charging wrapper hands the objective the point's reflection into the box.
    const V seen = tamsel::movekernel::reflect_into_box(trial, b.f.box);
    ASSERT_EQ(b.f.calls[first + i], seen) << "target " << i;
    const double f = rugged(seen);
    if (f < values[i]) {
      pop[i] = trial;
      values[i] = f;
      if (f < f_best) {
        x_best = trial;
        f_best = f;
      }
    }
  }
  EXPECT_EQ(b.states.de->population, pop);
  // About 0.7 + 0.3 / 6 of the coordinates come from the mutant.
  EXPECT_GT(mutant_coordinates, np * dim / 2);
  EXPECT_LT(mutant_coordinates, np * dim - np);
}

// ------------------------------------------------------------------------------------------------
// Gle.

pf::PilotFit pilot_with_sigma(V best_x, double sigma) {
  pf::PilotFit fit;
  fit.best_x = std::move(best_x);
  fit.laplace = {1.0, sigma, 2.0, 0.4, 0.5, 0.5, 3.0};
  return fit;
}

TEST(GleArm, TimeStepFromThePilotsSigma) {
  const V x(4, 0.0);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, 0.01), 4), 0.005);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, 10.0), 4), 0.2);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, 1e-9), 4), 1e-4);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, -0.01), 4), 0.005);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, 0.0), 4), 0.2);
  EXPECT_EQ(ad::gle_time_step(pilot_with_sigma(x, kNan), 4), 0.2);
  EXPECT_EQ(ad::gle_time_step(std::nullopt, 4), 0.2);
}

TEST(GleArm, RunsInThePilotsLocalBoxWithThePilotsTimeStep) {
  const orvek::Bounds box = test_objectives::cube(4, -2.0, 2.0);
  const pf::PilotFit pilot = pilot_with_sigma(V{0.5, -0.5, 1.0, 0.0}, 0.01);
  Bench arm(box.clone(), 5000, 51);
  Bench twin(box.clone(), 5000, 51);
  arm.states.pilot = pilot;
  arm.pull(Arm::Gle, 60);

  twin.ledger.set_cap(60);
  const std::uint64_t seed = twin.open_call();
  const orvek::Bounds local = pf::bayesian_gle_local_bounds(box, pilot, pilot.best_x);
  const pf::LocalBoxBudgetedObjective<FnObjective> obj(twin.f, twin.ledger, local.clone());
  tamsel::methods::gle_langevin::gle_langevin_preconditioned_sa(obj, twin.grad, seed, 30, 40, 0.005,
                                                                local.clip(pilot.best_x), std::nullopt);
  EXPECT_EQ(arm.f.calls, twin.f.calls);
  EXPECT_EQ(arm.g.calls, twin.g.calls);
  ASSERT_FALSE(arm.f.calls.empty());
  for (const V& x : arm.f.calls) EXPECT_TRUE(local.contains(x));
}

TEST(GleArm, FitsThePilotFromSliceNinetyAndNotBelow) {
  Bench below(test_objectives::cube(2, -2.0, 2.0), 5000, 52);
  below.pull(Arm::Gle, 89);
  EXPECT_FALSE(below.states.pilot);
  EXPECT_FALSE(below.f.calls.empty());  // the run itself still goes ahead

  Bench at(test_objectives::cube(2, -2.0, 2.0), 5000, 52);
  at.pull(Arm::Gle, 90);
  ASSERT_TRUE(at.states.pilot);
  const pf::PilotFit first = *at.states.pilot;
  at.pull(Arm::Gle, 200);  // never refitted
  EXPECT_EQ(at.states.pilot->best_x, first.best_x);
  EXPECT_LE(at.ledger.used(), 290u);
}

TEST(GleArm, NothingWithoutAGradientOrWithFewerThanEightUnits) {
  Bench b(test_objectives::cube(2, -2.0, 2.0), 5000, 53);
  b.pull(Arm::Gle, 100, false);
  b.pull(Arm::Gle, 7);
  b.pull(Arm::Gle, 40, true, 7);
  EXPECT_TRUE(b.f.calls.empty());
  EXPECT_TRUE(b.g.calls.empty());
}

// ------------------------------------------------------------------------------------------------
// Gsa.

TEST(GsaArm, ChainCountsAndTheTemperatureLaw) {
  EXPECT_EQ(ad::gsa_chain_count(12, 100), 1u);
  EXPECT_EQ(ad::gsa_chain_count(10, 100), 1u);
  EXPECT_EQ(ad::gsa_chain_count(3, 8), 2u);
  EXPECT_EQ(ad::gsa_chain_count(3, 40), 4u);  // min(max(5, 2), 4)
  EXPECT_EQ(ad::gsa_chain_count(9, 24), 3u);

  const double s = 5230.0;
  EXPECT_EQ(ad::gsa_visit_temperature(s, 0), s);
  EXPECT_EQ(ad::gsa_visit_temperature(s, 1), s);  // (2^1.62 - 1) / (2^1.62 - 1)
  EXPECT_GE(ad::gsa_visit_temperature(s, 1246), 2e-5 * s);
  EXPECT_LT(ad::gsa_visit_temperature(s, 1247), 2e-5 * s);  // the first restart
  EXPECT_NEAR(ad::gsa_visit_temperature(s, 1247), 0.10457, 1e-5);
}

// The generalized acceptance of a rise delta at acceptance temperature T is
// p = (1 - (1 - q_a) delta / T)^(1 / (1 - q_a)) with q_a = -5, against one uniform drawn first. For
// each generator the rise is set so that the rule's p lies 5 % above or below that uniform.
TEST(GsaArm, AcceptanceComparesTheTsallisFactorWithOneUniform) {
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    for (const double t : {0.5, 40.0}) {
      for (const double factor : {1.05, 0.95}) {
        orvek::Rng rng(seed), twin(seed);
        const double u = orvek::uniform01(twin);
        const double p = std::min(factor * u, 0.999);
        const double delta = (1.0 - std::pow(p, 6.0)) * t / 6.0;
        ASSERT_GT(delta, 0.0);
        const double rule = std::pow(1.0 - 6.0 * delta / t, 1.0 / 6.0);
        EXPECT_EQ(ad::gsa_accept(3.0 + delta, 3.0, t, rng), rule > u)
            << "seed " << seed << " T " << t << " factor " << factor;
        EXPECT_EQ(rng.next_u64(), twin.next_u64());
      }
    }
  }
  // Worked ends, each after its one uniform: a fall or a tie is taken; a rise of T / 6 or more
  // (the base reaches 0) and a non-finite difference are refused.
  struct Case {
    double f, current;
    bool accepted;
  };
  for (const Case c : {Case{1.0, 2.0, true}, Case{2.0, 2.0, true},
                       Case{2.0 + 10.0 / 6.0, 2.0, false}, Case{9.0, 2.0, false},
                       Case{kInf, 2.0, false}, Case{-kInf, -kInf, false}}) {
    orvek::Rng rng(7), twin(7);
    EXPECT_EQ(ad::gsa_accept(c.f, c.current, 10.0, rng), c.accepted) << c.f << " " << c.current;
    orvek::uniform01(twin);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(GsaArm, InitialStateFromTheShiftedDesign) {
  for (const auto& [dim, slice, chains] : {std::tuple{12, 100, 1}, std::tuple{3, 8, 2}, std::tuple{3, 40, 4}}) {
    Bench b(test_objectives::cube(static_cast<std::size_t>(dim), -1.0, 2.0), 1000, 61);
    const std::optional<pf::GsaState> s = pf::initialize_gsa_state(b.obj, slice, 99);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->chains.size(), static_cast<std::size_t>(chains));
    const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
        b.f.box, static_cast<std::size_t>(chains), 100, 99);
    for (std::size_t r = 0; r < s->chains.size(); ++r) {
      EXPECT_EQ(s->chains[r], b.f.box.clip(design.row(r)));
      EXPECT_EQ(s->values[r], rugged(b.f.calls[r]));
    }
    EXPECT_EQ(s->sweep, 0u);
    EXPECT_EQ(s->accept_divisor, 0u);
    EXPECT_EQ(s->t_init, 5230.0);
    orvek::Rng rng = s->rng, twin(99);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  // A spent ledger evaluates no chain: no state.
  Bench spent(test_objectives::cube(3, -1.0, 2.0), 1000, 61);
  spent.ledger.set_cap(0);
  EXPECT_FALSE(pf::initialize_gsa_state(spent.obj, 40, 99));
  // A ledger with one unit: one chain.
  Bench one(test_objectives::cube(3, -1.0, 2.0), 1000, 61);
  one.ledger.set_cap(1);
  EXPECT_EQ(pf::initialize_gsa_state(one.obj, 40, 99)->chains.size(), 1u);
}

TEST(GsaArm, SliceEightInThreeDimensionsSpendsEightUnitsOnMoves) {
  // Two chains of six moves a sweep: the pull stops after eight move units (the design's two are
  // charged to the ledger only), in the middle of sweep 0, which still closes.
  Bench b(test_objectives::cube(3, -2.0, 2.0), 1000, 62);
  b.pull(Arm::Gsa, 8, false, 1000);
  ASSERT_TRUE(b.states.gsa);
  EXPECT_EQ(b.states.gsa->chains.size(), 2u);
  EXPECT_EQ(b.f.calls.size(), 10u);
  EXPECT_EQ(b.states.gsa->sweep, 1u);
  EXPECT_EQ(b.states.gsa->accept_divisor, 1u);  // no diversification at sweep 0
  for (const V& x : b.states.gsa->chains) EXPECT_TRUE(b.f.box.contains(x));
}

// A gsa state at a chosen point of its schedule, with finite chains.
pf::GsaState gsa_state_at(Bench& b, std::uint64_t sweep, std::uint64_t divisor) {
  pf::GsaState s = *pf::initialize_gsa_state(b.obj, 16, 5);
  s.sweep = sweep;
  s.accept_divisor = divisor;
  b.f.calls.clear();
  return s;
}

TEST(GsaArm, TheScheduleRestartsAtSweep1247) {
  struct Case {
    std::uint64_t sweep, sweep_after, divisor_after;
  };
  // One sweep of two chains is 12 moves, so a pull of slice 8 makes exactly one (partial) sweep.
  for (const Case c : {Case{1246, 1247, 8}, Case{1247, 1, 1}}) {
    Bench b(test_objectives::cube(3, -2.0, 2.0), 1000, 63);
    b.states.gsa = gsa_state_at(b, c.sweep, 7);
    b.pull(Arm::Gsa, 8, false);
    EXPECT_EQ(b.states.gsa->sweep, c.sweep_after) << c.sweep;
    EXPECT_EQ(b.states.gsa->accept_divisor, c.divisor_after) << c.sweep;
    EXPECT_EQ(b.f.calls.size(), 8u);
  }
}

TEST(GsaArm, DiversifiesAtSweepsFiveTenAndSoOnButNeverAtSweepZero) {
  struct Case {
    std::uint64_t sweep;
    bool diversifies;
  };
  for (const Case c : {Case{0, false}, Case{4, false}, Case{5, true}, Case{10, true}}) {
    Bench b(test_objectives::cube(3, -2.0, 2.0), 1000, 64);
    b.states.gsa = gsa_state_at(b, c.sweep, 9);
    b.pull(Arm::Gsa, 8, false, 1000);
    // Eight move units, then the try at a uniform point: a ninth unit, and the divisor 10 halved.
    EXPECT_EQ(b.f.calls.size(), c.diversifies ? 9u : 8u) << c.sweep;
    EXPECT_EQ(b.states.gsa->accept_divisor, c.diversifies ? 5u : 10u) << c.sweep;
    EXPECT_EQ(b.states.gsa->sweep, c.sweep + 1);
  }
}

// Four sweeps of a pull replayed on a twin of the state's generator: the visiting temperature T
// of the sweep, the divisor grown by one and the acceptance temperature T / divisor; per chain
// 2 d moves (the first d visit every coordinate, the others one each), each visit a step
// sigma_v z1 / |z2|^4.263157894736843 with the sweep's width sigma_v (far from 1 here, so a visit
// that dropped or misplaced it would land elsewhere), mirrored into the box and judged by the
// generalized acceptance at T / divisor. On a slope of 4 across a box of width 2 many rises are
// decided by the uniform, so the acceptance temperature shows.
TEST(GsaArm, ASweepAcceptsAtTheVisitingTemperatureOverTheDivisor) {
  const std::size_t dim = 2;
  const auto slope = [](const V& x) { return 4.0 * (x[0] + x[1]); };
  Bench b(test_objectives::cube(dim, -1.0, 1.0), 1000, 68, slope);
  b.states.gsa = gsa_state_at(b, 21, 3);  // no diversification at sweeps 21 to 24
  pf::GsaState twin = *b.states.gsa;
  ASSERT_EQ(twin.chains.size(), 2u);
  b.pull(Arm::Gsa, 32, false, 1000);  // four sweeps of two chains and four moves each
  ASSERT_EQ(b.f.calls.size(), 32u);

  std::size_t call = 0;
  int decided_by_the_draw = 0;
  for (int sweep = 0; sweep < 4; ++sweep) {
    const double t = ad::gsa_visit_temperature(5230.0, twin.sweep);
    twin.accept_divisor += 1;
    const double t_accept = t / static_cast<double>(twin.accept_divisor);
    // (T^(1 / (q_v - 1)) sqrt(pi) (q_v - 1)^(4 - q_v) / (2^((2 - q_v) / (q_v - 1)) (3 - q_v))
    // / Gamma(1 / (q_v - 1) - 1/2))^((q_v - 1) / (3 - q_v)) at q_v = 2.62.
    const double width = std::pow(std::pow(t, 0.6172839506172839) * 11.833986526687411 /
                                      tamsel::movekernel::gamma_fn(0.11728395061728392),
                                  4.263157894736843);
    ASSERT_GT(width, 1e3) << "sweep " << sweep;
    // A step beyond +-1e8 becomes +-1e8 U, U one more uniform.
    auto visit = [&](double v) {
      const double z1 = orvek::standard_normal(twin.rng);
      const double z2 = orvek::standard_normal(twin.rng);
      double step = width * z1 / std::pow(std::fabs(z2), 4.263157894736843);
      if (step > 1e8) step = 1e8 * orvek::uniform01(twin.rng);
      else if (step < -1e8) step = -1e8 * orvek::uniform01(twin.rng);
      return v + step;
    };
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t j = 0; j < 2 * dim; ++j) {
        V y = twin.chains[c];
        if (j < dim) {
          for (double& v : y) v = visit(v);
        } else {
          y[j - dim] = visit(y[j - dim]);
        }
        y = tamsel::movekernel::reflect_into_box(y, b.f.box);
        ASSERT_EQ(b.f.calls[call++], y) << "sweep " << sweep << " chain " << c << " move " << j;
        const double f = slope(y);
        const double u = orvek::uniform01(twin.rng);
        const double delta = f - twin.values[c];
        const double base = 1.0 - 6.0 * delta / t_accept;
        bool accepted = delta <= 0.0;
        if (delta > 0.0 && base > 0.0) {
          accepted = std::pow(base, 1.0 / 6.0) > u;
          ++decided_by_the_draw;
        }
        if (accepted) {
          twin.chains[c] = y;
          twin.values[c] = f;
        }
      }
    }
    twin.sweep += 1;
  }
  EXPECT_GE(decided_by_the_draw, 5);
  EXPECT_EQ(b.states.gsa->chains, twin.chains);
  EXPECT_EQ(b.states.gsa->values, twin.values);
  EXPECT_EQ(b.states.gsa->sweep, 25u);
  EXPECT_EQ(b.states.gsa->accept_divisor, 7u);
}

TEST(GsaArm, AChainAtInfinityTakesTheFirstFiniteTrial) {
  Bench b(test_objectives::cube(2, -2.0, 2.0), 1000, 65);
  b.states.gsa = gsa_state_at(b, 3, 3);
  b.states.gsa->values[0] = kInf;
  b.states.gsa->values[1] = kNan;
  const V chain0 = b.states.gsa->chains[0];
  b.pull(Arm::Gsa, 8, false);
  EXPECT_NE(b.states.gsa->chains[0], chain0);
  EXPECT_TRUE(std::isfinite(b.states.gsa->values[0]));
  EXPECT_TRUE(std::isfinite(b.states.gsa->values[1]));
}

TEST(GsaArm, ChainsLeavingNaNCountAsImprovedAndArePolished) {
  // A NaN start ranks above every number: chains that move from NaN to a finite value improved,
  // so the sweep ends with a polish of the best of them.
  Bench b(test_objectives::cube(3, -2.0, 2.0), 1000, 67);
  b.states.gsa = gsa_state_at(b, 2, 2);
  b.states.gsa->values = {kNan, kNan};
  b.pull(Arm::Gsa, 8, true, 1000);
  EXPECT_TRUE(std::isfinite(b.states.gsa->values[0]));
  EXPECT_TRUE(std::isfinite(b.states.gsa->values[1]));
  EXPECT_FALSE(b.g.calls.empty());
}

TEST(GsaArm, PolishesTheBestChainOnlyWithAGradientAndEightUnitsLeft) {
  // Slice 16 in three dimensions: two chains, twelve moves a sweep. With room left in the ledger
  // the improving first sweep is followed by a polish of at most min(8, remaining - 1, 16)
  // evaluations.
  Bench roomy(test_objectives::cube(3, -2.0, 2.0), 1000, 66);
  roomy.pull(Arm::Gsa, 16, true, 1000);
  EXPECT_FALSE(roomy.g.calls.empty());
  // Under the scheduler's cap the first sweep leaves 2 units: no polish.
  Bench tight(test_objectives::cube(3, -2.0, 2.0), 1000, 66);
  tight.pull(Arm::Gsa, 16);
  EXPECT_EQ(tight.ledger.used(), 16u);
  EXPECT_TRUE(tight.g.calls.empty());
  // Without a gradient, never.
  Bench none(test_objectives::cube(3, -2.0, 2.0), 1000, 66);
  none.pull(Arm::Gsa, 16, false, 1000);
  EXPECT_TRUE(none.g.calls.empty());
}

}  // namespace
