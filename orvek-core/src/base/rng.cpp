#include "base/rng.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/check.hpp"
#include "base/cpu.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEK_RNG_X86 1
// g++ 12 reports its own AVX-512 headers' placeholder operands as uninitialised (a compiler
// fault, mended in g++ 13); the warning is about the header's lines, so it is silenced for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace orvek {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

constexpr std::array<std::uint32_t, 4> kSigma{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kRounds = 12;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The block counters of `n` consecutive blocks from `counter`, split into words 12 and 13.
template <int n>
void split_counters(std::uint64_t counter, std::uint32_t (&lo)[n], std::uint32_t (&hi)[n]) {
  for (int j = 0; j < n; ++j) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);  // wraps modulo 2^64
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
}

void blocks_scalar(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                   std::uint32_t* out) {
  for (unsigned b = 0; b < detail::kRngBlocks; ++b) {
    const std::uint64_t c = counter + b;
    const auto block = chacha_block(
        key, {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32), 0u, 0u}, kRounds);
    std::memcpy(out + 16 * b, block.data(), sizeof block);
  }
}

#ifdef ORVEK_RNG_X86

// Four blocks side by side: register k holds word k of blocks 0..3, one block per lane.
// SSE2 has no rotate and no byte shuffle: 16-bit rotations swap the halves of each lane, the
// others are two shifts.
template <int c>
inline __m128i rotl_sse2(__m128i v) {
  if constexpr (c == 16)
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  else
    return _mm_or_si128(_mm_slli_epi32(v, c), _mm_srli_epi32(v, 32 - c));
}

inline void quarter_sse2(__m128i* x, int a, int b, int c, int d) {
  x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl_sse2<16>(_mm_xor_si128(x[d], x[a]));
  x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl_sse2<12>(_mm_xor_si128(x[b], x[c]));
  x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl_sse2<8>(_mm_xor_si128(x[d], x[a]));
  x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl_sse2<7>(_mm_xor_si128(x[b], x[c]));
}

// Blocks counter .. counter + 3 into out, block after block.
void four_blocks_sse2(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                      std::uint32_t* out) {
  std::uint32_t lo[4], hi[4];
  split_counters(counter, lo, hi);
  __m128i in[16];
  for (int i = 0; i < 4; ++i) in[i] = _mm_set1_epi32(static_cast<int>(kSigma[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm_set1_epi32(static_cast<int>(key[i]));
  in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  in[14] = in[15] = _mm_setzero_si128();
  __m128i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < kRounds; r += 2) {
    quarter_sse2(x, 0, 4, 8, 12);
    quarter_sse2(x, 1, 5, 9, 13);
    quarter_sse2(x, 2, 6, 10, 14);
    quarter_sse2(x, 3, 7, 11, 15);
    quarter_sse2(x, 0, 5, 10, 15);
    quarter_sse2(x, 1, 6, 11, 12);
    quarter_sse2(x, 2, 7, 8, 13);
    quarter_sse2(x, 3, 4, 9, 14);
  }
  // Words 4g .. 4g + 3 of the four blocks, transposed from lanes into block order.
  for (int g = 0; g < 4; ++g) {
    const __m128i a0 = _mm_add_epi32(x[4 * g], in[4 * g]);
    const __m128i a1 = _mm_add_epi32(x[4 * g + 1], in[4 * g + 1]);
    const __m128i a2 = _mm_add_epi32(x[4 * g + 2], in[4 * g + 2]);
    const __m128i a3 = _mm_add_epi32(x[4 * g + 3], in[4 * g + 3]);
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1);
    const __m128i t1 = _mm_unpackhi_epi32(a0, a1);
    const __m128i t2 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t3 = _mm_unpackhi_epi32(a2, a3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * 16 + 4 * g), _mm_unpacklo_epi64(t0, t2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * 16 + 4 * g), _mm_unpackhi_epi64(t0, t2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * 16 + 4 * g), _mm_unpacklo_epi64(t1, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * 16 + 4 * g), _mm_unpackhi_epi64(t1, t3));
  }
}

// Eight blocks side by side in 256-bit registers; compiled for AVX2 only here and run only after
// the processor check. The helpers carry the target too, so they inline into the kernel.
#define ORVEK_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

template <int c>
ORVEK_AVX2 __m256i rotl_avx2(const __m256i& v) {
  if constexpr (c == 16) {
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                          13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    return _mm256_shuffle_epi8(v, rot16);
  } else if constexpr (c == 8) {
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,
                                         14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    return _mm256_shuffle_epi8(v, rot8);
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(v, c), _mm256_srli_epi32(v, 32 - c));
  }
}

ORVEK_AVX2 void quarter_avx2(__m256i* x, int a, int b, int c, int d) {
  x[a] = _mm256_add_epi32(x[a], x[b]); x[d] = rotl_avx2<16>(_mm256_xor_si256(x[d], x[a]));
  x[c] = _mm256_add_epi32(x[c], x[d]); x[b] = rotl_avx2<12>(_mm256_xor_si256(x[b], x[c]));
  x[a] = _mm256_add_epi32(x[a], x[b]); x[d] = rotl_avx2<8>(_mm256_xor_si256(x[d], x[a]));
  x[c] = _mm256_add_epi32(x[c], x[d]); x[b] = rotl_avx2<7>(_mm256_xor_si256(x[b], x[c]));
}

[[gnu::target("avx2")]] void eight_blocks_avx2(const std::array<std::uint32_t, 8>& key,
                                               std::uint64_t counter, std::uint32_t* out) {
  std::uint32_t lo[8], hi[8];
  split_counters(counter, lo, hi);
  __m256i in[16];
  for (int i = 0; i < 4; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(kSigma[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  in[12] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  in[13] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
  in[14] = in[15] = _mm256_setzero_si256();
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < kRounds; r += 2) {
    quarter_avx2(x, 0, 4, 8, 12);
    quarter_avx2(x, 1, 5, 9, 13);
    quarter_avx2(x, 2, 6, 10, 14);
    quarter_avx2(x, 3, 7, 11, 15);
    quarter_avx2(x, 0, 5, 10, 15);
    quarter_avx2(x, 1, 6, 11, 12);
    quarter_avx2(x, 2, 7, 8, 13);
    quarter_avx2(x, 3, 4, 9, 14);
  }
  // Words 8h .. 8h + 7 of the eight blocks, transposed from lanes into block order: within each
  // 128-bit half a 4x4 transpose, then the halves recombined (the low half holds blocks 0-3).
  for (int h = 0; h < 2; ++h) {
    __m256i a[8];
    for (int i = 0; i < 8; ++i) a[i] = _mm256_add_epi32(x[8 * h + i], in[8 * h + i]);
    __m256i u[8];
    for (int q = 0; q < 2; ++q) {
      const __m256i t0 = _mm256_unpacklo_epi32(a[4 * q], a[4 * q + 1]);
      const __m256i t1 = _mm256_unpackhi_epi32(a[4 * q], a[4 * q + 1]);
      const __m256i t2 = _mm256_unpacklo_epi32(a[4 * q + 2], a[4 * q + 3]);
      const __m256i t3 = _mm256_unpackhi_epi32(a[4 * q + 2], a[4 * q + 3]);
      u[4 * q + 0] = _mm256_unpacklo_epi64(t0, t2);  // blocks 0 | 4, words 4q .. 4q + 3
      u[4 * q + 1] = _mm256_unpackhi_epi64(t0, t2);  // blocks 1 | 5
      u[4 * q + 2] = _mm256_unpacklo_epi64(t1, t3);  // blocks 2 | 6
      u[4 * q + 3] = _mm256_unpackhi_epi64(t1, t3);  // blocks 3 | 7
    }
    for (int j = 0; j < 4; ++j) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * 16 + 8 * h),
                          _mm256_permute2x128_si256(u[j], u[4 + j], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (j + 4) * 16 + 8 * h),
                          _mm256_permute2x128_si256(u[j], u[4 + j], 0x31));
    }
  }
}

#undef ORVEK_AVX2

// Sixteen blocks side by side in 512-bit registers, for processors with AVX-512 Foundation
// (which also rotates in one instruction).
#define ORVEK_AVX512 [[gnu::target("avx512f"), gnu::always_inline]] inline

ORVEK_AVX512 void quarter_avx512(__m512i* x, int a, int b, int c, int d) {
  x[a] = _mm512_add_epi32(x[a], x[b]); x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 16);
  x[c] = _mm512_add_epi32(x[c], x[d]); x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 12);
  x[a] = _mm512_add_epi32(x[a], x[b]); x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 8);
  x[c] = _mm512_add_epi32(x[c], x[d]); x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 7);
}

[[gnu::target("avx512f")]] void sixteen_blocks_avx512(const std::array<std::uint32_t, 8>& key,
                                                      std::uint64_t counter, std::uint32_t* out) {
  std::uint32_t lo[16], hi[16];
  split_counters(counter, lo, hi);
  __m512i in[16];
  for (int i = 0; i < 4; ++i) in[i] = _mm512_set1_epi32(static_cast<int>(kSigma[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  in[12] = _mm512_loadu_si512(lo);
  in[13] = _mm512_loadu_si512(hi);
  in[14] = in[15] = _mm512_setzero_si512();
  __m512i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < kRounds; r += 2) {
    quarter_avx512(x, 0, 4, 8, 12);
    quarter_avx512(x, 1, 5, 9, 13);
    quarter_avx512(x, 2, 6, 10, 14);
    quarter_avx512(x, 3, 7, 11, 15);
    quarter_avx512(x, 0, 5, 10, 15);
    quarter_avx512(x, 1, 6, 11, 12);
    quarter_avx512(x, 2, 7, 8, 13);
    quarter_avx512(x, 3, 4, 9, 14);
  }
  // A 16 x 16 transpose from lanes into block order. After the two unpack levels, u[4g + j]
  // holds words 4g .. 4g + 3 of block 4c + j in its 128-bit chunk c; the chunk shuffles then
  // gather the four word groups of each block.
  __m512i t[16], u[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], in[i]);
  for (int w = 0; w < 16; w += 2) {
    t[w] = _mm512_unpacklo_epi32(x[w], x[w + 1]);
    t[w + 1] = _mm512_unpackhi_epi32(x[w], x[w + 1]);
  }
  for (int w = 0; w < 16; w += 4) {
    u[w] = _mm512_unpacklo_epi64(t[w], t[w + 2]);
    u[w + 1] = _mm512_unpackhi_epi64(t[w], t[w + 2]);
    u[w + 2] = _mm512_unpacklo_epi64(t[w + 1], t[w + 3]);
    u[w + 3] = _mm512_unpackhi_epi64(t[w + 1], t[w + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    _mm512_storeu_si512(out + 16 * (0 + j), _mm512_shuffle_i32x4(v0, v2, 0x88));
    _mm512_storeu_si512(out + 16 * (4 + j), _mm512_shuffle_i32x4(v0, v2, 0xDD));
    _mm512_storeu_si512(out + 16 * (8 + j), _mm512_shuffle_i32x4(v1, v3, 0x88));
    _mm512_storeu_si512(out + 16 * (12 + j), _mm512_shuffle_i32x4(v1, v3, 0xDD));
  }
}

#undef ORVEK_AVX512

static_assert(detail::kRngBlocks % 16 == 0, "the kernels fill whole groups of 4, 8 and 16 blocks");

void blocks_sse2(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                 std::uint32_t* out) {
  for (unsigned b = 0; b < detail::kRngBlocks; b += 4)
    four_blocks_sse2(key, counter + b, out + 16 * b);
}

void blocks_avx2(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                 std::uint32_t* out) {
  for (unsigned b = 0; b < detail::kRngBlocks; b += 8)
    eight_blocks_avx2(key, counter + b, out + 16 * b);
}

void blocks_avx512(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                   std::uint32_t* out) {
  for (unsigned b = 0; b < detail::kRngBlocks; b += 16)
    sixteen_blocks_avx512(key, counter + b, out + 16 * b);
}

#endif  // ORVEK_RNG_X86

// Runs kernel `k`, which the caller has found supported.
void run_kernel(detail::BlockKernel k, const std::array<std::uint32_t, 8>& key,
                std::uint64_t counter, std::uint32_t* out) {
  switch (k) {
#ifdef ORVEK_RNG_X86
    case detail::BlockKernel::kAvx512:
      blocks_avx512(key, counter, out);
      return;
    case detail::BlockKernel::kAvx2:
      blocks_avx2(key, counter, out);
      return;
    case detail::BlockKernel::kSse2:
      blocks_sse2(key, counter, out);
      return;
#endif
    default:
      blocks_scalar(key, counter, out);
      return;
  }
}

detail::BlockKernel widest_supported_kernel() {
  if (detail::block_kernel_supported(detail::BlockKernel::kAvx512))
    return detail::BlockKernel::kAvx512;
  if (detail::block_kernel_supported(detail::BlockKernel::kAvx2)) return detail::BlockKernel::kAvx2;
  if (detail::block_kernel_supported(detail::BlockKernel::kSse2)) return detail::BlockKernel::kSse2;
  return detail::BlockKernel::kScalar;
}

// Ziggurat constants: 128 layers of equal area V under the right half of exp(-x^2/2).
constexpr int kLayers = 128;
constexpr double kTailStart = 3.442619855899;
constexpr double kLayerArea = 9.91256303526217e-3;

// Bounds lo <= e^a <= hi, in exact arithmetic, for |a| <= 1: the second-order Taylor polynomial
// S with the Lagrange remainder e^t a^3 / 6 (t between 0 and a), which lies in [a^3 / 6, 0] for
// a <= 0 (widened to 0.17 a^3, which needs no division) and in [0, e a^3 / 6] ⊂ [0, a^3 / 2] for
// a >= 0. False (no bounds) for larger |a|.
inline bool exp_bounds(double a, double& lo, double& hi) {
  if (!(std::fabs(a) <= 1.0)) return false;
  const double s = 1.0 + a + 0.5 * (a * a);
  const double cube = std::fabs(a) * (a * a);
  if (a <= 0.0) {
    lo = s - 0.17 * cube;
    hi = s;
  } else {
    lo = s;
    hi = s + 0.5 * cube;
  }
  return true;
}

// The wedge test of a ziggurat try accepts when exp(a1) + w (exp(a0) - exp(a1)) < 1 in floating
// point, with the library's exp. That value is (1 - w) exp(a1) + w exp(a0) up to a few units in the
// last place (w is in [0, 1), so both weights are non-negative), and exp errs by less than one; so
// when cheap bounds on both exponentials put the weighted sum more than 1e-12 below 1 the test
// accepts, more than 1e-12 above 1 it refuses, and only in between (or without bounds) are the
// exponentials computed. Returns +1 (accept), -1 (refuse) or 0 (compute them).
inline int wedge_verdict(double a0, double a1, double w) {
  double lo0, hi0, lo1, hi1;
  if (!exp_bounds(a0, lo0, hi0) || !exp_bounds(a1, lo1, hi1)) return 0;
  constexpr double kMargin = 1e-12;
  const double v = 1.0 - w;  // exact: w is a multiple of 2^-53 below 1
  if (v * hi1 + w * hi0 < 1.0 - kMargin) return 1;
  if (v * lo1 + w * lo0 > 1.0 + kMargin) return -1;
  return 0;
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

// The first try of a ziggurat draw from the 64-bit output r: its layer and abscissa.
inline int layer_of(std::uint64_t r) { return static_cast<int>(r & 0x7F); }
inline double abscissa_of(std::uint64_t r) {
  return 2.0 * (static_cast<double>(r >> 11) * 0x1.0p-53) - 1.0;  // in [-1, 1)
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& words12_15,
                                           int rounds) {
  std::array<std::uint32_t, 16> in{kSigma[0], kSigma[1], kSigma[2], kSigma[3]};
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

namespace detail {

bool block_kernel_supported(BlockKernel k) {
  switch (k) {
    case BlockKernel::kScalar:
      return true;
#ifdef ORVEK_RNG_X86
    case BlockKernel::kSse2:
      return true;  // part of the x86-64 baseline
    case BlockKernel::kAvx2:
      return cpu::supports(cpu::Isa::kAvx2);
    case BlockKernel::kAvx512:
      return cpu::supports(cpu::Isa::kAvx512);
#else
    case BlockKernel::kSse2:
    case BlockKernel::kAvx2:
    case BlockKernel::kAvx512:
      return false;
#endif
  }
  return false;
}

BlockKernel preferred_block_kernel() {
  static const BlockKernel kernel = widest_supported_kernel();
  return kernel;
}

void chacha12_blocks(BlockKernel k, const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                     std::uint32_t* out) {
  ensure(block_kernel_supported(k), "block kernel not supported on this machine");
  run_kernel(k, key, counter, out);
}

ZigguratTables::ZigguratTables() {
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

double standard_normal_rest(Rng& rng, int i, double u) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    if (i == 0) return normal_tail(rng, u < 0.0);
    const double x = u * t.x[i];
    const double a0 = -0.5 * (t.x[i] * t.x[i] - x * x);
    const double a1 = -0.5 * (t.x[i + 1] * t.x[i + 1] - x * x);
    const double w = uniform01(rng);  // the exponentials draw nothing, so it may come first
    const int verdict = wedge_verdict(a0, a1, w);
    if (verdict > 0) return x;
    if (verdict == 0) {
      const double f0 = std::exp(a0);
      const double f1 = std::exp(a1);
      if (f1 + w * (f0 - f1) < 1.0) return x;
    }
    // A new try, exactly as the inline first one.
    const std::uint64_t r = rng.next_u64();
    i = static_cast<int>(r & 0x7F);
    u = 2.0 * (static_cast<double>(r >> 11) * 0x1.0p-53) - 1.0;
    if (std::fabs(u) < t.ratio[i]) return u * t.x[i];
  }
}

struct RngAccess {
  // The batch normal draw. While a group of outputs is buffered, its first tries are made straight
  // from the buffer, several at a time; the first try outside its rectangle ends the group, and
  // that draw goes on through the one-draw path, as does every draw near the buffer's end or at the
  // end of `out`. So the words are consumed exactly in the one-draw order.
  static void normals_scalar(Rng& rng, double* out, std::size_t n) {
    const ZigguratTables& t = ziggurat_tables();
    std::size_t i = 0;
    while (i < n) {
      unsigned pos = rng.pos_;
      for (; i < n && pos + 2 <= kRngWords; pos += 2, ++i) {
        const std::uint64_t r = rng.buf_[pos] | (std::uint64_t{rng.buf_[pos + 1]} << 32);
        const int layer = layer_of(r);
        const double u = abscissa_of(r);
        if (!(std::fabs(u) < t.ratio[layer])) {
          rng.pos_ = pos + 2;
          out[i++] = standard_normal_rest(rng, layer, u);
          pos = rng.pos_;
          break;
        }
        out[i] = u * t.x[layer];
      }
      rng.pos_ = pos;
      if (i < n && pos + 2 > kRngWords) out[i++] = standard_normal(rng);
    }
  }

#ifdef ORVEK_RNG_X86
  // Eight first tries at a time. The outputs convert exactly (they are below 2^53 after the
  // shift) and the arithmetic is the one-draw path's, operation for operation, so every lane gives
  // the one-draw value.
  [[gnu::target("avx512f,avx512dq")]] static void normals_avx512(Rng& rng, double* out,
                                                                 std::size_t n) {
    const ZigguratTables& t = ziggurat_tables();
    const __m512i layer_mask = _mm512_set1_epi64(0x7F);
    const __m512d scale = _mm512_set1_pd(0x1.0p-53);
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d one = _mm512_set1_pd(1.0);
    std::size_t i = 0;
    while (i < n) {
      unsigned pos = rng.pos_;
      while (i + 8 <= n && pos + 16 <= kRngWords) {
        // Little-endian: word pairs (2k, 2k + 1) are the 64-bit outputs, low half first.
        const __m512i r = _mm512_loadu_si512(rng.buf_.data() + pos);
        const __m512i layer = _mm512_and_si512(r, layer_mask);
        const __m512d ratio = _mm512_i64gather_pd(layer, t.ratio, 8);
        const __m512d edge = _mm512_i64gather_pd(layer, t.x, 8);
        const __m512d v = _mm512_cvtepu64_pd(_mm512_srli_epi64(r, 11));
        const __m512d u = _mm512_sub_pd(_mm512_mul_pd(two, _mm512_mul_pd(v, scale)), one);
        const __mmask8 inside = _mm512_cmp_pd_mask(_mm512_abs_pd(u), ratio, _CMP_LT_OQ);
        const __m512d z = _mm512_mul_pd(u, edge);
        if (inside == 0xFF) {
          _mm512_storeu_pd(out + i, z);
          i += 8;
          pos += 16;
          continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(inside)));
        _mm512_mask_storeu_pd(out + i, static_cast<__mmask8>((1u << k) - 1), z);
        i += k;
        pos += 2 * k;
        const std::uint64_t rk = rng.buf_[pos] | (std::uint64_t{rng.buf_[pos + 1]} << 32);
        rng.pos_ = pos + 2;
        out[i++] = standard_normal_rest(rng, layer_of(rk), abscissa_of(rk));
        pos = rng.pos_;
      }
      rng.pos_ = pos;
      if (i < n) out[i++] = standard_normal(rng);
    }
  }
#endif

  static void normals(BlockKernel k, Rng& rng, std::span<double> out) {
#ifdef ORVEK_RNG_X86
    if (k == BlockKernel::kAvx512) return normals_avx512(rng, out.data(), out.size());
#endif
    (void)k;
    normals_scalar(rng, out.data(), out.size());
  }
};

void standard_normals_with(BlockKernel k, Rng& rng, std::span<double> out) {
  ensure(block_kernel_supported(k), "block kernel not supported on this machine");
  RngAccess::normals(k, rng, out);
}

}  // namespace detail

Rng::Rng(std::uint64_t seed) {
  std::uint64_t sm = seed;
  for (int k = 0; k < 4; ++k) {
    const std::uint64_t v = splitmix64(sm);
    key_[2 * k] = static_cast<std::uint32_t>(v);
    key_[2 * k + 1] = static_cast<std::uint32_t>(v >> 32);
  }
}

void Rng::refill() {
  run_kernel(detail::preferred_block_kernel(), key_, block_counter_, buf_.data());
  block_counter_ += detail::kRngBlocks;  // wraps modulo 2^64, as the counter word pair does
  pos_ = 0;
}

void Rng::discard(std::uint64_t words) {
  const std::uint64_t buffered = detail::kRngWords - pos_;
  if (words <= buffered) {
    pos_ += static_cast<unsigned>(words);
    return;
  }
  words -= buffered;
  // Whole refills are skipped by moving the block counter (wrapping, as refill does).
  block_counter_ += (words / detail::kRngWords) * detail::kRngBlocks;
  pos_ = detail::kRngWords;
  if (const std::uint64_t rest = words % detail::kRngWords; rest != 0) {
    refill();
    pos_ = static_cast<unsigned>(rest);
  }
}

std::uint64_t Rng::next_u64_across_refill() {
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

void standard_normals(Rng& rng, std::span<double> out) {
  detail::RngAccess::normals(detail::preferred_block_kernel(), rng, out);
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
