#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "engine/noise_accept.hpp"
#include "test_util.hpp"

using tamsel::noise_accept::kNonFiniteSigmaText;
using tamsel::noise_accept::OsaAccept;
using tamsel::noise_accept::OsaDecision;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Replays a fixed list of differences and counts the calls.
struct Script {
  std::vector<double> values;
  std::size_t calls = 0;
  double operator()() { return values.at(calls++); }
};

// True when `a` has consumed exactly as many outputs as `b`.
bool in_step(orvek::Rng& a, orvek::Rng& b) { return a.next_u64() == b.next_u64(); }

}  // namespace

// temp = 0.5 and sigma = 1 give mu = 1 and w = 1 exactly.
constexpr double kTemp = 0.5;
constexpr double kSigma = 1.0;

TEST(OsaDecide, ChecksTempThenSigmaBeforeTheSource) {
  const OsaAccept rule;
  struct Case {
    double temp, sigma;
    const char* text;
  };
  for (const Case& c : {Case{0.0, 1.0, "temp must be positive"}, Case{kNaN, 0.0, "temp must be positive"},
                        Case{-1.0, kNaN, "temp must be positive"}, Case{1.0, 0.0, "sigma must be positive"},
                        Case{1.0, kNaN, "sigma must be positive"}, Case{1.0, -2.0, "sigma must be positive"}}) {
    Script src{{1.0}};
    orvek::Rng rng(1);
    EXPECT_PANIC(rule.decide(src, rng, c.temp, c.sigma), c.text);
    EXPECT_EQ(src.calls, 0u);
  }
}

// A first difference at or below -mu accepts whatever the uniform is; d = -mu gives e = -0.
TEST(OsaDecide, FirstDifferenceAtOrBelowMinusMuAlwaysAccepts) {
  const OsaAccept rule;
  for (double d : {-1.0, -1.5, -1e6}) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
      Script src{{d}};
      orvek::Rng rng(seed), twin(seed);
      const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
      ASSERT_TRUE(r.accepted) << d << " seed " << seed;
      ASSERT_EQ(r.samples, 1u);
      orvek::uniform01(twin);
      ASSERT_TRUE(in_step(rng, twin));  // the uniform is drawn even though it cannot matter
    }
  }
}

// With c_star = 0 a positive first difference that is not accepted rejects at once after one
// uniform; e = -22 here, so acceptance would need u < 3e-10.
TEST(OsaDecide, PositiveFirstDifferenceRejectsAtOnceWithZeroThreshold) {
  const OsaAccept rule{.c_star = 0.0};
  Script src{{10.0, -100.0}};
  orvek::Rng rng(5), twin(5);
  const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.samples, 1u);
  EXPECT_EQ(src.calls, 1u);
  orvek::uniform01(twin);
  EXPECT_TRUE(in_step(rng, twin));
}

// A sum that stays under the threshold asks for more; the crossing of -mu accepts later.
TEST(OsaDecide, KeepsObservingUntilTheSumCrossesMinusMu) {
  const OsaAccept rule{.c_star = 100.0};
  Script src{{10.0, 10.0, -30.0}};  // sums 10, 20, -10: e = -22, -462, then >= 0
  orvek::Rng rng(9), twin(9);
  const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.samples, 3u);
  for (int i = 0; i < 3; ++i) orvek::uniform01(twin);
  EXPECT_TRUE(in_step(rng, twin));
}

// A threshold above 0 is met by the running sum, not by one difference: replayed from the rule
// over many generators, S_n = d_n + S_(n-1), then the bridge's acceptance against one uniform,
// then S_n > c_star rejects. In the first script the sum passes 1 at the second difference while
// no difference does; in the second the third difference passes 1 while the sum does not.
TEST(OsaDecide, TheThresholdIsMetByTheRunningSum) {
  const OsaAccept rule{.c_star = 1.0};
  const std::vector<std::vector<double>> scripts{{0.6, 0.6, -5.0}, {0.9, -1.4, 1.2, 5.0}};
  int rejected_by_the_sum = 0;
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
      Script src{scripts[k]};
      orvek::Rng rng(seed), twin(seed);
      const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
      // mu = 1 and w = 1 at kTemp and kSigma.
      double sum = 0.0;
      OsaDecision want{0, false};
      for (std::size_t n = 1; n <= scripts[k].size(); ++n) {
        const double prev = sum;
        sum += scripts[k][n - 1];
        const double e = ((prev + 1.0) * ((1.0 + sum) * -2.0)) * 1.0;
        if ((e >= 0.0 ? 1.0 : std::exp(e)) > orvek::uniform01(twin)) {
          want = {n, true};
          break;
        }
        if (sum > rule.c_star) {
          want = {n, false};
          ++rejected_by_the_sum;
          break;
        }
      }
      ASSERT_EQ(r.samples, want.samples) << "script " << k << " seed " << seed;
      ASSERT_EQ(r.accepted, want.accepted) << "script " << k << " seed " << seed;
      ASSERT_TRUE(in_step(rng, twin));
    }
  }
  EXPECT_GT(rejected_by_the_sum, 32);
}

// A non-finite sum (failed evaluation at the proposal: +inf; current value +inf: -inf; NaN)
// rejects at that observation without drawing.
TEST(OsaDecide, NonFiniteSumRejectsWithoutUniform) {
  const OsaAccept rule{.c_star = 100.0};
  for (double bad : {kInf, -kInf, kNaN}) {
    {
      Script src{{bad}};
      orvek::Rng rng(3), twin(3);
      const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
      EXPECT_FALSE(r.accepted);
      EXPECT_EQ(r.samples, 1u);
      EXPECT_TRUE(in_step(rng, twin));
    }
    {
      Script src{{10.0, bad}};
      orvek::Rng rng(3), twin(3);
      const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
      EXPECT_FALSE(r.accepted);
      EXPECT_EQ(r.samples, 2u);
      orvek::uniform01(twin);
      EXPECT_TRUE(in_step(rng, twin));
    }
  }
}

TEST(OsaDecide, SampleCapRejects) {
  {
    const OsaAccept rule{.c_star = 100.0, .max_samples = 1};
    Script src{{10.0}};
    orvek::Rng rng(2);
    const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.samples, 1u);
  }
  {
    const OsaAccept rule{.c_star = 0.0, .max_samples = 0};
    Script src{{-10.0}};
    orvek::Rng rng(2), twin(2);
    const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.samples, 0u);
    EXPECT_EQ(src.calls, 0u);
    EXPECT_TRUE(in_step(rng, twin));
  }
  {
    // The largest cap must not wrap the observation counter.
    const OsaAccept rule{.c_star = 1e300, .max_samples = std::numeric_limits<std::uint64_t>::max()};
    Script src{{10.0, 10.0, -30.0}};
    orvek::Rng rng(9);
    const OsaDecision r = rule.decide(src, rng, kTemp, kSigma);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.samples, 3u);
  }
}

TEST(OsaRate, ZeroTrialsGivesNaNWithoutCheckingTempOrSigma) {
  const OsaAccept rule;
  orvek::Rng rng(0);
  for (auto [temp, sigma] : {std::pair{-1.0, 1.0}, std::pair{kNaN, 0.0}, std::pair{1.0, -3.0}}) {
    const auto r = rule.acceptance_rate(0.5, temp, sigma, 0, rng);
    EXPECT_TRUE(std::isnan(r.rate));
    EXPECT_TRUE(std::isnan(r.mean_samples));
  }
}

TEST(OsaRate, NonFiniteSigmaPanicsFirstEvenWithZeroTrials) {
  const OsaAccept rule;
  orvek::Rng rng(0);
  for (std::uint64_t trials : {0u, 10u}) {
    EXPECT_PANIC(rule.acceptance_rate(0.0, 1.0, kInf, trials, rng), std::string(kNonFiniteSigmaText));
    EXPECT_PANIC(rule.acceptance_rate(0.0, -1.0, kNaN, trials, rng), std::string(kNonFiniteSigmaText));
  }
  EXPECT_PANIC(rule.acceptance_rate(0.0, 0.0, 1.0, 10, rng), "temp must be positive");
  EXPECT_PANIC(rule.acceptance_rate(0.0, 1.0, 0.0, 10, rng), "sigma must be positive");
}

TEST(OsaRate, ZeroSampleCapGivesZeroes) {
  const OsaAccept rule{.c_star = 0.0, .max_samples = 0};
  orvek::Rng rng(0);
  const auto r = rule.acceptance_rate(-5.0, 1.0, 1.0, 50, rng);
  EXPECT_EQ(r.rate, 0.0);
  EXPECT_EQ(r.mean_samples, 0.0);
}

// The simulation is `decide` on delta + sigma * N draws, normal before uniform, trials in a row
// on one generator: replaying it through `decide` gives the same totals bit for bit.
TEST(OsaRate, MatchesDecideOnSimulatedDifferences) {
  for (double c_star : {0.0, 0.7}) {
    const OsaAccept rule{.c_star = c_star};
    const double delta = 0.3, temp = 0.8, sigma = 0.9;
    const std::uint64_t trials = 3000;
    orvek::Rng rng(77), twin(77);
    const auto r = rule.acceptance_rate(delta, temp, sigma, trials, rng);
    std::uint64_t samples = 0, accepted = 0;
    for (std::uint64_t t = 0; t < trials; ++t) {
      const OsaDecision d =
          rule.decide([&] { return (orvek::standard_normal(twin) * sigma) + delta; }, twin, temp, sigma);
      samples += d.samples;
      accepted += d.accepted ? 1 : 0;
    }
    EXPECT_EQ(r.rate, static_cast<double>(accepted) / static_cast<double>(trials));
    EXPECT_EQ(r.mean_samples, static_cast<double>(samples) / static_cast<double>(trials));
    EXPECT_TRUE(in_step(rng, twin));

    orvek::Rng again(77);
    const auto r2 = rule.acceptance_rate(delta, temp, sigma, trials, again);
    EXPECT_EQ(r.rate, r2.rate);
    EXPECT_EQ(r.mean_samples, r2.mean_samples);
  }
}

// With little noise the first observation accepts with probability exp(-(delta + mu) / T):
// Metropolis with the noise correction, which pins the sign and scale of the bridge exponent.
TEST(OsaRate, LowNoiseApproachesMetropolis) {
  const OsaAccept rule{.c_star = 0.0};
  orvek::Rng rng(2024);
  const std::uint64_t trials = 20000;
  const double temp = 1.0, sigma = 0.01;
  const auto up = rule.acceptance_rate(1.0, temp, sigma, trials, rng);
  const double expected = std::exp(-(1.0 + sigma * sigma / (2 * temp)) / temp);
  EXPECT_NEAR(up.rate, expected, 4 * std::sqrt(expected * (1 - expected) / trials));
  EXPECT_EQ(up.mean_samples, 1.0);

  const auto down = rule.acceptance_rate(-1.0, temp, sigma, trials, rng);
  EXPECT_EQ(down.rate, 1.0);
  EXPECT_EQ(down.mean_samples, 1.0);
}
