/*
 * Builds the random start cluster by rejection sampling in a ball, produces the panic text for a
 * start that cannot be placed, and tests quench results for finite values and, with species, a
 * minimum pair distance. Each candidate is checked against every point accepted before it, so
 * points come out in acceptance order.
 */
#include "methods/cluster_hopping/start.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping {
namespace {

// Euclidean distance from point i of x to the three coordinates at p, which may point into x
// itself.
double distance(std::span<const double> x, std::size_t i, const double* p) {
  const double dx = x[3 * i] - p[0];
  const double dy = x[3 * i + 1] - p[1];
  const double dz = x[3 * i + 2] - p[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

std::vector<double> random_cluster_in_radius(std::uint64_t n, orvek::Rng& rng, double radius,
                                             double min_dist) {
  std::vector<double> out;
  if (n == 0) return out;
  // No more points than attempts can be placed, so a huge n never sizes the buffer.
  out.reserve(3 * static_cast<std::size_t>(n < kStartAttempts ? n : kStartAttempts));
  std::uint64_t placed = 0;
  for (std::uint64_t attempt = 0; attempt < kStartAttempts && placed < n; ++attempt) {
    double z[3];
    for (double& c : z) c = orvek::box_muller_cos(rng, 1e-12);
    const double u7 = orvek::uniform01(rng);
    // Dividing three normal draws by their length gives a direction uniform on the sphere; the
    // 1e-12 floor keeps a near-zero draw from dividing by zero.
    const double norm = orvek::max_num(std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]), 1e-12);
    // The cube root spreads points evenly by volume: u = 0.125 gives r = radius / 2, and one
    // eighth of the ball lies inside that radius.
    const double r = radius * std::cbrt(u7);
    const double p[3] = {r * (z[0] / norm), r * (z[1] / norm), r * (z[2] / norm)};
    bool accept = true;
    for (std::size_t i = 0; i < placed && accept; ++i) accept = distance(out, i, p) >= min_dist;
    // A rejected attempt still uses its draws, so the rng position does not depend on which
    // attempts succeed.
    if (!accept) continue;
    out.insert(out.end(), p, p + 3);
    ++placed;
  }
  return out;
}

std::string start_failure_text(std::uint64_t n, double radius, double min_dist) {
  return "the random start cluster could not place " + std::to_string(n) + " points at least " +
         orvek::format_message(min_dist) + " apart within radius " + orvek::format_message(radius) +
         " in " + std::to_string(kStartAttempts) + " attempts";
}

void ensure_start_capacity(std::uint64_t n, double radius, double min_dist) {
  // Each attempt places at most one point, so no n above kStartAttempts can ever be placed.
  if (n > kStartAttempts) orvek::panic(start_failure_text(n, radius, min_dist));
}

bool quench_is_sane(bool species_present, std::span<const double> x, double energy) {
  const double threshold = species_present ? 0.35 : 0.0;
  if (!std::isfinite(energy) || !orvek::all_finite(x)) return false;
  // Distances of finite coordinates are never NaN, so without species every pair passes.
  if (!species_present) return true;
  const std::size_t n = x.size() / 3;
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) least = orvek::min_num(least, distance(x, j, &x[3 * i]));
  return least >= threshold;
}

}  // namespace tamsel::methods::cluster_hopping
