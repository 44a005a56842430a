// The cluster search's basin fingerprint: the descriptor vector by which two cluster states (flat
// vectors of 3n coordinates, point i at 3i, 3i+1, 3i+2) are told to lie in one basin. Sorted pair
// distances and sorted per-point pair energies are invariant to permutation, translation and
// rotation; raw coordinates are invariant to none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/linalg.hpp"
#include "models/bias.hpp"

namespace tamsel::methods::cluster_hopping {

namespace config {
struct Config;
}

enum class FingerprintKind : std::uint8_t {
  SortedPairs = 0,   // the n(n-1)/2 pair distances, ascending
  Coordinates = 1,   // a copy of the state
  PairEnergies = 2,  // the n per-point Lennard-Jones pair energies, ascending
};

// The kind a settings byte selects: 1 raw coordinates, 2 pair energies, any other value sorted
// pair distances.
FingerprintKind fingerprint_kind_from_byte(std::uint8_t kind);

class ClusterFingerprint {
 public:
  ClusterFingerprint(FingerprintKind kind, std::uint64_t n_points) : kind_(kind), n_points_(n_points) {}

  // The fingerprint of a search's settings: kind `fingerprint` over `n_points` points. Every
  // registry and bias of one search is built from it, so all its fingerprints have one kind and
  // one length.
  static ClusterFingerprint for_config(const config::Config& config);

  // A new vector: n(n-1)/2 values (sorted pairs), x.size() values (coordinates) or n values (pair
  // energies; a pair at squared distance r2 > 0 adds 4 (r^-12 - r^-6) to both of its points,
  // coincident points add nothing). Sorted pairs and pair energies panic with an
  // index-out-of-range text when x holds fewer than 3n values and ignore values beyond 3n; NaN
  // values never fail.
  std::vector<double> describe(std::span<const double> x) const;

  FingerprintKind kind() const { return kind_; }
  // The fixed tag of the kind: 0 sorted pairs, 1 coordinates, 2 pair energies.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  std::uint64_t n_points() const { return n_points_; }
  // The length of describe(x) for a state of state_len values (at least 3 n_points for the
  // invariant kinds): n(n-1)/2, state_len or n; saturating for a huge n.
  std::uint64_t length(std::uint64_t state_len) const;

  bool operator==(const ClusterFingerprint&) const = default;

 private:
  FingerprintKind kind_;
  std::uint64_t n_points_;
};

static_assert(bias::Fingerprint<ClusterFingerprint>);

// The Euclidean distance between two fingerprints over their common length (the longer one's
// surplus is ignored): the distance the hop loop and the escape paths compare with the merge
// radius. 0 when either is empty; NaN when a compared entry is NaN.
inline double fingerprint_distance(std::span<const double> a, std::span<const double> b) {
  return orvek::distance_common(a, b);
}

}  // namespace tamsel::methods::cluster_hopping
