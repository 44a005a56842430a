// The L-BFGS quench engine of the cluster search, and the watch that a short quench consults: the
// watch keeps the quench's energy trace and asks the quench predictor whether the quench can still
// beat the best energy known when it started. In shadow mode it only records the first forecast
// that says no; in stopping mode that forecast ends the quench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "gradient.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "models/quench.hpp"

namespace tamsel::methods::cluster_hopping::warm_lbfgs {

struct WatchForecast {
  std::size_t trace_len = 0;  // trace length when the forecast was made
  double asymptote = 0.0;     // the energy the quench was forecast to reach
};

struct QuenchWatch {
  bool short_quench = false;  // only short quenches are watched
  bool shadow = false;        // record forecasts, never stop; wins over `stop`
  bool stop = false;          // stop the quench on a forecast
  quench::QuenchPredictor predictor;       // trace, least trace length, z and margin
  std::optional<WatchForecast> forecast;   // the first shadow forecast
  double reference = std::numeric_limits<double>::infinity();  // best energy at the quench start
  bool stopped = false;       // set when the watch ended the quench

  // The watch step at the start of an iteration with current energy f: appends f when finite
  // (when the quench is short and a watch mode is on), then applies the forecast test
  // asymptote - z stderr > reference + margin (finite stderr). Returns true when the quench must
  // stop now, having set `stopped`. A reference of +inf never passes the test.
  bool observe(double f);
};

// The quench engine of the cluster search: limited-memory BFGS with a strong-Wolfe line search
// (bracketing by doubling, then zoom by safeguarded quadratic interpolation; Nocedal and Wright,
// Numerical Optimization, 2006, algorithms 3.5, 3.6 and 7.4). Every value-and-gradient is charged
// one ledger unit before it is made and refused once the ledger is spent. The engine knows nothing
// of clusters. The pair storage lives in the engine so that one engine serves every quench of a
// search; the owner empties the memory before each quench.
struct Pair {
  std::vector<double> s;  // the step
  std::vector<double> y;  // the gradient change over the step
  double rho = 0.0;       // 1/(s·y), stored only when s·y > 1e-12
};

// The current point of one quench.
struct Iterate {
  std::vector<double> x;  // the engine's own copy of the state
  double f = 0.0;         // its energy
  std::vector<double> g;  // its gradient, of x's length
};

// One evaluation of a line search: value, gradient and slope d·g at the trial point.
struct TrialPoint {
  double f = 0.0;
  std::vector<double> g;
  double slope = 0.0;
};

// A successful line search: the step length with the value and gradient already evaluated there.
struct LineStep {
  double alpha = 0.0;
  double f = 0.0;
  std::vector<double> g;
};

// trial(alpha): the evaluation at x + alpha d, or nothing when the ledger refuses it or the trial
// point has a coordinate that is not finite (a rejected step: its unit is charged, nothing called).
using TrialFn = std::function<std::optional<TrialPoint>(double)>;

class WarmLbfgs {
 public:
  std::uint64_t memory = 8;       // most pairs kept
  double grad_tol = 1e-6;         // converged when the largest |g_i| is below it
  double c1 = 1e-4;               // sufficient-decrease constant
  double c2 = 0.9;                // curvature constant (strong Wolfe)
  std::uint64_t max_trials = 20;  // bracketing trials; a line search makes at most twice as many
                                  // evaluations

  // Empties the pair memory, keeping its storage for the next quench.
  void clear_memory() {
    head_ = 0;
    count_ = 0;
  }

  std::size_t n_pairs() const { return count_; }
  // The k-th stored pair, oldest first; panics when k >= n_pairs().
  const Pair& pair(std::size_t k) const;

  // The quasi-Newton direction -H g by the two-loop recursion over the stored pairs, scaled by
  // (s·y)/(y·y) of the newest pair when y·y > 0; -g with an empty memory.
  std::vector<double> direction(std::span<const double> g) const;

  // Takes the step x += alpha d, f := f_new, g := g_new, storing the pair (alpha d, g_new - g)
  // when s·y > 1e-12 (the oldest pair makes way once `memory` pairs are held).
  void accept(Iterate& it, double alpha, std::span<const double> d, double f_new, std::vector<double> g_new);

  // The strong-Wolfe line search from value f0 with slope dphi0 < 0, first step alpha. Fails
  // (nothing) when an evaluation is refused, after max_trials doublings without a decision, after
  // 2 max_trials evaluations in all, or when the zoom bracket is narrower than 1e-14. A value that
  // is NaN ranks as +inf in its comparisons, so a NaN point is never accepted over a finite one.
  std::optional<LineStep> line_search(const TrialFn& trial, double f0, double dphi0, double alpha) const;

  // One quench from x0 with at most `limit` iterations (each direction tried is one, resets
  // included). Returns (minimum, energy): (x0, +inf) without evaluating when the ledger is spent on
  // entry, or when x0 has a coordinate that is not finite (its unit charged); otherwise the iterate
  // where it converged, reached the limit, ran out of budget, could no longer make progress (a trial
  // point that is not finite fails its line search, so the quench restarts or ends there), or
  // where the watch (consulted at the start of every iteration of a short quench) stopped it. The
  // objective never receives a state that is not finite. Panics with a text beginning "gradient
  // length must match the state length" when the objective's gradient has another length than the
  // state.
  template <orvek::DifferentiableObjective F>
  std::pair<std::vector<double>, double> minimize_watched(std::span<const double> x0, std::uint64_t limit,
                                                          cluster_hopping::Ledger& ledger, const F& f,
                                                          QuenchWatch& watch);

 private:
  void push_pair(std::vector<double>& s, std::vector<double>& y, double sy);

  std::vector<Pair> ring_;       // `memory` slots once used; pair k is ring_[(head_ + k) % size]
  std::size_t head_ = 0;         // slot of the oldest pair
  std::size_t count_ = 0;        // pairs held
  std::vector<double> s_spare_;  // buffers swapped with a slot when a pair is stored
  std::vector<double> y_spare_;
};

namespace detail {
// One charged value-and-gradient; nothing (and nothing charged) once the ledger is spent. A state
// with a coordinate that is not finite is refused after its unit is charged, without a call: a
// gradient with an infinite entry gives such trial points, and the user's functions never see one.
template <orvek::DifferentiableObjective F>
std::optional<std::pair<double, std::vector<double>>> charged_value_and_gradient(const F& f,
                                                                                 cluster_hopping::Ledger& ledger,
                                                                                 std::span<const double> x) {
  if (!ledger.try_charge()) return std::nullopt;
  if (!orvek::all_finite(x)) return std::nullopt;
  auto result = orvek::value_and_gradient(f, x);
  orvek::ensure_eq(result.second.size(), x.size(), "gradient length must match the state length");
  return result;
}

// The largest |g_i|, from 0, skipping components that are not numbers.
double largest_magnitude(std::span<const double> g);
}  // namespace detail

template <orvek::DifferentiableObjective F>
std::pair<std::vector<double>, double> WarmLbfgs::minimize_watched(std::span<const double> x0, std::uint64_t limit,
                                                                   cluster_hopping::Ledger& ledger, const F& f,
                                                                   QuenchWatch& watch) {
  auto start = detail::charged_value_and_gradient(f, ledger, x0);
  if (!start) return {std::vector<double>(x0.begin(), x0.end()), std::numeric_limits<double>::infinity()};
  Iterate it{std::vector<double>(x0.begin(), x0.end()), start->first, std::move(start->second)};
  if (limit == 0) return {std::move(it.x), it.f};

  std::vector<double> d;
  std::vector<double> point(it.x.size());
  const TrialFn trial = [&](double alpha) -> std::optional<TrialPoint> {
    for (std::size_t i = 0; i < point.size(); ++i) point[i] = it.x[i] + alpha * d[i];
    auto fg = detail::charged_value_and_gradient(f, ledger, point);
    if (!fg) return std::nullopt;
    const double slope = orvek::dot(d, fg->second);
    return TrialPoint{fg->first, std::move(fg->second), slope};
  };

  for (std::uint64_t iteration = 0;;) {
    if (watch.short_quench && watch.observe(it.f)) return {std::move(it.x), it.f};
    if (grad_tol > detail::largest_magnitude(it.g)) return {std::move(it.x), it.f};

    d = direction(it.g);
    ++iteration;
    const double dphi0 = orvek::dot(d, it.g);
    if (dphi0 >= 0.0) {  // not a descent direction (NaN counts as descent)
      clear_memory();
      if (iteration >= limit) return {std::move(it.x), it.f};
      continue;
    }
    double alpha = 1.0;
    if (count_ == 0) {
      const double norm = orvek::norm2(d);
      if (norm > 1.0) alpha = 1.0 / norm;
    }
    if (auto step = line_search(trial, it.f, dphi0, alpha)) {
      accept(it, step->alpha, d, step->f, std::move(step->g));
    } else {
      if (count_ == 0) return {std::move(it.x), it.f};
      clear_memory();
    }
    if (iteration >= limit) return {std::move(it.x), it.f};
  }
}

}  // namespace tamsel::methods::cluster_hopping::warm_lbfgs
