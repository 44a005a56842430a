#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_accept.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "methods/cluster_hopping/hop_trace.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
using ch::AcceptInput;
using ch::ChainBias;
using ch::HopAcceptance;
using ch::Verdict;

ChainBias chain_bias(const Config& c) { return ch::build_chain_biases(ch::config::chain_bias_settings(c), 1)[0]; }

// Two states of four points and their fingerprints: `a` and a stretched copy far from it.
struct Pair {
  std::vector<double> a, b, fa, fb;
  explicit Pair(const Config& c) : a(start_state(4, 1)), b(a) {
    for (double& v : b) v *= 1.6;
    const auto fp = ch::ClusterFingerprint::for_config(c);
    fa = fp.describe(a);
    fb = fp.describe(b);
  }
  AcceptInput input(double e, double ec, double t, bool to_b = true) const {
    return AcceptInput{e, ec, a, to_b ? b : a, fa, to_b ? fb : fa, t, false};
  }
};

// Both generators have consumed the same outputs.
void expect_in_step(orvek::Rng& a, orvek::Rng& b) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(HopAcceptance, PlainTemperatureIsTheBaseTemperature) {
  const Config c = Config::recommended(4);
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  Ledger ledger(100);
  EXPECT_EQ(acc.temperature(-3.0, ledger, bias), 0.8);
  EXPECT_EQ(acc.step_scale(), 1.0);
}

// With no uphill step yet the window scale S is 0, so Ta = 0 < Tb and T = theta gap / (3n); a
// gap without a value (no best recorded) takes the floor 1e-12.
TEST(HopAcceptance, BudgetWindowWithoutUphillSteps) {
  const Config c = Config::derived(4);
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  Ledger ledger(100);
  ledger.best = -10.0;
  EXPECT_DOUBLE_EQ(acc.temperature(-7.0, ledger, bias), 0.5 * 3.0 / 12.0);
  EXPECT_DOUBLE_EQ(acc.temperature(-10.0, ledger, bias), 0.5 * 1e-12 / 12.0);
  ledger.best = kInf;
  EXPECT_DOUBLE_EQ(acc.temperature(-7.0, ledger, bias), 0.5 * 1e-12 / 12.0);
  EXPECT_DOUBLE_EQ(acc.temperature(kNaN, ledger, bias), 0.5 * 1e-12 / 12.0);
}

// S follows positive normal biased rises (0.98 S + 0.02 delta); with the budget spent
// Ta = S / ln(0 + e) = S.
TEST(HopAcceptance, BudgetWindowAtTheEndOfTheBudget) {
  const Config c = Config::derived(4);
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(1);
  for (const double delta : {2.0, -1.0, 5e-324, kNaN, kInf})
    acc.update(p.input(1.0, 0.0, 0.8), Verdict{false, delta}, bias, rng);
  EXPECT_EQ(acc.window_scale(), 0.02 * 2.0);
  Ledger ledger(100);
  ledger.best = -10.0;
  ledger.spent = 100;
  EXPECT_DOUBLE_EQ(acc.temperature(-9.99, ledger, bias), 0.04);  // Tb = 0.02 / 12 below Ta
  ledger.spent = 0;
  EXPECT_DOUBLE_EQ(acc.temperature(-9.99, ledger, bias), 0.04 / std::log(100.0 + std::exp(1.0)));
  EXPECT_DOUBLE_EQ(acc.temperature(-7.0, ledger, bias), 0.125);  // Tb = 0.5 above Ta: theta gap / 3n
}

// The chain bias's merge radius shrinks from merge_radius to merge_radius * radius_floor over
// the first 80% of the budget.
TEST(HopAcceptance, ShrinkingMergeRadius) {
  Config c = Config::for_cluster(4);
  c.shrink_radius = true;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  Ledger ledger(1000);
  acc.temperature(0.0, ledger, bias);
  EXPECT_EQ(bias.merge_radius(), 0.7);
  ledger.spent = 400;
  acc.temperature(0.0, ledger, bias);
  EXPECT_DOUBLE_EQ(bias.merge_radius(), 0.7 * std::pow(0.75, 0.5));
  ledger.spent = 900;
  acc.temperature(0.0, ledger, bias);
  EXPECT_DOUBLE_EQ(bias.merge_radius(), 0.7 * 0.75);
}

// Metropolis judges the energy plus the basin bias: delta = (E + B(candidate)) - (Ec + B(current)),
// so a filled basin weighs against moving into it and for leaving it. At T = 0.05 a rise of 1.4 or
// more is refused whatever the uniform; a fall is taken without a draw.
TEST(HopAcceptance, BasinBiasWeighsAgainstTheFilledBasin) {
  const Config c = Config::for_cluster(4);
  const Pair p(c);
  const std::function<bool()> none;
  struct Case {
    int at_current, at_candidate;  // deposits of 0.25 in each basin
    double energy;                 // of the candidate; the current minimum is at -4
    bool accepted;
  };
  for (const Case k : {Case{0, 20, -5.0, false}, Case{20, 0, -3.0, true}, Case{12, 20, -4.5, false},
                       Case{20, 12, -3.5, true}, Case{0, 0, -2.0, false}}) {
    ChainBias bias = chain_bias(c);
    for (int n = 0; n < k.at_current; ++n) bias.deposit(p.fa, 1e12);
    for (int n = 0; n < k.at_candidate; ++n) bias.deposit(p.fb, 1e12);
    const double want = (k.energy + bias.potential(p.fb)) - (-4.0 + bias.potential(p.fa));
    ASSERT_TRUE(want < 0.0 || want >= 1.4) << want;
    HopAcceptance acc(c);
    orvek::Rng rng(8), replay(8);
    const Verdict v = acc.decide(p.input(k.energy, -4.0, 0.05), bias, rng, none);
    EXPECT_DOUBLE_EQ(v.delta, want) << k.at_current << " " << k.at_candidate;
    EXPECT_EQ(v.accepted, k.accepted) << k.at_current << " " << k.at_candidate;
    if (want >= 0.0) orvek::uniform01(replay);  // a rise draws its uniform
    expect_in_step(rng, replay);
  }
}

// A downhill Metropolis step draws nothing, so one uniform after it is the thinning's. The
// thinning applies only when both states match one registered basin of the chain bias whose
// potential reached max(revisits, 1) w0.
TEST(HopAcceptance, ThinningOnlyWhenBothStatesMatchOneSaturatedBasin) {
  const Config c = Config::recommended(4);  // w0 0.25, revisits 20: saturated at 5
  const Pair p(c);
  auto bias_with = [&](int deposits) {
    ChainBias bias = chain_bias(c);
    for (int k = 0; k < deposits; ++k) bias.deposit(p.fa, 1e12);
    return bias;
  };
  const ChainBias saturated = bias_with(21);
  ASSERT_GE(saturated.potential(p.fa), 5.0);
  const ChainBias below = bias_with(10);
  const std::function<bool()> none;

  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    HopAcceptance acc(c);
    orvek::Rng rng(seed), replay(seed);
    const Verdict v = acc.decide(p.input(-5.0, -4.0, 0.8, false), saturated, rng, none);
    EXPECT_EQ(v.accepted, 2.0 * orvek::uniform01(replay) <= 1.0);
    expect_in_step(rng, replay);
  }
  struct Case {
    const ChainBias* bias;
    bool to_b;
  };
  for (const Case k : {Case{&saturated, true}, Case{&below, false}, Case{&below, true}}) {
    HopAcceptance acc(c);
    orvek::Rng rng(3), replay(3);
    EXPECT_TRUE(acc.decide(p.input(-50.0, -4.0, 0.8, k.to_b), *k.bias, rng, none).accepted);
    expect_in_step(rng, replay);
  }
  // A current state in no registered basin is not thinned either.
  const ChainBias elsewhere = [&] {
    ChainBias bias = chain_bias(c);
    for (int k = 0; k < 21; ++k) bias.deposit(p.fb, 1e12);
    return bias;
  }();
  HopAcceptance acc(c);
  orvek::Rng rng(3), replay(3);
  EXPECT_TRUE(acc.decide(p.input(-50.0, -4.0, 0.8, false), elsewhere, rng, none).accepted);
  expect_in_step(rng, replay);
}

// Minima hopping rejects an unrefined candidate without comparing energies, as a stay in the
// current basin; a refined one is accepted when the threshold exceeds the biased rise.
TEST(HopAcceptance, MinimaHoppingWithTheEscapeFeedback) {
  Config c = Config::for_cluster(4);
  c.minima_hopping = true;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(4), replay(4);
  const std::function<bool()> none;
  AcceptInput in = p.input(-100.0, -4.0, 0.8);
  in.unrefined = true;
  EXPECT_FALSE(acc.decide(in, bias, rng, none).accepted);
  EXPECT_EQ(acc.escape().stays, 1u);
  EXPECT_DOUBLE_EQ(acc.escape().scale, 1.05);
  EXPECT_EQ(acc.escape().threshold, 0.8);  // no decision: the threshold stays

  in.unrefined = false;
  in.energy = -3.5;  // rise 0.5 below the threshold 0.8
  Verdict v = acc.decide(in, bias, rng, none);
  EXPECT_TRUE(v.accepted);
  EXPECT_EQ(acc.escape().news, 1u);
  EXPECT_DOUBLE_EQ(acc.escape().threshold, 0.8 / 1.05);
  EXPECT_DOUBLE_EQ(acc.step_scale(), 1.05 / 1.05);
  in.energy = -2.0;  // rise 2
  EXPECT_FALSE(acc.decide(in, bias, rng, none).accepted);
  EXPECT_DOUBLE_EQ(acc.escape().threshold, 0.8);
  expect_in_step(rng, replay);  // minima hopping draws nothing
}

// Before its first cut weight the cut acceptance is Metropolis without the energy-bias term.
TEST(HopAcceptance, CutAcceptanceBeforeTheFirstCutWeightIsMetropolis) {
  Config cut = Config::for_cluster(4);
  cut.cut_acceptance = true;
  const Config plain = Config::for_cluster(4);
  const Pair p(cut);
  const std::function<bool()> none;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    HopAcceptance a(cut), b(plain);
    ChainBias bias_a = chain_bias(cut), bias_b = chain_bias(plain);
    orvek::Rng ra(seed), rb(seed);
    const double e = -4.0 + 0.1 * static_cast<double>(seed);
    EXPECT_EQ(a.decide(p.input(e, -4.0, 0.8), bias_a, ra, none).accepted,
              b.decide(p.input(e, -4.0, 0.8), bias_b, rb, none).accepted);
    expect_in_step(ra, rb);
  }
}

// The second stage replaces the Metropolis test when it is due (and minima hopping is off).
TEST(HopAcceptance, SecondStageDecides) {
  const Config c = Config::for_cluster(4);
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(5), replay(5);
  int calls = 0;
  const std::function<bool()> reject = [&] { return ++calls, false; };
  EXPECT_FALSE(acc.decide(p.input(-100.0, -4.0, 0.8), bias, rng, reject).accepted);
  EXPECT_EQ(calls, 1);
  expect_in_step(rng, replay);
}

// The height calibration counts positive normal accepted rises only; the chain bias keeps w0
// until 32 have been counted, then takes q / revisits.
TEST(HopAcceptance, HeightCalibrationFromAcceptedRises) {
  const Config c = Config::recommended(4);
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(6);
  acc.update(p.input(-4.0, -3.0, 0.8), Verdict{true, 0.0}, bias, rng);  // downhill
  acc.update(p.input(-3.0, -4.0, 0.8), Verdict{false, 0.0}, bias, rng);  // rejected
  EXPECT_EQ(acc.calibrator().count(), 0u);
  const AcceptInput subnormal{1e-310, 0.0, p.a, p.b, p.fa, p.fb, 0.8, false};
  acc.update(subnormal, Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(acc.calibrator().count(), 0u);
  for (int k = 0; k < 31; ++k) acc.update(p.input(-3.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(acc.calibrator().count(), 31u);
  EXPECT_EQ(bias.w0(), 0.25);
  acc.update(p.input(-3.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(bias.w0(), acc.calibrator().q() / 20.0);
  EXPECT_NE(bias.w0(), 0.25);
}

// After radius_min_obs accepted jumps the merge radius of the chain bias and of the global
// index follow the tracked quantile of jump lengths.
TEST(HopAcceptance, AdaptiveRadiusFollowsAcceptedJumps) {
  Config c = Config::for_cluster(4);
  c.adaptive_radius = true;
  c.radius_min_obs = 3;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(7);
  const double d = ch::fingerprint_distance(p.fa, p.fb);
  acc.update(p.input(-3.0, -4.0, 0.8), Verdict{false, 0.0}, bias, rng);  // rejected: not a jump
  acc.update(p.input(-3.0, -4.0, 0.8, false), Verdict{true, 0.0}, bias, rng);  // no distance
  EXPECT_EQ(acc.jumps().count, 0u);
  for (int k = 0; k < 2; ++k) acc.update(p.input(-3.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(acc.jumps().count, 2u);
  EXPECT_EQ(acc.jumps().mean, d);
  EXPECT_EQ(bias.merge_radius(), 0.7);
  acc.update(p.input(-3.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(bias.merge_radius(), acc.jumps().q);
  EXPECT_EQ(acc.global_index().merge_radius(), acc.jumps().q);
}

// The energy bias is built from max(energy_window, 32) kept energies and then deposits each
// one; its delta enters the Metropolis exponent.
TEST(HopAcceptance, EnergyBiasIsBuiltFromAWindowOfEnergies) {
  Config c = Config::for_cluster(4);
  c.energy_bias = true;
  c.energy_window = 10;  // counts as 32
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(8);
  for (int k = 0; k < 31; ++k)
    acc.update(p.input(-3.0 - 0.1 * k, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_FALSE(acc.energy_bias());
  acc.update(p.input(kInf, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);  // not finite: not kept
  EXPECT_FALSE(acc.energy_bias());
  acc.update(p.input(-7.0, -4.0, 0.8), Verdict{false, 0.0}, bias, rng);  // rejected: Ec is kept
  ASSERT_TRUE(acc.energy_bias());
  EXPECT_EQ(acc.energy_bias()->deposits(), 0u);
  acc.update(p.input(-5.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(acc.energy_bias()->deposits(), 1u);
}

// The energy bias adds (V(E) - V(Ec)) / T to the Metropolis exponent: a filled energy bin weighs
// against moving into it and for leaving it. Thirty-two energies in [-6.2, -3.1] build the bias;
// deposits then fill the bin of one energy. At T = 0.1 each case lies far from the draw.
TEST(HopAcceptance, EnergyBiasWeighsAgainstTheFilledEnergy) {
  Config c = Config::for_cluster(4);
  c.energy_bias = true;
  c.energy_window = 32;
  const Pair p(c);
  const std::function<bool()> none;
  struct Case {
    double filled;  // the energy whose bin is filled
    double energy;  // of the candidate; the current minimum is at -4
    bool accepted;
  };
  for (const Case k : {Case{-5.0, -5.0, false}, Case{-4.0, -3.0, true}}) {
    HopAcceptance acc(c);
    ChainBias bias = chain_bias(c);
    orvek::Rng rng(9);
    for (int n = 0; n < 32; ++n)
      acc.update(p.input(-3.1 - 0.1 * n, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
    ASSERT_TRUE(acc.energy_bias());
    for (int n = 0; n < 400; ++n)
      acc.update(p.input(k.filled, -4.0, 1e6), Verdict{true, 0.0}, bias, rng);
    const double a = (k.energy + 4.0) / 0.1 + acc.energy_bias()->delta(-4.0, k.energy, 0.1);
    ASSERT_TRUE(a < 0.0 || a >= 20.0) << a;
    orvek::Rng draw(10);
    EXPECT_EQ(acc.decide(p.input(k.energy, -4.0, 0.1), bias, draw, none).accepted, k.accepted)
        << k.filled;
  }
}

// The spectral bias joins the basin bias in B: delta = (E + S(candidate)) - (Ec + S(current)), S
// the spectral potential at a state's embedding coordinates. Forty falling hops over ten
// clusters build the embedding and its hills; the move from the least to the most filled cluster
// is then judged at T = 0.02, far from the draw, once with a fall of 0.2 and once with a rise of
// 0.2 against the other way.
TEST(HopAcceptance, SpectralBiasWeighsAgainstTheFilledRegion) {
  Config c = Config::for_cluster(4);
  c.spectral_bias = true;
  c.spectral_interval = 8;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const auto fp = ch::ClusterFingerprint::for_config(c);
  std::vector<std::vector<double>> states, fps;
  for (int k = 0; k < 10; ++k) {
    auto x = start_state(4, 20 + k);
    for (double& v : x) v *= 1.0 + 0.15 * k;
    fps.push_back(fp.describe(x));
    states.push_back(std::move(x));
  }
  const std::function<bool()> none;
  orvek::Rng rng(3);
  auto input = [&](std::size_t from, std::size_t to, double e, double ec, double t) {
    return AcceptInput{e, ec, states[from], states[to], fps[from], fps[to], t, false};
  };
  std::size_t at = 0;
  for (int k = 0; k < 40; ++k) {
    const std::size_t to = (at + 1 + k % 3) % states.size();
    const AcceptInput in = input(at, to, -1.0 - k, -1.0 * k, 0.8);
    const Verdict v = acc.decide(in, bias, rng, none);
    ASSERT_TRUE(v.accepted);
    acc.update(in, v, bias, rng);
    at = to;
    acc.end_of_hop(states[at], 0.8, true);
  }
  ASSERT_TRUE(acc.spectral_bias());
  const auto& sb = *acc.spectral_bias();
  std::vector<double> s;
  for (const auto& x : states) s.push_back(sb.potential(sb.cv(x)));
  const std::size_t lo = std::min_element(s.begin(), s.end()) - s.begin();
  const std::size_t hi = std::max_element(s.begin(), s.end()) - s.begin();
  ASSERT_GE(s[hi] - s[lo], 0.5);

  struct Case {
    std::size_t from, to;
    double rise;
    bool accepted;
  };
  for (const Case k : {Case{lo, hi, -0.2, false}, Case{hi, lo, 0.2, true}}) {
    const double e = -100.0 + k.rise;
    const double want = (e + s[k.to]) - (-100.0 + s[k.from]);
    const Verdict v = acc.decide(input(k.from, k.to, e, -100.0, 0.02), bias, rng, none);
    EXPECT_DOUBLE_EQ(v.delta, want) << k.rise;
    EXPECT_EQ(v.accepted, k.accepted) << k.rise;
  }
}

// With EBIAS_TRACE set, the energy bias reports at every 200th deposit, the first one included;
// the energies that build it are no deposits.
TEST(HopAcceptance, EnergyBiasTraceAtEveryTwoHundredthDeposit) {
  Config c = Config::for_cluster(4);
  c.energy_bias = true;
  c.energy_window = 32;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(8);
  setenv(ch::trace::kEnergyBias, "1", 1);
  ::testing::internal::CaptureStderr();
  std::string err;
  for (int k = 0; k < 32; ++k) acc.update(p.input(-3.0 - 0.1 * k, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  ASSERT_TRUE(acc.energy_bias());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 199; ++k) acc.update(p.input(-3.0 - 0.01 * k, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  acc.update(p.input(-3.5, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  err = ::testing::internal::GetCapturedStderr();
  unsetenv(ch::trace::kEnergyBias);
  ASSERT_EQ(acc.energy_bias()->deposits(), 200u);
  EXPECT_EQ(err, ch::trace::energy_bias_line(200, acc.energy_bias()->peak()));
}

// With cut_acceptance the density of states is first built from a window of kept energies and
// gives a cut weight; acceptance then draws one uniform per decision.
TEST(HopAcceptance, DensityOfStatesAndCutWeightAfterAWindow) {
  Config c = Config::for_cluster(4);
  c.cut_acceptance = true;
  c.dos_temperature = true;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(9);
  for (int k = 0; k < 399; ++k)
    acc.update(p.input(-3.0 - 0.01 * k, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  EXPECT_FALSE(acc.density());
  acc.update(p.input(-3.0, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  ASSERT_TRUE(acc.density());
  EXPECT_TRUE(acc.cut_weight());
  EXPECT_EQ(acc.density()->refresh_count(), 1u);
  orvek::Rng a(10), replay(10);
  acc.decide(p.input(-50.0, -4.0, 0.8), bias, a, {});
  orvek::uniform01(replay);
  expect_in_step(a, replay);
}

// With dos_temperature, once the density holds a refit the hop temperature is its microcanonical
// temperature td at the current energy, clamped into [0.2 T0, 5 T0] = [0.16, 4] at T0 = 0.8. The
// energies -4 + 3 sqrt(u) (u evenly spread) give a density rising with the energy; scaling them by
// 2 doubles every bin width and so every td, past the upper end.
struct DosTemperatureCase {
  const char* name;
  double scale;                   // of the observed energies
  double energy;                  // the current energy
  double td_low, td_high;         // where the density's own temperature lies
  std::optional<double> clamped;  // the hop temperature when td is clamped
};

class HopAcceptanceDos : public ::testing::TestWithParam<DosTemperatureCase> {};

TEST_P(HopAcceptanceDos, DensityTemperatureIsClampedAroundTheBaseTemperature) {
  const DosTemperatureCase& d = GetParam();
  Config c = Config::recommended(4);
  c.dos_temperature = true;
  HopAcceptance acc(c);
  ChainBias bias = chain_bias(c);
  const Pair p(c);
  orvek::Rng rng(9);
  for (int k = 0; k < 400; ++k) {
    const double e = d.scale * (-4.0 + 3.0 * std::sqrt((k + 0.5) / 400.0));
    acc.update(p.input(e, -4.0, 0.8), Verdict{true, 0.0}, bias, rng);
  }
  ASSERT_TRUE(acc.density());
  ASSERT_EQ(acc.density()->refresh_count(), 1u);
  const double td = acc.density()->temperature(d.energy).first;
  ASSERT_GT(td, d.td_low);
  ASSERT_LT(td, d.td_high);
  const Ledger ledger(100);
  EXPECT_DOUBLE_EQ(acc.temperature(d.energy, ledger, bias), d.clamped.value_or(td));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HopAcceptanceDos,
    ::testing::Values(DosTemperatureCase{"KeptAboveTheLowerEnd", 1.0, -3.75, 0.16, 0.2, std::nullopt},
                      DosTemperatureCase{"RaisedToTheLowerEnd", 1.0, -4.0, 0.08, 0.16, 0.16},
                      DosTemperatureCase{"KeptBelowTheUpperEnd", 2.0, -4.0, 3.2, 4.0, std::nullopt},
                      DosTemperatureCase{"LoweredToTheUpperEnd", 2.0, -3.5, 4.0, 8.0, 4.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
