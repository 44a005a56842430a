/*
 * Records the finite energies of a watched short quench and applies the predictor's abandon test,
 * either keeping a first forecast in shadow mode or ending the quench.
 */
#include "methods/warm_lbfgs.hpp"

#include <cmath>

namespace tamsel::methods::warm_lbfgs {

bool QuenchWatch::observe(double f) {
  if (!short_quench || !(shadow || stop)) return false;
  if (std::isfinite(f)) predictor.trace.push_back(f);
  if (shadow) {
    if (!forecast && predictor.abandon(reference))
      forecast = WatchForecast{predictor.trace.size(), predictor.predict()->asymptote};
    return false;
  }
  if (!predictor.abandon(reference)) return false;
  stopped = true;
  return true;
}

}  // namespace tamsel::methods::warm_lbfgs
