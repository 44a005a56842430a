// The problem classes a portfolio run settles before it spends anything: the six regimes with
// their preference tables, the regime rule and the ordering of arm names by preference.
// Pure and deterministic: no generator, no ledger, no evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bounds.hpp"

namespace tamsel::methods::portfolio::regime {

// The problem classes of a portfolio run; the value indexes every per-regime table.
enum class Regime : std::uint8_t {
  SmoothLowDim = 0,    // a gradient and dim <= 5
  SmoothHighDim = 1,   // a gradient and dim >= 20
  Noisy = 2,           // noise_sigma given
  DerivativeFree = 3,  // no gradient, and the box is not both small and compact
  WideBox = 4,         // dim >= 2 and a finite mean box width above 9
  General = 5,         // "legacy"; a gradient with 6 <= dim <= 19; no gradient, small compact box
};

inline constexpr std::size_t kRegimeCount = 6;

// Per regime, the arm names in order of preference, earlier first ("explore" appears only under
// Noisy, and order_arms places it apart). The scheduler's pick rule and slice multiplier read the
// same lists.
std::span<const std::string_view> preference_list(Regime regime);

// Probability with which the scheduler's preference rule fires: 0.35, 0.4, 0.35, 0.5, 0.55, 0.2.
double preference_probability(Regime regime);

// How many leading names of preference_list the preference rule draws from: 3, 3, 2, 2, 3, 2.
std::uint64_t preference_top_k(Regime regime);

// The box features the regime rule reads (those of orvek::features::box_geometry).
struct ProblemShape {
  bool legacy = false;        // the "legacy" policy
  bool noise_given = false;   // a noise_sigma was passed (already checked finite and positive)
  std::size_t dims = 0;       // number of coordinates
  double mean_width = 1.0;    // mean usable width
  double aspect = 1.0;        // largest usable width over smallest; NaN counts as below 8
  bool has_gradient = false;  // a gradient callable was passed
};

// First match wins: legacy -> General; noise -> Noisy; dims >= 2 with a finite mean width above 9
// -> WideBox; with a gradient, dims <= 5 -> SmoothLowDim, <= 19 -> General, else SmoothHighDim;
// without one, dims < 5 with an aspect not >= 8 -> General, else DerivativeFree.
Regime choose_regime(const ProblemShape& shape);

// "explore" first when it is among names; then the names of preference_list(regime) that are among
// names, in list order; then the remaining names in their given order; duplicates kept once;
// truncated to max(keep, 1) names. Names compare as exact byte strings. The views returned point
// into the characters of `names`.
std::vector<std::string_view> order_arms(std::span<const std::string_view> names, Regime regime,
                                         std::uint64_t keep);

}  // namespace tamsel::methods::portfolio::regime
