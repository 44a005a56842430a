// The opening phases of a portfolio run, fixed plans that spend part of the budget where the
// problem's class makes the outcome predictable, before Thompson sampling takes over:
// - the probe step (WideBox with a gradient and a mean width below 50): a multimodality probe that
//   may move the run to another regime and sets the multimodal and hop flags;
// - the low-dimensional plan (a gradient, dim < 5): a three-unit centre probe decides whether the
//   low-dimensional polish runs at once or after the main loop's first pass;
// - the DerivativeFree warm-up ("auto"): de, gsa and explore get fixed slices;
// - the WideBox plans ("auto"): a fixed explore / gsa / de split and a dual-style local search on
//   very wide boxes, a single dual-style search on narrower ones with a gradient.
// Every unit is charged to the run's ledger, and every step leaves the ceiling at the budget.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/cap_scope.hpp"
#include "methods/portfolio/dual_local_search.hpp"
#include "methods/portfolio/low_dim_polish.hpp"
#include "methods/portfolio/portfolio_run.hpp"
#include "methods/portfolio/regime.hpp"
#include "methods/portfolio/routing_probe.hpp"
#include "pointset.hpp"

namespace tamsel::methods::portfolio {

inline constexpr double kWidePlanWidth = 50.0;        // mean width from which a box is very wide
inline constexpr std::uint64_t kProbeSeedMask = 0x9e37;
inline constexpr std::uint64_t kWarmUpSeedMask = 0xbeef;
inline constexpr std::uint64_t kWidePlanSeedMask = 0xd1a1;

// The probe's ceiling and polish length: units = clamp(budget / 50, 24, 120) and
// polish_fevals = max(6, units / 6).
struct ProbeAllowance {
  std::uint64_t units = 0;
  std::uint64_t polish_fevals = 0;
};
ProbeAllowance probe_allowance(std::uint64_t budget);

// What the probe's report does to the run. No report: nothing. One minimum: the regime becomes
// SmoothLowDim (dim < 6) or General and the probe favours hop. Several: the run is multimodal (and
// the probe favours hop) when the spread raw_max - best_polished (at least 0) is finite and above
// three times the raw range max(raw_max - raw_min, 0, smallest normal) (a NaN range counts as 0);
// the regime stays.
struct ProbeOutcome {
  regime::Regime regime;
  bool multimodal = false;
  bool probe_favours_hop = false;
};
ProbeOutcome probe_outcome(const std::optional<routing_probe::MultimodalityReport>& report,
                           std::size_t dim, regime::Regime regime);

// The plan for a gradient and dim < 5: plan_budget = budget / 8, n_starts = max(4 * dim, 8),
// n_replicates = 2 for dim >= 3 (else 1), top_k = 1 for dim >= 3 (else 2) and
// max_fevals_per_start = (plan_budget - n_starts * n_replicates) / 4; none when plan_budget is
// below n_starts * n_replicates + 4.
std::optional<LowDimensionalPlan> build_low_dimensional_plan(std::uint64_t budget,
                                                             std::size_t dim);

// The DerivativeFree warm-up's share per arm: max(round(0.28 * budget) / 4, slice).
std::uint64_t warm_up_share(std::uint64_t budget, std::uint64_t slice);

// The wide plan's split of T = round(0.88 * budget) (dim < 20) or round(0.72 * budget):
// explore max(T / 15, 16), de max(T / 12, 16), gsa the rest of T (0 when nothing is left).
struct WideShares {
  std::uint64_t total = 0;
  std::uint64_t explore = 0;
  std::uint64_t de = 0;
  std::uint64_t gsa = 0;
};
WideShares wide_shares(std::uint64_t budget, std::size_t dim);

// The centre probe's quarter-box step against the width-scaled gradient v_i = w_i g_i, formed
// without overflow for a box whose widths, scaled gradient or its norm leave the doubles: the
// direction from the half widths and the gradient over its largest entry, so that
// step_i = c_i - 0.25 w_i v_i / |v| stays finite and inside the box. Writes the step and returns
// |v| (+inf where the norm itself lies beyond the doubles), or 0 (the step then the centre) when
// every entry of the finite g is zero.
double centre_probe_step(const orvek::Bounds& box, std::span<const double> g,
                         std::span<double> step);

// The centre probe's verdict from its three numbers: the centre's value, the gradient there and the
// value at the quarter-box step against the width-scaled gradient. Run the plan now when the
// gradient vanishes (s = 0) or when sqrt(s) / |f_step - f_centre| <= 0.001 (a compensated
// difference).
bool centre_probe_says_run(double f_centre, double f_step, double scaled_gradient_norm);

inline bool in_roster(const Schedule& sched, Arm arm) {
  return std::find(sched.roster().begin(), sched.roster().end(), arm) != sched.roster().end();
}

// --- the steps ---------------------------------------------------------------------------------

// In WideBox with a gradient and a mean width below 50: under a ceiling of probe_allowance units,
// probes the box centre and two rows of the shifted Halton design seeded from seed ^ 0x9e37 (skip
// halton_skip of that), and applies probe_outcome. Run before the roster is settled.
template <orvek::Objective F, orvek::Gradient G>
void probe_step(PortfolioRun<F, G>& run) {
  if (run.regime != regime::Regime::WideBox || !run.has_gradient()) return;
  if (!(mean_usable_width(run.bounds) < kWidePlanWidth)) return;
  const ProbeAllowance allowance = probe_allowance(run.budget);
  const std::uint64_t s = run.seed ^ kProbeSeedMask;
  std::vector<std::vector<double>> starts;
  starts.reserve(3);
  std::vector<double> centre(run.dim);
  for (std::size_t i = 0; i < run.dim; ++i)
    centre[i] = orvek::midpoint(run.bounds.low[i], run.bounds.high[i]);
  starts.push_back(std::move(centre));
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(run.bounds, 2, orvek::halton_skip(s), s);
  for (std::size_t r = 0; r < design.rows(); ++r) {
    const auto row = design.row(r);
    starts.emplace_back(row.begin(), row.end());
  }
  std::optional<routing_probe::MultimodalityReport> report;
  {
    run.cap_at(allowance.units);
    CapScope restore(run.ledger, run.budget);
    report = routing_probe::multimodality_probe(run.charged, *run.charged_grad(), run.bounds,
                                                starts, allowance.polish_fevals);
  }
  const ProbeOutcome o = probe_outcome(report, run.dim, run.regime);
  run.regime = o.regime;
  run.multimodal = o.multimodal;
  run.probe_favours_hop = o.probe_favours_hop;
}

// Three units charged at once (two evaluations and one gradient, as counted), then the user's
// objective and gradient called directly at the box centre, and the objective once more at the
// quarter-box step when the gradient is finite and does not vanish (the step formed by
// centre_probe_step where the plain form overflows); nothing is archived. True
// when the plan should run now; false (the plan waits) when fewer than three units are left, the
// centre's value or gradient is not finite, or the step says so. A gradient of another length
// than dim ends the call with the gradient-length panic, as a charged gradient call does.
template <orvek::Objective F, orvek::Gradient G>
bool centre_probe(PortfolioRun<F, G>& run) {
  if (run.rem() < 3 || !run.ledger.try_charge(3)) return false;
  run.ledger.add_evals(2);
  run.ledger.add_grads(1);
  const std::size_t d = run.dim;
  std::vector<double> c(d), w(d);
  for (std::size_t i = 0; i < d; ++i) {
    c[i] = orvek::midpoint(run.bounds.low[i], run.bounds.high[i]);
    w[i] = run.bounds.high[i] - run.bounds.low[i];
  }
  const double f_c = run.objective.eval(c);
  const std::vector<double> g = run.gradient->grad(c);
  if (g.size() != d) orvek::gradient_length_panic(g.size(), d);
  if (!std::isfinite(f_c) || !orvek::all_finite(g)) return false;
  double s = 0.0;
  std::vector<double> v(d);
  for (std::size_t i = 0; i < d; ++i) {
    v[i] = w[i] * g[i];
    s += v[i] * v[i];
  }
  if (s == 0.0) return true;
  double root = std::sqrt(s);
  std::vector<double> step(d);
  for (std::size_t i = 0; i < d; ++i) step[i] = c[i] - 0.25 * w[i] * v[i] / root;
  // On a box near the edge of the doubles the width, the scaled gradient or its norm overflows:
  // the step and the norm formed without overflow instead.
  if (!std::isfinite(root) || !orvek::all_finite(step)) {
    root = centre_probe_step(run.bounds, g, step);
    if (root == 0.0) return true;  // the gradient vanishes, as s = 0 above
  }
  const double f_s = run.objective.eval(run.bounds.clip(step));
  return centre_probe_says_run(f_c, f_s, root);
}

// With a gradient and dim < 5 (both policies): builds the plan and runs the low-dimensional
// polish at once when the centre probe says so, else leaves it pending for the main loop.
template <orvek::Objective F, orvek::Gradient G>
void low_dimensional_opening(PortfolioRun<F, G>& run) {
  if (!run.has_gradient() || run.dim >= 5) return;
  std::optional<LowDimensionalPlan> plan = build_low_dimensional_plan(run.budget, run.dim);
  if (!plan) return;
  if (centre_probe(run))
    run_low_dimensional_polish(run.charged, *run.charged_grad(), run.ledger, *plan, run.seed,
                               run.budget);
  else
    run.pending_plan = plan;
}

// "auto" in DerivativeFree: de, gsa and explore in this order, each in the roster and with at least
// 8 units left, get min(rem, warm_up_share) units and a fresh generator seeded from
// (seed ^ 0xbeef) + 1, + 2, ... in the order they run.
template <orvek::Objective F, orvek::Gradient G, class Pull>
void derivative_free_warm_up(PortfolioRun<F, G>& run, Pull&& pull) {
  if (run.legacy || run.regime != regime::Regime::DerivativeFree) return;
  const Schedule& sched = run.sched();
  const std::uint64_t per = warm_up_share(run.budget, sched.slice());
  std::uint64_t s = run.seed ^ kWarmUpSeedMask;
  for (const Arm arm : {Arm::De, Arm::Gsa, Arm::Explore}) {
    if (!in_roster(sched, arm)) continue;
    const std::uint64_t rem = run.rem();
    if (rem < 8) continue;
    const std::uint64_t allot = rem < per ? rem : per;
    run.cap_at(allot);
    CapScope restore(run.ledger, run.budget);
    s += 1;
    orvek::Rng rng(s);
    pull(arm, rng, allot);
  }
}

// "auto" in WideBox (after the probe step). Mean width >= 50: explore, gsa and de take their
// wide_shares (each in the roster, with a share and 8 units left; generators seeded from
// (seed ^ 0xd1a1) + 1 for explore, + 2 more for gsa, + 1 more for de; a gsa allotment below 32 is
// skipped but still advances the seed by one, and a gsa pull starts its chains afresh), then a
// dual-style search with max(rem - 16, 64) units when at least 32 are left. Narrower, with a
// gradient and at least 48 units left: one dual-style search with
// min(rem / 3, max(round(0.1 * budget), 48)) units. The searches draw from the main generator.
template <orvek::Objective F, orvek::Gradient G, class Pull>
void wide_box_plans(PortfolioRun<F, G>& run, Pull&& pull) {
  if (run.legacy || run.regime != regime::Regime::WideBox) return;
  if (mean_usable_width(run.bounds) >= kWidePlanWidth) {
    const WideShares shares = wide_shares(run.budget, run.dim);
    const Schedule& sched = run.sched();
    std::uint64_t s = run.seed ^ kWidePlanSeedMask;
    const std::pair<Arm, std::uint64_t> plan[] = {
        {Arm::Explore, shares.explore}, {Arm::Gsa, shares.gsa}, {Arm::De, shares.de}};
    for (const auto& [arm, share] : plan) {
      if (!in_roster(sched, arm)) continue;
      const std::uint64_t rem = run.rem();
      if (share < 8 || rem < 8) continue;
      const std::uint64_t allot = rem < share ? rem : share;
      if (arm == Arm::Gsa) {
        if (allot < 32) {
          s += 1;
          continue;
        }
        run.states.gsa.reset();
        s += 2;
      } else {
        s += 1;
      }
      run.cap_at(allot);
      CapScope restore(run.ledger, run.budget);
      orvek::Rng rng(s);
      pull(arm, rng, allot);
    }
    const std::uint64_t rem = run.rem();
    if (rem >= 32)
      dual_style_local_search(run.charged, run.charged_grad(), run.ledger, run.bounds, run.rng,
                              std::max<std::uint64_t>(rem - 16, 64), run.budget);
  } else if (run.has_gradient() && run.rem() >= 48) {
    const std::uint64_t tenth =
        orvek::to_u64_sat(orvek::round_half_away(0.1 * static_cast<double>(run.budget)));
    const std::uint64_t rem = run.rem();
    dual_style_local_search(run.charged, run.charged_grad(), run.ledger, run.bounds, run.rng,
                            std::min<std::uint64_t>(rem / 3, std::max<std::uint64_t>(tenth, 48)),
                            run.budget);
  }
}

// The opening phases after the roster is settled, in order: the low-dimensional plan, the
// DerivativeFree warm-up and the WideBox plans.
template <orvek::Objective F, orvek::Gradient G, class Pull>
void opening_phases(PortfolioRun<F, G>& run, Pull&& pull) {
  low_dimensional_opening(run);
  derivative_free_warm_up(run, pull);
  wide_box_plans(run, pull);
}

}  // namespace tamsel::methods::portfolio
