/*
 * Implements the two acceptance rules. A downhill or zero change returns 1 before any exponent is
 * computed.
 */
#include "engine/accept.hpp"

#include <cmath>
#include <limits>

namespace tamsel::accept {

double Metropolis::probability(double delta, double temp) const {
  if (delta <= 0.0) return 1.0;
  return std::exp((-delta) / temp);
}

double TsallisAccept::probability(double delta, double temp) const {
  if (delta <= 0.0) return 1.0;
  if (std::isnan(delta)) return std::numeric_limits<double>::quiet_NaN();
  const double a = q_a + (-1.0);
  if (std::fabs(a) < 2.220446049250313e-16) return std::exp((-delta) / temp);
  const double b = (delta * a) / temp + 1.0;
  if (b <= 0.0) return 0.0;
  // Example: q_a = 2, delta = 1, T = 1 gives a = 1, b = 2 and p = 2^-1 = 0.5.
  return std::pow(b, 1.0 / (1.0 - q_a));
}

}  // namespace tamsel::accept
