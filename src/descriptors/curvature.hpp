// Curvature of the energy around a cluster state along directions that change its shape: an
// orthonormal basis of the six rigid-body motions and its projection, Ritz pairs of a Lanczos
// tridiagonal matrix, and two matrix-free Lanczos analyses (Lanczos, J. Res. NBS 1950, with full
// re-orthogonalisation) whose Hessian-vector products are central differences of two gradients.
// The softest directions come from a second run on the shifted operator sigma*I - H. Every
// gradient comes from the caller's gradient source, which charges the search's ledger; the
// analyses are deterministic for a given state and gradient and keep nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "models/spectral.hpp"

namespace tamsel::curvature {

// The gradient at a point (one entry per coordinate), or nothing once the ledger refuses the
// unit. The cluster search binds its gradient callback and ledger into one of these; every call
// is one charged unit.
using GradientSource = std::function<std::optional<std::vector<double>>(std::span<const double>)>;

// Orthonormal basis (to rounding) of the rigid-body motions of the state x: the three
// translations, then the rotations about the x, y and z axes through the centroid, each kept when
// it survives two Gram-Schmidt passes against the earlier ones with a length above
// 1e-7 * (largest raw length). Six vectors for a general state, five for points on one line,
// three for a single point, none when x has fewer than 3 values. Entries beyond the last whole
// point are 0. Never fails.
std::vector<std::vector<double>> rigid_basis(std::span<const double> x);

// Removes from v, in place, its component along each basis vector in turn (each dot product on v
// as already reduced). Panics with an index failure when a basis vector is shorter than v.
void project_rigid_with(std::span<double> v, const std::vector<std::vector<double>>& basis);

// Ritz values (ascending) and coefficient vectors (column j for value j) of the symmetric
// tridiagonal matrix with diagonal alpha and off-diagonal beta (its first k - 1 values, k the
// length of alpha). Nothing when alpha holds fewer than 2 values. Panics with an index failure
// when beta is too short, and with the eigen-solver's NaN text when a Ritz value is NaN.
using RitzPairs = spectral::EigenDecomposition;
std::optional<RitzPairs> ritz(std::span<const double> alpha, std::span<const double> beta);

// The softest non-rigid directions of a state and their curvature estimates.
struct SoftSubspace {
  std::vector<double> curvatures;          // ascending: the softest first; negative off a minimum
  std::vector<std::vector<double>> modes;  // unit vectors with no rigid component, one per curvature
  std::uint64_t grad_evals = 0;            // gradients spent: 2 per Hessian-vector product
};

// Up to k soft modes of the Hessian at x (read only), from two Lanczos runs of at most m steps
// each with finite-difference step h: the first estimates the largest curvature lambda_max, the
// second runs on sigma*I - H with sigma = 1.05 * lambda_max + 1 and gives at most min(k, K - 1)
// modes from its K Ritz pairs. Nothing, without a gradient, when k = 0, m < 2 or x has fewer than
// 6 values; nothing when the start vector is rigid, a run makes fewer than 2 steps, no mode
// survives the rigid projection, the gradient source refuses a request (the units charged stay
// charged) or a Hessian-vector product is not finite (a gradient with an infinite entry), so no
// request is made at a point that is not finite. Panics with an index failure when a gradient is
// shorter than x, and with the eigen-solver's NaN text when a Ritz value is NaN.
std::optional<SoftSubspace> soft_subspace(std::span<const double> x, const GradientSource& grad, std::uint64_t m,
                                          std::uint64_t k, double h);

// The softest non-rigid direction of a state with its two lowest curvatures.
struct CurvatureFeatures {
  std::vector<double> mode;      // unit vector with no rigid component: the softest direction
  double lambda1 = 0.0;          // curvature estimate of `mode`, the lowest
  double lambda2 = 0.0;          // the second-lowest curvature estimate
  double gap = 0.0;              // lambda2 - lambda1, never negative
  double participation = 0.0;    // 1/n (one point moves) .. 1 (all move equally); 0 when undefined
  std::uint64_t grad_evals = 0;  // gradients spent: 2 per Hessian-vector product
};

// The same two Lanczos runs as `soft_subspace`, keeping only the top Ritz pair of the second run
// and the pair below it. `attempts` grows by one just before every request to the gradient
// source, whether or not the request is granted. Nothing, with no request made, when x has fewer
// than 6 values or m < 2; nothing in the other cases of `soft_subspace`. Panics as it does.
std::optional<CurvatureFeatures> curvature_features(std::span<const double> x, std::uint64_t& attempts,
                                                    const GradientSource& grad, std::uint64_t m, double h);

namespace detail {
// The fixed Lanczos start vector before its rigid projection: entry i is (i mod 7) - 2.5.
std::vector<double> lanczos_start(std::size_t dim);
// Participation ratio of a unit vector over its whole points: with w_a the squared length of
// point a's three entries, 1 / (n * sum of w_a^2); 0 when that sum is 0 or NaN.
double participation(std::span<const double> mode);
}  // namespace detail

}  // namespace tamsel::curvature
