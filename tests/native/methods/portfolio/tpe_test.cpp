/*
 * Checks the categorical density-ratio sampler. observe stores only finite-scored observations,
 * and the highest ceil(n/4) of them form the good set, with earlier arrivals first on ties.
 * density_ratio(c) is l/g, where each count of c is raised by one and divided by the set size plus
 * the number of categories. pick scales one uniform draw by the summed ratios and walks the
 * categories, so a twin generator can replay its output exactly.
 */
#include "methods/portfolio/tpe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::tpe::TpeCategorical;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TpeCategorical, WithoutObservationsEveryRatioIsOneAndPickIsUniform) {
  TpeCategorical tpe(5);
  for (std::uint64_t c = 0; c < 5; ++c) EXPECT_EQ(tpe.density_ratio(c), 1.0);
  orvek::Rng rng(7), twin(7);
  std::vector<int> hits(5, 0);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t c = tpe.pick(rng);
    // Exactly one 64-bit draw: u * 5, then the first category that brings it to <= 0.
    const double u = orvek::uniform01(twin) * 5.0;
    // When u == 0, ceil(0) - 1 would wrap in unsigned arithmetic, so the expected category is
    // written out; the walk stops at category 0 because 0 - 1 <= 0.
    const std::uint64_t expect = u == 0.0 ? 0 : static_cast<std::uint64_t>(std::ceil(u)) - 1;
    ASSERT_EQ(c, expect);
    ++hits[c];
  }
  // Equal next draws show that pick used exactly one value per call, the same as the twin.
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // About 400 hits per category are expected from 2000 uniform picks over 5 categories.
  for (int h : hits) EXPECT_GT(h, 300);
}

TEST(TpeCategorical, OneObservationGivesTheWorkedRatios) {
  TpeCategorical tpe(4);
  tpe.observe(0, 3.5);
  EXPECT_DOUBLE_EQ(tpe.density_ratio(0), 1.6);  // l = 2/5, g = 1/4
  for (std::uint64_t c = 1; c < 4; ++c) EXPECT_DOUBLE_EQ(tpe.density_ratio(c), 0.8);  // 1/5 over 1/4
}

// N observations of distinct categories with descending scores: category 0 is always good, and
// category 1 is good exactly when n_good >= 2.
class TpeGoodCount : public ::testing::TestWithParam<std::pair<int, bool>> {};

// Example: n = 5 gives ceil(5/4) = 2 good, so l1 = 2/10, g1 = 1/11 and the ratio is 2.2. With n =
// 4 only category 0 is good, and category 1 gets (1/9)/(2/11).
TEST_P(TpeGoodCount, GoodSetIsCeilOfAQuarter) {
  const auto [n, second_is_good] = GetParam();
  TpeCategorical tpe(8);
  for (int i = 0; i < n; ++i) tpe.observe(static_cast<std::uint64_t>(i), 10.0 - i);
  const double k = 8.0, good = second_is_good ? 2.0 : 1.0, bad = n - good;
  const double l1 = (1.0 + (second_is_good ? 1.0 : 0.0)) / (good + k);
  const double g1 = (1.0 + (second_is_good ? 0.0 : 1.0)) / (bad + k);
  EXPECT_DOUBLE_EQ(tpe.density_ratio(1), l1 / g1);
  EXPECT_DOUBLE_EQ(tpe.density_ratio(0), (2.0 / (good + k)) / (1.0 / (bad + k)));
}

// n = 4 is the largest size here with one good observation, and n = 5 the smallest with two.
INSTANTIATE_TEST_SUITE_P(Sizes, TpeGoodCount,
                         ::testing::Values(std::pair{2, false}, std::pair{3, false},
                                           std::pair{4, false}, std::pair{5, true},
                                           std::pair{8, true}));

TEST(TpeCategorical, NonFiniteScoresAreNotStored) {
  TpeCategorical tpe(3);
  tpe.observe(1, kNaN);
  tpe.observe(1, kInf);
  tpe.observe(2, -kInf);
  EXPECT_TRUE(tpe.observations().empty());
  EXPECT_EQ(tpe.density_ratio(1), 1.0);
  // A huge score that is still finite is kept.
  tpe.observe(2, -1e300);
  ASSERT_EQ(tpe.observations().size(), 1u);
  EXPECT_EQ(tpe.observations()[0].category, 2u);
}

TEST(TpeCategorical, TiedScoresKeepArrivalOrder) {
  // Four observations, one good: of the two tied best scores the earlier one is good.
  TpeCategorical tpe(4);
  tpe.observe(3, 0.0);
  tpe.observe(2, 1.0);
  tpe.observe(1, 1.0);
  tpe.observe(0, -2.0);
  // With one good slot, category 2's score of 1.0 arrived first, so it takes the slot and category
  // 1 counts as bad.
  EXPECT_DOUBLE_EQ(tpe.density_ratio(2), (2.0 / 5.0) / (1.0 / 7.0));
  EXPECT_DOUBLE_EQ(tpe.density_ratio(1), (1.0 / 5.0) / (2.0 / 7.0));
}

TEST(TpeCategorical, PickFollowsTheRatios) {
  TpeCategorical tpe(3);
  // The 24 observations give 6 good ones, all category 0. So r0 = (7/9)/(7/21) = 7/3 and r1 = r2 =
  // (1/9)/(7/21) = 1/3, and pick should return 0 about 7/9 of the time.
  for (int i = 0; i < 12; ++i) tpe.observe(0, 5.0 + i);  // category 0 always scores best
  for (int i = 0; i < 12; ++i) tpe.observe(1 + i % 2, -static_cast<double>(i));
  const double r0 = tpe.density_ratio(0), r1 = tpe.density_ratio(1), r2 = tpe.density_ratio(2);
  EXPECT_GT(r0, r1);
  orvek::Rng rng(11);
  const int n = 20000;
  int zeros = 0;
  for (int i = 0; i < n; ++i) zeros += tpe.pick(rng) == 0 ? 1 : 0;
  EXPECT_NEAR(zeros / static_cast<double>(n), r0 / (r0 + r1 + r2), 0.02);
}

TEST(TpeCategorical, Panics) {
  EXPECT_PANIC(TpeCategorical(0), "n_categories must be >= 1");
  TpeCategorical tpe(4);
  EXPECT_PANIC(tpe.observe(4, 1.0), "category 4 out of range 4");
  // The range check runs before the finiteness filter, so a NaN score does not hide a bad
  // category.
  EXPECT_PANIC(tpe.observe(9, kNaN), "category 9 out of range 4");
  EXPECT_PANIC(tpe.density_ratio(4), "assertion failed: category < self.n_categories");
  // Observe calls that panic store nothing.
  EXPECT_TRUE(tpe.observations().empty());
}

}  // namespace
