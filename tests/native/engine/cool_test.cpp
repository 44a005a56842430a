/*
 * Tests the three cooling schedules, LogCool, ReciprocalCool and TsallisCool. A parameterized
 * table pins exact temperatures at chosen indices, including infinite t_init and the largest
 * index. Further tests check that constructors panic on bad parameters, that calls through the
 * Cooling base match direct calls, and that temperatures strictly fall as the index grows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/cool.hpp"
#include "test_util.hpp"

using namespace tamsel::cool;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Largest 64-bit index. As a double it becomes 2^64, which is why the expected log value uses ln
// 2^64.
constexpr std::uint64_t kMaxIndex = ~std::uint64_t{0};

// One table row: a schedule bound into a callable, an index and an expected value. Rows are
// compared with EXPECT_EQ, so each expected expression must repeat the schedule's operation order
// bit for bit.
struct ScheduleCase {
  std::string name;
  std::function<double(std::uint64_t)> temperature;
  std::uint64_t k;
  double expected;
};

// Prints only the row name, so failure output shows the name instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const ScheduleCase& c) { return os << c.name; }

class ScheduleValues : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleValues, MatchTheLaw) {
  const ScheduleCase& c = GetParam();
  EXPECT_EQ(c.temperature(c.k), c.expected) << c.name << " at k = " << c.k;
}

// Fixes k0 = 2. The lambda owns a copy of the schedule. For example, t0 = 1 at k = 2 gives ln 2 /
// ln 4 = 0.5.
auto log_cool(double t0) {
  return [s = LogCool(t0, 2.0)](std::uint64_t k) { return s.temperature(k); };
}
auto reciprocal(double t0) {
  return [s = ReciprocalCool(t0)](std::uint64_t k) { return s.temperature(k); };
}
// The expected values follow ((2^(q_v-1) - 1) t0) / ((k+1)^(q_v-1) - 1). With q_v = 2 at k = 4
// that is 1 / (5 - 1) = 0.25, and at k = 1 it gives t0 again. For q_v = 1 the rows match ln 2 /
// ln(k+1), so k = 3 gives 0.5.
auto tsallis(double t0, double q_v) {
  return [s = TsallisCool(t0, q_v)](std::uint64_t k) { return s.temperature(k); };
}

// Tests are named by row index because the row names hold spaces and '=' characters.
INSTANTIATE_TEST_SUITE_P(
    Cooling, ScheduleValues,
    testing::Values(
        ScheduleCase{"log k0=2 at 0", log_cool(1.0), 0, 1.0},
        ScheduleCase{"log k0=2 at 1", log_cool(1.0), 1, (std::log(2.0) * 1.0) / std::log(3.0)},
        ScheduleCase{"log k0=2 at 2", log_cool(1.0), 2, 0.5},
        // (ln 2 * 0.1) / ln 2 rounds to the double just below 0.1: index 0 is not special.
        ScheduleCase{"log t0=0.1 at 0", log_cool(0.1), 0, std::nextafter(0.1, 0.0)},
        ScheduleCase{"log at 2^64-1", log_cool(1.0), kMaxIndex,
                     std::log(2.0) / std::log(18446744073709551616.0)},
        ScheduleCase{"reciprocal at 0", reciprocal(1.0), 0, 1.0},
        ScheduleCase{"reciprocal at 1", reciprocal(1.0), 1, 0.5},
        ScheduleCase{"reciprocal at 9", reciprocal(1.0), 9, 0.1},
        ScheduleCase{"tsallis q_v=2 at 0", tsallis(1.0, 2.0), 0, 1.0},
        ScheduleCase{"tsallis q_v=2 at 1", tsallis(1.0, 2.0), 1, 1.0},
        ScheduleCase{"tsallis q_v=2 at 4", tsallis(1.0, 2.0), 4, 0.25},
        ScheduleCase{"tsallis q_v=1 at 0", tsallis(1.0, 1.0), 0, 1.0},
        ScheduleCase{"tsallis q_v=1 at 1", tsallis(1.0, 1.0), 1, 1.0},
        ScheduleCase{"tsallis q_v=1 at 3", tsallis(1.0, 1.0), 3, 0.5},
        // The general law, in its operation order, for the Gsa default index.
        ScheduleCase{"tsallis q_v=2.62 at 7", tsallis(1.5, 2.62), 7,
                     ((std::exp2(1.62) + (-1.0)) * 1.5) / (std::pow(8.0, 1.62) + (-1.0))},
        // Infinite t_init passes construction and yields infinite temperatures.
        ScheduleCase{"log t0=inf", log_cool(kInf), 5, kInf},
        ScheduleCase{"reciprocal t0=inf", reciprocal(kInf), 5, kInf},
        ScheduleCase{"tsallis t0=inf", tsallis(kInf, 2.62), 5, kInf}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return std::to_string(info.index); });

// Both signed zeros, negative infinity and NaN are refused, and all three constructors share one
// message.
TEST(Cooling, EveryScheduleRefusesANonPositiveOrNanTInit) {
  for (double bad : {0.0, -0.0, -1.0, -kInf, kNan}) {
    EXPECT_PANIC(LogCool(bad, 2.0), "t_init must be positive");
    EXPECT_PANIC(ReciprocalCool{bad}, "t_init must be positive");
    EXPECT_PANIC(TsallisCool(bad, 2.62), "t_init must be positive");
  }
  // The temperature is checked before anything else.
  EXPECT_PANIC(LogCool(0.0, 0.5), "t_init must be positive");
  // q_v = 7 lies outside (1, 3), yet the schedule still accepts it.
  EXPECT_NO_THROW(TsallisCool(1.0, 7.0));  // q_v is the visiting kernel's to check
}

// k0 must exceed 1 so that ln k0 is positive. NaN fails the same check.
TEST(Cooling, LogCoolRefusesAnOffsetWithoutAPositiveLogarithm) {
  for (double bad : {1.0, 0.5, 0.0, -2.0, kNan}) EXPECT_PANIC(LogCool(1.0, bad), "k0 must be greater than 1");
  EXPECT_EQ(LogCool(2.0, 3.0).temperature(0), (std::log(3.0) * 2.0) / std::log(3.0));
}

// Each schedule is checked at every index, including kMaxIndex, to be positive and to report
// itself monotone.
TEST(Cooling, RunTimeInterfaceGivesTheSameTemperatures) {
  const LogCool lc(0.7, 2.0);
  const ReciprocalCool rc(0.7);
  const TsallisCool tc(0.7, 2.62);
  const Cooling* schedules[] = {&lc, &rc, &tc};
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1000}, kMaxIndex}) {
    EXPECT_EQ(schedules[0]->temperature(k), lc.temperature(k));
    EXPECT_EQ(schedules[1]->temperature(k), rc.temperature(k));
    EXPECT_EQ(schedules[2]->temperature(k), tc.temperature(k));
    for (const Cooling* s : schedules) {
      EXPECT_GT(s->temperature(k), 0.0);
      EXPECT_TRUE(s->is_monotone());
    }
  }
}

// For TsallisCool the check starts at k = 1, because indices 0 and 1 share the same temperature.
TEST(Cooling, TemperaturesFallWithTheIndex) {
  const LogCool lc(1.0, 2.0);
  const ReciprocalCool rc(1.0);
  const TsallisCool tc(1.0, 2.62);
  for (std::uint64_t k = 0; k < 200; ++k) {
    EXPECT_GT(lc.temperature(k), lc.temperature(k + 1));
    EXPECT_GT(rc.temperature(k), rc.temperature(k + 1));
    if (k > 0) {
      EXPECT_GT(tc.temperature(k), tc.temperature(k + 1));
    }
  }
  EXPECT_EQ(tc.temperature(0), tc.temperature(1));  // the law gives t0 at index 1 as well
}

}  // namespace
