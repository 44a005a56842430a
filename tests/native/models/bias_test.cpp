/*
 * Checks the fingerprint, metric, basin and grid bias code through exact worked values.
 * SortedPairs turns a flat xyz state into the ascending distances of all point pairs.
 * EuclideanMetric compares such fingerprints, with a bounded form that can stop early. BasinIndex
 * groups fingerprints into basins by a merge radius, and BasinBias adds well-tempered heights per
 * basin on top of it. RevisitCalibrator tracks a quantile of positive drops to set a height, and
 * WellTemperedBias lays Gaussian hills on a two-dimensional grid that it reads bilinearly. The
 * parameterised suites pin the exact message of the first failed constructor check, which fixes
 * the order of those checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "models/bias.hpp"
#include "test_util.hpp"

using tamsel::bias::BasinBias;
using tamsel::bias::BasinIndex;
using tamsel::bias::EuclideanMetric;
using tamsel::bias::RevisitCalibrator;
using tamsel::bias::SortedPairs;
using tamsel::bias::WellTemperedBias;
using V = std::vector<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compile-time checks that SortedPairs satisfies the Fingerprint concept and both bias types
// satisfy Bias, so a broken interface fails the build instead of a test.
static_assert(tamsel::bias::Fingerprint<SortedPairs>);
static_assert(tamsel::bias::Bias<BasinBias<SortedPairs>>);
static_assert(tamsel::bias::Bias<tamsel::bias::WellTemperedBias>);

// Fingerprints are used as they come: a "fingerprinter" that returns the state itself.
struct Identity {
  // Copies the span unchanged, so BasinIndex and BasinBias tests choose fingerprints directly and
  // their distances and norms can be worked by hand.
  V describe(std::span<const double> x) const { return V(x.begin(), x.end()); }
};

// Builds n points as 3n standard-normal coordinates; the same seed always gives the same cluster.
V random_cluster(std::size_t n, std::uint64_t seed) {
  orvek::Rng rng(seed);
  V x(3 * n);
  for (double& v : x) v = orvek::standard_normal(rng);
  return x;
}

// Rotation about z by `angle`, then a shift, then the points in reverse order.
V moved_copy(const V& x, double angle, double shift) {
  // Integer division: any trailing coordinates beyond whole points are not copied and stay 0 in
  // the output.
  const std::size_t n = x.size() / 3;
  V out(x.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Point i goes to slot n − 1 − i, so the test of SortedPairs covers reordering together with
    // rotation and shift.
    const std::size_t k = n - 1 - i;
    const double a = x[3 * i], b = x[3 * i + 1], c = x[3 * i + 2];
    // A rotation about z keeps every pairwise distance, and the shift (s, −s, 2s) moves all points
    // alike, so the sorted distances must not change.
    out[3 * k] = std::cos(angle) * a - std::sin(angle) * b + shift;
    out[3 * k + 1] = std::sin(angle) * a + std::cos(angle) * b - shift;
    out[3 * k + 2] = c + 2.0 * shift;
  }
  return out;
}

// ---------------------------------------------------------------- sorted pairs

TEST(SortedPairs, TwoPointsGiveTheirDistance) {
  // (0,0,0) and (3,4,0) are 5 apart; two points form exactly one pair.
  EXPECT_EQ(SortedPairs{2}.describe(V{0, 0, 0, 3, 4, 0}), V{5.0});
}

TEST(SortedPairs, AscendingDistancesOfAllPairsAndExtraValuesIgnored) {
  // Points on the x axis at 0, 10, 1 and 3: pair distances 10, 1, 3, 9, 7, 2.
  const V x{0, 0, 0, 10, 0, 0, 1, 0, 0, 3, 0, 0, 99, 99};
  // Only 4 × 3 = 12 values are read, so the trailing 99, 99 do not form a fifth point.
  EXPECT_EQ(SortedPairs{4}.describe(x), (V{1, 2, 3, 7, 9, 10}));
}

TEST(SortedPairs, InvariantToPermutationTranslationAndRotation) {
  // 7 points give 7·6/2 = 21 pairs.
  const V x = random_cluster(7, 3);
  const V a = SortedPairs{7}.describe(x);
  const V b = SortedPairs{7}.describe(moved_copy(x, 0.7, 1.5));
  ASSERT_EQ(a.size(), 21u);
  // The comparison uses a tolerance because the rotated coordinates round differently, so the
  // distances agree only up to rounding.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12);
  EXPECT_LE(EuclideanMetric{}.distance(a, b), 1e-11);
}

TEST(SortedPairs, NoPairsForZeroOrOnePoint) {
  EXPECT_TRUE(SortedPairs{0}.describe(V{}).empty());
  EXPECT_TRUE(SortedPairs{1}.describe(V{1, 2, 3}).empty());
}

TEST(SortedPairs, NaNDistancesDoNotFail) {
  // The third point has a NaN x, so both of its distances are NaN; sorting still returns three
  // values, including the one finite distance of 1.
  const V d = SortedPairs{3}.describe(V{0, 0, 0, 1, 0, 0, kNaN, 0, 0});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::count_if(d.begin(), d.end(), [](double v) { return std::isnan(v); }), 2);
  EXPECT_TRUE(std::count(d.begin(), d.end(), 1.0) == 1);
}

TEST(SortedPairs, ShortStatePanicsBeforeAnyWork) {
  // The panic names index 3·n − 1, the last coordinate needed: 5 for two points.
  EXPECT_PANIC(SortedPairs{2}.describe(V{0, 0, 0, 1, 1}),
               "index out of range: the len is 5 but the index is 5");
  // One point still needs indices 0 to 2, so an empty state fails at index 2 even though no pair
  // would be formed.
  EXPECT_PANIC(SortedPairs{1}.describe(V{}), "index out of range: the len is 0 but the index is 2");
  // A point count far beyond the state must not reach the pair-count allocation.
  EXPECT_THROW(SortedPairs{std::uint64_t{1} << 62}.describe(V(6, 0.0)), orvek::Panic);
}

// ---------------------------------------------------------------- Euclidean metric

TEST(EuclideanMetric, DistanceAndKey) {
  const EuclideanMetric m;
  EXPECT_EQ(m.distance(V{0, 0}, V{3, 4}), 5.0);
  // Fingerprints of different lengths are infinitely far apart rather than an error.
  EXPECT_EQ(m.distance(V{1}, V{1, 0}), kInf);
  EXPECT_EQ(m.distance(V{}, V{}), 0.0);
  // key is the norm of the vector; BasinIndex compares norms first, since |‖a‖ − ‖b‖| can never
  // exceed ‖a − b‖.
  EXPECT_EQ(m.key(V{3, 4}), 5.0);
  EXPECT_EQ(m.key(V{}), 0.0);
}

struct BoundedCase {
  const char* name;
  V a;
  V b;
  double bound;
  double expected;  // NaN means: the exact distance
};

// 70 entries: the first 32 take one value and the other 38 another, so a case can differ only
// inside the first block.
V seventy(double first_block, double rest) {
  V v(70, 0.0);
  for (std::size_t i = 0; i < 70; ++i) v[i] = i < 32 ? first_block : rest;
  return v;
}

class DistanceBounded : public testing::TestWithParam<BoundedCase> {};

TEST_P(DistanceBounded, EarlyExitOrExactDistance) {
  const BoundedCase& c = GetParam();
  const EuclideanMetric m;
  const double got = m.distance_bounded(c.a, c.b, c.bound);
  // A NaN expectation means the bound is not exceeded, so the result must equal the plain distance
  // exactly.
  if (std::isnan(c.expected)) {
    EXPECT_EQ(got, m.distance(c.a, c.b));
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

// Worked bounds: within_bound sums 70 × 0.25 = 17.5, below 5² = 25, so it returns the exact
// sqrt(17.5); empty vectors give 0 whatever the bound.
INSTANTIATE_TEST_SUITE_P(
    Bias, DistanceBounded,
    testing::Values(
        // 32 * 1 > 5^2 after the first block: +inf before the NaN of the second block is read.
        BoundedCase{"first_block_exceeds", seventy(1.0, 0.0), seventy(0.0, kNaN), 5.0, kInf},
        // 32 * 0.25 + 38 * 0.25 = 17.5 > 4^2 only in the last block.
        BoundedCase{"only_full_sum_exceeds", seventy(0.5, 0.5), seventy(0.0, 0.0), 4.0, kInf},
        BoundedCase{"within_bound", seventy(0.5, 0.5), seventy(0.0, 0.0), 5.0, kNaN},
        // A sum equal to bound^2 does not exceed it.
        BoundedCase{"sum_equals_bound_squared", V{3, 4}, V{0, 0}, 5.0, 5.0},
        BoundedCase{"lengths_differ", V{0}, V{0, 0}, 10.0, kInf},
        BoundedCase{"empty", V{}, V{}, 1.0, 0.0}),
    [](const testing::TestParamInfo<BoundedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- basin index

TEST(BasinIndex, LookupReturnsTheNewestBasinWithinTheRadius) {
  // Identity fingerprints with radius 1: a stored basin matches a query within Euclidean distance
  // 1 whose norm also lies within 1 of the query's.
  BasinIndex<Identity> index(Identity{}, 1.0);
  EXPECT_EQ(index.lookup(V{0, 0}), std::nullopt);
  // push returns the new basin's id, counted from 0 in insertion order.
  EXPECT_EQ(index.push(V{0.0, 0.0}), 0u);   // distance 0.5 from the query: the nearest
  EXPECT_EQ(index.push(V{0.0, 1.4}), 1u);   // distance 0.9
  EXPECT_EQ(index.push(V{10.0, 0.0}), 2u);  // out of reach
  // Query (0, 0.5) is 0.5 from basin 0 and 0.9 from basin 1; both are within reach, and the newer
  // basin 1 wins although basin 0 is nearer.
  EXPECT_EQ(index.lookup(V{0.0, 0.5}), 1u);
  EXPECT_EQ(index.n_basins(), 3u);
  // push registers a basin with no visits; only basin_of counts a visit.
  EXPECT_EQ(index.visits(0), 0u);
}

TEST(BasinIndex, KeyAndDistanceRejections) {
  BasinIndex<Identity> index(Identity{}, 0.5);
  index.push(V{3.0, 4.0});  // norm 5
  // Norms 5.6 and 5: rejected by the key test (|5.6 - 5| > 0.5).
  EXPECT_EQ(index.lookup(V{3.36, 4.48}), std::nullopt);
  // Equal norms, distance 0.5000... just above the radius: rejected by the distance.
  const double r = 5.0, angle = std::atan2(4.0, 3.0) + 2.0 * std::asin(0.25 / r) + 1e-9;
  // The angle moves the query along the circle of radius 5, so its norm equals the stored one and
  // the key test passes. A chord spanning 2·asin(0.25/5) is 2·5·0.05 = 0.5 long, and the extra
  // 1e-9 puts it just beyond the radius.
  EXPECT_EQ(index.lookup(V{r * std::cos(angle), r * std::sin(angle)}), std::nullopt);
  const double inside = std::atan2(4.0, 3.0) + 2.0 * std::asin(0.25 / r) - 1e-9;
  // Subtracting 1e-9 instead makes the chord just under 0.5, so basin 0 matches.
  EXPECT_EQ(index.lookup(V{r * std::cos(inside), r * std::sin(inside)}), 0u);
}

TEST(BasinIndex, OtherLengthsNeverMatch) {
  // Even with radius 100, lengths 1 and 3 miss the stored length-2 fingerprint because their
  // distance is +inf.
  BasinIndex<Identity> index(Identity{}, 100.0);
  index.push(V{0.0, 0.0});
  EXPECT_EQ(index.lookup(V{0.0}), std::nullopt);
  EXPECT_EQ(index.lookup(V{0.0, 0.0, 0.0}), std::nullopt);
  EXPECT_EQ(index.lookup(V{0.0, 0.0}), 0u);
}

TEST(BasinIndex, BasinOfRegistersAndCountsVisits) {
  // Two-point states: the fingerprint is the single pair distance, and the radius is 0.1.
  BasinIndex<SortedPairs> index(SortedPairs{2}, 0.1);
  EXPECT_EQ(index.basin_of(V{0, 0, 0, 3, 4, 0}), 0u);
  // (1,1,1) to (1,1,6) is 5 again, so this state joins basin 0 and adds a visit.
  EXPECT_EQ(index.basin_of(V{1, 1, 1, 1, 1, 6}), 0u);  // distance 5 again
  // A distance of 7 is 2 from basin 0's fingerprint, far beyond 0.1, so a new basin is made.
  EXPECT_EQ(index.basin_of(V{0, 0, 0, 0, 0, 7}), 1u);
  EXPECT_EQ(index.visits(0), 2u);
  EXPECT_EQ(index.visits(1), 1u);
  EXPECT_EQ(index.fingerprint_of(1), V{7.0});
  // Only ids 0 and 1 exist; id 2 fails the range check.
  EXPECT_PANIC(index.visits(2), "index out of range: the len is 2 but the index is 2");
}

TEST(BasinIndex, MergeRadiusSetterAppliesToLaterLookups) {
  BasinIndex<Identity> index(Identity{}, 0.1);
  index.push(V{0.0});
  EXPECT_EQ(index.lookup(V{0.5}), std::nullopt);
  // The new radius applies from the next lookup on; stored fingerprints stay as they were.
  index.set_merge_radius(1.0);
  EXPECT_EQ(index.merge_radius(), 1.0);
  EXPECT_EQ(index.lookup(V{0.5}), 0u);
  EXPECT_EQ(index.fingerprint_of(0), V{0.0});
}

TEST(BasinIndex, MergeRadiusMustBePositive) {
  // Zero, negative and NaN radii panic in both the constructor and the setter, and a failed setter
  // leaves the old radius in place.
  for (double r : {0.0, -1.0, kNaN}) {
    EXPECT_PANIC((BasinIndex<Identity>(Identity{}, r)), "merge_radius must be > 0");
    BasinIndex<Identity> index(Identity{}, 1.0);
    EXPECT_PANIC(index.set_merge_radius(r), "merge_radius must be > 0");
    EXPECT_EQ(index.merge_radius(), 1.0);
  }
}

// ---------------------------------------------------------------- basin bias

TEST(BasinBias, EmptyBias) {
  // After the fingerprinter come the merge radius 0.01, the height w0 0.25 and gamma 5.
  const BasinBias<SortedPairs> b(SortedPairs{2}, 0.01, 0.25, 5.0);
  EXPECT_EQ(b.potential(V{5.0}), 0.0);
  EXPECT_EQ(b.deepest(), 0.0);
  EXPECT_EQ(b.n_basins(), 0u);
  // An empty bias reports a missing mass of 1.
  EXPECT_EQ(b.missing_mass(), 1.0);
  // potential_of for an id with no basin gives 0 instead of failing.
  EXPECT_EQ(b.potential_of(0), 0.0);
}

TEST(BasinBias, WellTemperedDepositsAtOneBasin) {
  // The defaults of the Python class at temperature 1.
  BasinBias<SortedPairs> b(SortedPairs{3}, 0.01, 0.25, 5.0);
  const V x = random_cluster(3, 11);
  // cv maps a state to its fingerprint, here the three pair distances; deposit and potential take
  // that fingerprint.
  const V s = b.cv(x);
  b.deposit(s, 1.0);
  EXPECT_EQ(b.n_basins(), 1u);
  // The first visit adds the full height w0 = 0.25.
  EXPECT_EQ(b.potential(s), 0.25);
  EXPECT_EQ(b.deepest(), 0.25);
  EXPECT_EQ(b.index().visits(0), 1u);
  EXPECT_EQ(b.missing_mass(), 1.0);

  // Later heights are w0·exp(−V/((gamma − 1)·T)): with gamma 5 and T 1 the divisor is 4, so this
  // is 0.25·exp(−0.0625) ≈ 0.2349.
  const double v2 = 0.25 + 0.25 * std::exp(-0.25 / 4.0);
  b.deposit(b.cv(moved_copy(x, 2.0, -0.3)), 1.0);  // the same basin, seen moved and relabelled
  EXPECT_EQ(b.n_basins(), 1u);
  EXPECT_EQ(b.potential(s), v2);
  EXPECT_EQ(b.index().visits(0), 2u);
  // Missing mass is the number of basins seen once over all deposits; after the second visit
  // nothing is a singleton, so it is 0.
  EXPECT_EQ(b.missing_mass(), 0.0);

  b.deposit(s, 1.0);
  EXPECT_EQ(b.potential(s), v2 + 0.25 * std::exp(-v2 / 4.0));
  EXPECT_EQ(b.potential_of(0), b.potential(s));
}

TEST(BasinBias, HeightFollowsTheTemperature) {
  // Radius 0.5, w0 2, gamma 3; 1.2 lies within 0.5 of 1.0, so both deposits land in one basin.
  BasinBias<Identity> b(Identity{}, 0.5, 2.0, 3.0);
  b.deposit(V{1.0}, 0.5);
  b.deposit(V{1.2}, 0.5);
  // The second height has divisor (3 − 1)·0.5 = 1, so it is 2·e^−2.
  EXPECT_EQ(b.potential(V{1.0}), 2.0 + 2.0 * std::exp(-2.0 / (0.5 * 2.0)));
  // T = 0 adds nothing to a positive potential; T = inf adds the full height.
  BasinBias<Identity> cold(Identity{}, 0.5, 2.0, 3.0);
  cold.deposit(V{1.0}, 1.0);
  // At T = 0 the exponent −2/0 is −inf and the height is 0, yet the visit still counts.
  cold.deposit(V{1.0}, 0.0);
  EXPECT_EQ(cold.potential(V{1.0}), 2.0);
  // At T = ∞ the exponent is −0, so the full height of 2 is added.
  cold.deposit(V{1.0}, kInf);
  EXPECT_EQ(cold.potential(V{1.0}), 4.0);
  EXPECT_EQ(cold.index().visits(0), 3u);
}

// Every potential stays finite. A sum past the largest double saturates there (the case
// is tested from Python); a height that is not finite adds nothing and still counts the visit:
// a NaN temperature, -0 (the exponent -V / -0 is +inf) and a negative one whose exponential
// overflows, none of which the Python class lets through.
TEST(BasinBias, PotentialsStayFinite) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // An infinite gamma makes the divisor infinite, so each deposit adds the full 1e308 and the
  // third one passes the largest double.
  BasinBias<Identity> untempered(Identity{}, 0.5, 1e308, kInf);
  for (int i = 0; i < 3; ++i) untempered.deposit(V{1.0}, kInf);
  EXPECT_EQ(untempered.potential(V{1.0}), kMax);
  EXPECT_EQ(untempered.deepest(), kMax);

  BasinBias<Identity> b(Identity{}, 0.5, 2.0, 5.0);
  b.deposit(V{1.0}, 1.0);
  for (double t : {kNaN, -0.0, -1e-300}) b.deposit(V{1.0}, t);
  // A far fingerprint opens a second basin of height 2, so deepest stays 2.
  b.deposit(V{9.0}, 1.0);
  EXPECT_EQ(b.potential(V{1.0}), 2.0);
  // One real deposit and three that add nothing make four visits.
  EXPECT_EQ(b.index().visits(0), 4u);
  EXPECT_EQ(b.deepest(), 2.0);
}

TEST(BasinBias, NewBasinsForFarAndOtherLengthFingerprints) {
  BasinBias<Identity> b(Identity{}, 0.5, 1.0, 2.0);
  b.deposit(V{0.0, 0.0}, 1.0);
  b.deposit(V{0.0, 0.0}, 1.0);
  // 5 from the origin is beyond 0.5, so this makes a second basin.
  b.deposit(V{5.0, 0.0}, 1.0);
  // A length-3 fingerprint never matches a length-2 one, so this makes a third basin.
  b.deposit(V{0.0, 0.0, 0.0}, 1.0);
  EXPECT_EQ(b.n_basins(), 3u);
  EXPECT_EQ(b.potential(V{5.0, 0.0}), 1.0);
  EXPECT_EQ(b.potential(V{0.0, 0.0, 0.0}), 1.0);
  // Basin 0 got 1 and then exp(−1/((2 − 1)·1)) = e^−1.
  EXPECT_EQ(b.deepest(), 1.0 + std::exp(-1.0));
  // Visits 2, 1, 1: two singletons over four deposits.
  EXPECT_EQ(b.missing_mass(), 0.5);
}

TEST(BasinBias, PotentialLooksUpTheNewestBasinAndRegistersNothing) {
  BasinBias<Identity> b(Identity{}, 1.0, 1.0, 2.0);
  b.deposit(V{0.0}, 1.0);
  b.deposit(V{0.0}, 1.0);
  b.deposit(V{1.5}, 1.0);  // 1.5 from basin 0: a new basin
  EXPECT_EQ(b.n_basins(), 2u);
  EXPECT_EQ(b.potential(V{0.75}), 1.0);  // both within reach: the newer one, not the deeper one
  // −3 is out of reach of both basins: the potential is 0 and no basin is added.
  EXPECT_EQ(b.potential(V{-3.0}), 0.0);
  EXPECT_EQ(b.n_basins(), 2u);
  EXPECT_EQ(b.index().visits(1), 1u);
}

TEST(BasinBias, MergeRadiusAndHeightSetters) {
  BasinBias<Identity> b(Identity{}, 0.1, 1.0, 2.0);
  b.deposit(V{0.0}, 1.0);
  // 0.5 lies outside radius 0.1, so the point reads no basin.
  EXPECT_EQ(b.potential(V{0.5}), 0.0);
  b.set_merge_radius(1.0);
  EXPECT_EQ(b.merge_radius(), 1.0);
  EXPECT_EQ(b.potential(V{0.5}), 1.0);
  b.set_w0(0.5);
  b.deposit(V{3.0}, 1.0);
  // A new basin made after set_w0 starts at the new height 0.5.
  EXPECT_EQ(b.potential(V{3.0}), 0.5);
  EXPECT_PANIC(b.set_w0(0.0), "w0 must be > 0");
  EXPECT_PANIC(b.set_w0(kInf), "w0 must be finite");
  EXPECT_PANIC(b.set_merge_radius(kNaN), "merge_radius must be > 0");
  // Failed setters keep w0 at its last valid value.
  EXPECT_EQ(b.w0(), 0.5);
}

TEST(BasinBias, ShortStateFailsInCvAndChangesNothing) {
  BasinBias<SortedPairs> b(SortedPairs{3}, 0.01, 0.25, 5.0);
  // Three points need indices up to 8, so an 8-entry state panics in cv before deposit could
  // register anything.
  EXPECT_PANIC(b.cv(V(8, 0.0)), "index out of range: the len is 8 but the index is 8");
  EXPECT_EQ(b.n_basins(), 0u);
}

struct CtorCase {
  const char* name;
  double merge_radius;
  double w0;
  double gamma;
  const char* text;
};

class BasinBiasCtor : public testing::TestWithParam<CtorCase> {};

// Each row makes the later parameters invalid and the earlier ones valid, so the message shows
// which check runs first.
TEST_P(BasinBiasCtor, PanicsWithTheFirstFailedCheck) {
  const CtorCase& c = GetParam();
  EXPECT_PANIC((BasinBias<SortedPairs>(SortedPairs{2}, c.merge_radius, c.w0, c.gamma)), c.text);
}

// Check order: gamma, then w0 (positive, then finite), then the merge radius; NaN fails each "> "
// check.
INSTANTIATE_TEST_SUITE_P(
    Bias, BasinBiasCtor,
    testing::Values(CtorCase{"gamma_one_first", 0.0, 0.0, 1.0, "gamma must be > 1"},
                    CtorCase{"gamma_nan", 0.01, 0.25, kNaN, "gamma must be > 1"},
                    CtorCase{"w0_zero_before_radius", 0.0, 0.0, 5.0, "w0 must be > 0"},
                    CtorCase{"w0_nan", 0.01, kNaN, 5.0, "w0 must be > 0"},
                    CtorCase{"w0_inf_before_radius", 0.0, kInf, 5.0, "w0 must be finite"},
                    CtorCase{"radius_negative", -1.0, 0.25, 5.0, "merge_radius must be > 0"},
                    CtorCase{"radius_nan", kNaN, 0.25, 5.0, "merge_radius must be > 0"}),
    [](const testing::TestParamInfo<CtorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- revisit calibrator

TEST(RevisitCalibrator, CeilingAndWarmup) {
  // Worked ceilings: 0.25 at 0.5 revisits, and 0.25 × 20 = 5 at 20 revisits; q and mean both start
  // at 5 there.
  EXPECT_EQ(RevisitCalibrator(0.25, 0.5).ceiling(), 0.25);
  RevisitCalibrator c(0.25, 20.0);
  EXPECT_EQ(c.ceiling(), 5.0);
  EXPECT_EQ(c.q(), 5.0);
  EXPECT_EQ(c.mean(), 5.0);
  for (int i = 0; i < 31; ++i) c.observe(0.001);
  EXPECT_EQ(c.count(), 31u);
  // For the first 31 drops the height stays at its initial 0.25.
  EXPECT_EQ(c.height(), 0.25);
  c.observe(0.001);
  EXPECT_EQ(c.count(), 32u);
  // From the 32nd drop on, the height is q / revisits, floored at 1e-12.
  EXPECT_EQ(c.height(), orvek::max_num(c.q() / 20.0, 1e-12));
  EXPECT_NE(c.height(), 0.25);
  // Observations never move the ceiling.
  EXPECT_EQ(c.ceiling(), 5.0);
}

TEST(RevisitCalibrator, OneStepOfTheQuantileTracker) {
  RevisitCalibrator c(1.0, 2.0);  // q = mean = 2
  c.observe(1.0);                 // mean 1, step 1, below q: q = 2 - 0.9
  EXPECT_EQ(c.mean(), 1.0);
  EXPECT_EQ(c.q(), 2.0 - 0.9);
  // The step is the running mean over sqrt(count). q rises by 0.1·step for a drop above q and
  // falls by 0.9·step otherwise; the initial mean is not part of the running mean.
  c.observe(4.0);  // mean 2.5, step 2.5 / sqrt(2), above q
  EXPECT_EQ(c.mean(), 2.5);
  EXPECT_EQ(c.q(), (2.0 - 0.9) + 0.1 * (2.5 / std::sqrt(2.0)));
}

TEST(RevisitCalibrator, QNeverFallsBelowZero) {
  RevisitCalibrator c(1.0, 1.0);  // q = 1
  // q = 1 + 0.1·100 = 11.
  c.observe(100.0);               // mean 100, step 100: q = 11
  EXPECT_EQ(c.q(), 11.0);
  // 11 is not above q = 11, so q steps down to 11 − 0.9·55.5/√2 ≈ −24.3, which is clamped to 0.
  c.observe(11.0);  // not above q; mean 55.5, step 55.5 / sqrt(2) overshoots zero
  EXPECT_EQ(c.q(), 0.0);
}

TEST(RevisitCalibrator, OnlyFinitePositiveDropsCount) {
  RevisitCalibrator c(0.5, 4.0);
  // Zero, negative and non-finite drops are skipped, so count, q and mean keep their start values.
  for (double d : {0.0, -1.0, kNaN, kInf, -kInf}) c.observe(d);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.q(), 2.0);
  EXPECT_EQ(c.mean(), 2.0);
}

TEST(RevisitCalibrator, SettlesAtTheTenthPercentileOfTheDrops) {
  RevisitCalibrator c(1.0, 10.0);
  orvek::Rng rng(5);
  // Up-steps of 0.1 and down-steps of 0.9 balance when 10% of drops fall below q, so q settles at
  // 1.1 on uniform [1, 2], and the height is 1.1 / 10.
  for (int i = 0; i < 200000; ++i) c.observe(1.0 + orvek::uniform01(rng));  // 0.1-quantile: 1.1
  EXPECT_NEAR(c.q(), 1.1, 0.02);
  EXPECT_NEAR(c.height(), 0.11, 0.002);
}

TEST(RevisitCalibrator, RevisitsMustBePositive) {
  // The message prints the rejected value, including NaN.
  EXPECT_PANIC(RevisitCalibrator(0.25, 0.0), "revisits must be positive, got 0");
  EXPECT_PANIC(RevisitCalibrator(0.25, -2.5), "revisits must be positive, got -2.5");
  EXPECT_PANIC(RevisitCalibrator(0.25, kNaN), "revisits must be positive, got NaN");
}

// ---------------------------------------------------------------- well-tempered grid bias

// Identity projector on the first two of `dim` coordinates, centred at the origin.
orvek::Matrix first_two(std::size_t dim) {
  // Rows are state coordinates and the two columns are the collective variables.
  orvek::Matrix p(dim, 2, 0.0);
  p(0, 0) = 1.0;
  p(1, 1) = 1.0;
  return p;
}

// A 5 x 5 grid over [0, 4] x [0, 8]: node (i, j) at (i, 2j).
WellTemperedBias small_grid(double w0 = 0.5, double sigma = 1.5, double gamma = 4.0) {
  // The arguments are projector, mu, low and high corners, nodes per axis, sigma, w0 and gamma;
  // nodes are spaced 4/4 = 1 and 8/4 = 2 apart.
  return WellTemperedBias(first_two(2), V{0.0, 0.0}, {0.0, 0.0}, {4.0, 8.0}, 5, sigma, w0, gamma);
}

// Reference Gaussian of height h and width sigma centred at (s0, s1), evaluated at (x, y); the
// grid nodes are compared with it exactly.
double hill(double h, double sigma, double x, double y, double s0, double s1) {
  const double dx = x - s0, dy = y - s1;
  return h * std::exp(-(dx * dx + dy * dy) / (2.0 * (sigma * sigma)));
}

TEST(WellTemperedBias, FreshBiasIsZeroAndTheFirstHillHasHeightW0) {
  WellTemperedBias b = small_grid();
  // Before any deposit, every point reads 0, including points off the grid such as (−5, 20).
  for (const V& s : {V{0, 0}, V{1.3, 7.9}, V{-5, 20}, V{4, 8}}) EXPECT_EQ(b.potential(s), 0.0);
  b.deposit(V{1.0, 2.0}, 1.0);  // on node (1, 1)
  EXPECT_EQ(b.grid()(1, 1), 0.5);
  EXPECT_EQ(b.potential(V{1.0, 2.0}), 0.5);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_EQ(b.grid()(i, j), hill(0.5, 1.5, double(i), 2.0 * double(j), 1.0, 2.0)) << i << "," << j;
}

TEST(WellTemperedBias, SecondHillShrinksByTheBiasAlreadyThere) {
  WellTemperedBias b = small_grid();
  // Second height 0.5·exp(−V/((4 − 1)·2)), where V is the bilinear read at s before the deposit;
  // each node then gains a hill centred at s rather than at a node.
  const V s{1.5, 3.0};  // between nodes
  b.deposit(s, 2.0);
  const double v1 = b.potential(s);
  // Between nodes the read blends node values that all lie below the peak, so 0 < V < 0.5.
  EXPECT_GT(v1, 0.0);
  EXPECT_LT(v1, 0.5);
  const orvek::Matrix before = b.grid();
  b.deposit(s, 2.0);
  const double h2 = 0.5 * std::exp(-v1 / ((4.0 - 1.0) * 2.0));
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_EQ(b.grid()(i, j), before(i, j) + hill(h2, 1.5, double(i), 2.0 * double(j), 1.5, 3.0));
}

TEST(WellTemperedBias, BilinearReadBetweenNodes) {
  WellTemperedBias b = small_grid();
  b.deposit(V{0.3, 5.1}, 1.0);
  b.deposit(V{3.7, 1.2}, 1.0);
  const orvek::Matrix& g = b.grid();
  // (2.25, 3.0): cell (2, 1), fractions 0.25 and 0.5.
  const double want = 0.75 * 0.5 * g(2, 1) + 0.25 * 0.5 * g(3, 1) + 0.75 * 0.5 * g(2, 2) + 0.25 * 0.5 * g(3, 2);
  // 2.25/1 gives column 2 with fraction 0.25 and 3.0/2 gives row 1 with fraction 0.5; the lower
  // node is weighted by 1 − f and the upper by f.
  EXPECT_NEAR(b.potential(V{2.25, 3.0}), want, 1e-15);
  // Only the first two entries are read.
  EXPECT_EQ(b.potential(V{2.25, 3.0, 1e300}), b.potential(V{2.25, 3.0}));
}

TEST(WellTemperedBias, UpperCornerReadsTheLastNode) {
  WellTemperedBias b = small_grid();
  b.deposit(V{3.5, 7.0}, 1.0);
  // A coordinate equal to high reads the last node exactly, along either axis or both.
  EXPECT_EQ(b.potential(V{4.0, 8.0}), b.grid()(4, 4));
  EXPECT_EQ(b.potential(V{4.0, 0.0}), b.grid()(4, 0));
  EXPECT_EQ(b.potential(V{0.0, 8.0}), b.grid()(0, 4));
}

TEST(WellTemperedBias, OutsideTheRectangleReadsTheClampedPointButDepositsAtTheTrueCentre) {
  WellTemperedBias b = small_grid();
  b.deposit(V{2.0, 4.0}, 1.0);
  // Reads clamp each coordinate into the rectangle: 9 reads as 4, −1e300 as 0, and +inf as 8.
  EXPECT_EQ(b.potential(V{9.0, 4.0}), b.potential(V{4.0, 4.0}));
  EXPECT_EQ(b.potential(V{-1e300, -3.0}), b.potential(V{0.0, 0.0}));
  EXPECT_EQ(b.potential(V{2.5, std::numeric_limits<double>::infinity()}), b.potential(V{2.5, 8.0}));

  WellTemperedBias far = small_grid();
  far.deposit(V{10.0, 4.0}, 1.0);  // the bias there is 0: full height, tails only on the grid
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_EQ(far.grid()(i, j), hill(0.5, 1.5, double(i), 2.0 * double(j), 10.0, 4.0));
  // Node (4, 2) is at (4, 4), 6 = 4 sigma from (10, 4), so its tail is 0.5·e^−8 ≈ 1.7e-4.
  EXPECT_LT(far.grid()(4, 2), 1e-3);
}

TEST(WellTemperedBias, OneCellGridBlendsItsFourCorners) {
  // A 3-d state projected on its first two coordinates, with 2 nodes per axis: a single cell from
  // (−1, 2) to (1, 6).
  WellTemperedBias b(first_two(3), V{0, 0, 0}, {-1.0, 2.0}, {1.0, 6.0}, 2, 1.0, 1.0, 2.0);
  b.deposit(V{-1.0, 2.0}, 1.0);
  b.deposit(V{0.6, 5.0}, 3.0);
  const orvek::Matrix& g = b.grid();
  // f0 = (−0.5 + 1)/2 = 0.25 and f1 = (5 − 2)/4 = 0.75.
  const double f0 = 0.25, f1 = 0.75;  // at (-0.5, 5.0)
  const double want = (1 - f0) * (1 - f1) * g(0, 0) + f0 * (1 - f1) * g(1, 0) + (1 - f0) * f1 * g(0, 1) +
                      f0 * f1 * g(1, 1);
  EXPECT_NEAR(b.potential(V{-0.5, 5.0}), want, 1e-15);
  // A point on the low corner reads node (0, 0) alone.
  EXPECT_EQ(b.potential(V{-1.0, 2.0}), g(0, 0));
}

// A rectangle wider than the doubles and a hill width whose square overflows: the nodes are the
// corners' blends and the exponent is formed from the distances over sigma, so a deposit stays a
// finite hill of the right shape instead of turning the grid NaN or flat.
TEST(WellTemperedBias, HillsOnARectangleWiderThanTheDoublesStayFinite) {
  const double big = std::numeric_limits<double>::max();
  const double sigma = 0.15 * big;
  WellTemperedBias b(first_two(2), V{0.0, 0.0}, {-big, -big}, {big, big}, 5, sigma, 0.5, 4.0);
  // Nodes sit at −big, −big/2, 0, big/2, big on each axis, so the centre (0, big/2) is node (2,
  // 3).
  b.deposit(V{0.0, 0.5 * big}, 1.0);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) ASSERT_TRUE(std::isfinite(b.grid()(i, j))) << i << "," << j;
  // Node (2, 2) at the origin, half the largest double from the centre along the second axis.
  const double q = (0.5 * big) / sigma;
  // q = 0.5/0.15 ≈ 3.33, so the node reads 0.5·exp(−5.56) ≈ 0.0019.
  EXPECT_NEAR(b.grid()(2, 2), 0.5 * std::exp(-0.5 * q * q), 1e-15);
  EXPECT_NEAR(b.grid()(2, 3), 0.5, 1e-15);  // the node at the centre
  // Corner (−big, −big) is 6.7 and 10 sigmas away, so its value is about e^−72.
  EXPECT_LT(b.grid()(0, 0), 1e-12);          // the far corner sees only the tail
  EXPECT_NEAR(b.potential(V{0.0, 0.5 * big}), b.grid()(2, 3), 1e-15);
  EXPECT_EQ(b.potential(V{0.0, 0.0}), b.grid()(2, 2));
}

TEST(WellTemperedBias, CollectiveVariableIsTheProjectionAboutMu) {
  // Columns are the two directions; cv is (x − mu) projected on each column.
  orvek::Matrix p(3, 2);
  p(0, 0) = 1.0, p(1, 0) = 2.0, p(2, 0) = -1.0;
  p(0, 1) = 0.5, p(1, 1) = 0.0, p(2, 1) = 4.0;
  const WellTemperedBias b(p, V{1.0, -1.0, 2.0}, {-10, -10}, {10, 10}, 4, 1.0, 1.0, 2.0);
  // r = (1, 2, -1)
  EXPECT_EQ(b.cv(V{2.0, 1.0, 1.0}), (V{1.0 + 4.0 + 1.0, 0.5 - 4.0}));
  EXPECT_EQ(b.cv(V{1.0, -1.0, 2.0}), (V{0.0, 0.0}));
}

TEST(WellTemperedBias, NaNCollectiveVariableGivesNaN) {
  WellTemperedBias b = small_grid();
  b.deposit(V{1.0, 1.0}, 1.0);
  // A NaN in either coordinate, or a cv built from a NaN state, reads NaN rather than a clamped
  // node value.
  EXPECT_TRUE(std::isnan(b.potential(V{kNaN, 1.0})));
  EXPECT_TRUE(std::isnan(b.potential(V{1.0, kNaN})));
  EXPECT_TRUE(std::isnan(b.potential(b.cv(V{kNaN, 0.0}))));
  // A deposit there adds nothing instead of turning the whole grid NaN.
  const orvek::Matrix before = b.grid();
  b.deposit(V{kNaN, 1.0}, 1.0);
  EXPECT_EQ(b.grid().data(), before.data());
  // The earlier hill is still intact after the NaN deposit.
  EXPECT_GT(b.potential(V{1.0, 1.0}), 0.0);
}

TEST(WellTemperedBias, ZeroHeightAddsNothing) {
  // With w0 = 0 every height is 0, at any temperature.
  WellTemperedBias b = small_grid(0.0);
  b.deposit(V{1.0, 2.0}, 1.0);
  b.deposit(V{3.0, 2.0}, 0.1);
  for (double v : b.grid().data()) EXPECT_EQ(v, 0.0);
}

TEST(WellTemperedBias, BadArgumentsOfTheOperations) {
  WellTemperedBias b = small_grid();
  b.deposit(V{1.0, 2.0}, 1.0);
  const orvek::Matrix before = b.grid();
  // A longer state fails an index check naming length 2, while a shorter one fails the dimension
  // check.
  EXPECT_PANIC(b.cv(V{1, 2, 3}), "index out of range: the len is 2 but the index is 2");
  EXPECT_PANIC(b.cv(V{1}), "cv needs a point of the bias dimension");
  EXPECT_PANIC(b.potential(V{1}), "index out of range: the len is 1 but the index is 1");
  EXPECT_PANIC(b.deposit(V{}, 1.0), "index out of range: the len is 0 but the index is 1");
  // Temperatures that are 0, negative or NaN panic in deposit, and none of these failed calls
  // changed the grid.
  for (double t : {0.0, -1.0, kNaN}) EXPECT_PANIC(b.deposit(V{1.0, 2.0}, t), "temperature must be > 0");
  EXPECT_EQ(b.grid().data(), before.data());
}

struct GridCtorCase {
  const char* name;
  std::function<WellTemperedBias()> make;
  const char* text;
};

class WellTemperedCtor : public testing::TestWithParam<GridCtorCase> {};

// Each row builds the bias inside a function, so the panic is raised within EXPECT_PANIC.
TEST_P(WellTemperedCtor, PanicsWithTheFirstFailedCheck) { EXPECT_PANIC(GetParam().make(), GetParam().text); }

// By default this builds a valid 2 × 2 projector and a 2-entry mu, with w0 fixed at 1; rows, cols
// and mu let a case break the shape checks.
WellTemperedBias grid_with(double gamma, double sigma, std::size_t n, std::array<double, 2> low,
                           std::array<double, 2> high, std::size_t rows = 2, std::size_t cols = 2,
                           std::size_t mu = 2) {
  return WellTemperedBias(orvek::Matrix(rows, cols, 1.0), V(mu, 0.0), low, high, n, sigma, 1.0, gamma);
}

// Check order: gamma comes first even when every other argument is bad, then sigma, grid_n ≥ 2,
// low < high per axis (a NaN corner fails it), two projector columns, and last mu's length against
// the projector's rows.
INSTANTIATE_TEST_SUITE_P(
    Bias, WellTemperedCtor,
    testing::Values(
        GridCtorCase{"gamma_one_before_all", [] { return grid_with(1.0, 0.0, 1, {0, 0}, {0, 0}, 2, 3, 5); },
                     "gamma must be > 1"},
        GridCtorCase{"gamma_nan", [] { return grid_with(kNaN, 1.0, 4, {0, 0}, {1, 1}); }, "gamma must be > 1"},
        GridCtorCase{"sigma_zero", [] { return grid_with(2.0, 0.0, 1, {0, 0}, {0, 0}); }, "sigma must be > 0"},
        GridCtorCase{"sigma_nan", [] { return grid_with(2.0, kNaN, 4, {0, 0}, {1, 1}); }, "sigma must be > 0"},
        GridCtorCase{"grid_n_one", [] { return grid_with(2.0, 1.0, 1, {0, 0}, {0, 0}); }, "grid_n must be >= 2"},
        GridCtorCase{"low_equals_high_axis1", [] { return grid_with(2.0, 1.0, 2, {0, 3}, {1, 3}); },
                     "low < high required"},
        GridCtorCase{"crossed_axis0", [] { return grid_with(2.0, 1.0, 2, {2, 0}, {1, 1}); }, "low < high required"},
        GridCtorCase{"nan_corner", [] { return grid_with(2.0, 1.0, 2, {0, kNaN}, {1, 1}); }, "low < high required"},
        GridCtorCase{"three_columns", [] { return grid_with(2.0, 1.0, 2, {0, 0}, {1, 1}, 2, 3, 7); },
                     "projector must be (dim, 2)\n  left: 3\n right: 2"},
        GridCtorCase{"mu_too_short", [] { return grid_with(2.0, 1.0, 2, {0, 0}, {1, 1}, 3, 2, 2); },
                     "mu / projector dim mismatch\n  left: 3\n right: 2"}),
    [](const testing::TestParamInfo<GridCtorCase>& info) { return std::string(info.param.name); });

}  // namespace
