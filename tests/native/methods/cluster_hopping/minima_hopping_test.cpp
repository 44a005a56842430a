#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "methods/cluster_hopping/minima_hopping.hpp"
#include "test_util.hpp"

using tamsel::methods::cluster_hopping::minima_hopping::EscapeFeedback;
using tamsel::methods::cluster_hopping::minima_hopping::Outcome;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EscapeFeedback, StartsNeutral) {
  const EscapeFeedback fb(0.8);
  EXPECT_EQ(fb.scale, 1.0);
  EXPECT_EQ(fb.threshold, 0.8);
  EXPECT_TRUE(fb.visits.empty());
  EXPECT_EQ(fb.stays + fb.knowns + fb.news, 0u);
  EXPECT_EQ(fb.new_factor, 1.0 / 1.05);
  EXPECT_EQ(fb.threshold_down, 1.0 / 1.05);
}

class BadThreshold : public testing::TestWithParam<double> {};

TEST_P(BadThreshold, Panics) { EXPECT_PANIC(EscapeFeedback{GetParam()}, "the acceptance threshold must be positive"); }

INSTANTIATE_TEST_SUITE_P(EscapeFeedback, BadThreshold, testing::Values(0.0, -0.0, -1.0, kNaN));

TEST(EscapeFeedback, FirstArrivalIsNew) {
  EscapeFeedback fb(0.8);
  EXPECT_EQ(fb.observe(std::nullopt, 7), Outcome::New);
  EXPECT_EQ(fb.scale, 1.0 / 1.05);
  EXPECT_EQ(fb.visits.at(7), 1u);
  EXPECT_EQ(fb.news, 1u);
}

TEST(EscapeFeedback, StayingNeedsNoEarlierVisitAndCountsTheArrival) {
  EscapeFeedback fb(0.8);
  EXPECT_EQ(fb.observe(3, 3), Outcome::Stayed);
  EXPECT_EQ(fb.scale, 1.05);
  EXPECT_EQ(fb.visits.at(3), 1u);
  EXPECT_EQ(fb.stays, 1u);
}

TEST(EscapeFeedback, KnownBasinWeighsItsEarlierVisits) {
  EscapeFeedback fb(0.8);
  fb.visits[5] = 3;
  EXPECT_EQ(fb.observe(1, 5), Outcome::Known);
  EXPECT_DOUBLE_EQ(fb.scale, 1.05 * (1.0 + 0.1 * 3));
  EXPECT_EQ(fb.visits.at(5), 4u);
  EXPECT_EQ(fb.knowns, 1u);
  // Without a previous basin a known key is still Known.
  EXPECT_EQ(fb.observe(std::nullopt, 5), Outcome::Known);
}

TEST(EscapeFeedback, ScaleStaysWithinItsClamp) {
  EscapeFeedback fb(0.8);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(fb.observe(1, 1), Outcome::Stayed);
  EXPECT_NEAR(fb.scale, std::pow(1.05, 28), 1e-12);
  EXPECT_LT(fb.scale, 4.0);
  fb.observe(1, 1);
  EXPECT_EQ(fb.scale, 4.0);
  fb.observe(1, 1);
  EXPECT_EQ(fb.scale, 4.0);
  EXPECT_EQ(fb.visits.at(1), 30u);
  for (std::uint64_t key = 100; key < 160; ++key) fb.observe(std::nullopt, key);
  EXPECT_EQ(fb.scale, 0.25);
  EXPECT_EQ(fb.news, 60u);
}

TEST(EscapeFeedback, VisitCountsSaturate) {
  EscapeFeedback fb(0.8);
  fb.visits[2] = std::numeric_limits<std::uint32_t>::max();
  fb.observe(2, 2);
  EXPECT_EQ(fb.visits.at(2), std::numeric_limits<std::uint32_t>::max());
}

struct DecideCase {
  double threshold;
  double rise;
  bool accepted;
  double after;
};

// Names the case in test listings; the default prints the struct's raw bytes, padding included.
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.threshold << " rise " << c.rise; }

class Decide : public testing::TestWithParam<DecideCase> {};

TEST_P(Decide, MovesTheThresholdWithinItsClamp) {
  EscapeFeedback fb(GetParam().threshold);
  EXPECT_EQ(fb.decide(GetParam().rise), GetParam().accepted);
  EXPECT_DOUBLE_EQ(fb.threshold, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(EscapeFeedback, Decide,
                         testing::Values(DecideCase{0.8, 0.5, true, 0.8 / 1.05},
                                         DecideCase{0.8, 0.8, false, 0.8 * 1.05},  // strict test
                                         DecideCase{0.8, kNaN, false, 0.8 * 1.05},
                                         DecideCase{1e-9, -1.0, true, 1e-9},
                                         DecideCase{1e6, 2e6, false, 1e6},
                                         DecideCase{std::numeric_limits<double>::infinity(), 1.0, true, 1e6}));

}  // namespace
