#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/curvature.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_arms.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
using ch::ArmPick;
using ch::ExtraArm;
using ch::HopArms;
using ch::HopOutcome;

// The arms keep a reference to the settings, which must outlive them.
HopArms arms_for(const Config& c) {
  const auto arms = c.moves.kernels(c);
  return HopArms(c, arms, tamsel::allocate::FlooredThompson(arms.size()),
                 tamsel::allocate::DepthAllocator(arms.size()),
                 tamsel::contextual::ContextualAllocator(arms.size(), 3, c.context_floor));
}

// A tetrahedron at the pair-energy minimum (every point -3) and a fifth point far away (about
// 0): the far point is the worst bound and stands out.
std::vector<double> tetrahedron_and_straggler() {
  const double a = std::pow(2.0, 1.0 / 6.0) / std::sqrt(2.0);
  return {a, a, a, a, -a, -a, -a, a, -a, -a, -a, a, 9.0, 0.0, 0.0};
}

// A gradient source that counts its requests and answers the Lennard-Jones gradient.
tamsel::curvature::GradientSource counting_source(std::size_t& calls) {
  return [&calls](std::span<const double> x) -> std::optional<std::vector<double>> {
    ++calls;
    return LennardJones(x.size() / 3).grad(x);
  };
}

// Both generators have consumed the same outputs.
void expect_in_step(orvek::Rng& a, orvek::Rng& b) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(HopArms, ImprovementIsAThompsonSuccessEvenWhenRejected) {
  Config c = Config::recommended(5);
  c.depth_reward = false;
  HopArms arms = arms_for(c);
  ArmPick pick;
  pick.arm = 2;
  arms.reward(pick, HopOutcome{false, true, -5.0, -4.0, -5.0});
  EXPECT_EQ(arms.thompson().alpha[2], 2.0);
  EXPECT_EQ(arms.thompson().beta[2], 1.0);
  arms.reward(pick, HopOutcome{false, false, -3.0, -4.0, -5.0});
  EXPECT_DOUBLE_EQ(arms.thompson().alpha[2], 1.995);  // discounted toward 1
  EXPECT_EQ(arms.thompson().beta[2], 2.0);
  EXPECT_EQ(arms.thompson().pulls[2], 2u);
  const auto rows = arms.rows();
  EXPECT_EQ(rows[2].proposals, 2u);
  EXPECT_EQ(rows[2].accepted, 0u);
  EXPECT_EQ(rows[2].best_energy, -5.0);
  EXPECT_EQ(rows[0].proposals, 0u);
  EXPECT_EQ(arms.depth().pulls[2], 0u);  // the depth allocator learns only with depth_reward
}

TEST(HopArms, DepthRewardIsTheDepthBelowTheBestAndTheThompsonSamplerLearnsToo) {
  const Config c = Config::recommended(5);
  HopArms arms = arms_for(c);
  ArmPick pick;
  pick.arm = 1;
  arms.reward(pick, HopOutcome{true, false, -3.0, -4.0, -5.0});  // 2 above the best: reward -2
  EXPECT_DOUBLE_EQ(arms.depth().mu[1], -2.0 / (1.0 + 1e-6));
  EXPECT_EQ(arms.depth().pulls[1], 1u);
  EXPECT_EQ(arms.thompson().alpha[1], 2.0);
  EXPECT_EQ(arms.rows()[1].accepted, 1u);
  // A depth that is not finite teaches the depth allocator nothing; a NaN energy leaves the
  // arm's best.
  arms.reward(pick, HopOutcome{false, false, kNaN, -4.0, -5.0});
  EXPECT_EQ(arms.depth().pulls[1], 1u);
  EXPECT_EQ(arms.thompson().pulls[1], 2u);
  EXPECT_EQ(arms.rows()[1].best_energy, -3.0);
}

TEST(HopArms, WithoutAllocationNothingIsRewarded) {
  const Config c = Config::for_cluster(5);
  HopArms arms = arms_for(c);
  ArmPick pick;
  pick.arm = 0;
  arms.reward(pick, HopOutcome{true, true, -9.0, -4.0, -9.0});
  for (const auto& row : arms.rows()) EXPECT_EQ(row.proposals, 0u);
  EXPECT_EQ(arms.thompson().pulls[0], 0u);
}

// The angular arm takes the hop when the worst-bound point stands out: no covariance or soft
// draw follows and no soft subspace is computed; its reward moves the threshold, not the
// allocators.
TEST(HopArms, AngularHopSuppressesTheOtherOverrides) {
  Config c = Config::recommended(5);
  c.angular_moves = c.cov_moves = c.soft_moves = true;
  HopArms arms = arms_for(c);
  std::size_t calls = 0;
  const auto source = counting_source(calls);
  const auto x = tetrahedron_and_straggler();
  orvek::Rng rng(3), replay(3);
  ArmPick pick = arms.choose(x, -12.0, rng, &source);
  EXPECT_EQ(pick.extra, ExtraArm::Angular);
  EXPECT_FALSE(pick.cov_selected || pick.soft_selected);
  EXPECT_EQ(calls, 0u);
  tamsel::allocate::DepthAllocator(arms.arms().size()).select(replay);  // the arm draw alone
  orvek::Rng after_choice = rng;
  expect_in_step(after_choice, replay);

  arms.propose(pick, x, rng, 1.0);
  EXPECT_EQ(arms.angular_proposals(), 1u);
  arms.reward(pick, HopOutcome{true, true, -13.0, -12.0, -13.0});
  EXPECT_EQ(arms.angular_accepted(), 1u);
  EXPECT_DOUBLE_EQ(arms.angular_threshold(), 0.42 + 0.02 / std::sqrt(1.0 + 1.0 / 500.0) * 0.5);
  for (std::uint64_t p : arms.thompson().pulls) EXPECT_EQ(p, 0u);
  for (std::uint64_t p : arms.depth().pulls) EXPECT_EQ(p, 0u);
  EXPECT_EQ(arms.rows()[pick.arm].proposals, 0u);
}

// Without a standing-out point the two override draws follow the arm draw; each of K + 1 values,
// 0 selecting its arm.
TEST(HopArms, OverrideDrawsFollowTheArmDraw) {
  Config c = Config::for_cluster(4);
  c.cov_moves = c.soft_moves = true;
  const double a = std::pow(2.0, 1.0 / 6.0) / std::sqrt(2.0);
  const std::vector<double> x{a, a, a, a, -a, -a, -a, a, -a, -a, -a, a};  // every point -3: none stands out
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    HopArms arms = arms_for(c);
    std::size_t calls = 0;
    const auto source = counting_source(calls);
    orvek::Rng rng(seed), replay(seed);
    const ArmPick pick = arms.choose(x, -12.0, rng, &source);
    EXPECT_EQ(pick.arm, orvek::uniform_below(replay, 5));
    EXPECT_EQ(pick.cov_selected, orvek::uniform_below(replay, 6) == 0);
    EXPECT_EQ(pick.soft_selected, orvek::uniform_below(replay, 6) == 0);
    EXPECT_EQ(pick.extra, pick.cov_selected ? ExtraArm::Covariance
                          : pick.soft_selected && arms.soft_subspace() ? ExtraArm::Soft
                                                                       : ExtraArm::None);
    EXPECT_EQ(calls > 0, pick.soft_selected);
    if (pick.soft_selected) {
      EXPECT_EQ(arms.soft_builds(), arms.soft_subspace() ? 1u : 0u);
    }
  }
}

// A kept subspace serves every later soft hop at the same energy; another energy rebuilds it.
TEST(HopArms, SoftSubspaceIsKeptForItsEnergy) {
  Config c = Config::for_cluster(5);
  c.soft_moves = true;
  HopArms arms = arms_for(c);
  std::size_t calls = 0;
  const auto source = counting_source(calls);
  const auto x = tetrahedron_and_straggler();
  orvek::Rng rng(8);
  std::size_t soft_hops = 0;
  for (int hop = 0; hop < 60; ++hop) {
    ArmPick pick = arms.choose(x, -12.0, rng, &source);
    if (!pick.soft_selected) continue;
    ++soft_hops;
    ASSERT_EQ(pick.extra, ExtraArm::Soft);
    const auto y = arms.propose(pick, x, rng, 1.0);
    EXPECT_NE(y, x);
  }
  ASSERT_GE(soft_hops, 2u);
  EXPECT_EQ(arms.soft_builds(), 1u);
  const std::size_t one_build = calls;
  for (int hop = 0; hop < 60 && arms.soft_builds() == 1; ++hop) arms.choose(x, -11.0, rng, &source);
  EXPECT_EQ(arms.soft_builds(), 2u);
  EXPECT_EQ(calls, 2 * one_build);
  // Without a gradient the soft arm is never drawn for.
  orvek::Rng a(1), b(1);
  for (int hop = 0; hop < 10; ++hop) EXPECT_FALSE(arms.choose(x, -12.0, a, nullptr).soft_selected);
  for (int hop = 0; hop < 10; ++hop) orvek::uniform_below(b, 5);
  expect_in_step(a, b);
}

TEST(HopArms, EmptyCovarianceMemoryGivesTheIsotropicStep) {
  Config c = Config::for_cluster(5);
  c.cov_moves = true;
  HopArms arms = arms_for(c);
  const auto x = tetrahedron_and_straggler();
  ArmPick pick;
  pick.extra = ExtraArm::Covariance;
  orvek::Rng rng(4), replay(4);
  const auto y = arms.propose(pick, x, rng, 1.5);
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(y[i], x[i] + 0.22 * 1.5 * orvek::box_muller_cos(replay, 1e-12));
  expect_in_step(rng, replay);
}

// The memory keeps displacements without their rigid-body part; a pure translation or rotation
// leaves nothing and is not stored. With k memories the step mixes in sqrt(w / k) z_j d_j.
TEST(HopArms, CovarianceMemoryDropsRigidMotionAndShapesTheStep) {
  Config c = Config::for_cluster(5);
  c.cov_moves = true;
  HopArms arms = arms_for(c);
  const auto x = tetrahedron_and_straggler();
  auto shifted = x;
  for (std::size_t i = 0; i < shifted.size(); i += 3) shifted[i] += 0.3;
  arms.remember(x, shifted);
  EXPECT_TRUE(arms.displacements().empty());

  auto bent = x;
  bent[12] += 0.5;  // the straggler moves alone
  arms.remember(x, bent);
  ASSERT_EQ(arms.displacements().size(), 1u);
  const auto& d = arms.displacements()[0];
  for (const auto& mode : tamsel::curvature::rigid_basis(x)) {
    double dot = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) dot += d[i] * mode[i];
    EXPECT_NEAR(dot, 0.0, 1e-12);
  }

  ArmPick pick;
  pick.extra = ExtraArm::Covariance;
  orvek::Rng rng(5), replay(5);
  const auto y = arms.propose(pick, x, rng, 1.0);
  const double w = 1.0 / 9.0;
  std::vector<double> expected = x;
  for (double& v : expected) v += 0.22 * std::sqrt(1.0 - w) * orvek::box_muller_cos(replay, 1e-12);
  const double z = orvek::box_muller_cos(replay, 1e-12);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(y[i], expected[i] + std::sqrt(w) * z * d[i]);

  for (int k = 0; k < 40; ++k) {
    bent[0] += 0.01;
    arms.remember(x, bent);
  }
  EXPECT_EQ(arms.displacements().size(), ch::kDisplacementMemory);
}

// With the screened grow sets the constructor stands in for the grow arm; its screen learns the
// energy change of the hop under allocated arms.
TEST(HopArms, ConstructorStandsInForTheGrowArm) {
  for (const auto kind : {ch::moves::MoveLibrary::Kind::GrowScreened, ch::moves::MoveLibrary::Kind::GrowTwin,
                          ch::moves::MoveLibrary::Kind::Grow}) {
    Config c = Config::recommended(13);
    c.moves = ch::moves::MoveLibrary(kind);
    HopArms arms = arms_for(c);
    ASSERT_EQ(arms.arms()[5].name(), "grow:observed");
    const auto x = start_state(13);
    ArmPick pick;
    pick.arm = 5;
    orvek::Rng rng(6);
    const auto y = arms.propose(pick, x, rng, 1.0);
    EXPECT_EQ(y.size(), x.size());
    const bool screened = kind != ch::moves::MoveLibrary::Kind::Grow;
    ASSERT_EQ(arms.constructor().has_value(), screened);
    EXPECT_EQ(pick.features.has_value(), screened);
    arms.reward(pick, HopOutcome{false, false, -30.0, -35.0, -40.0});
    if (!screened) continue;
    EXPECT_EQ(arms.constructor()->proposals, 1u);
    EXPECT_EQ(arms.constructor()->observations, 1u);
    EXPECT_EQ(arms.constructor()->screen.count, 1u);
    arms.reward(pick, HopOutcome{false, false, -30.0, kInf, -40.0});  // no finite change: not learnt
    EXPECT_EQ(arms.constructor()->observations, 1u);
  }
}

// The contextual allocator picks the arm from [1, e_max / e_min, e_mean / e_min] and learns
// success (acceptance or improvement) in that context; the allocated rows stay empty.
TEST(HopArms, ContextualAllocatorLearnsInTheHopsContext) {
  Config c = Config::recommended(5);
  c.contextual_moves = true;
  HopArms arms = arms_for(c);
  const auto x = tetrahedron_and_straggler();
  orvek::Rng rng(7);
  const ArmPick pick = arms.choose(x, -12.0, rng, nullptr);
  const auto e = ch::moves::pair_energies_scaled(x, 5, 1.0, 1.0);
  double lo = e[0], hi = e[0], sum = 0.0;
  for (double v : e) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
    sum += v;
  }
  ASSERT_EQ(pick.context.size(), 3u);
  EXPECT_EQ(pick.context[0], 1.0);
  EXPECT_DOUBLE_EQ(pick.context[1], hi / lo);
  EXPECT_DOUBLE_EQ(pick.context[2], sum / 5.0 / lo);
  arms.reward(pick, HopOutcome{false, true, -13.0, -12.0, -13.0});
  EXPECT_EQ(arms.contextual().successes[pick.arm], 1u);
  EXPECT_EQ(arms.rows()[pick.arm].proposals, 0u);
  EXPECT_EQ(arms.thompson().pulls[pick.arm], 0u);

  // Points so far apart that every energy is within 1e-12 of zero: the neutral context.
  std::vector<double> far(15, 0.0);
  for (std::size_t i = 0; i < 5; ++i) far[3 * i] = 1000.0 * static_cast<double>(i);
  EXPECT_EQ(arms.choose(far, 0.0, rng, nullptr).context, (std::vector<double>{1.0, 0.0, 0.0}));
}

// A soap push that does not move (isolated points have no neighbours within the cutoff) gives
// the hop to the first other arm the choice rule draws, which becomes the hop's arm.
TEST(HopArms, SoapThatCannotMoveGivesWayToAnotherArm) {
  const Config c = Config::for_cluster(3);
  Config burst = c;
  burst.moves = ch::moves::MoveLibrary(ch::moves::MoveLibrary::Kind::Burst);
  HopArms arms = arms_for(burst);
  ASSERT_EQ(arms.arms()[4].name(), "soap");
  const std::vector<double> x{0, 0, 0, 10, 0, 0, 0, 10, 0};
  {
    orvek::Rng probe(9);
    ASSERT_EQ(arms.arms()[4].propose_scaled(x, probe, 0.8, 1.0), x);
  }
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ArmPick pick;
    pick.arm = 4;
    orvek::Rng rng(seed), replay(seed);
    const auto y = arms.propose(pick, x, rng, 1.0);
    arms.arms()[4].propose_scaled(x, replay, 0.8, 1.0);
    std::size_t other = 4;
    for (int k = 0; k < 5 && other == 4; ++k) other = orvek::uniform_below(replay, 5);
    EXPECT_EQ(pick.arm, other);
    if (other != 4) {
      EXPECT_EQ(y, arms.arms()[other].propose_scaled(x, replay, 0.8, 1.0));
    } else {
      EXPECT_EQ(y, x);  // five soap draws in a row: the unmoved proposal stays
    }
    expect_in_step(rng, replay);
  }
}

}  // namespace
