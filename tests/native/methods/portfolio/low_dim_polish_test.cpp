/*
 * Checks run_low_dimensional_polish against hand-built replays. Each test runs the driver on a
 * Charged bundle whose wrapped objective and gradient log every point they receive. It then
 * repeats the expected work on a twin bundle by calling the design, local polish or multistart
 * routines directly under the plan's ceiling, and compares the logged call sequences. The plan's
 * first field acts as a temporary cap on the ledger, and the driver's last argument is the cap the
 * ledger holds afterwards, even after an early stop or a panic. With two replicates the design has
 * n_starts times replicates rows, and the polish of its best row gets half of what the design
 * left.
 */
#include "methods/portfolio/low_dim_polish.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pointset.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::portfolio::BudgetedGradient;
using tamsel::methods::portfolio::BudgetedObjective;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::LowDimensionalPlan;
using tamsel::methods::portfolio::run_low_dimensional_polish;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

// Serves both as an objective that never yields a finite value and as the starting value of a
// running minimum.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A shifted sphere on [-5, 5]^d, minimum 0 at (1, ..., 1).
double bowl(const V& x) {
  double s = 0.0;
  // For x = (0, 0) this gives 1 + 1 = 2; at (1, 1) it gives 0.
  for (double c : x) s += (c - 1.0) * (c - 1.0);
  return s;
}
V bowl_grad(const V& x) {
  V g(x.size());
  // Exact gradient of bowl, 2 (x_i - 1) per coordinate, so a projected-gradient polish can drive
  // bowl below 1e-8.
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * (x[i] - 1.0);
  return g;
}

// Members are built in declaration order, so bf and bg bind to f, g and ledger only after those
// exist; moving ledger below bf would hand bf an unconstructed ledger.
struct Charged {
  FnObjective f;
  // The constructor always initializes g, so this default never takes effect.
  FnGradient g{bowl_grad};
  BudgetLedger ledger;
  BudgetedObjective<FnObjective> bf{f, ledger};
  BudgetedGradient<FnGradient> bg{g, ledger};

  Charged(std::size_t d, std::uint64_t budget, std::function<double(const V&)> fn = bowl,
          std::function<V(const V&)> gr = bowl_grad)
      : f(test_objectives::cube(d, -5.0, 5.0), std::move(fn)), g(std::move(gr)), ledger(budget, d) {}
};

TEST(LowDimensionalPolish, OneReplicateRunsTheShiftedMultistart) {
  // d = 2, B = 800: plan (100, 8, 23, 1, 2).
  const LowDimensionalPlan plan{100, 8, 23, 1, 2};
  Charged run(2, 800);
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, 7, 800);
  EXPECT_EQ(run.ledger.cap(), 800u);
  // The plan's first field, 100, caps spending during the run even though the restored cap is 800.
  EXPECT_LE(run.ledger.used(), 100u);
  EXPECT_GT(run.ledger.n_grads(), 0u);
  EXPECT_LT(run.ledger.best(), 1e-8);

  // The same work as the multistart driver called directly under a 100-unit ceiling, skip 8.
  Charged twin(2, 800);
  // Installs by hand the 100-unit ceiling that the driver sets from the plan.
  twin.ledger.set_cap(100);
  tamsel::methods::local_polish::shifted_qmc_projected_gradient_polish(twin.bf, twin.bg, 8, 23, 8,
                                                                       1, 1.0, 1e-12, 2);
  // Identical point logs show the driver with one replicate is exactly this multistart call, in
  // the same order.
  EXPECT_EQ(run.f.calls, twin.f.calls);
  EXPECT_EQ(run.g.calls, twin.g.calls);
}

TEST(LowDimensionalPolish, TwoReplicatesEvaluateTheDesignThenPolishItsBest) {
  // d = 3, B = 800: plan (100, 12, 19, 2, 1).
  const LowDimensionalPlan plan{100, 12, 19, 2, 1};
  const std::uint64_t seed = 0xFFFFFFFFFFFFFFFFULL;  // skip 1
  Charged run(3, 800);
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, seed, 800);
  EXPECT_EQ(run.ledger.cap(), 800u);

  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(run.f.box, 24, 1, seed);
  // 24 design rows = 12 starts x 2 replicates.
  ASSERT_GE(run.f.calls.size(), 24u);
  std::size_t best_row = 0;
  for (std::size_t r = 0; r < 24; ++r) {
    const V row(design.row(r).begin(), design.row(r).end());
    // The driver evaluates design rows in order, each clipped into the box.
    EXPECT_EQ(run.f.calls[r], run.f.box.clip(row));
    // Strict < keeps the earliest row on ties, which must match the driver's choice of polish
    // start.
    if (bowl(row) < bowl(V(design.row(best_row).begin(), design.row(best_row).end()))) best_row = r;
  }
  // The polish starts at the best design point and may spend 38 evaluations (and as many
  // gradients) of the 76 units left.
  ASSERT_GT(run.f.calls.size(), 24u);
  EXPECT_EQ(run.f.calls[24], V(design.row(best_row).begin(), design.row(best_row).end()));
  // 38 = (100 - 24) / 2, half of what the design left.
  EXPECT_LE(run.f.calls.size(), 24u + 38u);
  EXPECT_LE(run.ledger.used(), 100u);
  EXPECT_GT(run.ledger.n_grads(), 0u);
  EXPECT_LT(run.ledger.best(), 1e-8);
}

TEST(LowDimensionalPolish, ThePolishGetsHalfOfWhatTheDesignLeft) {
  // d = 3, plan (100, 12, 19, 2, 1) on Rosenbrock: 24 design units leave 76, so the polish of the
  // best row may make h = 38 evaluations. It is still descending there and has backtracked (more
  // evaluations than gradients), so a cap of the 76 units left, or of half the 100 units before
  // the design, would end it elsewhere.
  const LowDimensionalPlan plan{100, 12, 19, 2, 1};
  const std::uint64_t seed = 5;
  Charged run(3, 800, test_objectives::rosenbrock, test_objectives::rosenbrock_grad);
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, seed, 800);

  Charged twin(3, 800, test_objectives::rosenbrock, test_objectives::rosenbrock_grad);
  twin.ledger.set_cap(100);
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(twin.f.box, 24, orvek::halton_skip(seed), seed);
  V best;
  double best_val = kInf;
  for (std::size_t r = 0; r < 24; ++r) {
    // Evaluating through bf charges the twin's ledger, which brings remaining down to 76.
    const V x = twin.f.box.clip(design.row(r));
    const double v = twin.bf.eval(x);
    if (v < best_val) {
      best_val = v;
      best = x;
    }
  }
  ASSERT_EQ(twin.ledger.remaining(), 76u);
  const auto polished = tamsel::methods::local_polish::projected_gradient_polish(twin.bf, twin.bg, best, 38,
                                                                                 1.0, 1e-12);
  // Using all 38 evaluations shows the half-share cap binds, so a different cap would change the
  // logs.
  ASSERT_EQ(polished.n_evals, 38u);
  ASSERT_LT(polished.n_grads, polished.n_evals);
  EXPECT_EQ(run.f.calls, twin.f.calls);
  EXPECT_EQ(run.g.calls, twin.g.calls);
  EXPECT_EQ(run.ledger.cap(), 800u);
}

TEST(LowDimensionalPolish, SpentCeilingStopsTheDesignAndTheCapIsRestored) {
  const LowDimensionalPlan plan{100, 12, 19, 2, 1};
  Charged run(3, 800);
  // Only 10 units below the restore cap: the design stops after 10 rows, nothing is left to polish.
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, 3, 10);
  // A restore cap of 10 is below the plan's 100, so spending halts after 10 design rows.
  EXPECT_EQ(run.f.calls.size(), 10u);
  EXPECT_EQ(run.g.calls.size(), 0u);
  // The cap ends at the restore value given, 10, not at the plan's 100.
  EXPECT_EQ(run.ledger.cap(), 10u);
}

TEST(LowDimensionalPolish, NoFiniteDesignValueMeansNoPolish) {
  const LowDimensionalPlan plan{100, 12, 19, 2, 1};
  Charged run(3, 800, [](const V&) { return kInf; });
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, 3, 800);
  // All 24 design rows are still charged, but with no finite best there is no start for a polish.
  EXPECT_EQ(run.f.calls.size(), 24u);
  EXPECT_EQ(run.g.calls.size(), 0u);
  EXPECT_EQ(run.ledger.cap(), 800u);
}

TEST(LowDimensionalPolish, AShareTooSmallForTheDesignTakesTheMultistartForm) {
  // plan_budget = m + 1 < m + 2: the multistart form, one polish per replicate.
  const LowDimensionalPlan plan{25, 12, 1, 2, 1};
  Charged run(3, 800);
  run_low_dimensional_polish(run.bf, run.bg, run.ledger, plan, 3, 800);
  Charged twin(3, 800);
  twin.ledger.set_cap(25);
  tamsel::methods::local_polish::shifted_qmc_projected_gradient_polish(twin.bf, twin.bg, 12, 1, 4,
                                                                       2, 1.0, 1e-12, 1);
  EXPECT_EQ(run.f.calls, twin.f.calls);
  // Only the call logs and the restored cap are compared; the gradient log isn't checked here.
  EXPECT_EQ(run.ledger.cap(), 800u);
}

TEST(LowDimensionalPolish, APanickingPlanStillRestoresTheCap) {
  Charged run(2, 800);
  EXPECT_PANIC(run_low_dimensional_polish(run.bf, run.bg, run.ledger, LowDimensionalPlan{100, 0, 23, 1, 2},
                                          1, 800),
               "n_starts must be positive");
  EXPECT_EQ(run.ledger.cap(), 800u);
  EXPECT_PANIC(run_low_dimensional_polish(run.bf, run.bg, run.ledger, LowDimensionalPlan{100, 8, 0, 1, 2},
                                          1, 800),
               "max_fevals_per_start must be positive");
  EXPECT_EQ(run.ledger.cap(), 800u);
  // Both panics happen before any evaluation is charged.
  EXPECT_EQ(run.f.calls.size(), 0u);
}

}  // namespace
