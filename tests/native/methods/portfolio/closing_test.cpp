#include "methods/portfolio/closing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "portfolio_run_harness.hpp"

namespace {

using portfolio_run::cube;
using portfolio_run::Harness;
using portfolio_run::V;
namespace pf = tamsel::methods::portfolio;

double descending(const V& x) {
  double s = 0.0;
  for (double v : x) s -= v;
  return s;
}

double ascending(const V& x) { return -descending(x); }

double l1_to_five(const V& x) {
  double s = 0.0;
  for (double v : x) s += std::fabs(v - 5.0);
  return s;
}

TEST(MirrorSweep, CandidateIsTheStretchedImageThroughTheCentre) {
  EXPECT_DOUBLE_EQ(pf::mirror_candidate(2.0, 0.0, 10.0), 8.15);
  EXPECT_EQ(pf::mirror_candidate(0.0, 0.0, 10.0), 10.0);  // 10.25, clamped
  EXPECT_EQ(pf::mirror_candidate(10.0, 0.0, 10.0), 0.0);
  EXPECT_EQ(pf::mirror_candidate(5.0, 0.0, 10.0), 5.0);
}

TEST(MirrorSweep, LaterCoordinatesStartFromTheImprovedPoint) {
  Harness h(cube(2, 0.0, 10.0), 100, descending, nullptr, 1);
  h->ledger.record(V{2.0, 2.0}, descending({2.0, 2.0}), h.f.box);
  pf::mirror_sweep(*h);
  ASSERT_EQ(h.f.calls.size(), 2u);
  EXPECT_DOUBLE_EQ(h.f.calls[0][0], 8.15);
  EXPECT_EQ(h.f.calls[0][1], 2.0);
  EXPECT_DOUBLE_EQ(h.f.calls[1][0], 8.15);
  EXPECT_DOUBLE_EQ(h.f.calls[1][1], 8.15);
  EXPECT_DOUBLE_EQ(h->ledger.best(), -16.3);
}

// Both sides of each bound: up to sixteen dimensions, and only with at least dim units left.
TEST(MirrorSweep, RunsUpToSixteenDimensionsWithDimUnitsLeft) {
  struct Case {
    std::size_t dim;
    std::uint64_t cap;
    std::size_t evaluations;
  };
  for (const Case c : {Case{16, 100, 16}, Case{17, 100, 0}, Case{20, 100, 0}, Case{3, 3, 3},
                       Case{3, 2, 0}, Case{1, 100, 1}}) {
    Harness h(cube(c.dim, 0.0, 10.0), 100, descending, nullptr, 1);
    h->ledger.set_cap(c.cap);
    pf::mirror_sweep(*h);
    EXPECT_EQ(h.f.calls.size(), c.evaluations) << c.dim << " " << c.cap;
  }
}

TEST(CompassSearch, TwelveShrinkingSweepsWithoutAnImprovingDirection) {
  // The incumbent sits at the minimum: every candidate is worse, so s shrinks each sweep and the
  // search ends after 12 sweeps of 2 * dim candidates (plus the incumbent's own evaluation). The
  // step is h = max(s * max(width, |x| + 1), (|x| + 1) * 2^-49): in the first sweep the width
  // decides on [0, 10] at 5, |x| + 1 on the narrow box [1000, 1001] far from the origin; in the
  // twelfth (s = 1e-15) the floor decides on both.
  struct Case {
    double lo, hi, x;
    double first_step;
  };
  for (const Case c : {Case{0.0, 10.0, 5.0, 1e-3}, Case{1000.0, 1001.0, 1000.5, 0.10015}}) {
    Harness h(cube(2, c.lo, c.hi), 1000,
              [x = c.x](const V& p) { return std::fabs(p[0] - x) + std::fabs(p[1] - x); },
              nullptr, 1);
    h->ledger.record(V{c.x, c.x}, 0.0, h.f.box);
    pf::compass_search(*h);
    ASSERT_EQ(h.f.calls.size(), 1u + 12u * 4u) << c.lo;
    EXPECT_EQ(h->ledger.n_evals(), 49u);
    EXPECT_EQ(h->ledger.used(), 49u);
    EXPECT_EQ(h.f.calls[0], (V{c.x, c.x}));
    EXPECT_DOUBLE_EQ(h.f.calls[1][0], c.x - c.first_step) << c.lo;
    // Every sweep, each axis downward then upward.
    const double scale = std::fabs(c.x) + 1.0;
    double s = 1e-4;
    for (std::size_t sweep = 0; sweep < 12; ++sweep, s *= 0.1) {
      const double step = std::fmax(s * std::fmax(c.hi - c.lo, scale), scale * 0x1.0p-49);
      for (std::size_t k = 0; k < 4; ++k) {
        V want{c.x, c.x};
        want[k / 2] += k % 2 == 0 ? -step : step;
        EXPECT_EQ(h.f.calls[1 + 4 * sweep + k], want) << c.lo << " sweep " << sweep << " " << k;
      }
    }
    // The direct calls are recorded like the charged ones (after the incumbent's own row).
    EXPECT_EQ(h->ledger.archive_rows(), 50u);
  }
}

TEST(CompassSearch, CandidatesClampedBackOntoThePointCostNothing) {
  // At the low corner of an ascending objective the downward candidates are clamped onto x.
  Harness h(cube(2, 0.0, 10.0), 1000, ascending, nullptr, 1);
  h->ledger.record(V{0.0, 0.0}, 0.0, h.f.box);
  pf::compass_search(*h);
  EXPECT_EQ(h.f.calls.size(), 1u + 12u * 2u);
  for (std::size_t k = 1; k < h.f.calls.size(); ++k) EXPECT_GT(h.f.calls[k][0] + h.f.calls[k][1], 0.0);
}

TEST(CompassSearch, StopsWhenASweepCannotBePaid) {
  // 1 + 4 + 4 units spent, then 3 left: the third sweep would need 2 * dim = 4.
  Harness h(cube(2, 0.0, 10.0), 12, l1_to_five, nullptr, 1);
  h->ledger.record(V{5.0, 5.0}, 0.0, h.f.box);
  pf::compass_search(*h);
  EXPECT_EQ(h.f.calls.size(), 9u);
  // A non-finite value at the incumbent ends the search at once.
  Harness nan(cube(2, 0.0, 10.0), 12, [](const V&) { return std::nan(""); }, nullptr, 1);
  pf::compass_search(*nan);
  EXPECT_EQ(nan.f.calls.size(), 1u);
}

TEST(ClosingPhase, WithoutGradientEightUnitsAfterTheSweepGoToTheDualSearch) {
  // dim 1: the sweep takes one unit; 7 left do nothing more, 8 go to the dual-style search.
  Harness seven(cube(1, 0.0, 10.0), 8, ascending, nullptr, 1);
  pf::closing_phase(*seven);
  EXPECT_EQ(seven->ledger.used(), 1u);
  Harness eight(cube(1, 0.0, 10.0), 9, ascending, nullptr, 1);
  orvek::Rng twin(1);
  pf::closing_phase(*eight);
  EXPECT_GT(eight->ledger.used(), 1u);
  EXPECT_LE(eight->ledger.used(), 9u);
  EXPECT_NE(eight->rng.next_u64(), twin.next_u64());
  EXPECT_EQ(eight->ledger.cap(), 9u);
}

// With a gradient, each step needs its units left: the first polish 4, the second 16, the compass
// search 4 and the dual-style search 32. In 17 dimensions (no mirror sweep) from the minimum of a
// bowl, each polish converges at once on two units (its start and one gradient) and the compass
// search, short of 2 * 17 units for a sweep, spends one on the incumbent.
TEST(ClosingPhase, WithGradientEachStepNeedsItsUnits) {
  struct Case {
    std::uint64_t budget, used;
  };
  for (const Case c : {Case{3, 0}, Case{4, 2}, Case{5, 2}, Case{6, 3}, Case{17, 3}, Case{18, 5},
                       Case{36, 5}}) {
    Harness h(cube(17, -1.0, 1.0), c.budget, test_objectives::sphere, test_objectives::sphere_grad,
              3);
    h->ledger.record(V(17, 0.0), 0.0, h.f.box);
    pf::closing_phase(*h);
    EXPECT_EQ(h->ledger.used(), c.used) << c.budget;
  }
  // 37 units leave 32 for the dual-style search.
  Harness h(cube(17, -1.0, 1.0), 37, test_objectives::sphere, test_objectives::sphere_grad, 3);
  h->ledger.record(V(17, 0.0), 0.0, h.f.box);
  pf::closing_phase(*h);
  EXPECT_GT(h->ledger.used(), 5u);
}

TEST(ClosingPhase, WithGradientEveryStepStaysInsideTheBudget) {
  for (const std::uint64_t budget : {5u, 30u, 200u, 2000u}) {
    Harness h(cube(3, -2.0, 2.0), budget, test_objectives::rosenbrock,
              test_objectives::rosenbrock_grad, 3);
    h->ledger.record(V{0.5, 0.5, 0.5}, test_objectives::rosenbrock({0.5, 0.5, 0.5}), h.f.box);
    pf::closing_phase(*h);
    EXPECT_LE(h->ledger.used(), budget);
    EXPECT_EQ(h->ledger.used(), h->ledger.n_evals() + h->ledger.n_grads());
    EXPECT_EQ(h.f.calls.size(), h->ledger.n_evals());
    EXPECT_EQ(h.g.calls.size(), h->ledger.n_grads());
    if (budget >= 30) {
      EXPECT_LT(h->ledger.best(), test_objectives::rosenbrock({0.5, 0.5, 0.5}));
    }
    EXPECT_EQ(h->ledger.cap(), budget);
  }
}

}  // namespace
