/*
 * Tests the annealing runner in five groups: single-start runs, the driver that steps a sampler
 * epoch by epoch, a run-time schedule that only relabels lines, Halton multistart, and resumed
 * slices. Most tests rebuild the expected record by hand on a twin generator seeded the same way,
 * stepping the variant or sampler directly, then compare the lines, best point, best value and the
 * generator's next output. The counting objective logs every point it evaluates, so evaluation
 * totals pin how often the start and the steps called it. A shared helper checks the per-epoch
 * line invariants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/rng.hpp"
#include "pointset.hpp"
#include "engine/runner.hpp"
#include "sa_fixtures.hpp"
#include "test_util.hpp"
#include "engine/variant.hpp"

using namespace tamsel;
using sa_test::CountingObjective;
using sa_test::expect_same_history;
using sa_test::V;

namespace {

// Stands for a failed objective value or an unknown chain energy.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The largest epoch count, seed and start epoch, used to probe the line-count guard, seed wrapping
// and end saturation.
constexpr std::uint64_t kMax = ~std::uint64_t{0};
// Seed-derivation stride as the by-hand replays use it: multistart start i runs on seed + (i + 1)
// * kStride, and a resumed slice at epoch k on seed ^ (k * kStride), both wrapping modulo 2^64.
constexpr std::uint64_t kStride = 0x9E3779B97F4A7C15ULL;

// A sampler that accepts on every third step and never evaluates: isolates the loop's counting.
struct EveryThird {
  // A fixed start that draws nothing, so the driver's first generator output goes to the first
  // step.
  history::State initial_state(orvek::Rng&) const { return history::State(V{1.0}, 7.0); }
  // Uses exactly one generator output per step and ignores the epoch index, so a twin can replay
  // every decision with next_u64() % 3.
  bool step(history::State& s, std::uint64_t, orvek::Rng& rng) const {
    const bool yes = rng.next_u64() % 3 == 0;
    // Each acceptance raises x by 1 and lowers the energy by 1; from (0, 100), total acceptances
    // leave the best at x = total and energy 100 - total.
    if (yes) sampler::accept_move(s, V{s.x[0] + 1.0}, s.energy - 1.0);
    return yes;
  }
};

// The Boltzmann variant on the sphere objective with the arguments 1.0 and 0.3 as given.
auto boltzmann(std::size_t dim = 2) { return variant::boltzmann(sa_test::sphere_objective(dim), 1.0, 0.3); }

// Checks every line: numbered consecutively from `first`, labelled with the schedule's
// temperature, accepted plus rejected equal to the step count, and a best that never rises.
void expect_consistent_lines(const history::History& h, std::uint64_t first, std::uint64_t steps,
                             const cool::Cooling& cooling) {
  // Starting at +inf lets any finite first best pass; a NaN best fails EXPECT_LE because every
  // comparison with NaN is false.
  double previous = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < h.epochs.size(); ++i) {
    const auto& line = h.epochs[i];
    EXPECT_EQ(line.epoch, first + i);
    EXPECT_EQ(line.temp, cooling.temperature(line.epoch));
    EXPECT_EQ(line.accepted + line.rejected, steps);
    EXPECT_LE(line.best_val, previous);
    previous = line.best_val;
  }
  // With no lines the record's best comes only from the start, so there is nothing to match.
  if (!h.epochs.empty()) {
    EXPECT_EQ(h.epochs.back().best_val, h.best_val);
  }
}

// ----- single start -----

TEST(RunRsVariant, CountsLinesAndEvaluations) {
  const auto v = boltzmann();
  const history::History h = runner::run_rs_variant(v, 12, 25, 42);
  ASSERT_EQ(h.epochs.size(), 12u);
  expect_consistent_lines(h, 0, 25, v.cooling);
  // One evaluation for the random start plus one per step: 1 + 12 * 25 = 301.
  EXPECT_EQ(v.objective.n_evals(), 1u + 12u * 25u);
  EXPECT_EQ(sa_test::sphere(h.best_pos), h.best_val);
  // The best is the lowest value evaluated.
  double lowest = std::numeric_limits<double>::infinity();
  // The call log holds every evaluated point, so the best must equal their minimum; fmin skips a
  // NaN operand.
  for (const V& x : *v.objective.calls) lowest = std::fmin(lowest, sa_test::sphere(x));
  EXPECT_EQ(h.best_val, lowest);
}

TEST(RunRsVariant, SameSeedSameRecordBitForBit) {
  for (int preset = 0; preset < 3; ++preset) {
    auto run = [&](std::uint64_t seed) {
      // The objective is rebuilt per run so each run starts with an empty call log.
      auto obj = sa_test::sphere_objective(3);
      if (preset == 0) return runner::run_rs_variant(variant::boltzmann(obj, 1.0, 0.3), 8, 30, seed);
      if (preset == 1) return runner::run_rs_variant(variant::fast(obj, 1.0, 0.3), 8, 30, seed);
      return runner::run_rs_variant(variant::gsa(obj, 1.0, 2.62, 1.7), 8, 30, seed);
    };
    expect_same_history(run(42), run(42));
    // Different seeds must give different bests, so the seed is shown to reach the run.
    EXPECT_NE(run(42).best_pos, run(43).best_pos);
  }
}

TEST(RunRsVariant, ZeroEpochsHoldTheStart) {
  const auto v = boltzmann();
  const history::History h = runner::run_rs_variant(v, 0, 100, 5);
  EXPECT_TRUE(h.epochs.empty());
  // The start is a uniform sample in the bounds drawn from a generator at the seed, so a twin at
  // the same seed reproduces it.
  orvek::Rng twin(5);
  const V start = v.objective.bounds().sample_uniform(twin);
  EXPECT_EQ(h.best_pos, start);
  EXPECT_EQ(h.best_val, sa_test::sphere(start));
  EXPECT_EQ(v.objective.n_evals(), 1u);
}

TEST(RunRsVariant, ZeroStepsGiveEmptyLinesAtTheScheduleTemperatures) {
  const auto v = variant::gsa(sa_test::sphere_objective(2), 3.0, 2.62, 1.7);
  // Zero steps still emit one line per epoch, here 4, each with no accepted step.
  const history::History h = runner::run_rs_variant(v, 4, 0, 5);
  ASSERT_EQ(h.epochs.size(), 4u);
  expect_consistent_lines(h, 0, 0, v.cooling);
  for (const auto& line : h.epochs) {
    EXPECT_EQ(line.accepted, 0u);
    // With no steps the best never leaves the start.
    EXPECT_EQ(line.best_val, h.best_val);
  }
  EXPECT_EQ(v.objective.n_evals(), 1u);
}

TEST(RunRsVariant, IsTheStartThenDriveRsOnOneGenerator) {
  const auto v = boltzmann(3);
  orvek::Rng rng(99);
  // The start consumes draws from the same generator the driver then continues with; splitting it
  // this way must equal run_rs_variant.
  history::State start = v.initial_state(rng);
  const history::History by_hand = runner::drive_rs(v, v.cooling, start, 6, 10, rng);
  expect_same_history(runner::run_rs_variant(v, 6, 10, 99), by_hand);
}

// The driver steps an SA variant with one temperature per epoch and one kept proposal buffer;
// that is the variant's own step, draw for draw: the same lines, best and generator position.
TEST(DriveRs, SharedTemperatureStepsAreThePlainSteps) {
  // Runs drive_rs and, on a twin, the variant's own step for each step with epoch index k; counts,
  // bests bit for bit and generator position must agree.
  auto check = [](const auto& v, std::uint64_t epochs, std::uint64_t steps) {
    orvek::Rng rng(5), twin(5);
    const history::State start = v.initial_state(rng);
    history::State by_hand = v.initial_state(twin);
    const history::History h = runner::drive_rs(v, v.cooling, start, epochs, steps, rng);
    ASSERT_EQ(h.epochs.size(), epochs);
    for (std::uint64_t k = 0; k < epochs; ++k) {
      std::uint64_t accepted = 0;
      for (std::uint64_t s = 0; s < steps; ++s) accepted += v.step(by_hand, k, twin);
      EXPECT_EQ(h.epochs[k].accepted, accepted) << k;
    }
    EXPECT_TRUE(sa_test::same_bits(h.best_pos, by_hand.best_x));
    EXPECT_TRUE(sa_test::same_bits(h.best_val, by_hand.best_energy));
    // Equal next outputs show that both sides consumed the same number of draws.
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  };
  // Hot enough that many proposals go uphill and the acceptance draws decide; long epochs and a
  // high dimension carry the generator across many refills.
  check(variant::boltzmann(sa_test::sphere_objective(4), 0.5, 0.8), 7, 13);
  check(variant::boltzmann(sa_test::sphere_objective(3), 0.5, 0.8), 2, 3000);
  check(variant::boltzmann(sa_test::sphere_objective(700), 50.0, 0.01), 3, 20);
  check(variant::fast(sa_test::sphere_objective(4), 0.5, 0.3), 7, 13);
  check(variant::gsa(sa_test::sphere_objective(4), 0.5, 2.62, 1.7), 7, 13);
}

// A chain whose point does not have the variant's dimension never evaluates and never draws an
// acceptance uniform, in the driver's steps as in the plain ones.
TEST(DriveRs, SharedTemperatureStepsOfAChainOfTheWrongLength) {
  const auto v = variant::boltzmann(sa_test::sphere_objective(3), 1.0, 0.5);
  orvek::Rng rng(8), twin(8);
  // Two coordinates against an objective of three.
  history::State by_hand(V{0.1, 0.2}, 4.0);
  const history::History h = runner::drive_rs(v, v.cooling, by_hand, 2, 50, rng);
  for (std::uint64_t k = 0; k < 2; ++k)
    for (int s = 0; s < 50; ++s) EXPECT_FALSE(v.step(by_hand, k, twin));
  EXPECT_EQ(v.objective.n_evals(), 0u);
  // All 50 steps of the last epoch are rejected by the driver too.
  EXPECT_EQ(h.epochs[1].rejected, 50u);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(DriveRs, CountsWhatTheSamplerReturns) {
  orvek::Rng rng(1), twin(1);
  // ReciprocalCool(2.0) labels line e with 2 / (e + 1), as checked below: 2, 1, 2/3, 0.5, 0.4.
  const history::History h = runner::drive_rs(EveryThird{}, cool::ReciprocalCool(2.0), history::State(V{0.0}, 100.0),
                                              5, 9, rng);
  ASSERT_EQ(h.epochs.size(), 5u);
  std::uint64_t total = 0;
  for (std::size_t e = 0; e < 5; ++e) {
    std::uint64_t want = 0;
    // Replays EveryThird's single draw per step.
    for (int s = 0; s < 9; ++s) want += twin.next_u64() % 3 == 0;
    EXPECT_EQ(h.epochs[e].accepted, want);
    EXPECT_EQ(h.epochs[e].rejected, 9 - want);
    EXPECT_EQ(h.epochs[e].temp, 2.0 / (static_cast<double>(e) + 1.0));
    total += want;
  }
  EXPECT_EQ(h.best_val, 100.0 - static_cast<double>(total));
  EXPECT_EQ(h.best_pos, (V{static_cast<double>(total)}));
}

// A record that cannot fit is refused with a message naming n_epochs before the first epoch.
TEST(DriveRs, ALineCountBeyondMemoryIsRefusedAfterTheStart) {
  const auto v = boltzmann();
  try {
    // kMax epochs with zero steps: the line count alone is too large, so MemoryTooLarge is thrown
    // before any epoch runs.
    runner::run_rs_variant(v, kMax, 0, 1);
    ADD_FAILURE() << "no MemoryTooLarge";
  } catch (const orvek::MemoryTooLarge& e) {
    // rfind with position 0 returns 0 only when the message begins with this prefix; the number is
    // kMax written in decimal.
    EXPECT_EQ(std::string(e.what()).rfind("n_epochs = 18446744073709551615 asks for more than ", 0),
              0u)
        << e.what();
  }
  // The start was evaluated before the refusal, and nothing after it.
  EXPECT_EQ(v.objective.n_evals(), 1u);
}

// NaN never sticks: a chain whose start is NaN still reports the finite best it found.
TEST(RunRsVariant, NanStartGivesWayToTheFirstFiniteValue) {
  // The flag lives behind a shared pointer because the lambda is stored as a copy; the first call,
  // the start, returns NaN and all later calls x squared.
  auto first = std::make_shared<bool>(true);
  const CountingObjective obj{orvek::Bounds(V{-1.0}, V{1.0}, 1e-9), [first](std::span<const double> x) {
                                if (*first) {
                                  *first = false;
                                  return kNan;
                                }
                                return x[0] * x[0];
                              }};
  const history::History h = runner::run_rs_variant(variant::boltzmann(obj, 1.0, 0.3), 3, 10, 8);
  // Comparisons with NaN are false, so a best update that tests new < best would never replace a
  // NaN start; this checks that it is replaced.
  EXPECT_FALSE(std::isnan(h.best_val));
  for (const auto& line : h.epochs) EXPECT_FALSE(std::isnan(line.best_val));
  // The best value matches the objective at the best point, so it came from a finite evaluation.
  EXPECT_EQ(h.best_val, h.best_pos[0] * h.best_pos[0]);
}

// ----- the run-time schedule -----

TEST(RunRs, LabelsLinesThroughTheRunTimeSchedule) {
  const auto v = boltzmann();
  // With this schedule the relabelled run equals the variant's own run.
  expect_same_history(runner::run_rs(v, cool::LogCool(1.0, 2.0), 7, 11, 3), runner::run_rs_variant(v, 7, 11, 3));
  // The steps keep their own schedule; only the labels change.
  const cool::ReciprocalCool labels(9.0);
  const history::History relabelled = runner::run_rs(v, labels, 7, 11, 3);
  const history::History own = runner::run_rs_variant(v, 7, 11, 3);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(relabelled.epochs[i].temp, labels.temperature(i));
    // Acceptance counts equal the own run's, so the steps ignore the label schedule.
    EXPECT_EQ(relabelled.epochs[i].accepted, own.epochs[i].accepted);
  }
  EXPECT_EQ(relabelled.best_pos, own.best_pos);
}

// ----- Halton multistart -----

// The record of start i, rebuilt by hand: the clipped design row, its value, and the chain on
// the derived seed.
history::History start_by_hand(const variant::Boltzmann<CountingObjective>& v, std::uint64_t n,
                               std::uint64_t i, std::uint64_t n_epochs, std::uint64_t steps,
                               std::uint64_t seed) {
  // n design points in the bounds, skipping as many leading points as halton_skip derives from the
  // seed.
  const orvek::Matrix design = orvek::pointset::low_discrepancy_points(v.objective.bounds(), n, orvek::halton_skip(seed));
  const V x = v.objective.bounds().clip(design.row(i));
  // Start 0 gets seed + kStride, not the seed itself.
  orvek::Rng rng(seed + (i + 1) * kStride);
  // The start energy is computed with sphere directly, so this rebuild adds no evaluation to the
  // counting objective.
  return runner::drive_rs(v, v.cooling, history::State(x, sa_test::sphere(x)), n_epochs, steps, rng);
}

TEST(RunRsQmcVariant, ReturnsTheStrictlyBestStartsRecord) {
  const auto v = boltzmann(2);
  const std::uint64_t n = 6, epochs = 5, steps = 20, seed = 17;
  const history::History h = runner::run_rs_qmc_variant(v, n, epochs, steps, seed);
  // Each start evaluates its design point once plus once per step: 6 * (1 + 5 * 20) = 606.
  EXPECT_EQ(v.objective.n_evals(), n * (1 + epochs * steps));
  std::optional<history::History> best;
  for (std::uint64_t i = 0; i < n; ++i) {
    history::History hi = start_by_hand(v, n, i, epochs, steps, seed);
    // Strict < keeps the earliest start on ties.
    if (!best || hi.best_val < best->best_val) best = std::move(hi);
  }
  expect_same_history(h, *best);
  expect_consistent_lines(h, 0, steps, v.cooling);
}

TEST(RunRsQmcVariant, ZeroStartsIsOneStart) {
  const auto v = boltzmann(2);
  // Asking for zero starts behaves as one start.
  expect_same_history(runner::run_rs_qmc_variant(v, 0, 3, 10, 5), runner::run_rs_qmc_variant(v, 1, 3, 10, 5));
  expect_same_history(runner::run_rs_qmc_variant(v, 1, 3, 10, 5), start_by_hand(v, 1, 0, 3, 10, 5));
}

TEST(RunRsQmcVariant, LargestSeedStartsTheDesignAtIndexOne) {
  const auto v = boltzmann(3);
  const history::History h = runner::run_rs_qmc_variant(v, 1, 0, 0, kMax);
  // Design row 0 with skip 1 is the expected start, so halton_skip(kMax) must give 1.
  const V want = v.objective.bounds().clip(orvek::pointset::low_discrepancy_points(v.objective.bounds(), 1, 1).row(0));
  EXPECT_EQ(h.best_pos, want);
  // The chain seed wraps: 2^64 - 1 + stride.
  const history::History run = runner::run_rs_qmc_variant(v, 1, 2, 10, kMax);
  // kMax + kStride wraps modulo 2^64 to kStride - 1.
  orvek::Rng rng(kMax + kStride);
  expect_same_history(run, runner::drive_rs(v, v.cooling, history::State(want, sa_test::sphere(want)), 2, 10, rng));
}

TEST(RunRsQmcVariant, ZeroEpochsGiveTheBestDesignPointEarliestOnTies) {
  // Values depend on the first coordinate's distance from 0.5 only, rounded so that ties occur.
  const CountingObjective obj{orvek::Bounds(V{0, 0}, V{1, 1}, 1e-9),
                              [](std::span<const double> x) { return std::round(std::fabs(x[0] - 0.5) * 4.0); }};
  const auto v = variant::boltzmann(obj, 1.0, 0.3);
  const std::uint64_t n = 80, seed = 0;  // a design large enough to be filled in parallel
  const history::History h = runner::run_rs_qmc_variant(v, n, 0, 0, seed);
  EXPECT_TRUE(h.epochs.empty());
  EXPECT_EQ(v.objective.n_evals(), n);
  // Skip 1 is what halton_skip(0) must give for this rebuild to match.
  const orvek::Matrix design = orvek::pointset::low_discrepancy_points(obj.box, n, 1);
  std::size_t first_best = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (obj.fn(design.row(i)) < obj.fn(design.row(first_best))) first_best = i;
  EXPECT_EQ(h.best_pos, obj.box.clip(design.row(first_best)));
  // More than one start shares the lowest value: the earliest one was kept.
  std::size_t ties = 0;
  for (std::size_t i = 0; i < n; ++i) ties += obj.fn(design.row(i)) == h.best_val;
  // At least two starts share the minimum, so the earliest-kept rule is exercised.
  EXPECT_GT(ties, 1u);
}

TEST(RunRsQmcVariant, ANanFirstStartGivesWayToAFiniteOne) {
  auto calls = std::make_shared<int>(0);
  const CountingObjective obj{orvek::Bounds(V{0.0}, V{1.0}, 1e-9), [calls](std::span<const double> x) {
                                // The first call returns NaN, every later one x0 + 10.
                                return (*calls)++ == 0 ? kNan : x[0] + 10.0;
                              }};
  // Zero steps: each start's record is its design point, and start 0 is NaN.
  const history::History h = runner::run_rs_qmc_variant(variant::boltzmann(obj, 1.0, 0.3), 3, 1, 0, 4);
  EXPECT_FALSE(std::isnan(h.best_val));
  EXPECT_EQ(h.best_val, h.best_pos[0] + 10.0);
}

TEST(RunRsQmcVariant, DesignPointsAreClippedIntoTheBox) {
  // Equal bounds on one axis: every start sits on it.
  const CountingObjective obj{orvek::Bounds(V{0.0, 2.0}, V{1.0, 2.0}, 1e-9), sa_test::sphere};
  const auto v = variant::boltzmann(obj, 1.0, 0.3);
  (void)runner::run_rs_qmc_variant(v, 4, 0, 0, 9);
  ASSERT_EQ(v.objective.n_evals(), 4u);
  // Each evaluated point sits exactly on the pinned axis, so the clip happens before evaluation.
  for (const V& x : *v.objective.calls) EXPECT_EQ(x[1], 2.0);
}

// ----- resumed slices -----

TEST(Resumed, SliceAtEpochZeroWithoutAChainIsTheSingleRun) {
  const auto v = boltzmann(2);
  // Start epoch 0, 9 epochs of 14 steps, seed 77 and no chain: this must equal the plain single
  // run.
  const runner::ResumedRun r = runner::run_rs_variant_resumed(v, 0, 9, 14, 77, std::nullopt);
  expect_same_history(r.history, runner::run_rs_variant(v, 9, 14, 77));
}

TEST(Resumed, SliceCarriesAbsoluteIndicesAndItsOwnSeed) {
  const auto v = variant::gsa(sa_test::sphere_objective(2), 1.0, 2.62, 1.7);
  const runner::Chain chain{V{0.5, -0.5}, 0.5};
  const std::uint64_t seed = 1234;
  // Start epoch 200, 50 epochs of 6 steps.
  const runner::ResumedRun r = runner::run_rs_variant_resumed(v, 200, 50, 6, seed, chain);
  ASSERT_EQ(r.history.epochs.size(), 50u);
  expect_consistent_lines(r.history, 200, 6, v.cooling);
  EXPECT_EQ(v.objective.n_evals(), 50u * 6u);  // the given chain is trusted, not evaluated
  // By hand: the same loop from the chain, on a generator seeded seed ^ (200 * stride).
  orvek::Rng rng(seed ^ (200 * kStride));
  history::State s(chain.x, chain.energy);
  for (std::uint64_t k = 200; k < 250; ++k)
    for (int i = 0; i < 6; ++i) (void)v.step(s, k, rng);
  EXPECT_TRUE(sa_test::same_bits(r.chain.x, s.x));
  EXPECT_TRUE(sa_test::same_bits(r.chain.energy, s.energy));
  EXPECT_TRUE(sa_test::same_bits(r.history.best_pos, s.best_x));
  EXPECT_EQ(r.history.best_val, s.best_energy);
}

TEST(Resumed, ConsecutiveSlicesContinueOneChain) {
  const auto v = boltzmann(2);
  const runner::ResumedRun a = runner::run_rs_variant_resumed(v, 0, 10, 8, 5, std::nullopt);
  // Continues from a's final chain at epoch 10 with the same seed; its generator is seeded seed ^
  // (10 * kStride).
  const runner::ResumedRun b = runner::run_rs_variant_resumed(v, 10, 10, 8, 5, a.chain);
  ASSERT_EQ(b.history.epochs.size(), 10u);
  EXPECT_EQ(b.history.epochs.front().epoch, 10u);
  EXPECT_EQ(b.history.epochs.front().temp, v.cooling.temperature(10));
  // One evaluation for a's random start, none for the chain handed to b, and 10 * 8 per slice: 1 +
  // 160 = 161.
  EXPECT_EQ(v.objective.n_evals(), 1u + 2u * 10u * 8u);
  // The second slice's best is the best since its own start point.
  EXPECT_LE(b.history.best_val, a.chain.energy);
  // And resuming is deterministic.
  expect_same_history(runner::run_rs_variant_resumed(v, 10, 10, 8, 5, a.chain).history, b.history);
}

// A slice that drops its lines keeps none and is otherwise the same slice, call for call.
TEST(Resumed, DroppingTheLinesChangesNothingElse) {
  for (const bool from_chain : {false, true}) {
    // Separate variants give each run its own call log.
    const auto kept_v = boltzmann(3), dropped_v = boltzmann(3);
    std::optional<runner::Chain> chain;
    if (from_chain) chain = runner::Chain{V{0.4, -0.2, 0.1}, 0.21};
    const runner::ResumedRun kept = runner::run_rs_variant_resumed(kept_v, 30, 12, 9, 8, chain);
    const runner::ResumedRun dropped =
        runner::run_rs_variant_resumed(dropped_v, 30, 12, 9, 8, chain, history::Lines::kDrop);
    EXPECT_TRUE(dropped.history.epochs.empty());
    // The same points evaluated in the same order.
    EXPECT_TRUE(*dropped_v.objective.calls == *kept_v.objective.calls) << from_chain;
    EXPECT_TRUE(sa_test::same_bits(dropped.chain.x, kept.chain.x));
    EXPECT_TRUE(sa_test::same_bits(dropped.chain.energy, kept.chain.energy));
    EXPECT_TRUE(sa_test::same_bits(dropped.history.best_pos, kept.history.best_pos));
    EXPECT_TRUE(sa_test::same_bits(dropped.history.best_val, kept.history.best_val));
  }
}

TEST(Resumed, ChainOfTheWrongLengthNeverEvaluates) {
  const auto v = boltzmann(2);
  // Three coordinates against an objective of two.
  const runner::ResumedRun r = runner::run_rs_variant_resumed(v, 3, 4, 5, 1, runner::Chain{V{0.1, 0.2, 0.3}, 2.0});
  EXPECT_EQ(v.objective.n_evals(), 0u);
  for (const auto& line : r.history.epochs) {
    EXPECT_EQ(line.accepted, 0u);
    EXPECT_EQ(line.rejected, 5u);
  }
  // Every step rejects, so the chain comes back unchanged.
  EXPECT_EQ(r.chain.x, (V{0.1, 0.2, 0.3}));
  // The best stays at the given energy 2.0, which is never re-evaluated.
  EXPECT_EQ(r.history.best_val, 2.0);
}

TEST(Resumed, EndSaturatesAndItsIndexIsNeverRun) {
  const auto v = boltzmann(1);
  // Start at kMax - 2 asking for 50 epochs: the end saturates at kMax, so only kMax - 2 and kMax -
  // 1 run.
  const runner::ResumedRun r = runner::run_rs_variant_resumed(v, kMax - 2, 50, 1, 0, runner::Chain{V{0.0}, 0.0});
  ASSERT_EQ(r.history.epochs.size(), 2u);
  EXPECT_EQ(r.history.epochs[0].epoch, kMax - 2);
  EXPECT_EQ(r.history.epochs[1].epoch, kMax - 1);
  // Starting at kMax leaves no epoch below the saturated end.
  EXPECT_TRUE(runner::run_rs_variant_resumed(v, kMax, 50, 1, 0, runner::Chain{V{0.0}, 0.0}).history.epochs.empty());
}

TEST(Resumed, ZeroEpochsReturnTheGivenChain) {
  const auto v = boltzmann(2);
  // With zero epochs a NaN energy is returned as given, with no evaluation.
  const runner::ResumedRun r = runner::run_rs_variant_resumed(v, 40, 0, 5, 1, runner::Chain{V{0.1, 0.2}, kNan});
  EXPECT_TRUE(r.history.epochs.empty());
  EXPECT_EQ(r.history.best_pos, (V{0.1, 0.2}));
  EXPECT_TRUE(std::isnan(r.history.best_val));
  EXPECT_EQ(r.chain.x, (V{0.1, 0.2}));
  EXPECT_EQ(v.objective.n_evals(), 0u);
}

}  // namespace
