#include "base/rng.hpp"

#include <cmath>
#include <numbers>

#include "base/check.hpp"

namespace orvek {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Ziggurat tables: 128 layers of equal area V under the right half of exp(-x^2/2).
constexpr int kLayers = 128;
constexpr double kTailStart = 3.442619855899;
constexpr double kLayerArea = 9.91256303526217e-3;

struct ZigguratTables {
  double x[kLayers + 1];
  double ratio[kLayers];
  ZigguratTables() {
    double f = std::exp(-0.5 * kTailStart * kTailStart);
    x[0] = kLayerArea / f;
    x[1] = kTailStart;
    x[kLayers] = 0.0;
    for (int i = 2; i < kLayers; ++i) {
      x[i] = std::sqrt(-2.0 * std::log(kLayerArea / x[i - 1] + f));
      f = std::exp(-0.5 * x[i] * x[i]);
    }
    for (int i = 0; i < kLayers; ++i) ratio[i] = x[i + 1] / x[i];
  }
};

const ZigguratTables& zig() {
  static const ZigguratTables tables;
  return tables;
}

// Marsaglia's tail algorithm beyond kTailStart.
double normal_tail(Rng& rng, bool negative) {
  double x, y;
  do {
    x = std::log(uniform01_open_low(rng)) / kTailStart;
    y = std::log(uniform01_open_low(rng));
  } while (-2.0 * y < x * x);
  return negative ? x - kTailStart : kTailStart - x;
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& words12_15,
                                           int rounds) {
  std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  for (int i = 0; i < 4; ++i) in[12 + i] = words12_15[i];
  auto x = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

Rng::Rng(std::uint64_t seed) {
  std::uint64_t sm = seed;
  for (int k = 0; k < 4; ++k) {
    const std::uint64_t v = splitmix64(sm);
    key_[2 * k] = static_cast<std::uint32_t>(v);
    key_[2 * k + 1] = static_cast<std::uint32_t>(v >> 32);
  }
}

void Rng::refill() {
  const std::array<std::uint32_t, 4> ctr{static_cast<std::uint32_t>(block_counter_),
                                         static_cast<std::uint32_t>(block_counter_ >> 32), 0u, 0u};
  buf_ = chacha_block(key_, ctr, 12);
  ++block_counter_;
  pos_ = 0;
}

std::uint32_t Rng::next_u32() {
  if (pos_ >= 16) refill();
  return buf_[pos_++];
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint64_t uniform_below(Rng& rng, std::uint64_t k) {
  ensure(k != 0, "empty range");
  // Lemire's multiply-shift: the high word of r * k is uniform once the low word clears the
  // threshold 2^64 mod k, which rejects exactly the surplus values.
  const std::uint64_t threshold = (0 - k) % k;
  for (;;) {
    __extension__ using u128 = unsigned __int128;
    const u128 m = static_cast<u128>(rng.next_u64()) * k;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

double standard_normal(Rng& rng) {
  const ZigguratTables& t = zig();
  for (;;) {
    const std::uint64_t r = rng.next_u64();
    const int i = static_cast<int>(r & 0x7F);
    const double u = 2.0 * (static_cast<double>(r >> 11) * 0x1.0p-53) - 1.0;  // in [-1, 1)
    if (std::fabs(u) < t.ratio[i]) return u * t.x[i];
    if (i == 0) return normal_tail(rng, u < 0.0);
    const double x = u * t.x[i];
    const double f0 = std::exp(-0.5 * (t.x[i] * t.x[i] - x * x));
    const double f1 = std::exp(-0.5 * (t.x[i + 1] * t.x[i + 1] - x * x));
    if (f1 + uniform01(rng) * (f0 - f1) < 1.0) return x;
  }
}

double standard_cauchy(Rng& rng) {
  return std::tan(std::numbers::pi * (uniform01(rng) - 0.5));
}

double gamma(Rng& rng, double shape) {
  ensure(shape > 0.0 && std::isfinite(shape), "gamma shape must be positive and finite");
  if (shape < 1.0) {
    const double g = gamma(rng, shape + 1.0);
    return g * std::pow(uniform01_open_low(rng), 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = standard_normal(rng);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = uniform01(rng);
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

double beta(Rng& rng, double a, double b) {
  const double x = gamma(rng, a);
  const double y = gamma(rng, b);
  return x / (x + y);
}

}  // namespace orvek
