/*
 * Computes the three basin fingerprints of a cluster state. ClusterFingerprint holds only a kind
 * and a point count. describe dispatches on the kind to a plain copy, the local pair_energies, or
 * bias::SortedPairs, and length gives the size of that result without computing it.
 */
#include "methods/cluster_hopping/fingerprint.hpp"

#include <algorithm>
#include <cmath>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "methods/cluster_hopping/config.hpp"

namespace tamsel::methods::cluster_hopping {

namespace {

// Per-point sums of the unit Lennard-Jones pair energy, ascending.
std::vector<double> pair_energies(std::span<const double> x, std::uint64_t n_points) {
  // The saturating product stops a huge n from wrapping to a small need. An x that is too short
  // panics through ensure_index on the last index needed.
  const std::uint64_t need = orvek::sat_mul(3, n_points);
  if (need > x.size()) orvek::ensure_index(need - 1, x.size());
  const std::size_t n = static_cast<std::size_t>(n_points);
  std::vector<double> e(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = x[3 * i] - x[3 * j];
      const double dy = x[3 * i + 1] - x[3 * j + 1];
      const double dz = x[3 * i + 2] - x[3 * j + 2];
      const double s = dx * dx + dy * dy + dz * dz;
      if (s <= 0.0) continue;  // coincident points: no infinite energy; a NaN s passes on
      // u is r^-6 taken from the squared distance, so p = 4(r^-12 - r^-6). At r = 1 the pair adds
      // 0; at r = 2^(1/6) it adds -1.
      const double u = 1.0 / (s * s * s);
      const double p = 4.0 * (u * u - u);
      e[i] += p;
      e[j] += p;
    }
  }
  // Sorting makes the result independent of point order.
  std::stable_sort(e.begin(), e.end(), orvek::total_less);
  return e;
}

}  // namespace

FingerprintKind fingerprint_kind_from_byte(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return FingerprintKind::Coordinates;
    case 2:
      return FingerprintKind::PairEnergies;
    default:
      return FingerprintKind::SortedPairs;
  }
}

ClusterFingerprint ClusterFingerprint::for_config(const config::Config& config) {
  return ClusterFingerprint(config.fingerprint, config.n_points);
}

std::uint64_t ClusterFingerprint::length(std::uint64_t state_len) const {
  switch (kind_) {
    case FingerprintKind::Coordinates:
      return state_len;
    case FingerprintKind::PairEnergies:
      return n_points_;
    case FingerprintKind::SortedPairs:
      break;
  }
  if (n_points_ < 2) return 0;
  // n(n-1)/2 without overflow in the product: halve the even factor first.
  const std::uint64_t a = n_points_ % 2 == 0 ? n_points_ / 2 : n_points_;
  const std::uint64_t b = n_points_ % 2 == 0 ? n_points_ - 1 : (n_points_ - 1) / 2;
  return orvek::sat_mul(a, b);
}

std::vector<double> ClusterFingerprint::describe(std::span<const double> x) const {
  switch (kind_) {
    case FingerprintKind::Coordinates:
      return std::vector<double>(x.begin(), x.end());
    case FingerprintKind::PairEnergies:
      return pair_energies(x, n_points_);
    case FingerprintKind::SortedPairs:
      break;
  }
  return bias::SortedPairs{n_points_}.describe(x);
}

}  // namespace tamsel::methods::cluster_hopping
