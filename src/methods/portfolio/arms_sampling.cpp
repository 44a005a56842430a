/*
 * Holds the plan and parameter helpers of the variant, pt and hmc arms. They turn a pull's slice,
 * the dimension, the box's mean width, the archive temperature or the pilot's Laplace fit into
 * epoch counts, presets, a temperature ladder and HMC step settings. The template arms pass these
 * results straight to the SA engine's samplers and runners.
 */
#include "methods/portfolio/arms_sampling.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::detail {

EpochPlan variant_plan(std::uint64_t slice, std::size_t dim) {
  const std::uint64_t wanted = orvek::sat_add(orvek::sat_mul(4, dim), 4);
  std::uint64_t steps = wanted > kVariantMinStepsPerEpoch ? wanted : kVariantMinStepsPerEpoch;
  if (steps > kVariantMaxStepsPerEpoch) steps = kVariantMaxStepsPerEpoch;
  const std::uint64_t epochs = slice / steps;
  // Example: d 3 wants 16 steps, and slice 100 gives 6 epochs. d 20 is capped at 64 steps, and
  // slice 100 gives floor 1, raised to 2 epochs, so the plan can ask for more steps than the
  // slice; the ledger's cap ends the pull.
  return {epochs > kVariantMinEpochs ? epochs : kVariantMinEpochs, steps};
}

VariantPreset variant_preset(const bayesian_pilot::LaplaceFit& laplace, double mean_width) {
  VariantPreset p;
  p.t_init = orvek::max_num(laplace.t_0, kVariantMinTInit);
  // A NaN q_v compares false, so it selects Boltzmann.
  p.gsa = laplace.q_v > kVariantGsaAbove;
  p.q_v = orvek::min_num(laplace.q_v, kVariantMaxQv);
  // A scale beyond the doubles is capped: the steps are mirrored into the box anyway.
  p.sigma = orvek::min_num(orvek::max_num(mean_width / 10.0 * laplace.sigma, kVariantMinSigma),
                           std::numeric_limits<double>::max());
  return p;
}

std::uint64_t pt_epochs(std::uint64_t slice) {
  const std::uint64_t n = slice / kPtUnitsPerEpoch;
  return n > 1 ? n : 1;
}

std::vector<double> geometric_ladder(double t_cold, double t_hot) {
  orvek::ensure(t_cold > 0.0 && t_hot > t_cold, "assertion failed: t_cold > 0.0 && t_hot > t_cold");
  const double r = t_hot / t_cold;
  // Example, through pt_ladder with t0 1: t_cold 0.05 and t_hot 2.000001 give r of about 40, so
  // the rungs are about 0.05, 0.171, 0.585 and 2.0.
  return {t_cold, t_cold * std::pow(r, kPtThird), t_cold * std::pow(r, kPtTwoThirds), t_cold * r};
}

std::vector<double> pt_ladder(double t0) {
  const double t = orvek::max_num(t0, kPtMinTemperature);
  return geometric_ladder(kPtColdFactor * t, kPtHotFactor * t + kPtHotOffset);
}

EpochPlan hmc_plan(std::uint64_t slice) {
  const std::uint64_t per = slice / kHmcUnitsPerTrajectory;
  const std::uint64_t n = per > 1 ? per : 1;
  const std::uint64_t epochs = n < kHmcMaxEpochs ? n : kHmcMaxEpochs;
  const std::uint64_t steps = n / epochs;
  // Example: slice 100 gives 7 epochs of 1 trajectory. Slice 200 gives n 15, 8 epochs and floor(15
  // / 8) = 1 step, so 8 of the 15 affordable trajectories run.
  return {epochs, steps > 1 ? steps : 1};
}

double hmc_momentum_index(std::size_t dim) {
  const double d = static_cast<double>(dim);
  // For d below 500000 the first term is smaller (d 2 gives 1.75); for larger d the second keeps q
  // strictly under 1 + 2 / d.
  const double q = orvek::min_num(1.0 + 1.5 / d, 1.0 + 2.0 / d - 1e-6);
  return std::isnan(q) ? 1.0 + 1.5 / d : q;
}

double hmc_epsilon(double mean_width, std::size_t dim) {
  // Example: mean width 10 with d 4 gives 0.02 * 10 / 2 = 0.1.
  return orvek::max_num(kHmcStepFraction * mean_width / std::sqrt(static_cast<double>(dim)),
                        kHmcMinEpsilon);
}

}  // namespace tamsel::methods::portfolio::detail
