// The box of every problem: lower and upper bounds per coordinate and the slack used by
// containment tests. Only the two lengths are checked; order and finiteness are checked by the
// callers that need them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/rng.hpp"

namespace orvek {

struct Bounds {
  std::vector<double> low;
  std::vector<double> high;
  double slack = 0.0;
  std::size_t dims = 0;

  Bounds() = default;
  // Panics "low and high have different shapes" (left: low's length, right: high's) when the
  // lengths differ.
  Bounds(std::vector<double> low, std::vector<double> high, double slack);

  // Coordinate-wise max(x_i, low_i) then min(., high_i), NaN-ignoring; as long as x. A point
  // longer than the box ends in an index panic.
  std::vector<double> clip(std::span<const double> x) const;

  // low_i - slack <= x_i <= high_i + slack on every coordinate of x (NaN gives false).
  bool contains(std::span<const double> x) const;

  Bounds clone() const { return *this; }

  // One uniform point of the box: one 64-bit draw per coordinate, in coordinate order. Panics
  // "low < high required for Uniform sampling" on an empty, NaN or infinite range; a range of
  // finite bounds whose width overflows is scaled without overflow.
  std::vector<double> sample_uniform(Rng& rng) const;
};

}  // namespace orvek
