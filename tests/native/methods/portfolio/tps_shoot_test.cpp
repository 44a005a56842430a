/*
 * Checks the path-shooting helpers on a [0,10]^2 box. archive_basin_pair scans a BudgetLedger for
 * its lowest-valued row and for the highest-valued row at least the basin threshold away from it.
 * It returns nothing when no such pair exists or when either end lies outside the given box.
 * linear_path spaces n frames evenly between two end points. apply_shoot kicks one interior frame
 * with Gaussian noise reflected into the box, rebuilds the frames on one side as a straight
 * segment from the kick to the given end point, and keeps the rest.
 */
#include "methods/portfolio/tps_shoot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/rng.hpp"
#include "engine/movekernel.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::LedgerInner;
using tamsel::methods::portfolio::tps_shoot::apply_shoot;
using tamsel::methods::portfolio::tps_shoot::archive_basin_pair;
using tamsel::methods::portfolio::tps_shoot::linear_path;
using tamsel::methods::portfolio::tps_shoot::Path;
using V = std::vector<double>;

// [0, 10]^2: mean width 10, so the basin threshold is 0.5.
orvek::Bounds box10() { return orvek::Bounds(V{0.0, 0.0}, V{10.0, 10.0}, 1e-9); }

// Records the rows in the given order, because ties in archive_basin_pair are settled by arrival
// order.
void fill(BudgetLedger& ledger, const std::vector<std::pair<V, double>>& rows) {
  const orvek::Bounds box = box10();
  for (const auto& [x, v] : rows) ledger.record(x, v, box);
}

TEST(ArchiveBasinPair, SmallOrNonFiniteArchivesGiveNoPair) {
  BudgetLedger empty(10, 2);
  EXPECT_FALSE(archive_basin_pair(empty, box10()));

  BudgetLedger one(10, 2);
  fill(one, {{{1.0, 1.0}, 3.0}});
  EXPECT_FALSE(archive_basin_pair(one, box10()));

  // Every other row lies within the threshold of the best one.
  BudgetLedger close(10, 2);
  // The best row is (1.2, 1.1) with value 1.0, and both other rows lie about 0.22 from it, under
  // the 0.5 threshold.
  fill(close, {{{1.0, 1.0}, 3.0}, {{1.2, 1.1}, 1.0}, {{1.1, 1.3}, 7.0}});
  EXPECT_FALSE(archive_basin_pair(close, box10()));
}

TEST(ArchiveBasinPair, HighestFarRowAgainstTheBest) {
  BudgetLedger ledger(10, 2);
  // The best row is (5,5). Rows (1,1), (9,2) and (2,8) are all far from it, and (9,2) wins with
  // value 5 even though (1,1) lies farther away, so the choice goes by value, not distance.
  fill(ledger, {{{1.0, 1.0}, 3.0}, {{5.0, 5.0}, 1.0}, {{9.0, 2.0}, 5.0}, {{2.0, 8.0}, 2.0}});
  const auto pair = archive_basin_pair(ledger, box10());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->far_point, (V{9.0, 2.0}));
  EXPECT_EQ(pair->far_value, 5.0);
  EXPECT_EQ(pair->best_point, (V{5.0, 5.0}));
  EXPECT_EQ(pair->best_value, 1.0);
}

TEST(ArchiveBasinPair, ThresholdIsExclusiveBelowAndTiesKeepTheEarliestRow) {
  BudgetLedger ledger(10, 2);
  fill(ledger, {{{1.4, 1.0}, 9.0},     // 0.4 from the best: too close, however high
                {{1.0, 1.0}, 1.0},     // best
                {{1.0, 1.0}, 1.0},     // a later tie for the best loses
                {{1.5, 1.0}, 4.0},     // exactly the threshold away: eligible
                {{6.0, 6.0}, 4.0}});   // ties with the row above, which came first
  const auto pair = archive_basin_pair(ledger, box10());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->far_point, (V{1.5, 1.0}));
  EXPECT_EQ(pair->far_value, 4.0);
  EXPECT_EQ(pair->best_point, (V{1.0, 1.0}));
}

TEST(ArchiveBasinPair, EndPointsOutsideTheGivenBoxGiveNoPair) {
  BudgetLedger ledger(10, 2);
  fill(ledger, {{{1.0, 1.0}, 1.0}, {{9.0, 9.0}, 5.0}});
  ASSERT_TRUE(archive_basin_pair(ledger, box10()));
  // A narrower box (same mean width scale) that excludes the far row.
  const orvek::Bounds narrow(V{0.0, 0.0}, V{8.0, 8.0}, 0.0);
  EXPECT_FALSE(archive_basin_pair(ledger, narrow));
  // One that excludes the best row.
  const orvek::Bounds shifted(V{2.0, 2.0}, V{10.0, 10.0}, 0.0);
  EXPECT_FALSE(archive_basin_pair(ledger, shifted));
}

TEST(ArchiveBasinPair, UnusableLockPanics) {
  BudgetLedger ledger(10, 2);
  fill(ledger, {{{1.0, 1.0}, 1.0}, {{9.0, 9.0}, 5.0}});
  // The callback's throw leaves read, and the ledger's lock is unusable afterwards, so the later
  // scan panics instead of returning an empty result.
  EXPECT_THROW(ledger.read([](const LedgerInner&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_PANIC(archive_basin_pair(ledger, box10()), "ledger lock");
}

TEST(LinearPath, EndsAndMidpoint) {
  const V a{0.0, 2.0}, b{4.0, -2.0};
  // With two frames the path is just its end points.
  EXPECT_EQ(linear_path(a, b, 2), (Path{a, b}));
  // Five frames step by (b - a) / 4 = (1, -1), giving (0,2), (1,1), (2,0), (3,-1) and (4,-2).
  const Path p = linear_path(a, b, 5);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], a);
  EXPECT_EQ(p[2], (V{2.0, 0.0}));
  EXPECT_EQ(p[1], (V{1.0, 1.0}));
  EXPECT_EQ(p[4], b);
  // End points of length zero give one empty frame per requested frame.
  const Path empty = linear_path(V{}, V{}, 3);
  EXPECT_EQ(empty, (Path(3, V{})));
}

TEST(LinearPath, Panics) {
  EXPECT_PANIC(linear_path(V{0.0}, V{1.0}, 1), "path needs at least two frames");
  EXPECT_PANIC(linear_path(V{0.0}, V{1.0}, 0), "path needs at least two frames");
  // The length mismatch message gives the left and right lengths in that order.
  EXPECT_PANIC(linear_path(V{0.0, 1.0}, V{1.0}, 3),
               "path end points differ in length\n  left: 2\n right: 1");
}

// backward rebuilds the frames before the shot frame from the start point; otherwise the frames
// after it are rebuilt toward the end point.
struct ShootCase {
  bool backward;
};
class ApplyShoot : public ::testing::TestWithParam<ShootCase> {};

TEST_P(ApplyShoot, RebuildsOneSideOnTheSegmentToTheKick) {
  const bool backward = GetParam().backward;
  const orvek::Bounds box = box10();
  const V a{1.0, 1.0}, b{9.0, 5.0};
  // Frame 2 starts at (5, 3) and becomes (5, 3.25) after the shift below.
  Path path = linear_path(a, b, 5);
  // Perturb the frames so that kept frames are told apart from rebuilt ones.
  for (auto& f : path) f[1] += 0.25;
  orvek::Rng rng(42), twin(42);
  const double sigma = 0.3;
  // Shoots frame 2 of 5 with start a, end b and kick scale 0.3, and rng is the only source of
  // noise.
  const Path out = apply_shoot(path, 2, backward, a, sigma, b, rng, box);

  // The twin rebuilds the expected kick: one standard normal per coordinate, scaled by sigma, then
  // reflected into the box.
  V kick = path[2];
  for (double& c : kick) c += sigma * orvek::standard_normal(twin);
  kick = tamsel::movekernel::reflect_into_box(kick, box);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());  // one normal per coordinate, nothing more
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2], kick);
  if (backward) {
    EXPECT_EQ(out[0], a);
    // Frame 1 lies halfway between a and the kick, since the rebuilt segment runs from frame 0 to
    // frame 2.
    for (std::size_t j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(out[1][j], 0.5 * a[j] + 0.5 * kick[j]);
    EXPECT_EQ(out[3], path[3]);
    EXPECT_EQ(out[4], path[4]);
  } else {
    EXPECT_EQ(out[0], path[0]);
    EXPECT_EQ(out[1], path[1]);
    // Frame 3 lies halfway along the segment from the kick at frame 2 to b at frame 4.
    for (std::size_t j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(out[3][j], 0.5 * b[j] + 0.5 * kick[j]);
    EXPECT_EQ(out[4], b);
  }
  // The input path is left alone.
  EXPECT_EQ(path[2][1], 3.0 + 0.25);
}

INSTANTIATE_TEST_SUITE_P(Sides, ApplyShoot, ::testing::Values(ShootCase{true}, ShootCase{false}));

// A sigma of 40 on a box 10 wide sends most kicks outside it. After reflection, every frame must
// lie inside, including rebuilt frames on segments between points in the box.
TEST(ApplyShootKick, LeavingTheBoxIsMirroredBack) {
  const orvek::Bounds box = box10();
  const V a{0.5, 0.5}, b{9.5, 9.5};
  const Path path = linear_path(a, b, 7);
  orvek::Rng rng(7);
  for (int rep = 0; rep < 20; ++rep) {
    // Shot indices cycle through the interior frames 1 to 5 of 7 and alternate sides, and rng
    // carries over between repetitions.
    const Path out = apply_shoot(path, 1 + rep % 5, rep % 2 == 0, a, 40.0, b, rng, box);
    for (const V& f : out) {
      ASSERT_TRUE(box.contains(f));
    }
  }
}

TEST(ApplyShootKick, Panics) {
  const Path path = linear_path(V{0.0, 0.0}, V{1.0, 1.0}, 5);
  const orvek::Bounds box = box10();
  orvek::Rng rng(1);
  // The shot frame must be strictly interior, so with 5 frames only indices 1 to 3 are allowed.
  const char* kText = "assertion failed: shoot > 0 && shoot < n - 1";
  EXPECT_PANIC(apply_shoot(path, 0, true, path[0], 0.1, path[4], rng, box), kText);
  EXPECT_PANIC(apply_shoot(path, 4, false, path[0], 0.1, path[4], rng, box), kText);
  // An empty path fails the same check, since it has no interior index.
  EXPECT_PANIC(apply_shoot(Path{}, 0, false, V{}, 0.1, V{}, rng, box), kText);
  // The end point's length 1 is compared with the frames' length 2.
  EXPECT_PANIC(apply_shoot(path, 2, true, V{0.0}, 0.1, path[4], rng, box),
               "shoot end point differs in length from the frames\n  left: 1\n right: 2");
}

}  // namespace
