#include "models/quench.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using tamsel::quench::QuenchPredictor;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QuenchPredictor with_trace(std::vector<double> trace, std::size_t min_len = 3, double z = 2.0) {
  QuenchPredictor q;
  q.trace = std::move(trace);
  q.min_len = min_len;
  q.z = z;
  return q;
}

}  // namespace

// Decrements 1, 0.5, 0.25, 0.125: the later decrements of the sequence sum to the last one.
TEST(QuenchPredictor, GeometricTraceForecastsItsLimit) {
  const QuenchPredictor q = with_trace({10.0, 9.0, 8.5, 8.25, 8.125});
  const auto f = q.predict();
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->ratio, 0.5, 1e-12);
  EXPECT_NEAR(f->asymptote, 8.0, 1e-12);
  EXPECT_NEAR(f->std_error, 0.0, 1e-12);
  EXPECT_EQ(q.margin, 0.001);
}

// Oracle: the same least squares by numpy.polyfit on (i, ln d_i).
TEST(QuenchPredictor, NoisyTraceMatchesTheLeastSquaresFit) {
  const auto f = with_trace({5.0, 4.0, 3.4, 3.2, 3.05, 3.0}).predict();
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->asymptote, 2.9484666155614723, 1e-12);
  EXPECT_NEAR(f->std_error, 0.01178821744961322, 1e-12);
  EXPECT_NEAR(f->ratio, 0.4781762498950183, 1e-12);
}

TEST(QuenchPredictor, NoForecastWithoutAFallingDecaySequence) {
  struct Case {
    std::vector<double> trace;
    std::size_t min_len;
  };
  for (const Case& c : {
           Case{{10.0, 9.0, 8.5, 8.25, 8.125}, 6},   // shorter than min_len
           Case{{}, 0},                               // empty trace
           Case{{1.0}, 0},                            // one energy, no decrement
           Case{{10.0, 9.0, 9.0, 8.5, 8.5}, 0},       // only two positive decrements
           Case{{10.0, 9.0, 9.5, 9.0, 10.0}, 0},      // rises do not count
           Case{{10.0, 9.9, 9.7, 9.3, 8.5}, 0},       // growing decrements
           Case{{10.0, 9.0, 8.0, 7.0, 6.0}, 0},       // constant decrements: ratio 1
           Case{{10.0, kNaN, 9.0, kNaN, 8.0, 7.5}, 0},  // NaN entries leave two decrements
       }) {
    EXPECT_FALSE(with_trace(c.trace, c.min_len).predict().has_value()) << c.trace.size();
  }
  EXPECT_TRUE(with_trace({10.0, 9.0, 8.5, 8.25, 8.125}, 5).predict().has_value());
}

// An infinite energy gives an infinite decrement, left out of the fit like a non-positive one.
TEST(QuenchPredictor, NonFiniteDecrementsAreLeftOutOfTheFit) {
  const auto f = with_trace({kInf, 10.0, 9.0, 8.5, 8.25, 8.125}).predict();
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->ratio, 0.5, 1e-12);
  EXPECT_NEAR(f->asymptote, 8.0, 1e-12);
  EXPECT_TRUE(std::isfinite(f->std_error));
}

TEST(QuenchPredictor, AbandonsOnlyAForecastAboveTheReferencePlusMargin) {
  const QuenchPredictor geo = with_trace({10.0, 9.0, 8.5, 8.25, 8.125});  // asymptote 8, stderr ~0
  EXPECT_TRUE(geo.abandon(7.0));
  EXPECT_TRUE(geo.abandon(7.99));
  EXPECT_FALSE(geo.abandon(7.9995));  // within the margin
  EXPECT_FALSE(geo.abandon(8.5));
  EXPECT_FALSE(geo.abandon(kNaN));
  EXPECT_TRUE(geo.abandon(-kInf));

  // z standard errors of hope: 2.948 - 2·0.0118 = 2.925.
  const QuenchPredictor noisy = with_trace({5.0, 4.0, 3.4, 3.2, 3.05, 3.0});
  EXPECT_TRUE(noisy.abandon(2.92));
  EXPECT_FALSE(noisy.abandon(2.93));
  EXPECT_FALSE(with_trace({10.0, 9.0}).abandon(-1e9));  // no forecast
}
