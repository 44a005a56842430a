// The frame shared by the single-chain tempered descent drivers (gap-proportional, window-temperature
// and whitened window descent): the budget split between a Metropolis chain and a closing polish,
// the start point, proposals reflected into the box, the isotropic Gaussian proposal, acceptance
// with step-scale adaptation towards an acceptance rate of 0.32, the polish tail and the count
// report. Every objective evaluation and every gradient evaluation is one unit of the budget.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "engine/movekernel.hpp"
#include "objective.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::tempered_frame {

// The effective budget B, the polish reserve R and the chain budget C.
struct BudgetSplit {
  std::uint64_t total = 0;    // B = max(budget, 4)
  std::uint64_t reserve = 0;  // R = min(floor(B/4), B - 2), or 0 when no reserve is taken
  std::uint64_t chain = 0;    // C = max(B - R, 2); the chain runs while its units stay below C
};

// A budget below 4 is raised to 4, so every chain makes its start evaluation and two proposals.
BudgetSplit split_budget(std::uint64_t budget, bool with_reserve = true);

// Objective and gradient evaluations made so far.
struct Counts {
  std::uint64_t n = 0;
  std::uint64_t n_grads = 0;
  std::uint64_t units() const { return orvek::sat_add(n, n_grads); }
};

// The pair a result reports: n_evals = min(n, B), n_grads = min(n_grads, B - n_evals). A polish
// bounds its evaluations but not its gradient calls, so the calls made can exceed B; the reported
// pair never does.
struct ReportedCounts {
  std::uint64_t n_evals = 0;
  std::uint64_t n_grads = 0;
};
ReportedCounts report_counts(const Counts& counts, const BudgetSplit& split);

// The best point of a run. It moves only where sampler::improves says so: to a strictly lower value,
// NaN ranking above every number, so a NaN best gives way to the first value that is not NaN.
struct Best {
  std::vector<double> x;
  double f = 0.0;

  bool offer(std::span<const double> y, double fy) {
    if (!sampler::improves(fy, f)) return false;
    x.assign(y.begin(), y.end());
    f = fy;
    return true;
  }
};

// A uniform point of the box: for each coordinate in order one uniform u, low + u·(high - low),
// then clipped (rounding may carry the sum past high).
std::vector<double> uniform_point(const orvek::Bounds& box, orvek::Rng& rng);

// The chain's start: x0 clipped into the box (a NaN coordinate becomes low), or, without x0, a
// uniform point drawn from `rng`.
std::vector<double> start_point(const orvek::Bounds& box, std::optional<std::span<const double>> x0,
                                orvek::Rng& rng);

// The same with a start generator of its own, seeded with `start_seed` only when x0 is absent and
// serving the d draws of the uniform point and nothing else.
std::vector<double> start_point(const orvek::Bounds& box, std::optional<std::span<const double>> x0,
                                std::uint64_t start_seed);

// Z, the mean box width: max(sum |high - low| / d, 1e-12), a NaN quotient giving 1e-12.
double mean_abs_width(const orvek::Bounds& box);

// The isotropic step σ = max(m·exp(s), 1e-14) with m = max(0.2·Z/√d, 1e-4·Z).
double isotropic_sigma(double mean_width, std::size_t dims, double log_scale);

// The chains' normal: orvek::box_muller_cos with this floor on the first uniform.
inline constexpr double kNormalFloor = 1e-12;

enum class Verdict { Discarded, Accepted, Rejected };

// Acceptance and log step-scale adaptation of the gap-proportional and window-temperature chains.
struct StepScale {
  double log_scale = 0.0;  // s, kept in [-8, 4]
  std::uint64_t k = 0;     // proposals with a finite value so far

  // A non-finite f_new is discarded without a draw and without touching s or k. Otherwise
  // Δ = f_new - f_cur (a NaN f_cur counting as +inf); Δ <= 0 is accepted without a draw, an uphill
  // Δ draws one uniform U and is accepted when exp(-Δ/max(T, 1e-300)) > U. s moves by
  // +0.68/(k + 10) on acceptance and by -0.32/(k + 10) on rejection.
  Verdict judge(double f_new, double f_cur, double temperature, orvek::Rng& rng);
};

// One counted evaluation; it counts whatever its value.
template <orvek::Objective F>
double evaluate(const F& f, std::span<const double> x, Counts& counts) {
  const double v = f.eval(x);
  counts.n = orvek::sat_add(counts.n, 1);
  return v;
}

// Reflects a proposal y into the box in place and evaluates it once.
template <orvek::Objective F>
double evaluate_in_box(const F& f, const orvek::Bounds& box, std::vector<double>& y, Counts& counts) {
  movekernel::reflect_into_box_in_place(y, box);
  return evaluate(f, y, counts);
}

// Fills the four fields every result record opens with: the best point and value, and the counts
// as report_counts gives them. The best point is moved out.
template <class Result>
void write_head(Result& out, Best& best, const Counts& counts, const BudgetSplit& split) {
  const ReportedCounts reported = report_counts(counts, split);
  out.best_pos = std::move(best.x);
  out.best_val = best.f;
  out.n_evals = reported.n_evals;
  out.n_grads = reported.n_grads;
}

// Polishes a copy of the best point with `max_fevals` evaluations (step0 0.1), adds the polish's
// counts and takes its result when it is finite and ranks below the best. Returns whether it did.
template <orvek::Objective F, orvek::Gradient G>
bool polish_best(const F& f, const G& grad, Best& best, Counts& counts, std::uint64_t max_fevals,
                 double grad_tol) {
  const local_polish::PolishResult r =
      local_polish::projected_gradient_polish(f, grad, best.x, max_fevals, 0.1, grad_tol);
  counts.n = orvek::sat_add(counts.n, r.n_evals);
  counts.n_grads = orvek::sat_add(counts.n_grads, r.n_grads);
  if (!std::isfinite(r.best_val)) return false;
  return best.offer(r.best_pos, r.best_val);
}

// The closing polish: with a gradient, when R >= 4 and B - units >= 4, a polish of
// min(B - units, R) evaluations.
template <orvek::Objective F, orvek::Gradient G>
void polish_tail(const F& f, const G* grad, const BudgetSplit& split, Best& best, Counts& counts,
                 double grad_tol) {
  if (grad == nullptr || split.reserve < 4) return;
  const std::uint64_t room = orvek::sat_sub(split.total, counts.units());
  if (room < 4) return;
  polish_best(f, *grad, best, counts, room < split.reserve ? room : split.reserve, grad_tol);
}

}  // namespace tamsel::methods::tempered_frame
