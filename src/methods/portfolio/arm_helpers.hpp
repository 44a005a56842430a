// Small routines the portfolio's arms and scheduler share: the registry of distinct basins the
// explore arm has reached (read by the early-stop forecast), the temperature scale of the archive,
// the elite archived point, the Metropolis test, the compensated energy difference and the squared
// box diagonal. The archive readers hold the ledger's lock for their read and evaluate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/ledger.hpp"

namespace tamsel::methods::portfolio {

// One basin: the lowest point registered in it, its value and how many registrations fell into it.
struct BasinEntry {
  std::vector<double> centre;  // the point of `best`
  double best = 0.0;           // lowest value registered in the basin; finite
  std::uint64_t visits = 1;    // registrations that fell into the basin, 1 at creation
};

// The distinct basins reached so far, in order of creation. Entries are never removed or merged,
// and `registrations` equals the sum of all visits.
struct BasinRegistry {
  static constexpr double kRadius = 0.05;  // in root-mean-square box widths

  std::vector<BasinEntry> entries;
  std::uint64_t registrations = 0;  // register calls that carried a finite value

  // A non-finite value is ignored. Otherwise the first entry whose centre lies within kRadius of x
  // (root mean square over x's coordinates of the differences in widths max(|high - low|, 1e-12),
  // each ratio taken in halves where the width overflows between finite bounds; a NaN distance
  // never matches) takes the visit, and its centre moves to x when value is
  // strictly lower; with no such entry x starts a new basin. Panics with an index message when a
  // centre or the box has fewer coordinates than x.
  void register_point(std::span<const double> x, double value, const orvek::Bounds& bounds);
};

// Temperature scale of the archive: the interquartile range v[floor(3n/4)] - v[floor(n/4)] of its n
// finite values sorted ascending, at least 1e-6; 1.0 when n < 2 or the range is zero. Always
// positive and finite. Panics "ledger lock" as the ledger does.
double archive_temp0(const BudgetLedger& ledger);

// The archived point of the least finite value (the first of equal ones), clipped into bounds;
// none when no archived value is finite or the archive's points have another dimension than
// bounds. Panics "ledger lock" as the ledger does.
std::optional<std::vector<double>> elite_archive_anchor(const BudgetLedger& ledger,
                                                        const orvek::Bounds& bounds);

// Accepts delta <= 0 and rejects a non-finite delta without a draw; otherwise one uniform u of rng
// and exp(-delta / max(temperature, 1e-12)) > u (a NaN temperature counts as 1e-12).
bool metropolis(orvek::Rng& rng, double delta, double temperature);

// a - b with its rounding error added back (TwoSum); the plain difference when a or b is not finite
// or the compensated sum is not.
double energy_delta(double a, double b);

// Sum over the first n axes of the squared usable width (usable_width: high - low when finite and
// positive, else 1.0); starts at -0.0, so n = 0 gives -0.0. The sum itself may overflow. Panics with an index message when low or
// high has fewer than n coordinates.
double sum_sq_diff(std::size_t n, std::span<const double> low, std::span<const double> high);

}  // namespace tamsel::methods::portfolio
