// The portfolio's local arms, each one pull of the local-polish and QMC multistart routines from a
// different start: explore scans the whole box with a QMC design (multistart polish with a
// gradient, QMC-seeded generalized SA without) and registers the result as a basin; shift polishes
// from the best archived point; hop makes one basin-hopping step (Wales and Doye, J. Phys. Chem. A,
// 1997) from a hop point it keeps across pulls; tr_poll polls a shifted-QMC trust region around the
// incumbent. Every evaluation and gradient is charged through the pull's wrappers, so the ledger's
// ceiling bounds each arm whatever limit it hands the routine; the routines' records are dropped.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "engine/movekernel.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms_common.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Explore.
inline constexpr std::uint64_t kExploreMinStarts = 4;    // design points of the gradient branch
inline constexpr std::uint64_t kExploreMinPolish = 4;    // units the polish needs after the design
inline constexpr std::uint64_t kExploreMinGsaSlice = 8;  // below this the gradient-free branch idles
inline constexpr double kExploreGradTol = 1e-8;
inline constexpr double kExploreTInit = 1.0;
inline constexpr double kExploreQv = 2.62;
inline constexpr double kExploreQa = 1.7;

// Shift.
inline constexpr double kShiftGradTol = 1e-12;

// Hop.
inline constexpr std::uint64_t kHopMinRemaining = 4;  // below this a pull makes no hop
inline constexpr double kHopGradTol = 1e-8;
inline constexpr double kHopGrow = 1.3;
inline constexpr double kHopShrink = 0.75;
inline constexpr double kHopMaxStep = 1.0;
inline constexpr double kHopMinStep = 1e-4;
inline constexpr double kHopMinTemperature = 1e-9;

// Trust-region poll.
inline constexpr std::uint64_t kPollMinSlice = 8;
inline constexpr std::uint64_t kPollLevels = 3;

// What one explore pull runs.
struct ExplorePlan {
  enum class Kind { Nothing, MultistartPolish, GsaSearch };
  Kind kind = Kind::Nothing;
  std::uint64_t n_starts = 0;          // multistart: design points
  std::uint64_t fevals_per_start = 0;  // multistart: evaluation limit of the one polish
  std::uint64_t n_chains = 0;          // GSA search: chains
};

// With a gradient: n_starts = max(slice / 3, 4) and, when rest = slice - n_starts is at least 4, a
// multistart whose best start is polished with rest / 2 evaluations. Otherwise, for a slice of 8 or
// more, a GSA search with min(max(slice / 8, 2), 4 max(dim, 1)) chains; nothing below that.
inline ExplorePlan explore_plan(std::uint64_t slice, std::size_t dim, bool has_gradient) {
  ExplorePlan plan;
  if (has_gradient) {
    const std::uint64_t n_starts = slice / 3 > kExploreMinStarts ? slice / 3 : kExploreMinStarts;
    const std::uint64_t rest = orvek::sat_sub(slice, n_starts);
    if (rest >= kExploreMinPolish) {
      plan.kind = ExplorePlan::Kind::MultistartPolish;
      plan.n_starts = n_starts;
      plan.fevals_per_start = rest / 2;
      return plan;
    }
  }
  if (slice < kExploreMinGsaSlice) return plan;
  const std::uint64_t per_slice = slice / 8 > 2 ? slice / 8 : 2;
  const std::uint64_t per_dim = orvek::sat_mul(4, dim > 0 ? dim : 1);
  plan.kind = ExplorePlan::Kind::GsaSearch;
  plan.n_chains = per_slice < per_dim ? per_slice : per_dim;
  return plan;
}

// The hop polish's evaluation limit: max(slice - 2, 4) when the probe favours hopping (slice - 2
// taken as 0 below 2), else slice / 2.
inline std::uint64_t hop_polish_limit(std::uint64_t slice, bool probe_favours_hop) {
  if (!probe_favours_hop) return slice / 2;
  const std::uint64_t s = orvek::sat_sub(slice, 2);
  return s > 4 ? s : 4;
}

// The hop's Metropolis temperature: T0 ln 2 / ln(pulls + 2), at least 1e-9; T0 on the first pull.
inline double hop_temperature(double t0, std::uint64_t pulls) {
  const double l = std::log(static_cast<double>(pulls) + 2.0);
  return orvek::max_num(t0 * kLn2 / l, kHopMinTemperature);
}

}  // namespace detail

// Explore (arm 0): a QMC multistart polish (seed = call seed, step0 1, grad_tol 1e-8, only the best
// start polished) or a QMC-seeded GSA search (max_evals = slice, seed = call seed, t_init 1,
// q_v 2.62, q_a 1.7), as detail::explore_plan says; the run's best point and value are then
// registered in states.basins (a non-finite best registers nothing). Draws nothing from ctx.rng.
// The multistart makes its design a block at a time, so its memory does not follow the budget.
template <orvek::Objective F, class G>
void run_explore_arm(const ArmContext<F, G>& ctx) {
  using detail::ExplorePlan;
  const orvek::Bounds& bounds = ctx.call.bounds;
  const ExplorePlan plan = detail::explore_plan(ctx.slice, bounds.dims, ctx.gradient != nullptr);
  local_polish::QmcPolishResult found;
  switch (plan.kind) {
    case ExplorePlan::Kind::Nothing:
      return;
    case ExplorePlan::Kind::MultistartPolish:
      found = local_polish::qmc_projected_gradient_polish(
          ctx.objective, *ctx.gradient, plan.n_starts, plan.fevals_per_start, ctx.call.seed,
          detail::kPolishStep0, detail::kExploreGradTol, 1);
      break;
    case ExplorePlan::Kind::GsaSearch:
      found = local_polish::qmc_gsa_global_search(ctx.objective, ctx.slice, ctx.call.seed,
                                                  plan.n_chains, detail::kExploreTInit,
                                                  detail::kExploreQv, detail::kExploreQa);
      break;
  }
  ctx.states.basins.register_point(found.best_pos, found.best_val, bounds);
}

// Shift (arm 1): with a gradient and a finite archived value, one projected-gradient polish from the
// elite archived point (max_fevals = max(slice / 2, 2), step0 1, grad_tol 1e-12). Keeps nothing.
template <orvek::Objective F, class G>
void run_shift_arm(const ArmContext<F, G>& ctx) {
  if (ctx.gradient == nullptr) return;
  const std::optional<std::vector<double>> anchor = elite_archive_anchor(ctx.ledger, ctx.call.bounds);
  if (!anchor) return;
  const std::uint64_t max_fevals = ctx.slice / 2 > 2 ? ctx.slice / 2 : 2;
  local_polish::projected_gradient_polish(ctx.objective, *ctx.gradient, *anchor, max_fevals,
                                          detail::kPolishStep0, detail::kShiftGradTol);
}

// Trust-region poll (arm 6): for a slice of 8 or more, a three-level shifted-QMC poll of `slice`
// evaluations around the incumbent (seed = call seed, default radius, even split per level).
template <orvek::Objective F, class G>
void run_tr_poll_arm(const ArmContext<F, G>& ctx) {
  if (ctx.slice < detail::kPollMinSlice) return;
  local_polish::qmc_trust_region_poll(ctx.objective, ctx.ledger.incumbent(ctx.call.bounds), ctx.slice,
                                      ctx.call.seed, 0.0, detail::kPollLevels, 0);
}

// Hop (arm 2): with a gradient, one basin-hopping step from the hop point kept in states.hop
// (created on the first pull, starting at the incumbent): a Gaussian kick of `step` box widths per
// axis (one normal of ctx.rng per axis, in order; a width that is not positive counts as 1, one
// beyond the doubles as the largest double), mirrored into the box (movekernel::reflect_step for a
// kick beyond the doubles), polished (step0 1, grad_tol 1e-8, detail::hop_polish_limit), then
// accepted when strictly below the reference value min(value, ledger best) or by Metropolis at
// detail::hop_temperature (one more uniform when the difference is positive and finite). An
// accept moves the point to the polished one and grows `step` by 1.3 (at most 1); a reject
// (a non-finite polish value included) shrinks it by 0.75 (at least 1e-4). With fewer than 4 units
// left no kick is made and nothing is drawn. Every pull with a gradient stores the point and the
// reference value and counts one pull.
template <orvek::Objective F, class G>
void run_hop_arm(const ArmContext<F, G>& ctx) {
  if (ctx.gradient == nullptr) return;
  const orvek::Bounds& bounds = ctx.call.bounds;
  HopState& hop = ctx.states.hop ? *ctx.states.hop : ctx.states.hop.emplace();

  std::vector<double> x = hop.point ? *hop.point : ctx.ledger.incumbent(bounds);
  double reference = orvek::min_num(hop.value, ctx.ledger.best());
  const double t0 = archive_temp0(ctx.ledger);

  if (ctx.ledger.remaining() >= detail::kHopMinRemaining) {
    // Kick.
    std::vector<double> y = x;
    for (std::size_t i = 0; i < y.size(); ++i) {
      orvek::ensure_index(i, bounds.dims);
      const double lo = bounds.low[i], hi = bounds.high[i];
      // A width beyond the doubles counts as the largest double, and a kick beyond them is
      // mirrored as the value it stands for.
      const double w = orvek::finite_width(lo, hi);
      const double scale = w > 0.0 ? w : 1.0;
      const double z = orvek::standard_normal(ctx.rng);
      y[i] = movekernel::step_within_doubles(y[i] + z * scale * hop.step, y[i], scale * hop.step,
                                             z, bounds, i);
    }
    y = movekernel::reflect_into_box(y, bounds);

    // Polish the kicked point.
    const local_polish::PolishResult polished = local_polish::projected_gradient_polish(
        ctx.objective, *ctx.gradient, y, detail::hop_polish_limit(ctx.slice, ctx.states.probe_favours_hop),
        detail::kPolishStep0, detail::kHopGradTol);

    // Accept or reject.
    const double f_new = polished.best_val;
    bool accept = false;
    if (std::isfinite(f_new)) {
      accept = f_new < reference ||
               metropolis(ctx.rng, energy_delta(f_new, reference), detail::hop_temperature(t0, hop.pulls));
    }
    if (accept) {
      x = polished.best_pos;
      reference = f_new;
      hop.step = orvek::min_num(detail::kHopGrow * hop.step, detail::kHopMaxStep);
    } else {
      hop.step = orvek::max_num(detail::kHopShrink * hop.step, detail::kHopMinStep);
    }
  }

  hop.point = std::move(x);
  hop.value = reference;
  hop.pulls = orvek::sat_add(hop.pulls, 1);
}

}  // namespace tamsel::methods::portfolio
