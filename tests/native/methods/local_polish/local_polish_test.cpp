// The L-BFGS building blocks and the projected-gradient polish.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/linalg.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

using namespace tamsel::methods::local_polish;
using namespace test_objectives;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory

TEST(LbfgsMemory, DropsPairsWithoutUsableCurvature) {
  LbfgsMemory m(0.75);
  m.push({1.0, 0.0}, {-1.0, 0.0});   // s.y < 0
  m.push({1.0, 0.0}, {0.0, 1.0});    // s.y = 0
  m.push({1.0, 0.0}, {1e-16, 1.0});  // s.y > 0 but below 2^-49 |s| |y|
  m.push({1.0, 0.0}, {kInf, 0.0});   // s.y infinite
  m.push({1.0, 0.0}, {kNaN, 0.0});   // s.y NaN
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.gamma(), 0.75);
  m.push({1.0, 0.0}, {3e-15, 1.0});  // just above the floor
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.gamma(), 3e-15 / (3e-15 * 3e-15 + 1.0));
  EXPECT_EQ(m.pair(0).rho, 1.0 / 3e-15);
  EXPECT_PANIC(m.pair(1), "index out of range: the len is 1 but the index is 1");
}

TEST(LbfgsMemory, KeepsTheNewestTenAndFollowsTheNewestScale) {
  LbfgsMemory m(1.0);
  for (int k = 1; k <= 11; ++k) m.push({double(k)}, {2.0 * k * k});
  ASSERT_EQ(m.size(), 10u);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(m.pair(j).s[0], double(j + 2));
  EXPECT_EQ(m.gamma(), (11.0 * 242.0) / (242.0 * 242.0));
  m.push({1.0}, {-1.0});  // dropped: the memory and the scale stay
  EXPECT_EQ(m.pair(9).s[0], 11.0);
  EXPECT_EQ(m.gamma(), (11.0 * 242.0) / (242.0 * 242.0));
  m.clear(0.25);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.gamma(), 0.25);
  m.push({2.0}, {0.0 + 1.0});
  EXPECT_EQ(m.pair(0).s[0], 2.0);
}

TEST(LbfgsMemory, ZeroYSquaredKeepsTheScaleButStoresThePair) {
  // y.y underflows to 0 while s.y stays above the floor.
  LbfgsMemory m(0.5);
  m.push({1e300}, {1e-170});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.gamma(), 0.5);
}

// ---------------------------------------------------------------------------------------------
// Projection and directions

struct ProjectionCase {
  double x, g, low, high, pg;
};

class ProjectedGradientTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectedGradientTest, ZeroesOnlyComponentsLeavingThroughATouchedBound) {
  const ProjectionCase c = GetParam();
  const V pg = projected_gradient(V{c.x}, V{c.g}, V{c.low}, V{c.high});
  EXPECT_EQ(pg[0], c.pg);
  // The direction rule mirrors it: d = -g is blocked exactly where pg is zeroed.
  V d{-c.g};
  apply_active_bounds(d, V{c.x}, V{c.low}, V{c.high});
  EXPECT_EQ(d[0], c.pg == 0.0 ? 0.0 : -c.g);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectedGradientTest,
    ::testing::Values(ProjectionCase{0.0, 2.0, 0.0, 1.0, 0.0},     // at low, descent leaves
                      ProjectionCase{0.0, -2.0, 0.0, 1.0, -2.0},   // at low, descent enters
                      ProjectionCase{1.0, -2.0, 0.0, 1.0, 0.0},    // at high, descent leaves
                      ProjectionCase{1.0, 2.0, 0.0, 1.0, 2.0},     // at high, descent enters
                      ProjectionCase{0.5, 2.0, 0.0, 1.0, 2.0},     // interior
                      ProjectionCase{-3.0, 2.0, 0.0, 1.0, 0.0},    // crossed low counts as on it
                      ProjectionCase{3.0, -2.0, 0.0, 1.0, 0.0},    // crossed high
                      ProjectionCase{2.0, 5.0, 2.0, 2.0, 0.0},     // fixed axis
                      ProjectionCase{2.0, -5.0, 2.0, 2.0, 0.0}));  // fixed axis

TEST(ProjectedGradient, LengthMismatchPanics) {
  EXPECT_PANIC(projected_gradient(V{0.0, 0.0}, V{1.0}, V{0.0, 0.0}, V{1.0, 1.0}),
               "vector length mismatch\n  left: 2\n right: 1");
  V d{1.0};
  EXPECT_PANIC(apply_active_bounds(d, V{0.0}, V{0.0, 0.0}, V{1.0}),
               "vector length mismatch\n  left: 1\n right: 2");
}

TEST(ActiveDescentDirection, EmptyMemoryIsScaledSteepestDescent) {
  const V x{0.0, 0.5, 1.0}, low{0.0, 0.0, 0.0}, high{1.0, 1.0, 1.0};
  const V pg{-2.0, 3.0, -4.0};  // the last component is blocked at high
  EXPECT_EQ(active_descent_direction(LbfgsMemory(1.0), x, pg, low, high), (V{2.0, -3.0, 0.0}));
  EXPECT_EQ(active_descent_direction(LbfgsMemory(0.5), x, pg, low, high), (V{1.0, -1.5, 0.0}));
}

TEST(ActiveDescentDirection, AscentOrNaNFallsBackToProjectedSteepestDescent) {
  const V x{0.5, 0.5}, low{0.0, 0.0}, high{1.0, 1.0}, pg{1.0, -2.0};
  EXPECT_EQ(active_descent_direction(LbfgsMemory(-1.0), x, pg, low, high), (V{-1.0, 2.0}));
  EXPECT_EQ(active_descent_direction(LbfgsMemory(kNaN), x, pg, low, high), (V{-1.0, 2.0}));
}

TEST(ActiveDescentDirection, TwoLoopMatchesTheDenseInverseUpdate) {
  // With pairs (s_k, y_k) the two-loop product equals H pg for
  // H_k = V_k^T H_{k-1} V_k + rho_k s_k s_k^T, V_k = I - rho_k y_k s_k^T, H_0 = gamma I.
  const std::vector<std::pair<V, V>> pairs{{{1.0, 0.2, -0.1}, {2.0, 0.1, 0.3}},
                                           {{-0.3, 0.8, 0.5}, {-0.2, 1.5, 0.4}},
                                           {{0.1, -0.2, 0.9}, {0.3, -0.1, 2.5}}};
  LbfgsMemory m(1.0);
  for (const auto& [s, y] : pairs) m.push(s, y);
  ASSERT_EQ(m.size(), 3u);
  const double gamma = m.gamma();
  orvek::Matrix h = orvek::Matrix::identity(3);
  for (double& e : h.data()) e *= gamma;
  for (const auto& [s, y] : pairs) {
    const double rho = 1.0 / orvek::dot(s, y);
    orvek::Matrix v = orvek::Matrix::identity(3), ss(3, 3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        v(i, j) -= rho * y[i] * s[j];
        ss(i, j) = rho * s[i] * s[j];
      }
    h = orvek::matmul(orvek::matmul(v.transposed(), h), v);
    for (int i = 0; i < 9; ++i) h.data()[i] += ss.data()[i];
  }
  const V pg{0.4, -1.0, 0.7};
  const V hpg = orvek::matvec(h, pg);
  const V d = active_descent_direction(m, V{0.5, 0.5, 0.5}, pg, V(3, 0.0), V(3, 1.0));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], -hpg[i], 1e-12);
}

TEST(InitialLineSearchStep, StaysWithinOneDiagonal) {
  const V low{0.0, 0.0}, high{3.0, 4.0};  // diagonal 5
  EXPECT_EQ(initial_line_search_step(V{6.0, 8.0}, low, high), std::make_pair(0.5, 10.0));
  EXPECT_EQ(initial_line_search_step(V{3.0, 4.0}, low, high).first, 1.0);
  EXPECT_EQ(initial_line_search_step(V{0.1, 0.0}, low, high).first, 1.0);
  EXPECT_EQ(initial_line_search_step(V{kInf, 0.0}, low, high).first, 1.0);
  EXPECT_EQ(initial_line_search_step(V{1e9, 0.0}, V{0.0, 0.0}, V{kInf, 1.0}).first, 1.0);
  EXPECT_EQ(initial_line_search_step(V{1.0}, V{0.0}, V{1e-300}).first, 0x1.0p-52);
  // A direction or a diagonal beyond the doubles: the two norms compared over their largest
  // entries, so a direction longer than the box still starts within one diagonal.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(initial_line_search_step(V{big, big}, V{0.0, 0.0}, V{1e300, 1e300}).first,
            2.0 * (0.5e300 / big));
  EXPECT_EQ(initial_line_search_step(V{big, big}, V{-big, -big}, V{big, big}).first, 1.0);
  EXPECT_EQ(initial_line_search_step(V{3.0, 4.0}, V{-big, -big}, V{big, big}).first, 1.0);
}

TEST(EuclideanNorm, EmptySumIsNegativeZero) {
  EXPECT_TRUE(std::signbit(euclidean_norm(V{})));
  EXPECT_EQ(euclidean_norm(V{3.0, 4.0}), 5.0);
  EXPECT_FALSE(std::signbit(euclidean_norm(V{0.0})));
}

// ---------------------------------------------------------------------------------------------
// Polish

namespace {
PolishResult polish(const FnObjective& f, const FnGradient& g, const V& x0, std::uint64_t max_fevals,
                    double step0 = 1.0, double grad_tol = 1e-8) {
  return projected_gradient_polish(f, g, x0, max_fevals, step0, grad_tol);
}
}  // namespace

TEST(Polish, ChecksArgumentsInOrderBeforeEvaluating) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g(sphere_grad);
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 0, kNaN, -1.0), "max_fevals must be positive");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 5, 0.0, -1.0), "step0 must be positive");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 5, -1.0), "step0 must be positive");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 5, kNaN), "step0 must be positive");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 5, 1.0, -1e-12), "grad_tol must be non-negative");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5}, 5, 1.0, kNaN), "grad_tol must be non-negative");
  EXPECT_PANIC(polish(f, g, V{0.5, 0.5, 0.5}, 5),
               "x0 dimension must match objective bounds\n  left: 3\n right: 2");
  // A crossed axis, after the options and the length; an axis with low == high is a fixed one.
  FnObjective crossed(orvek::Bounds(V{0, 1, 2}, V{1, 1, -2}, 0.0), sphere);
  EXPECT_PANIC(polish(crossed, g, V{0.5, 0.5}, 5),
               "x0 dimension must match objective bounds\n  left: 2\n right: 3");
  EXPECT_PANIC(polish(crossed, g, V{0.5, 0.5, 0.5}, 5), "bounds require high >= low on every axis");
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(crossed.calls.empty());
  EXPECT_TRUE(g.calls.empty());
}

TEST(Polish, SingleEvaluationBudgetTakesOnlyTheClosingGradient) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g(sphere_grad);
  const PolishResult r = polish(f, g, V{3.0, kNaN}, 1);  // clipped to (1, -1)
  EXPECT_EQ(r.best_pos, (V{1.0, -1.0}));
  EXPECT_EQ(f.calls, (std::vector<V>{{1.0, -1.0}}));
  EXPECT_EQ(r.best_val, 2.0);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, std::sqrt(8.0));  // descent enters the box on both axes
  EXPECT_FALSE(r.projected_stationary);

  FnGradient bad([](const V&) { return V{1.0}; });  // wrong length
  const PolishResult rb = polish(f, bad, V{0.5, 0.5}, 1);
  EXPECT_EQ(rb.projected_grad_norm, kInf);
  EXPECT_FALSE(rb.projected_stationary);
}

TEST(Polish, ZeroGradientOrInfiniteToleranceConvergesAtOnce) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g(sphere_grad);
  PolishResult r = polish(f, g, V{0.0, 0.0}, 50);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, 0.0);
  EXPECT_TRUE(r.projected_stationary);

  // At a corner where every descent component would leave the box.
  FnObjective slope(cube(2, -1, 1), [](const V& x) { return x[1] - x[0]; });
  FnGradient slope_grad([](const V&) { return V{-1.0, 1.0}; });
  r = polish(slope, slope_grad, V{1.0, -1.0}, 50);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, 0.0);

  r = polish(f, g, V{0.5, 0.5}, 50, 1.0, kInf);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, std::sqrt(2.0));
  EXPECT_TRUE(r.projected_stationary);

  // grad_tol = 0 is met only by an exactly zero projected gradient.
  r = polish(f, g, V{0.5, 0.5}, 50, 0.5, 0.0);
  EXPECT_EQ(r.best_val, 0.0);
  EXPECT_EQ(r.projected_grad_norm, 0.0);
}

TEST(Polish, UnusableGradientEndsTheRunAfterTheClosingGradient) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g([](const V&) { return V{kNaN, 1.0}; });
  const PolishResult r = polish(f, g, V{0.5, 0.5}, 50);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 2u);
  EXPECT_EQ(r.projected_grad_norm, kInf);
  EXPECT_FALSE(r.projected_stationary);
}

TEST(Polish, ClosingGradientOnlyWhenTheLastEvaluationWasAccepted) {
  // 1-D sphere from 0.5: with step0 = 0.5 the first trial lands on 0 and is accepted with the
  // budget's last evaluation; with step0 = 1 the first trial (-0.5) is rejected and the budget
  // runs out inside the line search.
  FnObjective f(cube(1, -1, 1), sphere);
  FnGradient g(sphere_grad);
  PolishResult r = polish(f, g, V{0.5}, 2, 0.5);
  EXPECT_EQ(r.best_pos, V{0.0});
  EXPECT_EQ(r.n_evals, 2u);
  EXPECT_EQ(r.n_grads, 2u);
  EXPECT_EQ(r.projected_grad_norm, 0.0);
  EXPECT_EQ(g.calls.back(), V{0.0});

  FnGradient g1(sphere_grad);
  r = polish(f, g1, V{0.5}, 2, 1.0);
  EXPECT_EQ(r.best_pos, V{0.5});
  EXPECT_EQ(r.n_evals, 2u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, 1.0);
  EXPECT_FALSE(r.projected_stationary);
}

TEST(Polish, QuadraticStepAfterARejectedTrial) {
  // From 0.5 with step0 = 1: the trial at -0.5 ties and fails Armijo; the interpolated step 0.5
  // lands on the minimum.
  FnObjective f(cube(1, -1, 1), sphere);
  FnGradient g(sphere_grad);
  const PolishResult r = polish(f, g, V{0.5}, 10);
  ASSERT_GE(f.calls.size(), 3u);
  EXPECT_EQ(f.calls[1], V{-0.5});
  EXPECT_EQ(f.calls[2], V{0.0});
  EXPECT_EQ(r.best_val, 0.0);
  EXPECT_TRUE(r.projected_stationary);
}

// After a trial that fails the sufficient-decrease test, the next step is the minimiser of the
// quadratic through f, the slope and f_t, held between a tenth and a half of the failed step. Along
// a constant gradient -1 from 0, the value k * t at step t gives the quadratic's minimiser
// 0.5 t / (1 + k); a non-finite value halves the step.
struct BacktrackCase {
  const char* name;
  double k;      // the value at step t is k * t (+inf for k = +inf)
  double ratio;  // each step over the one before it
};

class PolishBacktrackTest : public ::testing::TestWithParam<BacktrackCase> {};

void PrintTo(const BacktrackCase& c, std::ostream* os) { *os << c.name; }

TEST_P(PolishBacktrackTest, NextStepIsTheSafeguardedQuadraticMinimiser) {
  const BacktrackCase c = GetParam();
  FnObjective f(cube(1, -10.0, 10.0), [&](const V& x) {
    if (x[0] == 0.0) return 0.0;
    return std::isinf(c.k) ? kInf : c.k * x[0];
  });
  FnGradient g([](const V&) { return V{-1.0}; });
  polish(f, g, V{0.0}, 5);  // the start and four trials of one line search
  ASSERT_EQ(f.calls.size(), 5u);
  ASSERT_GT(f.calls[1][0], 0.0);
  for (std::size_t i = 2; i < f.calls.size(); ++i)
    EXPECT_NEAR(f.calls[i][0] / f.calls[i - 1][0], c.ratio, 1e-12) << "trial " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Polish, PolishBacktrackTest,
    ::testing::Values(BacktrackCase{"interior_quarter", 1.0, 0.25},
                      BacktrackCase{"interior_two_fifths", 0.25, 0.4},
                      BacktrackCase{"floor_at_a_tenth", 9.0, 0.1},
                      BacktrackCase{"far_below_the_floor", 99.0, 0.1},
                      BacktrackCase{"cap_at_a_half", -5e-5, 0.5},
                      BacktrackCase{"non_finite_halves", kInf, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

// The sufficient decrease asks f_t <= f + 1e-4 t slope: along the constant gradient -1 from 0 the
// trial at step t with value k t is taken for k = -1.1e-4 and refused for k = -0.9e-4 (the second
// evaluation, the budget's last, is then that refused trial).
TEST(Polish, SufficientDecreaseIsATenThousandthOfTheSlope) {
  for (const double k : {-1.1e-4, -0.9e-4}) {
    FnObjective f(cube(1, -10.0, 10.0), [&](const V& x) { return k * x[0]; });
    FnGradient g([](const V&) { return V{-1.0}; });
    const PolishResult r = polish(f, g, V{0.0}, 2);
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(r.best_pos, k < -1e-4 ? f.calls[1] : V{0.0}) << k;
  }
}

struct RestartCase {
  double low, high, x0;
  std::size_t restarts;  // restarts entered, the last one ending the run
};

class PolishRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(PolishRestartTest, ScaleShrinksUntilTheRestartRuleEndsTheRun) {
  // Every point but the start is +inf, so every line search fails; with step0 = 1 the retry
  // direction equals the first, so each iteration restarts straight away.
  const RestartCase c = GetParam();
  FnObjective f(orvek::Bounds(V{c.low}, V{c.high}, 0.0),
                [&](const V& x) { return x[0] == c.x0 ? 0.0 : kInf; });
  FnGradient g([](const V&) { return V{1.0}; });
  const PolishResult r = polish(f, g, V{c.x0}, 100000);
  EXPECT_EQ(r.n_grads, c.restarts);  // one per iteration, no closing gradient
  EXPECT_LT(r.n_evals, 100000u);
  EXPECT_EQ(r.best_pos, V{c.x0});
  EXPECT_EQ(r.projected_grad_norm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolishRestartTest,
                         ::testing::Values(RestartCase{-1.0, 1.0, 0.0, 6},
                                           RestartCase{0.0, 20.0, 10.0, 5}));

TEST(Polish, FailedQuasiNewtonSearchRetriesAlongSteepestDescentOnce) {
  // With step0 = 1e-30 the first direction is too short to move the point: its trials clip back
  // onto x without an evaluation until the trial limit (dims + 27) fails the search. The retry,
  // in the same iteration and on the same gradient, follows -pg at full length.
  FnGradient g(sphere_grad);
  FnObjective bowl(cube(1, -1, 1), sphere);
  PolishResult r = polish(bowl, g, V{0.5}, 10, 1e-30);
  EXPECT_EQ(bowl.calls, (std::vector<V>{{0.5}, {-0.5}, {0.0}}));  // the retry's quadratic step
  EXPECT_EQ(r.n_grads, 2u);  // the retry's iteration, then convergence at 0
  EXPECT_EQ(r.best_val, 0.0);

  // Every other point is +inf: the retry spends its 28 trials, halving from -0.5 on, and the
  // restart that follows (scale 1e-32) ends the run without a closing gradient.
  FnGradient g1(sphere_grad);
  FnObjective spike(cube(1, -1, 1), [](const V& x) { return x[0] == 0.5 ? 0.25 : kInf; });
  r = polish(spike, g1, V{0.5}, 100, 1e-30);
  ASSERT_EQ(spike.calls.size(), 29u);
  for (std::size_t k = 0; k < 28; ++k) EXPECT_EQ(spike.calls[1 + k], V{0.5 - std::ldexp(1.0, -int(k))});
  EXPECT_EQ(r.n_evals, 29u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.projected_grad_norm, 1.0);
  EXPECT_EQ(r.best_pos, V{0.5});
}

TEST(Polish, StepsThatClipOntoThePointCostNoEvaluation) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g([](const V&) { return V{1e-20, -1e-20}; });
  const PolishResult r = polish(f, g, V{0.25, 0.25}, 1000, 1.0, 0.0);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_GT(r.n_grads, 1u);
  EXPECT_EQ(r.best_pos, (V{0.25, 0.25}));
}

TEST(Polish, InfiniteStep0EndsInsteadOfRestartingForever) {
  FnObjective f(cube(2, -1, 1), sphere);
  FnGradient g(sphere_grad);
  const PolishResult r = polish(f, g, V{0.5, 0.5}, 1000, kInf);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.best_val, 0.5);
}

TEST(Polish, NaNStartValueGivesWayToTheFirstFiniteTrial) {
  FnObjective f(cube(1, -1, 1), [](const V& x) { return x[0] == 0.5 ? kNaN : x[0] * x[0]; });
  FnGradient g(sphere_grad);
  const PolishResult r = polish(f, g, V{0.5}, 20, 0.5);
  EXPECT_EQ(r.best_val, 0.0);
  EXPECT_EQ(r.best_pos, V{0.0});
}

TEST(Polish, InfiniteStartValueIsLeftMinusInfinityIsKept) {
  FnObjective up(cube(1, -1, 1), [](const V& x) { return x[0] == 0.5 ? kInf : x[0] * x[0]; });
  FnGradient g(sphere_grad);
  EXPECT_EQ(polish(up, g, V{0.5}, 20, 0.5).best_val, 0.0);
  FnObjective down(cube(1, -1, 1), [](const V& x) { return x[0] == 0.5 ? -kInf : x[0] * x[0]; });
  const PolishResult r = polish(down, g, V{0.5}, 20, 0.5);
  EXPECT_EQ(r.best_val, -kInf);
  EXPECT_EQ(r.best_pos, V{0.5});
}

TEST(Polish, NonFiniteTrialsAreRejected) {
  // -inf and NaN on the left half: the polish stays on the right and stops at 0 or above.
  FnObjective f(cube(1, -1, 1), [](const V& x) {
    return x[0] < 0.0 ? (x[0] < -0.5 ? -kInf : kNaN) : (x[0] - 0.1) * (x[0] - 0.1);
  });
  FnGradient g([](const V& x) { return V{2.0 * (x[0] - 0.1)}; });
  const PolishResult r = polish(f, g, V{0.9}, 200, 2.0);
  EXPECT_GE(r.best_pos[0], 0.0);
  EXPECT_NEAR(r.best_pos[0], 0.1, 1e-6);
}

TEST(Polish, EmptyBoxEvaluatesOnceAndReportsNegativeZeroNorm) {
  FnObjective f(cube(0, 0, 0), [](const V&) { return 3.0; });
  FnGradient g([](const V&) { return V{}; });
  const PolishResult r = polish(f, g, V{}, 10);
  EXPECT_EQ(r.n_evals, 1u);
  EXPECT_EQ(r.n_grads, 1u);
  EXPECT_EQ(r.best_val, 3.0);
  EXPECT_EQ(r.projected_grad_norm, 0.0);
  EXPECT_TRUE(std::signbit(r.projected_grad_norm));
  EXPECT_TRUE(r.projected_stationary);
}

TEST(Polish, StaysInTheBoxAndStopsAtTheBound) {
  // The unconstrained minimum (-3, 2) lies outside [-1, 1]^2; the polish ends on the bound.
  FnObjective f(cube(2, -1, 1), [](const V& x) {
    return (x[0] + 3.0) * (x[0] + 3.0) + (x[1] - 0.5) * (x[1] - 0.5);
  });
  FnGradient g([](const V& x) { return V{2.0 * (x[0] + 3.0), 2.0 * (x[1] - 0.5)}; });
  const PolishResult r = polish(f, g, V{0.9, -0.9}, 200, 1.0, 1e-10);
  for (const V& x : f.calls) EXPECT_TRUE(f.box.contains(x));
  EXPECT_EQ(r.best_pos[0], -1.0);
  EXPECT_NEAR(r.best_pos[1], 0.5, 1e-10);
  EXPECT_TRUE(r.projected_stationary);
}

TEST(Polish, ReachesTheRosenbrockMinimumIn10D) {
  FnObjective f(cube(10, -5, 10), rosenbrock);
  FnGradient g(rosenbrock_grad);
  V x0(10);
  for (std::size_t i = 0; i < 10; ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
  const PolishResult r = polish(f, g, x0, 3000, 1.0, 1e-10);
  EXPECT_LT(r.best_val, 1e-6);
  EXPECT_LE(r.n_evals, 3000u);
  EXPECT_EQ(r.n_evals, f.calls.size());
  EXPECT_EQ(r.n_grads, g.calls.size());
  // The same arguments repeat the run exactly.
  FnObjective f2(cube(10, -5, 10), rosenbrock);
  FnGradient g2(rosenbrock_grad);
  const PolishResult r2 = polish(f2, g2, x0, 3000, 1.0, 1e-10);
  EXPECT_EQ(r2.best_pos, r.best_pos);
  EXPECT_EQ(f2.calls, f.calls);
}
