// The QMC and shifted-QMC multistart polishes, the differential-evolution scout and the
// trust-region poll.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "pointset.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

using namespace tamsel::methods::local_polish;
using namespace test_objectives;
using orvek::Matrix;

namespace {
// Non-finite constants used to check ranking, and the +inf that a result reports when no start
// ever had a finite value.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest 64-bit seed, used to check that seed arithmetic wraps around to seed zero.
constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint64_t>::max();

// Copies row i into a V so that a design row can be compared by value with the points recorded in
// an objective's calls.
V row(const Matrix& m, std::size_t i) { return V(m.row(i).begin(), m.row(i).end()); }

// Takes the matrix by value, clips each row into the box, and returns the copy. The expected
// designs are rebuilt this way because the evaluated points are asserted to equal the clipped
// design, not the raw one.
Matrix clipped(Matrix m, const orvek::Bounds& box) {
  for (std::size_t i = 0; i < m.rows(); ++i) {
    const V x = box.clip(m.row(i));
    std::copy(x.begin(), x.end(), m.row(i).begin());
  }
  return m;
}

// Each per-polish vector must hold exactly one entry per polished start. This also holds when
// nothing was polished and all three are empty.
void expect_consistent(const QmcPolishResult& r) {
  EXPECT_EQ(r.polished_values.size(), r.n_polished);
  EXPECT_EQ(r.polished_projected_grad_norms.size(), r.n_polished);
  EXPECT_EQ(r.polished_stationary.size(), r.n_polished);
}

// A gradient that is all zeros for any point. With it a polish stops at once, so each polish costs
// exactly one evaluation of its start. That makes call indices predictable.
FnGradient zero_gradient(std::size_t dims) {
  return FnGradient([dims](const V&) { return V(dims, 0.0); });
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// QMC multistart polish

TEST(QmcPolish, ChecksCountsBeforeGenerating) {
  // The batch member returns an empty vector. It must never be reached, because the count checks
  // run before any design is generated.
  BatchObjective f(cube(2, -1, 1), sphere, [](const Matrix&) { return V{}; });
  FnGradient g(sphere_grad);
  // Both counts are zero here, yet the n_starts message is the one expected, so n_starts is
  // checked first.
  EXPECT_PANIC(qmc_projected_gradient_polish(f, g, 0, 0, 0, 1.0, 0.0, 0), "n_starts must be positive");
  EXPECT_PANIC(qmc_projected_gradient_polish(f, g, 4, 0, 0, 1.0, 0.0, 0),
               "max_fevals_per_start must be positive");
  // No batch was issued, so neither failed check spent an evaluation.
  EXPECT_TRUE(f.batches.empty());
}

TEST(QmcPolish, OneBatchOverTheClippedAnchoredDesignThenTopKPolishes) {
  const orvek::Bounds box = cube(2, -2, 3);
  BatchObjective f(box, sphere, [](const Matrix& xs) {
    V v;
    for (std::size_t i = 0; i < xs.rows(); ++i) v.push_back(sphere(row(xs, i)));
    return v;
  });
  FnGradient g(sphere_grad);
  // Ten starts, 40 evaluations per start, seed 7, step0 1.0, grad_tol 1e-10, and the top two
  // starts polished.
  const QmcPolishResult r = qmc_projected_gradient_polish(f, g, 10, 40, 7, 1.0, 1e-10, 2);
  ASSERT_EQ(f.batches.size(), 1u);
  // The same design is rebuilt independently: boundary-anchored low-discrepancy points with the
  // Halton skip derived from seed 7, then clipped.
  const Matrix design = clipped(
      orvek::pointset::boundary_anchored_low_discrepancy_points(box, 10, orvek::halton_skip(7)), box);
  // The matrix passed to the single batch call holds exactly the rebuilt design's entries.
  EXPECT_EQ(f.batches[0].data(), design.data());
  EXPECT_EQ(r.n_starts, 10u);
  EXPECT_EQ(r.n_polished, 2u);
  expect_consistent(r);
  // The batch accounts for the first 10 evaluations. f.calls records only single-point
  // evaluations, and those come only from the polishes.
  EXPECT_EQ(r.n_evals, 10u + f.calls.size());  // every polish counts its own evaluations
  EXPECT_EQ(r.n_grads, g.calls.size());
  EXPECT_LT(r.best_val, 1e-12);
  // Each polish begins by evaluating its start: the best two starts, best first.
  std::vector<double> values;
  for (std::size_t i = 0; i < 10; ++i) values.push_back(sphere(row(design, i)));
  // argsort_total ranks the start values in total order, so order[0] is the best design row.
  const auto order = orvek::argsort_total(values);
  EXPECT_EQ(f.calls.front(), row(design, order[0]));
}

TEST(QmcPolish, RanksFiniteValuesOnlyStablyInTotalOrder) {
  // The batch answers these values; eval answers 10 and the zero gradient converges at once, so
  // each polish is one evaluation of its start and never improves.
  const V answers{kNaN, 3.0, -kInf, 1.0, 0.0, -0.0, kInf, 1.0};
  // Single evaluations always return 10, which is worse than any finite batch value. No polish can
  // therefore replace the start that ranked first.
  BatchObjective f(cube(3, 0, 1), [](const V&) { return 10.0; },
                   [&](const Matrix&) { return answers; });
  const FnGradient g = zero_gradient(3);
  const QmcPolishResult r = qmc_projected_gradient_polish(f, g, 8, 5, 0, 1.0, 0.0, 0);
  const Matrix design = f.batches.at(0);
  // Only indices 1, 3, 4, 5 and 7 have finite values. In total order, -0.0 at index 5 comes before
  // 0.0 at index 4, then the two 1.0 values in index order (3, then 7), then 3.0 at index 1.
  const std::vector<std::size_t> expected{5, 4, 3, 7, 1};
  ASSERT_EQ(f.calls.size(), expected.size());
  for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(f.calls[j], row(design, expected[j]));
  EXPECT_EQ(r.n_polished, 5u);
  EXPECT_EQ(r.polished_values, V(5, 10.0));
  // The polishes only found 10, so the best remains the -0.0 start. The signbit check shows that
  // its sign survives, which == alone could not distinguish.
  EXPECT_EQ(r.best_pos, row(design, 5));
  EXPECT_EQ(r.best_val, 0.0);
  EXPECT_TRUE(std::signbit(r.best_val));
  // Eight batch evaluations for the design, plus one start evaluation for each of the five
  // polishes.
  EXPECT_EQ(r.n_evals, 8u + 5u);
  EXPECT_EQ(r.n_grads, 5u);
  expect_consistent(r);

  // Clearing the calls isolates the next runs. The same seed gives the same design, so rows of the
  // first batch still identify the starts.
  f.calls.clear();
  // A top_k of 0 polishes every finite start, 1 polishes only the best, and 99 is capped at the
  // five finite starts.
  const QmcPolishResult one = qmc_projected_gradient_polish(f, g, 8, 5, 0, 1.0, 0.0, 1);
  EXPECT_EQ(one.n_polished, 1u);
  EXPECT_EQ(f.calls, std::vector<V>{row(design, 5)});
  const QmcPolishResult many = qmc_projected_gradient_polish(f, g, 8, 5, 0, 1.0, 0.0, 99);
  EXPECT_EQ(many.n_polished, 5u);
}

// One parameter set: the dimension, the number of starts, and the number of best starts to polish.
struct BlockCase {
  std::size_t dims, n_starts, top_k;
};

class QmcPolishBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(QmcPolishBlocks, OneRowAtATimeMatchesTheWholeDesign) {
  // Without a batch call the design is made a block at a time and only the ranked heads kept; the
  // calls and the result are those of the whole design. The values repeat, include -0.0 and
  // non-finite ones, so the ranking's ties and gaps matter.
  const BlockCase c = GetParam();
  const orvek::Bounds box = cube(c.dims, -2.0, 1.0);
  auto value = [](const V& x) {
    // Values are rounded down to halves. For example, sphere 1.2 gives floor(2.4)/2 = 1.0 and
    // becomes NaN, 1.6 gives 1.5 and becomes +inf, 0.7 gives 0.5 and becomes -0.0, and 0.3 gives
    // 0.0.
    const double s = std::floor(sphere(x) * 2.0) / 2.0;
    if (s == 1.0) return kNaN;
    if (s == 1.5) return kInf;
    return s == 0.5 ? -0.0 : s;
  };
  // FnObjective has no batch member, so this run must evaluate the design point by point. The
  // BatchObjective run gets the whole design in one call.
  FnObjective single(box, value);
  BatchObjective batched(box, value, [&](const Matrix& xs) {
    V v;
    for (std::size_t i = 0; i < xs.rows(); ++i) v.push_back(value(row(xs, i)));
    return v;
  });
  FnGradient g1(sphere_grad), g2(sphere_grad);
  // Both runs share every argument: 6 evaluations per start, seed 3, step0 1.0 and grad_tol 1e-9.
  // Only the objective type differs.
  const QmcPolishResult a = qmc_projected_gradient_polish(single, g1, c.n_starts, 6, 3, 1.0, 1e-9, c.top_k);
  const QmcPolishResult b = qmc_projected_gradient_polish(batched, g2, c.n_starts, 6, 3, 1.0, 1e-9, c.top_k);

  ASSERT_EQ(batched.batches.size(), 1u);
  std::vector<V> expected_calls;
  // The single-point run should first evaluate every design row in order, then make exactly the
  // polish calls that the batched run made.
  for (std::size_t i = 0; i < c.n_starts; ++i) expected_calls.push_back(row(batched.batches[0], i));
  expected_calls.insert(expected_calls.end(), batched.calls.begin(), batched.calls.end());
  EXPECT_EQ(single.calls, expected_calls);
  EXPECT_EQ(g1.calls, g2.calls);
  EXPECT_EQ(a.best_pos, b.best_pos);
  // The sign is compared separately, since -0.0 == 0.0 would hide a flipped zero.
  EXPECT_EQ(std::signbit(a.best_val), std::signbit(b.best_val));
  EXPECT_EQ(a.best_val, b.best_val);
  EXPECT_EQ(a.n_evals, b.n_evals);
  EXPECT_EQ(a.n_grads, b.n_grads);
  EXPECT_EQ(a.n_starts, b.n_starts);
  EXPECT_EQ(a.n_polished, b.n_polished);
  EXPECT_EQ(a.polished_values, b.polished_values);
  EXPECT_EQ(a.polished_projected_grad_norms, b.polished_projected_grad_norms);
  EXPECT_EQ(a.polished_stationary, b.polished_stationary);
}

// Within one block, across blocks with the anchors in the first, the 2^11 corners spread over
// two blocks, and more kept heads than finite starts.
INSTANTIATE_TEST_SUITE_P(Cases, QmcPolishBlocks,
                         ::testing::Values(BlockCase{2, 7, 1}, BlockCase{3, 2600, 3},
                                           BlockCase{11, 2100, 2}, BlockCase{1, 5, 9}));

TEST(QmcPolish, BatchAnswersOfTheWrongLengthStayWithinTheDesign) {
  // Every polish here returns 5.0 and stops at once, so it never beats a finite batch value below
  // 5.
  FnGradient g = zero_gradient(2);
  // Longer: the surplus is ignored (its smaller values never rank).
  BatchObjective longer(cube(2, 0, 1), [](const V&) { return 5.0; },
                        [](const Matrix&) { return V{4.0, 3.0, 2.0, -1.0, -2.0}; });
  // Only the first three answers (4, 3, 2) belong to the three rows. Row 2 at 2.0 is best, and
  // each of the three finite starts adds one polish evaluation.
  QmcPolishResult r = qmc_projected_gradient_polish(longer, g, 3, 5, 0, 1.0, 0.0, 0);
  EXPECT_EQ(r.n_polished, 3u);
  EXPECT_EQ(r.best_val, 2.0);
  EXPECT_EQ(r.n_evals, 3u + 3u);
  EXPECT_EQ(longer.calls.front(), row(longer.batches[0], 2));
  // Shorter: the missing rows are +inf and take no part.
  BatchObjective shorter(cube(2, 0, 1), [](const V&) { return 5.0; },
                         [](const Matrix&) { return V{4.0}; });
  // Row 0 gets 4.0, and rows 1 and 2 count as +inf. Only one start is polished, and its
  // re-evaluation at 5.0 does not beat 4.0.
  r = qmc_projected_gradient_polish(shorter, g, 3, 5, 0, 1.0, 0.0, 0);
  EXPECT_EQ(r.n_polished, 1u);
  EXPECT_EQ(r.best_val, 4.0);
  EXPECT_EQ(r.n_starts, 3u);
  EXPECT_EQ(r.n_evals, 3u + 1u);
}

TEST(QmcPolish, NoFiniteStartPolishesNothingAndSkipsStepChecks) {
  BatchObjective f(cube(2, -1, 1), sphere, [](const Matrix& xs) { return V(xs.rows(), kNaN); });
  FnGradient g(sphere_grad);
  // step0 and grad_tol are NaN, but with no finite start no polish runs. They are never checked,
  // and no gradient or single evaluation happens.
  const QmcPolishResult r = qmc_projected_gradient_polish(f, g, 6, 5, 3, kNaN, kNaN, 0);
  // Without any finite value, the best position falls back to the first design row with a value of
  // +inf.
  EXPECT_EQ(r.best_pos, row(f.batches[0], 0));
  EXPECT_EQ(r.best_val, kInf);
  EXPECT_EQ(r.n_evals, 6u);
  EXPECT_EQ(r.n_grads, 0u);
  EXPECT_EQ(r.n_polished, 0u);
  expect_consistent(r);
  EXPECT_TRUE(f.calls.empty());
}

TEST(QmcPolish, StepChecksPanicAtTheFirstPolishAfterTheBatch) {
  // All batch values are finite, so at least one polish starts, and it is there that the step
  // arguments are validated.
  BatchObjective f(cube(2, -1, 1), sphere, [](const Matrix& xs) { return V(xs.rows(), 1.0); });
  FnGradient g(sphere_grad);
  EXPECT_PANIC(qmc_projected_gradient_polish(f, g, 4, 5, 0, kNaN, 0.0, 0), "step0 must be positive");
  // The batch was already spent before the step0 check failed.
  EXPECT_EQ(f.batches.size(), 1u);
  EXPECT_PANIC(qmc_projected_gradient_polish(f, g, 4, 5, 0, 1.0, -1.0, 0),
               "grad_tol must be non-negative");
}

TEST(QmcPolish, SeedZeroAndTheLargestSeedShareTheDesign) {
  FnObjective f(cube(3, -1, 2), sphere);  // no batch member: one eval per row, in row order
  FnGradient g(sphere_grad);
  (void)qmc_projected_gradient_polish(f, g, 5, 1, 0, 1.0, 0.0, 1);
  const std::vector<V> a(f.calls.begin(), f.calls.begin() + 5);
  f.calls.clear();
  (void)qmc_projected_gradient_polish(f, g, 5, 1, kMaxSeed, 1.0, 0.0, 1);
  EXPECT_EQ(std::vector<V>(f.calls.begin(), f.calls.begin() + 5), a);
}

TEST(QmcPolish, ReachesTheRosenbrockMinimumIn10D) {
  FnObjective f(cube(10, -5, 10), rosenbrock);
  FnGradient g(rosenbrock_grad);
  // 32 starts, at most 1000 evaluations per polish, and the best three polished. Without a batch
  // member every evaluation is a recorded call, so n_evals equals the call count.
  const QmcPolishResult r = qmc_projected_gradient_polish(f, g, 32, 1000, 1, 1.0, 1e-10, 3);
  EXPECT_LT(r.best_val, 1e-6);
  EXPECT_LE(r.n_evals, 32u + 3u * 1000u);
  EXPECT_EQ(r.n_evals, f.calls.size());
  EXPECT_EQ(r.n_polished, 3u);
}

// ---------------------------------------------------------------------------------------------
// Shifted-QMC multistart polish

TEST(ShiftedQmcPolish, ChecksCountsInOrder) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g(sphere_grad);
  // Each call makes exactly one more argument valid. The checks run in the order n_starts,
  // max_fevals_per_start, n_replicates, and none of them evaluates anything.
  EXPECT_PANIC(shifted_qmc_projected_gradient_polish(f, g, 0, 0, 0, 0, 1.0, 0.0, 0),
               "n_starts must be positive");
  EXPECT_PANIC(shifted_qmc_projected_gradient_polish(f, g, 3, 0, 0, 0, 1.0, 0.0, 0),
               "max_fevals_per_start must be positive");
  EXPECT_PANIC(shifted_qmc_projected_gradient_polish(f, g, 3, 3, 0, 0, 1.0, 0.0, 0),
               "n_replicates must be positive");
  EXPECT_TRUE(f.calls.empty());
}

TEST(ShiftedQmcPolish, ReplicatesUseConsecutiveSeedsAndPolishTheirOwnTopK) {
  const orvek::Bounds box = cube(2, -1, 1);
  FnObjective f(box, [](const V& x) { return sphere(x) + 1.0; });
  const FnGradient g = zero_gradient(2);
  // Five starts per replicate, seed 9, three replicates, and the top two of each replicate
  // polished.
  const QmcPolishResult r = shifted_qmc_projected_gradient_polish(f, g, 5, 4, 9, 3, 1.0, 0.0, 2);
  EXPECT_EQ(r.n_starts, 15u);
  EXPECT_EQ(r.n_polished, 6u);
  expect_consistent(r);
  // 3 × 5 = 15 starts and 3 × 2 = 6 polishes. With the zero gradient each polish is one
  // evaluation, so there are 21 calls in all.
  EXPECT_EQ(r.n_evals, 15u + 6u);
  EXPECT_EQ(r.n_grads, 6u);
  // Replicate r's starts are the design of seed 9 + r, evaluated one at a time, then its polishes.
  ASSERT_EQ(f.calls.size(), 21u);
  // Each replicate takes seven consecutive calls: its five design points, then its two polishes.
  // Replicate rep therefore begins at call rep × 7.
  for (std::uint64_t rep = 0; rep < 3; ++rep) {
    const Matrix d = clipped(
        orvek::pointset::shifted_low_discrepancy_points(box, 5, orvek::halton_skip(9 + rep), 9 + rep), box);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(f.calls[rep * 7 + i], row(d, i));
  }
  // A call from seed 10 with one replicate evaluates the second design above.
  FnObjective f2(box, [](const V& x) { return sphere(x) + 1.0; });
  (void)shifted_qmc_projected_gradient_polish(f2, g, 5, 4, 10, 1, 1.0, 0.0, 2);
  // The second replicate above (seed 10) used calls 7 through 11, and a fresh run from seed 10
  // reproduces them.
  EXPECT_EQ(std::vector<V>(f2.calls.begin(), f2.calls.begin() + 5),
            std::vector<V>(f.calls.begin() + 7, f.calls.begin() + 12));
}

TEST(ShiftedQmcPolish, LargestSeedWrapsToSeedZeroWithTheSameSkip) {
  const orvek::Bounds box = cube(2, 0, 1);
  FnObjective f(box, sphere);
  const FnGradient g = zero_gradient(2);
  (void)shifted_qmc_projected_gradient_polish(f, g, 3, 1, kMaxSeed, 2, 1.0, 0.0, 1);
  // Both designs are built with skip 1. The second replicate's seed is kMaxSeed + 1, which wraps
  // to 0.
  const Matrix d0 = orvek::pointset::shifted_low_discrepancy_points(box, 3, 1, kMaxSeed);
  const Matrix d1 = orvek::pointset::shifted_low_discrepancy_points(box, 3, 1, 0);
  EXPECT_EQ(f.calls[0], row(d0, 0));
  EXPECT_EQ(f.calls[4], row(d1, 0));
}

TEST(ShiftedQmcPolish, NoFiniteValueLeavesTheLowCorner) {
  // Every value is NaN, and NaN is also passed as step0. It is never checked because nothing is
  // polished.
  FnObjective f(orvek::Bounds(V{-3, 2}, V{1, 5}, 0.0), [](const V&) { return kNaN; });
  FnGradient g(sphere_grad);
  const QmcPolishResult r = shifted_qmc_projected_gradient_polish(f, g, 4, 3, 0, 2, kNaN, 0.0, 0);
  // Unlike the single-design polish, which reports its first design row, the no-finite result here
  // is the box's low corner.
  EXPECT_EQ(r.best_pos, (V{-3, 2}));
  EXPECT_EQ(r.best_val, kInf);
  // Two replicates of four starts each are spent, and no polish runs.
  EXPECT_EQ(r.n_evals, 8u);
  EXPECT_EQ(r.n_polished, 0u);
  expect_consistent(r);
}

TEST(ShiftedQmcPolish, BestStartHoldsUntilStrictlyBeaten) {
  // Every start is worth 2; each polish re-evaluates its start at 2 too: nothing replaces the
  // first start, in this replicate or the next.
  FnObjective f(cube(2, -1, 1), [](const V&) { return 2.0; });
  const FnGradient g = zero_gradient(2);
  // top_k 0 polishes every finite start, giving three starts × two replicates = 6 polishes. Each
  // ties at 2.0 and replaces nothing.
  const QmcPolishResult r = shifted_qmc_projected_gradient_polish(f, g, 3, 2, 4, 2, 1.0, 0.0, 0);
  EXPECT_EQ(r.best_pos, f.calls[0]);
  EXPECT_EQ(r.best_val, 2.0);
  EXPECT_EQ(r.n_polished, 6u);
}

// ---------------------------------------------------------------------------------------------
// Differential-evolution scout

TEST(Best1BinScout, ChecksArgumentsInOrder) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnObjective empty(cube(0, 0, 0), [](const V&) { return 0.0; });
  // The arguments are max_evals, seed, population_size, weight_min, weight_span and
  // crossover_rate. Each following call fixes one more, so the order of the checks is pinned down.
  EXPECT_PANIC(qmc_best1bin_scout(f, 0, 0, 3, kNaN, kNaN, 2.0), "max_evals must be positive");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 3, 0.5, 0.5, 0.7), "population_size must be at least 4");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 30, 0.5, 0.5, 0.7),
               "max_evals must cover the initial population");
  // Even the tiniest negative weight_min is rejected. The last call shows that -0.0 is accepted.
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 4, -1e-300, 0.5, 0.7),
               "weight_min must be finite and non-negative");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 4, kNaN, 0.5, 0.7),
               "weight_min must be finite and non-negative");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 4, 0.5, kInf, 0.7),
               "weight_span must be finite and non-negative");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 4, 0.5, 0.5, 1.01), "crossover_rate must be in [0, 1]");
  EXPECT_PANIC(qmc_best1bin_scout(f, 10, 0, 4, 0.5, 0.5, kNaN), "crossover_rate must be in [0, 1]");
  // All other arguments are valid, so the zero-dimension objective is checked last.
  EXPECT_PANIC(qmc_best1bin_scout(empty, 10, 0, 4, 0.5, 0.5, 0.7), "objective dimension must be positive");
  EXPECT_TRUE(f.calls.empty());
  (void)qmc_best1bin_scout(f, 4, 0, 4, -0.0, 0.0, 1.0);  // -0.0 and the closed ends pass
}

TEST(Best1BinScout, SpendsExactlyTheBudgetGenerationByGeneration) {
  FnObjective f(cube(3, -1, 1), sphere);
  // A population of four uses four evaluations. The six remaining evaluations are trials, so the
  // budget of 10 is spent exactly. Every trial is clipped into the box.
  QmcPolishResult r = qmc_best1bin_scout(f, 10, 5, 4, 0.5, 0.5, 0.7);
  EXPECT_EQ(r.n_evals, 10u);
  EXPECT_EQ(f.calls.size(), 10u);
  // n_starts reports the population size, not the number of evaluations.
  EXPECT_EQ(r.n_starts, 4u);
  EXPECT_EQ(r.n_grads, 0u);
  EXPECT_EQ(r.n_polished, 0u);
  expect_consistent(r);
  for (const V& x : f.calls) EXPECT_TRUE(f.box.contains(x));

  // max_evals = population_size: the best of the initial population, no generation.
  f.calls.clear();
  // With max_evals equal to the population, only the initial population is evaluated. The result
  // is its best in total order.
  r = qmc_best1bin_scout(f, 4, 5, 4, 0.5, 0.5, 0.7);
  EXPECT_EQ(f.calls.size(), 4u);
  V values;
  for (const V& x : f.calls) values.push_back(sphere(x));
  const std::size_t best = orvek::argsort_total(values)[0];
  EXPECT_EQ(r.best_pos, f.calls[best]);
  EXPECT_EQ(r.best_val, values[best]);
}

TEST(Best1BinScout, FirstTrialFollowsTheDrawOrder) {
  // Population of 5 in 2-D, one trial: the weight's uniform, r1, r2 (redrawn while equal to r1),
  // jrand, then one uniform for the other coordinate.
  const orvek::Bounds box(V{-2, 0}, V{3, 1}, 0.0);
  const std::uint64_t seed = 77;
  for (double cr : {0.0, 0.5, 1.0}) {
    FnObjective f(box, sphere);
    (void)qmc_best1bin_scout(f, 6, seed, 5, 0.4, 0.3, cr);
    // The initial population is the clipped shifted low-discrepancy design for the seed, with the
    // Halton skip derived from the same seed.
    const Matrix pop = clipped(
        orvek::pointset::shifted_low_discrepancy_points(box, 5, orvek::halton_skip(seed), seed), box);
    V values;
    for (std::size_t i = 0; i < 5; ++i) values.push_back(sphere(row(pop, i)));
    const V best = row(pop, orvek::argsort_total(values)[0]);

    orvek::Rng rng(seed);
    const double w = orvek::uniform01(rng) * 0.3 + 0.4;
    // uniform_below(4) + 1 yields 1 to 4, so neither donor can be the target, member 0.
    auto pick = [&] { return orvek::uniform_below(rng, 4) + 1; };  // target 0: skip index 0
    const std::size_t r1 = pick();
    std::size_t r2 = pick();
    while (r2 == r1) r2 = pick();
    const std::uint64_t jrand = orvek::uniform_below(rng, 2);
    V trial(2);
    for (std::size_t k = 0; k < 2; ++k) {
      // The mutant is the best member plus the weighted donor difference. The jrand coordinate
      // always takes the mutant and draws no uniform. Every other coordinate takes it only when
      // its uniform is below cr, and otherwise keeps the target's value.
      const double v = (pop(r1, k) - pop(r2, k)) * w + best[k];
      trial[k] = k == jrand ? v : (orvek::uniform01(rng) < cr ? v : pop(0, k));
    }
    ASSERT_EQ(f.calls.size(), 6u);
    // The evaluated trial is the clipped mutant-crossover point. cr 0 and cr 1 cover the two
    // closed ends.
    EXPECT_EQ(f.calls[5], box.clip(trial)) << cr;
  }
}

TEST(Best1BinScout, NonFiniteValuesNeverBecomeTheBest) {
  // Points with x[0] < 0 return -inf and the rest return NaN, so no value is finite.
  FnObjective f(cube(2, -1, 1), [](const V& x) { return x[0] < 0.0 ? -kInf : kNaN; });
  const QmcPolishResult r = qmc_best1bin_scout(f, 40, 1, 6, 0.5, 0.5, 0.7);
  // Neither -inf nor NaN is accepted as a best. The result stays +inf at the first population
  // member, yet all 40 evaluations are still spent.
  EXPECT_EQ(r.best_val, kInf);
  EXPECT_EQ(r.best_pos, f.calls[0]);
  EXPECT_EQ(r.n_evals, 40u);
}

TEST(Best1BinScout, OneDimensionalTrialsAreClippedMutants) {
  FnObjective f(cube(1, 0, 1), [](const V& x) { return std::fabs(x[0] - 0.3); });
  // In one dimension the only coordinate is jrand, so even with cr 0 every trial is the clipped
  // mutant.
  const QmcPolishResult r = qmc_best1bin_scout(f, 300, 2, 8, 0.5, 0.5, 0.0);
  EXPECT_LT(r.best_val, 1e-3);
  for (const V& x : f.calls) EXPECT_TRUE(f.box.contains(x));
}

TEST(Best1BinScout, ImprovesASphereAndRepeatsForASeed) {
  FnObjective f(cube(4, -5, 5), sphere);
  const QmcPolishResult r = qmc_best1bin_scout(f, 3000, 11, 20, 0.5, 0.5, 0.7);
  EXPECT_LT(r.best_val, 1e-3);
  FnObjective f2(cube(4, -5, 5), sphere);
  const QmcPolishResult r2 = qmc_best1bin_scout(f2, 3000, 11, 20, 0.5, 0.5, 0.7);
  // Two runs with the same seed produce identical evaluation sequences and the same best point.
  EXPECT_EQ(f2.calls, f.calls);
  EXPECT_EQ(r2.best_pos, r.best_pos);
}

// ---------------------------------------------------------------------------------------------
// Trust-region poll

TEST(TrustRegionPoll, ChecksArgumentsInOrder) {
  FnObjective f(cube(2, -1, 1), sphere);
  // The arguments are the centre, max_evals, seed, radius_fraction and the number of levels. The
  // checks run in the order max_evals, radius_fraction, centre dimension, before any evaluation.
  EXPECT_PANIC(qmc_trust_region_poll(f, V{0.0}, 0, 0, kNaN, 1, 0), "max_evals must be positive");
  EXPECT_PANIC(qmc_trust_region_poll(f, V{0.0}, 5, 0, -1.0, 1, 0),
               "radius_fraction must be finite and non-negative");
  EXPECT_PANIC(qmc_trust_region_poll(f, V{0.0}, 5, 0, kNaN, 1, 0),
               "radius_fraction must be finite and non-negative");
  EXPECT_PANIC(qmc_trust_region_poll(f, V{0.0}, 5, 0, kInf, 1, 0),
               "radius_fraction must be finite and non-negative");
  // The dimension message carries the centre's length (left) and the bounds' length (right).
  EXPECT_PANIC(qmc_trust_region_poll(f, V{0.0}, 5, 0, 0.1, 1, 0),
               "center dimension must match objective bounds\n  left: 1\n right: 2");
  EXPECT_TRUE(f.calls.empty());
}

TEST(TrustRegionPoll, SingleEvaluationIsTheClippedCentre) {
  FnObjective f(cube(2, -1, 1), sphere);
  // A budget of 1 evaluates only the clipped centre. 5.0 clips to the upper bound 1 and NaN lands
  // on the lower bound -1, so the value is 1 + 1 = 2.
  const QmcPolishResult r = qmc_trust_region_poll(f, V{5.0, kNaN}, 1, 0, 0.0, 3, 0);
  EXPECT_EQ(r.best_pos, (V{1.0, -1.0}));
  EXPECT_EQ(r.best_val, 2.0);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_starts, 1u);
  EXPECT_EQ(r.n_grads, 0u);
  expect_consistent(r);
}

TEST(TrustRegionPoll, WorkedBudgetExample) {
  // dims 2, max_evals 100, three levels: allowance 33. Level 0: 2 x 15 axis trials, then chunks
  // of 17 and 16 points with their reflections (66); level 1: point, reflection, point.
  const orvek::Bounds box(V{0, 0}, V{8, 4}, 0.0);
  FnObjective f(box, [](const V&) { return 1.0; });  // nothing ever improves: the centre stays
  const V c{4.0, 2.0};
  const std::uint64_t seed = 21;
  // radius_fraction 0.0 selects the default radius, with three levels and a budget of 100. A
  // constant objective means no trial is strictly better.
  const QmcPolishResult r = qmc_trust_region_poll(f, c, 100, seed, 0.0, 3, 0);
  EXPECT_EQ(r.n_evals, 100u);
  // n_starts counts every evaluated point.
  EXPECT_EQ(r.n_starts, 100u);
  ASSERT_EQ(f.calls.size(), 100u);
  EXPECT_EQ(r.best_pos, c);
  // Radius at level 0: width / (2 * 2^2), so 1 and 0.5.
  const V offsets{-0.5, 0.5, -0.75, 0.25, -0.25, 0.75, -0.875};
  // Call 0 is the centre. Calls 1 to 15 move along axis 0 and calls 16 to 30 along axis 1. The
  // listed values are the first seven of each axis's offsets, scaled by that axis's radius, 1 or
  // 0.5.
  for (std::size_t j = 0; j < offsets.size(); ++j) {
    EXPECT_EQ(f.calls[1 + j], (V{4.0 + offsets[j] * 1.0, 2.0}));
    EXPECT_EQ(f.calls[16 + j], (V{4.0, 2.0 + offsets[j] * 0.5}));
  }
  // The level-0 region is the centre ± radius, [3, 5] × [1.5, 2.5].
  const orvek::Bounds local(V{3, 1.5}, V{5, 2.5}, 0.0);
  const Matrix a = orvek::pointset::shifted_low_discrepancy_points(local, 17, orvek::halton_skip(seed), seed);
  const Matrix b =
      orvek::pointset::shifted_low_discrepancy_points(local, 16, orvek::halton_skip(seed + 1), seed + 1);
  // Each chunk point is followed by its reflection through the centre, 2c − a, which here is (8 −
  // a0, 4 − a1).
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(f.calls[31 + 2 * i], row(a, i));
    EXPECT_EQ(f.calls[32 + 2 * i], (V{8.0 - a(i, 0), 4.0 - a(i, 1)}));
  }
  // The second chunk, seeded seed + 1, starts at call 31 + 2 × 17 = 65 and fills calls 65 to 96.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f.calls[65 + 2 * i], row(b, i));
  // Level 1 doubles the radius; its first chunk is seeded seed + 2.
  const orvek::Bounds local1(V{2, 1}, V{6, 3}, 0.0);
  const Matrix l1 = orvek::pointset::shifted_low_discrepancy_points(local1, 2, orvek::halton_skip(seed + 2), seed + 2);
  // Call 98, between these two, is the reflection of l1's first point. The budget runs out at call
  // 99.
  EXPECT_EQ(f.calls[97], row(l1, 0));
  EXPECT_EQ(f.calls[99], row(l1, 1));
}

TEST(TrustRegionPoll, ZeroLevelsActAsOneAndNegativeZeroRadiusIsTheDefault) {
  FnObjective a(cube(2, -1, 1), sphere), b(cube(2, -1, 1), sphere);
  (void)qmc_trust_region_poll(a, V{0.3, 0.4}, 40, 3, -0.0, 0, 0);
  (void)qmc_trust_region_poll(b, V{0.3, 0.4}, 40, 3, 0.0, 1, 0);
  // A radius_fraction of -0.0 equals 0.0 and selects the default, and 0 levels behave like 1. Both
  // runs make identical calls.
  EXPECT_EQ(a.calls, b.calls);
  FnObjective c(cube(2, -1, 1), sphere);
  const QmcPolishResult r = qmc_trust_region_poll(c, V{0.3, 0.4}, 40, 3, 5e-324, 1, 0);
  EXPECT_EQ(r.n_evals, 40u);  // a subnormal radius is used as given
  // With a radius this small, no trial is strictly better than the centre, so the centre stays the
  // best.
  EXPECT_EQ(r.best_pos, (V{0.3, 0.4}));
}

TEST(TrustRegionPoll, CoordinateImprovementsMoveTheCentreAtOnce) {
  // The minimum of |x0 − 1| + |x1 − 3| is at (1, 3), one unit from the centre along each axis.
  FnObjective f(cube(2, 0, 4), [](const V& x) { return std::fabs(x[0] - 1.0) + std::fabs(x[1] - 3.0); });
  const QmcPolishResult r = qmc_trust_region_poll(f, V{2.0, 2.0}, 200, 1, 0.25, 3, 0);
  EXPECT_LT(r.best_val, 0.2);
  // The second axis's trials start from the first axis's best.
  EXPECT_NE(f.calls[33][0], 2.0);
  EXPECT_LE(r.n_evals, 200u);
}

TEST(TrustRegionPoll, NaNCentreGivesWayTiesDoNot) {
  FnObjective nan_centre(cube(1, -1, 1), [](const V& x) { return x[0] == 0.0 ? kNaN : x[0] * x[0]; });
  // The centre 0.0 evaluates to NaN. Any finite trial must replace it, so the best is finite.
  const QmcPolishResult r = qmc_trust_region_poll(nan_centre, V{0.0}, 20, 0, 0.0, 2, 0);
  EXPECT_TRUE(std::isfinite(r.best_val));
  FnObjective flat(cube(1, -1, 1), [](const V&) { return 4.0; });
  const QmcPolishResult t = qmc_trust_region_poll(flat, V{0.25}, 20, 0, 0.0, 2, 0);
  // On a flat objective every trial ties with the centre. Ties never move it, so the centre is
  // returned unchanged.
  EXPECT_EQ(t.best_pos, V{0.25});
}

TEST(TrustRegionPoll, ReflectionsAreClippedIntoTheBox) {
  FnObjective f(cube(2, 0, 1), sphere);
  (void)qmc_trust_region_poll(f, V{0.95, 0.02}, 300, 5, 0.2, 3, 0);
  for (const V& x : f.calls) EXPECT_TRUE(f.box.contains(x));
}

// ---------------------------------------------------------------------------------------------
// QMC-seeded GSA search

TEST(UnitCoordinates, ClampSendsNaNToZeroAndDegenerateAxesMapToTheMiddle) {
  // The axes are, in order: an ordinary axis of width 4, a zero-width axis, an axis with an
  // infinite upper bound, and an axis whose upper bound is below its lower bound.
  const orvek::Bounds box(V{0, 2, 0, 1}, V{4, 2, kInf, 0}, 0.0);
  const V u = to_unit_coordinates(V{1.0, 2.0, 5.0, 0.5}, box);
  // Only axis 0 maps proportionally, (1 − 0) / 4 = 0.25. The zero-width, infinite and inverted
  // axes all map to 0.5.
  EXPECT_EQ(u, (V{0.25, 0.5, 0.5, 0.5}));
  const V c = clamp_unit_coordinates(V{-0.5, 1.5, 0.25, kNaN});
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 1.0);
  EXPECT_EQ(c[2], 0.25);
  EXPECT_EQ(c[3], 0.0);  // the maximum with 0, NaN yielding the other
  EXPECT_EQ(to_unit_coordinates(V{kNaN}, cube(1, 0, 1))[0], 0.0);
  // Values are clamped to [0, 1] before scaling. Axis 0 gives 0 + 0.5 × 4 = 2, and the zero-width
  // axis gives its low bound whatever the input is.
  const V x = from_unit_coordinates(V{0.5, 0.3, 2.0, -1.0}, box);
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(x[1], 2.0);  // zero width gives low
  EXPECT_EQ(x[3], 1.0);  // clamped to 0 before scaling
  EXPECT_EQ(from_unit_coordinates(V{kNaN}, cube(1, -3, 1))[0], -3.0);  // no NaN is passed on
}

TEST(GsaSearch, ChecksArgumentsInOrder) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnObjective empty(cube(0, 0, 0), [](const V&) { return 0.0; });
  // The arguments are max_evals, seed, n_chains, t_init, q_v and q_a. The checks follow that
  // order, and the dimension is checked last. NaN fills every argument not yet checked.
  EXPECT_PANIC(qmc_gsa_global_search(f, 0, 0, 0, kNaN, kNaN, kNaN), "max_evals must be positive");
  EXPECT_PANIC(qmc_gsa_global_search(f, 5, 0, 0, kNaN, kNaN, kNaN), "n_chains must be positive");
  for (double t : {0.0, -1.0, kInf, kNaN})
    EXPECT_PANIC(qmc_gsa_global_search(f, 5, 0, 3, t, kNaN, kNaN), "t_init must be finite and positive");
  // q_v must lie strictly inside (1, 3), so both ends are rejected, while 2.99 passes below.
  for (double q : {1.0, 3.0, kNaN})
    EXPECT_PANIC(qmc_gsa_global_search(f, 5, 0, 3, 1.0, q, kNaN), "q_v must lie in (1, 3)");
  for (double q : {kInf, -kInf, kNaN})
    EXPECT_PANIC(qmc_gsa_global_search(f, 5, 0, 3, 1.0, 2.62, q), "q_a must be finite");
  EXPECT_PANIC(qmc_gsa_global_search(empty, 5, 0, 3, 1.0, 2.62, 1.7), "objective dimension must be positive");
  EXPECT_TRUE(f.calls.empty());
  // A subnormal positive t_init, q_v 2.99 and a negative finite q_a are all accepted, and the
  // budget of 5 is spent.
  EXPECT_EQ(qmc_gsa_global_search(f, 5, 0, 3, 5e-324, 2.99, -5.0).n_evals, 5u);
}

TEST(GsaSearch, BudgetNoLargerThanTheChainsSeedsOnly) {
  const orvek::Bounds box = cube(2, -1, 1);
  FnObjective f(box, sphere);
  // A budget of 7 is below the 30 chains, so only seven design points are evaluated. No sweep or
  // poll follows, and n_starts counts those seven.
  const QmcPolishResult r = qmc_gsa_global_search(f, 7, 4, 30, 1.0, 2.62, 1.7);
  EXPECT_EQ(r.n_evals, 7u);
  EXPECT_EQ(r.n_starts, 7u);
  EXPECT_EQ(r.n_grads, 0u);
  EXPECT_EQ(r.n_polished, 0u);
  expect_consistent(r);
  // The chain seeds are the clipped shifted low-discrepancy design for seed 4, with the matching
  // Halton skip.
  const Matrix d = clipped(orvek::pointset::shifted_low_discrepancy_points(box, 7, orvek::halton_skip(4), 4), box);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(f.calls[i], row(d, i));
}

TEST(GsaSearch, SweepsToTheLimitThenPollsWithTheReserve) {
  // max_evals 100, dims 2, 30 chains: reserve 33, limit 67 (pass 0 visits all 30 chains, pass 1
  // chains 0 to 6); the poll gets 33 evaluations and seed + 160.
  const orvek::Bounds box = cube(2, -3, 3);
  auto fn = [](const V& x) { return sphere(x) + std::sin(5.0 * x[0]); };
  FnObjective f(box, fn);
  const std::uint64_t seed = 9;
  const QmcPolishResult r = qmc_gsa_global_search(f, 100, seed, 30, 1.0, 2.62, 1.7);
  EXPECT_EQ(r.n_evals, 100u);
  EXPECT_EQ(r.n_starts, 30u);
  ASSERT_EQ(f.calls.size(), 100u);
  // The best of the first 67 calls is found with strict <, so the earliest point wins a tie. The
  // poll should start there.
  std::size_t best = 0;
  for (std::size_t i = 1; i < 67; ++i)
    if (fn(f.calls[i]) < fn(f.calls[best])) best = i;
  FnObjective g(box, fn);
  // An independent poll with the same start, budget, seed, default radius and two levels must make
  // exactly the search's last 33 calls.
  const QmcPolishResult poll = qmc_trust_region_poll(g, f.calls[best], 33, seed + 160, 0.0, 2, 0);
  EXPECT_EQ(poll.n_evals, 33u);
  EXPECT_EQ(std::vector<V>(f.calls.begin() + 67, f.calls.end()), g.calls);
  // The result is the better of the best sweep point and the poll's best.
  EXPECT_EQ(r.best_val, std::min(fn(f.calls[best]), poll.best_val));
}

TEST(GsaSearch, SmallReserveSkipsTheSweeps) {
  // max_evals 35, dims 2, 30 chains: reserve 11, limit 30; the poll gets the remaining 5.
  FnObjective f(cube(2, -1, 1), sphere);
  // The limit equals the 30 chains, so only the seeds are evaluated before the poll takes the
  // remaining 35 − 30 = 5 evaluations.
  const QmcPolishResult r = qmc_gsa_global_search(f, 35, 2, 30, 1.0, 2.62, 1.7);
  EXPECT_EQ(r.n_evals, 35u);
  std::size_t best = 0;
  for (std::size_t i = 1; i < 30; ++i)
    if (sphere(f.calls[i]) < sphere(f.calls[best])) best = i;
  // The poll's first call is its centre, so the poll starts at the best seed.
  EXPECT_EQ(f.calls[30], f.calls[best]);  // the poll starts at the clipped best
}


class GsaDrawOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(GsaDrawOrderTest, AcceptanceUniformOnlyBetweenFiniteValues) {
  // Two chains in 2-D; chain 0's trial, then (only between finite values) its acceptance uniform,
  // then chain 1's trial, all from one generator seeded by seed.
  const bool finite_seeds = GetParam();
  const orvek::Bounds box(V{-1, 0}, V{1, 2}, 0.0);
  std::size_t calls = 0;
  // calls counts evaluations across the whole run. Only the seeds are affected by the switch, and
  // every later point evaluates as the sphere.
  FnObjective f(box, [&](const V& x) { return calls++ < 2 && !finite_seeds ? kInf : sphere(x); });
  const std::uint64_t seed = 123;
  (void)qmc_gsa_global_search(f, 20, seed, 2, 1.0, 2.62, 1.7);

  orvek::Rng rng(seed);
  // The visit scale is built from the same q_v and t_init that are passed to the search.
  const auto visit = tamsel::movekernel::tsallis_visit_scale(2.62, 1.0);
  // A trial maps the chain's point to unit coordinates, takes a Tsallis visit step from the shared
  // generator, clamps the result to [0, 1] and maps it back into the box.
  auto trial = [&](const V& x) {
    const V u = to_unit_coordinates(x, box);
    return from_unit_coordinates(
        clamp_unit_coordinates(tamsel::movekernel::tsallis_visit_step(u, 0.0, 1.0, rng, visit.sigma, visit.exponent)),
        box);
  };
  // Calls 0 and 1 are the chain seeds, so call 2 is chain 0's first trial. It uses the generator's
  // first draws.
  EXPECT_EQ(f.calls[2], trial(f.calls[0]));
  // Between finite values one acceptance uniform is consumed before chain 1's trial. Skipping it
  // would shift every later draw.
  if (finite_seeds) (void)orvek::uniform01(rng);
  EXPECT_EQ(f.calls[3], trial(f.calls[1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, GsaDrawOrderTest, ::testing::Values(false, true));

TEST(GsaSearch, NoFiniteValueReturnsTheFirstDesignPointWithoutAPoll) {
  const orvek::Bounds box = cube(3, -1, 1);
  // x[0] < 0 gives -inf and anything else NaN. Neither counts as a finite value.
  FnObjective f(box, [](const V& x) { return x[0] < 0.0 ? -kInf : kNaN; });
  const QmcPolishResult r = qmc_gsa_global_search(f, 40, 6, 5, 1.0, 2.62, 1.7);
  EXPECT_EQ(r.best_val, kInf);
  EXPECT_EQ(r.best_pos, f.calls[0]);
  EXPECT_EQ(r.n_evals, 40u - 40u / 4u);  // the limit: the poll's reserve stays unspent
  EXPECT_EQ(f.calls.size(), r.n_evals);
}

TEST(GsaSearch, FixedAxisStaysAtItsBound) {
  // The second axis has zero width. A unit coordinate maps back to its low bound, so every
  // evaluated point keeps y = 2.
  FnObjective f(orvek::Bounds(V{-1, 2}, V{1, 2}, 0.0), sphere);
  (void)qmc_gsa_global_search(f, 60, 1, 4, 1.0, 2.62, 1.7);
  for (const V& x : f.calls) EXPECT_EQ(x[1], 2.0);
}

TEST(GsaSearch, FindsTheSphereMinimumAndRepeatsForASeed) {
  FnObjective f(cube(3, -5, 5), sphere), f2(cube(3, -5, 5), sphere);
  // The full budget of 2000 is spent exactly, and the same seed reproduces every call and the best
  // position.
  const QmcPolishResult r = qmc_gsa_global_search(f, 2000, 17, 20, 1.0, 2.62, 1.7);
  const QmcPolishResult r2 = qmc_gsa_global_search(f2, 2000, 17, 20, 1.0, 2.62, 1.7);
  EXPECT_LT(r.best_val, 1e-2);
  EXPECT_EQ(r.n_evals, 2000u);
  EXPECT_EQ(f.calls, f2.calls);
  EXPECT_EQ(r.best_pos, r2.best_pos);
}
