#include "bounds.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace orvek {

Bounds::Bounds(std::vector<double> lo, std::vector<double> hi, double s) {
  ensure_eq(lo.size(), hi.size(), "low and high have different shapes");
  low = std::move(lo);
  high = std::move(hi);
  slack = s;
  dims = low.size();
}

std::vector<double> Bounds::clip(std::span<const double> x) const {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ensure_index(i, dims);
    y[i] = min_num(max_num(x[i], low[i]), high[i]);
  }
  return y;
}

bool Bounds::contains(std::span<const double> x) const {
  for (std::size_t i = 0; i < x.size(); ++i) {
    ensure_index(i, dims);
    if (!(x[i] >= low[i] - slack)) return false;
    if (!(x[i] <= high[i] + slack)) return false;
  }
  return true;
}

std::vector<double> Bounds::sample_uniform(Rng& rng) const {
  std::vector<double> x(dims);
  for (std::size_t i = 0; i < dims; ++i) {
    const double lo = low[i], hi = high[i];
    double scale = hi - lo;
    if (!(lo < hi) || !std::isfinite(lo) || !std::isfinite(hi))
      panic("low < high required for Uniform sampling");
    // Shrink so that the largest value of the [1, 2) construction still lands at or below hi. A
    // width that overflows between finite bounds is left as it is: scale_unit then blends the
    // bounds, which stays inside [lo, hi].
    if (std::isfinite(scale))
      while (scale * (1.0 - 0x1.0p-52) + lo > hi)
        scale = std::bit_cast<double>(std::bit_cast<std::uint64_t>(scale) - 1);
    const std::uint64_t r = rng.next_u64();
    const double v = std::bit_cast<double>((r >> 12) | 0x3FF0000000000000ULL);
    x[i] = scale_unit(v - 1.0, lo, hi, scale);
  }
  return x;
}

}  // namespace orvek
