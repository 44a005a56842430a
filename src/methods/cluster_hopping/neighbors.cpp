/*
 * Builds the neighbour table in one pass over unordered pairs, adding each close pair to both rows
 * together.
 */
#include "methods/cluster_hopping/neighbors.hpp"

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping::neighbors {

NeighborTable NeighborTable::build(std::span<const double> x, std::size_t n, double cutoff) {
  // Checks that index 3n−1 exists before any indexing. sat_mul keeps 3n from wrapping, and n = 0
  // skips the check because 0 − 1 would underflow.
  if (n > 0) orvek::ensure_index(orvek::sat_mul(3, n) - 1, x.size());
  NeighborTable table;
  table.cutoff_sq = cutoff * cutoff;
  table.lists.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* a = &x[3 * i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const double* b = &x[3 * j];
      const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      // Rows below i were appended while their own rows ran, so each list stays ascending.
      if (d2 < table.cutoff_sq) {
        table.lists[i].push_back(j);
        table.lists[j].push_back(i);
      }
    }
  }
  return table;
}

}  // namespace tamsel::methods::cluster_hopping::neighbors
