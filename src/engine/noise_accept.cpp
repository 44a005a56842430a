#include "engine/noise_accept.hpp"

#include <limits>

#include "base/numeric.hpp"

namespace tamsel::noise_accept {

namespace detail {
void check_temp_sigma(double temp, double sigma) {
  orvek::ensure(temp > 0.0, "temp must be positive");
  orvek::ensure(sigma > 0.0, "sigma must be positive");
}
}  // namespace detail

OsaRate OsaAccept::acceptance_rate(double delta, double temp, double sigma, std::uint64_t trials,
                                   orvek::Rng& rng) const {
  // The simulated noise is a normal distribution of scale sigma; it refuses a non-finite scale
  // before anything else, whatever the number of trials.
  orvek::ensure(std::isfinite(sigma), kNonFiniteSigmaText);
  if (trials == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  detail::check_temp_sigma(temp, sigma);
  const double mu = ((1.0 / temp) * 0.5) * sigma * sigma;
  const double w = 1.0 / (sigma * sigma);
  auto simulated = [&]() { return (orvek::standard_normal(rng) * sigma) + delta; };

  std::uint64_t total_samples = 0;
  std::uint64_t n_accepted = 0;
  for (std::uint64_t t = 0; t < trials; ++t) {
    const OsaDecision d = run_decision(simulated, rng, mu, w);
    total_samples = orvek::sat_add(total_samples, d.samples);
    if (d.accepted) ++n_accepted;
  }
  const double n = static_cast<double>(trials);
  return {static_cast<double>(n_accepted) / n, static_cast<double>(total_samples) / n};
}

}  // namespace tamsel::noise_accept
