// Additive Chebyshev surrogate: a constant plus, for every axis, a Chebyshev series T_1..T_p in that
// axis's scaled coordinate alone, fitted by backfitting (Gauss-Seidel over the axes; Hastie and
// Tibshirani, Generalized Additive Models, 1990) with one ridge-regularised Cholesky factor per
// axis. It serves only to propose points: `sample` draws every coordinate independently from the
// tempered Boltzmann weights of its axis's series on a grid.
//
// Only pilot rows whose coordinates and value are all finite are fitted; when fewer than
// degree + 1 of them remain the surrogate holds no model and `sample` draws uniformly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"
#include "base/column_blocks.hpp"
#include "bounds.hpp"

namespace orvek::additive {

// A fit over n rows of d coordinates holds two n-vectors beside its rows (the residuals and the
// running total), and reads the rows in place with a third (one axis's scaled coordinates); or,
// when held_fit_bytes(d, n) <= kHeldFitBytes, holds every axis's scaled coordinates and fit
// instead of the third, which is faster there. Both give the same bits.
inline constexpr std::uint64_t kHeldFitBytes = std::uint64_t{32} << 20;
std::uint64_t held_fit_bytes(std::uint64_t dims, std::uint64_t rows);  // 16 d n, saturating

// The most a fit of `degree` over `rows` rows of `dims` coordinates holds beside the rows: per
// axis its factor, coefficients and basis means (degree (degree + 2) values and their records);
// over the rows the fitted rows' indices, the residuals, the running total and one axis's scaled
// coordinates; and the held data of a fit small enough to hold them. Saturating.
std::uint64_t fit_bytes(std::uint64_t dims, std::uint64_t rows, std::uint64_t degree);

// T_1(u) .. T_p(u) by the recurrence T_{j+1} = 2u T_j - T_{j-1} with 2u formed as u + u; p = 0
// gives an empty vector.
std::vector<double> cheb_basis(double u, std::size_t p);

// The fitted model is f(x) = intercept + sum_k sum_j coefs[k][j] (T_{j+1}(u_k(x_k)) -
// basis_means[k][j]), with u_k(x) = clamp(2 (x - low_k) / w_k - 1, -1, 1) and w_k = high_k - low_k
// when that is > 0, else 1.
struct AdditiveSurrogate {
  Bounds bounds;       // the box handed to the fit; `sample` draws inside it
  Matrix coefs;        // d x p: row k holds axis k's coefficients of T_1 .. T_p
  Matrix basis_means;  // d x p: row k holds the means of T_1 .. T_p over the fitted rows
  double intercept = 0.0;     // the mean of the fitted values (0 when no row was fitted)
  std::size_t degree = 1;     // p, at least 1
  std::size_t n_fitted = 0;   // pilot rows the fit used: those with finite coordinates and value
  bool has_model = false;     // false: too few finite rows (or a non-finite solution); uniform draws

  // fit_backfit with 12 sweeps.
  static AdditiveSurrogate fit(const Matrix& x, std::span<const double> y, Bounds bounds,
                               std::size_t degree);

  // fit with the points and values read in place from `table`, whose rows hold bounds.dims
  // coordinates followed by the value. Panics as fit_backfit does, with "table rows must hold the
  // point and its value" (an equality assertion) when the rows have another width.
  // held_limit: as fit_backfit's.
  static AdditiveSurrogate fit(const ColumnBlocks& table, Bounds bounds, std::size_t degree,
                               std::uint64_t held_limit = kHeldFitBytes);

  // x holds one pilot point per row (n x d), y one value per row. Panics, before any work and in
  // this order: "degree must be at least 1"; "x rows must match y length" and "x cols must match
  // bounds dims" (equality assertions); "need at least degree+1 pilot points" when n <= degree.
  // A sweep count of 0 performs one sweep.
  // A fit whose held_fit_bytes exceed held_limit reads the rows in place (the same bits).
  static AdditiveSurrogate fit_backfit(const Matrix& x, std::span<const double> y, Bounds bounds,
                                       std::size_t degree, std::size_t sweeps,
                                       std::uint64_t held_limit = kHeldFitBytes);

  // n proposals (n x d). Per axis, in axis order: the series on a grid of max(grid_m, 2) points
  // gives energies E; each point draws a uniform U1 to pick a grid cell with probability
  // proportional to exp(-(E - E_min) / T) (T = max(temperature, 1e-12), NaN as 1e-12, weights
  // floored at exp(-700)) and a uniform U2 to jitter within the cell, then clamps into
  // [low_k, high_k]: 2n draws. An axis without finite energies or weights, or a surrogate without a
  // model, draws x = U w + low_k: n draws. The clamp panics "clamp with crossed or NaN limits" on an
  // axis with low_k > high_k or a NaN bound that takes the weighted path.
  Matrix sample(std::size_t n, std::size_t grid_m, Rng& rng, double temperature) const;

  // The first min(keep, n) rows of sample(n, grid_m, rng, temperature), with rng advanced exactly
  // as that call advances it (the draws of the dropped rows are taken and discarded), for callers
  // that can use only a head of the proposals. Only kept rows are clamped.
  Matrix sample_head(std::size_t n, std::size_t keep, std::size_t grid_m, Rng& rng,
                     double temperature) const;

  // Rows first .. first + count - 1 of sample(n, grid_m, rng, temperature) (cut at n), with rng
  // advanced exactly as that call advances it; the other rows' draws are skipped in the stream,
  // not drawn. A caller that copies the generator before the call can draw a large sample block
  // by block, holding one block at a time. Only returned rows are clamped.
  Matrix sample_block(std::size_t n, std::size_t first, std::size_t count, std::size_t grid_m,
                      Rng& rng, double temperature) const;

  // The fitted model at x (length d); the constant `intercept` without a model.
  double predict(std::span<const double> x) const;
};

}  // namespace orvek::additive
