/*
 * Draws Gamma variates by rejection and uses them in two Thompson samplers: discounted Beta
 * posteriors with a decaying uniform floor, and Normal–Gamma posteriors scored by Student t draws.
 * Each select draws from the caller's generator; each update folds one reward into one arm.
 */
#include "models/allocate.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::allocate {

double sample_gamma(orvek::Rng& rng, double shape) {
  // A NaN, infinite or non-positive shape would never be accepted below (or recurse without end).
  orvek::ensure(shape > 0.0 && std::isfinite(shape), "gamma shape must be positive and finite");
  // Below shape 1 a Gamma(shape + 1) draw is scaled by U^(1/shape), with U floored at 1e-300 so
  // that pow never sees 0.
  if (shape < 1.0) {
    const double u = orvek::uniform01(rng);
    const double g = sample_gamma(rng, shape + 1.0);
    return std::pow(u > 1e-300 ? u : 1e-300, 1.0 / shape) * g;
  }
  // For shape 1: d = 2/3 and c = 1/sqrt(6) ≈ 0.408.
  const double d = shape - 0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = orvek::box_muller_cos(rng, 1e-300);
    const double v = 1.0 + c * z;
    // A non-positive v would give a non-positive cube whose log is undefined, so the draw is
    // repeated.
    if (v <= 0.0) continue;
    const double w = v * v * v;
    const double u3 = orvek::uniform01(rng);
    if (std::log(u3 > 1e-300 ? u3 : 1e-300) < 0.5 * z * z + d - d * w + d * std::log(w)) return d * w;
  }
}

FlooredThompson::FlooredThompson(std::size_t n) {
  orvek::ensure(n > 0, "an allocator needs at least one arm");
  alpha.assign(n, 1.0);
  beta.assign(n, 1.0);
  pulls.assign(n, 0);
}

std::size_t FlooredThompson::select(orvek::Rng& rng) {
  const std::size_t n = n_arms();
  draws = orvek::sat_add(draws, 1);
  // With floor_scale 1 the 4th call gives min(1/2, 0.5) = 0.5 and the 100th gives 0.1.
  const double p = orvek::min_num(floor_scale / std::sqrt(static_cast<double>(draws)), 0.5);
  if (p > orvek::uniform01(rng)) return static_cast<std::size_t>(orvek::uniform_below(rng, n));
  std::size_t pick = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double g_a = sample_gamma(rng, alpha[i]);
    const double g_b = sample_gamma(rng, beta[i]);
    // Guards the 0/0 when both gammas underflow to zero.
    const double theta = g_a + g_b <= 0.0 ? 0.5 : g_a / (g_a + g_b);
    if (theta > best) {
      best = theta;
      pick = i;
    }
  }
  return pick;
}

void FlooredThompson::update(std::size_t arm, bool success) {
  orvek::ensure_index(arm, n_arms());
  for (std::size_t i = 0; i < n_arms(); ++i) {
    // Counts decay toward the prior 1: an alpha of 3 becomes 2·0.995 + 1 = 2.99.
    alpha[i] = (alpha[i] - 1.0) * discount + 1.0;
    beta[i] = (beta[i] - 1.0) * discount + 1.0;
  }
  if (success)
    alpha[arm] += 1.0;
  else
    beta[arm] += 1.0;
  pulls[arm] = orvek::sat_add(pulls[arm], 1);
}

DepthAllocator::DepthAllocator(std::size_t n)
    : mu(n, 0.0), kappa(n, 1e-6), alpha(n, 1.0), beta(n, 1.0), pulls(n, 0) {}

std::size_t DepthAllocator::select(orvek::Rng& rng) const {
  const std::size_t n = n_arms();
  if (n == 0) return 0;
  std::size_t pick = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double z = orvek::box_muller_cos(rng, 1e-12);
    const double nu = 2.0 * alpha[i];
    const double g = sample_gamma(rng, nu * 0.5);
    // z over sqrt(2g/ν) with g ~ Gamma(ν/2) is Student t with ν = 2·alpha degrees of freedom; a
    // zero g falls back to z.
    const double t = 2.0 * g > 0.0 ? z / std::sqrt(2.0 * g / nu) : z;
    const double score = mu[i] + std::sqrt((kappa[i] + 1.0) * beta[i] / (kappa[i] * alpha[i])) * t;
    if (score > best) {
      best = score;
      pick = i;
    }
  }
  return pick;
}

void DepthAllocator::update(std::size_t arm, double y) {
  if (arm >= n_arms() || !std::isfinite(y)) return;
  const double k = kappa[arm];
  const double m = mu[arm];
  kappa[arm] = k + 1.0;
  // The old kappa and mu are used, so with kappa 1e-6 the first reward becomes the mean almost
  // exactly.
  mu[arm] = (k * m + y) / (k + 1.0);
  alpha[arm] += 0.5;
  beta[arm] += 0.5 * (k / (k + 1.0)) * ((y - m) * (y - m));
  pulls[arm] = orvek::sat_add(pulls[arm], 1);
}

}  // namespace tamsel::allocate
