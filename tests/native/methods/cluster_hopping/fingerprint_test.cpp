/*
 * Tests how cluster fingerprints are chosen and computed, and how per-chain basin biases are built
 * from settings. Each kind maps a flat state of 3n coordinates to a vector: a sorted-pairs
 * description matching the bias module's, a plain copy of the coordinates, or per-point sums of
 * pair energies in ascending order. A random cluster and a rotated, shifted, reordered copy of it
 * check that the two invariant kinds agree on both while the raw copy does not. Parameterised
 * cases cover which kind each settings byte and raw flag yield for every chain, and which
 * validation message wins when several settings are bad.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "test_util.hpp"

using tamsel::methods::cluster_hopping::build_chain_biases;
using tamsel::methods::cluster_hopping::ChainBiasSettings;
using tamsel::methods::cluster_hopping::ClusterFingerprint;
using tamsel::methods::cluster_hopping::fingerprint_kind_from_byte;
using Kind = tamsel::methods::cluster_hopping::FingerprintKind;
using V = std::vector<double>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills 3n coordinates with 1.5 times a standard normal draw from an Rng seeded with `seed`, so
// each seed gives its own cluster and tests can ask for several distinct ones.
V random_cluster(std::size_t n, std::uint64_t seed) {
  orvek::Rng rng(seed);
  V x(3 * n);
  for (double& v : x) v = 1.5 * orvek::standard_normal(rng);
  return x;
}

// Rotation about the axis (1, 1, 1)/sqrt(3) by 120 degrees (x -> y -> z -> x), a shift, and the
// points in reverse order.
V moved_copy(const V& x) {
  // Point i lands in slot n - 1 - i, and its axes are cycled (new x from old z, new y from old x,
  // new z from old y) before the shifts. A cyclic axis permutation is a proper rotation, so every
  // pairwise distance is kept. Coordinates past the last full triple are left at zero.
  const std::size_t n = x.size() / 3;
  V out(x.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = n - 1 - i;
    out[3 * k] = x[3 * i + 2] + 0.25;
    out[3 * k + 1] = x[3 * i] - 3.0;
    out[3 * k + 2] = x[3 * i + 1] + 1.0;
  }
  return out;
}

// Lennard-Jones pair energy with unit well depth and size; its minimum of -1 lies at r = 2^(1/6),
// which the well-bottom test uses.
double lj(double r) { return 4.0 * (std::pow(r, -12) - std::pow(r, -6)); }

// Bytes 0 to 2 name the three kinds; any other byte, here 3 and 255, falls back to SortedPairs.
TEST(ClusterFingerprint, KindFromSettingsByte) {
  EXPECT_EQ(fingerprint_kind_from_byte(0), Kind::SortedPairs);
  EXPECT_EQ(fingerprint_kind_from_byte(1), Kind::Coordinates);
  EXPECT_EQ(fingerprint_kind_from_byte(2), Kind::PairEnergies);
  EXPECT_EQ(fingerprint_kind_from_byte(3), Kind::SortedPairs);
  EXPECT_EQ(fingerprint_kind_from_byte(255), Kind::SortedPairs);
}

TEST(ClusterFingerprint, SortedPairsAsTheBiasModule) {
  const V x = random_cluster(6, 2);
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, 6).describe(x), tamsel::bias::SortedPairs{6}.describe(x));
}

TEST(ClusterFingerprint, CoordinatesAreACopyOfAnyLength) {
  const V x{1, 2, 3, 4};
  EXPECT_EQ(ClusterFingerprint(Kind::Coordinates, 5).describe(x), x);
  EXPECT_TRUE(ClusterFingerprint(Kind::Coordinates, 5).describe(V{}).empty());
}

TEST(ClusterFingerprint, PairEnergyOfTwoPointsAtTheWellBottom) {
  // At r = 2^(1/6), lj = 4 (1/4 - 1/2) = -1. With two points each sum holds the single pair, so
  // both entries are -1.
  const double r = std::pow(2.0, 1.0 / 6.0);
  const V e = ClusterFingerprint(Kind::PairEnergies, 2).describe(V{0, 0, 0, 0, r, 0});
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NEAR(e[0], -1.0, 1e-12);
  EXPECT_EQ(e[0], e[1]);
}

TEST(ClusterFingerprint, PairEnergiesSumPerPointAscending) {
  // Points on a line at 0, 1 and 2.5.
  const V e = ClusterFingerprint(Kind::PairEnergies, 3).describe(V{0, 0, 0, 1, 0, 0, 2.5, 0, 0});
  // Point 0 pairs with point 1 at distance 1 and with point 2 at 2.5, and so on; lj(1) is 0, so
  // p01 drops out of the sums. The sort matches the ascending order of the output.
  const double p01 = lj(1.0), p02 = lj(2.5), p12 = lj(1.5);
  V want{p01 + p02, p01 + p12, p02 + p12};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(e.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(e[i], want[i], 1e-12);
}

TEST(ClusterFingerprint, CoincidentPointsAddNothing) {
  // The first two points coincide, and that zero-distance pair contributes nothing rather than an
  // infinite energy, so each of them holds only its pair with the far point at distance 2.
  const V e = ClusterFingerprint(Kind::PairEnergies, 3).describe(V{0, 0, 0, 0, 0, 0, 0, 0, 2});
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], 2.0 * lj(2.0));  // the far point pairs with both; lj(2) < 0
  EXPECT_EQ(e[1], lj(2.0));
  EXPECT_EQ(e[2], lj(2.0));
}

TEST(ClusterFingerprint, DegeneratePointCounts) {
  // A single point has no pairs, so its one sum is 0; zero points give an empty vector.
  EXPECT_EQ(ClusterFingerprint(Kind::PairEnergies, 1).describe(V{1, 2, 3}), V{0.0});
  EXPECT_TRUE(ClusterFingerprint(Kind::PairEnergies, 0).describe(V{}).empty());
  EXPECT_TRUE(ClusterFingerprint(Kind::SortedPairs, 0).describe(V{}).empty());
}

TEST(ClusterFingerprint, NaNCoordinatesDoNotFail) {
  const V e = ClusterFingerprint(Kind::PairEnergies, 3).describe(V{0, 0, 0, 1, 0, 0, kNaN, 0, 0});
  ASSERT_EQ(e.size(), 3u);
  for (double v : e) EXPECT_TRUE(std::isnan(v));
}

TEST(ClusterFingerprint, InvariantKindsAndTheRawOne) {
  const V x = random_cluster(8, 9);
  const V y = moved_copy(x);
  for (Kind kind : {Kind::SortedPairs, Kind::PairEnergies}) {
    const ClusterFingerprint f(kind, 8);
    const V a = f.describe(x), b = f.describe(y);
    // Eight points give 8 * 7 / 2 = 28 sorted pairs but only 8 per-point energies.
    ASSERT_EQ(a.size(), kind == Kind::SortedPairs ? 28u : 8u);
    // Tolerance scales with the magnitude, because the rotation and shift change rounding.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-9 * (1.0 + std::abs(a[i])));
  }
  const ClusterFingerprint raw(Kind::Coordinates, 8);
  // Raw coordinates do change under the move, and keep all 3 * 8 = 24 values.
  EXPECT_NE(raw.describe(x), raw.describe(y));
  EXPECT_EQ(raw.describe(x).size(), 24u);
}

TEST(ClusterFingerprint, ShortStatePanicsForInvariantKinds) {
  // Three points need 9 coordinates; with 8 the invariant kinds read index 8 and panic, while
  // Coordinates copies any length.
  const V x(8, 0.0);
  EXPECT_PANIC(ClusterFingerprint(Kind::SortedPairs, 3).describe(x),
               "index out of range: the len is 8 but the index is 8");
  EXPECT_PANIC(ClusterFingerprint(Kind::PairEnergies, 3).describe(x),
               "index out of range: the len is 8 but the index is 8");
  EXPECT_EQ(ClusterFingerprint(Kind::Coordinates, 3).describe(x), x);
}

TEST(ClusterFingerprint, FixedTags) {
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, 3).tag(), 0u);
  EXPECT_EQ(ClusterFingerprint(Kind::Coordinates, 3).tag(), 1u);
  EXPECT_EQ(ClusterFingerprint(Kind::PairEnergies, 3).tag(), 2u);
}

TEST(ClusterFingerprint, BuiltFromTheSettings) {
  using tamsel::methods::cluster_hopping::config::Config;
  // The three presets all choose SortedPairs.
  for (const Config& c : {Config::for_cluster(13), Config::recommended(13), Config::derived(13)})
    EXPECT_EQ(ClusterFingerprint::for_config(c), ClusterFingerprint(Kind::SortedPairs, 13));
  Config c = Config::recommended(7);
  c.fingerprint = Kind::PairEnergies;
  EXPECT_EQ(ClusterFingerprint::for_config(c), ClusterFingerprint(Kind::PairEnergies, 7));
}

// Every fingerprint of one run has the length its kind gives, whatever the state.
TEST(ClusterFingerprint, OneLengthPerKind) {
  for (Kind kind : {Kind::SortedPairs, Kind::Coordinates, Kind::PairEnergies}) {
    const ClusterFingerprint f(kind, 9);
    const std::uint64_t want = kind == Kind::SortedPairs ? 36u : kind == Kind::Coordinates ? 27u : 9u;
    // For 9 points: 9 * 8 / 2 = 36 pairs, 27 coordinates, or 9 per-point energies, whatever the
    // state.
    EXPECT_EQ(f.length(27), want);
    for (std::uint64_t seed = 0; seed < 3; ++seed) EXPECT_EQ(f.describe(random_cluster(9, seed)).size(), want);
  }
  // One point has no pairs, and 4 points have 6. At n = 2^32 the expected value is 2^31 (2^32 -
  // 1), the exact halved product still within 64 bits. At n = ~0 the true count exceeds 64 bits,
  // and the expected result is the largest uint64_t.
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, 1).length(3), 0u);
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, 4).length(12), 6u);
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, 1ull << 32).length(0), (1ull << 31) * ((1ull << 32) - 1));
  EXPECT_EQ(ClusterFingerprint(Kind::SortedPairs, ~0ull).length(0), ~0ull);
}

// ---------------------------------------------------------------- chain biases

TEST(ChainBiases, HeightsOnTheTemperatureLadder) {
  ChainBiasSettings s;
  s.n_points = 4;
  s.scale_chain_w0 = true;
  const auto biases = build_chain_biases(s, 3);
  ASSERT_EQ(biases.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Three chains form the expected ladder 0.8, 1.6, 3.2; w0 = 0.25 (t / 0.8) / 4 gives 0.0625,
    // 0.125 and 0.25, so the hottest chain keeps the unscaled height.
    const double t = 0.8 * std::pow(4.0, static_cast<double>(i) / 2.0);
    EXPECT_EQ(biases[i].w0(), 0.25 * (t / 0.8) / 4.0);
    EXPECT_EQ(biases[i].gamma(), 5.0);
    EXPECT_EQ(biases[i].merge_radius(), 0.7);
    EXPECT_EQ(biases[i].n_basins(), 0u);
  }
  EXPECT_DOUBLE_EQ(biases[0].w0(), 0.25 / 4.0);
  EXPECT_DOUBLE_EQ(biases[2].w0(), 0.25);
}

TEST(ChainBiases, OneHeightWithoutScalingOrWithOneChain) {
  ChainBiasSettings s;
  s.n_points = 4;
  // Without scaling every chain keeps 0.25; a single chain also keeps it under scaling.
  for (const auto& b : build_chain_biases(s, 4)) EXPECT_EQ(b.w0(), 0.25);
  s.scale_chain_w0 = true;
  const auto one = build_chain_biases(s, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].w0(), 0.25);
}

struct KindCase {
  std::uint8_t byte;
  bool raw_flag;
  Kind kind;
};

class ChainBiasKinds : public testing::TestWithParam<KindCase> {};

TEST_P(ChainBiasKinds, FingerprintOfEveryChain) {
  ChainBiasSettings s;
  s.n_points = 5;
  s.fingerprint = GetParam().byte;
  s.raw_chain_fingerprint = GetParam().raw_flag;
  for (const auto& b : build_chain_biases(s, 2)) {
    EXPECT_EQ(b.index().fingerprinter().kind(), GetParam().kind);
    EXPECT_EQ(b.index().fingerprinter().n_points(), 5u);
  }
}

// The raw flag turns SortedPairs into Coordinates but leaves PairEnergies as it is. Byte 3 falls
// back to SortedPairs whatever the flag.
INSTANTIATE_TEST_SUITE_P(ClusterFingerprint, ChainBiasKinds,
                         testing::Values(KindCase{0, false, Kind::SortedPairs},
                                         KindCase{0, true, Kind::Coordinates},
                                         KindCase{1, false, Kind::Coordinates},
                                         KindCase{2, false, Kind::PairEnergies},
                                         KindCase{2, true, Kind::PairEnergies},
                                         KindCase{3, false, Kind::SortedPairs},
                                         KindCase{3, true, Kind::SortedPairs}));

struct ChainPanicCase {
  const char* name;
  ChainBiasSettings settings;
  const char* text;
};

// Starts from default settings with three points and applies the edit, so each case states only
// what it breaks.
ChainBiasSettings with(std::function<void(ChainBiasSettings&)> edit) {
  ChainBiasSettings s;
  s.n_points = 3;
  edit(s);
  return s;
}

class ChainBiasPanics : public testing::TestWithParam<ChainPanicCase> {};

// Several cases break more than one setting; the expected message shows that gamma is checked
// before w0, and w0 before merge_radius.
TEST_P(ChainBiasPanics, ChecksOfTheBasinBiasInOrder) {
  EXPECT_PANIC(build_chain_biases(GetParam().settings, 2), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    ClusterFingerprint, ChainBiasPanics,
    testing::Values(
        ChainPanicCase{"gamma_first", with([](auto& s) { s.gamma = 1.0; s.w0 = 0.0; s.merge_radius = 0.0; }),
                       "gamma must be > 1"},
        ChainPanicCase{"w0_before_radius", with([](auto& s) { s.w0 = kNaN; s.merge_radius = 0.0; }),
                       "w0 must be > 0"},
        // A zero base temperature makes the scaled height 0/0.
        ChainPanicCase{"scaled_w0_nan", with([](auto& s) { s.scale_chain_w0 = true; s.temperature = 0.0; }),
                       "w0 must be > 0"},
        ChainPanicCase{"radius", with([](auto& s) { s.merge_radius = -0.7; }), "merge_radius must be > 0"}),
    [](const testing::TestParamInfo<ChainPanicCase>& info) { return std::string(info.param.name); });

}  // namespace
