/*
 * Out-of-line pilot helpers: a uniform point of the box, drawn with one uniform per coordinate
 * from the caller's generator, and the gle arm's local box. The local box uses the fitted pilot's
 * best point, sigma and log_t0_sd to narrow each axis of the bounds around a centre.
 */
#include "methods/portfolio/pilot_runs.hpp"

#include <cmath>
#include <utility>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio {

std::vector<double> uniform_box_draw(const orvek::Bounds& box, orvek::Rng& rng) {
  std::vector<double> x(box.dims);
  for (std::size_t k = 0; k < box.dims; ++k)
    x[k] = orvek::unit_lerp(orvek::uniform01(rng), box.low[k], box.high[k],
                            orvek::max_num(box.high[k] - box.low[k], 0.0));
  return x;
}

orvek::Bounds bayesian_gle_local_bounds(const orvek::Bounds& bounds,
                                        const std::optional<PilotFit>& pilot,
                                        std::span<const double> incumbent) {
  if (!pilot.has_value()) return bounds.clone();
  bool use_pilot = pilot->best_x.size() == bounds.dims;
  // Any non-finite coordinate makes the pilot's point unusable, so the incumbent becomes the
  // centre.
  for (double v : pilot->best_x) use_pilot = use_pilot && std::isfinite(v);
  const std::vector<double> centre =
      bounds.clip(use_pilot ? std::span<const double>(pilot->best_x) : incumbent);

  const double n = static_cast<double>(bounds.dims > 0 ? bounds.dims : 1);
  // Example: 4 dimensions, mean width 10, sigma 0.5 and log_t0_sd 0 give r = 2 * 1 * 0.5 * 1 = 1.
  const double r = std::sqrt(n) * (detail::step_unit(bounds) * std::fabs(pilot->laplace.sigma)) *
                   orvek::max_num(std::exp(pilot->laplace.log_t0_sd), 1.0);
  const bool r_usable = r > 0.0 && std::isfinite(r);

  std::vector<double> low = bounds.low, high = bounds.high;
  for (std::size_t k = 0; k < bounds.dims; ++k) {
    // A width beyond the doubles counts as the largest double, so that axis gets its local
    // interval too; centre -+ h beyond the doubles lies beyond the bound and is cut to it.
    const double w = orvek::finite_width(bounds.low[k], bounds.high[k]);
    if (!(w > 0.0 && std::isfinite(w))) continue;
    orvek::ensure_index(k, centre.size());
    // With w = 10 and r = 1, h = min(max(1, 0.2), 5) = 1; an unusable r falls back to half the
    // width.
    const double h = r_usable ? orvek::min_num(orvek::max_num(r, 0.02 * w), 0.5 * w) : 0.5 * w;
    const double lo = orvek::max_num(bounds.low[k], centre[k] - h);
    const double hi = orvek::min_num(bounds.high[k], centre[k] + h);
    // An axis skipped here keeps the original limits copied above.
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo) continue;
    low[k] = lo;
    high[k] = hi;
  }
  return orvek::Bounds(std::move(low), std::move(high), bounds.slack);
}

}  // namespace tamsel::methods::portfolio
