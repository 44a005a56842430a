/*
 * Checks a portfolio run's arguments before anything is evaluated and panics at the first failed
 * check, so the order of the checks decides which text is reported.
 */
#include "methods/portfolio/portfolio_run.hpp"

#include <string>

namespace tamsel::methods::portfolio {

std::string_view noise_sigma_error(std::optional<double> noise_sigma) {
  // Written as "not (finite and above 0)" so that a NaN sigma fails as well; an absent sigma
  // passes.
  if (noise_sigma && !(std::isfinite(*noise_sigma) && *noise_sigma > 0.0))
    return "noise_sigma must be positive and finite";
  return {};
}

void check_portfolio_arguments(const orvek::Bounds& box, std::uint64_t budget,
                               std::optional<double> noise_sigma) {
  orvek::ensure(budget != 0, "budget must be positive");
  const std::string_view noise = noise_sigma_error(noise_sigma);
  orvek::ensure(noise.empty(), noise);
  orvek::ensure(box.dims != 0, "objective dimension must be positive");
  // Coordinates are checked in order, so only the first bad one is reported, and its index text
  // serves both messages.
  for (std::size_t i = 0; i < box.dims; ++i) {
    orvek::ensure_index(i, box.low.size());
    orvek::ensure_index(i, box.high.size());
    const std::string at = std::to_string(i);
    if (!std::isfinite(box.low[i]) || !std::isfinite(box.high[i]))
      orvek::panic("bounds must be finite at dimension " + at);
    if (!(box.low[i] < box.high[i]))
      orvek::panic("low[" + at + "] must be strictly less than high[" + at + "]");
  }
}

}  // namespace tamsel::methods::portfolio
