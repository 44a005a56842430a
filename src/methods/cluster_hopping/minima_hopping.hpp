// Escape feedback of minima hopping (Goedecker, J. Chem. Phys. 2004): an escape scale that grows
// while the search keeps landing in basins it knows and shrinks when it finds new ones, and an
// acceptance threshold on the energy rise that falls after each acceptance and rises after each
// rejection. Basins are keyed by the ids of the search's basin registry. Draws nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tamsel::methods::cluster_hopping::minima_hopping {

// How an arrival relates to what was seen before.
enum class Outcome : std::uint8_t {
  Stayed = 0,  // the hop ended in the basin it started from
  Known = 1,   // another basin, visited before
  New = 2,     // a basin never visited
};

// The minima-hopping record of one cluster search; the hop loop reads and may set every field.
struct EscapeFeedback {
  std::unordered_map<std::uint64_t, std::uint32_t> visits;  // arrivals per basin key
  double scale = 1.0;                                       // escape scale, in [min_scale, max_scale]
  double threshold;                                         // acceptance threshold on the energy rise
  double stay_factor = 1.05;                   // scale factor after staying in the basin
  double known_factor = 1.05;                  // base scale factor after reaching a known basin
  double new_factor = 0.9523809523809523;      // scale factor after reaching a new basin (1/1.05)
  double revisit_weight = 0.1;                 // extra factor per earlier visit of a known basin
  double threshold_down = 0.9523809523809523;  // threshold factor after an acceptance (1/1.05)
  double threshold_up = 1.05;                  // threshold factor after a rejection
  double max_scale = 4.0;                      // upper clamp of `scale`
  double min_scale = 0.25;                     // lower clamp of `scale`
  std::uint64_t stays = 0;                     // Stayed outcomes observed
  std::uint64_t knowns = 0;                    // Known outcomes observed
  std::uint64_t news = 0;                      // New outcomes observed

  // Panics "the acceptance threshold must be positive" unless threshold > 0 (NaN fails).
  explicit EscapeFeedback(double threshold);

  // Classifies the arrival in `current` from `previous` (the basin the hop started from): Stayed
  // when previous equals current (the map is not consulted), else Known when current was visited
  // before (scale times known_factor * (1 + revisit_weight * earlier visits)), else New. Clamps
  // the scale into [min_scale, max_scale] and counts the arrival in `visits` (saturating).
  Outcome observe(std::optional<std::uint64_t> previous, std::uint64_t current);

  // The acceptance test on an energy rise: accepted when threshold > rise (strictly; a NaN rise
  // is rejected). The threshold then falls by threshold_down (accepted) or rises by threshold_up,
  // and is clamped into [1e-9, 1e6].
  bool decide(double rise);
};

// The limits of the acceptance threshold after each decision.
inline constexpr double kMinThreshold = 1e-9;
inline constexpr double kMaxThreshold = 1e6;

}  // namespace tamsel::methods::cluster_hopping::minima_hopping
