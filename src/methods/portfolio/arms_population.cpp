/*
 * Holds the numeric rules of the am_sa and dmc_pop arms. AmSaPull::step calls am_sa_temperature
 * before each proposal, am_sa_adapt after each finite one, and am_sa_barrier after each uphill
 * rejection. am_sa_boost widens a reseeded chain's steps. dmc_pop_target_size sizes the population
 * from the pull's units and the dimension.
 */
#include "methods/portfolio/arms_population.hpp"

#include <cmath>

#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::detail {

double am_sa_boost(std::uint64_t n_reseeds) {
  // The power is capped at 6, so the boost never exceeds 1.5^6 = 11.390625.
  const std::uint64_t k = n_reseeds < kAmSaMaxBoostPower ? n_reseeds : kAmSaMaxBoostPower;
  double b = 1.0;
  for (std::uint64_t i = 0; i < k; ++i) b *= kAmSaBoostBase;  // exact: powers of 1.5 up to 1.5^6
  return b;
}

double am_sa_temperature(double f_cur, double best, double b_hat, std::uint64_t remaining,
                         std::size_t dim) {
  const double d1 = static_cast<double>(dim > 0 ? dim : 1);
  const double gap = orvek::max_num(f_cur - best, kAmSaMinGap);
  // Adding e keeps the logarithm at least 1: with nothing remaining, B equals b_hat, and B shrinks
  // as the remaining budget grows.
  const double barrier =
      orvek::max_num(b_hat, 0.0) / std::log(static_cast<double>(remaining) + kAmSaE);
  const double from_gap = 0.5 * gap / d1;
  double t = barrier > from_gap ? barrier : from_gap;
  // The negated test also catches a NaN b_hat. Example: f_cur = best = 0 with d 1 gives a from_gap
  // of 5e-13, and the floor lifts it to 1e-6.
  if (!(b_hat > 0.0))
    t = orvek::max_num(t, kAmSaFloorFactor * orvek::max_num(std::fabs(f_cur), 1.0) / d1);
  return t;
}

double am_sa_adapt(double log_scale, std::uint64_t k, bool accepted) {
  const double root = std::sqrt(static_cast<double>(k));
  // The expected move is p * 0.68 - (1 - p) * 0.32 = p - 0.32, so the scale settles where the
  // acceptance rate p is 0.32.
  const double moved = accepted ? log_scale + kAmSaUpStep / root : log_scale - kAmSaTargetRate / root;
  return orvek::min_num(orvek::max_num(moved, kAmSaMinLogScale), kAmSaMaxLogScale);
}

double am_sa_barrier(double b_hat, double delta) {
  // The first uphill rejection sets the estimate outright; later ones blend into it as a running
  // average.
  return b_hat > 0.0 ? kAmSaBarrierKeep * b_hat + kAmSaBarrierLearn * delta : delta;
}

std::uint64_t dmc_pop_target_size(std::uint64_t units, std::size_t dim) {
  const std::uint64_t d1 = dim > 0 ? dim : 1;
  const double b = static_cast<double>(units);
  std::uint64_t lower = orvek::to_u64_sat(orvek::round_half_away(kDmcPopSizeFactor * std::sqrt(b)));
  const std::uint64_t by_dim = orvek::sat_add(d1, kDmcPopExtraWalkers);
  if (by_dim > lower) lower = by_dim;
  if (kDmcPopMinWalkers > lower) lower = kDmcPopMinWalkers;

  std::uint64_t n = lower;
  const std::uint64_t by_units = units / kDmcPopUnitsPerWalker;
  const std::uint64_t cap_units = by_units > kDmcPopMinWalkers ? by_units : kDmcPopMinWalkers;
  if (cap_units < n) n = cap_units;
  const std::uint64_t sixth = units / kDmcPopMinUnitsPerWalker;
  if (sixth < n) n = sixth;
  if (kDmcPopMaxWalkers < n) n = kDmcPopMaxWalkers;
  // Example: 100 units at d 2 give round(6.5) = 7, lifted to 8 by both d + 6 and the minimum, and
  // capped by floor(100 / 12) = 8, so 8. At the 12-unit minimum, floor(12 / 6) = 2 cuts the size
  // below the 8-walker floor.
  return n;
}

}  // namespace tamsel::methods::portfolio::detail
