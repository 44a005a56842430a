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
// caller (low + u * w is the same sum). A width that overflows (finite bounds of opposite signs,
// far apart) would give inf, and NaN at u = 0; there, and only there, low * (1 - u) + high * u,
// which stays finite and inside [low, high] for u in [0, 1]. Nothing is clamped, so every result
// of the plain form keeps its bits.
inline double unit_lerp(double u, double low, double high, double w) {
  return std::isfinite(w) || !std::isfinite(low) || !std::isfinite(high)
             ? w * u + low
             : low * (1.0 - u) + high * u;
}

// unit_lerp, with a result rounding past a bound (low + w can exceed high by an ulp) clamped onto
// it. NaN, and any result of a crossed or NaN range, stay as computed.
inline double scale_unit(double u, double low, double high, double w) {
  const double x = unit_lerp(u, low, high, w);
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

// The mean of n finite non-negative terms (n >= 1) whose sum, formed in order, is `sum`: sum / n,
// or where that sum overflowed, the terms each divided by n first and then summed, at most the
// largest double. The widths of a box wider than half the doubles thus have a finite mean, and
// every other mean keeps its bits.
inline double mean_of_terms(double sum, std::span<const double> terms) {
  const double n = static_cast<double>(terms.size());
  if (std::isfinite(sum)) return sum / n;
  double part = 0.0;
  for (double t : terms) part += t / n;
  return min_num(part, std::numeric_limits<double>::max());
}

// A value v * 2^exp held as its scaled part v and the power of two.
struct ScaledValue {
  double v = 0.0;
  int exp = 0;
};

// x + a * b at a power-of-two scale: v = x 2^-k + (a 2^-k) b with k >= 2 chosen so that neither
// the product nor the sum overflows (|v| < 2^1023), for finite operands whose plain sum leaves
// the doubles. Scaling by a power of two is exact, so v 2^k is the plain sum wherever that is
// finite, and otherwise the sum the plain form would give with a wider exponent. Operands that
// are not all finite give the plain sum at exponent 0.
inline ScaledValue scaled_sum_of_product(double x, double a, double b) {
  if (!std::isfinite(x) || !std::isfinite(a) || !std::isfinite(b)) return {x + a * b, 0};
  int k = 2;
  const double p = a * b;
  if (!std::isfinite(p)) {
    // |a b| < 2^(ilogb a + ilogb b + 2), so 2^-k brings it below 2^1021; the larger factor takes
    // the scaling and stays a normal number.
    const int ea = std::ilogb(a), eb = std::ilogb(b);
    k = std::max(2, ea + eb - 1019);
    const double q = ea >= eb ? std::ldexp(a, -k) * b : a * std::ldexp(b, -k);
    return {std::ldexp(x, -k) + q, k};
  }
  return {std::ldexp(x, -k) + std::ldexp(p, -k), k};
}

// x + a * b for finite operands: the plain sum where it is finite; where the product or the sum
// leaves the doubles, the sum formed at a power-of-two scale (scaled_sum_of_product), and the
// largest double of its sign when the sum itself lies beyond the doubles. For a trial coordinate
// that a clamp then brings into the box.
inline double saturating_sum_of_product(double x, double a, double b) {
  const double plain = x + a * b;
  if (std::isfinite(plain) || !std::isfinite(x) || !std::isfinite(a) || !std::isfinite(b))
    return plain;
  const ScaledValue s = scaled_sum_of_product(x, a, b);
  const double r = std::ldexp(s.v, s.exp);
  if (std::isfinite(r)) return r;
  return std::copysign(std::numeric_limits<double>::max(), s.v);
}

// base + f * (a - b), the mutation of differential evolution, for finite operands: the plain form
// where it is finite; where the difference or the sum overflows, the same sum formed in quarters
// (an exact scaling), saturated at the largest double of its sign beyond the doubles.
inline double add_scaled_difference(double base, double f, double a, double b) {
  const double plain = base + f * (a - b);
  if (std::isfinite(plain)) return plain;
  return saturating_sum_of_product(base, f * 4.0, a * 0.25 - b * 0.25);
}

// (low + high) * 0.5, or low * 0.5 + high * 0.5 where the sum of finite bounds overflows.
inline double midpoint(double low, double high) {
  const double sum = low + high;
  if (std::isfinite(sum) || !std::isfinite(low) || !std::isfinite(high)) return sum * 0.5;
  return low * 0.5 + high * 0.5;
}

// std::fmod(x, y) for a divisor y > 0, the same to the bit, without the library's loop over the
// quotient's bits where the quotient is below 2^52: q = trunc(|x| / y) is the true quotient or one
// more, |x| - q y is then exact in one fused multiply-add (the remainder, or that less y, which
// Sterbenz's lemma makes exact as the remainder lies within y / 2 of y), and one addition of y
// mends the second case. Other operands (NaN, infinities, a huge quotient) go to the library.
inline double fmod_positive(double x, double y) {
  const double ax = std::fabs(x);
  if (!(ax >= y)) return ax < y ? x : std::fmod(x, y);
  if (!(ax < 0x1p52 * y)) return std::fmod(x, y);
  const double q = std::trunc(ax / y);
  double r = std::fma(-q, y, ax);
  if (r < 0.0) r += y;
  return std::copysign(r, x);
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
