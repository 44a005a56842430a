/*
 * Tests for Screen, a conjugate linear screen: the constructor's argument checks and their panic
 * messages, the prior state, posterior predictions, rejection of unusable rows, the decide rule
 * that combines the observation count, exploration floor and threshold, and the accuracy of
 * approx_normal_cdf.
 */
#include "models/screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_util.hpp"

using tamsel::screen::approx_normal_cdf;
using tamsel::screen::Screen;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The checks run in the order feature count, then floor, then threshold, so a case with several
// bad arguments reports only the first; the first case has NaN floor and threshold yet names the
// feature count.
TEST(Screen, ConstructionChecksInOrder) {
  struct Case {
    std::size_t d;
    double floor, threshold;
    const char* text;
  };
  for (const Case& c : {Case{0, kNaN, kNaN, "a design needs at least one feature"},
                        Case{2, 1.5, 0.5, "the exploration floor is a fraction, got 1.5"},
                        Case{2, -0.25, kNaN, "the exploration floor is a fraction, got -0.25"},
                        Case{2, kNaN, 0.5, "the exploration floor is a fraction, got NaN"},
                        Case{2, 0.1, 1.0, "the decision threshold is a probability, got 1"},
                        Case{2, 0.1, kNaN, "the decision threshold is a probability, got NaN"},
                        Case{2, 0.1, -0.25, "the decision threshold is a probability, got -0.25"}}) {
    EXPECT_PANIC(Screen(c.d, 0, c.floor, c.threshold), c.text);
  }
  // Floor 1.0 and threshold 0.0 are accepted, while threshold 1.0 is rejected, so the floor range
  // includes 1 and the threshold range excludes it. The prior precision is 0.001 times the
  // identity, and shape and rate0 both start at 0.001.
  const Screen s(3, 12, 1.0, 0.0);
  EXPECT_EQ(s.n_features(), 3u);
  EXPECT_EQ(s.min_obs, 12u);
  EXPECT_EQ(s.precision.data(), (std::vector<double>{0.001, 0, 0, 0, 0.001, 0, 0, 0, 0.001}));
  EXPECT_EQ(s.shape, 0.001);
  EXPECT_EQ(s.rate0, 0.001);
  EXPECT_EQ(s.count, 0u);
}

TEST(Screen, FreshScreenPredictsZeroWithThePriorScale) {
  const Screen s(3, 0, 0.0, 0.5);
  const std::vector<double> x{1.0, -2.0, 0.5};
  const auto p = s.predict(x);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mean, 0.0);
  // The prior gives rate/shape = 1, and x'x = 1 + 4 + 0.25 = 5.25, so the variance is 1·(1 +
  // 5.25/0.001).
  EXPECT_NEAR(p->variance, 1.0 + 1000.0 * 5.25, 1e-8);
}

// One feature: P = 0.001 + Σx², m = Σxy, μ = m/P, rate = 0.001 + (Σy² − mμ)/2, shape = 0.001 + k/2,
// variance = rate/shape·(1 + x²/P).
TEST(Screen, PredictsTheConjugatePosterior) {
  Screen s(1, 0, 0.0, 0.5);
  const std::vector<std::pair<double, double>> rows{{1.0, 2.0}, {2.0, 3.5}, {0.5, 1.5}, {3.0, 5.0}};
  double sxx = 0, sxy = 0, syy = 0;
  for (auto [x, y] : rows) {
    s.observe(std::vector<double>{x}, y);
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  // The expected posterior is rebuilt from running sums, independent of the Screen's own
  // accumulators; 0.5·4 is k/2 for the four rows.
  const double prec = 0.001 + sxx, mu = sxy / prec;
  const double rate = 0.001 + 0.5 * (syy - sxy * mu), shape = 0.001 + 0.5 * 4;
  const auto p = s.predict(std::vector<double>{1.5});
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR(p->mean, 1.5 * mu, 1e-12);
  EXPECT_NEAR(p->variance, rate / shape * (1.0 + 2.25 / prec), 1e-12);
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.shape, shape);
}

TEST(Screen, DropsObservationsAndPredictionsItCannotUse) {
  Screen s(2, 0, 0.0, 0.5);
  s.observe(std::vector<double>{1.0, 1.0}, 2.0);
  // The copy is taken after one valid row; the NaN target, infinite feature, and too-long and
  // too-short rows after it must leave every accumulator equal to this copy.
  const Screen before = s;
  s.observe(std::vector<double>{1.0, 1.0}, kNaN);
  s.observe(std::vector<double>{1.0, kInf}, 1.0);
  s.observe(std::vector<double>{1.0, 1.0, 1.0}, 1.0);
  s.observe(std::vector<double>{1.0}, 1.0);
  EXPECT_EQ(s.count, before.count);
  EXPECT_EQ(s.precision.data(), before.precision.data());
  EXPECT_EQ(s.moment, before.moment);
  EXPECT_EQ(s.sum_sq, before.sum_sq);
  EXPECT_EQ(s.shape, before.shape);

  EXPECT_FALSE(s.predict(std::vector<double>{1.0}));
  EXPECT_FALSE(s.predict(std::vector<double>{1.0, 1.0, 1.0}));
  // A non-finite feature gives no prediction (not a NaN mean), so the rule evaluates.
  EXPECT_FALSE(s.predict(std::vector<double>{kNaN, 1.0}));
  EXPECT_FALSE(s.predict(std::vector<double>{1.0, -kInf}));
  // A failed prediction makes decide choose to evaluate, even for a very low target and u above
  // the floor.
  EXPECT_TRUE(s.decide(std::vector<double>{kNaN, 1.0}, -1e9, 0.99));
}

// The screen learns y = 5 at x = 1 and its prediction has a small spread around 5.
TEST(Screen, DecideEvaluatesExactlyWhenTheMeanIsAtOrBelowTheTarget) {
  Screen s(1, 10, 0.2, 0.5);
  const std::vector<double> x{1.0};
  // Nine rows, one short of min_obs = 10, with y cycling through 5.00, 5.01 and 5.02.
  for (int k = 0; k < 9; ++k) s.observe(x, 5.0 + 0.01 * (k % 3));
  EXPECT_TRUE(s.decide(x, -1e6, 0.9));  // fewer than min_obs observations
  s.observe(x, 5.0);
  const auto p = s.predict(x);
  ASSERT_TRUE(p.has_value());
  const double mean = p->mean;
  EXPECT_FALSE(s.decide(x, -1e6, 0.9));
  // Once min_obs is reached, u strictly below the floor 0.2 forces an evaluation, while u equal to
  // the floor does not.
  EXPECT_TRUE(s.decide(x, -1e6, 0.1999));  // u < floor forces the evaluation
  EXPECT_FALSE(s.decide(x, -1e6, 0.2));
  // At target = mean the probability is Φ(0) ≥ 0.5, which meets the threshold; one ulp below the
  // mean it falls under 0.5 and the row is skipped.
  EXPECT_TRUE(s.decide(x, mean, 0.5));
  EXPECT_TRUE(s.decide(x, mean + 1e-9, 0.5));
  EXPECT_FALSE(s.decide(x, std::nextafter(mean, -kInf), 0.5));
  EXPECT_FALSE(s.decide(x, mean - 1e-9, 0.5));
  EXPECT_FALSE(s.decide(x, kNaN, 0.5));  // a NaN probability skips
  EXPECT_TRUE(s.decide(x, 1e6, 0.5));

  // A higher threshold asks for a target further above the mean.
  Screen strict = s;
  strict.threshold = 0.9;
  // The predictive standard deviation turns the targets below into whole z-scores above the mean.
  const double sd = std::sqrt(p->variance);
  EXPECT_FALSE(strict.decide(x, mean + 1.0 * sd, 0.5));  // Φ(1) ≈ 0.841
  EXPECT_TRUE(strict.decide(x, mean + 1.5 * sd, 0.5));   // Φ(1.5) ≈ 0.933
}

TEST(Screen, ApproximateNormalCdfIsWithinTheFormulasError) {
  for (double z : {-6.0, -2.5, -1.0, -0.3, 0.0, 0.3, 1.0, 2.5, 6.0}) {
    // The reference value is Φ(z) = erfc(−z/√2)/2, which stays accurate in both tails; the
    // tolerance is 2e-7.
    const double exact = 0.5 * std::erfc(-z / std::sqrt(2.0));
    EXPECT_NEAR(approx_normal_cdf(z), exact, 2e-7) << z;
  }
  // Infinite inputs must saturate to exactly 1 and 0, and NaN must propagate.
  EXPECT_EQ(approx_normal_cdf(kInf), 1.0);
  EXPECT_EQ(approx_normal_cdf(-kInf), 0.0);
  EXPECT_TRUE(std::isnan(approx_normal_cdf(kNaN)));
  // At 0 the formula leaves erf a hair above 0, so a mean equal to the target evaluates.
  EXPECT_GE(approx_normal_cdf(0.0), 0.5);
  EXPECT_LT(approx_normal_cdf(-1e-300), 0.5);
}
