/*
 * Pure arithmetic behind the opening phases: these functions turn a budget and dimension into unit
 * allowances and splits, read the multimodality probe's report into a regime and two flags, and
 * form the centre probe's overflow-free step and its verdict. None of them evaluates the objective
 * or charges the ledger; the header's templates call them and do the charging.
 */
#include "methods/portfolio/opening.hpp"

#include <limits>
#include <vector>

namespace tamsel::methods::portfolio {

ProbeAllowance probe_allowance(std::uint64_t budget) {
  ProbeAllowance a;
  const std::uint64_t fiftieth = budget / 50;
  // Example: budget 3000 gives fiftieth 60, so 60 units and polish max(60 / 6, 6) = 10; budget 100
  // gives 2, raised to 24 units with polish 6.
  a.units = fiftieth < 24 ? 24 : (fiftieth > 120 ? 120 : fiftieth);
  a.polish_fevals = a.units / 6 > 6 ? a.units / 6 : 6;
  return a;
}

ProbeOutcome probe_outcome(const std::optional<routing_probe::MultimodalityReport>& report,
                           std::size_t dim, regime::Regime regime) {
  ProbeOutcome o{regime};
  if (!report) return o;
  if (report->n_minima < 2) {
    o.regime = dim < 6 ? regime::Regime::SmoothLowDim : regime::Regime::General;
    o.probe_favours_hop = true;
    return o;
  }
  const double spread = orvek::max_num(report->raw_max - report->best_polished, 0.0);
  // Flooring the range at the smallest normal double keeps 3 * range positive, so a flat raw
  // sample is not called multimodal by a zero threshold.
  const double range = orvek::max_num(orvek::max_num(report->raw_max - report->raw_min, 0.0),
                                      std::numeric_limits<double>::min());
  // Example: raw_min 1, raw_max 2, best_polished -5 gives spread 7 against 3 * 1, so the run is
  // multimodal.
  o.multimodal = std::isfinite(spread) && spread > 3.0 * range;
  o.probe_favours_hop = o.multimodal;
  return o;
}

std::optional<LowDimensionalPlan> build_low_dimensional_plan(std::uint64_t budget,
                                                             std::size_t dim) {
  LowDimensionalPlan p;
  p.plan_budget = budget / 8;
  // Example: budget 800, dim 2 gives plan_budget 100, 8 starts, 1 replicate, a design of 8 and
  // (100 - 8) / 4 = 23 evaluations per start.
  p.n_starts = std::max<std::uint64_t>(orvek::sat_mul(4, dim), 8);
  p.n_replicates = dim >= 3 ? 2 : 1;
  p.top_k = dim >= 3 ? 1 : 2;
  const std::uint64_t design = orvek::sat_mul(p.n_starts, p.n_replicates);
  // This check keeps the subtraction below from wrapping and leaves room for at least one
  // evaluation per start.
  if (p.plan_budget < orvek::sat_add(design, 4)) return std::nullopt;
  p.max_fevals_per_start = (p.plan_budget - design) / 4;
  return p;
}

std::uint64_t warm_up_share(std::uint64_t budget, std::uint64_t slice) {
  const std::uint64_t quarter =
      orvek::to_u64_sat(orvek::round_half_away(0.28 * static_cast<double>(budget))) / 4;
  return quarter > slice ? quarter : slice;
}

WideShares wide_shares(std::uint64_t budget, std::size_t dim) {
  WideShares w;
  const double fraction = dim < 20 ? 0.88 : 0.72;
  // Example: budget 1000 in 5 dimensions gives T 880, explore 58, de 73 and gsa 749.
  w.total = orvek::to_u64_sat(orvek::round_half_away(static_cast<double>(budget) * fraction));
  w.explore = std::max<std::uint64_t>(w.total / 15, 16);
  w.de = std::max<std::uint64_t>(w.total / 12, 16);
  w.gsa = orvek::sat_sub(w.total, w.explore + w.de);
  return w;
}

double centre_probe_step(const orvek::Bounds& box, std::span<const double> g,
                         std::span<double> step) {
  const std::size_t d = step.size();
  double g_max = 0.0;
  for (std::size_t i = 0; i < d; ++i) g_max = orvek::max_num(g_max, std::fabs(g[i]));
  // u_i = (w_i / 2) (g_i / g_max): the scaled gradient over 2 g_max, finite.
  std::vector<double> u(d, 0.0);
  double u_max = 0.0;
  // Halving each bound before subtracting keeps the half width finite even when high - low
  // overflows.
  for (std::size_t i = 0; i < d && g_max > 0.0; ++i) {
    orvek::ensure_index(i, box.dims);
    u[i] = (box.high[i] * 0.5 - box.low[i] * 0.5) * (g[i] / g_max);
    u_max = orvek::max_num(u_max, std::fabs(u[i]));
  }
  // A zero maximum leaves no direction, so the step falls back to the centre.
  if (!(g_max > 0.0) || !(u_max > 0.0)) {
    for (std::size_t i = 0; i < d; ++i) step[i] = orvek::midpoint(box.low[i], box.high[i]);
    return 0.0;
  }
  double n2 = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    // Dividing by u_max keeps each entry within [-1, 1], so n2 stays at most d and n at least 1.
    const double e = u[i] / u_max;
    n2 += e * e;
  }
  const double n = std::sqrt(n2);
  // step_i = c_i - (w_i / 4) (v_i / |v|), with v_i / |v| = (u_i / u_max) / n.
  for (std::size_t i = 0; i < d; ++i)
    step[i] = orvek::midpoint(box.low[i], box.high[i]) -
              (box.high[i] * 0.5 - box.low[i] * 0.5) * 0.5 * ((u[i] / u_max) / n);
  // |v| = 2 g_max u_max n, +inf beyond the doubles.
  return 2.0 * g_max * u_max * n;
}

bool centre_probe_says_run(double f_centre, double f_step, double scaled_gradient_norm) {
  if (scaled_gradient_norm == 0.0) return true;
  const double d = energy_delta(f_step, f_centre);
  // A zero or non-finite difference makes the ratio infinite, so the plan waits; example: norm 0.5
  // over a drop of 1000 gives 0.0005, so it runs now.
  const double ratio = (std::isfinite(d) && d != 0.0) ? scaled_gradient_norm / std::fabs(d)
                                                      : std::numeric_limits<double>::infinity();
  return ratio <= 0.001;
}

}  // namespace tamsel::methods::portfolio
