// Whole searches on small Lennard-Jones clusters with each hop feature switched on: every one
// spends its ledger exactly, records only relaxed minima as the best, repeats for a seed, and
// shows its feature at work in the result's counters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "methods/cluster_hopping/cluster_search.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
using Kind = ch::moves::MoveLibrary::Kind;

// One parameterised search: `switch_on` edits the settings that `Config::for_cluster(n)` built, or
// replaces them outright, and `shows` then checks the counters that prove the feature ran. Most
// cases keep 6 points and a 1500-unit ledger; the heavier features raise both, for example to 13
// points and 6000 units.
struct FeatureCase {
  const char* label;
  std::function<void(Config&)> switch_on;  // on the baseline settings of `n` points
  std::function<void(const ch::HopResult&)> shows;
  std::uint64_t n = 6;
  std::uint64_t budget = 1500;
};

// The fixture holds no state of its own; each test reads everything from its `FeatureCase`.
class HopFeatures : public ::testing::TestWithParam<FeatureCase> {};

// Runs one search on an n-point Lennard-Jones function with a fresh ledger of `budget` units. It
// then checks the invariants every feature must keep: the ledger and the result both report the
// whole budget spent, and the reported best equals the ledger's best. Re-evaluating the best state
// must give exactly the same energy, with every gradient component below 1e-3 in size, so a best
// that is not a relaxed minimum fails here. Only the first member of the pair returned by
// `cluster_search::search` is kept.
ch::HopResult search(const Config& c, std::uint64_t budget, std::uint64_t seed) {
  LennardJones f(c.n_points);
  Ledger ledger(budget);
  ch::HopResult r = ch::cluster_search::search(f, c, ledger, seed).first;
  EXPECT_EQ(ledger.spent, budget);
  EXPECT_EQ(r.spent, budget);
  EXPECT_EQ(r.best_energy, ledger.best);
  if (r.best_state) {
    EXPECT_EQ(f.eval(*r.best_state), r.best_energy);
    EXPECT_LT(ch::max_abs(f.grad(*r.best_state)), 1e-3);
  }
  return r;
}

// Totals the proposals over all move rows, which count only hops rewarded through the allocated
// arms. The totals are compared with `hops`, and the contextual case expects zero.
std::uint64_t sum_proposals(const ch::HopResult& r) {
  std::uint64_t s = 0;
  for (const auto& row : r.move_rows) s += row.proposals;
  return s;
}

// Totals the accepted proposals over all move rows, for comparison with `accepted_hops` when the
// allocators take the rewards.
std::uint64_t sum_accepted(const ch::HopResult& r) {
  std::uint64_t s = 0;
  for (const auto& row : r.move_rows) s += row.accepted;
  return s;
}

// Runs the same settings twice with seed 3. Equal best and final states, hop counts and best
// histories show that a seed fully fixes the search. Each run must also make more than five hops
// and find a best state, and six points must get within about 0.71 of the octahedron. The
// feature's own check runs last, on the first run.
TEST_P(HopFeatures, SpendTheLedgerAndRepeat) {
  const FeatureCase& p = GetParam();
  Config c = Config::for_cluster(p.n);
  p.switch_on(c);
  const ch::HopResult a = search(c, p.budget, 3);
  const ch::HopResult b = search(c, p.budget, 3);
  EXPECT_EQ(a.best_state, b.best_state);
  EXPECT_EQ(a.final_state, b.final_state);
  EXPECT_EQ(a.hops, b.hops);
  EXPECT_EQ(a.best_history, b.best_history);
  EXPECT_GT(a.hops, 5u);
  EXPECT_TRUE(a.best_state);
  if (p.n == 6) {
    EXPECT_LT(a.best_energy, -12.0);  // the octahedron lies at -12.712062
  }
  p.shows(a);
}

// Passed as `shows` by cases that rely only on the shared ledger, minimum and repeat checks.
const auto kNothing = [](const ch::HopResult&) {};

// Each case is named by its label, so a failure reports the feature by name.
INSTANTIATE_TEST_SUITE_P(
    Flags, HopFeatures,
    ::testing::Values(
        FeatureCase{"recommended", [](Config& c) { c = Config::recommended(c.n_points); },
                    [](const ch::HopResult& r) {
                      // Every hop that reached acceptance is one allocated proposal.
                      EXPECT_EQ(sum_accepted(r), r.accepted_hops);
                      // At most one allocated proposal per hop, and more than half of all hops
                      // went through the allocated arms.
                      EXPECT_LE(sum_proposals(r), r.hops);
                      EXPECT_GT(sum_proposals(r), r.hops / 2);
                      EXPECT_GT(r.same_basin_hops, 0u);
                      // The recommended settings never consult the screen, while the derived
                      // settings below must.
                      EXPECT_EQ(r.screen_decisions, 0u);
                    }},
        FeatureCase{"derived", [](Config& c) { c = Config::derived(c.n_points); },
                    [](const ch::HopResult& r) {
                      EXPECT_EQ(sum_accepted(r), r.accepted_hops);
                      EXPECT_GT(r.screen_decisions, 0u);
                      // Each screen decision lands in exactly one outcome: forced, evaluated, or a
                      // skipped refinement.
                      EXPECT_EQ(r.screen_decisions, r.screen_forced + r.screen_evaluations + r.skipped_refinements);
                    }},
        FeatureCase{"thompson",
                    [](Config& c) {
                      c = Config::recommended(c.n_points);
                      // With `depth_reward` off, the depth allocator learns nothing and rewards
                      // reach the Thompson sampler only. Acceptances must still match the
                      // allocated rows.
                      c.depth_reward = false;
                    },
                    [](const ch::HopResult& r) { EXPECT_EQ(sum_accepted(r), r.accepted_hops); }},
        FeatureCase{"angular", [](Config& c) { c.angular_moves = true; },
                    [](const ch::HopResult& r) {
                      EXPECT_GT(r.angular_proposals, 0u);
                      EXPECT_LE(r.angular_accepted, r.angular_proposals);
                      // The angular threshold must have moved off its starting value of 0.42,
                      // which only rewards of angular hops do. This case uses 14 points and a
                      // 4000-unit ledger, so a worst-bound point has room to stand out.
                      EXPECT_NE(r.angular_threshold, 0.42);
                    },
                    14, 4000},
        FeatureCase{"covariance", [](Config& c) { c.cov_moves = true; }, kNothing},
        FeatureCase{"soft", [](Config& c) { c.soft_moves = true; },
                    [](const ch::HopResult& r) { EXPECT_GT(r.soft_builds, 0u); }},
        FeatureCase{"contextual",
                    [](Config& c) {
                      c.contextual_moves = true;
                      // The contextual rule is switched on together with move allocation.
                      c.allocate_moves = true;
                    },
                    [](const ch::HopResult& r) {
                      double successes = 0;
                      for (double s : r.context_successes) successes += s;
                      EXPECT_GT(successes, 0.0);
                      EXPECT_GT(r.context_explorations, 0u);
                      // Rewards under the contextual rule go to the contextual allocator, so the
                      // allocated rows stay at zero while its successes and explorations grow.
                      EXPECT_EQ(sum_proposals(r), 0u);  // the contextual rule takes the rewards
                    }},
        FeatureCase{"surrogate", [](Config& c) { c.surrogate = true; },
                    [](const ch::HopResult& r) {
                      EXPECT_TRUE(r.surrogate_on);
                      EXPECT_GT(r.surrogate_predictions, 0u);
                      // Second-stage tests are bounded by the predictions the surrogate let
                      // through, and second-stage rejections by those tests.
                      EXPECT_LE(r.second_stage_tests, r.surrogate_predictions - r.surrogate_rejections);
                      EXPECT_LE(r.second_stage_rejections, r.second_stage_tests);
                    },
                    6, 6000},
        FeatureCase{"minima_hopping", [](Config& c) { c.minima_hopping = true; },
                    [](const ch::HopResult& r) {
                      EXPECT_GT(r.escape_outcomes[0] + r.escape_outcomes[1] + r.escape_outcomes[2], 0u);
                      // Some escape outcome was recorded, and the escape threshold has moved away
                      // from 0.8.
                      EXPECT_NE(r.escape_threshold, 0.8);
                    }},
        FeatureCase{"spectral",
                    [](Config& c) {
                      c.spectral_bias = true;
                      c.spectral_interval = 10;
                      // Checks the spectral pass every 10 hops, with a small merge radius, on 13
                      // points and 8000 units. The run must end with the funnels split.
                      c.merge_radius = 0.05;
                    },
                    [](const ch::HopResult& r) { EXPECT_TRUE(r.funnel_split); }, 13, 8000},
        FeatureCase{"energy_bias",
                    [](Config& c) {
                      c.energy_bias = true;
                      // The energy bias works over a window of 32 energies.
                      c.energy_window = 32;
                    },
                    kNothing},
        FeatureCase{"cut_and_dos",
                    [](Config& c) {
                      c.cut_acceptance = true;
                      c.dos_temperature = true;
                      // Cut acceptance and the density-of-states temperature share the same
                      // 32-energy window.
                      c.energy_window = 32;
                    },
                    kNothing},
        FeatureCase{"adaptive_radius",
                    [](Config& c) {
                      c.adaptive_radius = true;
                      // The radius starts adapting after 10 observations. Both the mean jump and
                      // the final merge radius must then have left 0.7.
                      c.radius_min_obs = 10;
                    },
                    [](const ch::HopResult& r) {
                      EXPECT_NE(r.jump_mean, 0.7);
                      EXPECT_NE(r.final_merge_radius, 0.7);
                    }},
        FeatureCase{"shrink_radius", [](Config& c) { c.shrink_radius = true; },
                    [](const ch::HopResult& r) { EXPECT_DOUBLE_EQ(r.final_merge_radius, 0.7 * 0.75); }},
        FeatureCase{"budget_window", [](Config& c) { c.budget_window = true; }, kNothing},
        FeatureCase{"partial_refinement",
                    [](Config& c) {
                      c = Config::recommended(c.n_points);
                      // Recommended settings with refinement polishing capped at 10 iterations.
                      c.polish_iters = 10;
                    },
                    kNothing},
        FeatureCase{"grow_screened",
                    [](Config& c) {
                      c = Config::recommended(c.n_points);
                      c.moves = ch::moves::MoveLibrary(Kind::GrowScreened);
                    },
                    [](const ch::HopResult& r) {
                      ASSERT_EQ(r.move_rows.size(), 6u);
                      EXPECT_EQ(r.move_rows[5].name, "grow:observed");
                      // With the screened grow set, six rows remain and the sixth is the observed
                      // constructor standing in for the grow arm. It must have been proposed at
                      // least once.
                      EXPECT_GT(r.move_rows[5].proposals, 0u);
                    }},
        FeatureCase{"grow_twin",
                    [](Config& c) {
                      c = Config::recommended(c.n_points);
                      // The twin grow set adds one more row, for seven in all.
                      c.moves = ch::moves::MoveLibrary(Kind::GrowTwin);
                    },
                    [](const ch::HopResult& r) { EXPECT_EQ(r.move_rows.size(), 7u); }},
        FeatureCase{"stall_actions",
                    [](Config& c) {
                      c = Config::recommended(c.n_points);
                      // A stall floor of 15 hops triggers stall actions on 13 points.
                      c.stall_floor = 15;
                    },
                    [](const ch::HopResult& r) {
                      EXPECT_GT(r.symmetrisations + r.tabu_entries, 0u);
                      EXPECT_GT(r.activations, 0u);
                      EXPECT_EQ(r.activations_done, r.activations);
                      EXPECT_LE(r.activation_crossings, r.activations);
                      // Every activation that was started is finished, crossings cannot exceed
                      // activations, and the mean activation must be a number.
                      EXPECT_FALSE(std::isnan(r.activation_mean));
                    },
                    13, 6000},
        FeatureCase{"restart",
                    [](Config& c) {
                      c.restart_on_stall = true;
                      // Restarts trigger after 10 stalled hops.
                      c.stall_floor = 10;
                    },
                    [](const ch::HopResult& r) { EXPECT_GT(r.restarts, 0u); }, 13, 6000},
        FeatureCase{"path_escapes",
                    [](Config& c) {
                      c.path_on_stall = true;
                      c.path_interval = 5;
                      c.merge_radius = 0.2;  // minima lie farther than 4 merge radii apart
                    },
                    [](const ch::HopResult& r) {
                      EXPECT_GT(r.path_attempts, 0u);
                      EXPECT_LE(r.path_moves, r.path_escapes);
                      // Each path move comes from an escape, and each escape from an attempt, so
                      // the three counters must be ordered.
                      EXPECT_LE(r.path_escapes, r.path_attempts);
                    },
                    13, 6000},
        FeatureCase{"chains",
                    [](Config& c) {
                      c.n_chains = 3;
                      c.swap_interval = 10;
                      // Three chains offer a swap every 10 hops, with each chain's bias height
                      // scaled by its temperature.
                      c.scale_chain_w0 = true;
                    },
                    [](const ch::HopResult& r) {
                      EXPECT_GT(r.swap_attempts, 0u);
                      EXPECT_LE(r.swaps, r.swap_attempts);
                      ASSERT_EQ(r.chain_rows.size(), 3u);
                      // One row per chain, and each chain must hold a finite energy at the end.
                      for (const auto& row : r.chain_rows) EXPECT_TRUE(std::isfinite(row.energy));
                    },
                    13, 6000},
        FeatureCase{"molecular",
                    [](Config& c) {
                      c.moves = ch::moves::MoveLibrary::molecular({}, true);
                      c.restart_on_stall = true;
                      // The molecular move library, with restarts after 10 stalled hops.
                      c.stall_floor = 10;
                    },
                    [](const ch::HopResult& r) {
                      ASSERT_EQ(r.move_rows.size(), 7u);
                      EXPECT_EQ(r.move_rows[0].name, "gshake");
                      // The molecular library gives seven rows, with "gshake" first, and restarts
                      // must still happen.
                      EXPECT_GT(r.restarts, 0u);
                    }},
        FeatureCase{"mobile_mask",
                    [](Config& c) { c.mobile_mask = std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0}; }, kNothing},
        FeatureCase{"anchors",
                    [](Config& c) {
                      c.species = std::vector<std::uint32_t>(6, 1);  // too small to bond: one fixed point
                      c.anchors = std::vector<std::size_t>{0};
                      c.anchor_depth = 1;
                      c.symmetrise_on_stall = true;
                      // Symmetrisation on stall is switched on, but with point 0 anchored the run
                      // must make no symmetrisations at all.
                      c.stall_floor = 10;
                    },
                    [](const ch::HopResult& r) { EXPECT_EQ(r.symmetrisations, 0u); }},
        FeatureCase{"everything",
                    [](Config& c) {
                      c = Config::derived(c.n_points);
                      c.angular_moves = c.cov_moves = c.soft_moves = c.surrogate = c.spectral_bias = true;
                      c.energy_bias = c.adaptive_radius = c.shrink_radius = true;
                      c.restart_on_stall = c.path_on_stall = true;
                      c.n_chains = 2;
                      c.stall_floor = 10;
                      c.energy_window = 32;
                      // Every feature at once on the derived settings, with two chains. Only the
                      // shared ledger, minimum and repeat checks apply.
                      c.radius_min_obs = 10;
                    },
                    kNothing}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.label); });

}  // namespace
