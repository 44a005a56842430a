#include "methods/portfolio/arms_subspace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "arm_pull_harness.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "pointset.hpp"
#include "reduced.hpp"
#include "test_util.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
namespace pd = tamsel::methods::portfolio::detail;
using arm_pull::Grad;
using arm_pull::Harness;
using arm_pull::V;
using test_objectives::FnObjective;

constexpr auto kReduced = &pf::run_reduced_arm<FnObjective, Grad>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The start and refill sequence, written out independently.
struct XorshiftOracle {
  std::uint64_t s;
  explicit XorshiftOracle(std::uint64_t seed) : s(seed | 1) {}
  double next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0 - 0.5;
  }
};

V unit(std::size_t d, std::size_t k, double scale) {
  V g(d, 0.0);
  g[k] = scale;
  return g;
}

TEST(ActiveSubspaceBasis, AllZeroGradientsGiveTheLastRefill) {
  const std::size_t d = 9;
  const std::vector<V> grads(3, V(d, 0.0));
  const orvek::Matrix q = pf::active_subspace_basis(grads, 3, d, 12345);
  ASSERT_EQ(q.rows(), d);
  ASSERT_EQ(q.cols(), 4u);
  // The start takes 4d draws and every iteration refills all four columns, column by column.
  XorshiftOracle x(12345);
  for (std::size_t k = 0; k < 4 * d * 30; ++k) x.next();
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < d; ++i) {
      const double want = x.next();
      EXPECT_EQ(q(i, j), want) << i << "," << j;
      EXPECT_GE(q(i, j), -0.5);
      EXPECT_LT(q(i, j), 0.5);
    }
}

TEST(ActiveSubspaceBasis, FindsTheDominantDirections) {
  const std::size_t d = 9;
  // Four strong directions (e0..e3, with one mixed gradient) and two weak ones.
  std::vector<V> grads = {unit(d, 0, 10.0), unit(d, 1, 9.0), unit(d, 2, 8.0),
                          unit(d, 3, 7.0),  unit(d, 4, 0.1), unit(d, 5, 0.1)};
  grads.push_back(V{1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  const orvek::Matrix q = pf::active_subspace_basis(grads, grads.size(), d, 7);
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 4; ++b) {
      double dot = 0.0;
      for (std::size_t i = 0; i < d; ++i) dot += q(i, a) * q(i, b);
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
    }
  for (std::size_t i = 4; i < d; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(q(i, j), 0.0, 1e-12) << i << "," << j;
  // Only the first `count` gradients are read: without the strong ones the weak ones dominate.
  const orvek::Matrix weak = pf::active_subspace_basis(std::vector<V>{unit(d, 4, 0.1), unit(d, 5, 0.2)},
                                                       2, d, 7);
  EXPECT_NEAR(std::fabs(weak(5, 0)), 1.0, 1e-12);
}

TEST(ActiveSubspaceBasis, PureAndSeedsZeroAndOneAgree) {
  const std::size_t d = 10;
  const std::vector<V> grads = {unit(d, 0, 1.0), unit(d, 3, 2.0)};
  const orvek::Matrix a = pf::active_subspace_basis(grads, 2, d, 0);
  const orvek::Matrix b = pf::active_subspace_basis(grads, 2, d, 1);
  const orvek::Matrix c = pf::active_subspace_basis(grads, 2, d, 0);
  const orvek::Matrix e = pf::active_subspace_basis(grads, 2, d, 2);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.data(), c.data());
  EXPECT_NE(a.data(), e.data());
}

TEST(ActiveSubspaceBasis, MismatchedInputsAreCheckedFailures) {
  const std::vector<V> grads = {V(9, 1.0), V(8, 1.0)};
  EXPECT_PANIC(pf::active_subspace_basis(grads, 3, 9, 1), "gradient count exceeds the gradients given");
  EXPECT_PANIC(pf::active_subspace_basis(grads, 2, 9, 1),
               "gradient length must match the dimension\n  left: 8\n right: 9");
  // Only the first `count` are checked.
  EXPECT_NO_THROW(pf::active_subspace_basis(grads, 1, 9, 1));
}

TEST(ReducedArm, Counts) {
  EXPECT_EQ(pd::reduced_gradient_count(0), 2u);
  EXPECT_EQ(pd::reduced_gradient_count(5), 2u);
  EXPECT_EQ(pd::reduced_gradient_count(9), 4u);
  EXPECT_EQ(pd::reduced_gradient_count(12), 6u);
  EXPECT_EQ(pd::reduced_gradient_count(100), 8u);
  EXPECT_EQ(pd::reduced_chain_count(12), 2u);
  EXPECT_EQ(pd::reduced_chain_count(93), 11u);
  EXPECT_EQ(pd::reduced_chain_count(1000), 16u);

  const orvek::Bounds box = pd::reduced_box(arm_pull::cube(9, -1.0, 1.0));
  EXPECT_EQ(box.dims, 4u);
  EXPECT_EQ(box.low, V(4, -3.0));
  EXPECT_EQ(box.high, V(4, 3.0));
  EXPECT_EQ(box.slack, 1e-9);
  // An axis without a usable width counts 1.
  orvek::Bounds odd = arm_pull::cube(9, 0.0, 2.0);
  odd.high[0] = 0.0;
  EXPECT_EQ(pd::reduced_box(odd).high[0], 0.5 * std::sqrt(33.0));
}

// Widths whose squares overflow: the half diagonal formed over the largest width, and at most a
// quarter of the largest double, so that four reduced moves of r never overflow a coordinate.
TEST(ReducedArm, ReducedBoxOfAWideBoxStaysFinite) {
  EXPECT_EQ(pd::reduced_box(arm_pull::cube(9, -1e200, 1e200)).high, V(4, 0.5 * 2e200 * 3.0));
  const double big = std::numeric_limits<double>::max();
  // Widths of the largest double: the squares overflow, the diagonal does too, and the radius
  // stops at a quarter of the doubles.
  const orvek::Bounds wide = pd::reduced_box(arm_pull::cube(9, -big / 2.0, big / 2.0));
  EXPECT_EQ(wide.high, V(4, big / 4.0));
  EXPECT_EQ(wide.low, V(4, -big / 4.0));
  // A width that overflows counts 1.0, as any width that is not finite.
  EXPECT_EQ(pd::reduced_box(arm_pull::cube(9, -big, big)).high, V(4, 1.5));
}

// A run in dimension d whose gradient answers `bad` (a NaN vector) at the calls listed.
std::unique_ptr<Harness> rosen_run(std::size_t d, std::vector<std::size_t> bad = {}) {
  auto calls = std::make_shared<std::size_t>(0);
  return std::make_unique<Harness>(
      arm_pull::cube(d, -2.0, 2.0), 100000, test_objectives::rosenbrock,
      [calls, bad](const V& x) {
        const std::size_t k = (*calls)++;
        for (std::size_t b : bad)
          if (b == k) return V(x.size(), kNaN);
        return test_objectives::rosenbrock_grad(x);
      },
      99);
}

TEST(ReducedArm, NothingWithoutGradientOrBelowNineDimensions) {
  auto low = rosen_run(8);
  low->pull(kReduced, 100);
  EXPECT_TRUE(low->g.calls.empty());
  EXPECT_TRUE(low->f.calls.empty());

  auto nograd = std::make_unique<Harness>(arm_pull::cube(9, -2.0, 2.0), 1000, test_objectives::rosenbrock,
                                          std::function<V(const V&)>(), 99);
  nograd->pull(kReduced, 100);
  EXPECT_TRUE(nograd->f.calls.empty());
  EXPECT_EQ(nograd->ledger.used(), 0u);

  auto nine = rosen_run(9);
  nine->pull(kReduced, 100);
  EXPECT_EQ(nine->g.calls.size(), 8u);
}

TEST(ReducedArm, GradientsThenSearchWithTheRemainingUnits) {
  struct Case {
    std::uint64_t slice;
    std::vector<std::size_t> bad;
    std::size_t grads, usable;
  };
  for (const Case& c : {Case{20, {}, 8, 8}, Case{12, {}, 6, 6}, Case{100, {2}, 8, 7},
                        Case{9, {0, 1, 2}, 4, 1}}) {
    auto run = rosen_run(9, c.bad);
    auto twin = rosen_run(9, c.bad);
    run->remember(V(9, 0.5), test_objectives::rosenbrock(V(9, 0.5)));
    twin->remember(V(9, 0.5), test_objectives::rosenbrock(V(9, 0.5)));
    run->pull(kReduced, c.slice);

    // The arm's steps, done by hand on the twin.
    twin->ledger.set_cap(twin->ledger.used() + c.slice);
    const std::uint64_t seed = twin->rng.next_u64() ^ 1;
    const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
        twin->f.box, c.grads, orvek::halton_skip(seed), seed);
    std::vector<V> usable;
    for (std::size_t i = 0; i < design.rows(); ++i) {
      V g = twin->bg.grad(design.row(i));
      if (std::isfinite(g[0])) usable.push_back(g);
    }
    ASSERT_EQ(usable.size(), c.usable);
    const std::uint64_t rem = c.slice - c.usable;
    if (c.usable >= 2 && rem >= 8) {
      using Inner = orvek::reduced::InnerRef<pf::BudgetedObjective<FnObjective>>;
      const orvek::reduced::ReducedObjective<Inner> reduced(
          Inner(twin->bf), twin->ledger.incumbent(twin->f.box),
          pf::active_subspace_basis(usable, usable.size(), 9, seed), pd::reduced_box(twin->f.box));
      tamsel::methods::local_polish::qmc_gsa_global_search(reduced, rem, seed,
                                                           pd::reduced_chain_count(rem), 1.0, 2.62, 1.7);
    }
    EXPECT_EQ(run->g.calls, twin->g.calls) << c.slice;
    EXPECT_EQ(run->f.calls, twin->f.calls) << c.slice;
    EXPECT_LE(run->f.calls.size(), rem) << c.slice;
    // Slice 12 leaves 6 units and one usable gradient is too few: neither searches.
    EXPECT_EQ(run->f.calls.empty(), c.slice == 12 || c.usable < 2) << c.slice;
    EXPECT_LE(run->ledger.used(), c.slice);
  }
}

TEST(ReducedArm, SpentLedgerAbandonsAndZeroGradientsAreUsable) {
  auto spent = rosen_run(9);
  spent->pull(kReduced, 0);
  EXPECT_TRUE(spent->g.calls.empty());
  EXPECT_TRUE(spent->f.calls.empty());

  // A failing gradient callable answers zeros: finite, so usable, and the search still runs.
  auto zeros = std::make_unique<Harness>(arm_pull::cube(9, -2.0, 2.0), 1000, test_objectives::rosenbrock,
                                         [](const V& x) { return V(x.size(), 0.0); }, 3);
  zeros->pull(kReduced, 40);
  EXPECT_EQ(zeros->g.calls.size(), 8u);
  EXPECT_FALSE(zeros->f.calls.empty());
  EXPECT_LE(zeros->ledger.used(), 40u);
}

}  // namespace
