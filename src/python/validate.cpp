#include "validate.hpp"

#include <string>

#include "base/numfmt.hpp"

namespace tamsel::python {

void validate_same_length(std::span<const double> low, std::span<const double> high) {
  require(low.size() == high.size(), "low and high must have the same length");
}

void validate_box_shape(std::span<const double> low, std::span<const double> high) {
  validate_same_length(low, high);
  require(!low.empty(), "bounds must have at least one dimension");
}

void validate_box_bounds(std::span<const double> low, std::span<const double> high) {
  validate_box_shape(low, high);
  for (std::size_t i = 0; i < low.size(); ++i) {
    if (!std::isfinite(low[i]) || !std::isfinite(high[i]))
      throw ValueErrorCarrier("bounds must be finite at dimension " + std::to_string(i));
    if (!(low[i] < high[i]))
      throw ValueErrorCarrier("low[" + std::to_string(i) + "] must be strictly less than high[" +
                              std::to_string(i) + "] (got " + orvek::format_message(low[i]) +
                              " >= " + orvek::format_message(high[i]) + ")");
  }
}

void validate_design_box(std::span<const double> low, std::span<const double> high) {
  validate_box_shape(low, high);
  for (std::size_t i = 0; i < low.size(); ++i)
    require(!(low[i] > high[i]), "each upper bound must be greater than or equal to the lower bound");
}

}  // namespace tamsel::python
