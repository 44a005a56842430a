/*
 * Holds the helpers of a tempered sampling chain. split_budget divides the budget between the
 * chain and an optional reserve, and report_counts clamps the reported counts to that split.
 * start_point takes a clipped x0 or a uniform draw in the box. mean_abs_width and isotropic_sigma
 * turn the box into a step size. StepScale::judge applies the Metropolis test and adapts the
 * log_scale that isotropic_sigma multiplies by.
 */
#include "methods/tempered_frame.hpp"

#include <cmath>
#include <limits>

namespace tamsel::methods::tempered_frame {

using orvek::max_num;
using orvek::min_num;

BudgetSplit split_budget(std::uint64_t budget, bool with_reserve) {
  BudgetSplit s;
  s.total = budget < 4 ? 4 : budget;
  if (with_reserve) {
    const std::uint64_t quarter = orvek::to_u64_sat(0.25 * static_cast<double>(s.total));
    const std::uint64_t cap = orvek::sat_sub(s.total, 2);
    // Example: budget 100 gives quarter 25 and cap 98, so a reserve of 25 and a chain of 75. The
    // cap leaves at least 2 units for the chain.
    s.reserve = quarter < cap ? quarter : cap;
  }
  const std::uint64_t rest = orvek::sat_sub(s.total, s.reserve);
  s.chain = rest < 2 ? 2 : rest;
  return s;
}

ReportedCounts report_counts(const Counts& counts, const BudgetSplit& split) {
  ReportedCounts r;
  r.n_evals = counts.n < split.total ? counts.n : split.total;
  // Cannot underflow, because n_evals was clamped to total just above.
  const std::uint64_t room = split.total - r.n_evals;
  // Gradients get only the room the evaluations leave.
  r.n_grads = counts.n_grads < room ? counts.n_grads : room;
  return r;
}

std::vector<double> uniform_point(const orvek::Bounds& box, orvek::Rng& rng) {
  std::vector<double> x(box.dims);
  for (std::size_t i = 0; i < box.dims; ++i) {
    const double u = orvek::uniform01(rng);
    x[i] = orvek::scale_unit(u, box.low[i], box.high[i], box.high[i] - box.low[i]);
  }
  // The clip keeps the point in the box even if scaling lands on or past a bound.
  return box.clip(x);
}

std::vector<double> start_point(const orvek::Bounds& box, std::optional<std::span<const double>> x0,
                                orvek::Rng& rng) {
  if (x0) return box.clip(*x0);
  return uniform_point(box, rng);
}

std::vector<double> start_point(const orvek::Bounds& box, std::optional<std::span<const double>> x0,
                                std::uint64_t start_seed) {
  if (x0) return box.clip(*x0);
  // A separate generator leaves the caller's rng untouched, and the same seed always gives the
  // same start.
  orvek::Rng start_rng(start_seed);
  return uniform_point(box, start_rng);
}

double mean_abs_width(const orvek::Bounds& box) {
  double sum = 0.0;
  for (std::size_t i = 0; i < box.dims; ++i) sum += std::fabs(box.high[i] - box.low[i]);
  // An infinite sum arises either from an infinite bound or from widths whose sum overflows.
  if (std::isinf(sum)) {
    // A width that overflows between finite bounds: the mean of the widths saturated at the
    // largest double, and the mean itself no larger.
    double part = 0.0;
    bool finite_bounds = true;
    for (std::size_t i = 0; i < box.dims; ++i) {
      finite_bounds = finite_bounds && std::isfinite(box.low[i]) && std::isfinite(box.high[i]);
      part += std::fabs(orvek::finite_width(box.low[i], box.high[i])) / static_cast<double>(box.dims);
    }
    // With an infinite bound, control falls to the last line and returns infinity.
    if (finite_bounds) return min_num(part, std::numeric_limits<double>::max());
  }
  return max_num(sum / static_cast<double>(box.dims), 1e-12);
}

double isotropic_sigma(double mean_width, std::size_t dims, double log_scale) {
  // Example: mean width 2 in 4 dims gives 0.2 * 2 / 2 = 0.2; in 10^8 dims the 1e-4 floor, 2e-4,
  // wins.
  const double m =
      max_num(0.2 * mean_width / std::sqrt(static_cast<double>(dims)), 1e-4 * mean_width);
  // log_scale is clamped to [-8, 4], so the factor stays within [e^-8, e^4].
  return max_num(m * std::exp(log_scale), 1e-14);
}

Verdict StepScale::judge(double f_new, double f_cur, double temperature, orvek::Rng& rng) {
  // Discarded proposals neither advance k nor move log_scale.
  if (!std::isfinite(f_new)) return Verdict::Discarded;
  const double delta = f_new - sampler::acceptance_energy(f_cur);
  k = orvek::sat_add(k, 1);
  // The first judged proposal has rate 1/11, and the rate shrinks as k grows.
  const double rate = 1.0 / (static_cast<double>(k) + 10.0);
  bool accepted = delta <= 0.0;
  if (!accepted) {
    const double u = orvek::uniform01(rng);
    // The temperature floor avoids dividing by zero; the uniform draw is taken only when the move
    // goes uphill.
    accepted = std::exp(-delta / max_num(temperature, 1e-300)) > u;
  }
  // 0.6799999999999999 is 1 - 0.32 as f64 arithmetic gives it; the rule's fixed point is an
  // acceptance rate of 0.32.
  log_scale = accepted ? log_scale + 0.6799999999999999 * rate : log_scale - 0.32 * rate;
  log_scale = min_num(4.0, max_num(-8.0, log_scale));
  return accepted ? Verdict::Accepted : Verdict::Rejected;
}

}  // namespace tamsel::methods::tempered_frame
