// The reduced arm of the portfolio ("reduced"): a generalized-SA search in the four-dimensional
// affine slice of the box through the incumbent spanned by an active subspace, the directions
// along which a few sampled gradients vary most (after Constantine, Dow and Wang, SIAM J. Sci.
// Comput. 2014). The basis comes from a subspace iteration on the gradients' outer-product sum,
// which is never formed. Gradients and evaluations are charged to the ledger; nothing persists
// between pulls.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "objective.hpp"
#include "pointset.hpp"
#include "reduced.hpp"

namespace tamsel::methods::portfolio {

inline constexpr std::size_t kReducedDim = 4;

// A (d, 4) row-major basis from 30 subspace iterations on C = sum g g^T over the first `count`
// gradients: Z = C Q, then modified Gram-Schmidt over the columns in order, a column whose norm is
// at most 1e-300 being refilled with fresh draws (row by row) and left unnormalised. The start Q
// and every refill draw from one xorshift64* sequence seeded with seed | 1, each draw
// ((s * 0x2545F4914F6CDD1D) >> 11) * 2^-53 - 0.5. Pure. Panics "gradient count exceeds the
// gradients given" when count > gradients.size(), and with the equality assertion "gradient length
// must match the dimension" (the gradient's length, d) for a used gradient of another length.
orvek::Matrix active_subspace_basis(std::span<const std::vector<double>> gradients,
                                    std::size_t count, std::size_t d, std::uint64_t seed);

namespace detail {

inline constexpr std::size_t kReducedMinDim = 9;
inline constexpr std::uint64_t kReducedMinGradients = 2;
inline constexpr std::uint64_t kReducedMaxGradients = 8;
inline constexpr std::uint64_t kReducedMinSearch = 8;      // units the search needs
inline constexpr std::uint64_t kReducedUnitsPerChain = 8;
inline constexpr std::uint64_t kReducedMinChains = 2;
inline constexpr std::uint64_t kReducedMaxChains = 16;
inline constexpr double kReducedBoxSlack = 1e-9;
inline constexpr double kReducedMaxRadius = 0x1.fffffffffffffp+1021;  // the largest double / 4
inline constexpr double kReducedTInit = 1.0;
inline constexpr double kReducedQv = 2.62;
inline constexpr double kReducedQa = 1.7;

// Gradients sampled: min(max(floor(slice / 2), 2), 8).
std::uint64_t reduced_gradient_count(std::uint64_t slice);

// Chains of the search with `rem` units: min(max(floor(rem / 8), 2), 16).
std::uint64_t reduced_chain_count(std::uint64_t rem);

// The reduced box [-r, r]^4, slack 1e-9, with r half the box diagonal over the usable widths:
// 0.5 * sqrt(sum_sq_diff(d, low, high)), formed over the largest width where the squares
// overflow, and at most kReducedMaxRadius (a quarter of the largest double), so that a point's
// move B z, four terms of at most r each, stays within the doubles.
orvek::Bounds reduced_box(const orvek::Bounds& bounds);

// A gradient is usable when it has d entries, all finite.
bool usable_gradient(std::span<const double> g, std::size_t d);

}  // namespace detail

// Reduced arm. Nothing without a gradient or below dimension 9. Otherwise: the gradients at
// detail::reduced_gradient_count(slice) rows of the shifted Halton design (skip seed + 1, shift
// seed; the pull is abandoned when the ledger is spent before a gradient), the usable ones kept;
// with at least two, the active-subspace basis (seeded with the call seed) and qmc_gsa_global_search
// over the reduced objective at the incumbent with rem = slice - usable units when rem >= 8.
template <orvek::Objective F, class G>
void run_reduced_arm(const ArmContext<F, G>& ctx);

// ---------------------------------------------------------------------------------------------

template <orvek::Objective F, class G>
void run_reduced_arm(const ArmContext<F, G>& ctx) {
  const orvek::Bounds& bounds = ctx.call.bounds;
  const std::size_t d = bounds.dims;
  if (ctx.gradient == nullptr || d < detail::kReducedMinDim) return;
  const std::uint64_t seed = ctx.call.seed;

  // 1. Gradients at the design points.
  const std::uint64_t n = detail::reduced_gradient_count(ctx.slice);
  const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
      bounds, static_cast<std::size_t>(n), orvek::halton_skip(seed), seed);
  std::vector<std::vector<double>> usable;
  usable.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < design.rows(); ++i) {
    if (ctx.ledger.used() >= ctx.ledger.cap()) return;
    std::vector<double> g = ctx.gradient->grad(design.row(i));
    if (detail::usable_gradient(g, d)) usable.push_back(std::move(g));
  }
  if (usable.size() < detail::kReducedMinGradients) return;

  // 2. The slice through the incumbent.
  orvek::Matrix basis = active_subspace_basis(usable, usable.size(), d, seed);
  using Inner = orvek::reduced::InnerRef<BudgetedObjective<F>>;
  const orvek::reduced::ReducedObjective<Inner> reduced(
      Inner(ctx.objective), ctx.ledger.incumbent(bounds), std::move(basis),
      detail::reduced_box(bounds));

  // 3. The search with what the gradients left (dropped gradients are not refunded).
  const std::uint64_t rem = orvek::sat_sub(ctx.slice, usable.size());
  if (rem < detail::kReducedMinSearch) return;
  local_polish::qmc_gsa_global_search(reduced, rem, seed, detail::reduced_chain_count(rem),
                                      detail::kReducedTInit, detail::kReducedQv,
                                      detail::kReducedQa);
}

}  // namespace tamsel::methods::portfolio
