// The closing phase of a portfolio run: what the main loop leaves goes to local refinement of the
// incumbent, in a fixed sequence. A mirror sweep tries, coordinate by coordinate, the incumbent's
// image through the box centre (dim up to 16); with a gradient two bounded projected-gradient
// polishes and a compass search with shrinking steps follow; a dual-style local search spends the
// rest. Every unit is charged to the run's ledger and every improvement reaches the result through
// the ledger's incumbent.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/numeric.hpp"
#include "engine/movekernel.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/cap_scope.hpp"
#include "methods/portfolio/dual_local_search.hpp"
#include "methods/portfolio/portfolio_run.hpp"

namespace tamsel::methods::portfolio {

// The mirror image of coordinate x through the centre of [lo, hi], stretched by 5 % and clamped
// into the interval: min(hi, max(lo, m + (x - m) * -1.05)) with m the midpoint.
inline double mirror_candidate(double x, double lo, double hi) {
  const double m = orvek::midpoint(lo, hi);
  return orvek::min_num(hi, orvek::max_num(lo, m + (x - m) * -1.05));
}

// (2 * rem) / 3 without the product overflowing.
inline std::uint64_t two_thirds(std::uint64_t rem) { return (rem / 3) * 2 + (rem % 3) * 2 / 3; }

// When 1 <= dim <= 16 and at least dim units are left: from the incumbent and the ledger's best,
// for each coordinate in order while the ceiling allows, one charged evaluation of the point with
// that coordinate replaced by its mirror_candidate (skipped when not finite); a strictly lower
// finite value moves the point, so later coordinates start from it.
template <orvek::Objective F, orvek::Gradient G>
void mirror_sweep(PortfolioRun<F, G>& run) {
  const std::size_t d = run.dim;
  if (d < 1 || d > 16 || run.rem() < d) return;
  std::vector<double> x = run.ledger.incumbent(run.bounds);
  double f = run.ledger.best();
  for (std::size_t i = 0; i < d && run.ledger.used() < run.ledger.cap(); ++i) {
    const double y = mirror_candidate(x[i], run.bounds.low[i], run.bounds.high[i]);
    if (!std::isfinite(y)) continue;
    std::vector<double> c = x;
    c[i] = y;
    const double v = run.charged.eval(c);
    if (std::isfinite(v) && v < f) {
      x = std::move(c);
      f = v;
    }
  }
}

// Compass search from the incumbent (one charged evaluation of it first; a non-finite value ends
// the search). Up to 12 sweeps, each while at least 2 * max(dim, 1) units are left: per coordinate
// (while 2 units are left) the step h = max(s * max(width, |x_i| + 1), (|x_i| + 1) * 2^-49) (a
// width beyond the doubles counting as the largest double) is
// tried downward then upward, clamped into the box; a candidate that the clamp leaves within 2^-52 of
// x_i costs nothing, and one whose unit the ledger refuses is dropped. Each candidate is charged
// by hand and the user's objective is called directly at its reflection into the box, then
// recorded; a strictly lower finite value moves the point. s starts at 1e-4 and shrinks tenfold
// after a sweep without improvement.
template <orvek::Objective F, orvek::Gradient G>
void compass_search(PortfolioRun<F, G>& run) {
  const orvek::Bounds& box = run.bounds;
  std::vector<double> x = run.ledger.incumbent(box);
  double f = run.charged.eval(x);
  if (!std::isfinite(f)) return;
  const std::uint64_t need = 2 * static_cast<std::uint64_t>(run.dim > 0 ? run.dim : 1);
  constexpr double kFloor = 0x1.0p-49;
  constexpr double kEps = 0x1.0p-52;
  double s = 1e-4;
  for (int sweep = 0; sweep < 12 && run.rem() >= need; ++sweep) {
    bool improved = false;
    for (std::size_t i = 0; i < run.dim; ++i) {
      if (run.rem() < 2) break;
      const double lo = box.low[i], hi = box.high[i];
      const double scale = std::fabs(x[i]) + 1.0;
      // A width beyond the doubles counts as the largest double; the step, at most 1e-4 of it,
      // then stays finite, and a candidate beyond the doubles is clamped onto the bound it passed.
      const double h = orvek::max_num(
          s * orvek::max_num(std::fabs(orvek::finite_width(lo, hi)), scale), scale * kFloor);
      for (const double direction : {-1.0, 1.0}) {
        if (run.ledger.used() >= run.ledger.cap()) break;
        const double y = orvek::min_num(hi, orvek::max_num(lo, x[i] + direction * h));
        if (std::fabs(y - x[i]) <= kEps) continue;
        if (!run.ledger.try_charge(1)) continue;
        run.ledger.add_evals(1);
        std::vector<double> c = x;
        c[i] = y;
        const std::vector<double> reflected = movekernel::reflect_into_box(c, box);
        const double v = run.objective.eval(reflected);
        run.ledger.record(reflected, v, box);
        if (std::isfinite(v) && v < f) {
          x = std::move(c);
          f = v;
          improved = true;
        }
      }
    }
    if (!improved) s *= 0.1;
  }
}

// The phase, from a ceiling at the budget: the mirror sweep; with a gradient the first polish
// (rem >= 4: min(rem, max(2 rem / 3, 16)) units, max_fevals half of them, step0 1, grad_tol
// 1e-14), the second (rem >= 16: min(rem, max(rem / 2, 12)) units, max_fevals max(half, 1), step0
// 0.01, grad_tol 0), each from the incumbent as it stands, the compass search (rem >= 4) and a
// dual-style search with everything left (rem >= 32); without a gradient a dual-style search with
// everything left (rem >= 8). The ceiling is at the budget again at the end.
template <orvek::Objective F, orvek::Gradient G>
void closing_phase(PortfolioRun<F, G>& run) {
  run.ledger.set_cap(run.budget);
  mirror_sweep(run);
  if (!run.has_gradient()) {
    if (run.rem() >= 8)
      dual_style_local_search(run.charged, run.charged_grad(), run.ledger, run.bounds, run.rng,
                              run.rem(), run.budget);
    return;
  }
  if (const std::uint64_t rem = run.rem(); rem >= 4) {
    const std::uint64_t allot =
        std::min<std::uint64_t>(rem, std::max<std::uint64_t>(two_thirds(rem), 16));
    const std::vector<double> x0 = run.ledger.incumbent(run.bounds);
    run.cap_at(allot);
    CapScope restore(run.ledger, run.budget);
    local_polish::projected_gradient_polish(run.charged, *run.charged_grad(), x0, allot / 2, 1.0,
                                            1e-14);
  }
  if (const std::uint64_t rem = run.rem(); rem >= 16) {
    const std::uint64_t allot = std::min<std::uint64_t>(rem, std::max<std::uint64_t>(rem / 2, 12));
    const std::vector<double> x0 = run.ledger.incumbent(run.bounds);
    run.cap_at(allot);
    CapScope restore(run.ledger, run.budget);
    local_polish::projected_gradient_polish(run.charged, *run.charged_grad(), x0,
                                            std::max<std::uint64_t>(allot / 2, 1), 0.01, 0.0);
  }
  if (run.rem() >= 4) compass_search(run);
  if (const std::uint64_t rem = run.rem(); rem >= 32)
    dual_style_local_search(run.charged, run.charged_grad(), run.ledger, run.bounds, run.rng, rem,
                            run.budget);
}

}  // namespace tamsel::methods::portfolio
