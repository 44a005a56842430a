#include "models/contextual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"
#include "test_util.hpp"

using tamsel::contextual::BayesLinear;
using tamsel::contextual::ContextualAllocator;
using tamsel::contextual::solve;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

orvek::Matrix mat(std::size_t n, std::vector<double> v) { return orvek::Matrix(n, n, std::move(v)); }

double sq_norm(const std::vector<double>& x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return s;
}

// True when `a` has consumed exactly as many outputs as `b`.
bool in_step(orvek::Rng& a, orvek::Rng& b) { return a.next_u64() == b.next_u64(); }

// Every field of two allocators, compared exactly.
void expect_same(const ContextualAllocator& a, const ContextualAllocator& b) {
  EXPECT_EQ(a.pulls, b.pulls);
  EXPECT_EQ(a.successes, b.successes);
  EXPECT_EQ(a.explorations, b.explorations);
  EXPECT_EQ(a.shared.precision.data(), b.shared.precision.data());
  EXPECT_EQ(a.shared.xty, b.shared.xty);
  EXPECT_EQ(a.shared.n_obs, b.shared.n_obs);
  ASSERT_EQ(a.move_models.size(), b.move_models.size());
  for (std::size_t j = 0; j < a.move_models.size(); ++j) {
    EXPECT_EQ(a.move_models[j].precision.data(), b.move_models[j].precision.data());
    EXPECT_EQ(a.move_models[j].xty, b.move_models[j].xty);
    EXPECT_EQ(a.move_models[j].n_obs, b.move_models[j].n_obs);
  }
}

}  // namespace

TEST(ContextualSolve, SolvesAPositiveDefiniteSystemReadingOnlyTheLowerTriangle) {
  // The upper triangle holds junk that a correct solve never reads.
  const orvek::Matrix a = mat(3, {4.0, kNaN, 99.0,  //
                                  2.0, 5.0, -7.0,   //
                                  1.0, 3.0, 6.0});
  const orvek::Matrix sym = mat(3, {4.0, 2.0, 1.0, 2.0, 5.0, 3.0, 1.0, 3.0, 6.0});
  const std::vector<double> r{1.0, -2.0, 0.5};
  const auto z = solve(a, r);
  ASSERT_TRUE(z.has_value());
  const std::vector<double> back = orvek::matvec(sym, *z);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], r[i], 1e-13) << i;
}

TEST(ContextualSolve, RefusesMisshapenAndIndefiniteSystems) {
  const std::vector<double> r2{1.0, 1.0};
  EXPECT_FALSE(solve(mat(2, {1.0, 0.0, 0.0, 0.0}), r2));    // zero pivot
  EXPECT_FALSE(solve(mat(2, {1.0, 2.0, 2.0, 1.0}), r2));    // negative second pivot
  EXPECT_FALSE(solve(mat(2, {-1.0, 0.0, 0.0, 1.0}), r2));   // negative first pivot
  EXPECT_FALSE(solve(mat(2, {kNaN, 0.0, 0.0, 1.0}), r2));   // NaN pivot
  EXPECT_FALSE(solve(mat(2, {kInf, 0.0, 0.0, 1.0}), r2));   // infinite pivot
  EXPECT_FALSE(solve(mat(2, {1.0, 0.0, 0.0, 1.0}), std::vector<double>{1.0}));
  EXPECT_FALSE(solve(orvek::Matrix(2, 3), r2));             // not square
  const auto empty = solve(orvek::Matrix(0, 0), std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(BayesLinear, FreshVarianceIsTheSquaredNormOverLambda) {
  const std::vector<double> x{1.0, -2.0, 0.5};
  EXPECT_DOUBLE_EQ(BayesLinear(3, 1.0).variance(x), sq_norm(x));
  EXPECT_NEAR(BayesLinear(3, 0.01).variance(x), sq_norm(x) / 0.01, 1e-10);
  const BayesLinear m(3, 1.0);
  EXPECT_EQ(m.weights(), std::vector<double>(3, 0.0));
  EXPECT_EQ(m.variance(std::vector<double>{1.0, 2.0}), 1.0);            // wrong length: no solve
  EXPECT_EQ(BayesLinear(2, 0.0).variance(std::vector<double>{1.0, 1.0}), 1.0);  // singular
  EXPECT_EQ(BayesLinear(2, 1.0).variance(std::vector<double>{kNaN, 1.0}), 0.0);  // NaN product
}

// One feature: precision = lambda + Σx², xty = Σxy, so the weight is Σxy/(lambda + Σx²) and the
// variance at x is x²/(lambda + Σx²).
TEST(BayesLinear, LearnsTheRidgeSolutionFromFiniteRowsOnly) {
  BayesLinear m(1, 0.5);
  const std::vector<std::pair<double, double>> rows{{1.0, 2.0}, {2.0, 3.0}, {-1.0, 0.5}};
  for (auto [x, y] : rows) m.observe(std::vector<double>{x}, y);
  // Rows with a non-finite value or feature teach nothing.
  m.observe(std::vector<double>{kNaN}, 1.0);
  m.observe(std::vector<double>{1.0}, kInf);
  m.observe(std::vector<double>{-kInf}, 1.0);
  EXPECT_EQ(m.n_obs, 3u);
  EXPECT_DOUBLE_EQ(m.precision(0, 0), 0.5 + 1.0 + 4.0 + 1.0);
  EXPECT_DOUBLE_EQ(m.xty[0], 2.0 + 6.0 - 0.5);
  EXPECT_DOUBLE_EQ(m.weights()[0], 7.5 / 6.5);
  EXPECT_DOUBLE_EQ(m.variance(std::vector<double>{2.0}), 4.0 / 6.5);

  // Only the first n entries of a longer row are read; a shorter row is a caller error.
  BayesLinear two(2, 1.0);
  two.observe(std::vector<double>{1.0, 2.0, kNaN}, 1.0);
  EXPECT_EQ(two.n_obs, 1u);
  EXPECT_EQ(two.precision.data(), (std::vector<double>{2.0, 2.0, 2.0, 5.0}));
  EXPECT_PANIC(two.observe(std::vector<double>{1.0}, 1.0),
               "index out of range: the len is 1 but the index is 1");
}

TEST(ContextualAllocator, ConstructionChecksInOrder) {
  struct Case {
    std::size_t moves, features;
    double floor;
    const char* text;
  };
  for (const Case& c : {Case{0, 0, kNaN, "an allocator needs at least one move"},
                        Case{0, 3, 0.1, "an allocator needs at least one move"},
                        Case{2, 0, 1.5, "a context needs at least one feature"},
                        Case{2, 3, 1.5, "the floor is a rate, got 1.5"},
                        Case{2, 3, kNaN, "the floor is a rate, got NaN"},
                        Case{2, 3, -0.25, "the floor is a rate, got -0.25"},
                        Case{2, 3, kInf, "the floor is a rate, got inf"}}) {
    EXPECT_PANIC(ContextualAllocator(c.moves, c.features, c.floor), c.text);
  }
  for (double f : {0.0, 1.0, 0.05}) {
    const ContextualAllocator a(4, 3, f);
    EXPECT_EQ(a.n_moves(), 4u);
    EXPECT_EQ(a.n_features(), 3u);
    EXPECT_EQ(a.floor, f);
    EXPECT_EQ(a.scale, 1.0);
    EXPECT_EQ(a.pulls, std::vector<std::uint64_t>(4, 0));
    EXPECT_EQ(a.successes, std::vector<std::uint64_t>(4, 0));
    EXPECT_DOUBLE_EQ(a.shared.precision(1, 1), 0.01);
    EXPECT_DOUBLE_EQ(a.move_models[3].precision(2, 2), 1.0);
  }
}

// On a fresh allocator every mean is 0 and every spread sqrt(xᵀx/0.01 + xᵀx), so the pick is the
// move of the largest normal draw; an exploration pick is one uniform integer after the uniform.
TEST(ContextualAllocator, SelectReplaysItsDrawsAndCountsEveryPull) {
  const std::vector<double> ctx{1.0, 0.3, -0.7};
  for (double floor : {0.0, 0.3, 1.0}) {
    ContextualAllocator a(5, 3, floor);
    orvek::Rng rng(17), twin(17);
    std::uint64_t explorations = 0;
    for (int call = 0; call < 200; ++call) {
      std::size_t expected = 0;
      if (floor > orvek::uniform01(twin)) {
        ++explorations;
        expected = orvek::uniform_below(twin, 5);
      } else {
        double best = -kInf;
        for (std::size_t j = 0; j < 5; ++j) {
          const double u1 = orvek::uniform01(twin), u2 = orvek::uniform01(twin);
          const double z =
              std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-12))) * std::cos(6.283185307179586 * u2);
          if (z > best) {
            best = z;
            expected = j;
          }
        }
      }
      ASSERT_EQ(a.select(ctx, rng), expected) << "floor " << floor << " call " << call;
    }
    EXPECT_TRUE(in_step(rng, twin));
    EXPECT_EQ(a.explorations, explorations);
    if (floor == 0.0) {
      EXPECT_EQ(explorations, 0u);
    }
    if (floor == 1.0) {
      EXPECT_EQ(explorations, 200u);
    }
    std::uint64_t total = 0;
    for (std::uint64_t p : a.pulls) total += p;
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(a.successes, std::vector<std::uint64_t>(5, 0));  // select learns nothing
  }
}

// The shared model learns the reward; the move's model the reward minus the shared prediction made
// before the update. With precision 0.01·I + x·xᵀ the second prediction is s/(0.01 + s), s = xᵀx.
TEST(ContextualAllocator, UpdateTeachesTheSharedAndTheResidualModel) {
  ContextualAllocator a(3, 2, 0.0);
  const std::vector<double> x{1.0, 2.0};
  const double s = 5.0;
  a.update(1, x, 1.0);
  EXPECT_EQ(a.shared.xty, x);
  EXPECT_EQ(a.move_models[1].xty, x);  // the first shared prediction is 0
  EXPECT_EQ(a.move_models[0].n_obs, 0u);
  EXPECT_EQ(a.move_models[2].n_obs, 0u);
  a.update(1, x, 1.0);
  const double p = s / (0.01 + s);
  EXPECT_NEAR(a.move_models[1].xty[0], 1.0 + (1.0 - p) * 1.0, 1e-12);
  EXPECT_NEAR(a.move_models[1].xty[1], 2.0 + (1.0 - p) * 2.0, 1e-12);
  EXPECT_EQ(a.shared.n_obs, 2u);
  EXPECT_EQ(a.successes, (std::vector<std::uint64_t>{0, 2, 0}));
  EXPECT_EQ(a.pulls, std::vector<std::uint64_t>(3, 0));  // update counts no pulls
}

TEST(ContextualAllocator, UpdateDropsWhatCannotBeLearnt) {
  ContextualAllocator a(3, 2, 0.0);
  a.update(0, std::vector<double>{1.0, 1.0}, 0.7);
  const ContextualAllocator before = a;
  for (double r : {kNaN, kInf, -kInf}) {
    a.update(0, std::vector<double>{1.0, 1.0}, r);
    expect_same(a, before);
  }
  a.update(3, std::vector<double>{1.0, 1.0}, 1.0);  // no such move
  expect_same(a, before);
  a.update(2, std::vector<double>{1.0, 1.0}, 0.5);  // exactly 0.5 is no success
  EXPECT_EQ(a.successes[2], 0u);
  EXPECT_EQ(a.move_models[2].n_obs, 1u);

  // A non-finite context still counts the success but teaches no model.
  const ContextualAllocator mid = a;
  a.update(1, std::vector<double>{kNaN, 1.0}, 1.0);
  EXPECT_EQ(a.successes[1], 1u);
  EXPECT_EQ(a.shared.n_obs, mid.shared.n_obs);
  EXPECT_EQ(a.move_models[1].n_obs, 0u);
}

TEST(ContextualAllocator, ShortContextsAreCallerErrors) {
  ContextualAllocator a(2, 3, 1.0);  // would explore without reading the context
  orvek::Rng rng(1), twin(1);
  EXPECT_PANIC(a.select(std::vector<double>{1.0, 0.0}, rng),
               "index out of range: the len is 2 but the index is 2");
  EXPECT_TRUE(in_step(rng, twin));  // nothing drawn
  EXPECT_EQ(a.pulls, std::vector<std::uint64_t>(2, 0));
  EXPECT_PANIC(a.update(0, std::vector<double>{1.0}, 1.0),
               "index out of range: the len is 1 but the index is 2");
  // The checks of the reward and move come first, as in an update that changes nothing.
  a.update(0, std::vector<double>{1.0}, kNaN);
  a.update(5, std::vector<double>{1.0}, 1.0);
}

// A context that is not finite gives every move a NaN score; a NaN never leads, so the first move
// is picked (after the normal draws).
TEST(ContextualAllocator, NonFiniteContextPicksTheFirstMove) {
  ContextualAllocator a(4, 2, 0.0);
  const std::vector<double> ctx{kNaN, 1.0};
  orvek::Rng rng(3), twin(3);
  for (int call = 0; call < 50; ++call) {
    orvek::uniform01(twin);
    for (int j = 0; j < 8; ++j) orvek::uniform01(twin);
    ASSERT_EQ(a.select(ctx, rng), 0u);
  }
  EXPECT_TRUE(in_step(rng, twin));
  EXPECT_EQ(a.explorations, 0u);
}

// Move 0 pays in context A, move 1 in context B: after learning, Thompson picks follow the context.
TEST(ContextualAllocator, LearnsWhichMovePaysInWhichContext) {
  ContextualAllocator a(3, 3, 0.05);
  const std::vector<double> ctx_a{1.0, 1.0, 0.0}, ctx_b{1.0, 0.0, 1.0};
  orvek::Rng rng(2024);
  for (int round = 0; round < 300; ++round) {
    for (const auto* ctx : {&ctx_a, &ctx_b}) {
      const std::size_t m = a.select(*ctx, rng);
      const std::size_t good = ctx == &ctx_a ? 0 : 1;
      a.update(m, *ctx, m == good ? 1.0 : 0.0);
    }
  }
  int hits_a = 0, hits_b = 0;
  for (int k = 0; k < 200; ++k) {
    hits_a += a.select(ctx_a, rng) == 0;
    hits_b += a.select(ctx_b, rng) == 1;
  }
  EXPECT_GT(hits_a, 170);
  EXPECT_GT(hits_b, 170);
}
