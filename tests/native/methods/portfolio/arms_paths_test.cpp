#include "methods/portfolio/arms_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "arm_pull_harness.hpp"
#include "base/linalg.hpp"
#include "engine/movekernel.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/tps_shoot.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
namespace pd = tamsel::methods::portfolio::detail;
using arm_pull::Grad;
using arm_pull::Harness;
using arm_pull::V;
using test_objectives::FnObjective;

constexpr auto kMetad = &pf::run_metad_arm<FnObjective, Grad>;
constexpr auto kTps = &pf::run_tps_arm<FnObjective, Grad>;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<Harness> run_of(std::size_t d, std::function<double(const V&)> fn, std::uint64_t seed = 5) {
  return std::make_unique<Harness>(arm_pull::cube(d, -5.0, 5.0), 100000, std::move(fn),
                                   std::function<V(const V&)>(), seed);
}

double flat(const V&) { return 1.0; }

TEST(PathArms, DimensionOneOnlyClearsTheFlag) {
  for (const auto arm : {kMetad, kTps}) {
    auto run = run_of(1, test_objectives::sphere);
    run->states.deferred_credit = true;
    run->pull(arm, 200);
    EXPECT_FALSE(run->states.deferred_credit);
    EXPECT_TRUE(run->f.calls.empty());
    EXPECT_FALSE(run->states.metad_bias.has_value());
    EXPECT_EQ(run->states.cooling_pulls, 0u);
  }
}

TEST(MetadArm, SliceBelowFourBuildsNoBias) {
  auto run = run_of(2, test_objectives::sphere);
  run->states.deferred_credit = true;
  run->pull(kMetad, 3);
  EXPECT_FALSE(run->states.deferred_credit);
  EXPECT_FALSE(run->states.metad_bias.has_value());
  EXPECT_TRUE(run->f.calls.empty());
}

TEST(MetadArm, TemperatureCoolsWithTheSharedCount) {
  EXPECT_EQ(pd::metad_temperature(3.0, 0), 3.0 * 0.6931471805599453 / std::log(2.0));
  EXPECT_DOUBLE_EQ(pd::metad_temperature(3.0, 0), 3.0);
  EXPECT_DOUBLE_EQ(pd::metad_temperature(3.0, 2), 1.5);
  EXPECT_EQ(pd::metad_temperature(0.0, 5), 1e-9);
  EXPECT_FALSE(pd::metad_deposits_at(0));
  EXPECT_FALSE(pd::metad_deposits_at(7));
  EXPECT_TRUE(pd::metad_deposits_at(8));
  EXPECT_FALSE(pd::metad_deposits_at(12));
  EXPECT_TRUE(pd::metad_deposits_at(16));
}

double grid_sum(const tamsel::bias::WellTemperedBias& b) {
  double s = 0.0;
  for (double v : b.grid().data()) s += v;
  return s;
}

TEST(MetadArm, DepositsOnlyFromTheEighthStep) {
  // A flat objective under a zero bias accepts every step (delta 0), so the step count alone
  // decides: steps 0..7 never deposit, step 8 does.
  struct Case {
    std::uint64_t slice;
    bool deposits;
  };
  for (const Case& c : {Case{8, false}, Case{9, true}}) {
    auto run = run_of(2, flat);
    run->states.deferred_credit = true;
    run->pull(kMetad, c.slice, 1);  // one unit for the incumbent beyond the walk's steps
    ASSERT_TRUE(run->states.metad_bias.has_value());
    EXPECT_EQ(run->f.calls.size(), 1u + c.slice);
    EXPECT_EQ(run->f.calls[0], (V{0.0, 0.0}));  // the incumbent: the centre before any record
    EXPECT_EQ(run->states.deferred_credit, c.deposits) << c.slice;
    EXPECT_EQ(grid_sum(*run->states.metad_bias) > 0.0, c.deposits) << c.slice;
    EXPECT_EQ(run->states.cooling_pulls, 1u);
  }
}

TEST(MetadArm, BiasAndCountCarryOverAndTheCapEndsTheWalk) {
  auto run = run_of(3, flat);
  run->pull(kMetad, 40);
  EXPECT_EQ(run->ledger.used(), 40u);  // the incumbent and 39 steps; the 40th finds the cap
  const double after_one = grid_sum(*run->states.metad_bias);
  EXPECT_GT(after_one, 0.0);
  run->pull(kMetad, 40);
  // Kept, not rebuilt: a new bias would start from zero.
  EXPECT_GE(grid_sum(*run->states.metad_bias), after_one);
  EXPECT_EQ(run->states.cooling_pulls, 2u);
  EXPECT_EQ(run->ledger.used(), 80u);
}

TEST(MetadArm, NonFiniteIncumbentEndsThePullButKeepsTheBias) {
  auto run = run_of(2, [](const V&) { return kInf; });
  run->states.cooling_pulls = 4;
  run->pull(kMetad, 20);
  EXPECT_TRUE(run->states.metad_bias.has_value());
  EXPECT_EQ(run->f.calls.size(), 1u);
  EXPECT_EQ(run->states.cooling_pulls, 4u);
  EXPECT_FALSE(run->states.deferred_credit);
}

TEST(MetadArm, NaNWalkerEnergyGivesWayToAFiniteOne) {
  // An infinite projector entry makes the collective variable NaN at the incumbent (inf * 0), so
  // the walker's biased energy starts as NaN; away from x_0 = 0 it is finite (the potential clamps
  // into the rectangle). Counted as +inf, the NaN gives way: the walk moves and deposits.
  auto run = run_of(2, flat);
  orvek::Matrix projector(2, 2, 0.0);
  projector(0, 0) = kInf;
  projector(1, 1) = 1.0;
  run->states.metad_bias.emplace(std::move(projector), V{0.0, 0.0}, std::array<double, 2>{-5.0, -5.0},
                                 std::array<double, 2>{5.0, 5.0}, 32, 1.0, 0.5, 8.0);
  ASSERT_TRUE(std::isnan(run->states.metad_bias->potential(run->states.metad_bias->cv(V{0.0, 0.0}))));
  run->pull(kMetad, 9, 1);
  EXPECT_TRUE(run->states.deferred_credit);
}

TEST(TpsArm, FramesAndShots) {
  struct Case {
    std::uint64_t slice, frames;
  };
  for (const Case& c : {Case{8, 5}, Case{23, 5}, Case{24, 7}, Case{30, 7}, Case{40, 11},
                        Case{56, 15}, Case{60, 15}, Case{64, 17}, Case{68, 17}, Case{1000, 17}}) {
    EXPECT_EQ(pd::tps_frame_count(c.slice), c.frames) << c.slice;
  }
  EXPECT_EQ(pd::tps_shot_count(30, 7), 4u);
  EXPECT_EQ(pd::tps_shot_count(8, 5), 1u);
}

TEST(TpsArm, EndTests) {
  const V a{0.0, 0.0}, b{4.0, 0.0};
  const pf::tps_shoot::Path far = {V{2.0, 2.0}, V{2.0, 2.0}, V{2.0, 2.0}};
  const pf::tps_shoot::Path near = {V{0.2, 0.0}, V{2.0, 2.0}, V{3.8, 0.0}};
  const pd::TpsTests t = pd::tps_tests(5.0, 1.0, 1.0);  // gap 4: h_mid 4, h_b 2
  EXPECT_EQ(t.h_mid, 4.0);
  EXPECT_EQ(t.h_b, 2.0);
  EXPECT_EQ(t.radius, 0.25);
  EXPECT_EQ(t.kick, 0.08);
  EXPECT_TRUE(t.accepts(far, 4.0, 2.0, a, b));
  EXPECT_FALSE(t.accepts(far, 3.9, 2.0, a, b));
  EXPECT_FALSE(t.accepts(far, 4.0, 2.1, a, b));
  EXPECT_FALSE(t.accepts(far, kInf, 2.0, a, b));
  EXPECT_FALSE(t.accepts(far, 4.0, std::nan(""), a, b));
  // The geometric test holds whatever the energies.
  EXPECT_TRUE(t.accepts(near, std::nan(""), kInf, a, b));
  // Equal basin values: h_mid = h_b, so only the geometric test can accept.
  const pd::TpsTests level = pd::tps_tests(1.0, 1.0, 1.0);
  EXPECT_EQ(level.h_mid, level.h_b);
  EXPECT_FALSE(level.accepts(far, 100.0, -100.0, a, b));
  EXPECT_TRUE(level.accepts(near, 100.0, -100.0, a, b));
}

TEST(TpsArm, WithoutBasinPairRunsTheGsaFallback) {
  auto run = run_of(2, test_objectives::sphere);
  auto twin = run_of(2, test_objectives::sphere);
  run->states.deferred_credit = true;
  run->pull(kTps, 30);
  EXPECT_FALSE(run->states.deferred_credit);

  twin->ledger.set_cap(30);
  twin->rng.next_u64();  // the call seed
  const std::uint64_t seed2 = twin->rng.next_u64();
  tamsel::methods::local_polish::qmc_gsa_global_search(twin->bf, 15, seed2, 2, 1.0, 2.62, 1.7);
  EXPECT_EQ(run->f.calls, twin->f.calls);
  EXPECT_EQ(run->rng.next_u64(), twin->rng.next_u64());
}

TEST(TpsArm, ShootsBetweenTheArchiveBasins) {
  auto run = run_of(2, test_objectives::sphere);
  const V a{4.0, 0.0}, b{0.0, 0.0};
  run->remember(b, 0.0);
  run->remember(a, 16.0);
  run->pull(kTps, 30);

  // The initial path: 7 frames on the segment from the higher basin to the best point.
  const pf::tps_shoot::Path line = pf::tps_shoot::linear_path(a, b, 7);
  ASSERT_GE(run->f.calls.size(), 7u);
  for (std::size_t k = 0; k < 7; ++k)
    EXPECT_EQ(run->f.calls[k], tamsel::movekernel::reflect_into_box(line[k], run->f.box));
  // 7 + 7 per shot, cut by the slice after three shots (4 planned; 2 units left).
  EXPECT_EQ(run->f.calls.size(), 28u);
  EXPECT_EQ(run->ledger.used(), 28u);
  // A shot rebuilds one side up to its end point and keeps the other, so the geometric test holds.
  EXPECT_TRUE(run->states.deferred_credit);
}

TEST(TpsArm, SpentDuringTheInitialPathLeavesTheFlagDown) {
  auto run = run_of(2, test_objectives::sphere);
  run->remember(V{0.0, 0.0}, 0.0);
  run->remember(V{4.0, 0.0}, 16.0);
  run->states.deferred_credit = true;
  run->budget = 4;  // the cap stops the 5-frame path after four frames
  run->pull(kTps, 8);
  EXPECT_EQ(run->f.calls.size(), 4u);
  EXPECT_FALSE(run->states.deferred_credit);
}

}  // namespace
