/*
 * Implements the two updates of the escape feedback. observe reclassifies each arrival and
 * rescales the escape step. decide runs the energy-rise test and moves the threshold. observe
 * touches only scale, visits and the outcome counts, and decide touches only threshold, so the two
 * can be called in either order.
 */
#include "methods/cluster_hopping/minima_hopping.hpp"

#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping::minima_hopping {

EscapeFeedback::EscapeFeedback(double initial_threshold) : threshold(initial_threshold) {
  orvek::ensure(initial_threshold > 0.0, "the acceptance threshold must be positive");
}

Outcome EscapeFeedback::observe(std::optional<std::uint64_t> previous, std::uint64_t current) {
  Outcome outcome;
  if (previous && *previous == current) {
    outcome = Outcome::Stayed;
    scale *= stay_factor;
    stays += 1;
  } else if (const auto it = visits.find(current); it != visits.end()) {
    outcome = Outcome::Known;
    // The factor grows with the basin's earlier arrivals. With the defaults, a basin reached twice
    // before gives 1.05 · (1 + 0.1 · 2) = 1.26.
    scale *= known_factor * (1.0 + revisit_weight * static_cast<double>(it->second));
    knowns += 1;
  } else {
    outcome = Outcome::New;
    scale *= new_factor;
    news += 1;
  }
  // Clamping after every update keeps a run of Known or New outcomes from pushing the scale past
  // 4.0 or below 0.25.
  scale = orvek::min_num(max_scale, orvek::max_num(min_scale, scale));
  // The count is raised only after classification, so the lookup above sees earlier arrivals and
  // not this one. A Stayed arrival is counted too.
  std::uint32_t& count = visits[current];
  if (count < std::numeric_limits<std::uint32_t>::max()) count += 1;
  return outcome;
}

bool EscapeFeedback::decide(double rise) {
  const bool accepted = threshold > rise;
  threshold *= accepted ? threshold_down : threshold_up;
  // Without this clamp, a long run of rejections or acceptances would move the threshold
  // geometrically without limit.
  threshold = orvek::min_num(kMaxThreshold, orvek::max_num(kMinThreshold, threshold));
  return accepted;
}

}  // namespace tamsel::methods::cluster_hopping::minima_hopping
