// The sixteen arms of a portfolio run with their names, the roster of enabled arms in preference
// order, the arms' prior weights and the mean box width the arms share. Pure and deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bounds.hpp"
#include "methods/portfolio/regime.hpp"

namespace tamsel::methods::portfolio {

// The sixteen arms; the name is the arm's key in the result's arm_pulls and arm_successes.
enum class Arm : std::uint8_t {
  Explore = 0,    // "explore"
  Shift = 1,      // "shift"
  Hop = 2,        // "hop"
  Surrogate = 3,  // "surrogate"
  De = 4,         // "de"
  Gle = 5,        // "gle"
  TrPoll = 6,     // "tr_poll"
  Gsa = 7,        // "gsa"
  Variant = 8,    // "variant"
  Pt = 9,         // "pt"
  Hmc = 10,       // "hmc"
  Reduced = 11,   // "reduced"
  Metad = 12,     // "metad"
  Tps = 13,       // "tps"
  AmSa = 14,      // "am_sa"
  DmcPop = 15,    // "dmc_pop"
};

inline constexpr std::size_t kArmCount = 16;

// Every arm in value order.
std::span<const Arm> all_arms();

std::string_view arm_name(Arm arm);

// The arm with exactly this name; any other text (another case, surrounding spaces) gives none.
std::optional<Arm> arm_from_name(std::string_view name);

// The roster of a run, in order. Candidates: "explore"; with a gradient "shift", "hop", "gle";
// with dim >= 2 "metad", "tps"; then "dmc_pop", "am_sa", "surrogate", "de", "tr_poll", "gsa",
// "variant", "pt"; with a gradient "hmc", and with a gradient and dim >= 9 "reduced". The roster
// keeps k + rounds / 8 arms (saturating), at least 4 and, above that, at most 6 in DerivativeFree,
// at most min(candidates, 8) in WideBox and at most every candidate otherwise, ordered by
// order_arms.
std::vector<Arm> enabled_arms(std::uint64_t dim, bool has_gradient, std::uint64_t rounds,
                              regime::Regime regime, std::uint64_t k);

// Prior alpha of an arm's posterior: 1.0 under legacy; 5.0, 3.75 and 2.5 for the first three names
// of the regime's preference list; otherwise 2.0 for "explore" and 1.0 for any other arm.
double initial_posterior(Arm arm, bool legacy, regime::Regime regime);

// The usable width of one axis for the arms' step scales: high - low when finite and positive,
// else 1.0 (a crossed, empty or NaN axis, or one whose width overflows).
double usable_width(double low, double high);

// Mean box width shared by the arms and helpers: the usable widths summed in axis order over
// max(dim, 1), so 0.0 for a box without coordinates; where the sum overflows, the widths each
// divided by dim first (orvek::mean_of_terms), so the mean is always finite. Wherever no width
// overflows this is box_geometry's mean width, bit for bit.
double mean_usable_width(const orvek::Bounds& bounds);

}  // namespace tamsel::methods::portfolio
