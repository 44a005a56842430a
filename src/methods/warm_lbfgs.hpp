// The watch a short quench of the cluster search consults: it keeps the quench's energy trace and
// asks the quench predictor whether the quench can still beat the best energy known when it
// started. In shadow mode it only records the first forecast that says no; in stopping mode that
// forecast ends the quench.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

#include "quench.hpp"

namespace tamsel::methods::warm_lbfgs {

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

}  // namespace tamsel::methods::warm_lbfgs
