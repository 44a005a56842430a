// Noise-aware sequential acceptance (OSA) for SA moves on noisy objectives: instead of one
// comparison it draws noisy observations of the difference (proposal minus current), keeps their
// running sum and after each one accepts with the probability that a Brownian bridge between the
// last two partial sums crosses -mu, mu = sigma^2 / (2 T); a sum above `c_star` rejects.
// Counts: `decide` reports the observations it used; every evaluation is made by the caller's source.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/check.hpp"
#include "base/rng.hpp"

namespace tamsel::noise_accept {

// The cap every caller of the system uses.
inline constexpr std::uint64_t kDefaultMaxSamples = 100000;

// The panic text of `acceptance_rate` for a non-finite sigma: the normal distribution's refusal,
// the same text the Gaussian move kernel gives.
inline constexpr std::string_view kNonFiniteSigmaText = "sigma > 0";

struct OsaDecision {
  std::uint64_t samples = 0;  // observations used (= calls of the source)
  bool accepted = false;
};

struct OsaRate {
  double rate = 0.0;          // accepted decisions / trials
  double mean_samples = 0.0;  // observations / trials
};

// A source of noisy differences: each call makes one observation of (value at the proposal) minus
// (value at the current point), evaluating whatever it needs.
template <class S>
concept DifferenceSource = std::invocable<S&> && std::convertible_to<std::invoke_result_t<S&>, double>;

// A plain record; callers build it directly and nothing is checked at construction.
struct OsaAccept {
  double c_star = 0.0;                            // a decision rejects once the running sum exceeds it
  std::uint64_t max_samples = kDefaultMaxSamples;  // observations per decision; reaching it rejects

  // One decision at temperature `temp` for observations with noise standard deviation `sigma`.
  // Panics "temp must be positive" unless temp > 0, then "sigma must be positive" unless
  // sigma > 0, before the source is called. Per observation: one call of `next_difference`, then
  // one uniform from `rng` unless the running sum became non-finite (which rejects at once).
  // With max_samples = 0 the result is {0, rejected} and the source is never called.
  template <DifferenceSource S>
  OsaDecision decide(S&& next_difference, orvek::Rng& rng, double temp, double sigma) const;

  // Simulates `trials` decisions on differences delta + sigma * N(0, 1), one standard normal per
  // observation drawn before that observation's uniform, all from `rng`. Panics with
  // kNonFiniteSigmaText for a non-finite sigma even when trials = 0; trials = 0 then gives
  // {NaN, NaN}; otherwise the checks of `decide` apply.
  OsaRate acceptance_rate(double delta, double temp, double sigma, std::uint64_t trials,
                          orvek::Rng& rng) const;

 private:
  template <class S>
  OsaDecision run_decision(S& next_difference, orvek::Rng& rng, double mu, double w) const;
};

namespace detail {
void check_temp_sigma(double temp, double sigma);
}  // namespace detail

template <class S>
OsaDecision OsaAccept::run_decision(S& next_difference, orvek::Rng& rng, double mu, double w) const {
  double sum = 0.0;
  for (std::uint64_t n = 1; n <= max_samples; ++n) {
    const double d = static_cast<double>(next_difference());
    const double prev = sum;
    sum = d + prev;
    if (!std::isfinite(sum)) return {n, false};
    // Crossing probability of -mu by a Brownian bridge from prev to sum with variance 1/w per step.
    const double e = ((prev + mu) * ((mu + sum) * -2.0)) * w;
    const double p = e >= 0.0 ? 1.0 : std::exp(e);
    if (p > orvek::uniform01(rng)) return {n, true};
    if (sum > c_star) return {n, false};
    if (n == max_samples) break;  // n + 1 would wrap when max_samples is the u64 maximum
  }
  return {max_samples, false};
}

template <DifferenceSource S>
OsaDecision OsaAccept::decide(S&& next_difference, orvek::Rng& rng, double temp, double sigma) const {
  detail::check_temp_sigma(temp, sigma);
  const double mu = ((1.0 / temp) * 0.5) * sigma * sigma;
  const double w = 1.0 / (sigma * sigma);
  return run_decision(next_difference, rng, mu, w);
}

}  // namespace tamsel::noise_accept
