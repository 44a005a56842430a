// The random start cluster of a search and the sanity test applied to every quench result.
// Cluster states are flat vectors, point i at coordinates 3i, 3i+1, 3i+2.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::methods::cluster_hopping {

// Attempts of one random start cluster; each places at most one point.
inline constexpr std::uint64_t kStartAttempts = 20000;

// Places up to n points in the ball of `radius` by rejection: a candidate is kept when its
// distance to every point placed so far is at least min_dist (a NaN distance rejects it). At most
// 20000 attempts in all; each draws seven uniforms (three Box-Muller normals for the direction,
// one for the radius as radius * cbrt(u)), so the generator's position depends only on the number
// of attempts. Returns the placed points in placement order: fewer than 3n coordinates when the
// attempts run out, nothing (and no draws) for n = 0.
std::vector<double> random_cluster_in_radius(std::uint64_t n, orvek::Rng& rng, double radius,
                                             double min_dist);

// A quench result is sane when its energy and every coordinate are finite and no two of the
// floor(len / 3) points are closer than 0.35 with species labels (0 without them, so then only
// finiteness is tested).
// The text of the panic that ends a search whose random start cluster cannot place n points: a
// short start state never reaches the objective.
std::string start_failure_text(std::uint64_t n, double radius, double min_dist);

// Panics with start_failure_text when n exceeds kStartAttempts, so that a caller can refuse such
// an n before it allocates anything of its size.
void ensure_start_capacity(std::uint64_t n, double radius, double min_dist);

bool quench_is_sane(bool species_present, std::span<const double> x, double energy);

}  // namespace tamsel::methods::cluster_hopping
