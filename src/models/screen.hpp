// Evaluation screen: Bayesian linear regression with a normal-inverse-gamma conjugate prior over a
// fixed number of features, and a rule that skips an expensive evaluation when the predicted chance
// of coming in at or below a target is too small (Bishop, Pattern Recognition and Machine Learning,
// 2006, §3.3 and exercise 3.12; the normal CDF by Abramowitz and Stegun 7.1.26). The cluster search
// owns its screens for one search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::screen {

struct ScreenPrediction {
  double mean = 0.0;      // predicted value
  double variance = 0.0;  // predictive scale (rate/shape)·(1 + xᵀ·precision⁻¹·x), at least 1e-12
};

// Φ(z) = 0.5·(1 + erf(z/√2)) with erf by Abramowitz–Stegun 7.1.26 (absolute error below 1.5e-7);
// NaN for NaN.
double approx_normal_cdf(double z);

struct Screen {
  orvek::Matrix precision;      // posterior precision of the weights, d×d; 0.001·I at creation
  std::vector<double> moment;   // Σ y·x over the observations, d entries
  std::size_t min_obs = 0;      // observations before decide() may skip
  double floor = 0.0;           // probability of a forced evaluation; in [0, 1]
  double threshold = 0.0;       // smallest acceptable probability of improvement; in [0, 1)
  double shape = 0.001;         // inverse-gamma shape a; +0.5 per observation
  double rate0 = 0.001;         // prior inverse-gamma rate b0
  double sum_sq = 0.0;          // Σ y² over the observations
  std::uint64_t count = 0;      // observations learnt

  // Panics "a design needs at least one feature" when n_features is 0; "the exploration floor is
  // a fraction, got {}" unless floor is within [0, 1]; "the decision threshold is a probability,
  // got {}" unless threshold is within [0, 1); {} the value in the message form (NaN included).
  Screen(std::size_t n_features, std::size_t min_obs, double floor, double threshold);

  std::size_t n_features() const { return moment.size(); }

  // Learns (x, y). Dropped when y or any entry of x is not finite, or when x does not have
  // n_features entries.
  void observe(std::span<const double> x, double y);

  // The predicted mean and variance at x; nothing when x does not have n_features entries, has an
  // entry that is not finite, or when a solve fails.
  std::optional<ScreenPrediction> predict(std::span<const double> x) const;

  // Whether to make the evaluation at x: always when u < floor (forced exploration), while fewer
  // than min_obs observations are learnt, and when there is no prediction; otherwise exactly when
  // the predicted probability of a value at or below `target` is at least `threshold` (a NaN
  // probability skips). u is the caller's uniform draw in [0, 1) for this decision.
  bool decide(std::span<const double> x, double target, double u) const;
};

}  // namespace tamsel::screen
