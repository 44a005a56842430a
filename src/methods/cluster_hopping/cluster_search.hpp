// The native entry of the cluster search: one L-BFGS quench engine, the quench counters and the
// two charged callbacks over the caller's differentiable objective, then one run of the hop loop
// from a random start cluster. Every evaluation is charged to the caller's ledger.
#pragma once

#include <cstdint>
#include <utility>

#include "gradient.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/quench_callbacks.hpp"
#include "methods/cluster_hopping/warm_lbfgs.hpp"

namespace tamsel::methods::cluster_hopping::cluster_search {

using quench_callbacks::QuenchCounters;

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
