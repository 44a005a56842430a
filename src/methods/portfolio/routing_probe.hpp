// Multimodality probe: evaluates a few start points, polishes each with the bounded projected-
// gradient L-BFGS and groups the polished values into distinct minima, so that the portfolio can
// tell a single-basin wide box from a multimodal one before it chooses its arms. Every evaluation
// goes through the objective and gradient it is given (in a portfolio run the budget-charging
// wrappers, so the probe's points are archived and its cost is bounded by the ledger's ceiling).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bounds.hpp"
#include "gradient.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio::routing_probe {

struct MultimodalityReport {
  std::vector<double> polished_values;  // the finite polished values, ascending (at least two)
  std::uint64_t n_minima = 0;           // distinct minima among polished_values (at least 1)
  double raw_min = 0.0;        // least finite raw start value; +inf when none was finite
  double raw_max = 0.0;        // greatest finite raw start value; -inf when none was finite
  double best_polished = 0.0;  // polished_values.front()
};

// Step size and gradient tolerance of each polish: the polish stops only on its budget or when it
// cannot progress.
inline constexpr double kPolishStep0 = 0.1;
inline constexpr double kPolishGradTol = 0.0;

// Minima among ascending values, leader style: a value more than tol above the first value of
// the current minimum starts a new one.
std::uint64_t count_distinct_minima(std::span<const double> ascending, double tol);

// Pure part of the probe: the report over the raw start values and the polish results (non-finite
// values are dropped from both); none with fewer than two finite polished values.
// tol = 0.01 * max(1, |raw_max - best|, |best|).
std::optional<MultimodalityReport> summarise(std::span<const double> raw_values,
                                             std::span<const double> polished_values);

// For each start in order: the start clipped into bounds, one evaluation, then
// projected_gradient_polish from it with max_fevals = polish_fevals (step0 0.1, grad_tol 0).
// None without evaluating when fewer than two starts are given or polish_fevals = 0; none when
// fewer than two polished values are finite. A start longer than the box panics with the index
// text; a shorter one panics "x0 dimension must match objective bounds" in the polish.
template <orvek::Objective F, orvek::Gradient G>
std::optional<MultimodalityReport> multimodality_probe(const F& objective, const G& gradient,
                                                       const orvek::Bounds& bounds,
                                                       std::span<const std::vector<double>> starts,
                                                       std::uint64_t polish_fevals);

template <orvek::Objective F, orvek::Gradient G>
std::optional<MultimodalityReport> multimodality_probe(const F& objective, const G& gradient,
                                                       const orvek::Bounds& bounds,
                                                       std::span<const std::vector<double>> starts,
                                                       std::uint64_t polish_fevals) {
  if (starts.size() < 2 || polish_fevals == 0) return std::nullopt;
  std::vector<double> raw, polished;
  raw.reserve(starts.size());
  polished.reserve(starts.size());
  for (const std::vector<double>& start : starts) {
    const std::vector<double> x = bounds.clip(start);
    raw.push_back(objective.eval(x));
    const local_polish::PolishResult r = local_polish::projected_gradient_polish(
        objective, gradient, x, polish_fevals, kPolishStep0, kPolishGradTol);
    polished.push_back(r.best_val);
  }
  return summarise(raw, polished);
}

}  // namespace tamsel::methods::portfolio::routing_probe
