// The portfolio's low-dimensional polish: with a gradient and fewer than five dimensions, a share of
// the budget goes to a quasi-random multistart with gradient polish before (or just after) the
// first pass over the arms. One replicate runs the replicated shifted-QMC multistart polish; two or
// more evaluate one shifted Halton design and polish its best point with what the share has left.
// Everything is charged through the run's budget-charging objective and gradient; the result is the
// ledger's incumbent.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "gradient.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/cap_scope.hpp"
#include "methods/portfolio/ledger.hpp"
#include "objective.hpp"
#include "pointset.hpp"

namespace tamsel::methods::portfolio {

// The scheduler's plan (all counts in budget units or points).
struct LowDimensionalPlan {
  std::uint64_t plan_budget = 0;           // units the routine may spend
  std::uint64_t n_starts = 0;              // design points per replicate
  std::uint64_t max_fevals_per_start = 0;  // evaluation cap of each polish (multistart form)
  std::uint64_t n_replicates = 0;          // replicates of the design
  std::uint64_t top_k = 0;                 // starts polished per replicate (multistart form)
};

// Caps the ledger at min(restore_cap, used + plan_budget) (saturating), then, with
// skip = halton_skip(seed) and m = n_starts * n_replicates:
// - design-and-polish form, when m does not overflow, n_replicates >= 2 and plan_budget >= m + 2:
//   the m rows of the shifted Halton design (that skip, shift seed `seed`) over the objective's box
//   are clipped and evaluated in order while used < cap; the first strictly least finite value
//   wins; a winner is polished (step0 1, grad_tol 1e-12) with max_fevals = remaining / 2 when
//   that is at least 1;
// - multistart form otherwise: shifted_qmc_projected_gradient_polish with the plan's counts,
//   seed = skip, step0 1, grad_tol 1e-12.
// The ledger's cap is restore_cap on return, and also when a driver panics (the multistart's
// "n_starts must be positive", "max_fevals_per_start must be positive", "n_replicates must be
// positive" for a plan the scheduler would not build). No draws of any caller's generator.
template <orvek::Objective F, orvek::Gradient G>
void run_low_dimensional_polish(const F& objective, const G& gradient, BudgetLedger& ledger,
                                const LowDimensionalPlan& plan, std::uint64_t seed,
                                std::uint64_t restore_cap) {
  ledger.set_cap(share_cap(ledger, plan.plan_budget, restore_cap));
  CapScope restore(ledger, restore_cap);
  const std::uint64_t skip = orvek::halton_skip(seed);

  const bool overflow =
      plan.n_starts != 0 && plan.n_replicates > std::numeric_limits<std::uint64_t>::max() / plan.n_starts;
  const std::uint64_t m = overflow ? 0 : plan.n_starts * plan.n_replicates;
  const bool design_form = !overflow && plan.n_replicates >= 2 && plan.plan_budget >= 2 &&
                           plan.plan_budget - 2 >= m;

  if (!design_form) {
    local_polish::shifted_qmc_projected_gradient_polish(objective, gradient, plan.n_starts,
                                                        plan.max_fevals_per_start, skip,
                                                        plan.n_replicates, 1.0, 1e-12, plan.top_k);
    return;
  }

  const orvek::Bounds box = objective.bounds().clone();
  // No more rows than units left can be evaluated, and a row does not depend on how many are made,
  // so the design is cut to the ceiling.
  const std::uint64_t left = ledger.remaining();
  const std::uint64_t rows = m < left ? m : left;
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(box, static_cast<std::size_t>(rows), skip, seed);
  double best = std::numeric_limits<double>::infinity();
  std::optional<std::vector<double>> best_x;
  for (std::size_t r = 0; r < design.rows() && ledger.used() < ledger.cap(); ++r) {
    std::vector<double> x = box.clip(design.row(r));
    const double v = objective.eval(x);
    if (std::isfinite(v) && v < best) {
      best = v;
      best_x = std::move(x);
    }
  }
  const std::uint64_t h = ledger.remaining() / 2;
  if (best_x && h >= 1)
    local_polish::projected_gradient_polish(objective, gradient, *best_x, h, 1.0, 1e-12);
}

}  // namespace tamsel::methods::portfolio
