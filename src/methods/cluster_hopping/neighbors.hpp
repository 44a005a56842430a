// Neighbour table of a cluster state: for every point, the other points closer than a cutoff.
// One pass over all pairs, no cell lists: the clusters are small. The hop loop walks it to find
// the connected groups of points (molecules).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tamsel::methods::cluster_hopping::neighbors {

struct NeighborTable {
  // lists[i]: every j != i with |x_i - x_j|^2 < cutoff_sq, ascending. Symmetric: j is in lists[i]
  // exactly when i is in lists[j].
  std::vector<std::vector<std::size_t>> lists;
  double cutoff_sq = 0.0;  // the square of the cutoff the table was built with

  // Table of the first n points of x (point i at 3i, 3i+1, 3i+2). Only cutoff^2 is used, so a
  // negative cutoff acts as its absolute value; a NaN distance or cutoff never makes neighbours.
  // Panics with an index-out-of-range text when x holds fewer than 3n values.
  static NeighborTable build(std::span<const double> x, std::size_t n, double cutoff);
};

}  // namespace tamsel::methods::cluster_hopping::neighbors
