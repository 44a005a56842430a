// The native entry of the cluster search: one L-BFGS quench engine, the quench counters and the
// two charged callbacks over the caller's differentiable objective, then one run of the hop loop
// from a random start cluster. Every evaluation is charged to the caller's ledger.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bounds.hpp"
#include "gradient.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/quench_callbacks.hpp"
#include "methods/cluster_hopping/warm_lbfgs.hpp"

namespace tamsel::methods::cluster_hopping::cluster_search {

using quench_callbacks::QuenchCounters;

// The settings a caller's three switches select: recommended(n) with `ras` or with `recommended`
// and not `derived`; derived(n) with `derived`; for_cluster(n) otherwise.
inline config::Config select_config(std::uint64_t n, bool recommended, bool derived, bool ras) {
  if (ras || (!derived && recommended)) return config::Config::recommended(n);
  if (derived) return config::Config::derived(n);
  return config::Config::for_cluster(n);
}

// Half-width of the search box on every coordinate per cube root of n: 4 * 2^(1/6).
inline constexpr double kBoxHalfWidth = 4.489848193237492;

// The search box of n points: [-x, x] on all 3n coordinates, x = kBoxHalfWidth * cbrt(n); no
// slack.
inline orvek::Bounds search_box(std::uint64_t n) {
  const double x = kBoxHalfWidth * std::cbrt(static_cast<double>(n));
  const std::size_t dims = 3 * static_cast<std::size_t>(n);
  return orvek::Bounds(std::vector<double>(dims, -x), std::vector<double>(dims, x), 0.0);
}

// Searches with `config` over `objective` (3 n_points coordinates) until `ledger` is spent; the
// generator is seeded with `seed` unchanged. Returns the hop result and the counters of the
// quench callback. The ledger's best and best state are the search's best eligible minimum.
// Panics as optimize_with_gradient and run_full do.
template <orvek::DifferentiableObjective F>
std::pair<HopResult, QuenchCounters> search(const F& objective, const config::Config& config, Ledger& ledger,
                                            std::uint64_t seed) {
  warm_lbfgs::WarmLbfgs engine;  // memory 8, grad_tol 1e-6, c1 1e-4, c2 0.9, 20 trials
  QuenchCounters counters;
  const quench_callbacks::QuenchSettings settings = quench_callbacks::QuenchSettings::from(config);
  const QuenchFn quench = quench_callbacks::quench_callback(engine, objective, settings, counters);
  const GradientFn gradient = quench_callbacks::gradient_callback(objective);
  HopResult hop = optimize_with_gradient(config, ledger, quench, &gradient, seed);
  return {std::move(hop), counters};
}

}  // namespace tamsel::methods::cluster_hopping::cluster_search
