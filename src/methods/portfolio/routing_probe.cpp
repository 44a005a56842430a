/*
 * Computes the pure part of the multimodality probe. It keeps and sorts the finite polished
 * values, bounds the finite raw values, and counts distinct minima under a tolerance scaled to the
 * values' size and spread.
 */
#include "methods/portfolio/routing_probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::routing_probe {

std::uint64_t count_distinct_minima(std::span<const double> ascending, double tol) {
  std::uint64_t count = 0;
  double anchor = 0.0;
  for (double v : ascending) {
    // Example: ascending {1.0, 1.005, 1.02, 1.025} with tol 0.01. Anchor 1.0 covers 1.005, then
    // 1.02 starts a second minimum that also covers 1.025, so the count is 2.
    if (count == 0 || v - anchor > tol) {
      anchor = v;
      ++count;
    }
  }
  return count;
}

std::optional<MultimodalityReport> summarise(std::span<const double> raw_values,
                                             std::span<const double> polished_values) {
  std::vector<double> polished;
  for (double v : polished_values)
    if (std::isfinite(v)) polished.push_back(v);
  if (polished.size() < 2) return std::nullopt;
  // Every value is finite here, so the plain order is total.
  std::stable_sort(polished.begin(), polished.end());

  MultimodalityReport r;
  r.raw_min = std::numeric_limits<double>::infinity();
  r.raw_max = -std::numeric_limits<double>::infinity();
  for (double v : raw_values) {
    if (!std::isfinite(v)) continue;
    r.raw_min = orvek::min_num(r.raw_min, v);
    r.raw_max = orvek::max_num(r.raw_max, v);
  }
  const double best = polished.front();
  // With no finite raw value |raw_max - best| is +inf, and so is tol: one minimum.
  const double tol =
      0.01 * orvek::max_num(1.0, orvek::max_num(std::fabs(r.raw_max - best), std::fabs(best)));
  r.n_minima = count_distinct_minima(polished, tol);
  r.best_polished = best;
  r.polished_values = std::move(polished);
  return r;
}

}  // namespace tamsel::methods::portfolio::routing_probe
