#include "methods/portfolio/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/rng.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
using pf::Arm;
using pf::ArmPosterior;
using pf::PullRecord;
using pf::Schedule;
using tamsel::methods::portfolio::regime::Regime;

constexpr double kInf = std::numeric_limits<double>::infinity();

Schedule schedule(std::uint64_t dim, bool gradient, std::uint64_t budget, Regime regime,
                  bool legacy, bool multimodal = false, bool favours_hop = false) {
  return Schedule(pf::plan_roster(dim, gradient, budget, regime, legacy), regime, legacy,
                  multimodal, favours_hop);
}

std::size_t index_of(const Schedule& s, Arm arm) {
  const auto& r = s.roster();
  return static_cast<std::size_t>(std::find(r.begin(), r.end(), arm) - r.begin());
}

PullRecord pull(std::size_t i, double before, double after, double t0 = 1.0,
                bool deferred = false) {
  PullRecord p;
  p.arm_index = i;
  p.best_before = before;
  p.best_after = after;
  p.t0 = t0;
  p.deferred = deferred;
  return p;
}

TEST(PlanRoster, SlicesAndRosterFollowTheBudget) {
  // DerivativeFree, dim 5, budget 10 000: six arms, slice max(24, 10000 / 48) = 208.
  const pf::RosterPlan p = pf::plan_roster(5, false, 10000, Regime::DerivativeFree, false);
  EXPECT_EQ(p.k, 4u);
  EXPECT_EQ(p.slice, 208u);
  EXPECT_EQ(p.rounds, 48u);
  EXPECT_EQ(p.roster.size(), 6u);
  EXPECT_EQ(p.gamma, 1.0 - 1.0 / 48.0);
  // "legacy" (k = 0) with a budget of a single slice still lists four arms, and gamma is 1/2.
  const pf::RosterPlan l = pf::plan_roster(3, true, 20, Regime::General, true);
  EXPECT_EQ(l.k, 0u);
  EXPECT_EQ(l.slice, 16u);
  EXPECT_EQ(l.rounds, 1u);
  EXPECT_EQ(l.roster.size(), 4u);
  EXPECT_EQ(l.gamma, 0.5);
  EXPECT_EQ(pf::plan_roster(3, true, 20, Regime::Noisy, false).k, 2u);
}

TEST(ArmPosterior, UpdatesDiscountTowardTheFlatPrior) {
  ArmPosterior p;
  p.alpha = 5.0;
  p.gamma = 0.5;
  p.credit_success();
  EXPECT_EQ(p.alpha, 4.0);
  EXPECT_EQ(p.beta, 1.0);
  p.credit_failure();
  EXPECT_EQ(p.alpha, 2.5);
  EXPECT_EQ(p.beta, 2.0);
  EXPECT_EQ(p.pulls, 2u);
  EXPECT_EQ(p.successes, 1u);
}

TEST(Schedule, PriorsFollowTheRegimeAndTheProbe) {
  const Schedule s = schedule(3, true, 5000, Regime::SmoothLowDim, false);
  const auto alpha = [&](Arm a) { return s.posteriors()[index_of(s, a)].alpha; };
  EXPECT_EQ(alpha(Arm::Shift), 5.0);
  EXPECT_EQ(alpha(Arm::AmSa), 3.75);
  EXPECT_EQ(alpha(Arm::Hop), 2.5);
  EXPECT_EQ(alpha(Arm::Explore), 2.0);
  EXPECT_EQ(alpha(Arm::Gle), 1.0);
  const Schedule h = schedule(3, true, 5000, Regime::SmoothLowDim, false, false, true);
  const ArmPosterior& hop = h.posteriors()[index_of(h, Arm::Hop)];
  EXPECT_EQ(hop.alpha, 6.0);
  EXPECT_EQ(hop.beta, 1.0);
}

TEST(Schedule, PullSlicesFollowPolicyRankAndProbe) {
  const Schedule a = schedule(3, true, 5000, Regime::SmoothLowDim, false);
  const std::uint64_t slice = a.slice();
  const auto units = [&](const Schedule& s, Arm arm, std::uint64_t rem = 1000000) {
    return s.pull_slice(index_of(s, arm), rem);
  };
  const auto rounded = [&](double m) {
    return static_cast<std::uint64_t>(std::round(m * static_cast<double>(slice)));
  };
  EXPECT_EQ(units(a, Arm::Shift), rounded(2.05));
  EXPECT_EQ(units(a, Arm::AmSa), rounded(1.70));
  EXPECT_EQ(units(a, Arm::Hop), rounded(1.35));
  EXPECT_EQ(units(a, Arm::Explore), slice);
  // At least 4 units, at most the remainder (but never below 4).
  EXPECT_EQ(units(a, Arm::Shift, 10), 10u);
  EXPECT_EQ(units(a, Arm::Shift, 2), 4u);

  const Schedule l = schedule(3, true, 5000, Regime::SmoothLowDim, true);
  for (std::size_t i = 0; i < l.n(); ++i) EXPECT_EQ(l.pull_slice(i, 1000000), l.slice());

  EXPECT_EQ(pf::slice_multiplier(Arm::Gsa, Regime::WideBox, false), 3.5);
  EXPECT_EQ(pf::slice_multiplier(Arm::Gsa, Regime::WideBox, true), 1.0);
  EXPECT_EQ(pf::slice_multiplier(Arm::Hop, Regime::WideBox, true), 3.5);   // rank 3: 1.0 raised
  EXPECT_EQ(pf::slice_multiplier(Arm::De, Regime::WideBox, true), 1.0 + 0.35 * 2.0);
  EXPECT_EQ(pf::slice_multiplier(Arm::Explore, Regime::Noisy, false), 1.0 + 0.35 * 3.0);
}

TEST(Schedule, SuccessNeedsTheMarginScaledByTheArchiveSpread) {
  Schedule s = schedule(3, true, 5000, Regime::SmoothLowDim, false);
  const std::size_t ex = index_of(s, Arm::Explore), sh = index_of(s, Arm::Shift);
  // explore: c = 1e-4, T0 = 50, threshold 10 - 0.005.
  s.credit(pull(ex, 10.0, 9.996, 50.0));
  EXPECT_EQ(s.posteriors()[ex].successes, 0u);
  s.credit(pull(ex, 10.0, 9.994, 50.0));
  EXPECT_EQ(s.posteriors()[ex].successes, 1u);
  // shift: c = 1e-3; T0 below 1 counts as 1.
  s.credit(pull(sh, 1.0, 0.9995, 0.01));
  EXPECT_EQ(s.posteriors()[sh].successes, 0u);
  EXPECT_EQ(s.posteriors()[sh].pulls, 1u);
  EXPECT_EQ(s.t(), 3u);
  // TPE scores: (before - after) / max(T0, 1) for the success, 0 for the failures.
  ASSERT_EQ(s.tpe().observations().size(), 3u);
  EXPECT_DOUBLE_EQ(s.tpe().observations()[1].score, (10.0 - 9.994) / 50.0);
  EXPECT_EQ(s.tpe().observations()[2].score, 0.0);
}

TEST(Schedule, FirstFiniteValueIsASuccessWithoutATpeScore) {
  Schedule s = schedule(2, false, 5000, Regime::General, false);
  s.credit(pull(0, kInf, 3.0));
  EXPECT_EQ(s.posteriors()[0].successes, 1u);
  EXPECT_TRUE(s.tpe().observations().empty());
  s.credit(pull(1, 3.0, kInf));
  EXPECT_EQ(s.posteriors()[1].successes, 0u);
  EXPECT_EQ(s.posteriors()[1].pulls, 1u);
}

TEST(Schedule, DeferredCreditWaitsForASuccessOrExpires) {
  Schedule s = schedule(3, true, 100000, Regime::SmoothLowDim, false);
  const std::size_t md = index_of(s, Arm::Metad), tp = index_of(s, Arm::Tps);
  const std::size_t ex = index_of(s, Arm::Explore);
  ASSERT_LT(md, s.n());
  ASSERT_LT(tp, s.n());

  // A failed metad pull that set the byte waits: no pull counted, a TPE score of 0.
  s.credit(pull(md, 5.0, 5.0, 2.0, true));
  EXPECT_EQ(s.posteriors()[md].pulls, 0u);
  ASSERT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.pending()[0].pull, 1u);
  // A later success of another arm credits it as a success, TPE score c * T0s of that pull.
  s.credit(pull(ex, 5.0, 4.0, 3.0));
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.posteriors()[md].successes, 1u);
  EXPECT_DOUBLE_EQ(s.tpe().observations()[1].score, 1e-4 * 3.0);

  // Without a success it fails at the first failed pull at least nine pulls later.
  s.credit(pull(tp, 4.0, 4.0, 1.0, true));  // pull 3
  for (int k = 0; k < 8; ++k) s.credit(pull(ex, 4.0, 4.0));  // pulls 4 .. 11
  EXPECT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.posteriors()[tp].pulls, 0u);
  s.credit(pull(ex, 4.0, 4.0));  // pull 12
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.posteriors()[tp].pulls, 1u);
  EXPECT_EQ(s.posteriors()[tp].successes, 0u);

  // Without the byte, or on success, metad is credited at once.
  s.credit(pull(md, 4.0, 4.0, 1.0, false));
  s.credit(pull(md, 4.0, 3.0, 1.0, true));
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.posteriors()[md].pulls, 3u);
  EXPECT_EQ(s.posteriors()[md].successes, 2u);
}

// The pick rule written out again on a second generator: after the round robin, the floor, then
// Thompson ("legacy"), or TPE / preference / Thompson ("auto").
std::size_t replay_pick(const Schedule& s, orvek::Rng& rng) {
  const std::uint64_t n = s.n(), t = s.t();
  const auto thompson = [&] {
    std::size_t best = 0;
    double top = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = orvek::beta(rng, s.posteriors()[i].alpha, s.posteriors()[i].beta);
      if (x > top) top = x, best = i;
    }
    return best;
  };
  if (t < n) return t;
  if (orvek::uniform01(rng) < 1.0 / static_cast<double>(t + 1)) return orvek::uniform_below(rng, n);
  if (s.legacy()) return thompson();
  if (s.tpe().observations().size() >= std::max<std::uint64_t>(2 * n, 8) &&
      orvek::uniform01(rng) < 0.6)
    return s.tpe().pick(rng);
  if (orvek::uniform01(rng) < pf::regime::preference_probability(s.regime())) {
    const auto list = pf::regime::preference_list(s.regime());
    std::vector<std::size_t> top;
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < pf::regime::preference_top_k(s.regime()); ++j)
        if (list[j] == pf::arm_name(s.roster()[i])) top.push_back(i);
    if (!top.empty()) return top[orvek::uniform_below(rng, top.size())];
  }
  return thompson();
}

class PickRule : public ::testing::TestWithParam<bool> {};

TEST_P(PickRule, FollowsTheRuleDrawForDraw) {
  const bool legacy = GetParam();
  Schedule s = schedule(4, true, 20000, Regime::SmoothLowDim, legacy);
  orvek::Rng rng(77), twin(77);
  std::vector<std::size_t> picks;
  for (int k = 0; k < 200; ++k) {
    const std::size_t i = s.pick(rng);
    ASSERT_EQ(i, replay_pick(s, twin)) << "pick " << k;
    picks.push_back(i);
    // A varied history: about every third pull improves.
    const double before = 100.0 - k;
    s.credit(pull(i, before, (k % 3 == 0) ? before - 0.5 * (1 + k % 5) : before, 1.0));
  }
  for (std::size_t i = 0; i < s.n(); ++i) EXPECT_EQ(picks[i], i);  // round robin first
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// The floor is 1/(t + 1): a first uniform in [1/(t + 1), 1/t) lies above it, so the pick goes
// on past the uniform one. The stream is searched for such a first draw.
TEST_P(PickRule, AFirstUniformJustAboveTheFloorIsNotAUniformPick) {
  Schedule s = schedule(4, true, 20000, Regime::SmoothLowDim, GetParam());
  for (std::size_t i = 0; i < s.n(); ++i) s.credit(pull(i, 10.0, 10.0));
  const double t = static_cast<double>(s.t());
  std::uint64_t seed = 0;
  for (; seed < 10000; ++seed) {
    orvek::Rng probe(seed);
    const double u = orvek::uniform01(probe);
    if (u >= 1.0 / (t + 1.0) && u < 1.0 / t) break;
  }
  ASSERT_LT(seed, 10000u);
  orvek::Rng rng(seed), twin(seed);
  EXPECT_EQ(s.pick(rng), replay_pick(s, twin));
  EXPECT_EQ(rng.next_u64(), twin.next_u64());  // the same draws taken: the same branch
}

INSTANTIATE_TEST_SUITE_P(Policies, PickRule, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "legacy" : "auto"; });

TEST(Schedule, SignalsSumTheNonLocalPosteriors) {
  const Schedule s = schedule(3, true, 5000, Regime::SmoothLowDim, false);
  pf::BasinRegistry basins;
  const orvek::Bounds box({0.0, 0.0}, {1.0, 1.0}, 0.0);
  basins.register_point(std::vector<double>{0.1, 0.1}, 1.0, box);
  basins.register_point(std::vector<double>{0.1, 0.1}, 1.0, box);
  basins.register_point(std::vector<double>{0.9, 0.9}, 2.0, box);
  const pf::ForecastSignals f = s.signals(basins);
  EXPECT_EQ(f.basins, 2u);
  EXPECT_EQ(f.single_visits, 1u);
  EXPECT_EQ(f.registrations, 3u);
  double alpha = 0.0, beta = 0.0;
  for (std::size_t i = 0; i < s.n(); ++i) {
    if (pf::is_local_arm(s.roster()[i])) continue;
    alpha += s.posteriors()[i].alpha;
    beta += s.posteriors()[i].beta;
  }
  EXPECT_EQ(f.alpha_sum, alpha);
  EXPECT_EQ(f.beta_sum, beta);
  EXPECT_EQ(alpha, 3.75 + 2.0 + (static_cast<double>(s.n()) - 5.0));  // am_sa, explore, the rest
}

}  // namespace
