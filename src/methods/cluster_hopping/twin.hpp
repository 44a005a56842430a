// Twin and twist boundaries: finds a well-populated lattice plane of a cluster (a layer of at
// least three points across a bond direction) and either replaces the smaller side by the mirror
// image of the larger one, or turns everything above the plane by 72 degrees about its normal.
// Tolerances scale with the cluster's mean nearest-neighbour spacing. Evaluates no energy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::methods::cluster_hopping::twin {

// cos 72 degrees and sin 72 degrees: the twist turn.
inline constexpr double kCos72 = 0.30901699437494745;
inline constexpr double kSin72 = 0.9510565162951535;

// A plane of points: normal `w` (a unit bond direction), `offset` the mean projection (p - c).w
// of its points about the centroid c, `population` its point count (at least 3).
struct Plane {
  std::array<double, 3> w{};
  double offset = 0.0;
  std::uint64_t population = 0;
};

// Mean over points 0..n-1 of the distance to the nearest other point among them (NaN squared
// distances skipped; a point with no finite neighbour contributes +inf). 0 when n < 2. Panics
// with an index-out-of-range text when x holds fewer than 3n values.
double spacing(std::span<const double> x, std::uint64_t n);

// A new state of x's length: a twin (u < 0.5) or twist boundary across one of the up to eight
// most populated planes of points 0..n-1, or an unchanged copy when n < 4, when there is no plane
// or when the chosen plane has nothing on one side of a twin. Draws, in order, the plane index
// (uniform_below) and u (uniform01); nothing when there is no plane or n < 4. Panics with an
// index-out-of-range text when x holds fewer than 3n values.
std::vector<double> propose(std::span<const double> x, std::uint64_t n, orvek::Rng& rng);

namespace detail {
// Unit bond directions in discovery order: for each point t and each other point i, both in
// index order, (x_i - x_t)/|x_i - x_t| for bonds of length in [1e-9, 1.35 spacing], unless a
// listed direction q has |q.w| > 0.995.
std::vector<std::array<double, 3>> bond_directions(std::span<const double> x, std::size_t n, double spacing);
// Planes of the directions in order: the sorted projections about c cut into layers (a layer
// takes projections at most `tol` above its first); layers of 3 or more, lowest first.
std::vector<Plane> planes(std::span<const double> x, std::size_t n, const std::array<double, 3>& c,
                          const std::vector<std::array<double, 3>>& directions, double tol);
// Replaces the smaller side (beyond +-tol) of the plane by mirror images of the larger side's
// points nearest the plane; the lower side is the source when the sides are equal. Unchanged
// when a side is empty.
std::vector<double> mirror(std::span<const double> x, std::size_t n, const std::array<double, 3>& c,
                           const Plane& plane, double tol);
// Turns the points more than tol above the plane by +72 degrees about the axis through c along w.
std::vector<double> twist(std::span<const double> x, std::size_t n, const std::array<double, 3>& c,
                          const Plane& plane, double tol);
}  // namespace detail

}  // namespace tamsel::methods::cluster_hopping::twin
