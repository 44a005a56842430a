/*
 * Keeps the sufficient statistics of a conjugate Bayesian linear regression: XᵀX added to a small
 * ridge, Xᵀy, Σy², and a shape that grows by one half per point. At a query it solves them for the
 * posterior mean and predictive variance, then turns those into the normal probability of reaching
 * a target to decide whether an evaluation is worth making.
 */
#include "models/screen.hpp"

#include <cmath>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "models/contextual.hpp"

namespace tamsel::screen {

namespace {

// Sums over a's length, so callers pass spans of equal size.
double dot_sum(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

double approx_normal_cdf(double z) {
  const double zs = z / std::sqrt(2.0);
  const double a = std::fabs(zs);
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      t * (0.254829592 +
           t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  // Formula 7.1.26 holds for nonnegative arguments, so it is evaluated at |zs| and the sign is
  // restored through erf(−x) = −erf(x).
  const double e = 1.0 - poly * std::exp(-zs * zs);
  return 0.5 * (1.0 + (zs < 0.0 ? -e : e));
}

Screen::Screen(std::size_t n_features, std::size_t n_min, double floor_rate,
               double threshold_p)
    : min_obs(n_min), floor(floor_rate), threshold(threshold_p) {
  orvek::ensure(n_features > 0, "a design needs at least one feature");
  orvek::ensure(floor_rate >= 0.0 && floor_rate <= 1.0,
                "the exploration floor is a fraction, got " + orvek::format_message(floor_rate));
  orvek::ensure(
      threshold_p >= 0.0 && threshold_p < 1.0,
      "the decision threshold is a probability, got " + orvek::format_message(threshold_p));
  precision = orvek::Matrix(n_features, n_features);
  // The 0.001 ridge keeps the precision positive definite before any observation, and adding x·xᵀ
  // keeps it so.
  for (std::size_t i = 0; i < n_features; ++i) precision(i, i) = 0.001;
  moment.assign(n_features, 0.0);
}

void Screen::observe(std::span<const double> x, double y) {
  const std::size_t d = n_features();
  if (x.size() != d || !std::isfinite(y) || !orvek::all_finite(x)) return;
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) precision(i, j) += x[i] * x[j];
  for (std::size_t i = 0; i < d; ++i) moment[i] += y * x[i];
  sum_sq += y * y;
  count = orvek::sat_add(count, 1);
  shape += 0.5;
}

std::optional<ScreenPrediction> Screen::predict(std::span<const double> x) const {
  // A non-finite feature would give a NaN mean behind a floored, finite-looking variance.
  if (x.size() != n_features() || !orvek::all_finite(x)) return std::nullopt;
  const auto mu = contextual::solve(precision, moment);
  if (!mu) return std::nullopt;
  const double mean = dot_sum(x, *mu);
  // rate = b0 + ½(Σy² − μᵀ·Xᵀy) is the posterior inverse-gamma rate. The 1e-12 floor below covers
  // a rate that comes out not positive.
  const double rate = rate0 + 0.5 * (sum_sq - dot_sum(moment, *mu));
  const auto w = contextual::solve(precision, x);
  if (!w) return std::nullopt;
  const double scale = orvek::max_num(rate, 1e-12) / orvek::max_num(shape, 1e-12);
  const double variance = orvek::max_num(scale * (1.0 + dot_sum(x, *w)), 1e-12);
  return ScreenPrediction{mean, variance};
}

bool Screen::decide(std::span<const double> x, double target, double u) const {
  if (u < floor) return true;
  // These early returns come before predict, so the solves are skipped while data are scarce.
  if (count < min_obs) return true;
  const auto p = predict(x);
  if (!p) return true;
  const double sd = orvek::max_num(std::sqrt(p->variance), 1e-12);
  // Example: mean 1 and variance 4 (sd 2) with target 0 give z = −0.5 and Φ ≈ 0.31. With a
  // threshold of 0.2 the evaluation is made.
  const double phi = approx_normal_cdf((target - p->mean) / sd);
  return phi >= threshold;
}

}  // namespace tamsel::screen
