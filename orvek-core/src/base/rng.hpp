// The system's one random-number generator: ChaCha with 12 rounds, buffered, seeded from a u64,
// and the variates every driver draws. All variate algorithms are our own, so a seed gives the same
// stream on every platform and standard library (the std:: distributions differ between libraries).
//
// Seeding: the u64 seed is expanded by SplitMix64 into four u64 values, which are the 256-bit key
// as eight little-endian 32-bit words (value k gives words 2k and 2k+1, low half first). State
// words 12-13 hold a 64-bit block counter starting at 0, words 14-15 (the stream) are 0.
//
// Output: each block yields 16 words, consumed in order, block after block. next_u32 takes one
// word; next_u64 takes two (the first is the low half), crossing into the next block when needed.
// A refill computes sixteen consecutive blocks at once with the widest block kernel the machine
// runs (AVX-512, else AVX2, else SSE2, else plain C++); every kernel gives the same words, so the
// stream depends on the seed only. The draws' common paths are inline; refills and rare branches
// are not.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvek {

// One ChaCha block: state = constants, key[8], words12_15[4]; `rounds` must be even.
// Exposed so that the 20-round function can be checked against the published test vector, and as
// the reference the buffered generator is tested against.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& words12_15,
                                           int rounds);

namespace detail {

// Blocks per refill, and the words they hold.
inline constexpr unsigned kRngBlocks = 16;
inline constexpr unsigned kRngWords = 16 * kRngBlocks;

// The ways a refill can compute its blocks; all give the same words.
enum class BlockKernel { kScalar, kSse2, kAvx2, kAvx512 };

// Whether this machine (and this build) runs kernel `k`. kScalar always; kSse2 on x86-64;
// kAvx2 and kAvx512 on x86-64 processors (and operating systems) that support AVX2, and AVX-512
// Foundation with its doubleword and quadword instructions.
bool block_kernel_supported(BlockKernel k);

// The kernel every refill uses: the widest supported one, chosen once per process.
BlockKernel preferred_block_kernel();

struct RngAccess;

// kRngBlocks consecutive 12-round blocks under `key`, with block counters counter, counter + 1,
// ... (wrapping modulo 2^64, carrying from word 12 into word 13), written block after block into
// out[0 .. kRngWords). Panics "block kernel not supported on this machine" when it is not.
void chacha12_blocks(BlockKernel k, const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                     std::uint32_t* out);

}  // namespace detail

class Rng {
 public:
  explicit Rng(std::uint64_t seed);

  std::uint32_t next_u32() {
    if (pos_ >= detail::kRngWords) refill();
    return buf_[pos_++];
  }

  std::uint64_t next_u64() {
    if (pos_ + 2 > detail::kRngWords) return next_u64_across_refill();
    const std::uint64_t lo = buf_[pos_];
    const std::uint64_t hi = buf_[pos_ + 1];
    pos_ += 2;
    return lo | (hi << 32);
  }

  // Skips the next `words` 32-bit words of the stream, as that many next_u32 calls would, in
  // constant time: the stream is counter-based, so a reader can start a draw sequence at any
  // position (a uniform01 or next_u64 takes two words).
  void discard(std::uint64_t words);

 private:
  friend struct detail::RngAccess;  // the batch draws read the buffer directly

  void refill();
  std::uint64_t next_u64_across_refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t block_counter_ = 0;  // counter of the first block not yet in buf_
  unsigned pos_ = detail::kRngWords;  // next unread word of buf_
  std::array<std::uint32_t, detail::kRngWords> buf_{};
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

namespace detail {

// The ziggurat's 128 layers of equal area under the right half of exp(-x^2/2): x[i] is the
// right edge of layer i (x[0] the base layer's pseudo-edge, x[128] = 0), ratio[i] = x[i+1] / x[i].
struct ZigguratTables {
  double x[129];
  double ratio[128];
  ZigguratTables();
};

// Built on first use (the recurrence needs exp, log and sqrt).
inline const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables;
  return tables;
}

// The rest of a ziggurat draw whose first try (layer i, abscissa u) fell outside its layer's
// rectangle: the tail or wedge test, then further tries as needed.
double standard_normal_rest(Rng& rng, int i, double u);

}  // namespace detail

// Standard normal by the 128-layer ziggurat (Marsaglia-Tsang layers, Doornik's symmetric form):
// each try takes one 64-bit output (layer from its low 7 bits, abscissa from its top 53 bits);
// the wedge and tail tests take further uniforms.
inline double standard_normal(Rng& rng) {
  const detail::ZigguratTables& t = detail::ziggurat_tables();
  const std::uint64_t r = rng.next_u64();
  const int i = static_cast<int>(r & 0x7F);
  const double u = 2.0 * (static_cast<double>(r >> 11) * 0x1.0p-53) - 1.0;  // in [-1, 1)
  if (std::fabs(u) < t.ratio[i]) return u * t.x[i];
  return detail::standard_normal_rest(rng, i, u);
}

// n = out.size() standard normals into out, in order: the values, and the generator's state
// afterwards, of n calls of standard_normal. Faster for long runs of draws: the common path
// reads the buffered words directly, several at a time where the processor allows.
void standard_normals(Rng& rng, std::span<double> out);

namespace detail {
// standard_normals with the common path of kernel `k` (kScalar: one draw at a time; kAvx512:
// eight; the others as kScalar). Panics "block kernel not supported on this machine" when it is
// not supported.
void standard_normals_with(BlockKernel k, Rng& rng, std::span<double> out);
}  // namespace detail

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
