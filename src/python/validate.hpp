// The value checks that entries share. Plain C++ (no interpreter): a failed check throws
// ValueErrorCarrier with its fixed text, which the entry's guard raises as ValueError.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "capi/errors.hpp"

namespace tamsel::python {

// The slack of the boxes that entries build from `low` and `high` (the point-set and cluster
// entries use 0).
inline constexpr double kEntrySlack = 1e-9;

// The tests named by the entries' checks; each is true when the value passes. NaN behaves as the
// IEEE comparison in each body dictates.
inline bool positive_nan_failing(double x) { return x > 0.0; }          // must be > 0
inline bool positive_nan_passing(double x) { return !(x <= 0.0); }      // <= 0 fails
inline bool non_negative_nan_passing(double x) { return !(x < 0.0); }   // < 0 fails
inline bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }
inline bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
inline bool finite(double x) { return std::isfinite(x); }
inline bool in_closed(double x, double a, double b) { return std::isfinite(x) && a <= x && x <= b; }
inline bool in_open(double x, double a, double b) { return std::isfinite(x) && a < x && x < b; }
inline bool nonzero(std::uint64_t n) { return n != 0; }

// Throws ValueErrorCarrier(message) unless `ok`.
inline void require(bool ok, std::string_view message) {
  if (!ok) throw ValueErrorCarrier(std::string(message));
}

// Throws ValueErrorCarrier(error) unless `error` is empty: the form of a method's option check.
inline void require_valid(std::string_view error) {
  if (!error.empty()) throw ValueErrorCarrier(std::string(error));
}

// The same-length check of low and high, the one home of its text.
void validate_same_length(std::span<const double> low, std::span<const double> high);

// validate_same_length, then "bounds must have at least one dimension" for an empty box.
void validate_box_shape(std::span<const double> low, std::span<const double> high);

// The box check of the entries that need a finite, non-empty box with low < high, first failure
// raised: validate_box_shape's, then per index in order "bounds must be finite at dimension {i}" or
// "low[{i}] must be strictly less than high[{i}] (got {low} >= {high})" (message number form).
void validate_box_bounds(std::span<const double> low, std::span<const double> high);

// The value part of validate_box_bounds, for entries whose Parts leave the box unchecked but whose
// results mean nothing on a non-finite box: per index in order, "bounds must be finite at
// dimension {i}", then (only when `refuse_crossed`) the strictly-less text of validate_box_bounds
// where low[i] > high[i]. Lengths are not checked (the caller has), an empty box passes, and so
// does low[i] == high[i].
void validate_box_values(std::span<const double> low, std::span<const double> high,
                         bool refuse_crossed);

// The polish's box check, for a polish that draws nothing from the box: per index in order,
// "bounds must be finite at dimension {i}" where a bound is NaN, or where a bound is infinite and
// `clipped_start` (the start clipped into the box) is not finite there, since a start at infinity
// cannot move. Any other infinite bound stays an unbounded side. Lengths are not checked.
void validate_polish_box(std::span<const double> low, std::span<const double> high,
                         std::span<const double> clipped_start);

// The looser box check of the point-set entry: equal lengths, at least one dimension, and
// "each upper bound must be greater than or equal to the lower bound" where low[i] > high[i]
// (NaN and infinite bounds pass).
void validate_design_box(std::span<const double> low, std::span<const double> high);

// The portfolio's policy: "", "auto" and "Auto" give false (auto), "legacy" and "Legacy" give
// true; anything else (no case folding, no trimming) raises
// "policy must be 'auto' or 'legacy', got <quoted_literal(policy)>".
bool parse_legacy_policy(std::string_view policy);

// `text` (UTF-8) as a double-quoted literal: a double quote and a backslash get a backslash; NUL,
// tab, carriage return and newline become \0, \t, \r, \n; the other characters that do not print
// (controls, format characters, separators other than the space, private use) become
// \u{<lowercase hex>}; everything else stays as it is.
std::string quoted_literal(std::string_view text);

// The memory that entries' results take, for refusing at once (through orvek::ensure_memory,
// MemoryError naming the argument) a size that cannot fit. The interpreter's objects are counted
// as its allocator holds them: a float in a block of 32 bytes with its share of the allocator's
// pools and arenas (a 16 KiB pool holds 510 blocks, and an arena may lose a pool to alignment),
// a list's header in 64 and its item array rounded up to 16 bytes.
inline constexpr std::uint64_t kPyFloatBytes = 33;
inline constexpr std::uint64_t kPyListBytes = 64;
inline constexpr std::uint64_t kPySlotBytes = 8;
// One value held natively and returned as a Python float in a list: the double, the slot, the float.
inline constexpr std::uint64_t kListedFloatBytes = sizeof(double) + kPySlotBytes + kPyFloatBytes;

// n values held natively and returned as a list of Python floats.
inline std::uint64_t float_list_bytes(std::uint64_t n) {
  return orvek::bytes_for(n, kListedFloatBytes, kPyListBytes);
}
// n flags held natively (a bit each) and returned as a list of the shared True and False.
inline std::uint64_t flag_list_bytes(std::uint64_t n) {
  return orvek::bytes_for(n, kPySlotBytes + 1, kPyListBytes);
}
// n rows of k floats held natively and returned as a list of n lists or tuples of Python floats.
inline std::uint64_t row_list_bytes(std::uint64_t n, std::uint64_t k) {
  // Per row: the native row, the outer list's slot, the inner container with its item array
  // (at most 8 bytes of rounding) and its k floats.
  return orvek::bytes_for(
      n, orvek::sat_add(kPySlotBytes + kPyListBytes + 8, orvek::sat_mul(k, kListedFloatBytes)));
}
// One record of n epoch lines, the engine's or the History's (40 bytes a line either way).
inline std::uint64_t epoch_record_bytes(std::uint64_t n_epochs) {
  return orvek::bytes_for(n_epochs, 40);
}
// A cluster of n points: its 3n coordinates.
inline std::uint64_t cluster_state_bytes(std::uint64_t n) { return orvek::bytes_for(n, 24); }

// The cluster layer's point count: "n must be at least 2" unless n >= 2.
inline void validate_cluster_points(std::uint64_t n) { require(n >= 2, "n must be at least 2"); }

}  // namespace tamsel::python
