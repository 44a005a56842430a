#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "engine/history.hpp"
#include "methods/parallel_tempering.hpp"
#include "methods/portfolio/ledger.hpp"
#include "engine/movekernel.hpp"
#include "sa_fixtures.hpp"
#include "engine/sampler.hpp"
#include "test_util.hpp"
#include "engine/variant.hpp"

using namespace tamsel;
using methods::parallel_tempering::ParallelTemperingSampler;
using methods::parallel_tempering::PtResult;
using methods::parallel_tempering::exchange_probability;
using sa_test::CountingObjective;
using sa_test::V;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using GsaSampler = variant::Gsa<CountingObjective>;

// The portfolio's configuration: the Gsa preset, four rungs, q = 1.7, 8 steps, an exchange every 4.
ParallelTemperingSampler<GsaSampler> gsa_ladder(const CountingObjective& f, std::vector<double> temps,
                                                std::uint64_t steps, std::uint64_t interval) {
  return {variant::gsa(f, 1.0, 2.62, 1.7), std::move(temps), 1.7, steps, interval};
}

// Replicas that never move: replica i starts as the point {i} with energies[i]; a step draws
// nothing, changes nothing and is accepted exactly when the slot holds replica 0.
struct FrozenSampler {
  std::vector<double> energies;
  std::shared_ptr<std::size_t> next = std::make_shared<std::size_t>(0);

  history::State initial_state(orvek::Rng&) const {
    const std::size_t tag = (*next)++;
    return history::State(V{static_cast<double>(tag)}, energies[tag]);
  }
  bool step(history::State& state, std::uint64_t, orvek::Rng&) const { return state.x[0] == 0.0; }
};
static_assert(sampler::Sampler<FrozenSampler>);
static_assert(sampler::Sampler<GsaSampler>);

// ----- the exchange rule -----

struct ExchangeCase {
  std::string name;
  double ki, q, expected;
};

std::ostream& operator<<(std::ostream& os, const ExchangeCase& c) { return os << c.name; }

class ExchangeRule : public testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeRule, Probability) {
  const ExchangeCase& c = GetParam();
  EXPECT_EQ(exchange_probability(c.ki, 1.0, c.q), c.expected);  // K = ki, I = 1
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeRule,
    testing::Values(
        ExchangeCase{"favourable", 0.5, 1.7, 1.0},
        ExchangeCase{"equal_energies", 0.0, 1.7, 1.0},
        ExchangeCase{"favourable_infinite", kInf, 1.7, 1.0},
        ExchangeCase{"metropolis", -1.0, 1.0, std::exp(-1.0)},
        ExchangeCase{"metropolis_within_ulp", -1.0, 1.0 + 0x1.0p-53, std::exp(-1.0)},
        // b = 1 - 0.7 * (-1) = 1.7
        ExchangeCase{"tsallis_portfolio", -1.0, 1.7, std::pow(1.7, 1.0 / (1.0 - 1.7))},
        // q < 1: b = 1 - (-0.5)(-1) = 0.5, p = 0.5^2; very unfavourable exchanges are cut off.
        ExchangeCase{"tsallis_below_one", -1.0, 0.5, 0.25},
        ExchangeCase{"tsallis_cut_off", -10.0, 0.5, 0.0},
        ExchangeCase{"nan_product_tsallis", kNan, 1.7, 0.0},
        ExchangeCase{"unfavourable_infinite", -kInf, 1.0, 0.0}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST(ParallelTempering, NanProductNeverExchanges) {
  EXPECT_FALSE(exchange_probability(kNan, 1.0, 1.0) > 0.0);
  EXPECT_FALSE(exchange_probability(kNan, 1.0, 1.7) > 0.0);
  EXPECT_FALSE(exchange_probability(kInf, 0.0, 1.7) > 0.0);
}

// ----- runs over the Gsa preset -----

struct ScheduleCase {
  std::string name;
  std::uint64_t steps, interval, epochs, attempts;
};

std::ostream& operator<<(std::ostream& os, const ScheduleCase& c) { return os << c.name; }

class PtSchedule : public testing::TestWithParam<ScheduleCase> {};

// n * (1 + steps * epochs) evaluations, floor(steps / interval) attempts per epoch, and one line
// per slot and epoch with the slot's own temperature and counts.
TEST_P(PtSchedule, CountsAndRecords) {
  const ScheduleCase& c = GetParam();
  const CountingObjective f = sa_test::sphere_objective(3);
  const std::vector<double> temps{1.0, 2.0, 4.0, 8.0};
  const PtResult r = gsa_ladder(f, temps, c.steps, c.interval).run(c.epochs, 17);

  EXPECT_EQ(f.n_evals(), 4 * (1 + c.steps * c.epochs));
  EXPECT_EQ(r.n_swap_attempts, c.attempts);
  EXPECT_LE(r.n_swap_accepts, r.n_swap_attempts);
  ASSERT_EQ(r.histories.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const history::History& h = r.histories[k];
    ASSERT_EQ(h.epochs.size(), c.epochs);
    for (std::uint64_t e = 0; e < c.epochs; ++e) {
      EXPECT_EQ(h.epochs[e].epoch, e);
      EXPECT_EQ(h.epochs[e].temp, temps[k]);
      EXPECT_EQ(h.epochs[e].accepted + h.epochs[e].rejected, c.steps);
    }
    // The record's best fields describe the state the slot holds at the end.
    ASSERT_EQ(h.best_pos.size(), 3u);
    EXPECT_EQ(sa_test::sphere(h.best_pos), h.best_val);
    if (c.epochs > 0) {
      EXPECT_EQ(h.epochs.back().best_val, h.best_val);
    }
  }
  if (c.steps * c.epochs > 0) {
    EXPECT_EQ(sa_test::sphere(r.best_x), r.best_e);
    // Every proposal below a chain's energy is accepted, so the best is at most the lowest
    // value proposed; it is a current energy, so at least the lowest value evaluated.
    double lowest_proposed = kInf, lowest = kInf;
    for (std::size_t i = 0; i < f.calls->size(); ++i) {
      const double v = sa_test::sphere((*f.calls)[i]);
      lowest = std::fmin(lowest, v);
      if (i >= 4) lowest_proposed = std::fmin(lowest_proposed, v);
    }
    EXPECT_LE(r.best_e, lowest_proposed);
    EXPECT_GE(r.best_e, lowest);
  } else {
    EXPECT_EQ(r.best_e, kInf);
    EXPECT_EQ(r.best_x, f.calls->front());  // slot 0's start
    EXPECT_EQ(r.n_swap_accepts, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PtSchedule,
    testing::Values(ScheduleCase{"portfolio", 8, 4, 5, 10}, ScheduleCase{"uneven", 7, 3, 2, 4},
                    ScheduleCase{"every_step", 5, 1, 2, 10},
                    ScheduleCase{"interval_beyond_steps", 3, 4, 6, 0},
                    ScheduleCase{"no_steps", 0, 4, 3, 0}, ScheduleCase{"no_epochs", 8, 4, 0, 0}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

TEST(ParallelTempering, SlotGeneratorsAreSeededFromSeedPlusIndex) {
  const CountingObjective f = sa_test::sphere_objective(2);
  const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max() - 1;  // wraps at slot 2
  gsa_ladder(f, {1.0, 2.0, 4.0}, 0, 4).run(1, seed);
  ASSERT_EQ(f.n_evals(), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) {
    orvek::Rng rng(seed + k);
    EXPECT_EQ((*f.calls)[k], f.box.sample_uniform(rng)) << "slot " << k;
  }
}

TEST(ParallelTempering, SameSeedSameRun) {
  auto run = [](std::uint64_t seed) {
    const CountingObjective f = sa_test::sphere_objective(3);
    return gsa_ladder(f, {1.0, 2.0, 4.0, 8.0}, 8, 4).run(6, seed);
  };
  const PtResult a = run(5), b = run(5), c = run(6);
  ASSERT_EQ(a.histories.size(), b.histories.size());
  for (std::size_t k = 0; k < a.histories.size(); ++k)
    sa_test::expect_same_history(a.histories[k], b.histories[k]);
  EXPECT_TRUE(sa_test::same_bits(a.best_x, b.best_x));
  EXPECT_TRUE(sa_test::same_bits(a.best_e, b.best_e));
  EXPECT_EQ(a.n_swap_attempts, b.n_swap_attempts);
  EXPECT_EQ(a.n_swap_accepts, b.n_swap_accepts);
  EXPECT_FALSE(sa_test::same_bits(a.best_x, c.best_x));
}

// A run that drops its lines keeps none and is otherwise the same run, call for call.
TEST(ParallelTempering, DroppingTheLinesChangesNothingElse) {
  const CountingObjective kept_f = sa_test::sphere_objective(3), dropped_f = sa_test::sphere_objective(3);
  const std::vector<double> temps{0.05, 0.2, 0.8, 3.2};
  const PtResult kept = gsa_ladder(kept_f, temps, 8, 4).run(6, 11);
  const PtResult dropped = gsa_ladder(dropped_f, temps, 8, 4).run(6, 11, history::Lines::kDrop);

  ASSERT_EQ(dropped_f.calls->size(), kept_f.calls->size());
  for (std::size_t i = 0; i < kept_f.calls->size(); ++i)
    EXPECT_TRUE(sa_test::same_bits((*dropped_f.calls)[i], (*kept_f.calls)[i])) << "call " << i;
  EXPECT_TRUE(sa_test::same_bits(dropped.best_x, kept.best_x));
  EXPECT_TRUE(sa_test::same_bits(dropped.best_e, kept.best_e));
  EXPECT_EQ(dropped.n_swap_attempts, kept.n_swap_attempts);
  EXPECT_EQ(dropped.n_swap_accepts, kept.n_swap_accepts);
  ASSERT_EQ(dropped.histories.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(dropped.histories[k].epochs.empty()) << "slot " << k;
    EXPECT_TRUE(sa_test::same_bits(dropped.histories[k].best_pos, kept.histories[k].best_pos));
    EXPECT_TRUE(sa_test::same_bits(dropped.histories[k].best_val, kept.histories[k].best_val));
  }
}

// The portfolio's "pt" arm: the Gsa preset over the budget-charging objective. Every start and
// step is charged to the ledger and recorded; once the slice is spent the run still completes its
// sweeps, each further proposal answering +inf without a call and being rejected.
TEST(ParallelTempering, OverTheBudgetChargingObjective) {
  using Budgeted = methods::portfolio::BudgetedObjective<CountingObjective>;
  const std::vector<double> temps{0.05, 0.2, 0.8, 3.2};
  for (const std::uint64_t cap : {std::uint64_t{1000}, std::uint64_t{20}}) {
    const CountingObjective f = sa_test::sphere_objective(3);
    methods::portfolio::BudgetLedger ledger(1000, 3);
    ledger.set_cap(cap);
    const ParallelTemperingSampler<variant::Gsa<Budgeted>> pt{
        variant::gsa(Budgeted(f, ledger), 1.0, 2.62, 1.7), temps, 1.7, 8, 4};
    const PtResult r = pt.run(5, 3);

    const std::uint64_t made = 4 * (1 + 8 * 5);  // 164 when the slice allows it
    const std::uint64_t charged = cap < made ? cap : made;
    EXPECT_EQ(f.n_evals(), charged);
    EXPECT_EQ(ledger.used(), charged);
    EXPECT_EQ(ledger.n_evals(), charged);
    EXPECT_EQ(ledger.archive_rows(), charged);
    EXPECT_EQ(r.n_swap_attempts, 10u);
    std::uint64_t accepted = 0;
    for (const history::History& h : r.histories) {
      ASSERT_EQ(h.epochs.size(), 5u);
      for (const history::EpochLine& l : h.epochs) {
        EXPECT_EQ(l.accepted + l.rejected, 8u);
        accepted += l.accepted;
      }
    }
    // Only the charged proposals can have been accepted. The chains keep the proposals as drawn,
    // which may lie outside the box; their energies are the values at the mirror images.
    EXPECT_LE(accepted, charged - 4);
    ASSERT_TRUE(std::isfinite(r.best_e));
    EXPECT_LE(ledger.best(), r.best_e);
    EXPECT_EQ(sa_test::sphere(movekernel::reflect_into_box(r.best_x, f.box)), r.best_e);
  }
}

// ----- exchanges -----

// Two frozen replicas on the ladder {1, 2}: three sweeps per epoch, an exchange after the second.
// The first exchange is favourable (the cold slot holds the higher energy) and always made; later
// ones follow the exchange generator (seed + 3): per attempt the pair index, then one uniform.
// Each slot counts the steps made in it, whichever replica it holds.
TEST(ParallelTempering, ExchangesMoveStatesNotCounters) {
  int second_made = 0, second_refused = 0;
  for (double q : {1.0, 1.7}) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      const std::uint64_t epochs = 3;
      const ParallelTemperingSampler<FrozenSampler> pt{FrozenSampler{{5.0, 1.0}}, {1.0, 2.0}, q, 3, 2};
      const PtResult r = pt.run(epochs, seed);

      orvek::Rng ex(seed + 3);
      std::vector<std::size_t> held{0, 1};  // replica held by each slot
      const std::vector<double> energy{5.0, 1.0};
      std::uint64_t accepts = 0;
      for (std::uint64_t e = 0; e < epochs; ++e) {
        std::uint64_t acc0 = 0, acc1 = 0;
        for (int j = 1; j <= 3; ++j) {
          acc0 += held[0] == 0;
          acc1 += held[1] == 0;
          if (j == 2) {
            ASSERT_EQ(orvek::uniform_below(ex, 1), 0u);
            const double p = exchange_probability(energy[held[0]] - energy[held[1]],
                                                  1.0 / 1.0 - 1.0 / 2.0, q);
            if (p > orvek::uniform01(ex)) {
              std::swap(held[0], held[1]);
              ++accepts;
              if (e == 1) ++second_made;
            } else if (e == 1) {
              ++second_refused;
            }
          }
        }
        const auto& l0 = r.histories[0].epochs[e];
        const auto& l1 = r.histories[1].epochs[e];
        EXPECT_EQ(l0.accepted, acc0) << "seed " << seed << " epoch " << e;
        EXPECT_EQ(l0.rejected, 3 - acc0);
        EXPECT_EQ(l1.accepted, acc1);
        EXPECT_EQ(l0.best_val, energy[held[0]]);
        EXPECT_EQ(l1.best_val, energy[held[1]]);
      }
      EXPECT_EQ(r.n_swap_attempts, epochs);
      EXPECT_EQ(r.n_swap_accepts, accepts);
      EXPECT_EQ(r.histories[0].best_pos, V{static_cast<double>(held[0])});
      EXPECT_EQ(r.histories[0].best_val, energy[held[0]]);
      EXPECT_EQ(r.best_e, 1.0);
      EXPECT_EQ(r.best_x, V{1.0});
    }
  }
  // Both outcomes of the unfavourable exchange occurred.
  EXPECT_GT(second_made, 0);
  EXPECT_GT(second_refused, 0);
}

TEST(ParallelTempering, NanEnergyCountsAsInfinityInTheExchange) {
  // The cold slot's replica has a NaN energy: it goes up the ladder at the first exchange, as a
  // +inf energy would; nothing with a NaN energy becomes the best.
  const ParallelTemperingSampler<FrozenSampler> pt{FrozenSampler{{kNan, 1.0}}, {1.0, 2.0}, 1.7, 1, 1};
  const PtResult r = pt.run(1, 9);
  EXPECT_EQ(r.n_swap_accepts, 1u);
  EXPECT_EQ(r.histories[0].epochs[0].best_val, 1.0);
  EXPECT_TRUE(std::isnan(r.histories[1].epochs[0].best_val));
  EXPECT_EQ(r.best_e, 1.0);
}

TEST(ParallelTempering, AnEqualEnergyNeverReplacesTheBest) {
  // Both replicas sit at energy 2: slot 0 steps first and sets the best; slot 1 only ties it.
  const ParallelTemperingSampler<FrozenSampler> pt{FrozenSampler{{2.0, 2.0}}, {1.0, 2.0}, 1.7, 2, 2};
  const PtResult r = pt.run(1, 4);
  EXPECT_EQ(r.best_e, 2.0);
  EXPECT_EQ(r.best_x, V{0.0});
}

TEST(ParallelTempering, InfiniteEnergiesNeverBecomeTheBest) {
  const ParallelTemperingSampler<FrozenSampler> pt{FrozenSampler{{kInf, kNan}}, {1.0, 2.0}, 1.7, 2, 1};
  const PtResult r = pt.run(2, 1);
  EXPECT_EQ(r.best_e, kInf);
  EXPECT_EQ(r.best_x, V{0.0});
  EXPECT_EQ(r.n_swap_attempts, 4u);
  EXPECT_EQ(r.n_swap_accepts, 0u);  // inf - inf: a NaN product
}

// ----- failures -----

TEST(ParallelTempering, Errors) {
  {
    const CountingObjective f = sa_test::sphere_objective(2);
    EXPECT_PANIC(gsa_ladder(f, {}, 8, 4).run(3, 1), "temps must not be empty");
    EXPECT_EQ(f.n_evals(), 0u);
  }
  {
    // One rung: the first exchange attempt, after the start and four sweeps, cannot be made.
    const CountingObjective f = sa_test::sphere_objective(2);
    EXPECT_PANIC(gsa_ladder(f, {1.0}, 8, 4).run(3, 1), "an exchange needs at least two temperatures");
    EXPECT_EQ(f.n_evals(), 1u + 4u);
  }
  {
    // One rung with fewer steps than the interval never attempts one.
    const CountingObjective f = sa_test::sphere_objective(2);
    const PtResult r = gsa_ladder(f, {1.0}, 3, 4).run(5, 1);
    EXPECT_EQ(f.n_evals(), 1u + 15u);
    EXPECT_EQ(r.n_swap_attempts, 0u);
  }
  {
    // A zero interval fails after the first sweep ...
    const CountingObjective f = sa_test::sphere_objective(2);
    EXPECT_PANIC(gsa_ladder(f, {1.0, 2.0}, 8, 0).run(3, 1), "swap_interval must be positive");
    EXPECT_EQ(f.n_evals(), 2u + 2u);
  }
  {
    // ... and is never read without a sweep.
    const CountingObjective f = sa_test::sphere_objective(2);
    EXPECT_EQ(gsa_ladder(f, {1.0, 2.0}, 0, 0).run(3, 1).histories[1].epochs.size(), 3u);
    EXPECT_EQ(gsa_ladder(f, {1.0, 2.0}, 8, 0).run(0, 1).n_swap_attempts, 0u);
  }
  {
    // Room for the lines is claimed before the first evaluation.
    const CountingObjective f = sa_test::sphere_objective(2);
    EXPECT_THROW(gsa_ladder(f, {1.0, 2.0}, 8, 4).run(std::uint64_t{1} << 62, 1), std::bad_alloc);
    EXPECT_EQ(f.n_evals(), 0u);
  }
}

}  // namespace
