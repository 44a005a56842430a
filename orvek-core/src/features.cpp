/*
 * Derives the box geometry in one pass: each width becomes 1.0 unless it is finite and positive,
 * and the widths are summed while the smallest and largest are tracked.
 */
#include "features.hpp"

#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace orvek::features {

BoxGeometry box_geometry(const Bounds& bounds) {
  BoxGeometry g;
  g.dims = bounds.dims;
  if (bounds.dims == 0) return g;
  g.widths.reserve(bounds.dims);
  double sum = 0.0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0.0;
  for (std::size_t k = 0; k < bounds.dims; ++k) {
    const double w = bounds.high[k] - bounds.low[k];
    const double usable = (std::isfinite(w) && w > 0.0) ? w : 1.0;
    g.widths.push_back(usable);
    sum += usable;
    lo = min_num(lo, usable);
    hi = max_num(hi, usable);
  }
  g.mean_width = sum / static_cast<double>(bounds.dims);
  // Widths 2 and 8 give aspect 8 / 2 = 4; every usable width is positive, so lo ends finite and
  // above zero.
  g.aspect = max_num(hi / lo, 1.0);
  return g;
}

}  // namespace orvek::features
