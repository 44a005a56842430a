/*
 * Copies the quench-watch and convergence settings from a search config into the small value that
 * the quench callback keeps for one search.
 */
#include "methods/cluster_hopping/quench_callbacks.hpp"

namespace tamsel::methods::cluster_hopping::quench_callbacks {

QuenchSettings QuenchSettings::from(const cluster_hopping::config::Config& config) {
  QuenchSettings s;
  s.quench_watch = config.quench_watch;
  s.quench_watch_shadow = config.quench_watch_shadow;
  s.short_quench_iters = config.short_quench_iters;
  s.watch_min_trace = config.watch_min_trace;
  s.watch_z = config.watch_z;
  s.quench_grad_tol = config.quench_grad_tol;
  return s;
}

}  // namespace tamsel::methods::cluster_hopping::quench_callbacks
