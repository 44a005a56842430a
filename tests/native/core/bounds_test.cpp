#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bounds.hpp"
#include "objective.hpp"
#include "gradient.hpp"
#include "test_util.hpp"

using namespace orvek;
using V = std::vector<double>;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Bounds, ConstructionChecksLengthsOnly) {
  EXPECT_PANIC(Bounds(V{0, 0, 0}, V{1, 1}, 0.0), "low and high have different shapes\n  left: 3\n right: 2");
  Bounds empty(V{}, V{}, 0.0);
  EXPECT_EQ(empty.dims, 0u);
  EXPECT_TRUE(empty.contains(V{}));
  EXPECT_TRUE(empty.clip(V{}).empty());
  Rng rng(1);
  EXPECT_TRUE(empty.sample_uniform(rng).empty());
  Bounds reversed(V{2, kNan}, V{1, 3}, -1.0);  // anything goes but the lengths
  EXPECT_EQ(reversed.dims, 2u);
}

TEST(Bounds, ClipIsMaxThenMinIgnoringNan) {
  Bounds b(V{0, 2, kNan}, V{1, 1, 5}, 0.0);
  EXPECT_EQ(b.clip(V{kNan, 7, -3}), (V{0, 1, -3}));
  EXPECT_EQ(b.clip(V{-1, -5, 9}), (V{0, 1, 5}));
  EXPECT_EQ(b.clip(V{0.5}), (V{0.5}));  // shorter point: its own coordinates only
  EXPECT_PANIC(b.clip(V{0, 0, 0, 0}), "index out of range: the len is 3 but the index is 3");
}

TEST(Bounds, ContainsHonoursSlack) {
  Bounds b(V{0}, V{1}, 1e-6);
  EXPECT_TRUE(b.contains(V{1 + 1e-7}));
  EXPECT_FALSE(b.contains(V{1 + 1e-5}));
  EXPECT_FALSE(b.contains(V{kNan}));
  EXPECT_PANIC(b.contains(V{0.5, 0.5}), "index out of range: the len is 1 but the index is 1");
  EXPECT_FALSE(b.contains(V{5, 0.5}));  // an earlier coordinate decides first
}

TEST(Bounds, SampleUniformIsReproducibleAndInside) {
  Bounds b(V{-1, 0, 1e-300}, V{1, 1e-300, 1}, 0.0);
  Rng r1(77), r2(77);
  for (int i = 0; i < 1000; ++i) {
    V x = b.sample_uniform(r1);
    EXPECT_EQ(x, b.sample_uniform(r2));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_LE(b.low[k], x[k]);
      EXPECT_LE(x[k], b.high[k]);
    }
  }
  // Exactly one 64-bit draw per coordinate.
  Rng a(3), c(3);
  b.sample_uniform(a);
  for (int k = 0; k < 3; ++k) c.next_u64();
  EXPECT_EQ(a.next_u64(), c.next_u64());
}

// The coordinate is built from the bits of one 64-bit draw, replayed on a twin generator: the top
// 52 bits as the fraction of a double in [1, 2), minus 1, times the (possibly shrunk) width, plus
// low, in that order. Boxes of mixed signs, magnitudes and tiny widths.
TEST(Bounds, SampleUniformBuildsEachCoordinateFromOneDrawsTopBits) {
  const Bounds b(V{-1.0, 0.1, -3e5, 1e-300, 2.5, -7.0}, V{1.0, 0.3, 7.25, 1.0, 2.5000000000000004, -6.999}, 0.0);
  for (std::uint64_t seed : {0u, 1u, 99u, 123456789u}) {
    Rng rng(seed), twin(seed);
    for (int round = 0; round < 200; ++round) {
      const V x = b.sample_uniform(rng);
      for (std::size_t i = 0; i < b.dims; ++i) {
        double scale = b.high[i] - b.low[i];
        while (scale * (1.0 - 0x1.0p-52) + b.low[i] > b.high[i])
          scale = std::bit_cast<double>(std::bit_cast<std::uint64_t>(scale) - 1);
        const double v = std::bit_cast<double>((twin.next_u64() >> 12) | 0x3FF0000000000000ULL);
        const double want = (v - 1.0) * scale + b.low[i];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(x[i]), std::bit_cast<std::uint64_t>(want))
            << "seed " << seed << " round " << round << " coordinate " << i;
      }
    }
  }
}

TEST(Bounds, SampleUniformPanics) {
  Rng rng(0);
  for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{
           {1, 1}, {2, 1}, {kNan, 1}, {0, std::numeric_limits<double>::infinity()},
           {-std::numeric_limits<double>::infinity(), 0}}) {
    Bounds b(V{lo}, V{hi}, 0.0);
    EXPECT_PANIC(b.sample_uniform(rng), "low < high required for Uniform sampling");
  }
}

// Finite bounds whose width overflows: the same single draw per coordinate, blended without
// overflow, so every point is finite, inside and spread; an ordinary axis keeps its bits.
TEST(Bounds, SampleUniformOfABoxWiderThanTheDoubles) {
  const Bounds wide(V{-1e308, -1.0}, V{1e308, 2.0}, 0.0);
  const Bounds plain(V{0.0, -1.0}, V{1.0, 2.0}, 0.0);
  Rng rng(7), twin(7), plain_rng(7);
  double lowest = 1e308, highest = -1e308;
  for (int k = 0; k < 500; ++k) {
    const V x = wide.sample_uniform(rng);
    const V p = plain.sample_uniform(plain_rng);
    const double u = std::bit_cast<double>((twin.next_u64() >> 12) | 0x3FF0000000000000ULL) - 1.0;
    twin.next_u64();
    ASSERT_TRUE(std::isfinite(x[0]) && x[0] >= -1e308 && x[0] <= 1e308);
    ASSERT_EQ(x[0], -1e308 * (1.0 - u) + 1e308 * u);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(x[1]), std::bit_cast<std::uint64_t>(p[1]));
    lowest = std::fmin(lowest, x[0]);
    highest = std::fmax(highest, x[0]);
  }
  EXPECT_LT(lowest, -0.9e308);
  EXPECT_GT(highest, 0.9e308);
}

namespace {
// A counting objective to check the provided batch evaluation.
struct Counting {
  Bounds box{V{0, 0}, V{1, 1}, 0.0};
  mutable std::vector<double> seen;
  double eval(std::span<const double> x) const {
    seen.push_back(x[0]);
    return x[0] + x[1];
  }
  const Bounds& bounds() const { return box; }
  std::vector<double> grad(std::span<const double> x) const { return {x[1], x[0]}; }
};
static_assert(DifferentiableObjective<Counting>);
}  // namespace

TEST(Objective, ProvidedBatchCallsEvalOncePerRowInOrder) {
  Counting f;
  EXPECT_TRUE(eval_batch(f, Matrix(0, 2)).empty());
  EXPECT_TRUE(f.seen.empty());
  Matrix xs(3, 2, V{3, 1, 1, 1, 2, 1});
  EXPECT_EQ(eval_batch(f, xs), (V{4, 2, 3}));
  EXPECT_EQ(f.seen, (V{3, 1, 2}));
  auto [v, g] = value_and_gradient(f, V{2, 5});
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(g, (V{5, 2}));
}
