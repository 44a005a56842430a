#include "methods/portfolio/arms_population.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "arm_pull_harness.hpp"
#include "engine/movekernel.hpp"
#include "methods/dmc_population/dmc_population.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
namespace pd = tamsel::methods::portfolio::detail;
using arm_pull::Grad;
using arm_pull::Harness;
using arm_pull::V;
using test_objectives::FnObjective;

constexpr auto kAmSa = &pf::run_am_sa_arm<FnObjective, Grad>;
constexpr auto kDmcPop = &pf::run_dmc_pop_arm<FnObjective, Grad>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<Harness> run_of(std::size_t d, std::function<double(const V&)> fn,
                                std::function<V(const V&)> gr = {}, std::uint64_t seed = 23) {
  return std::make_unique<Harness>(arm_pull::cube(d, -5.0, 5.0), 100000, std::move(fn), std::move(gr),
                                   seed);
}

TEST(AmSaArm, TemperatureRule) {
  struct Case {
    double f_cur, best, b_hat;
    std::uint64_t remaining;
    std::size_t d;
    double want;
  };
  const double e = 2.718281828459045;
  for (const Case& c : {
           Case{5.0, 0.0, 0.0, 100, 10, 0.25},                // gap 5: 0.5 * 5 / 10
           Case{1e7, 1e7 - 5.0, 0.0, 100, 10, 1.0},           // the floor 1e-6 * |f_cur| / d wins
           Case{5.0, 0.0, kNaN, 100, 10, 0.25},                // a NaN estimate counts as none
           Case{5.0, 0.0, 10.0, 0, 10, 10.0 / std::log(e)},   // the barrier term wins
           Case{5.0, 0.0, 1e-3, 0, 10, 0.25},                  // a small barrier loses to the gap
           Case{1.0, kInf, 0.0, 5, 1, 1e-6},                   // best +inf: gap 1e-12, then the floor
           Case{-3.0, -3.0, 0.0, 5, 0, 3e-6},                  // d' = 1 for d = 0
       }) {
    EXPECT_DOUBLE_EQ(pd::am_sa_temperature(c.f_cur, c.best, c.b_hat, c.remaining, c.d), c.want)
        << c.f_cur << " " << c.best << " " << c.b_hat;
  }
}

TEST(AmSaArm, BoostAdaptationAndBarrier) {
  EXPECT_EQ(pd::am_sa_boost(0), 1.0);
  EXPECT_EQ(pd::am_sa_boost(1), 1.5);
  EXPECT_EQ(pd::am_sa_boost(6), 11.390625);
  EXPECT_EQ(pd::am_sa_boost(7), 11.390625);
  EXPECT_EQ(pd::am_sa_boost(std::numeric_limits<std::uint64_t>::max()), 11.390625);

  EXPECT_EQ(pd::am_sa_adapt(0.0, 1, true), 0.6799999999999999);
  EXPECT_EQ(pd::am_sa_adapt(0.0, 4, false), -0.32 / 2.0);
  EXPECT_EQ(pd::am_sa_adapt(5.9, 1, true), 6.0);
  EXPECT_EQ(pd::am_sa_adapt(-11.9, 1, false), -12.0);

  EXPECT_EQ(pd::am_sa_barrier(0.0, 3.0), 3.0);
  EXPECT_EQ(pd::am_sa_barrier(2.0, 3.0), 0.85 * 2.0 + 0.15 * 3.0);
}

TEST(AmSaArm, NothingUnderNoise) {
  auto run = run_of(3, test_objectives::sphere);
  run->states.noise_sigma = 0.1;
  orvek::Rng twin(23);
  run->pull(kAmSa, 50);
  EXPECT_TRUE(run->f.calls.empty());
  EXPECT_FALSE(run->states.am_chain.has_value());
  twin.next_u64();
  EXPECT_EQ(run->rng.next_u64(), twin.next_u64());
}

TEST(AmSaArm, FirstPullStartsAtTheIncumbentAndWalksTheSlice) {
  auto run = run_of(3, test_objectives::sphere);
  run->remember(V{1.0, 1.0, 1.0}, 3.0);
  run->pull(kAmSa, 30, 1);
  ASSERT_TRUE(run->states.am_chain.has_value());
  EXPECT_EQ(run->f.calls.size(), 31u);
  EXPECT_EQ(run->f.calls[0], (V{1.0, 1.0, 1.0}));
  const auto& s = *run->states.am_chain;
  EXPECT_EQ(s.rm_count, 30u);  // every proposal was finite
  EXPECT_TRUE(std::isfinite(s.f_cur));
  EXPECT_EQ(s.f_cur, test_objectives::sphere(s.x));
  EXPECT_GE(s.log_scale, -12.0);
  EXPECT_LE(s.log_scale, 6.0);

  // Under the scheduler's cap the walk stops with the slice.
  run->pull(kAmSa, 30);
  EXPECT_EQ(run->ledger.used(), 61u);
}

TEST(AmSaArm, NonFiniteIncumbentMakesNoChain) {
  auto flag = std::make_shared<bool>(true);
  auto run = run_of(2, [flag](const V& x) { return *flag ? kInf : test_objectives::sphere(x); });
  run->pull(kAmSa, 20);
  EXPECT_FALSE(run->states.am_chain.has_value());
  EXPECT_EQ(run->f.calls.size(), 1u);
  *flag = false;
  run->pull(kAmSa, 20);
  EXPECT_TRUE(run->states.am_chain.has_value());
}

TEST(AmSaArm, ReseedsAfterThreePullsWithoutProgress) {
  // A flat objective never improves the ledger's best.
  auto run = run_of(2, [](const V&) { return 2.0; });
  for (std::uint64_t k = 1; k <= 3; ++k) {
    run->pull(kAmSa, 10);
    EXPECT_EQ(run->states.am_chain->stall, k);
    EXPECT_EQ(run->states.am_chain->n_reseeds, 0u);
  }
  const std::size_t before = run->f.calls.size();
  run->pull(kAmSa, 10);
  const auto& s = *run->states.am_chain;
  EXPECT_EQ(s.n_reseeds, 1u);
  EXPECT_EQ(s.b_hat, 1e-6);  // max(1.5 * 0, 1e-6)
  EXPECT_EQ(s.stall, 1u);    // cleared by the reseed, then one more pull without progress
  EXPECT_EQ(run->f.calls.size() - before, 10u);  // the reseed point, then the walk up to the cap
  EXPECT_NE(run->f.calls[before], run->f.calls[before - 1]);
}

TEST(AmSaArm, NoReseedWithOneUnitLeft) {
  auto run = run_of(2, [](const V&) { return 2.0; });
  for (int k = 0; k < 3; ++k) run->pull(kAmSa, 10);
  run->budget = run->ledger.used() + 1;
  run->pull(kAmSa, 10);
  EXPECT_EQ(run->states.am_chain->n_reseeds, 0u);
  EXPECT_EQ(run->states.am_chain->stall, 4u);
}

TEST(AmSaArm, FailedReseedClearsTheStallAndKeepsTheChain) {
  auto broken = std::make_shared<bool>(false);
  auto run = run_of(2, [broken](const V&) { return *broken ? kNaN : 2.0; });
  for (int k = 0; k < 3; ++k) run->pull(kAmSa, 10);
  const V x = run->states.am_chain->x;
  *broken = true;
  run->pull(kAmSa, 10);
  const auto& s = *run->states.am_chain;
  EXPECT_EQ(s.n_reseeds, 0u);
  EXPECT_EQ(s.stall, 1u);  // cleared by the failed reseed, then this pull made no progress
  EXPECT_EQ(s.x, x);
  EXPECT_EQ(s.f_cur, 2.0);
}

TEST(AmSaArm, ChainNeverMovesToANonFiniteValue) {
  // NaN on one half of the box and +inf on a strip of the other: the chain stays where values are
  // finite and keeps a finite value.
  auto run = run_of(2, [](const V& x) {
    if (x[0] > 0.0) return kNaN;
    if (x[1] > 2.0) return kInf;
    return test_objectives::sphere(x);
  });
  for (int k = 0; k < 6; ++k) {
    run->pull(kAmSa, 40);
    const auto& s = *run->states.am_chain;
    EXPECT_TRUE(std::isfinite(s.f_cur));
    EXPECT_LE(s.x[0], 0.0);
    EXPECT_LE(s.x[1], 2.0);
  }
}

// On a box reaching the top of the doubles a step y = x + scale (L z) can leave them; that
// coordinate is the mirror image of the value it stands for, formed scaled, not the bound it
// passed. One step per pull from a chain near two faces, replayed from its draws (the call seed,
// then one normal per axis): scale = e^log_scale * 2.38 / sqrt(d) * boost, (L z)_i = sum over
// k <= i of L_ik z_k, the diagonal included.
TEST(AmSaArm, AStepBeyondTheDoublesIsMirroredIntoTheBox) {
  const double big = std::numeric_limits<double>::max();
  const orvek::Bounds box(V{-big, -big}, V{big, big}, 1e-9);
  const auto bowl = [big](const V& x) {
    return (x[0] / big) * (x[0] / big) + (x[1] / big) * (x[1] / big);
  };
  const V x0{0.9 * big, -0.9 * big};
  int beyond = 0;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Harness run(box, 1000, bowl, {}, seed);
    run.states.am_chain.emplace(x0, bowl(x0));
    const orvek::Matrix l = run.states.am_chain->proposal_chol(box);
    run.pull(kAmSa, 1);
    ASSERT_EQ(run.f.calls.size(), 1u);

    orvek::Rng twin(seed);
    twin.next_u64();
    const V z{orvek::standard_normal(twin), orvek::standard_normal(twin)};
    const double scale = 2.38 / std::sqrt(2.0);
    V want(2);
    for (std::size_t i = 0; i < 2; ++i) {
      double lz = 0.0;
      for (std::size_t k = 0; k <= i; ++k) lz += l(i, k) * z[k];
      want[i] = lz * scale + x0[i];
      if (std::isfinite(want[i])) continue;
      ++beyond;
      want[i] = tamsel::movekernel::reflect_step(x0[i], scale, lz, box.low[i], box.high[i]);
      EXPECT_GT(want[i], -big);
      EXPECT_LT(want[i], big);
    }
    EXPECT_EQ(run.f.calls[0], tamsel::movekernel::reflect_into_box(want, box)) << seed;
  }
  EXPECT_GT(beyond, 0);
}

TEST(DmcPopArm, TargetSizeAndSeed) {
  struct Case {
    std::uint64_t units;
    std::size_t d;
    std::uint64_t want;
  };
  // 0.65 sqrt(B) rounds to the nearest: 14.53 -> 15 at B = 500 and 13.16 -> 13 at B = 410; d' + 6
  // lifts the size at d = 20, and B / 12 caps it at B = 240.
  for (const Case& c : {Case{12, 3, 2}, Case{400, 5, 13}, Case{5000, 50, 32}, Case{96, 1, 8},
                        Case{60, 0, 8}, Case{100000, 3, 32}, Case{500, 3, 15}, Case{410, 3, 13},
                        Case{400, 20, 26}, Case{240, 20, 20}}) {
    EXPECT_EQ(pd::dmc_pop_target_size(c.units, c.d), c.want) << c.units << " " << c.d;
  }
  EXPECT_EQ(pd::dmc_pop_generator_seed(std::numeric_limits<std::uint64_t>::max()), 0xd1c00affULL);
  EXPECT_EQ(pd::dmc_pop_generator_seed(1), 0xd1c00b01ULL);
}

TEST(DmcPopArm, FewerThanTwelveUnitsDoNothing) {
  auto run = run_of(3, test_objectives::sphere);
  run->pull(kDmcPop, 11);
  EXPECT_TRUE(run->f.calls.empty());
  run->budget = 11;  // a slice of 100 with 11 units left
  run->pull(kDmcPop, 100);
  EXPECT_TRUE(run->f.calls.empty());
}

TEST(DmcPopArm, RunsThePopulationSearchFromTheIncumbent) {
  for (const bool gradient : {false, true}) {
    std::function<V(const V&)> gr;
    if (gradient) gr = test_objectives::sphere_grad;
    auto run = run_of(3, test_objectives::sphere, gr);
    auto twin = run_of(3, test_objectives::sphere, gr);
    run->remember(V{1.0, 2.0, -1.0}, 6.0);
    twin->remember(V{1.0, 2.0, -1.0}, 6.0);
    run->pull(kDmcPop, 300);

    twin->ledger.set_cap(300);
    const std::uint64_t seed = twin->rng.next_u64() ^ 1;
    orvek::Rng rng(seed + 0xd1c00b00ULL);
    const V x0{1.0, 2.0, -1.0};
    tamsel::methods::dmc_population::run_dmc_population_seeded(
        twin->bf, gradient ? &twin->bg : nullptr, 300, seed, pd::dmc_pop_target_size(300, 3), 1.0, 2,
        std::optional<std::span<const double>>(x0), rng);
    EXPECT_EQ(run->f.calls, twin->f.calls) << gradient;
    EXPECT_EQ(run->g.calls, twin->g.calls) << gradient;
    EXPECT_FALSE(run->f.calls.empty());
    EXPECT_LE(run->ledger.used(), 300u);
  }
}

}  // namespace
