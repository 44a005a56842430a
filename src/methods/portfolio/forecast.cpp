/*
 * Implements the early-stop rule. Each qualifying local gain is folded into the Normal-Gamma
 * posterior, and that posterior's mean and spread set the reserve. The same posterior drives
 * forecast_split, which scores twelve refine/explore splits of the remaining units; each score is
 * the chance that refinement reaches the 1e-6 gap, scaled by the exploring side's chance of
 * success. early_stop calls the forecast only after the reserve test.
 */
#include "methods/portfolio/forecast.hpp"

#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace tamsel::methods::portfolio {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// Caps the per-split product loops, so a tiny slice with a huge rem costs at most 128
// multiplications.
constexpr std::uint64_t kMaxRun = 128;  // longest run of exploring slices the forecast looks at

// rem * j / 12 without the product overflowing: (12q + r) * j / 12 = q * j + r * j / 12.
std::uint64_t twelfths(std::uint64_t rem, std::uint64_t j) {
  // Example: rem = 25, j = 5 gives 2 * 5 + 5 / 12 = 10, matching 125 / 12 rounded down.
  return (rem / 12) * j + (rem % 12) * j / 12;
}

}  // namespace

bool is_local_arm(Arm arm) { return arm == Arm::Shift || arm == Arm::Hop || arm == Arm::TrPoll; }

void LocalGainModel::update(Arm arm, bool success, double best_before, double best_after,
                            double t0, std::uint64_t used_before, std::uint64_t used_after) {
  if (!is_local_arm(arm) || !success || !std::isfinite(best_before)) return;
  const double gain = best_before - best_after;
  // Only shrinking positive gains qualify, so r is always negative. Example: previous 0.02, gain
  // 0.01, 10 units spent gives r = ln 0.5 / 10 ≈ -0.069.
  if (gain_seen && gain <= 0.1 * orvek::max_num(t0, 1.0) && previous_gain > gain && gain > 0.0) {
    const std::uint64_t spent = orvek::sat_sub(used_after, used_before);
    const double units = static_cast<double>(spent < 1 ? 1 : spent);
    const double r = std::log(gain / previous_gain) / units;
    if (std::isfinite(r)) {
      // Conjugate update with one observation; every right-hand side reads the old values.
      const double d = r - mu;
      beta = beta + kappa * d * d / (2.0 * (kappa + 1.0));
      mu = (kappa * mu + r) / (kappa + 1.0);
      alpha = alpha + 0.5;
      kappa = kappa + 1.0;
    }
  }
  gain_seen = true;
  previous_gain = gain;
}

double LocalGainModel::spread() const {
  // With the default state, spread = sqrt(0.015014 / (1 * 4)) ≈ 0.0613.
  return orvek::max_num(std::sqrt(beta / (orvek::max_num(alpha - 1.0, 0.5) * kappa)), 1e-12);
}

std::uint64_t LocalGainModel::reserve(std::uint64_t budget) const {
  const std::uint64_t quarter = budget / 4;
  const double x = mu + spread();
  // By default x = mu + spread ≈ 0.052 is not negative, so the reserve stays at a quarter until
  // observations pull mu down.
  if (!(x < -1e-9)) return quarter;
  // kLnGap and x are both negative, so h is positive. Example: x = -0.01 gives h = 1382; with
  // budget 4000 it is clamped to the third, 1333.
  const std::uint64_t h = orvek::to_u64_sat(std::ceil(kLnGap / x));
  if (h == std::numeric_limits<std::uint64_t>::max()) return quarter;
  const std::uint64_t third = budget / 3;
  return h < quarter ? quarter : (h > third ? third : h);
}

double erf_as(double z) {
  const double a = std::fabs(z);
  const double tau = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      tau * (0.254829592 +
             tau * (-0.284496736 + tau * (1.421413741 + tau * (-1.453152027 + tau * 1.061405429))));
  const double e = 1.0 - poly * std::exp(-z * z);
  return z < 0.0 ? -e : e;
}

Forecast forecast_split(const LocalGainModel& model, std::uint64_t rem, std::uint64_t slice,
                        const ForecastSignals& s) {
  const double sd = model.spread();
  const std::uint64_t slice1 = slice < 1 ? 1 : slice;
  const bool good_turing = s.registrations >= 5;
  double q = 0.0, share = 0.0;
  if (good_turing) {
    // N1 / N, the Good-Turing mass of unseen basins, is divided by K + 1. q is then the chance
    // that one exploring slice finds nothing new.
    const double p = (static_cast<double>(s.single_visits) / static_cast<double>(s.registrations)) /
                     (static_cast<double>(s.basins) + 1.0);
    q = 1.0 - orvek::min_num(1.0, p);
    share = q;
  } else {
    share = s.beta_sum / orvek::max_num(s.alpha_sum + s.beta_sum, 1e-12);
  }

  Forecast f;
  double best_value = 0.0;
  for (std::uint64_t j = 1; j <= 12; ++j) {
    const std::uint64_t g = twelfths(rem, j);
    double phi = 0.0;
    if (g > 0) {  // rem * j >= 12
      // phi is the normal probability that the rate r lies below ln(1e-6) / g, the rate that
      // closes the gap within g units.
      const double z = ((kLnGap / static_cast<double>(g)) - model.mu) / sd / kSqrt2;
      phi = (1.0 + erf_as(z)) / 2.0;
      if (good_turing) phi = orvek::min_num(orvek::max_num(phi, 0.0), 1.0);
    }
    const std::uint64_t explore = rem - g;
    const std::uint64_t k = explore / slice1;
    const std::uint64_t run = k < kMaxRun ? k : kMaxRun;
    double p_none = 1.0;
    if (good_turing) {
      for (std::uint64_t i = 0; i < run; ++i) p_none *= q;
    } else if (explore >= slice1) {
      // Beta-predictive chance of `run` failures in a row.
      for (std::uint64_t i = 0; i < run; ++i) {
        const double di = static_cast<double>(i);
        p_none *= (s.beta_sum + di) / (s.alpha_sum + s.beta_sum + di);
      }
    }
    // Refinement success phi is weighted by the chance that exploration either finds something or
    // is not relied on (share).
    const double value = ((1.0 - p_none) * (1.0 - share) + share) * phi;
    f.values[j - 1] = value;
    // j = 1 is the starting best; a later split must be strictly better, and a NaN first value
    // gives way to the first number.
    if (j == 1 || value > best_value || (std::isnan(best_value) && !std::isnan(value))) {
      best_value = value;
      f.best_j = j;
      f.refine_units = g;
    }
  }
  // sat_add keeps refine_units + slice from wrapping near the top of the range.
  f.stop = rem < orvek::sat_add(f.refine_units, slice);
  return f;
}

bool early_stop(const LocalGainModel& model, std::uint64_t rem, std::uint64_t reserve,
                std::uint64_t t, std::uint64_t n, bool legacy, std::uint64_t slice,
                const ForecastSignals& signals) {
  // The first-pass and legacy vetoes are checked before the reserve, so they override it.
  if (t < n || legacy) return false;
  if (rem <= reserve) return true;
  return forecast_split(model, rem, slice, signals).stop;
}

}  // namespace tamsel::methods::portfolio
