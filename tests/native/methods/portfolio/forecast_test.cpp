#include "methods/portfolio/forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using tamsel::methods::portfolio::Arm;
using tamsel::methods::portfolio::early_stop;
using tamsel::methods::portfolio::erf_as;
using tamsel::methods::portfolio::forecast_split;
using tamsel::methods::portfolio::ForecastSignals;
using tamsel::methods::portfolio::kLnGap;
using tamsel::methods::portfolio::LocalGainModel;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The probability that refining with g units reaches the gap, written from the rule.
double reach(const LocalGainModel& m, std::uint64_t g) {
  const double z = ((kLnGap / static_cast<double>(g)) - m.mu) / m.spread() / std::sqrt(2.0);
  return (1.0 + erf_as(z)) / 2.0;
}

TEST(LocalGainModel, ReserveAtThePriorIsAQuarterOfTheBudget) {
  const LocalGainModel m;
  EXPECT_NEAR(m.spread(), 0.06127, 1e-5);
  EXPECT_GT(m.mu + m.spread(), 0.05);
  EXPECT_EQ(m.reserve(10000), 2500u);
  EXPECT_EQ(m.reserve(3), 0u);
}

TEST(LocalGainModel, ReserveFollowsTheUnitsThatShrinkTheGainAMillionfold) {
  // A tight posterior at -0.001 per unit: h = ceil(13815.51...) = 13816, clamped into
  // [budget / 4, budget / 3].
  LocalGainModel m;
  m.mu = -0.001;
  m.alpha = 1e12;
  m.beta = 1e-30;
  ASSERT_LT(m.mu + m.spread(), -1e-9);
  EXPECT_EQ(m.reserve(50000), 13816u);   // inside [12500, 16666]
  EXPECT_EQ(m.reserve(100000), 25000u);  // below the quarter
  EXPECT_EQ(m.reserve(30000), 10000u);   // above the third
  // An optimistic rate not below -1e-9 falls back to the quarter.
  m.mu = -1e-10;
  EXPECT_EQ(m.reserve(40000), 10000u);
}

TEST(LocalGainModel, ShrinkingLocalGainsPullTheMeanTowardTheirRate) {
  // Gains 1, 0.5, 0.25 from pulls of 100 units, all below 0.1 * max(T0, 1) = 10.
  LocalGainModel m;
  const LocalGainModel prior;
  m.update(Arm::Hop, true, 10.0, 9.0, 100.0, 0, 100);
  EXPECT_EQ(m.mu, prior.mu);  // the first qualifying success only remembers its gain
  EXPECT_TRUE(m.gain_seen);
  EXPECT_EQ(m.previous_gain, 1.0);

  const double r = std::log(0.5) / 100.0;
  m.update(Arm::Shift, true, 9.0, 8.5, 100.0, 100, 200);
  LocalGainModel want = prior;
  want.beta = prior.beta + prior.kappa * (r - prior.mu) * (r - prior.mu) / (2.0 * (prior.kappa + 1.0));
  want.mu = (prior.kappa * prior.mu + r) / (prior.kappa + 1.0);
  EXPECT_DOUBLE_EQ(m.mu, want.mu);
  EXPECT_DOUBLE_EQ(m.beta, want.beta);
  EXPECT_EQ(m.kappa, 5.0);
  EXPECT_EQ(m.alpha, 2.5);

  m.update(Arm::TrPoll, true, 8.5, 8.25, 100.0, 200, 300);
  EXPECT_EQ(m.kappa, 6.0);
  EXPECT_LT(std::fabs(m.mu - r), std::fabs(want.mu - r));
}

TEST(LocalGainModel, OnlySuccessfulLocalPullsFromAFiniteBestCount) {
  LocalGainModel m;
  m.update(Arm::Explore, true, 10.0, 9.0, 1.0, 0, 10);  // not a local arm
  m.update(Arm::Hop, false, 10.0, 9.0, 1.0, 0, 10);     // not a success
  m.update(Arm::Hop, true, kInf, 9.0, 1.0, 0, 10);      // nothing recorded before
  EXPECT_FALSE(m.gain_seen);
  // A gain above 0.1 * max(T0, 1) is remembered without an observation.
  m.update(Arm::Hop, true, 10.0, 9.0, 1.0, 0, 10);
  m.update(Arm::Hop, true, 9.0, 8.5, 1.0, 10, 20);
  EXPECT_EQ(m.kappa, 4.0);
  EXPECT_EQ(m.previous_gain, 0.5);
  // A pull that spent nothing counts as one unit.
  m.update(Arm::Hop, true, 8.5, 8.25, 10.0, 20, 20);
  EXPECT_EQ(m.kappa, 5.0);
  EXPECT_DOUBLE_EQ(m.mu, (4.0 * LocalGainModel().mu + std::log(0.25 / 0.5)) / 5.0);
}

TEST(Forecast, BetaFormWithFlatPosteriorsSharesEvenly) {
  // Fewer than five registrations, non-local posteriors all Beta(1, 1): share = 0.5.
  const LocalGainModel m;
  ForecastSignals s;
  s.registrations = 4;
  s.alpha_sum = 6.0;
  s.beta_sum = 6.0;
  const std::uint64_t rem = 6000, slice = 100;
  const auto f = forecast_split(m, rem, slice, s);
  // j = 12 leaves nothing to explore: P_none = 1 and the value is share * Phi_12.
  EXPECT_DOUBLE_EQ(f.values[11], 0.5 * reach(m, rem));
  // j = 6: 3000 units to refine, 30 slices to explore, P_none from 30 failures in a row.
  double p_none = 1.0;
  for (int i = 0; i < 30; ++i) p_none *= (6.0 + i) / (12.0 + i);
  EXPECT_DOUBLE_EQ(f.values[5], ((1.0 - p_none) * 0.5 + 0.5) * reach(m, 3000));
  EXPECT_FALSE(f.stop);  // the best split leaves at least a slice to explore
  EXPECT_EQ(f.refine_units, rem * f.best_j / 12);
  for (std::size_t j = 0; j < 12; ++j) EXPECT_LE(f.values[j], f.values[f.best_j - 1]);
}

TEST(Forecast, GoodTuringFormReadsTheBasins) {
  // N = 8 registrations, N1 = 2 single-visit basins, K = 3: p = (2 / 8) / 4, q = 1 - p.
  const LocalGainModel m;
  ForecastSignals s;
  s.registrations = 8;
  s.single_visits = 2;
  s.basins = 3;
  const double q = 1.0 - 0.0625;
  const std::uint64_t rem = 1200, slice = 100;
  const auto f = forecast_split(m, rem, slice, s);
  EXPECT_DOUBLE_EQ(f.values[11], q * reach(m, 1200));
  // j = 6: six slices to explore, P_none = q^6.
  const double p_none = q * q * q * q * q * q;
  EXPECT_DOUBLE_EQ(f.values[5], ((1.0 - p_none) * (1.0 - q) + q) * reach(m, 600));
}

// One small state on both sides of the switch at five registrations. Non-local posteriors with
// Sa = 3 and Sb = 7 (so a swap of the pseudo-counts shows), N1 = 2 single-visit basins of K = 3.
// Below five registrations: share = Sb / (Sa + Sb) = 0.7 and P_none = prod (7 + i) / (10 + i);
// from five on: p = (2 / N) / 4, q = 1 - p = share and P_none = q^k.
TEST(Forecast, RegistrationsChooseTheFormAtFive) {
  const LocalGainModel m;
  ForecastSignals s;
  s.single_visits = 2;
  s.basins = 3;
  s.alpha_sum = 3.0;
  s.beta_sum = 7.0;
  const std::uint64_t rem = 1200, slice = 100;  // j = 6: 600 to refine, six slices to explore
  for (const std::uint64_t n : {3u, 4u, 5u, 6u}) {
    s.registrations = n;
    double share = 0.7, p_none = 1.0;
    if (n >= 5) {
      share = 1.0 - (2.0 / static_cast<double>(n)) / 4.0;
      for (int i = 0; i < 6; ++i) p_none *= share;
    } else {
      for (int i = 0; i < 6; ++i) p_none *= (7.0 + i) / (10.0 + i);
    }
    const auto f = forecast_split(m, rem, slice, s);
    EXPECT_DOUBLE_EQ(f.values[11], share * reach(m, rem)) << n;
    EXPECT_DOUBLE_EQ(f.values[5], ((1.0 - p_none) * (1.0 - share) + share) * reach(m, 600)) << n;
  }
}

// Non-local arms that never failed (Sb = 0): share 0 and P_none 0 once a slice is left to explore,
// so value_j = Phi_j, which grows with j, up to j = 11; j = 12 explores nothing and scores 0. The
// best split refines 1100 of 1200 units and leaves exactly one slice: no stop.
TEST(Forecast, ExactlyOneSliceLeftToExploreIsNoStop) {
  const LocalGainModel m;
  ForecastSignals s;
  s.alpha_sum = 6.0;
  const auto f = forecast_split(m, 1200, 100, s);
  EXPECT_EQ(f.values[11], 0.0);
  EXPECT_DOUBLE_EQ(f.values[10], reach(m, 1100));
  EXPECT_EQ(f.best_j, 11u);
  EXPECT_EQ(f.refine_units, 1100u);
  EXPECT_FALSE(f.stop);
}

TEST(Forecast, SplitsTooSmallToRefineScoreZeroAndTiesKeepTheSmallestSplit) {
  // rem * j < 12 for j = 1 .. 11 with rem = 1, and one unit cannot reach the gap either: every
  // value is 0, the best split stays j = 1 with nothing to refine, and less than a slice is left.
  const LocalGainModel m;
  const auto f = forecast_split(m, 1, 8, ForecastSignals{});
  for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(f.values[j], 0.0);
  EXPECT_EQ(f.best_j, 1u);
  EXPECT_EQ(f.refine_units, 0u);
  EXPECT_TRUE(f.stop);
}

TEST(EarlyStop, NeverBeforeTheFirstPassOrUnderLegacy) {
  const LocalGainModel m;
  const ForecastSignals s;
  // rem at the reserve: a stop under "auto" after the first pass only.
  EXPECT_TRUE(early_stop(m, 2500, 2500, 8, 8, false, 100, s));
  EXPECT_FALSE(early_stop(m, 2500, 2500, 7, 8, false, 100, s));
  EXPECT_FALSE(early_stop(m, 2500, 2500, 8, 8, true, 100, s));
  EXPECT_FALSE(early_stop(m, 1, 2500, 100, 8, true, 100, s));
  // Above the reserve the forecast decides.
  EXPECT_EQ(early_stop(m, 9000, 2500, 8, 8, false, 100, s),
            forecast_split(m, 9000, 100, s).stop);
}

TEST(Forecast, ErfFollowsTheLibraryWithinItsBound) {
  for (double z = -4.0; z <= 4.0; z += 0.125) {
    EXPECT_NEAR(erf_as(z), std::erf(z), 1.5e-7) << z;
    if (z != 0.0) {
      EXPECT_EQ(erf_as(-z), -erf_as(z));
    }
  }
}

}  // namespace
