// The cluster search's basin fingerprint: the descriptor vector by which two cluster states (flat
// vectors of 3n coordinates, point i at 3i, 3i+1, 3i+2) are told to lie in one basin. Sorted pair
// distances and sorted per-point pair energies are invariant to permutation, translation and
// rotation; raw coordinates are invariant to none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bias.hpp"

namespace tamsel::methods::cluster_hopping {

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

  // A new vector: n(n-1)/2 values (sorted pairs), x.size() values (coordinates) or n values (pair
  // energies; a pair at squared distance r2 > 0 adds 4 (r^-12 - r^-6) to both of its points,
  // coincident points add nothing). Sorted pairs and pair energies panic with an
  // index-out-of-range text when x holds fewer than 3n values and ignore values beyond 3n; NaN
  // values never fail.
  std::vector<double> describe(std::span<const double> x) const;

  FingerprintKind kind() const { return kind_; }
  std::uint64_t n_points() const { return n_points_; }

 private:
  FingerprintKind kind_;
  std::uint64_t n_points_;
};

static_assert(bias::Fingerprint<ClusterFingerprint>);

// The Euclidean distance between two fingerprints over their common length (the longer one's
// surplus is ignored): the distance the hop loop and the escape paths compare with the merge
// radius. 0 when either is empty; NaN when a compared entry is NaN.
double fingerprint_distance(std::span<const double> a, std::span<const double> b);

}  // namespace tamsel::methods::cluster_hopping
