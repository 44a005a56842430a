// The system's one random-number generator: ChaCha with 12 rounds, buffered, seeded from a u64,
// and the variates every driver draws. All variate algorithms are our own, so a seed gives the same
// stream on every platform and standard library (the std:: distributions differ between libraries).
//
// Seeding: the u64 seed is expanded by SplitMix64 into four u64 values, which are the 256-bit key
// as eight little-endian 32-bit words (value k gives words 2k and 2k+1, low half first). State
// words 12-13 hold a 64-bit block counter starting at 0, words 14-15 (the stream) are 0.
//
// Output: each block yields 16 words, consumed in order. next_u32 takes one word; next_u64 takes
// two (the first is the low half), crossing into the next block when needed.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace orvek {

// One ChaCha block: state = constants, key[8], words12_15[4]; `rounds` must be even.
// Exposed so that the 20-round function can be checked against the published test vector.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& words12_15,
                                           int rounds);

class Rng {
 public:
  explicit Rng(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t block_counter_ = 0;
  std::array<std::uint32_t, 16> buf_{};
  unsigned pos_ = 16;  // next unread word of buf_
};

// Uniform in [0, 1): (u >> 11) * 2^-53 from one 64-bit output.
inline double uniform01(Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// Uniform in (0, 1]: 1 - uniform01; one 64-bit output. For logarithms and powers.
inline double uniform01_open_low(Rng& rng) { return 1.0 - uniform01(rng); }

// A fair coin: the top bit of one 32-bit output.
inline bool random_bool(Rng& rng) { return (rng.next_u32() >> 31) != 0; }

// Unbiased integer in [0, k) by rejection (multiply-shift with a rejection zone); panics
// "empty range" when k == 0.
std::uint64_t uniform_below(Rng& rng, std::uint64_t k);

// Standard normal by the 128-layer ziggurat (Marsaglia-Tsang layers, Doornik's symmetric form):
// each try takes one 64-bit output (layer from its low 7 bits, abscissa from its top 53 bits);
// the wedge and tail tests take further uniforms.
double standard_normal(Rng& rng);

// Standard normal by the cosine branch of Box-Muller on two consecutive uniforms U1, U2:
// sqrt(-2 ln max(U1, u1_floor)) * cos(2 pi U2). Some models fix this form (and its floor) as part of
// their draw order; everything else uses standard_normal.
inline double box_muller_cos(Rng& rng, double u1_floor) {
  const double u1 = uniform01(rng);
  const double u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1 > u1_floor ? u1 : u1_floor)) * std::cos(6.283185307179586 * u2);
}

// Standard Cauchy: tan(pi * (u - 1/2)) with u = uniform01; one 64-bit output.
double standard_cauchy(Rng& rng);

// Gamma(shape, 1) by Marsaglia-Tsang; shape < 1 by Gamma(shape + 1) * u^(1/shape).
// Panics "gamma shape must be positive and finite" otherwise.
double gamma(Rng& rng, double shape);

// Beta(a, b) as X / (X + Y) with X ~ Gamma(a), Y ~ Gamma(b), X drawn first.
double beta(Rng& rng, double a, double b);

// Seed of the i-th sub-run of a run seeded by `seed`: seed + (i + 1) * 0x9E3779B97F4A7C15 (wrapping).
constexpr std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t i) {
  return seed + (i + 1) * 0x9E3779B97F4A7C15ULL;
}

// First Halton index of a design seeded by `seed`: seed + 1, or 1 when that wraps to 0.
constexpr std::uint64_t halton_skip(std::uint64_t seed) {
  return seed + 1 == 0 ? 1 : seed + 1;
}

}  // namespace orvek
