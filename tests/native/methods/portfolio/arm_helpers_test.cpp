#include "methods/portfolio/arm_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/ledger.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::archive_temp0;
using tamsel::methods::portfolio::BasinRegistry;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::elite_archive_anchor;
using tamsel::methods::portfolio::energy_delta;
using tamsel::methods::portfolio::metropolis;
using tamsel::methods::portfolio::sum_sq_diff;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const orvek::Bounds kLine(V{0.0}, V{100.0}, 0.0);

TEST(BasinRegistry, NonFiniteValuesAreNotRegistered) {
  BasinRegistry reg;
  reg.register_point(V{1.0}, kInf, kLine);
  reg.register_point(V{1.0}, kNaN, kLine);
  reg.register_point(V{1.0}, -kInf, kLine);
  EXPECT_TRUE(reg.entries.empty());
  EXPECT_EQ(reg.registrations, 0u);
}

TEST(BasinRegistry, MergesWithinTheRadiusAndKeepsTheLowestPoint) {
  BasinRegistry reg;
  reg.register_point(V{50.0}, 2.0, kLine);
  reg.register_point(V{55.0}, 3.0, kLine);  // exactly 0.05 widths away: same basin, higher value
  ASSERT_EQ(reg.entries.size(), 1u);
  EXPECT_EQ(reg.entries[0].centre, V{50.0});
  EXPECT_EQ(reg.entries[0].best, 2.0);
  EXPECT_EQ(reg.entries[0].visits, 2u);
  reg.register_point(V{45.0}, 1.0, kLine);  // lower: the centre moves
  EXPECT_EQ(reg.entries[0].centre, V{45.0});
  EXPECT_EQ(reg.entries[0].best, 1.0);
  EXPECT_EQ(reg.entries[0].visits, 3u);
  reg.register_point(V{50.0001}, 0.5, kLine);  // just beyond 0.05 of the moved centre
  ASSERT_EQ(reg.entries.size(), 2u);
  EXPECT_EQ(reg.entries[1].visits, 1u);
  reg.register_point(V{45.0}, 1.0, kLine);  // a tie counts a visit and keeps the centre
  EXPECT_EQ(reg.entries[0].visits, 4u);
  EXPECT_EQ(reg.registrations, 5u);
}

// On a box wider than the doubles the distance is measured in halves: points far apart are
// distinct basins (a width read as +inf would put every point in the first basin).
TEST(BasinRegistry, DistancesOnABoxWiderThanTheDoubles) {
  const double big = std::numeric_limits<double>::max();
  const orvek::Bounds full(V{-big}, V{big}, 0.0);
  BasinRegistry reg;
  reg.register_point(V{0.0}, 2.0, full);
  reg.register_point(V{0.5 * big}, 1.0, full);   // a quarter width away
  reg.register_point(V{-big}, 3.0, full);         // its difference from the second overflows
  reg.register_point(V{1e306}, 0.5, full);        // within 0.05 widths of the first
  ASSERT_EQ(reg.entries.size(), 3u);
  EXPECT_EQ(reg.entries[0].visits, 2u);
  EXPECT_EQ(reg.entries[0].centre, V{1e306});
}

TEST(BasinRegistry, FirstCreatedEntryWinsAndDistanceIsRootMeanSquare) {
  BasinRegistry reg;
  reg.register_point(V{0.0}, 1.0, kLine);
  reg.register_point(V{6.0}, 1.0, kLine);
  ASSERT_EQ(reg.entries.size(), 2u);
  reg.register_point(V{3.0}, 0.0, kLine);  // within 0.05 of both: the older one takes it
  EXPECT_EQ(reg.entries[0].visits, 2u);
  EXPECT_EQ(reg.entries[0].centre, V{3.0});
  EXPECT_EQ(reg.entries[1].visits, 1u);

  // Two axes of widths 100 and 1: differences of 0.06 and 0 widths give an RMS of 0.06 / sqrt 2.
  const orvek::Bounds plane(V{0.0, 0.0}, V{100.0, 1.0}, 0.0);
  BasinRegistry two;
  two.register_point(V{0.0, 0.5}, 1.0, plane);
  two.register_point(V{6.0, 0.5}, 1.0, plane);
  EXPECT_EQ(two.entries.size(), 1u);
  two.register_point(V{0.0, 0.58}, 1.0, plane);  // 0.08 / sqrt 2 > 0.05
  EXPECT_EQ(two.entries.size(), 2u);
}

TEST(BasinRegistry, DegenerateCoordinatesAndBoxes) {
  // A zero-dimensional point is at distance 0 from any entry.
  const orvek::Bounds empty(V{}, V{}, 0.0);
  BasinRegistry zero;
  zero.register_point(V{}, 3.0, empty);
  zero.register_point(V{}, 4.0, empty);
  ASSERT_EQ(zero.entries.size(), 1u);
  EXPECT_EQ(zero.entries[0].visits, 2u);

  // A NaN coordinate never matches, so it opens a basin of its own.
  BasinRegistry reg;
  reg.register_point(V{1.0}, 1.0, kLine);
  reg.register_point(V{kNaN}, 1.0, kLine);
  EXPECT_EQ(reg.entries.size(), 2u);

  // A flat axis is measured in widths of 1e-12.
  const orvek::Bounds flat(V{2.0}, V{2.0}, 0.0);
  BasinRegistry pin;
  pin.register_point(V{2.0}, 1.0, flat);
  pin.register_point(V{2.0 + 1e-14}, 1.0, flat);
  pin.register_point(V{2.0 + 1e-12}, 1.0, flat);
  EXPECT_EQ(pin.entries.size(), 2u);

  EXPECT_PANIC(reg.register_point(V{1.0, 2.0}, 1.0, kLine),
               "index out of range: the len is 1 but the index is 1");
}

struct Temp0Case {
  V values;
  double expect;
};

class ArchiveTemp0 : public ::testing::TestWithParam<Temp0Case> {};

TEST_P(ArchiveTemp0, IsTheInterquartileRangeOrOne) {
  const Temp0Case& c = GetParam();
  BudgetLedger ledger(100, 1);
  for (double v : c.values) ledger.record(V{0.5}, v, orvek::Bounds(V{0.0}, V{1.0}, 0.0));
  EXPECT_EQ(archive_temp0(ledger), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveTemp0,
    ::testing::Values(Temp0Case{{}, 1.0}, Temp0Case{{7.0}, 1.0},
                      Temp0Case{{7.0, kInf, kNaN}, 1.0},  // non-finite values are never archived
                      Temp0Case{{2.0, 2.0, 2.0}, 1.0},     // a zero spread gives 1, not 1e-6
                      Temp0Case{{1.0, 2.0, 3.0, 4.0}, 2.0}, Temp0Case{{4.0, 1.0, 3.0, 2.0}, 2.0},
                      Temp0Case{{5.0, 1.0, 4.0, 2.0, 3.0}, 2.0},  // v[3] - v[1]
                      Temp0Case{{1.0, 1.0 + 1e-9}, 1e-6},        // v[1] - v[0], floored
                      Temp0Case{{-1e308, 1e308}, 1.0}));         // an overflowing spread gives 1

// The interquartile range by sorting everything recorded so far.
double sorted_temp0(V v) {
  if (v.size() < 2) return 1.0;
  std::sort(v.begin(), v.end());
  const double d = v[v.size() * 3 / 4] - v[v.size() / 4];
  return d > 0.0 && std::isfinite(d) ? std::fmax(d, 1e-6) : 1.0;
}

TEST(ArchiveTemp0, FollowsTheArchiveAsItGrows) {
  // Repeated values, signed zeros and reads after one, several or no new rows.
  const orvek::Bounds box(V{0.0}, V{1.0}, 0.0);
  BudgetLedger ledger(1000, 1);
  orvek::Rng rng(12);
  V recorded;
  for (std::size_t t = 0; t < 600; ++t) {
    const double u = orvek::uniform01(rng);
    const double v = u < 0.1 ? -0.0 : u < 0.2 ? 0.0 : std::round(u * 40.0) / 4.0 - 3.0 * (t % 3 == 0);
    ledger.record(V{0.5}, v, box);
    recorded.push_back(v);
    if (t % 7 == 0 || t % 11 == 0 || t < 12) {
      EXPECT_EQ(archive_temp0(ledger), sorted_temp0(recorded)) << t;
      EXPECT_EQ(archive_temp0(ledger), sorted_temp0(recorded)) << t;
    }
  }
}

TEST(EliteArchiveAnchor, TakesTheFirstLeastRowClippedIntoTheBox) {
  const orvek::Bounds box(V{0.0, 0.0}, V{10.0, 10.0}, 0.0);
  BudgetLedger ledger(10, 2);
  EXPECT_FALSE(elite_archive_anchor(ledger, box).has_value());
  ledger.record(V{1.0, 1.0}, 3.0, box);
  ledger.record(V{2.0, 8.0}, 1.0, box);
  ledger.record(V{3.0, 3.0}, 1.0, box);
  EXPECT_EQ(elite_archive_anchor(ledger, box), (V{2.0, 8.0}));
  const orvek::Bounds narrow(V{2.5, 0.0}, V{5.0, 5.0}, 0.0);
  EXPECT_EQ(elite_archive_anchor(ledger, narrow), (V{2.5, 5.0}));
  // A box wider than the archive's rows would read past the archive: none.
  const orvek::Bounds wide(V(7, 0.0), V(7, 10.0), 0.0);
  EXPECT_FALSE(elite_archive_anchor(ledger, wide).has_value());
}

TEST(Metropolis, DecidesWithoutADrawOutsideTheOpenRange) {
  for (double delta : {0.0, -1.0, -kInf, -0.0}) {
    orvek::Rng rng(3), twin(3);
    EXPECT_TRUE(metropolis(rng, delta, 1.0)) << delta;
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  for (double delta : {kInf, kNaN}) {
    orvek::Rng rng(3), twin(3);
    EXPECT_FALSE(metropolis(rng, delta, 1.0)) << delta;
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(Metropolis, ComparesTheBoltzmannFactorWithOneUniform) {
  struct Case {
    double delta, temperature, floor_temperature;
  };
  for (const Case c : {Case{0.7, 1.0, 1.0}, Case{2.0, 5.0, 5.0}, Case{1e-12, 0.0, 1e-12},
                       Case{5e-13, -3.0, 1e-12}, Case{1e-12, kNaN, 1e-12}}) {
    orvek::Rng rng(11), twin(11);
    for (int i = 0; i < 200; ++i) {
      const bool got = metropolis(rng, c.delta, c.temperature);
      const double u = orvek::uniform01(twin);
      ASSERT_EQ(got, std::exp(-c.delta / c.floor_temperature) > u) << c.delta << " " << i;
    }
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(EnergyDelta, CompensatedDifference) {
  EXPECT_EQ(energy_delta(kInf, 1.0), kInf);
  EXPECT_EQ(energy_delta(1.0, kInf), -kInf);
  EXPECT_TRUE(std::isnan(energy_delta(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(energy_delta(kInf, kInf)));
  EXPECT_EQ(energy_delta(1.0, 1.0), 0.0);
  EXPECT_EQ(energy_delta(0.3, 0.1), 0.3 - 0.1);
  EXPECT_EQ(energy_delta(1e16, -1.0), 1e16 + 1.0);
  // The difference overflows: the compensation is not finite, so the plain difference stands.
  EXPECT_EQ(energy_delta(1e308, -1e308), kInf);
}

TEST(SumSqDiff, SquaredUsableWidths) {
  const double zero = sum_sq_diff(0, V{}, V{});
  EXPECT_EQ(zero, 0.0);
  EXPECT_TRUE(std::signbit(zero));
  EXPECT_EQ(sum_sq_diff(2, V{0.0, 1.0}, V{3.0, 5.0}), 25.0);
  EXPECT_EQ(sum_sq_diff(5, V{0.0, 0.0, 1.0, kNaN, 0.0}, V{2.0, 0.0, -1.0, 1.0, kInf}), 8.0);
  EXPECT_EQ(sum_sq_diff(1, V{0.0, 0.0}, V{3.0, 100.0}), 9.0);  // only the first n axes
  EXPECT_EQ(sum_sq_diff(1, V{0.0}, V{1e200}), kInf);
  EXPECT_PANIC(sum_sq_diff(2, V{0.0}, V{1.0, 2.0}),
               "index out of range: the len is 1 but the index is 1");
  EXPECT_PANIC(sum_sq_diff(2, V{0.0, 0.0}, V{1.0}),
               "index out of range: the len is 1 but the index is 1");
}

}  // namespace
