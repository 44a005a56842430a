#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/hop_screen.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
using ch::HopIo;
using ch::HopScreen;

HopScreen screen_for(const Config& c) {
  return HopScreen(c, tamsel::screen::Screen(ch::kRefinementFeatures, c.screen_min_obs, c.screen_floor,
                                             c.bayes_threshold));
}

// A quench that answers `energy` at the state it was given and records its limits.
struct FixedQuench {
  double energy = 0.0;
  std::vector<std::uint64_t> limits;
  ch::QuenchFn fn() {
    return [this](Ledger& ledger, std::span<const double> x, std::uint64_t limit) {
      limits.push_back(limit);
      ledger.try_charge();
      return Quenched{energy, std::vector<double>(x.begin(), x.end())};
    };
  }
};

struct SameBasinCase {
  const char* label;
  bool cost_screen;
  double energy;  // the screening energy against a best of -10
  std::uint64_t polish_iters;
  std::vector<std::uint64_t> limits;
};

class SameBasin : public ::testing::TestWithParam<SameBasinCase> {};

// A screening minimum in the current basin is never fully refined, whatever its energy: it is
// used as it is, or partially refined when a partial refinement is set.
TEST_P(SameBasin, IsNeverFullyRefined) {
  const SameBasinCase& p = GetParam();
  Config c = Config::recommended(4);
  c.cost_screen = p.cost_screen;
  c.polish_iters = p.polish_iters;
  HopScreen screen = screen_for(c);
  const auto fp = ch::ClusterFingerprint::for_config(c);
  const auto x = start_state(4);
  FixedQuench q{p.energy, {}};
  const ch::QuenchFn quench = q.fn();
  Ledger ledger(100);
  ledger.best = -10.0;
  orvek::Rng rng(1);
  HopIo io{ledger, quench, nullptr, rng};
  const ch::Refinement r = screen.refine(x, fp.describe(x), fp, io);
  EXPECT_EQ(q.limits, p.limits);
  EXPECT_TRUE(r.unrefined);
  EXPECT_EQ(r.candidate.energy, p.energy);
  EXPECT_EQ(screen.counters().same_basin_hops, 1u);
  EXPECT_EQ(screen.counters().skipped_refinements, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameBasin,
    ::testing::Values(SameBasinCase{"window_below", false, -50.0, 0, {25}},
                      SameBasinCase{"window_above", false, 50.0, 0, {25}},
                      SameBasinCase{"screen_below", true, -50.0, 0, {25}},
                      SameBasinCase{"screen_above", true, 50.0, 0, {25}},
                      SameBasinCase{"window_partial", false, -50.0, 7, {25, 7}},
                      SameBasinCase{"screen_partial", true, 50.0, 7, {25, 7}}),
    [](const ::testing::TestParamInfo<SameBasinCase>& info) { return std::string(info.param.label); });

// The partial refinement waits for polish_after units to be spent.
TEST(HopScreen, PartialRefinementWaitsForItsShareOfTheBudget) {
  Config c = Config::recommended(4);
  c.polish_iters = 7;
  c.polish_after = 50;
  HopScreen screen = screen_for(c);
  const auto fp = ch::ClusterFingerprint::for_config(c);
  const auto x = start_state(4);
  FixedQuench q{-1.0, {}};
  const ch::QuenchFn quench = q.fn();
  Ledger ledger(100);
  orvek::Rng rng(1);
  HopIo io{ledger, quench, nullptr, rng};
  screen.refine(x, fp.describe(x), fp, io);
  ledger.spent = 49;
  screen.refine(x, fp.describe(x), fp, io);
  EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{25, 25, 7}));
}

// The Bayes screen decides only for screening minima at or above the best, with one uniform;
// every decision is a forced evaluation, an asked-for evaluation or a skip, and only full
// quenches teach it.
TEST(HopScreen, CostScreenCountersAddUp) {
  Config c = Config::derived(4);
  c.same_basin_skip = false;
  c.screen_min_obs = 3;
  c.screen_floor = 0.3;
  HopScreen screen = screen_for(c);
  const auto fp = ch::ClusterFingerprint::for_config(c);
  const auto current = start_state(4, 1);
  Ledger ledger(100000);
  ledger.best = -5.0;
  orvek::Rng rng(2);
  std::uint64_t full = 0, skipped = 0, quenches = 0;
  for (int hop = 0; hop < 200; ++hop) {
    // Screening minima from below to well above the best; full quenches come back 1 lower.
    const double es = -6.0 + 0.05 * hop;
    std::size_t calls = 0;
    const ch::QuenchFn quench = [&](Ledger& l, std::span<const double> x, std::uint64_t limit) {
      ++calls;
      l.try_charge();
      return Quenched{limit == 25 ? es : es - 1.0, std::vector<double>(x.begin(), x.end())};
    };
    HopIo io{ledger, quench, nullptr, rng};
    orvek::Rng before = rng;
    const ch::Refinement r = screen.refine(start_state(4, 100 + hop), fp.describe(current), fp, io);
    quenches += calls;
    if (calls == 2) ++full;
    if (r.unrefined) ++skipped;
    if (es < ledger.best) {
      EXPECT_EQ(calls, 2u);
      EXPECT_EQ(before.next_u64(), rng.next_u64());  // no draw below the best
      rng = before;
    }
  }
  const ch::ScreenCounters& k = screen.counters();
  EXPECT_EQ(k.decisions, k.forced + k.evaluations + k.skipped_refinements);
  EXPECT_EQ(k.skipped_refinements, skipped);
  EXPECT_GT(k.skipped_refinements, 0u);
  EXPECT_GT(k.forced, 0u);
  EXPECT_EQ(k.observations, full);
  EXPECT_EQ(screen.refinement_screen().count, full);
  EXPECT_EQ(quenches, 200u + full);
}

// A surrogate fed fewer than 64 observations never predicts: the first stage costs one
// evaluation and one gradient, draws nothing and leaves the second stage off.
TEST(HopScreen, SurrogateNeverPredictsBelowSixtyFourObservations) {
  Config c = Config::for_cluster(4);
  c.surrogate = true;
  HopScreen screen = screen_for(c);
  ASSERT_TRUE(screen.surrogate());
  const auto current = start_state(4, 1);
  LennardJones lj(4);
  Ledger ledger(100000);
  std::vector<std::uint64_t> limits;
  const ch::QuenchFn quench = [&](Ledger& l, std::span<const double> x, std::uint64_t limit) {
    limits.push_back(limit);
    l.try_charge();
    return Quenched{lj.eval(x), std::vector<double>(x.begin(), x.end())};
  };
  const auto gradient = fixed_gradient(0.5);
  for (int hop = 0; hop < 40; ++hop) {
    const auto proposal = start_state(4, 10 + hop);
    orvek::Rng rng(hop), replay(hop);
    HopIo io{ledger, quench, &gradient, rng};
    ch::SurrogateStage stage;
    limits.clear();
    const std::uint64_t spent = ledger.spent;
    const bool rejected = screen.first_stage_rejects(stage, proposal, current, -3.0, 0.8, io);
    EXPECT_TRUE(stage.consulted);
    EXPECT_EQ(stage.raw_energy, lj.eval(proposal));
    EXPECT_DOUBLE_EQ(stage.gradient_norm, 0.5 * std::sqrt(12.0));
    if (hop < 32) {
      EXPECT_FALSE(rejected);
      EXPECT_FALSE(stage.second_stage_due);
      EXPECT_EQ(limits, (std::vector<std::uint64_t>{0}));
      EXPECT_EQ(ledger.spent, spent + 2);
      EXPECT_EQ(rng.next_u64(), replay.next_u64());
      EXPECT_EQ(screen.counters().surrogate_predictions, 0u);
    }
    // Each sane hop teaches two rows: 64 after the 32nd.
    screen.learn(stage, proposal, Quenched{stage.raw_energy - 1.0, proposal});
  }
  EXPECT_EQ(screen.surrogate()->screen.count, 80u);
  EXPECT_GT(screen.counters().surrogate_predictions, 0u);
  EXPECT_TRUE(screen.predicted_current());
}

// The second stage corrects the first: a candidate whose quenched energy rises by what the
// surrogate predicted is accepted without regard to the rise; acceptance moves the prediction
// of the current state to the candidate's.
TEST(HopScreen, SecondStageComparesTheRiseWithThePredictedRise) {
  Config c = Config::for_cluster(4);
  c.surrogate = true;
  HopScreen screen = screen_for(c);
  ch::SurrogateStage stage;
  stage.consulted = stage.second_stage_due = true;
  stage.predicted = 7.0;
  orvek::Rng rng(3), replay(3);
  // No prediction of the current state yet: it is the current energy (2), so the predicted rise
  // is 5 and a rise of 5 is accepted.
  EXPECT_TRUE(screen.second_stage(stage, 7.0, 2.0, 0.8, rng));
  orvek::uniform01(replay);  // drawn also when the chance is 1
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  EXPECT_EQ(screen.predicted_current(), 7.0);
  // Now a rise of 100 above a predicted 0 is almost surely rejected.
  EXPECT_FALSE(screen.second_stage(stage, 107.0, 7.0, 0.8, rng));
  EXPECT_EQ(screen.counters().second_stage_tests, 2u);
  EXPECT_EQ(screen.counters().second_stage_rejections, 1u);
  EXPECT_EQ(screen.predicted_current(), 7.0);
}

}  // namespace
