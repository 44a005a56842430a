// What the arm families of the portfolio share: the first scale of their polishes and the choice of
// a population's best finite member.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace tamsel::methods::portfolio::detail {

inline constexpr double kPolishStep0 = 1.0;  // first inverse-Hessian scale of every arm's polish
inline constexpr double kLn2 = 0.6931471805599453;      // ln 2, as the arms and the pilot runs use it

// Index of the least finite value, the first of equal ones; none when no value is finite.
inline std::optional<std::size_t> least_finite(const std::vector<double>& values) {
  std::optional<std::size_t> best;
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i]) && values[i] < lowest) {
      lowest = values[i];
      best = i;
    }
  }
  return best;
}

}  // namespace tamsel::methods::portfolio::detail
