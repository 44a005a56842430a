// Small numeric helpers shared by every driver, defined once so that NaN, crossed limits and
// overflow are handled the same way everywhere.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

namespace orvek {

// IEEE 754 maxNum / minNum: a NaN operand yields the other operand. Two ordered, distinct operands
// are answered inline (every fmax returns the larger of them); ties and NaNs go to the library, so
// its choice between +0 and -0 and its NaN stay what they were, and the common case costs no call.
inline double max_num(double a, double b) {
  if (a > b) return a;
  if (b > a) return b;
  return std::fmax(a, b);
}
inline double min_num(double a, double b) {
  if (a < b) return a;
  if (b < a) return b;
  return std::fmin(a, b);
}

// The point at fraction u of [low, high], as w * u + low with w = high - low computed by the
// caller. A width that overflows (finite bounds of opposite signs, far apart) would give inf, and
// NaN at u = 0; there, and only there, low * (1 - u) + high * u, which stays finite and inside
// [low, high] for u in [0, 1]. Ordinary boxes keep the bits of the plain form, except that a
// result rounding past a bound (low + w can exceed high by an ulp) is clamped onto it. NaN, and
// any result of a crossed or NaN range, stay as computed.
inline double scale_unit(double u, double low, double high, double w) {
  const double x = std::isfinite(w) || !std::isfinite(low) || !std::isfinite(high)
                       ? w * u + low
                       : low * (1.0 - u) + high * u;
  if (!(low <= high)) return x;
  return x > high ? high : (x < low ? low : x);
}

// high - low, or the largest double where that overflows between finite bounds, so that step
// scales taken as fractions of a width stay finite. Ordinary boxes keep the bits of the plain form.
inline double finite_width(double low, double high) {
  const double w = high - low;
  if (std::isfinite(w) || !std::isfinite(low) || !std::isfinite(high)) return w;
  return w > 0.0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
}

// (low + high) * 0.5, or low * 0.5 + high * 0.5 where the sum of finite bounds overflows.
inline double midpoint(double low, double high) {
  const double sum = low + high;
  if (std::isfinite(sum) || !std::isfinite(low) || !std::isfinite(high)) return sum * 0.5;
  return low * 0.5 + high * 0.5;
}

// Saturating unsigned arithmetic.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a * b;
}

// Float -> u64 that saturates: NaN and negatives give 0, values at or beyond 2^64 give the maximum,
// others truncate toward zero.
constexpr std::uint64_t to_u64_sat(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// True when no entry is NaN or infinite (also for an empty span).
inline bool all_finite(std::span<const double> v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

// Rounding half away from zero (std::round's rule), kept here so drivers name it in one way.
inline double round_half_away(double x) { return std::round(x); }

// A key whose signed order is the IEEE 754 total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  std::int64_t bits;
  static_assert(sizeof bits == sizeof x);
  __builtin_memcpy(&bits, &x, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Indices 0..n-1 of `values` in ascending IEEE total order, ties in index order (stable).
inline std::vector<std::size_t> argsort_total(const std::vector<double>& values) {
  std::vector<std::size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(values[a], values[b]); });
  return idx;
}

// Clamp that refuses crossed or NaN limits instead of invoking undefined behaviour.
double clamp_checked(double x, double lo, double hi);

}  // namespace orvek
