/*
 * Builds the surrogate's feature row from the cluster's pairwise distances and feeds it to the
 * evaluation screen. features_with_gradient makes two passes over all unordered pairs. The first
 * finds each point's nearest-neighbour distance, and the second counts pairs closer than 1.2 times
 * the mean of those distances. observe_full and predict_full build the same row, so learnt and
 * predicted drops rest on identical features.
 */
#include "models/delayed.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::delayed {

namespace {

double distance(std::span<const double> p, std::size_t i, std::size_t j) {
  const double dx = p[3 * i] - p[3 * j];
  const double dy = p[3 * i + 1] - p[3 * j + 1];
  const double dz = p[3 * i + 2] - p[3 * j + 2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

Features features_with_gradient(std::span<const double> points, std::size_t n, double energy,
                                double g) {
  // With one or no point there is no pair, so the row is fixed.
  if (n <= 1) return {1.0, energy, 0.0, 0.0, 0.0, g, g * g, 0.0, 0.0, 0.0};
  const std::uint64_t needed = orvek::sat_mul(n, 3);
  if (points.size() < needed) orvek::ensure_index(needed - 1, points.size());

  // A point with a NaN coordinate keeps r = +inf, which makes the mean (and the row) non-finite.
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  // Each unordered pair is measured once and updates both of its points.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = distance(points, i, j);
      if (d < nearest[i]) nearest[i] = d;
      if (d < nearest[j]) nearest[j] = d;
    }
  const double nf = static_cast<double>(n);
  double sum = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (double r : nearest) {
    sum += r;
    if (r < smallest) smallest = r;
  }
  const double mean = sum / nf;
  // For points at x = 0, 1 and 3, nearest is 1, 1, 2, the mean is 4/3 and the cutoff is 1.6; only
  // the pair (0,1) falls under it, giving a coordination of 2/3 and smallest/mean = 0.75.
  const double cutoff = 1.2 * mean;
  std::uint64_t pairs = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (distance(points, i, j) < cutoff) pairs += 2;  // (i, j) and (j, i)
  return {1.0,  energy, static_cast<double>(pairs) / nf, smallest / orvek::max_num(mean, 1e-12),
          mean, g,      g * g,
          0.0,  0.0,    0.0};
}

Surrogate::Surrogate(std::size_t n_min)
    : screen(kFeatureCount, n_min, 0.0, 0.5), min_obs(n_min) {}

void Surrogate::observe_full(std::span<const double> points, std::size_t n, double energy, double g,
                             double quenched) {
  // The target is the drop, and predict_full adds it back onto energy.
  const double y = quenched - energy;
  if (!std::isfinite(energy) || !std::isfinite(y)) return;
  screen.observe(features_with_gradient(points, n, energy, g), y);
}

std::pair<bool, double> Surrogate::predict_full(std::span<const double> points, std::size_t n,
                                                double energy, double g, double max_sd) const {
  const Features x = features_with_gradient(points, n, energy, g);
  // The features are built first, so a short point list panics even before min_obs is reached.
  if (screen.count < min_obs) return {false, energy};
  const auto p = screen.predict(x);
  // The negated comparison also rejects a NaN max_sd.
  if (!p || !std::isfinite(p->variance) || !(std::sqrt(p->variance) <= max_sd))
    return {false, energy};
  return {true, energy + p->mean};
}

}  // namespace tamsel::delayed
