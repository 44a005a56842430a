// Gap-proportional Metropolis descent (GPMD): one Metropolis chain over a box whose temperature
// T = ½·gap/d follows the chain's own progress (gap: how far the current value lies above the best),
// holding the dimensionless temperature θ = T·d/gap at ½, inside the positive state-gain window
// θ ∈ (0, 2) of the Metropolis model on the sphere. Isotropic Gaussian steps, scaled per coordinate
// by the spread of the accepted points once 2d points are known; a quarter of the budget closes the
// run with a bounded polish (with a gradient) or a coordinate poll (without).
// Every objective and gradient evaluation is one unit of the budget.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "gradient.hpp"
#include "methods/tempered_frame.hpp"
#include "objective.hpp"

namespace tamsel::methods::gpmd {

struct GpmdResult {
  std::vector<double> best_pos;
  double best_val = 0.0;
  std::uint64_t n_evals = 0;    // objective evaluations, at most the effective budget
  std::uint64_t n_grads = 0;    // gradient evaluations; n_evals + n_grads <= max(budget, 4)
  std::uint64_t n_accept = 0;   // accepted chain moves
  std::uint64_t n_propose = 0;  // chain proposals evaluated, non-finite values included
};

// Runs the descent on f over f's box with at most max(budget, 4) units. `grad` may be null (no
// gradient). Without x0 the start is a uniform point drawn from a generator seeded with `seed`
// itself; every later draw comes from `rng`, which the caller seeds and which the run advances. Preconditions, checked by the callers:
// d >= 1, finite low < high on every axis, x0 of d entries.
template <orvek::Objective F, orvek::Gradient G>
GpmdResult run_gpmd(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                    std::optional<std::span<const double>> x0, orvek::Rng& rng);

// The stream of the main generator of a run that owns it: seed XOR kMainStream.
inline constexpr std::uint64_t kMainStream = 0x9E3779B97F4A7C15ULL;

// run_gpmd with a main generator of its own, seeded with seed XOR kMainStream (the Python entry's
// run).
template <orvek::Objective F, orvek::Gradient G>
GpmdResult run_gpmd(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                    std::optional<std::span<const double>> x0) {
  orvek::Rng rng(seed ^ kMainStream);
  return run_gpmd(f, grad, budget, seed, x0, rng);
}

namespace detail {

namespace frame = tempered_frame;

// The running moments of the accepted points. Only the diagonal of the Welford scatter reaches the
// proposals, so only the diagonal is kept.
struct Moments {
  std::vector<double> mean;
  std::vector<double> scatter_diag;
  std::uint64_t count = 1;  // S: the start point plus one per accepted move

  explicit Moments(std::span<const double> start)
      : mean(start.begin(), start.end()), scatter_diag(start.size(), 0.0) {}

  void add(std::span<const double> y) {
    const double m = static_cast<double>(orvek::sat_add(count, 1));
    for (std::size_t i = 0; i < mean.size(); ++i) {
      const double delta = y[i] - mean[i];
      mean[i] = mean[i] + delta / m;
      const double delta_new = y[i] - mean[i];
      scatter_diag[i] = scatter_diag[i] + delta * delta_new;
    }
    count = orvek::sat_add(count, 1);
  }

  // sd_i = max(sqrt(max(scatter_ii / max(S - 1, 1) + 1e-8·Z², 0)), 1e-14).
  double spread(std::size_t i, double mean_width) const {
    const double denom = orvek::max_num(static_cast<double>(count) - 1.0, 1.0);
    const double var = scatter_diag[i] / denom + mean_width * (mean_width * 1e-8);
    return orvek::max_num(std::sqrt(orvek::max_num(var, 0.0)), 1e-14);
  }
};

// The reserve without a gradient: coordinates in turn, a minus then a plus trial of one tenth of
// the axis width from the base point, each taken when finite and strictly lower. No other stopping
// rule than its allowance.
template <orvek::Objective F>
void coordinate_poll(const F& f, const orvek::Bounds& box, std::uint64_t allowance,
                     std::uint64_t total, frame::Best& best, frame::Counts& counts) {
  const std::size_t d = box.dims;
  if (allowance == 0 || counts.n >= total || d == 0) return;
  std::vector<double> p = best.x;
  double f_p = best.f;
  auto trial = [&](std::size_t i, double target) {
    std::vector<double> t = p;
    t[i] = orvek::min_num(orvek::max_num(target, box.low[i]), box.high[i]);
    const double v = frame::evaluate(f, t, counts);
    allowance -= 1;
    if (std::isfinite(v) && sampler::improves(v, f_p)) {
      p = std::move(t);
      f_p = v;
    }
  };
  for (std::uint64_t c = 0;; ++c) {
    const std::size_t i = static_cast<std::size_t>(c % d);
    const double h = 0.1 * orvek::max_num(std::fabs(orvek::finite_width(box.low[i], box.high[i])), 1e-12);
    trial(i, p[i] - h);
    if (allowance == 0 || counts.n >= total) break;
    trial(i, p[i] + h);
    if (allowance == 0 || counts.n >= total) break;
  }
  best.offer(p, f_p);
}

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
GpmdResult run_gpmd(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                    std::optional<std::span<const double>> x0, orvek::Rng& rng) {
  namespace frame = tempered_frame;
  const orvek::Bounds box = f.bounds().clone();
  const std::size_t d = box.dims;
  const frame::BudgetSplit split = frame::split_budget(budget);
  frame::Counts counts;

  std::vector<double> x = frame::start_point(box, x0, seed);
  double f_cur = frame::evaluate(f, x, counts);
  frame::Best best{x, f_cur};

  // A non-finite start is drawn again from the main generator, at most eight times and never past
  // the chain budget; the chain then starts from the last point drawn.
  while (!std::isfinite(f_cur) && counts.n < 9 && counts.n < split.chain) {
    x = frame::uniform_point(box, rng);
    f_cur = frame::evaluate(f, x, counts);
    if (std::isfinite(f_cur)) best = frame::Best{x, f_cur};
  }

  GpmdResult out;
  detail::Moments moments(x);
  frame::StepScale scale;
  const double z_width = frame::mean_abs_width(box);
  const std::uint64_t two_d = orvek::sat_mul(2, d);
  const double dd = static_cast<double>(d);
  std::vector<double> y(d);
  // The spreads change only when the moments do (an accepted move), so they are kept until then.
  std::vector<double> spreads(d);
  bool spreads_current = false;

  while (counts.n < split.chain) {
    const double sigma = frame::isotropic_sigma(z_width, d, scale.log_scale);
    const bool per_coordinate = moments.count >= two_d;
    if (per_coordinate && !spreads_current) {
      for (std::size_t i = 0; i < d; ++i) spreads[i] = moments.spread(i, z_width);
      spreads_current = true;
    }
    for (std::size_t i = 0; i < d; ++i) {
      const double z = orvek::box_muller_cos(rng, frame::kNormalFloor);
      y[i] = per_coordinate ? x[i] + sigma * (spreads[i] * z) : x[i] + sigma * z;
    }
    const double f_new = frame::evaluate_in_box(f, box, y, counts);
    out.n_propose = orvek::sat_add(out.n_propose, 1);

    const double gap = orvek::max_num(f_cur - best.f, 1e-12);
    const double temperature = 0.5 * gap / dd;
    if (scale.judge(f_new, f_cur, temperature, rng) != frame::Verdict::Accepted) continue;
    x = y;
    f_cur = f_new;
    out.n_accept = orvek::sat_add(out.n_accept, 1);
    best.offer(y, f_new);
    moments.add(y);
    spreads_current = false;
  }

  if (split.reserve >= 4) {
    if (grad != nullptr) {
      frame::polish_tail(f, grad, split, best, counts, 1e-8);
    } else {
      const std::uint64_t room = orvek::sat_sub(split.total, counts.n);
      detail::coordinate_poll(f, box, room < split.reserve ? room : split.reserve, split.total,
                              best, counts);
    }
  }

  frame::write_head(out, best, counts, split);
  return out;
}

}  // namespace tamsel::methods::gpmd
