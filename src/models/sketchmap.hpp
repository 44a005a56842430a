// Sketch-map embedding of a few landmark points of a d-dimensional box into the plane: planar
// positions whose sigmoid-transformed distances match sigmoid-transformed input distances (Ceriotti,
// Tribello and Parrinello, PNAS 2011), from a classical-scaling start (Jacobi eigenpairs) and a fixed
// number of gradient steps on the stress. Out-of-sample points are placed against the fixed
// landmarks, and the map can be linearised around the landmarks' mean into a (d, 2) projector with a
// planar box, the collective variable of the portfolio's metadynamics arm. No randomness, no state.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::sketchmap {

// The switching function s(r) = 1 − (1 + k·(r/σ)^a)^(−b/a) with k = 2^(a/b) − 1: s(0) = 0, s(σ) = 1/2,
// rising towards 1. No validity test of its own; callers decide where it applies.
double switching(double r, double sigma, double a, double b);

// A map linearised around mu: a point x goes to (x − mu)·projector, a planar point; low and high
// bound the proposed planar box (low[c] < high[c] whenever the map's inputs are finite).
struct LinearProjector {
  orvek::Matrix projector;     // (d, 2): row k is the planar change per unit step of coordinate k
  std::vector<double> mu;      // d values: the landmarks' mean
  std::array<double, 2> low{};
  std::array<double, 2> high{};
};

// A fitted map: the landmarks, their planar coordinates and the two sigmoids. A plain record; `fit`
// makes the only consistent ones (n >= 3 landmarks, d >= 1, coordinates (n, 2) with zero column
// means, equal sigmas, exponents (4, 2) in high and (2, 2) in low dimension).
struct SketchMap2d {
  orvek::Matrix landmarks;  // (n, d): one landmark per row
  orvek::Matrix coords;     // (n, 2): planar position of each landmark
  double sigma_high = 1.0;  // switching distance of the input-space sigmoid
  double sigma_low = 1.0;   // switching distance of the planar sigmoid
  double a_high = 4.0, b_high = 2.0;
  double a_low = 2.0, b_low = 2.0;

  // Fits n landmarks (rows of `landmarks`): σ = the upper median of the positive finite pairwise
  // distances (at least 1e-9; 1.0 when there are none); targets F = s_high of each positive finite
  // distance (0 otherwise); a classical-scaling start, column c = √max(λ_c, 0)·v_c for the two
  // largest eigenpairs of the doubly centred −½F² (Jacobi, at most 64 sweeps); then n_iter
  // gradient steps of size max(step, 1e-8) (NaN counts as 1e-8) on Σ_{i<j} (s_low(‖Y_i − Y_j‖) − F_ij)²,
  // re-centring after each. None when n < 3 or d = 0.
  static std::optional<SketchMap2d> fit(const orvek::Matrix& landmarks, std::size_t n_iter, double step);

  // Places x (d values) against the fixed landmarks: starts at the planar position of the nearest
  // landmark and takes n_iter gradient steps of size 0.05·max(sigma_low, 1e-6) on the point's stress.
  // Panics "projected point does not match the landmark dimension" (lengths of x, then d) for a point
  // of another length, and with an index-out-of-range text when `coords` has fewer rows than
  // `landmarks` (at least one) or fewer than two columns.
  std::array<double, 2> project(std::span<const double> x, std::size_t n_iter) const;

  // The linear map around the landmarks' mean mu by central differences of `project` (20 steps at mu,
  // 12 steps at mu ± h·e_k, h = max(eps, 1e-8), NaN counting as 1e-8): 2d + 1 projections. The box
  // is each planar column's range over `coords` (NaN ignored) widened by 0.15·max(range, 0.001) on
  // both sides, or [base − 1, base + 1] around the projection of mu when that range is empty or not
  // finite. Panics as `project` does.
  LinearProjector linearize_projector(double eps) const;
};

// Indices of min(n, k) well-spread points by farthest-point sampling: index 0 first, then each time
// the point whose smallest distance to those chosen is largest (ties to the lowest index; a NaN
// distance never wins). Distances use the coordinates two points have in common. Empty when n = 0 or
// k = 0.
std::vector<std::size_t> farthest_point_landmarks(std::span<const std::vector<double>> points,
                                                  std::size_t k);

// The same over n points that the caller holds: distances(q, fn) calls fn(i, d) for every point
// i in order 0 .. n - 1, with d the distance of point i to point q as farthest_point_landmarks
// measures it. Holds one distance per point.
template <class Distances>
std::vector<std::size_t> farthest_point_landmarks_by(std::size_t n, std::size_t k,
                                                     Distances&& distances) {
  std::vector<std::size_t> chosen;
  if (n == 0 || k == 0) return chosen;
  const std::size_t want = n < k ? n : k;
  chosen.reserve(want);
  chosen.push_back(0);
  std::vector<bool> taken(n, false);
  taken[0] = true;
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  while (chosen.size() < want) {
    distances(chosen.back(), [&nearest](std::size_t i, double d) {
      if (nearest[i] > d) nearest[i] = d;
    });
    double best = -1.0;
    std::size_t pick = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      if (nearest[i] > best) {
        best = nearest[i];
        pick = i;
      }
    }
    taken[pick] = true;
    chosen.push_back(pick);
  }
  return chosen;
}

// Subtracts its mean from column 0 and from column 1 of y (further columns untouched); nothing with
// no rows. Panics with an index-out-of-range text when y has fewer than two columns.
void center_rows_2d(orvek::Matrix& y);

}  // namespace tamsel::sketchmap
