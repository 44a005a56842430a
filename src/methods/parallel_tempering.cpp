#include "methods/parallel_tempering.hpp"

#include <cmath>

namespace tamsel::methods::parallel_tempering {

double exchange_probability(double ki, double q) {
  if (ki >= 0.0) return 1.0;
  if (std::fabs(q - 1.0) < 0x1.0p-52) return std::exp(ki);
  const double b = 1.0 - (q - 1.0) * ki;
  return b > 0.0 ? std::pow(b, 1.0 / (1.0 - q)) : 0.0;
}

}  // namespace tamsel::methods::parallel_tempering
