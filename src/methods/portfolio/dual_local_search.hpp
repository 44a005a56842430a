// The portfolio's dual-style local search: a short series of bounded projected-gradient polishes
// from the incumbent and from further starts, each under its own ledger ceiling. Spread style (a
// gradient and a mean box width of at least 50) takes the further starts from a shifted Halton
// design over the whole box; perturbation style takes Gaussian perturbations of the incumbent as it
// stands when each start is made. Without a gradient the polishes use central differences charged
// to the same budget. All work goes through the budget-charging objective; the result is the
// ledger's incumbent.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/cap_scope.hpp"
#include "methods/portfolio/ledger.hpp"
#include "methods/portfolio/arms.hpp"
#include "objective.hpp"
#include "pointset.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Below this an allotment or a start of the dual-style search is not worth a polish.
inline constexpr std::uint64_t kDualMinUnits = 8;
// Mean width from which the dual-style search counts the box as wide.
inline constexpr double kDualWideBox = 50.0;

// Number of starts: with a gradient 12 / 8 / 5 in a wide box (dim >= 20 / >= 10 / below) and
// 6 / 5 otherwise (dim >= 20 / below); 3 without one.
inline std::uint64_t dual_start_count(bool has_gradient, double mean_width, std::size_t dim) {
  if (!has_gradient) return 3;
  if (mean_width >= kDualWideBox) return dim >= 20 ? 12 : (dim >= 10 ? 8 : 5);
  return dim >= 20 ? 6 : 5;
}

template <orvek::Objective F, orvek::Gradient G>
void run_dual_style(const BudgetedObjective<F>& objective, const G& gradient, bool has_gradient,
                    BudgetLedger& ledger, const orvek::Bounds& bounds, orvek::Rng& rng,
                    std::uint64_t allot, std::uint64_t restore_cap) {
  const std::uint64_t a = allot < ledger.remaining() ? allot : ledger.remaining();
  if (a < kDualMinUnits) return;

  const double width = mean_usable_width(bounds);
  const std::size_t dim = bounds.dims;
  const std::uint64_t g = dual_start_count(has_gradient, width, dim);
  const std::uint64_t floor = has_gradient ? 8 : 24;
  const std::uint64_t p = a / g > floor ? a / g : floor;

  const std::vector<double> x0 = ledger.incumbent(bounds);
  // Both draws are taken in either style, so the run's generator advances alike.
  const std::uint64_t skip = orvek::halton_skip(rng.next_u64());
  const std::uint64_t shift_seed = rng.next_u64();
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(bounds, g - 1, skip, shift_seed);

  const bool spread = has_gradient && width >= kDualWideBox;
  const std::uint64_t per_start = has_gradient ? p / 2 : (p > 16 ? p : 16);
  const double sigma = (width >= kDualWideBox ? 0.25 : 0.12) /
                       std::sqrt(static_cast<double>(dim > 0 ? dim : 1));

  for (std::uint64_t i = 0; i < g; ++i) {
    const std::uint64_t r = ledger.remaining();
    if (r < kDualMinUnits) break;

    std::vector<double> start;
    if (i == 0) {
      start = x0;
    } else if (spread) {
      start = bounds.clip(design.row(static_cast<std::size_t>(i - 1)));
    } else {
      start = ledger.incumbent(bounds);
      for (std::size_t j = 0; j < start.size(); ++j) {
        // A width beyond the doubles counts as the largest double, and a move beyond them is
        // formed scaled before the clamp.
        const double w =
            orvek::max_num(std::fabs(orvek::finite_width(bounds.low[j], bounds.high[j])), 1e-12);
        const double z = orvek::standard_normal(rng);
        start[j] = orvek::clamp_checked(orvek::saturating_sum_of_product(start[j], w * sigma, z),
                                        bounds.low[j], bounds.high[j]);
      }
    }

    const std::uint64_t f_units = r < per_start ? r : per_start;
    ledger.set_cap(share_cap(ledger, f_units, restore_cap));
    CapScope restore(ledger, restore_cap);
    local_polish::projected_gradient_polish(objective, gradient, start, f_units, 0.1, 1e-12);
  }
}

}  // namespace detail

// Spends at most allot units (and no more than the ledger has left): nothing when that is below 8
// (and then no draw is taken). g starts: with a gradient 12 / 8 / 5 (mean width >= 50; dim >= 20 /
// >= 10 / below) or 6 / 5 (narrower; dim >= 20 / below), without one 3; p = max(a / g, 8) with a
// gradient and max(a / 3, 24) without. Two 64-bit draws of `rng` seed a shifted Halton design of
// g - 1 rows (skip halton_skip(first draw), shift seed the second). Start 0 is the incumbent;
// later starts are the clipped design rows (spread style) or the current incumbent moved by
// w_j * sigma * z per coordinate (w_j the width, the largest double where it overflows; the move
// formed by orvek::saturating_sum_of_product), z a standard normal draw of `rng`, clamped into the
// box, sigma =
// 0.25 / sqrt(dim) in a wide box and 0.12 / sqrt(dim) otherwise (perturbation style). Each start
// runs while at least 8 units remain, as one projected-gradient polish (step0 0.1, grad_tol 1e-12)
// of F = min(remaining, C) evaluations under the ceiling min(restore_cap, used + F), C = p / 2 with
// a gradient and max(p, 16) without; the ceiling is set back to restore_cap after each polish (also
// when it panics). `gradient` is the run's charged gradient or null; without one the polishes use
// a BudgetedFiniteDiffGradient (rel_step 1e-5) over `objective`.
template <orvek::Objective F, orvek::Gradient G>
void dual_style_local_search(const BudgetedObjective<F>& objective, const G* gradient,
                             BudgetLedger& ledger, const orvek::Bounds& bounds, orvek::Rng& rng,
                             std::uint64_t allot, std::uint64_t restore_cap) {
  if (gradient != nullptr) {
    detail::run_dual_style(objective, *gradient, true, ledger, bounds, rng, allot, restore_cap);
  } else {
    const BudgetedFiniteDiffGradient<F> fd(objective, 1e-5);
    detail::run_dual_style(objective, fd, false, ledger, bounds, rng, allot, restore_cap);
  }
}

// The same without a gradient.
template <orvek::Objective F>
void dual_style_local_search(const BudgetedObjective<F>& objective, std::nullptr_t,
                             BudgetLedger& ledger, const orvek::Bounds& bounds, orvek::Rng& rng,
                             std::uint64_t allot, std::uint64_t restore_cap) {
  dual_style_local_search(objective, static_cast<const BudgetedFiniteDiffGradient<F>*>(nullptr),
                          ledger, bounds, rng, allot, restore_cap);
}

}  // namespace tamsel::methods::portfolio
