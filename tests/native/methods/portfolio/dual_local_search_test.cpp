#include "methods/portfolio/dual_local_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/numeric.hpp"
#include "pointset.hpp"
#include "test_objectives.hpp"

namespace {

using tamsel::methods::portfolio::BudgetedGradient;
using tamsel::methods::portfolio::BudgetedObjective;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::dual_style_local_search;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

struct Charged {
  FnObjective f;
  FnGradient g;
  BudgetLedger ledger;
  BudgetedObjective<FnObjective> bf{f, ledger};
  BudgetedGradient<FnGradient> bg{g, ledger};

  Charged(orvek::Bounds box, std::uint64_t budget, std::function<double(const V&)> fn,
          std::function<V(const V&)> gr)
      : f(std::move(box), std::move(fn)), g(std::move(gr)), ledger(budget, f.box.dims) {}
};

// Position of the first call at x at or after `from`; calls.size() when there is none.
std::size_t find_call(const std::vector<V>& calls, const V& x, std::size_t from) {
  return static_cast<std::size_t>(std::find(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                            calls.end(), x) -
                                  calls.begin());
}

TEST(DualStyleLocalSearch, TooSmallAnAllotmentDoesNothing) {
  Charged run(test_objectives::cube(3, -5.0, 5.0), 1000, test_objectives::sphere,
              test_objectives::sphere_grad);
  run.ledger.set_cap(500);
  orvek::Rng rng(5), twin(5);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 7, 1000);
  // Seven units left in the ledger is as small as an allotment of seven.
  run.ledger.set_cap(7);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 100, 1000);
  EXPECT_EQ(run.f.calls.size(), 0u);
  EXPECT_EQ(run.ledger.cap(), 7u);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(DualStyleLocalSearch, WideBoxWithGradientPolishesFromTheShiftedDesign) {
  // Mean width 50, dim 12: 8 starts, the incumbent (the centre, nothing recorded yet) then rows 0
  // to 6 of the shifted design.
  Charged run(test_objectives::cube(12, 0.0, 50.0), 20000, test_objectives::sphere,
              test_objectives::sphere_grad);
  run.ledger.set_cap(9000);
  orvek::Rng rng(11), twin(11);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 8000, 20000);
  EXPECT_EQ(run.ledger.cap(), 20000u);

  const std::uint64_t skip = orvek::halton_skip(twin.next_u64());
  const std::uint64_t shift = twin.next_u64();
  EXPECT_EQ(rng.next_u64(), twin.next_u64());  // no normal draws in this style
  const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(run.f.box, 7, skip, shift);

  ASSERT_FALSE(run.f.calls.empty());
  EXPECT_EQ(run.f.calls[0], V(12, 25.0));
  std::size_t at = 1;
  for (std::size_t k = 0; k < 7; ++k) {
    const V row = run.f.box.clip(design.row(k));
    at = find_call(run.f.calls, row, at);
    ASSERT_LT(at, run.f.calls.size()) << "no polish started at design row " << k;
  }
  // Every start has a ceiling of C = p / 2 = 500 units, gradients included.
  EXPECT_LE(run.ledger.used(), 8u * 500u);
}

TEST(DualStyleLocalSearch, NarrowBoxWithGradientUsesAtMostHalfItsAllotment) {
  // dim 3, S = 10 < 50, allot 100: 5 starts, p = 20, C = 10.
  Charged run(test_objectives::cube(3, -5.0, 5.0), 1000, test_objectives::rosenbrock,
              test_objectives::rosenbrock_grad);
  orvek::Rng rng(3);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 100, 1000);
  EXPECT_LE(run.ledger.used(), 50u);
  EXPECT_GT(run.ledger.n_grads(), 0u);
  EXPECT_EQ(run.ledger.cap(), 1000u);
}

TEST(DualStyleLocalSearch, WithoutGradientThreeStartsShareTheAllotment) {
  // dim 2, allot 300: three starts of F = min(remaining, 100); finite differences add no gradients.
  Charged run(test_objectives::cube(2, -5.0, 5.0), 1000, test_objectives::rosenbrock,
              test_objectives::rosenbrock_grad);
  orvek::Rng rng(9), twin(9);
  dual_style_local_search(run.bf, nullptr, run.ledger, run.f.box, rng, 300, 1000);
  EXPECT_LE(run.ledger.used(), 300u);
  EXPECT_GT(run.ledger.used(), 100u);
  EXPECT_EQ(run.ledger.n_grads(), 0u);
  EXPECT_TRUE(run.g.calls.empty());
  EXPECT_EQ(run.ledger.cap(), 1000u);
  // Two seed draws, then two normals for each of the two perturbation starts.
  twin.next_u64();
  twin.next_u64();
  for (int k = 0; k < 4; ++k) orvek::standard_normal(twin);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

struct PerturbCase {
  double width;  // box [0, width]^2
  double sigma;  // expected perturbation scale
};
class DualStylePerturbation : public ::testing::TestWithParam<PerturbCase> {};

TEST_P(DualStylePerturbation, StartsAreClampedGaussianMovesOfTheIncumbent) {
  const PerturbCase c = GetParam();
  // A flat objective: every polish stops at its start, and the incumbent stays the first point.
  Charged run(test_objectives::cube(2, 0.0, c.width), 1000, [](const V&) { return 1.0; },
              test_objectives::sphere_grad);
  orvek::Rng rng(21), twin(21);
  dual_style_local_search(run.bf, nullptr, run.ledger, run.f.box, rng, 300, 1000);
  twin.next_u64();
  twin.next_u64();
  const V centre(2, 0.5 * c.width);
  ASSERT_FALSE(run.f.calls.empty());
  EXPECT_EQ(run.f.calls[0], centre);
  std::size_t at = 1;
  for (int start = 1; start < 3; ++start) {
    V x = centre;
    for (double& xj : x)
      xj = orvek::clamp_checked(xj + c.width * c.sigma * orvek::standard_normal(twin), 0.0, c.width);
    at = find_call(run.f.calls, x, at);
    ASSERT_LT(at, run.f.calls.size()) << "no polish started at perturbation " << start;
  }
  EXPECT_EQ(run.ledger.cap(), 1000u);
}

// A mean width of exactly 50 is wide; the double just below 50 is not.
INSTANTIATE_TEST_SUITE_P(Widths, DualStylePerturbation,
                         ::testing::Values(PerturbCase{100.0, 0.25 / std::sqrt(2.0)},
                                           PerturbCase{10.0, 0.12 / std::sqrt(2.0)},
                                           PerturbCase{50.0, 0.25 / std::sqrt(2.0)},
                                           PerturbCase{std::nextafter(50.0, 0.0), 0.12 / std::sqrt(2.0)}));

struct StartCountCase {
  std::size_t dim;
  double width;  // box [0, width]^dim
  std::uint64_t starts;
};
class DualStyleStartCount : public ::testing::TestWithParam<StartCountCase> {};

// With a gradient and a mean width of 50 or more: 12 starts from dimension 20 on, 8 from 10 on,
// else 5; narrower, 6 from dimension 20 on. On a flat objective every polish stops at its start
// after one value and one gradient, so the calls count the starts.
TEST_P(DualStyleStartCount, AtTheThresholdsAndOneStepBelow) {
  const StartCountCase c = GetParam();
  Charged run(test_objectives::cube(c.dim, 0.0, c.width), 100000, [](const V&) { return 1.0; },
              [](const V& x) { return V(x.size(), 0.0); });
  orvek::Rng rng(17);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 5000, 100000);
  EXPECT_EQ(run.f.calls.size(), c.starts);
  EXPECT_EQ(run.g.calls.size(), c.starts);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, DualStyleStartCount,
                         ::testing::Values(StartCountCase{20, 50.0, 12}, StartCountCase{19, 50.0, 8},
                                           StartCountCase{20, std::nextafter(50.0, 0.0), 6},
                                           StartCountCase{10, 50.0, 8}, StartCountCase{9, 50.0, 5}));

TEST(DualStyleLocalSearch, StopsWhenFewerThanEightUnitsRemain) {
  // The ledger holds 20 units: a = 20, p = max(20 / 5, 8) = 8, C = 4. Starts run at 20, 16, 12 and
  // 8 units left; the fifth finds 4 and is skipped. The ceiling ends up at restore_cap.
  Charged run(test_objectives::cube(3, -5.0, 5.0), 1000, test_objectives::rosenbrock,
              test_objectives::rosenbrock_grad);
  run.ledger.set_cap(20);
  orvek::Rng rng(4);
  dual_style_local_search(run.bf, &run.bg, run.ledger, run.f.box, rng, 100, 20);
  EXPECT_LE(run.ledger.used(), 16u);
  EXPECT_EQ(run.ledger.cap(), 20u);
}

}  // namespace
