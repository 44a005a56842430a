// Move kernels over cluster states: a flat vector of 3n coordinates, point i at 3i, 3i+1, 3i+2.
// Symmetrise pulls points toward a rotated copy of the cluster (building approximate rotational
// symmetry), ShellRotate turns the outer half about a random axis through the centroid and
// SurfaceRelocate moves the least-coordinated point onto a sphere around the centroid. Each
// `propose` leaves its input unchanged, ignores the temperature and returns a new vector of the
// input's length; every draw comes from the caller's generator and precedes any write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::cluster_kernels {

// Draws: the axis normals (three per attempt, redrawn until their norm exceeds 1e-12), one integer
// in [0, orders.size()), one uniform. With n < 2 or no orders: an unchanged copy and no draws.
// A state shorter than 3n panics with an index-out-of-range text before any draw.
struct Symmetrise {
  std::vector<std::uint64_t> orders;  // rotation orders to choose from; 0 counts as 1
  std::uint64_t n = 0;                // point count
  double capture = 0.0;  // a point moves only when its nearest image is strictly closer than this

  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temperature) const;
};

// Draws: the axis normals, then one uniform angle in [0.3, pi). The points whose distance from the
// centroid exceeds the upper median radius (or is NaN) turn. With n < 2: a copy and no draws.
struct ShellRotate {
  std::uint64_t n = 0;  // point count

  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temperature) const;
};

// Draws: the direction normals, then one uniform radius factor in [0.85, 1.05) of the largest
// distance of the other points from the centroid. The point with the fewest neighbours strictly
// within `cutoff` (lowest index on ties) moves. With n < 2: a copy and no draws.
struct SurfaceRelocate {
  std::uint64_t n = 0;  // point count
  double cutoff = 0.0;  // neighbour distance for the coordination count

  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temperature) const;
};

}  // namespace tamsel::cluster_kernels
