// Template construction: proposes whole new clusters grown from structure templates (lattice
// seeding) and picks, among `width` constructions, the one a Bayesian linear screen rates best
// by an optimistic score, mean − κ·variance, with κ swept over [0, 2) across the candidates of one
// proposal. The hop loop teaches the screen with each quenched proposal's features and energy
// change. Evaluates nothing and charges nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "models/screen.hpp"

namespace tamsel::methods::cluster_hopping::construct {

// Features of a candidate: intercept 1, the keep fraction drawn for it, the mean coordination of
// its points, the variance of the coordination, the fraction of points with coordination 12 or
// more, and the radial mismatch against the current cluster.
inline constexpr std::size_t kFeatures = 6;
using Features = std::array<double, kFeatures>;

struct Proposal {
  std::vector<double> state;  // 3n coordinates, or a copy of x when no construction was possible
  Features features{};
};

struct Constructor {
  screen::Screen screen;           // rates the candidates; only asked for predictions here
  std::size_t width = 1;           // candidates built per proposal; at least 1
  std::uint64_t proposals = 0;     // proposals made so far
  std::uint64_t observations = 0;  // observations fed to the screen (counted by the hop loop)

  // The hop loop's constructor: a screen over the six features (12 observations before it decides,
  // exploration floor 0.1, threshold 0.5), max(1, width) candidates per proposal, zero counters.
  static Constructor for_search(std::size_t width);

  // Builds `width` candidates of n points around x and returns the one of lowest score (the
  // earliest on a tie; a candidate without a prediction scores −inf), with its features. Counts
  // the proposal first, whatever follows. Draws one uniform, then per candidate a template index
  // below 5, a keep fraction and the draws of `lattice::candidate_keeping`. Panics "width is at
  // least one" when width is 0.
  Proposal propose(std::span<const double> x, std::size_t n, orvek::Rng& rng);
};

// Distances of the points of x from their centroid, ascending; empty for fewer than 3 values.
std::vector<double> sorted_radii(std::span<const double> x);

// The six features of candidate c, built with keep fraction `keep`, against the current cluster x.
Features candidate_features(std::span<const double> c, std::span<const double> x, double keep);

}  // namespace tamsel::methods::cluster_hopping::construct
