// Quench predictor: fits a geometric decay to the energy decrements of a running local minimisation
// (log-linear least squares on the positive decrements) and extrapolates the energy it converges to,
// with a standard error from the fit's residual and slope uncertainty, so that a quench that cannot
// beat a reference energy can be abandoned early. One predictor serves one quench.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tamsel::quench {

struct QuenchForecast {
  double asymptote = 0.0;  // predicted final energy
  double std_error = 0.0;  // its standard error (named so: `stderr` is a macro of the C library)
  double ratio = 0.0;      // fitted decay ratio of successive decrements, in (0, 1)
};

// A plain record the quench fills as it runs.
struct QuenchPredictor {
  std::vector<double> trace;  // the energies so far, one per iteration, appended by the quench
  std::size_t min_len = 0;    // shortest trace for which a forecast is made
  double z = 0.0;             // standard errors subtracted from the asymptote by abandon()
  double margin = 0.001;      // added to the reference energy by abandon()

  // The forecast from the trace, or nothing when the trace is shorter than min_len, when fewer
  // than three decrements are finite and positive, or when their logarithms do not fall (a fitted
  // ratio that is not below 1). Decrements that are not finite (an infinite or NaN energy in the
  // trace) are left out of the fit like non-positive ones.
  std::optional<QuenchForecast> predict() const;

  // The quench's stopping rule: true when a forecast exists, its standard error is finite and
  // asymptote − z·stderr > reference + margin. A NaN reference never abandons.
  bool abandon(double reference) const;
};

}  // namespace tamsel::quench
