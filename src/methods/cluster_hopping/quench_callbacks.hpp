// The charged callbacks of a cluster search. The hop loop evaluates the user's energy only through
// them: the quench callback runs one watched L-BFGS quench from a state and closes it with one
// charged gradient check, and the gradient callback answers one charged gradient. Each evaluation
// costs one ledger unit, charged before the call and refused once the ledger is spent.
#pragma once

#include <concepts>
#include <cstdint>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/numeric.hpp"
#include "gradient.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/warm_lbfgs.hpp"

namespace tamsel::methods::cluster_hopping::quench_callbacks {

using cluster_hopping::GradientFn;
using cluster_hopping::Ledger;
using cluster_hopping::QuenchFn;
using cluster_hopping::Quenched;

// Counters of the quench callback over one search, all zero at its start. Every quench adds one
// to exactly one of quenches_converged and quenches_unconfirmed. Counters 7 to 10 stay zero
// unless a watch mode is on.
struct QuenchCounters {
  std::uint64_t quenches_converged = 0;    // closing gradient check passed
  std::uint64_t short_quench_units = 0;    // units inside short quenches (check excluded)
  std::uint64_t full_quench_units = 0;     // units inside the other quenches (check excluded)
  std::uint64_t gradient_checks = 0;       // closing checks made, one unit each
  std::uint64_t quenches_unconfirmed = 0;  // stopped by the watch, out of budget, or check failed
  std::uint64_t short_quenches = 0;        // quenches with limit <= short_quench_iters
  std::uint64_t forecasts = 0;             // short quenches with a shadow forecast
  std::uint64_t forecast_trace_sum = 0;    // trace lengths at those forecasts
  double forecast_error_sum = 0.0;         // |forecast asymptote - final energy| over them
  std::uint64_t short_trace_sum = 0;       // energy trace lengths of short quenches

  bool operator==(const QuenchCounters&) const = default;
};

// What the quench callback reads of the settings, copied once per search.
struct QuenchSettings {
  bool quench_watch = false;
  bool quench_watch_shadow = false;
  std::uint64_t short_quench_iters = 25;
  std::uint64_t watch_min_trace = 4;
  double watch_z = 2.0;
  double quench_grad_tol = 0.001;

  static QuenchSettings from(const cluster_hopping::config::Config& config);
};

// The quench engine: an L-BFGS minimiser whose pair memory clear_memory() empties, and whose
// minimize_watched(x0, limit, ledger, objective, watch) returns (minimum, energy), charging every
// evaluation to the ledger, returning (x0, +inf) without evaluating when the ledger is spent on
// entry, and calling watch.observe(f) at the start of each iteration of a short quench.
template <class E, class F>
concept QuenchEngine = requires(E& engine, std::span<const double> x, std::uint64_t limit,
                                Ledger& ledger, const F& f, warm_lbfgs::QuenchWatch& watch) {
  engine.clear_memory();
  { engine.minimize_watched(x, limit, ledger, f, watch) } -> std::same_as<std::pair<std::vector<double>, double>>;
};

// An objective that tells a failed gradient call from a computed gradient: checked_grad answers
// nothing where grad would answer its stand-in zeros (a Python gradient that raised or returned
// junk). A zero vector read from a failed call must not pass for a converged minimum.
template <class F>
concept ReportsGradientFailure = requires(const F& f, std::span<const double> x) {
  { f.checked_grad(x) } -> std::same_as<std::optional<std::vector<double>>>;
};

namespace detail {
// The gradient at x, or nothing when x has a coordinate that is not finite (no call is made), the
// objective reports that the call failed or the gradient holds a NaN component.
template <orvek::Gradient F>
std::optional<std::vector<double>> computed_gradient(const F& f, std::span<const double> x) {
  if (!orvek::all_finite(x)) return std::nullopt;
  std::optional<std::vector<double>> g;
  if constexpr (ReportsGradientFailure<F>)
    g = f.checked_grad(x);
  else
    g = f.grad(x);
  if (g && has_nan(*g)) return std::nullopt;
  return g;
}
}  // namespace detail

// The margin by which a stopped quench is reported above the best energy at its start.
inline constexpr double kStoppedMargin = 0.001;

// One quench of the quench callback (see quench_callback).
template <orvek::DifferentiableObjective F, QuenchEngine<F> E>
Quenched run_quench(E& engine, const F& f, const QuenchSettings& settings, QuenchCounters& counters,
                    Ledger& ledger, std::span<const double> x, std::uint64_t limit) {
  engine.clear_memory();
  const bool is_short = limit <= settings.short_quench_iters;
  const std::uint64_t spent0 = ledger.spent;

  warm_lbfgs::QuenchWatch watch;
  watch.short_quench = is_short;
  watch.shadow = settings.quench_watch_shadow;
  watch.stop = settings.quench_watch;
  watch.predictor.min_len = static_cast<std::size_t>(settings.watch_min_trace);
  watch.predictor.z = settings.watch_z;
  watch.predictor.margin = kStoppedMargin;
  watch.reference = ledger.best;

  auto [minimum, energy] = engine.minimize_watched(x, limit, ledger, f, watch);

  if (watch.forecast) {
    counters.forecasts += 1;
    counters.forecast_trace_sum += watch.forecast->trace_len;
    counters.forecast_error_sum += std::fabs(watch.forecast->asymptote - energy);
  }
  const std::uint64_t units = ledger.spent - spent0;
  if (is_short) {
    counters.short_quench_units += units;
    counters.short_trace_sum += watch.predictor.trace.size();
    counters.short_quenches += 1;
  } else {
    counters.full_quench_units += units;
  }

  if (watch.stopped) {
    // A stopped quench never becomes a new best: it is reported at least a margin above the best
    // known when it started (also when its energy is NaN).
    const auto forecast = watch.predictor.predict();
    if (forecast && std::isfinite(forecast->asymptote) && forecast->asymptote < energy)
      energy = forecast->asymptote;
    energy = orvek::max_num(energy, watch.reference + kStoppedMargin);
    counters.quenches_unconfirmed += 1;
    return {energy, std::move(minimum)};
  }
  if (ledger.try_charge()) {
    counters.gradient_checks += 1;
    const std::optional<std::vector<double>> g = detail::computed_gradient(f, minimum);
    double largest = 0.0;
    if (g)
      for (double v : *g) largest = orvek::max_num(largest, std::fabs(v));
    if (g && settings.quench_grad_tol > largest)
      counters.quenches_converged += 1;
    else
      counters.quenches_unconfirmed += 1;
  } else {
    counters.quenches_unconfirmed += 1;
  }
  return {energy, std::move(minimum)};
}

// The charged gradient at x, or nothing when the ledger refuses the unit, x is not finite (no
// call), the objective reports a failed call or the gradient holds a NaN component (the unit stays
// charged).
template <orvek::Gradient F>
std::optional<std::vector<double>> charged_gradient(const F& f, Ledger& ledger, std::span<const double> x) {
  if (!ledger.try_charge()) return std::nullopt;
  return detail::computed_gradient(f, x);
}

// quench(ledger, state, limit) over one engine for the whole search. The engine, the objective
// and the counters are captured by reference and must outlive the callback; the settings are
// copied. A quench empties the engine's pair memory, runs it under a watch whose reference is the
// ledger's best, then, unless the watch stopped it, spends one more unit (when one is left) on a
// closing gradient check: converged when the gradient was computed (the minimum is finite, the
// objective does not report the call as failed and no component is NaN) and
// quench_grad_tol > max |g_i|.
template <orvek::DifferentiableObjective F, QuenchEngine<F> E>
QuenchFn quench_callback(E& engine, const F& f, const QuenchSettings& settings, QuenchCounters& counters) {
  return [&engine, &f, settings, &counters](Ledger& ledger, std::span<const double> x, std::uint64_t limit) {
    return run_quench(engine, f, settings, counters, ledger, x, limit);
  };
}

// gradient(ledger, state): nothing when the ledger refuses the unit, the state is not finite, the
// call failed or the gradient holds a NaN component; the objective is captured by reference and
// must outlive the callback.
template <orvek::Gradient F>
GradientFn gradient_callback(const F& f) {
  return [&f](Ledger& ledger, std::span<const double> x) { return charged_gradient(f, ledger, x); };
}

}  // namespace tamsel::methods::cluster_hopping::quench_callbacks
