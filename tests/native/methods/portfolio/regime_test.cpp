/*
 * Checks the regime rule and the tables that hang off a regime. choose_regime picks one of six
 * regimes from box features (dimension, mean width, aspect) plus gradient, noise and legacy flags.
 * Here those features are computed by box_geometry, as the scheduler does. A regime selects a
 * preference list, probability and top_k. order_arms and enabled_arms use the list to order and
 * trim arm names into a roster that always starts with explore. initial_posterior gives extra
 * prior weight to the first three preferred arms. mean_usable_width counts each unusable width as
 * 1.
 */
#include "methods/portfolio/arms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "features.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::all_arms;
using tamsel::methods::portfolio::Arm;
using tamsel::methods::portfolio::arm_from_name;
using tamsel::methods::portfolio::arm_name;
using tamsel::methods::portfolio::enabled_arms;
using tamsel::methods::portfolio::initial_posterior;
using tamsel::methods::portfolio::mean_usable_width;
using tamsel::methods::portfolio::regime::choose_regime;
using tamsel::methods::portfolio::regime::order_arms;
using tamsel::methods::portfolio::regime::preference_list;
using tamsel::methods::portfolio::regime::preference_probability;
using tamsel::methods::portfolio::regime::preference_top_k;
using tamsel::methods::portfolio::regime::ProblemShape;
using tamsel::methods::portfolio::regime::Regime;
using namespace std::string_view_literals;
using V = std::vector<double>;
using Names = std::vector<std::string_view>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
// The largest round count makes keep = k + rounds / 8 saturate, so the roster is capped only by
// the candidate arms.
constexpr std::uint64_t kAllRounds = std::numeric_limits<std::uint64_t>::max();

// The lengths, probability and top_k vectors below are indexed in this same order.
const std::vector<Regime> kRegimes{Regime::SmoothLowDim,   Regime::SmoothHighDim, Regime::Noisy,
                                   Regime::DerivativeFree, Regime::WideBox,       Regime::General};

// The regime of a box as the scheduler derives it: features from box_geometry.
Regime regime_of(const V& low, const V& high, bool gradient, bool legacy = false,
                 bool noise = false) {
  // Builds Bounds with tolerance 1e-9 and feeds its geometry into choose_regime, so the cases
  // exercise the features as derived from real boxes.
  const auto g = orvek::features::box_geometry(orvek::Bounds(low, high, 1e-9));
  return choose_regime({.legacy = legacy,
                        .noise_given = noise,
                        .dims = g.dims,
                        .mean_width = g.mean_width,
                        .aspect = g.aspect,
                        .has_gradient = gradient});
}

// Maps arms to their names so rosters compare as readable string lists.
std::vector<std::string_view> names_of(const std::vector<Arm>& arms) {
  std::vector<std::string_view> out;
  for (Arm a : arms) out.push_back(arm_name(a));
  return out;
}

struct RegimeCase {
  const char* label;
  V low, high;
  bool gradient, legacy, noise;
  Regime expect;
};

class RegimeRule : public ::testing::TestWithParam<RegimeCase> {};

TEST_P(RegimeRule, ChoosesTheFirstMatchingRegime) {
  const RegimeCase& c = GetParam();
  // The label is printed on failure, since cases are not given test names.
  EXPECT_EQ(regime_of(c.low, c.high, c.gradient, c.legacy, c.noise), c.expect) << c.label;
}

// Unit cubes of 3, 6, 19 and 20 dimensions sit on either side of the gradient rule's dimension
// bounds.
const V kZero3{0, 0, 0}, kOne3{1, 1, 1};
const V kZero6(6, 0.0), kOne6(6, 1.0), kZero19(19, 0.0), kOne19(19, 1.0), kZero20(20, 0.0),
    kOne20(20, 1.0);

// The cases trace the bounds. A mean width of 9.25 is a wide box, while exactly 9 is not. With a
// gradient, dimension 5 is SmoothLowDim, 6 through 19 are General and 20 is SmoothHighDim. Without
// a gradient, aspect 8 is DerivativeFree and 7.9 is General. Widths of inf, -1 and NaN each count
// as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegimeRule,
    ::testing::Values(
        RegimeCase{"legacy wins over a smooth low-dim problem", kZero3, kOne3, true, true, false,
                   Regime::General},
        RegimeCase{"legacy wins over noise", kZero3, kOne3, false, true, true, Regime::General},
        RegimeCase{"noise wins over a wide box", {0, 0}, {20, 20}, true, false, true,
                   Regime::Noisy},
        RegimeCase{"one wide axis is not a wide box; gradient", {0}, {100}, true, false, false,
                   Regime::SmoothLowDim},
        RegimeCase{"one wide axis is not a wide box; no gradient", {0}, {100}, false, false,
                   false, Regime::General},
        RegimeCase{"mean width just above 9", {0, 0}, {9, 9.5}, false, false, false,
                   Regime::WideBox},
        RegimeCase{"mean width exactly 9", {0, 0}, {9, 9}, true, false, false,
                   Regime::SmoothLowDim},
        RegimeCase{"wide box wins over the gradient rule", kZero20, V(20, 10.0), true, false,
                   false, Regime::WideBox},
        RegimeCase{"gradient, dim 5", V(5, 0.0), V(5, 1.0), true, false, false,
                   Regime::SmoothLowDim},
        RegimeCase{"gradient, dim 6", kZero6, kOne6, true, false, false, Regime::General},
        RegimeCase{"gradient, dim 19", kZero19, kOne19, true, false, false, Regime::General},
        RegimeCase{"gradient, dim 20", kZero20, kOne20, true, false, false,
                   Regime::SmoothHighDim},
        RegimeCase{"no gradient, aspect 8", {0, 0, 0, 0}, {1, 1, 1, 8}, false, false, false,
                   Regime::DerivativeFree},
        RegimeCase{"no gradient, aspect 7.9", {0, 0, 0, 0}, {1, 1, 1, 7.9}, false, false, false,
                   Regime::General},
        RegimeCase{"no gradient, dim 5 compact", V(5, 0.0), V(5, 1.0), false, false, false,
                   Regime::DerivativeFree},
        RegimeCase{"unusable widths count as 1", {0, 0, 0}, {kInf, -1, kNaN}, false, false, false,
                   Regime::General}));

// An infinite mean width does not make a wide box. A NaN aspect fails the aspect test, so the
// later gradient and dimension rules decide, even with a NaN mean width at 30 dimensions.
TEST(RegimeRule, NonFiniteFeaturesFallThroughToTheLaterRules) {
  ProblemShape s{.dims = 3, .mean_width = kInf, .aspect = kNaN, .has_gradient = false};
  EXPECT_EQ(choose_regime(s), Regime::General);  // an infinite mean is not a wide box; NaN < 8
  s.has_gradient = true;
  EXPECT_EQ(choose_regime(s), Regime::SmoothLowDim);
  s.mean_width = kNaN;
  s.dims = 30;
  EXPECT_EQ(choose_regime(s), Regime::SmoothHighDim);
}

// Each list has unique, parseable names of the stated length. Only Noisy lists explore itself.
TEST(RegimeTables, ListsHoldDistinctArmNamesOfTheStatedLengths) {
  const std::vector<std::size_t> lengths{14, 15, 14, 10, 14, 15};
  for (std::size_t r = 0; r < kRegimes.size(); ++r) {
    const auto list = preference_list(kRegimes[r]);
    EXPECT_EQ(list.size(), lengths[r]) << r;
    std::set<std::string_view> seen(list.begin(), list.end());
    EXPECT_EQ(seen.size(), list.size()) << r;
    for (std::string_view n : list) EXPECT_TRUE(arm_from_name(n).has_value()) << n;
    EXPECT_EQ(seen.count("explore"), kRegimes[r] == Regime::Noisy ? 1u : 0u) << r;
  }
  EXPECT_EQ(Names(preference_list(Regime::DerivativeFree).begin(),
                  preference_list(Regime::DerivativeFree).end()),
            (Names{"dmc_pop", "de", "gsa", "am_sa", "variant", "metad", "tps", "surrogate",
                   "tr_poll", "pt"}));
  EXPECT_EQ(preference_list(Regime::WideBox)[0], "gsa");
  EXPECT_EQ(preference_list(Regime::SmoothHighDim)[4], "reduced");

  // Per-regime probability and top_k, aligned with kRegimes.
  const std::vector<double> probability{0.35, 0.4, 0.35, 0.5, 0.55, 0.2};
  const std::vector<std::uint64_t> top_k{3, 3, 2, 2, 3, 2};
  for (std::size_t r = 0; r < kRegimes.size(); ++r) {
    EXPECT_EQ(preference_probability(kRegimes[r]), probability[r]);
    EXPECT_EQ(preference_top_k(kRegimes[r]), top_k[r]);
  }
}

// An enum value past its table panics with the table length: six regimes, sixteen arms.
TEST(RegimeTables, ValuesOutsideTheEnumerationsPanic) {
  const auto bad_regime = static_cast<Regime>(6);
  EXPECT_PANIC(preference_list(bad_regime), "index out of range: the len is 6 but the index is 6");
  EXPECT_PANIC(preference_probability(bad_regime),
               "index out of range: the len is 6 but the index is 6");
  EXPECT_PANIC(preference_top_k(static_cast<Regime>(200)),
               "index out of range: the len is 6 but the index is 200");
  EXPECT_PANIC(arm_name(static_cast<Arm>(16)),
               "index out of range: the len is 16 but the index is 16");
}

// all_arms is in enum order. Parsing is exact, so case, surrounding spaces, a hyphen or an
// embedded NUL all fail.
TEST(ArmNames, ParseExactlyTheSixteenNames) {
  const Names expect{"explore", "shift", "hop",     "surrogate", "de",    "gle",
                     "tr_poll", "gsa",   "variant", "pt",        "hmc",   "reduced",
                     "metad",   "tps",   "am_sa",   "dmc_pop"};
  ASSERT_EQ(all_arms().size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    const Arm a = all_arms()[i];
    EXPECT_EQ(static_cast<std::size_t>(a), i);
    EXPECT_EQ(arm_name(a), expect[i]);
    EXPECT_EQ(arm_from_name(expect[i]), a);
  }
  for (std::string_view bad : Names{"", "Explore", " explore", "explore ", "tr-poll", "am_sa\0"sv})
    EXPECT_FALSE(arm_from_name(bad).has_value()) << bad;
}

// Explore comes first once if given. Next come the names in the regime's preference order, then
// unlisted names in their given order. Duplicates are dropped. The traces show that limit 3 yields
// three names, while limit 0 still keeps explore.
TEST(OrderArms, ExploreFirstThenPreferenceThenGivenOrder) {
  const Names names{"pt", "foo", "de", "explore", "gsa", "de", "bar"};
  // Noisy lists "explore" itself; it still comes first exactly once.
  EXPECT_EQ(order_arms(names, Regime::Noisy, 100),
            (Names{"explore", "gsa", "de", "pt", "foo", "bar"}));
  EXPECT_EQ(order_arms(names, Regime::WideBox, 100),
            (Names{"explore", "gsa", "de", "pt", "foo", "bar"}));
  EXPECT_EQ(order_arms(names, Regime::DerivativeFree, 3), (Names{"explore", "de", "gsa"}));
  EXPECT_EQ(order_arms(names, Regime::General, 0), (Names{"explore"}));
  EXPECT_EQ(order_arms(Names{"hop", "shift"}, Regime::SmoothHighDim, 1), (Names{"hop"}));
  EXPECT_TRUE(order_arms(Names{}, Regime::General, 5).empty());
}

// The output holds views into the caller's strings, not copies, so the caller's storage must
// outlive it.
TEST(OrderArms, ResultBorrowsFromTheGivenNames) {
  const std::vector<std::string> owned{"tps", "explore", "zzz"};
  const Names names(owned.begin(), owned.end());
  const Names out = order_arms(names, Regime::SmoothLowDim, 10);
  ASSERT_EQ(out, (Names{"explore", "tps", "zzz"}));
  EXPECT_EQ(out[0].data(), owned[1].data());
  EXPECT_EQ(out[1].data(), owned[0].data());
  EXPECT_EQ(out[2].data(), owned[2].data());
}

// At dimension 1 without a gradient there are nine candidates. At dimension 30 there are eleven,
// adding metad and tps. A gradient adds shift, hop, gle and hmc at dimension 8; reduced appears
// only from dimension 9.
TEST(EnabledArms, CandidatesFollowGradientAndDimension) {
  // dim 1 without a gradient: the nine candidates, ordered by General's preference list.
  EXPECT_EQ(names_of(enabled_arms(1, false, kAllRounds, Regime::General, 0)),
            (Names{"explore", "am_sa", "dmc_pop", "surrogate", "de", "tr_poll", "gsa", "variant",
                   "pt"}));
  // With a gradient and dim 9 all sixteen take part.
  const auto full = enabled_arms(9, true, kAllRounds, Regime::SmoothHighDim, 0);
  EXPECT_EQ(names_of(full),
            (Names{"explore", "am_sa", "gle", "hop", "dmc_pop", "reduced", "shift", "metad", "tps",
                   "hmc", "surrogate", "de", "gsa", "tr_poll", "variant", "pt"}));
  const auto eight = names_of(enabled_arms(8, true, kAllRounds, Regime::General, 0));
  EXPECT_EQ(eight.size(), 15u);
  EXPECT_EQ(std::count(eight.begin(), eight.end(), "reduced"), 0);
  EXPECT_EQ(std::count(eight.begin(), eight.end(), "hmc"), 1);
  const auto no_grad = names_of(enabled_arms(30, false, kAllRounds, Regime::General, 0));
  EXPECT_EQ(no_grad.size(), 11u);
  for (std::string_view n : {"shift", "hop", "gle", "hmc", "reduced"})
    EXPECT_EQ(std::count(no_grad.begin(), no_grad.end(), n), 0) << n;
}

// Every roster starts with explore and has at least four arms. DerivativeFree caps it at six and
// WideBox at eight.
TEST(EnabledArms, RosterSizeFollowsRoundsKAndTheRegimeCap) {
  for (Regime r : kRegimes) {
    for (std::uint64_t rounds : {std::uint64_t{0}, std::uint64_t{40}, kAllRounds}) {
      for (bool gradient : {false, true}) {
        const auto roster = enabled_arms(12, gradient, rounds, r, 3);
        ASSERT_FALSE(roster.empty());
        EXPECT_EQ(roster.front(), Arm::Explore);
        if (r == Regime::DerivativeFree) {
          EXPECT_LE(roster.size(), 6u);
        }
        if (r == Regime::WideBox) {
          EXPECT_LE(roster.size(), 8u);
        }
        EXPECT_GE(roster.size(), 4u);
      }
    }
  }
  // keep = k + rounds / 8, raised to 4.
  EXPECT_EQ(enabled_arms(3, true, 0, Regime::General, 0).size(), 4u);
  // 31 / 8 = 3 with k = 0 gives 3, raised to 4. 40 / 8 = 5, and k = 2 makes 7.
  EXPECT_EQ(enabled_arms(3, true, 31, Regime::General, 0).size(), 4u);
  EXPECT_EQ(enabled_arms(3, true, 40, Regime::General, 0).size(), 5u);
  EXPECT_EQ(enabled_arms(3, true, 40, Regime::General, 2).size(), 7u);
  // Saturating: k plus the largest rounds is still capped by the candidates.
  EXPECT_EQ(enabled_arms(3, true, kAllRounds, Regime::General, kAllRounds).size(), 15u);
  EXPECT_EQ(enabled_arms(3, true, kAllRounds, Regime::WideBox, 2).size(), 8u);
  EXPECT_EQ(enabled_arms(3, false, kAllRounds, Regime::DerivativeFree, 0).size(), 6u);
  EXPECT_EQ(names_of(enabled_arms(3, false, 0, Regime::DerivativeFree, 0)),
            (Names{"explore", "dmc_pop", "de", "gsa"}));
}

// In Noisy the first three preferred arms (explore, dmc_pop, gsa) get 5, 3.75 and 2.5. In
// SmoothLowDim, explore gets 2.0 when it is not among the top three. Every other arm gets 1.0.
TEST(InitialPosterior, FavoursTheFirstThreePreferredArms) {
  EXPECT_EQ(initial_posterior(Arm::Explore, false, Regime::Noisy), 5.0);
  EXPECT_EQ(initial_posterior(Arm::DmcPop, false, Regime::Noisy), 3.75);
  EXPECT_EQ(initial_posterior(Arm::Gsa, false, Regime::Noisy), 2.5);
  EXPECT_EQ(initial_posterior(Arm::De, false, Regime::Noisy), 1.0);
  EXPECT_EQ(initial_posterior(Arm::Shift, false, Regime::SmoothLowDim), 5.0);
  EXPECT_EQ(initial_posterior(Arm::AmSa, false, Regime::SmoothLowDim), 3.75);
  EXPECT_EQ(initial_posterior(Arm::Hop, false, Regime::SmoothLowDim), 2.5);
  EXPECT_EQ(initial_posterior(Arm::Explore, false, Regime::SmoothLowDim), 2.0);
  for (Arm a : all_arms()) {
    if (a == Arm::Shift || a == Arm::AmSa || a == Arm::Hop || a == Arm::Explore) continue;
    EXPECT_EQ(initial_posterior(a, false, Regime::SmoothLowDim), 1.0) << arm_name(a);
  }
  // Never in the DerivativeFree list: explore 2.0; reduced 1.0.
  EXPECT_EQ(initial_posterior(Arm::Explore, false, Regime::DerivativeFree), 2.0);
  EXPECT_EQ(initial_posterior(Arm::Reduced, false, Regime::DerivativeFree), 1.0);
  // With the second argument true, every arm in every regime gets 1.0.
  for (Regime r : kRegimes)
    for (Arm a : all_arms()) EXPECT_EQ(initial_posterior(a, true, r), 1.0);
}

struct WidthCase {
  V low, high;
  double expect;
};

class MeanWidth : public ::testing::TestWithParam<WidthCase> {};

// Tolerance 0 here, so the widths are exactly high - low.
TEST_P(MeanWidth, CountsUnusableWidthsAsOne) {
  const WidthCase& c = GetParam();
  const orvek::Bounds box(c.low, c.high, 0.0);
  EXPECT_EQ(mean_usable_width(box), c.expect);
  // The regime rule's mean wherever that one is finite.
  if (box.dims > 0 && std::isfinite(orvek::features::box_geometry(box).mean_width)) {
    EXPECT_EQ(mean_usable_width(box), orvek::features::box_geometry(box).mean_width);
  }
}

// Widths 2, inf, -1, NaN and 0 count as 2, 1, 1, 1 and 1, giving 6 / 5 = 1.2. An overflowing width
// of 2e308 counts as 1, giving (1 + 3) / 2. Three widths of kMax are divided by 3 before summing,
// giving kMax rather than inf.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeanWidth,
    ::testing::Values(WidthCase{{}, {}, 0.0}, WidthCase{{0}, {100}, 100.0},
                      WidthCase{{0, 0, 5, kNaN, 0}, {2, kInf, 4, 1, 0}, 1.2},
                      WidthCase{{-1e308, 0}, {1e308, 3}, 2.0},  // overflowing width counts 1
                      // A sum of finite widths that overflows: the widths over dim, summed.
                      WidthCase{{-kMax, -kMax, -kMax}, {0, 0, 0}, kMax},
                      WidthCase{{0.1, 0.2, 0.3},
                                {0.4, 0.7, 1.3},
                                ((0.4 - 0.1) + (0.7 - 0.2) + (1.3 - 0.3)) / 3}));

}  // namespace
