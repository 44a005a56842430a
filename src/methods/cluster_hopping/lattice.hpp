// Lattice seeding: turns a structural motif into a whole candidate cluster. The best-coordinated
// points of the current cluster are kept as seeds, a lattice is grown around them from the
// neighbour offsets of a structure template (or of the cluster's own best-coordinated point), the
// lattice is peeled back to the wanted size by removing its least-coordinated sites, and the result
// is rotated at random, rescaled to the cluster's length scale and jittered. Evaluates nothing.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/structure.hpp"

namespace tamsel::methods::cluster_hopping::lattice {

// Mean over the points of the distance to the nearest other point (NaN distances skipped; a point
// with none left contributes +inf). 1.0 when x holds fewer than two points.
double nearest_neighbour_scale(std::span<const double> x);

// The motif read from the cluster itself: for the first point t with the strictly largest number of
// other points within 1.35·s of it, the offsets (x_i - x_t)/s of those points, in index order.
// Empty when x holds no point.
std::vector<structure::Vec3> observed_offsets(std::span<const double> x, double s);

// The seeds of a candidate: the points of x centred on their centroid and divided by s, ordered by
// the number of other points within 1.2 (in those units, beyond 1e-9) descending, ties in index
// order; the first `kept` of them, or the origin alone when kept is 0. Panics "cannot keep more
// points than the cluster holds" when kept exceeds the point count of x.
std::vector<structure::Vec3> seed_sites(std::span<const double> x, double s, std::size_t kept);

// A candidate of n points (3n coordinates) grown from `motif` around the round(n·keep_fraction)
// best-coordinated points of x (at most the point count of x; keep_fraction is clamped into [0, 1],
// NaN counting as 0). The candidate is centred near the origin, not at x's centroid. Returns an
// unchanged copy of x when no candidate can be built: n = 0, the motif "other", "observed" on fewer
// than two points, a lattice that cannot reach n sites, or a length scale of x that is not a finite
// positive number (coincident points, non-finite coordinates). Draws three uniforms for the peeling
// centre, three for the rotation and one per output coordinate for the jitter, in that order.
std::vector<double> candidate_keeping(structure::Template motif, std::span<const double> x,
                                      std::size_t n, orvek::Rng& rng, double keep_fraction);

}  // namespace tamsel::methods::cluster_hopping::lattice
