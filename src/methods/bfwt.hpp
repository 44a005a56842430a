// Window-temperature descent (BFWT): one Metropolis chain over a box whose design temperature
// T_des = ½·gap/d is clamped into the window [b / ln(units_left + e), 2·gap/d]. At the lower edge a
// barrier of height b is crossed with an Arrhenius waiting time no longer than the budget the chain
// still has; the upper edge ends the positive state-gain window of gap-proportional descent. With
// b = 0 the chain runs at gap-proportional descent's temperature. Every objective and gradient
// evaluation is one unit of the budget; without a gradient the reserve quarter stays unspent.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "gradient.hpp"
#include "methods/tempered_frame.hpp"
#include "objective.hpp"

namespace tamsel::methods::bfwt {

// Which rule set the temperature; one byte, reported by name ("design", "escape_floor",
// "descent_cap", "escape_forced").
enum class WindowMode : std::uint8_t {
  Design = 0,        // T = T_des, inside the window
  EscapeFloor = 1,   // T_lo lies above T_des and is used
  DescentCap = 2,    // T_des lies above T_hi, which is used
  EscapeForced = 3,  // the window is empty or inverted (T_lo not below T_hi); T_lo is used
};

struct WindowTemperature {
  double temperature = 0.0;
  WindowMode mode = WindowMode::Design;
};

// The window law: T_des = (gap·0.5)/d, T_hi = (gap·2)/d, T_lo = b / ln(units_left + e).
// gap >= 1e-12, d >= 1, b >= 0 and units_left >= 1 in the drivers; a NaN T_lo forces the escape.
WindowTemperature window_temperature(double gap, std::size_t dims, double barrier,
                                     std::uint64_t units_left);

struct BfwtResult {
  std::vector<double> best_pos;
  double best_val = 0.0;
  std::uint64_t n_evals = 0;   // objective evaluations, at most the effective budget
  std::uint64_t n_grads = 0;   // gradient evaluations; n_evals + n_grads <= max(budget, 4)
  std::uint64_t n_accept = 0;  // accepted chain proposals
  WindowMode last_mode = WindowMode::Design;  // the mode of the last proposal made
};

// The entry's check of barrier_hat: "barrier_hat must be a finite non-negative float" unless it
// is finite and >= 0, else an empty view (the driver itself reads a negative or NaN one as 0).
std::string_view barrier_error(double barrier_hat);

// Runs the descent on f over f's box with at most max(budget, 4) units. `grad` may be null; it is
// used only by the closing polish. The chain draws from a generator seeded with
// seed XOR 0xBFF711D1C011A715; without x0 the start is a uniform point drawn from a generator seeded
// with `seed` itself. A negative or NaN barrier_hat counts as 0. Preconditions, checked by the
// callers: d >= 1, finite low < high on every axis, x0 of d entries.
template <orvek::Objective F, orvek::Gradient G>
BfwtResult bfwt_optimize(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                         std::optional<std::span<const double>> x0, double barrier_hat) {
  namespace frame = tempered_frame;
  orvek::Rng rng(seed ^ 0xBFF711D1C011A715ULL);
  const orvek::Bounds box = f.bounds().clone();
  const std::size_t d = box.dims;
  const frame::BudgetSplit split = frame::split_budget(budget);
  const double barrier = orvek::max_num(barrier_hat, 0.0);
  frame::Counts counts;

  std::vector<double> x = frame::start_point(box, x0, seed);
  // A non-finite start stands as the chain's current value; a NaN one counts as +inf in the
  // acceptance test, so the first finite proposal moves the chain and replaces the best.
  double f_cur = frame::evaluate(f, x, counts);
  frame::Best best{x, f_cur};

  BfwtResult out;
  frame::StepScale scale;
  const double z_width = frame::mean_abs_width(box);
  std::vector<double> y(d);

  while (counts.n < split.chain) {
    const double gap = orvek::max_num(f_cur - best.f, 1e-12);
    const WindowTemperature w = window_temperature(gap, d, barrier, split.chain - counts.n);
    out.last_mode = w.mode;
    const double sigma = frame::isotropic_sigma(z_width, d, scale.log_scale);
    for (std::size_t i = 0; i < d; ++i)
      y[i] = x[i] + sigma * orvek::box_muller_cos(rng, frame::kNormalFloor);
    const double f_new = frame::evaluate_in_box(f, box, y, counts);
    if (scale.judge(f_new, f_cur, w.temperature, rng) != frame::Verdict::Accepted) continue;
    x = y;
    f_cur = f_new;
    out.n_accept = orvek::sat_add(out.n_accept, 1);
    best.offer(y, f_new);
  }

  frame::polish_tail(f, grad, split, best, counts, 1e-8);

  frame::write_head(out, best, counts, split);
  return out;
}

}  // namespace tamsel::methods::bfwt
