#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/numfmt.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/cluster_hopping/cluster_search.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;

TEST(HopLoopHelpers, MaxAbsSkipsNaN) {
  EXPECT_EQ(ch::max_abs(std::vector<double>{}), 0.0);
  EXPECT_EQ(ch::max_abs(std::vector<double>{-3.0, kNaN, 2.0}), 3.0);
  EXPECT_EQ(ch::max_abs(std::vector<double>{kNaN}), 0.0);
}

TEST(HopLoopHelpers, StallCountResetsOnlyBelowTheMargin) {
  ch::StallCount s;
  s.observe(-1.0, -1.0);
  s.observe(-1.0 - 5e-11, -1.0);  // below the best, but by less than the margin
  EXPECT_EQ(s.stall, 2u);
  s.observe(-2.0, -1.0);
  EXPECT_EQ(s.stall, 0u);
  EXPECT_EQ(s.longest, 2u);
  s.observe(0.0, kInf);  // any finite energy improves on no best; NaN ranks as +inf
  s.observe(0.0, kNaN);
  EXPECT_EQ(s.stall, 0u);
  s.observe(kNaN, 0.0);
  EXPECT_EQ(s.stall, 1u);
}

TEST(HopLoopHelpers, FarFromCurrentComparesFingerprintsWithFourMergeRadii) {
  const Config c = Config::for_cluster(2);
  const std::vector<double> a{0, 0, 0, 1, 0, 0};
  std::vector<double> b{0, 0, 0, 1 + 2.8, 0, 0};  // one pair distance, 2.8 = 4 * 0.7 longer
  EXPECT_FALSE(ch::far_from_current(c, a, b));
  b[3] += 1e-9;
  EXPECT_TRUE(ch::far_from_current(c, a, b));
}

TEST(HopLoopHelpers, MoveRowsNeedAnEntryPerArm) {
  const Config c = Config::for_cluster(4);
  const auto arms = c.moves.kernels(c);
  const std::vector<std::uint64_t> zeros(arms.size(), 0);
  const auto rows = ch::move_rows(arms, zeros, zeros, std::vector<double>(arms.size(), kInf));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].name, "sym");
  EXPECT_PANIC(ch::move_rows(arms, zeros, std::vector<std::uint64_t>(4, 0), std::vector<double>(5, kInf)),
               "index out of range: the len is 4 but the index is 4");
}

// Budget no larger than the first quench: no hop; the first minimum enters the history only
// when it is eligible.
TEST(HopLoop, BudgetOfTheFirstQuenchMakesNoHop) {
  for (const bool eligible : {true, false}) {
    ScriptedQuench q{{-3.0}};
    const auto gradient = fixed_gradient(eligible ? 0.0 : 1.0);
    Ledger ledger(2);  // the first quench and its eligibility gradient
    orvek::Rng rng(1);
    const auto r = ch::run_full(Config::for_cluster(3), start_state(3), ledger, q.fn(), &gradient, rng);
    EXPECT_EQ(r.hops, 0u);
    EXPECT_EQ(r.spent, 2u);
    EXPECT_EQ(r.ineligible_minima, eligible ? 0u : 1u);
    if (eligible) {
      ASSERT_EQ(r.best_history.size(), 1u);
      EXPECT_EQ(r.best_history[0], (ch::BestRecord{0, 2, 0, -3.0}));
      EXPECT_EQ(r.best_energy, -3.0);
    } else {
      EXPECT_TRUE(r.best_history.empty());
      EXPECT_EQ(r.best_energy, kInf);
      EXPECT_FALSE(r.best_state);
    }
    EXPECT_EQ(r.chain_rows.size(), 1u);
    EXPECT_EQ(r.chain_rows[0].energy, -3.0);
    EXPECT_EQ(r.chain_rows[0].temperature, 0.8);
  }
}

TEST(HopLoop, ImprovementBelowTheMarginUpdatesTheBestWithoutARecord) {
  // First minimum -1; hop 1 screens and refines to -1 - 5e-11; hop 2 to -2.
  ScriptedQuench q{{-1.0, -1.0 - 5e-11, -1.0 - 5e-11, -2.0, -2.0}};
  Ledger ledger(1000);
  orvek::Rng rng(2);
  const auto r = ch::run_full(hops_limited(3, 2), start_state(3), ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.hops, 2u);
  EXPECT_EQ(r.best_energy, -2.0);
  ASSERT_EQ(r.best_history.size(), 2u);
  EXPECT_EQ(r.best_history[0].hop, 0u);
  EXPECT_EQ(r.best_history[1].hop, 2u);
  EXPECT_EQ(r.best_history[1].energy, -2.0);
  EXPECT_EQ(r.best_history[1].spent, 5u);
  EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200, 25, 200, 25, 200}));

  ScriptedQuench q1{{-1.0, -1.0 - 5e-11, -1.0 - 5e-11}};
  Ledger ledger1(1000);
  orvek::Rng rng1(2);
  const auto r1 = ch::run_full(hops_limited(3, 1), start_state(3), ledger1, q1.fn(), nullptr, rng1);
  EXPECT_EQ(r1.best_energy, -1.0 - 5e-11);
  EXPECT_EQ(r1.best_history.size(), 1u);
}

TEST(HopLoop, UnrefinedScreeningMinimumCompetesInAcceptance) {
  // A caller's best of -100 puts the screening minimum -20 outside the refine window, yet it lies
  // below the current -10 and is accepted (without a draw: see the next test).
  ScriptedQuench q{{-10.0, -20.0}};
  Ledger ledger(1000);
  ledger.best = -100.0;
  orvek::Rng rng(3);
  const auto x0 = start_state(3);
  const auto r = ch::run_full(hops_limited(3, 1), x0, ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200, 25}));
  EXPECT_EQ(r.skipped_refinements, 1u);
  EXPECT_EQ(r.accepted_hops, 1u);
  EXPECT_EQ(r.chain_rows[0].energy, -20.0);
  EXPECT_NE(r.final_state, x0);
  EXPECT_EQ(r.best_energy, -100.0);

  // At exactly best + refine_window the screening minimum is refined.
  ScriptedQuench edge{{-10.0, -98.0}};
  Ledger edge_ledger(1000);
  edge_ledger.best = -100.0;
  orvek::Rng edge_rng(3);
  const auto re = ch::run_full(hops_limited(3, 1), x0, edge_ledger, edge.fn(), nullptr, edge_rng);
  EXPECT_EQ(edge.limits, (std::vector<std::uint64_t>{200, 25, 200}));
  EXPECT_EQ(re.skipped_refinements, 0u);
}

// Under minima hopping a minimum used unrefined (here, screened inside the current basin) is no
// candidate for the best: it asks for no eligibility gradient, counts as ineligible and is
// rejected as a stay. Without minima hopping the same minima are eligible.
TEST(HopLoop, MinimaHoppingBarsUnrefinedMinimaFromTheBest) {
  for (const bool minima_hopping : {true, false}) {
    Config c = hops_limited(3, 3);
    c.minima_hopping = minima_hopping;
    c.same_basin_skip = true;
    c.merge_radius = 1e6;  // every screening minimum lies in the current basin
    ScriptedQuench q{{-1.0, -2.0, -3.0, -4.0}};
    std::size_t calls = 0;
    const auto gradient = fixed_gradient(0.0, &calls);
    Ledger ledger(1000);
    orvek::Rng rng(10);
    const auto r = ch::run_full(c, start_state(3), ledger, q.fn(), &gradient, rng);
    EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200, 25, 25, 25}));
    EXPECT_EQ(r.hops, 3u);
    if (minima_hopping) {
      EXPECT_EQ(r.best_energy, -1.0);
      EXPECT_EQ(r.best_history.size(), 1u);
      EXPECT_EQ(r.ineligible_minima, 3u);
      EXPECT_EQ(calls, 1u);  // the first minimum's
      EXPECT_EQ(r.accepted_hops, 0u);
      EXPECT_EQ(r.escape_outcomes[0], 3u);
    } else {
      EXPECT_EQ(r.best_energy, -4.0);
      EXPECT_EQ(r.best_history.size(), 4u);
      EXPECT_EQ(r.ineligible_minima, 0u);
      EXPECT_EQ(calls, 4u);
    }
  }
}

// The acceptance uniform is drawn only when the biased energy does not go down: a rejected
// uphill hop leaves the generator one draw ahead of a downhill hop with the same proposal.
TEST(HopLoop, DownhillAcceptanceDrawsNoUniform) {
  const auto x0 = start_state(3);
  auto one_hop = [&](double candidate, orvek::Rng& rng) {
    ScriptedQuench q{{-1.0, candidate, candidate}};
    Ledger ledger(1000);
    return ch::run_full(hops_limited(3, 1), x0, ledger, q.fn(), nullptr, rng);
  };
  orvek::Rng down(4), up(4);
  EXPECT_EQ(one_hop(-2.0, down).accepted_hops, 1u);
  EXPECT_EQ(one_hop(1000.0, up).accepted_hops, 0u);
  down.next_u64();
  EXPECT_EQ(down.next_u64(), up.next_u64());
}

TEST(HopLoop, HistoryStopsAt512WhileTheBestKeepsFalling) {
  std::vector<double> energies{0.0};
  for (int h = 1; h <= 600; ++h) energies.insert(energies.end(), 2, -static_cast<double>(h));
  ScriptedQuench q{energies};
  Ledger ledger(100000);
  orvek::Rng rng(5);
  const auto r = ch::run_full(hops_limited(3, 600), start_state(3), ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.hops, 600u);
  EXPECT_EQ(r.best_history.size(), ch::kMaxBestHistory);
  EXPECT_EQ(r.best_history.back().hop, 511u);
  EXPECT_EQ(r.best_energy, -600.0);
}

TEST(HopLoop, FailedQuenchCostsAHopAndADeposit) {
  // Hop 1 fails (NaN), hop 2 is sane.
  ScriptedQuench q{{-1.0, kNaN, kNaN, -0.5, -0.5}};
  Ledger ledger(1000);
  orvek::Rng rng(6);
  const auto r = ch::run_full(hops_limited(3, 2), start_state(3), ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.hops, 2u);
  EXPECT_EQ(r.ineligible_minima, 1u);
  EXPECT_EQ(r.best_energy, -1.0);
  EXPECT_EQ(r.basins, r.chain_rows[0].basins);
  EXPECT_GE(r.basins, 1u);
}

// A gradient that is refused or failed never lets a minimum become the best; acceptance goes on.
TEST(HopLoop, MinimumWithoutAComputedGradientIsNeverTheBest) {
  for (const std::optional<double> component : {std::optional<double>(), std::optional<double>(0.5)}) {
    ScriptedQuench q{{-1.0, -2.0, -2.0, -3.0, -3.0}};
    std::size_t calls = 0;
    const auto gradient = fixed_gradient(component, &calls);
    Ledger ledger(1000);
    orvek::Rng rng(7);
    const auto r = ch::run_full(hops_limited(3, 2), start_state(3), ledger, q.fn(), &gradient, rng);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(r.best_energy, kInf);
    EXPECT_FALSE(r.best_state);
    EXPECT_TRUE(r.best_history.empty());
    EXPECT_EQ(r.ineligible_minima, 3u);
    EXPECT_EQ(r.accepted_hops, 2u);
    EXPECT_EQ(r.chain_rows[0].energy, -3.0);
  }
}

TEST(HopLoop, EligibilityNeedsAComputedGradientOfTheStateLength) {
  const Config c = Config::for_cluster(2);
  const std::vector<double> x{0, 0, 0, 1, 0, 0};
  Ledger ledger(20);
  const auto answering = [](std::vector<double> g) -> ch::GradientFn {
    return [g](Ledger& l, std::span<const double>) -> std::optional<std::vector<double>> {
      l.try_charge();
      return g;
    };
  };
  const auto short_one = answering({});
  EXPECT_FALSE(ch::eligible(c, ledger, &short_one, x, -1.0));
  // A NaN component is no converged component, even where the others are zero.
  const auto all_nan = fixed_gradient(kNaN);
  const auto one_nan = answering({0, 0, 0, kNaN, 0, 0});
  EXPECT_FALSE(ch::eligible(c, ledger, &all_nan, x, -1.0));
  EXPECT_FALSE(ch::eligible(c, ledger, &one_nan, x, -1.0));
  const auto small = fixed_gradient(0.0009);
  const auto at_tol = fixed_gradient(0.001);
  EXPECT_TRUE(ch::eligible(c, ledger, &small, x, -1.0));
  EXPECT_FALSE(ch::eligible(c, ledger, &at_tol, x, -1.0));
  std::size_t calls = 0;
  const auto counted = fixed_gradient(0.0, &calls);
  EXPECT_FALSE(ch::eligible(c, ledger, &counted, x, kInf));  // not sane: no gradient requested
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(ch::eligible(c, ledger, nullptr, x, -1.0));
}

// A NaN current energy ranks as +inf, so the next sane minimum is accepted.
TEST(HopLoop, NaNCurrentEnergyDoesNotStick) {
  ScriptedQuench q{{kNaN, 5.0, 5.0}};
  Ledger ledger(1000);
  orvek::Rng rng(8);
  const auto r = ch::run_full(hops_limited(3, 1), start_state(3), ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.accepted_hops, 1u);
  EXPECT_EQ(r.best_energy, 5.0);
  EXPECT_EQ(r.chain_rows[0].energy, 5.0);
}

// A first minimum with a non-finite coordinate would make every proposal non-finite: the chain
// starts from the drawn cluster instead, with the first energy.
TEST(HopLoop, NonFiniteFirstMinimumLeavesTheChainOnTheStart) {
  const auto x0 = start_state(3);
  ScriptedQuench q{{kInf}};
  q.first_state = std::vector<double>(9, kNaN);
  Ledger ledger(1);
  orvek::Rng rng(9);
  const auto r = ch::run_full(Config::for_cluster(3), x0, ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.final_state, x0);
  EXPECT_EQ(r.ineligible_minima, 1u);
  EXPECT_EQ(r.chain_rows[0].energy, kInf);
}

TEST(HopLoop, ContainerRecentresAndPullsPointsOntoTheStartSphere) {
  // An arm-free check through one hop: the proposal the screening quench receives has its
  // centroid at the origin and no point beyond start_radius.
  std::vector<std::vector<double>> seen;
  const ch::QuenchFn quench = [&](Ledger& ledger, std::span<const double> x, std::uint64_t) {
    seen.emplace_back(x.begin(), x.end());
    ledger.try_charge();
    return Quenched{-1.0, std::vector<double>(x.begin(), x.end())};
  };
  const Config c = hops_limited(4, 3);
  std::vector<double> x0 = start_state(4);
  for (std::size_t i = 0; i < x0.size(); i += 3) x0[i] += 40.0;  // far from the origin
  Ledger ledger(1000);
  orvek::Rng rng(10);
  ch::run_full(c, x0, ledger, quench, nullptr, rng);
  ASSERT_EQ(seen.size(), 7u);
  for (std::size_t s = 1; s < seen.size(); s += 2) {  // the screening quenches' starts
    for (std::size_t i = 0; i < 4; ++i) {
      double r2 = 0.0;
      for (std::size_t k = 0; k < 3; ++k) r2 += seen[s][3 * i + k] * seen[s][3 * i + k];
      EXPECT_LE(std::sqrt(r2), c.start_radius * (1 + 1e-12));
    }
  }
}

TEST(HopLoop, PlainRowsReportNoProposals) {
  ScriptedQuench q{{-1.0}};
  Ledger ledger(1000);
  orvek::Rng rng(11);
  const auto r = ch::run_full(hops_limited(3, 20), start_state(3), ledger, q.fn(), nullptr, rng);
  EXPECT_EQ(r.hops, 20u);
  ASSERT_EQ(r.move_rows.size(), 5u);
  const char* names[] = {"all", "single", "surface", "shell", "sym"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.move_rows[i].name, names[i]);
    EXPECT_EQ(r.move_rows[i].proposals, 0u);
    EXPECT_EQ(r.move_rows[i].accepted, 0u);
    EXPECT_EQ(r.move_rows[i].best_energy, kInf);
  }
  EXPECT_EQ(r.escape_scale, 1.0);
  EXPECT_EQ(r.escape_threshold, 0.8);
  EXPECT_EQ(r.final_merge_radius, 0.7);
  EXPECT_EQ(r.jump_mean, 0.7);
  EXPECT_EQ(r.angular_threshold, 0.42);
  EXPECT_TRUE(std::isnan(r.activation_mean));
  EXPECT_EQ(r.context_successes, std::vector<double>(5, 0.0));
  EXPECT_EQ(r.swap_attempts, 0u);
}

// The settings checks run after the first quench and before any hop, in their fixed order; a
// configuration with several faults reports the first.
struct CheckCase {
  const char* label;
  std::function<void(Config&)> spoil;
  std::string text;
};

class HopLoopChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HopLoopChecks, StopAfterTheFirstQuench) {
  Config c = Config::for_cluster(3);
  GetParam().spoil(c);
  ScriptedQuench q{{-1.0}};
  Ledger ledger(1000);
  orvek::Rng rng(12);
  const auto x0 = c.n_points == 0 ? std::vector<double>{} : start_state(3);
  EXPECT_PANIC(ch::run_full(c, x0, ledger, q.fn(), nullptr, rng), GetParam().text);
  EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200}));
}

INSTANTIATE_TEST_SUITE_P(
    Ordered, HopLoopChecks,
    ::testing::Values(
        CheckCase{"gamma", [](Config& c) { c.gamma = 1.0; c.shape_keying = true; }, "gamma must be > 1"},
        CheckCase{"w0", [](Config& c) { c.w0 = kNaN; c.theta = 0.0; }, "w0 must be > 0"},
        CheckCase{"merge_radius", [](Config& c) { c.merge_radius = 0.0; }, "merge_radius must be > 0"},
        CheckCase{"shape_keying", [](Config& c) { c.shape_keying = true; c.theta = 2.0; },
                  "shape keying needs the `ira` feature; without it the threshold would silently remain a "
                  "descriptor-space number"},
        CheckCase{"theta_high", [](Config& c) { c.theta = 2.0; c.revisits = 0.0; },
                  "theta must lie strictly inside the descent boundary, got 2"},
        CheckCase{"theta_nan", [](Config& c) { c.theta = kNaN; },
                  "theta must lie strictly inside the descent boundary, got NaN"},
        CheckCase{"revisits", [](Config& c) { c.revisits = -1.5; c.merge_radius = 1e-310; },
                  "revisits must be positive, got -1.5"},
        CheckCase{"subnormal_radius", [](Config& c) { c.merge_radius = 1e-310; c.radius_floor = 0.0; },
                  "a diversity threshold must be a positive length, got " + orvek::format_message(1e-310)},
        CheckCase{"radius_floor", [](Config& c) { c.radius_floor = 0.0; c.radius_quantile = 1.0; },
                  "the floor must be a fraction of the start in (0, 1], got 0"},
        CheckCase{"radius_quantile", [](Config& c) { c.radius_quantile = 1.0; c.context_floor = 2.0; },
                  "quantile must lie in [0, 1), got 1"},
        CheckCase{"context_floor", [](Config& c) { c.context_floor = 2.0; c.screen_floor = -1.0; },
                  "the floor is a rate, got 2"},
        CheckCase{"screen_floor", [](Config& c) { c.screen_floor = -1.0; c.bayes_threshold = 1.0; },
                  "the exploration floor is a fraction, got -1"},
        CheckCase{"bayes_threshold", [](Config& c) { c.bayes_threshold = 1.0; },
                  "the decision threshold is a probability, got 1"},
        CheckCase{"no_points", [](Config& c) { c.n_points = 0; c.theta = 0.0; }, "dimension must be positive"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.label); });

TEST(HopLoopChecks, EdgeValuesPass) {
  Config c = hops_limited(3, 1);
  c.radius_floor = 1.0;
  c.radius_quantile = 0.0;
  ScriptedQuench q{{-1.0}};
  Ledger ledger(1000);
  orvek::Rng rng(13);
  EXPECT_EQ(ch::run_full(c, start_state(3), ledger, q.fn(), nullptr, rng).hops, 1u);
}

TEST(HopLoopStart, StartStateOfAnotherLengthIsRefusedBeforeAnyQuench) {
  ScriptedQuench q{{-1.0}};
  Ledger ledger(1000);
  orvek::Rng rng(14);
  EXPECT_PANIC(ch::run_full(Config::for_cluster(3), std::vector<double>(6, 0.0), ledger, q.fn(), nullptr, rng),
               "a start state must hold 3 coordinates per point: 6 coordinates for 3 points");
  EXPECT_TRUE(q.limits.empty());
  EXPECT_EQ(ledger.spent, 0u);
}

TEST(HopLoopStart, ShortStartClusterEndsTheSearchBeforeAnyQuench) {
  Config c = Config::for_cluster(5);
  c.start_radius = 0.3;  // a ball that holds one point at least 0.85 from every other
  ScriptedQuench q{{-1.0}};
  Ledger ledger(1000);
  EXPECT_PANIC(ch::optimize_with_gradient(c, ledger, q.fn(), nullptr, 1),
               "the random start cluster could not place 5 points at least 0.85 apart within radius 0.3 "
               "in 20000 attempts");
  EXPECT_TRUE(q.limits.empty());

  Config big = Config::for_cluster(20001);
  EXPECT_PANIC(ch::ensure_start_capacity(big.n_points, 1.0, 0.85),
               "the random start cluster could not place 20001 points at least 0.85 apart within radius 1 "
               "in 20000 attempts");
  EXPECT_NO_THROW(ch::ensure_start_capacity(20000, 1.0, 0.85));
}

TEST(ClusterSearch, SpendsTheLedgerAndRepeatsForASeed) {
  const Config c = Config::for_cluster(7);
  auto once = [&](std::uint64_t seed) {
    LennardJones f(7);
    Ledger ledger(3000);
    auto [hop, counters] = ch::cluster_search::search(f, c, ledger, seed);
    EXPECT_EQ(ledger.spent, 3000u);
    EXPECT_EQ(hop.spent, 3000u);
    EXPECT_EQ(f.n_grads, 3000u);  // every unit makes one gradient, with or without a value
    EXPECT_EQ(hop.best_energy, ledger.best);
    EXPECT_EQ(hop.best_state, ledger.best_state);
    EXPECT_EQ(f.eval(*hop.best_state), hop.best_energy);
    EXPECT_EQ(counters.forecasts, 0u);
    EXPECT_GT(counters.quenches_converged, 0u);
    return hop;
  };
  const auto a = once(21), b = once(21);
  EXPECT_EQ(a.best_state, b.best_state);
  EXPECT_EQ(a.final_state, b.final_state);
  EXPECT_EQ(a.hops, b.hops);
  EXPECT_EQ(a.best_history, b.best_history);
  // The seven-point minimum, the pentagonal bipyramid.
  EXPECT_NEAR(a.best_energy, -16.505384, 1e-6);
  EXPECT_GT(a.hops, 10u);
}

// A gradient that was never computed (a failed call, or one with a NaN component) confirms no
// quench and makes no minimum the best, under the plain settings, the presets, and with extra
// chains, restarts and path escapes, which record bests of their own.
template <class F>
void expect_no_best(const F& f, const Config& c) {
  Ledger ledger(500);
  auto [hop, counters] = ch::cluster_search::search(f, c, ledger, 3);
  EXPECT_EQ(hop.best_energy, kInf);
  EXPECT_FALSE(hop.best_state);
  EXPECT_TRUE(hop.best_history.empty());
  EXPECT_GT(hop.hops, 0u);
  EXPECT_EQ(counters.quenches_converged, 0u);
  EXPECT_EQ(ledger.spent, 500u);
}

TEST(ClusterSearch, GradientsNotComputedLeaveNoBest) {
  Config stalls = Config::recommended(5);
  stalls.n_chains = 2;
  stalls.swap_interval = 5;
  stalls.restart_on_stall = true;
  stalls.path_on_stall = true;
  stalls.path_interval = 3;
  stalls.stall_floor = 2;
  for (const Config& c : {Config::for_cluster(5), Config::recommended(5), Config::derived(5), stalls}) {
    expect_no_best(FailingGradient(5), c);
    expect_no_best(NaNGradient(5, true), c);
    expect_no_best(NaNGradient(5, false), c);
  }
}

}  // namespace
