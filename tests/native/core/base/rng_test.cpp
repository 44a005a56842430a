#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/rng.hpp"
#include "test_util.hpp"

using namespace orvek;

// The published ChaCha20 block-function test vector (key 00..1f, counter 1,
// nonce 00:00:00:09:00:00:00:4a:00:00:00:00).
TEST(ChaCha, TwentyRoundBlockMatchesPublishedVector) {
  const std::array<std::uint32_t, 8> key{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                         0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
  const std::array<std::uint32_t, 4> ctr{1, 0x09000000, 0x4a000000, 0};
  const std::array<std::uint32_t, 16> expected{
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(key, ctr, 20), expected);
}

TEST(ChaCha, SameSeedSameStreamAcrossBlocks) {
  Rng a(42), b(42), c(43);
  std::vector<std::uint64_t> sa, sb, sc;
  for (int i = 0; i < 100; ++i) {  // several blocks, with a u32 draw to misalign the words
    if (i == 7) {
      EXPECT_EQ(a.next_u32(), b.next_u32());
      c.next_u32();
    }
    sa.push_back(a.next_u64());
    sb.push_back(b.next_u64());
    sc.push_back(c.next_u64());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
}

// Skipping words lands where as many next_u32 calls land, within a buffer, across refills and
// from an odd position.
TEST(ChaCha, DiscardSkipsExactlyThatManyWords) {
  for (const std::uint64_t lead : {0u, 1u, 255u, 256u}) {
    for (const std::uint64_t skip : {0u, 1u, 3u, 255u, 256u, 257u, 4096u, 10007u}) {
      orvek::Rng a(77), b(77);
      for (std::uint64_t i = 0; i < lead; ++i) (void)a.next_u32(), (void)b.next_u32();
      for (std::uint64_t i = 0; i < skip; ++i) (void)a.next_u32();
      b.discard(skip);
      for (int i = 0; i < 600; ++i) ASSERT_EQ(a.next_u32(), b.next_u32()) << lead << " " << skip;
    }
  }
}

TEST(ChaCha, U64IsTwoConsecutiveWordsLowFirst) {
  Rng a(7), b(7);
  const std::uint64_t lo = a.next_u32(), hi = a.next_u32();
  EXPECT_EQ(b.next_u64(), lo | (hi << 32));
}

namespace {
struct Moments {
  double mean = 0, var = 0;
};
template <class Draw>
Moments moments(int n, Draw draw) {
  double s = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = draw();
    s += x;
    s2 += x * x;
  }
  Moments m;
  m.mean = s / n;
  m.var = s2 / n - m.mean * m.mean;
  return m;
}
}  // namespace

TEST(Variates, FirstMomentsOnLargeSamples) {
  Rng rng(2024);
  constexpr int n = 400000;
  auto u = moments(n, [&] { return uniform01(rng); });
  EXPECT_NEAR(u.mean, 0.5, 0.003);
  EXPECT_NEAR(u.var, 1.0 / 12.0, 0.002);
  auto z = moments(n, [&] { return standard_normal(rng); });
  EXPECT_NEAR(z.mean, 0.0, 0.01);
  EXPECT_NEAR(z.var, 1.0, 0.01);
  for (double shape : {0.3, 1.0, 2.5, 10.0}) {
    auto g = moments(n, [&] { return gamma(rng, shape); });
    EXPECT_NEAR(g.mean, shape, 0.02 * shape + 0.005) << shape;
    EXPECT_NEAR(g.var, shape, 0.05 * shape + 0.01) << shape;
  }
  auto b = moments(n, [&] { return beta(rng, 2.0, 3.0); });
  EXPECT_NEAR(b.mean, 0.4, 0.003);
  EXPECT_NEAR(b.var, 0.04, 0.002);
}

TEST(Variates, NormalTailsAndCauchyQuartiles) {
  Rng rng(5);
  constexpr int n = 400000;
  int beyond2 = 0, beyond4 = 0, cauchy_inside = 0;
  for (int i = 0; i < n; ++i) {
    const double z = std::fabs(standard_normal(rng));
    beyond2 += z > 2.0;
    beyond4 += z > 4.0;
    cauchy_inside += std::fabs(standard_cauchy(rng)) < 1.0;
  }
  EXPECT_NEAR(beyond2 / double(n), 0.0455, 0.002);
  EXPECT_NEAR(beyond4 / double(n), 6.3e-5, 5e-5);
  EXPECT_NEAR(cauchy_inside / double(n), 0.5, 0.005);
}

TEST(Variates, UniformBelowIsUnbiasedAndChecked) {
  Rng rng(9);
  std::vector<int> counts(7);
  constexpr int n = 140000;
  for (int i = 0; i < n; ++i) counts[uniform_below(rng, 7)]++;
  for (int c : counts) EXPECT_NEAR(c / double(n), 1.0 / 7.0, 0.005);
  EXPECT_EQ(uniform_below(rng, 1), 0u);
  EXPECT_PANIC(uniform_below(rng, 0), "empty range");
  EXPECT_PANIC(gamma(rng, 0.0), "gamma shape must be positive and finite");
  EXPECT_PANIC(gamma(rng, std::nan("")), "gamma shape must be positive and finite");
}

TEST(Variates, RandomBoolIsTopBitOfAWord) {
  Rng a(11), b(11);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(random_bool(a), (b.next_u32() >> 31) == 1u);
}

TEST(Seeds, DerivationHelpers) {
  EXPECT_EQ(derive_seed(0, 0), 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(derive_seed(1, 1), 1 + 2 * 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(halton_skip(0), 1u);
  EXPECT_EQ(halton_skip(~std::uint64_t{0}), 1u);
  EXPECT_EQ(halton_skip(41), 42u);
}

// The buffered generator's stream is the block function's output, block after block, with the
// 64-bit counter in words 12-13 (carrying into word 13) and the SplitMix64-expanded key.
TEST(ChaCha, StreamIsTheTwelveRoundBlocksInOrder) {
  const std::uint64_t seed = 123456789;
  std::uint64_t sm = seed;
  std::array<std::uint32_t, 8> key{};
  for (int k = 0; k < 4; ++k) {
    std::uint64_t z = (sm += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    key[2 * k] = static_cast<std::uint32_t>(z);
    key[2 * k + 1] = static_cast<std::uint32_t>(z >> 32);
  }
  Rng rng(seed);
  for (std::uint32_t block = 0; block < 11; ++block) {
    const auto expected = chacha_block(key, {block, 0, 0, 0}, 12);
    for (int w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), expected[w]) << block << " " << w;
  }
}

namespace {

// The SplitMix64 key expansion of a seed, written out again as the reference.
std::array<std::uint32_t, 8> reference_key(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  for (int k = 0; k < 4; ++k) {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    key[2 * k] = static_cast<std::uint32_t>(z);
    key[2 * k + 1] = static_cast<std::uint32_t>(z >> 32);
  }
  return key;
}

// Words [0, n) of the stream of `seed`, block after block from the one-block function.
std::vector<std::uint32_t> reference_words(std::uint64_t seed, std::size_t n) {
  const auto key = reference_key(seed);
  std::vector<std::uint32_t> words;
  for (std::uint64_t block = 0; words.size() < n; ++block) {
    const std::array<std::uint32_t, 4> ctr{static_cast<std::uint32_t>(block),
                                           static_cast<std::uint32_t>(block >> 32), 0, 0};
    const auto w = chacha_block(key, ctr, 12);
    words.insert(words.end(), w.begin(), w.end());
  }
  words.resize(n);
  return words;
}

}  // namespace

// Every block kernel this machine runs gives the one-block function's words, block after block,
// including where the counter carries into word 13 and where it wraps at 2^64.
TEST(ChaCha, EveryBlockKernelMatchesTheOneBlockFunction) {
  using detail::BlockKernel;
  const auto key = reference_key(2718281828);
  int kernels_run = 0;
  for (BlockKernel k :
       {BlockKernel::kScalar, BlockKernel::kSse2, BlockKernel::kAvx2, BlockKernel::kAvx512}) {
    if (!detail::block_kernel_supported(k)) {
      EXPECT_PANIC(detail::chacha12_blocks(k, key, 0, nullptr),
                   "block kernel not supported on this machine");
      continue;
    }
    ++kernels_run;
    const std::uint64_t counters[] = {0, 0x1234567, 0xFFFFFFFC, ~std::uint64_t{0} - 2};
    for (std::uint64_t counter : counters) {
      std::vector<std::uint32_t> out(detail::kRngWords);
      detail::chacha12_blocks(k, key, counter, out.data());
      for (unsigned b = 0; b < detail::kRngBlocks; ++b) {
        const std::uint64_t c = counter + b;
        const auto expected = chacha_block(
            key, {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32), 0, 0}, 12);
        for (int w = 0; w < 16; ++w)
          ASSERT_EQ(out[16 * b + w], expected[w])
              << "kernel " << int(k) << " counter " << counter << " block " << b << " word " << w;
      }
    }
  }
  EXPECT_GE(kernels_run, 1);
  EXPECT_TRUE(detail::block_kernel_supported(detail::preferred_block_kernel()));
}

// The buffered stream over several refills, read as 32-bit words, as 64-bit pairs from an even and
// from an odd word (so a pair straddles each refill boundary), and through a mixed pattern.
TEST(ChaCha, BufferedStreamMatchesTheOneBlockReference) {
  const std::uint64_t seed = 0xDEADBEEFCAFEF00DULL;
  constexpr std::size_t n = 5000;  // about 20 refills of 256 words
  const std::vector<std::uint32_t> ref = reference_words(seed, n + 8);

  Rng words(seed);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(words.next_u32(), ref[i]) << i;

  for (std::size_t offset : {0u, 1u}) {
    Rng pairs(seed);
    for (std::size_t i = 0; i < offset; ++i) pairs.next_u32();
    for (std::size_t i = offset; i + 1 < n; i += 2) {
      const std::uint64_t expected = ref[i] | (std::uint64_t{ref[i + 1]} << 32);
      ASSERT_EQ(pairs.next_u64(), expected) << "offset " << offset << " word " << i;
    }
  }

  Rng mixed(seed);
  std::size_t i = 0;
  for (std::size_t step = 0; i + 2 < n; ++step) {
    if (step % 3 == 1) {
      ASSERT_EQ(mixed.next_u32(), ref[i]) << i;
      i += 1;
    } else {
      ASSERT_EQ(mixed.next_u64(), ref[i] | (std::uint64_t{ref[i + 1]} << 32)) << i;
      i += 2;
    }
  }
}

// The inline first try of the normal draw and its out-of-line rest together are the ziggurat
// written as one loop, with both exponentials of every wedge test computed: draw for draw, tails
// and wedges included.
TEST(Variates, NormalMatchesTheOneLoopZiggurat) {
  const detail::ZigguratTables& t = detail::ziggurat_tables();
  auto one_loop = [&](Rng& rng) {
    for (;;) {
      const std::uint64_t r = rng.next_u64();
      const int i = static_cast<int>(r & 0x7F);
      const double u = 2.0 * (static_cast<double>(r >> 11) * 0x1.0p-53) - 1.0;
      if (std::fabs(u) < t.ratio[i]) return u * t.x[i];
      if (i == 0) {
        double x, y;
        do {
          x = std::log(uniform01_open_low(rng)) / 3.442619855899;
          y = std::log(uniform01_open_low(rng));
        } while (-2.0 * y < x * x);
        return u < 0.0 ? x - 3.442619855899 : 3.442619855899 - x;
      }
      const double x = u * t.x[i];
      const double f0 = std::exp(-0.5 * (t.x[i] * t.x[i] - x * x));
      const double f1 = std::exp(-0.5 * (t.x[i + 1] * t.x[i + 1] - x * x));
      if (f1 + uniform01(rng) * (f0 - f1) < 1.0) return x;
    }
  };
  // About 27 000 wedge tests per seed, decided by the bounds on the exponentials or by the
  // exponentials themselves.
  for (std::uint64_t seed : {77u, 78u, 79u, 80u}) {
    Rng a(seed), b(seed);
    for (int k = 0; k < 1000000; ++k) {
      const double za = standard_normal(a);
      const double zb = one_loop(b);
      ASSERT_EQ(std::memcmp(&za, &zb, sizeof za), 0) << seed << " " << k;
    }
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

// The batch normal draw is n one-draw calls, value for value and with the generator left in the
// same place, for every kernel's common path, at lengths around the vector width and across
// refills, from an even and an odd word.
TEST(Variates, BatchNormalsAreTheOneDrawSequence) {
  using detail::BlockKernel;
  for (BlockKernel k :
       {BlockKernel::kScalar, BlockKernel::kSse2, BlockKernel::kAvx2, BlockKernel::kAvx512}) {
    if (!detail::block_kernel_supported(k)) continue;
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 129u, 1000u, 5000u}) {
      for (int skip : {0, 1, 255}) {
        Rng batch(n * 31 + skip), single(n * 31 + skip);
        for (int s = 0; s < skip; ++s) EXPECT_EQ(batch.next_u32(), single.next_u32());
        std::vector<double> out(n);
        detail::standard_normals_with(k, batch, out);
        for (std::size_t i = 0; i < n; ++i) {
          const double z = standard_normal(single);
          ASSERT_EQ(std::memcmp(&out[i], &z, sizeof z), 0)
              << "kernel " << int(k) << " n " << n << " skip " << skip << " draw " << i;
        }
        EXPECT_EQ(batch.next_u64(), single.next_u64()) << "kernel " << int(k) << " n " << n;
      }
    }
  }
  Rng a(3), b(3);
  std::vector<double> out(300);
  standard_normals(a, out);
  for (double z : out) ASSERT_EQ(z, standard_normal(b));
}
