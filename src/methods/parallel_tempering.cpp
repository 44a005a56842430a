/*
 * Computes the replica-exchange acceptance probability: Metropolis near q = 1, and the Tsallis
 * generalisation otherwise.
 */
#include "methods/parallel_tempering.hpp"

#include <cmath>

namespace tamsel::methods::parallel_tempering {

double exchange_probability(double k, double i, double q) {
  const double ki = k * i;
  if (ki >= 0.0) return 1.0;
  if (std::fabs(q - 1.0) < 0x1.0p-52) return std::exp(ki);
  const double b = 1.0 - (q - 1.0) * k * i;  // left to right: ((q - 1) * K) * I
  // For q = 2 and K * I = -1, b is 2 and the result is 2^-1 = 0.5.
  return b > 0.0 ? std::pow(b, 1.0 / (1.0 - q)) : 0.0;
}

}  // namespace tamsel::methods::parallel_tempering
