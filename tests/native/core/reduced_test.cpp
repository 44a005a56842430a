/*
 * Tests for ReducedObjective, which maps a reduced point z to origin + B z, clamps it into the
 * inner objective's box and evaluates the inner objective once per call. The Recording inner
 * objective logs every point it receives, so the tests read the exact mapped and clamped points.
 * The panic cases check that shape errors stop before the inner objective runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "objective.hpp"
#include "reduced.hpp"
#include "test_util.hpp"

using orvek::Bounds;
using orvek::Matrix;
using orvek::reduced::InnerRef;
using orvek::reduced::ReducedObjective;
using V = std::vector<double>;

namespace {

// Records every point it is asked about; the value is a weighted coordinate sum.
struct Recording {
  Bounds box{V{0, 0, 0}, V{1, 2, 3}, 0.0};
  // Mutable so the const eval can append to it.
  mutable std::vector<V> seen;
  double eval(std::span<const double> x) const {
    seen.emplace_back(x.begin(), x.end());
    // Weights 1, 10 and 100 keep each coordinate visible in the value.
    return x[0] + 10.0 * x[1] + 100.0 * x[2];
  }
  const Bounds& bounds() const { return box; }
};

// Basis columns: (1, 1, 0) and a zero column; reduced box [-5, 5]^2.
ReducedObjective<InnerRef<Recording>> reduce(const Recording& inner, V origin = {0.5, 1.0, 1.5}) {
  return {InnerRef<Recording>(inner), std::move(origin), Matrix(3, 2, V{1, 0, 1, 0, 0, 0}),
          Bounds(V{-5, -5}, V{5, 5}, 0.0)};
}

TEST(Reduced, MapsClampsAndEvaluatesOncePerCall) {
  static_assert(orvek::Objective<ReducedObjective<InnerRef<Recording>>>);
  Recording inner;
  const auto f = reduce(inner);
  EXPECT_EQ(f.bounds().dims, 2u);
  EXPECT_EQ(orvek::dims_of(f), 2u);

  EXPECT_EQ(f.eval(V{0, 0}), 0.5 + 10.0 + 150.0);  // z = 0: the origin, already inside
  EXPECT_EQ(inner.seen.back(), (V{0.5, 1.0, 1.5}));
  f.eval(V{0.25, 0});
  EXPECT_EQ(inner.seen.back(), (V{0.75, 1.25, 1.5}));
  ASSERT_EQ(inner.seen.size(), 2u);

  // Both images leave the inner box above high on the same coordinates: equal clamped points.
  EXPECT_EQ(f.eval(V{3, 0}), f.eval(V{4, 0}));
  // (3.5, 4, 1.5) clamps to (1, 2, 1.5), and (4.5, 5, 1.5) clamps to the same point.
  EXPECT_EQ(inner.seen[2], (V{1, 2, 1.5}));
  EXPECT_EQ(inner.seen[3], inner.seen[2]);
  // The zero column makes the second reduced coordinate irrelevant.
  EXPECT_EQ(f.eval(V{0.1, -4}), f.eval(V{0.1, 4}));
  // Two calls per comparison, so six recorded points in all.
  EXPECT_EQ(inner.seen.size(), 6u);

  // The provided batch: one inner call per row, in row order.
  inner.seen.clear();
  const V values = orvek::eval_batch(f, Matrix(3, 2, V{0, 0, 0.25, 0, -1, 0}));
  ASSERT_EQ(inner.seen.size(), 3u);
  // The third row maps to (-0.5, 0, 1.5) and clamps up to (0, 0, 1.5).
  EXPECT_EQ(inner.seen[2], (V{0, 0, 1.5}));
  EXPECT_EQ(values[1], 0.75 + 12.5 + 150.0);
}

TEST(Reduced, OriginOutsideTheInnerBoxIsClamped) {
  Recording inner;
  const auto f = reduce(inner, V{-1, 9, 1});
  f.eval(V{0, 0});
  // -1 and 9 are clamped to the box bounds 0 and 2; 1 already lies in [0, 3].
  EXPECT_EQ(inner.seen.back(), (V{0, 2, 1}));
}

// A named call that must panic, with its exact message.
struct PanicCase {
  const char* name;
  std::function<void()> call;
  std::string text;
};

class ReducedPanics : public testing::TestWithParam<PanicCase> {};

TEST_P(ReducedPanics, ExactText) { EXPECT_PANIC(GetParam().call(), GetParam().text); }

// A namespace-scope inner, so the capture-free panic lambdas can reach it.
const Recording kInner;

INSTANTIATE_TEST_SUITE_P(
    Reduced, ReducedPanics,
    testing::Values(
        PanicCase{"origin_short",
                  [] { reduce(kInner, V{0, 0}); },
                  "origin length must match inner dim\n  left: 2\n right: 3"},
        PanicCase{"basis_rows",
                  [] {
                    ReducedObjective<InnerRef<Recording>>(InnerRef<Recording>(kInner), V{0, 0, 0},
                                                          Matrix(2, 2), Bounds(V{0, 0}, V{1, 1}, 0.0));
                  },
                  "basis rows must match inner dim\n  left: 2\n right: 3"},
        PanicCase{"basis_cols",
                  [] {
                    ReducedObjective<InnerRef<Recording>>(InnerRef<Recording>(kInner), V{0, 0, 0},
                                                          Matrix(3, 3), Bounds(V{0, 0}, V{1, 1}, 0.0));
                  },
                  "basis cols must match reduced dim\n  left: 3\n right: 2"},
        PanicCase{"z_length",
                  [] { reduce(kInner).eval(V{0, 0, 0}); },
                  "matrix-vector shape mismatch\n  left: 2\n right: 3"}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

TEST(Reduced, WrongLengthNeverReachesTheInnerObjective) {
  Recording inner;
  const auto f = reduce(inner);
  EXPECT_PANIC(f.eval(V{0}), "matrix-vector shape mismatch\n  left: 2\n right: 1");
  EXPECT_TRUE(inner.seen.empty());
}

}  // namespace
