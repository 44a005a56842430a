/*
 * Unit tests for a generalized-Langevin simulated-annealing optimiser over box bounds, run through
 * the counting wrappers FnObjective and FnGradient, whose calls vectors record the points passed
 * in. The first group pins the engine: how the budget splits into epochs and steps, the step-size
 * cap and floor, start-point rules, the temperature schedule and seed determinism. The next group
 * covers the omega0 estimate taken from paired gradient probes along each axis. The group after
 * that covers the diagonal preconditioner built from signed probes at the box centre. A final test
 * runs the preconditioned driver through the portfolio ledger wrappers, where the run's own count
 * and the ledger's charges part once the ledger cap is hit.
 */
#include "methods/gle_langevin/gle_langevin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "methods/portfolio/ledger.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

namespace gl = tamsel::methods::gle_langevin;
namespace pf = tamsel::methods::portfolio;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_objectives::cube;

// f = 1/2 sum a_i x_i^2 and its gradient.
FnObjective quadratic(const orvek::Bounds& box, V a) {
  // Curvature along axis i is exactly a_i, so the omega0 and preconditioner tests can predict
  // square roots and ratios of the a_i.
  return FnObjective(box, [a](const V& x) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += 0.5 * a[i] * x[i] * x[i];
    return s;
  });
}
// Always returns a vector as long as x, so length mismatches only come from gradients that tests
// build themselves.
FnGradient quadratic_grad(V a) {
  return FnGradient([a](const V& x) {
    V g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = a[i] * x[i];
    return g;
  });
}

// Exact equality on every double and vector, so two runs pass only if they repeat the same
// arithmetic and draws bit for bit.
void expect_same(const gl::GleLangevinResult& a, const gl::GleLangevinResult& b) {
  EXPECT_EQ(a.best_pos, b.best_pos);
  EXPECT_EQ(a.best_val, b.best_val);
  EXPECT_EQ(a.n_evals, b.n_evals);
  EXPECT_EQ(a.omega0, b.omega0);
  EXPECT_EQ(a.dt, b.dt);
  EXPECT_EQ(a.preconditioner_diag, b.preconditioner_diag);
  EXPECT_EQ(a.n_preconditioner_grads, b.n_preconditioner_grads);
}

// ---- engine: counting ----

struct CountCase {
  std::uint64_t max_fevals;
  std::uint64_t n_epochs;
  // Preconditioner gradients already spent; reported back unchanged and taken off max_fevals
  // before the engine splits the rest.
  std::uint64_t n_pre;
  // Each dynamics step costs one value call and one gradient call.
  std::uint64_t steps;    // dynamics steps made
  // Equals n_pre + 1 + steps in every case below.
  std::uint64_t n_evals;  // reported count
};

class EngineCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(EngineCounts, StepsAndReportedCount) {
  const CountCase c = GetParam();
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {1.0, 2.0});
  FnGradient g = quadratic_grad({1.0, 2.0});
  const V scale(2, 1.0);
  // With omega0 = 1, the requested dt of 0.2 is capped to 0.2 / 100, as the last check confirms;
  // the diagonal {3, 4} must come back untouched.
  const auto r = gl::run_gle_langevin_scaled_sa(f, g, 7, c.max_fevals, c.n_epochs, 1.0, 0.2,
                                                std::nullopt, scale, V{3.0, 4.0}, c.n_pre);
  // One value call for the start plus one per dynamics step.
  EXPECT_EQ(f.calls.size(), 1 + c.steps);
  EXPECT_EQ(g.calls.size(), 1 + c.steps);  // the start gradient is taken even without dynamics
  EXPECT_EQ(r.n_evals, c.n_evals);
  EXPECT_EQ(r.n_preconditioner_grads, c.n_pre);
  EXPECT_EQ(r.preconditioner_diag, (V{3.0, 4.0}));
  EXPECT_EQ(r.omega0, 1.0);
  EXPECT_EQ(r.dt, 0.2 / 100.0);
}

// In these cases R = max_fevals - n_pre, E = min(n_epochs, R) with 0 meaning one epoch, S =
// floor(R / E), and steps = min(E * S, R - 1), which keeps one unit for the start; for example
// 1000, 40 gives S = 25 and min(1000, 999) = 999. Once n_pre reaches max_fevals, no step is made.
INSTANTIATE_TEST_SUITE_P(
    Budget, EngineCounts,
    ::testing::Values(CountCase{1, 40, 0, 0, 1},          // no dynamics
                      CountCase{2, 40, 0, 1, 2},          // E = 2, S = 1: one step
                      CountCase{10, 40, 0, 9, 10},        // E = 10, S = 1: the last epoch never runs
                      CountCase{1000, 40, 0, 999, 1000},  // S = 25, the last epoch runs 24 steps
                      CountCase{1000, 40, 44, 920, 965},  // R = 956, S = 23: budget left over
                      CountCase{5, 0, 0, 4, 5},           // one epoch of R steps
                      CountCase{10, 4, 0, 8, 9},          // S = 2: E S < R - 1
                      CountCase{5, 40, 4, 0, 5},          // probes took all but the start
                      CountCase{5, 40, 9, 0, 10}));       // the count may exceed max_fevals

TEST(GleEngine, StepSize) {
  struct Case {
    double omega0, dt, h;
  };
  // Each h is dt capped at 0.002 / omega0 and floored at 1e-6, and a NaN or infinite dt yields the
  // cap alone: omega0 = 1e-3 caps at 2, so 0.2 stands; omega0 = 2000 caps at exactly 1e-6; dt =
  // 1e-4 is below the cap of 0.002 and is kept.
  const Case cases[] = {
      {1.0, 0.2, 0.002},   {1e-3, 0.2, 0.2},    {2000.0, 0.2, 1e-6}, {4000.0, 0.2, 1e-6},
      {1.0, kNaN, 0.002},  {1.0, kInf, 0.002},  {1.0, 0.0, 1e-6},    {1.0, -1.0, 1e-6},
      {1.0, 1e-7, 1e-6},   {1.0, 1e-4, 1e-4},
  };
  const orvek::Bounds box = cube(1, -1.0, 1.0);
  for (const Case& c : cases) {
    FnObjective f = quadratic(box, {1.0});
    FnGradient g = quadratic_grad({1.0});
    // max_fevals 1 makes no dynamics step, yet r.dt still reports the step the run would use.
    const auto r = gl::gle_langevin_sa(f, g, 0, 1, 40, c.omega0, c.dt, std::nullopt);
    EXPECT_DOUBLE_EQ(r.dt, c.h) << "omega0 " << c.omega0 << " dt " << c.dt;
    EXPECT_GE(r.dt, 1e-6);
  }
  // 0.002 / 4000 = 5e-7, which is why the 4000 case above reports the floor.
  EXPECT_DOUBLE_EQ(gl::detail::capped_step(4000.0, 0.2), 5e-7);  // below the floor before flooring
}

TEST(GleEngine, ChecksComeFirst) {
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {1.0, 1.0});
  FnGradient g = quadratic_grad({1.0, 1.0});
  const V ones(2, 1.0), short_scale(1, 1.0);
  EXPECT_PANIC(gl::gle_langevin_sa(f, g, 0, 0, 40, 1.0, 0.2, std::nullopt), "max_fevals must be positive");
  // With both max_fevals and omega0 invalid, the max_fevals message wins, so that check runs
  // first.
  EXPECT_PANIC(gl::gle_langevin_sa(f, g, 0, 0, 40, kNaN, 0.2, std::nullopt), "max_fevals must be positive");
  for (double bad : {0.0, -0.0, -1.0, kNaN, kInf, -kInf})
    EXPECT_PANIC(gl::gle_langevin_sa(f, g, 0, 10, 40, bad, 0.2, std::nullopt), "omega0 must be positive");
  // A scale of length 1 on a 2-dimensional box fails, and the message carries both lengths.
  EXPECT_PANIC(gl::run_gle_langevin_scaled_sa(f, g, 0, 10, 40, 1.0, 0.2, std::nullopt, short_scale,
                                              ones, 0),
               "scale length must match dimension\n  left: 1\n right: 2");
  // None of the panics above reached the objective or the gradient.
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(g.calls.empty());
  // A positive subnormal frequency is accepted.
  EXPECT_NO_THROW(gl::gle_langevin_sa(f, g, 0, 3, 40, 5e-324, 0.2, std::nullopt));
}

TEST(GleEngine, GradientLength) {
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {1.0, 1.0});
  // One entry acts on every coordinate.
  FnGradient one{[](const V&) { return V{0.5}; }};
  // 20 evaluations over 4 epochs do run steps, so the one-element gradient is applied to both
  // coordinates instead of being rejected.
  EXPECT_NO_THROW(gl::gle_langevin_sa(f, one, 0, 20, 4, 1.0, 0.2, std::nullopt));
  // Another length ends the call at the first kick, not before.
  FnGradient three{[](const V&) { return V{0.0, 0.0, 0.0}; }};
  // max_fevals 1 takes only the start gradient and makes no kick, so the wrong length goes
  // unnoticed.
  EXPECT_NO_THROW(gl::gle_langevin_sa(f, three, 0, 1, 4, 1.0, 0.2, std::nullopt));
  // max_fevals 2 allows one step, and its kick reads the three-element start gradient.
  EXPECT_PANIC(gl::gle_langevin_sa(f, three, 0, 2, 4, 1.0, 0.2, std::nullopt),
               "gradient length must match dimension\n  left: 3\n right: 2");
}

// ---- engine: start point, best tracking, temperature ----

TEST(GleEngine, StartPoint) {
  // Centre (0, 2); each case's start is either x0 clamped into this box or this centre.
  const orvek::Bounds box(V{-1.0, 0.0}, V{1.0, 4.0}, 1e-9);
  struct Case {
    std::optional<V> x0;
    V start;
  };
  // Clamping is per coordinate, so (5, -3) becomes (1, 0), while a wrong-length x0 or any
  // non-finite entry falls back to the centre instead.
  const Case cases[] = {
      {std::nullopt, {0.0, 2.0}},
      {V{5.0, -3.0}, {1.0, 0.0}},      // clamped
      {V{0.5, 1.5}, {0.5, 1.5}},       // inside: unchanged
      {V{0.5}, {0.0, 2.0}},            // another length: the centre
      {V{0.5, kNaN}, {0.0, 2.0}},      // a non-finite entry: the centre
      {V{-kInf, 1.0}, {0.0, 2.0}},
  };
  for (const Case& c : cases) {
    FnObjective f = quadratic(box, {1.0, 1.0});
    FnGradient g = quadratic_grad({1.0, 1.0});
    const auto r = gl::gle_langevin_sa(f, g, 0, 1, 40, 1.0, 0.2, c.x0);
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0], c.start);
    EXPECT_EQ(g.calls[0], c.start);
    EXPECT_EQ(r.best_pos, c.start);
    // With a single evaluation, the best is the start point with its exact value.
    EXPECT_EQ(r.best_val, f.fn(c.start));
  }
}

TEST(GleEngine, FirstTemperature) {
  // first_temperature gives |v| when that exceeds 1, 1 otherwise, and 1 for any non-finite v.
  EXPECT_EQ(gl::detail::first_temperature(-5.0), 5.0);
  EXPECT_EQ(gl::detail::first_temperature(0.25), 1.0);
  EXPECT_EQ(gl::detail::first_temperature(kNaN), 1.0);
  EXPECT_EQ(gl::detail::first_temperature(kInf), 1.0);
  EXPECT_EQ(gl::detail::first_temperature(-kInf), 1.0);
  // The schedule starts at T0 in epoch 0 and reaches T0 * 0.001 in the last of 40 epochs; a single
  // epoch stays at T0.
  EXPECT_EQ(gl::detail::epoch_temperature(8.0, 0, 40), 8.0);
  EXPECT_DOUBLE_EQ(gl::detail::epoch_temperature(8.0, 39, 40), 8.0 * 0.001);
  EXPECT_EQ(gl::detail::epoch_temperature(8.0, 0, 1), 8.0);
}

// A non-finite start value does not poison the thermostat: the run explores and never collapses
// onto the low corner. A NaN or +inf start value gives way to the first finite one.
class NonFiniteCentre : public ::testing::TestWithParam<double> {};

TEST_P(NonFiniteCentre, ExploresAndFindsAFiniteBest) {
  const double at_centre = GetParam();
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  auto bowl = [](const V& x) { return (x[0] - 0.3) * (x[0] - 0.3) + (x[1] - 0.3) * (x[1] - 0.3); };
  // Only the exact centre (0, 0), the default start, returns the parameter; every other point lies
  // on a bowl with its minimum at (0.3, 0.3).
  FnObjective f{box, [&](const V& x) { return x == V{0.0, 0.0} ? at_centre : bowl(x); }};
  FnGradient g{[](const V& x) { return V{2 * (x[0] - 0.3), 2 * (x[1] - 0.3)}; }};
  const auto r = gl::gle_langevin_sa(f, g, 3, 300, 10, 0.1, 0.2, std::nullopt);
  ASSERT_EQ(f.calls.size(), 300u);
  // Every call after the start must be finite and never the low corner (-1, -1).
  for (std::size_t i = 1; i < f.calls.size(); ++i) {
    EXPECT_TRUE(std::isfinite(f.calls[i][0]) && std::isfinite(f.calls[i][1]));
    EXPECT_NE(f.calls[i], (V{-1.0, -1.0})) << "call " << i;
  }
  // A -inf start value can never be beaten, so the best stays at the centre.
  if (at_centre == -kInf) {  // nothing ranks below -inf
    EXPECT_EQ(r.best_val, -kInf);
    EXPECT_EQ(r.best_pos, (V{0.0, 0.0}));
    return;
  }
  // For NaN or +inf, the best must be a later finite bowl value below the bowl's centre value of
  // 0.09 + 0.09 = 0.18.
  EXPECT_TRUE(std::isfinite(r.best_val));
  EXPECT_EQ(r.best_val, bowl(r.best_pos));
  EXPECT_LT(r.best_val, bowl(V{0.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteCentre, ::testing::Values(kNaN, kInf, -kInf));

TEST(GleEngine, EqualValueKeepsTheFirstBestAndZeroGradientStillMoves) {
  const orvek::Bounds box = cube(3, -1.0, 1.0);
  FnObjective f{box, [](const V&) { return 1.0; }};
  FnGradient g{[](const V&) { return V{0.0, 0.0, 0.0}; }};
  const V x0{0.25, -0.5, 0.75};
  // Every value is 1.0, so no later point beats the start, and best_pos stays x0.
  const auto r = gl::gle_langevin_sa(f, g, 11, 50, 5, 1.0, 0.2, x0);
  EXPECT_EQ(r.best_pos, x0);
  EXPECT_EQ(r.best_val, 1.0);
  // The thermostat's momenta alone move the position.
  EXPECT_NE(f.calls.back(), x0);
  // Every recorded evaluation lies in the box, even though the gradient never pulls positions
  // back.
  for (const V& x : f.calls)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(x[j] >= -1.0 && x[j] <= 1.0);
}

TEST(GleEngine, SameSeedSameRunAndValuesDoNotSteerTheDraws) {
  const orvek::Bounds box = cube(3, -2.0, 2.0);
  const V a{1.0, 3.0, 0.5};
  const V x0{0.5, -0.5, 0.5};  // f0 = 0.5625
  // Records each evaluation point so that paths, not just results, are compared; shift adds a
  // constant to values and leaves gradients alone.
  auto run = [&](std::uint64_t seed, double shift, std::vector<V>& calls) {
    const FnObjective base = quadratic(box, a);
    FnObjective f{box, [&](const V& x) { return base.fn(x) + shift; }};
    FnGradient g = quadratic_grad(a);
    auto r = gl::gle_langevin_sa(f, g, seed, 400, 8, 0.7, 0.2, x0);
    calls = f.calls;
    return r;
  };
  std::vector<V> c1, c2, c3, c4, c5;
  // Seed 42 twice must match exactly, both in the result and in every evaluated point.
  expect_same(run(42, 0.0, c1), run(42, 0.0, c2));
  EXPECT_EQ(c1, c2);
  run(43, 0.0, c3);
  // Seed 43 changes the draws and hence the path.
  EXPECT_NE(c1, c3);
  // With the start value inside [-1, 1] either way, T0 = 1 in both runs and the positions depend
  // only on gradients and draws.
  run(42, 0.25, c4);
  // 0.5625 + 0.25 = 0.8125, which is still inside [-1, 1].
  EXPECT_EQ(c1, c4);
  // A start value of -1.4375 gives T0 = 1.4375: another thermostat, another path.
  run(42, -2.0, c5);
  EXPECT_NE(c1, c5);
}

TEST(GleEngine, DescendsOnABowl) {
  const orvek::Bounds box = cube(2, -2.0, 2.0);
  FnObjective f{box, [](const V& x) { return (x[0] - 0.5) * (x[0] - 0.5) + (x[1] + 0.5) * (x[1] + 0.5); }};
  FnGradient g{[](const V& x) { return V{2 * (x[0] - 0.5), 2 * (x[1] + 0.5)}; }};
  // A low frequency leaves the requested step uncapped (h = 0.2), so 2000 steps cover real time.
  const auto r = gl::gle_langevin_sa(f, g, 5, 2000, 40, 0.01, 0.2, V{-1.5, 1.5});
  // 0.002 / 0.01 = 0.2, so the cap equals the requested dt and h is exactly 0.2.
  EXPECT_EQ(r.dt, 0.2);
  // The minimum is 0 at (0.5, -0.5); starting from (-1.5, 1.5), the run must get within 1e-2 of
  // it.
  EXPECT_LT(r.best_val, 1e-2);
}

// ---- omega0 estimate ----

struct OmegaCase {
  V a;
  // The square root of the smallest nonzero |a_i|, or the inverse box diagonal when every a_i is
  // zero.
  double expected;
  // Two gradient probes per coordinate and never an objective call.
  std::size_t grad_calls;
};

class OmegaQuadratic : public ::testing::TestWithParam<OmegaCase> {};

TEST_P(OmegaQuadratic, SoftestCurvature) {
  const OmegaCase c = GetParam();
  // Width 4 on every axis, which sets both the probe offsets and the flat-case fallback.
  const orvek::Bounds box = cube(c.a.size(), -1.5, 2.5);
  FnObjective f = quadratic(box, c.a);
  FnGradient g = quadratic_grad(c.a);
  const double w = gl::estimate_gle_omega0(f, g);
  EXPECT_NEAR(w, c.expected, 1e-6 * c.expected);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(g.calls.size(), c.grad_calls);
}

// {16, 9, 0, 4} skips the zero and gives sqrt(4) = 2, while {-0.25, 9} uses |-0.25| and gives 0.5.
INSTANTIATE_TEST_SUITE_P(
    Separable, OmegaQuadratic,
    ::testing::Values(OmegaCase{{1.0, 4.0, 16.0}, 1.0, 6}, OmegaCase{{16.0, 9.0, 0.0, 4.0}, 2.0, 8},
                      OmegaCase{{-0.25, 9.0}, 0.5, 4}, OmegaCase{{100.0}, 10.0, 2},
                      // Zero curvature everywhere: the inverse box diagonal, sqrt(2 * 4^2).
                      OmegaCase{{0.0, 0.0}, 1.0 / std::sqrt(32.0), 4}));

TEST(OmegaEstimate, ProbePoints) {
  const orvek::Bounds box(V{-1.0, 2.0}, V{3.0, 4.0}, 0.0);
  FnObjective f = quadratic(box, {1.0, 1.0});
  FnGradient g = quadratic_grad({1.0, 1.0});
  gl::estimate_gle_omega0(f, g);
  // Cube root of the double machine epsilon; each probe steps from the centre (1, 3) by this times
  // the axis width (4, then 2), plus first and minus second.
  const double e3 = std::cbrt(0x1.0p-52);
  ASSERT_EQ(g.calls.size(), 4u);
  EXPECT_EQ(g.calls[0], (V{1.0 + 4.0 * e3, 3.0}));
  EXPECT_EQ(g.calls[1], (V{1.0 - 4.0 * e3, 3.0}));
  EXPECT_EQ(g.calls[2], (V{1.0, 3.0 + 2.0 * e3}));
  EXPECT_EQ(g.calls[3], (V{1.0, 3.0 - 2.0 * e3}));
}

TEST(OmegaEstimate, DegenerateBoxes) {
  const double t26 = 0x1.0p-26;
  struct Case {
    const char* name;
    orvek::Bounds box;
    double expected;
    std::size_t grad_calls;
  };
  // "empty" and "all widths zero" return 0.2 without probing; for "narrow" the probes at w and 0
  // read (4w - 0) / (w - 0) = 4, giving sqrt(4) = 2.
  const Case cases[] = {
      {"empty", orvek::Bounds(V{}, V{}, 0.0), 0.2, 0},
      {"all widths zero", orvek::Bounds(V{1.0, 2.0}, V{1.0, 2.0}, 0.0), 0.2, 0},
      // Width at most 2^-26: skipped without a call; the fallback uses its width.
      {"too narrow", orvek::Bounds(V{0.0}, V{t26}, 0.0), 1.0 / t26, 0},
      // Between 2^-26 and 2^-25: probed at its two bounds.
      {"narrow", orvek::Bounds(V{0.0}, V{1.5 * t26}, 0.0), 2.0, 2},
      {"infinite width alone", orvek::Bounds(V{-kInf}, V{1.0}, 0.0), 0.2, 0},
      // low > high: skipped, but its width enters the diagonal: with a flat second axis, 1/sqrt(1 + 4).
      {"inverted", orvek::Bounds(V{1.0, 0.0}, V{0.0, 2.0}, 0.0), 1.0 / std::sqrt(5.0), 2},
  };
  for (const Case& c : cases) {
    FnObjective f{c.box, [](const V&) { return 0.0; }};
    // Curvature 4 on axis 0, flat elsewhere.
    FnGradient g{[](const V& x) {
                     V out(x.size(), 0.0);
                     // Guards the empty box, whose probe points have no coordinates.
                     if (!x.empty()) out[0] = 4.0 * x[0];
                     return out;
                   }};
    EXPECT_DOUBLE_EQ(gl::estimate_gle_omega0(f, g), c.expected) << c.name;
    EXPECT_EQ(g.calls.size(), c.grad_calls) << c.name;
  }
  // The narrow axis: both probes land on its bounds.
  FnObjective f{orvek::Bounds(V{0.0}, V{1.5 * t26}, 0.0), [](const V&) { return 0.0; }};
  FnGradient g = quadratic_grad({4.0});
  gl::estimate_gle_omega0(f, g);
  // The plus probe lands on the upper bound first, then the minus probe on the lower bound.
  EXPECT_EQ(g.calls[0], (V{1.5 * t26}));
  EXPECT_EQ(g.calls[1], (V{0.0}));
}

TEST(OmegaEstimate, UnusableGradientsSkipTheirCoordinate) {
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {4.0, 9.0});
  // Inverse diagonal of the width-2 square: 1 / sqrt(4 + 4).
  const double fallback = 1.0 / std::sqrt(8.0);
  // A non-finite entry in another component still drops the coordinate: axis 0's probes see a NaN
  // in component 1, so only axis 1 (curvature 9) is collected.
  FnGradient nan_elsewhere{[](const V& x) { return V{4.0 * x[0], x[0] != 0.0 ? kNaN : 9.0 * x[1]}; }};
  EXPECT_NEAR(gl::estimate_gle_omega0(f, nan_elsewhere), 3.0, 1e-6);
  EXPECT_EQ(nan_elsewhere.calls.size(), 4u);
  FnGradient wrong_length{[](const V& x) { return V{4.0 * x[0], 9.0 * x[1], 0.0}; }};
  // Three entries on two axes spoil every probe, so only the fallback remains.
  EXPECT_DOUBLE_EQ(gl::estimate_gle_omega0(f, wrong_length), fallback);
  // Only the coordinate whose probes saw a bad value is dropped.
  FnGradient bad_on_axis1{[](const V& x) {
                              return x[1] != 0.0 ? V{kInf, 0.0} : V{4.0 * x[0], 9.0 * x[1]};
                            }};
  // Axis 1's probes return +inf, so only axis 0 with curvature 4 counts: sqrt(4) = 2.
  EXPECT_NEAR(gl::estimate_gle_omega0(f, bad_on_axis1), 2.0, 1e-6);
}

TEST(OmegaEstimate, AdaptiveRunUsesTheEstimate) {
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {4.0, 9.0});
  FnGradient g = quadratic_grad({4.0, 9.0});
  const double w = gl::estimate_gle_omega0(f, g);
  const auto adaptive = gl::gle_langevin_adaptive_sa(f, g, 9, 60, 4, 0.2, std::nullopt);
  const auto plain = gl::gle_langevin_sa(f, g, 9, 60, 4, w, 0.2, std::nullopt);
  // Bit-identical to a plain run with the estimate, so the adaptive entry differs only in
  // computing omega0 itself.
  expect_same(adaptive, plain);
  EXPECT_EQ(adaptive.omega0, w);
  EXPECT_EQ(adaptive.n_evals, 60u);  // the estimate's gradients are not counted
  EXPECT_EQ(adaptive.preconditioner_diag, (V{1.0, 1.0}));
  EXPECT_EQ(adaptive.n_preconditioner_grads, 0u);

  // An empty box: the engine runs with 0.2 on a point without coordinates.
  FnObjective empty{orvek::Bounds(V{}, V{}, 0.0), [](const V&) { return 3.0; }};
  FnGradient none{[](const V&) { return V{}; }};
  const auto r = gl::gle_langevin_adaptive_sa(empty, none, 0, 5, 40, 0.2, std::nullopt);
  // The 0.2 passed above is dt; this 0.2 is the estimate's empty-box value, as in DegenerateBoxes.
  EXPECT_EQ(r.omega0, 0.2);
  EXPECT_EQ(r.n_evals, 5u);
  EXPECT_TRUE(r.best_pos.empty());
  EXPECT_EQ(r.best_val, 3.0);
}

// ---- preconditioned run ----

TEST(Preconditioner, ProbeSignsForSeedZero) {
  // Pinned signs for seed 0, probes 0 and 1, coordinates 0 to 7; the probe-point test below
  // depends on the first two of each.
  const V probe0{-1, -1, 1, -1, 1, 1, 1, -1};
  const V probe1{1, -1, 1, -1, -1, 1, -1, -1};
  for (std::uint64_t k = 0; k < 8; ++k) {
    EXPECT_EQ(gl::detail::probe_sign(0, 0, k), probe0[k]) << k;
    EXPECT_EQ(gl::detail::probe_sign(0, 1, k), probe1[k]) << k;
  }
}

TEST(Preconditioner, ProbeCount) {
  struct Case {
    std::uint64_t max_fevals;
    std::size_t dim;
    std::optional<std::uint64_t> probes;
    std::uint64_t n;
  };
  // Every expected n is at most dim and at most floor((max_fevals - 1) / 2), since each probe
  // costs two gradients and one unit is kept for the start: budgets below 3 give none, 3 gives 1,
  // 11 gives 5, an explicit 9 on 5 dimensions gives 5, and an explicit 0 gives none.
  const Case cases[] = {
      {0, 3, std::nullopt, 0}, {1, 3, std::nullopt, 0},   {2, 3, std::nullopt, 0},
      {3, 3, std::nullopt, 1}, {1000, 30, std::nullopt, 22}, {1000, 5, std::nullopt, 5},
      {1000, 5, 0, 0},         {1000, 5, 9, 5},            {11, 30, 100, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl::detail::probe_count(c.max_fevals, c.dim, c.probes), c.n) << c.max_fevals;
}

struct PrecondCase {
  V a;
  // Expected preconditioner diagonal, one entry per axis.
  V diag;
  // Expected omega0 after preconditioning.
  double omega0;
};

class PreconditionedQuadratic : public ::testing::TestWithParam<PrecondCase> {};

TEST_P(PreconditionedQuadratic, ScalesToTheUpperMedian) {
  const PrecondCase c = GetParam();
  const orvek::Bounds box = cube(c.a.size(), -3.0, 3.0);
  FnObjective f = quadratic(box, c.a);
  FnGradient g = quadratic_grad(c.a);
  // Default probe count with 1000 evaluations; every case here gets one probe per axis, hence 2 *
  // dim gradients.
  const auto r = gl::gle_langevin_preconditioned_sa(f, g, 17, 1000, 40, 0.2, std::nullopt, std::nullopt);
  ASSERT_EQ(r.preconditioner_diag.size(), c.diag.size());
  for (std::size_t k = 0; k < c.diag.size(); ++k)
    EXPECT_NEAR(r.preconditioner_diag[k], c.diag[k], 1e-6 * c.diag[k]) << k;
  EXPECT_NEAR(r.omega0, c.omega0, 1e-7);
  const std::uint64_t n_pre = 2 * c.a.size();
  EXPECT_EQ(r.n_preconditioner_grads, n_pre);
  // The engine splits what the probes left: R = 1000 - n_pre over 40 epochs.
  const std::uint64_t rest = 1000 - n_pre;
  const std::uint64_t steps = std::min<std::uint64_t>(40 * (rest / 40), rest - 1);
  EXPECT_EQ(r.n_evals, n_pre + 1 + steps);
  EXPECT_EQ(f.calls.size(), 1 + steps);
  // The cap follows the preconditioned omega0, not a fixed frequency.
  EXPECT_EQ(r.dt, std::fmin(0.2, 0.2 / (100.0 * r.omega0)));
}

// Each entry is the upper median of the nonzero |a_i| divided by |a_i|, with flat axes kept at 1,
// and omega0 is one tenth of the square root of that median: {1, 4, 9, 16} has upper median 9,
// giving 9, 2.25, 1, 0.5625 and 0.3.
INSTANTIATE_TEST_SUITE_P(
    Separable, PreconditionedQuadratic,
    ::testing::Values(PrecondCase{{1.0, 4.0, 16.0}, {4.0, 1.0, 0.25}, 0.2},
                      PrecondCase{{1.0, 4.0, 9.0, 16.0}, {9.0, 2.25, 1.0, 0.5625}, 0.3},
                      PrecondCase{{-4.0, 1.0, 1.0}, {0.25, 1.0, 1.0}, 0.1},   // |curvature| counts
                      PrecondCase{{0.0, 4.0, 16.0}, {1.0, 4.0, 1.0}, 0.4}));  // flat axis keeps 1

TEST(Preconditioner, ProbesAtTheCentreWhateverTheStart) {
  // Centre (1, 0), away from x0 = (1.5, 1.5), so probe points and engine points can be told apart.
  const orvek::Bounds box(V{0.0, -2.0}, V{2.0, 2.0}, 1e-9);
  FnObjective f = quadratic(box, {1.0, 1.0});
  FnGradient g = quadratic_grad({1.0, 1.0});
  gl::gle_langevin_preconditioned_sa(f, g, 0, 100, 4, 0.2, V{1.5, 1.5}, std::nullopt);
  const double eps = 2.0 * std::cbrt(0x1.0p-52);
  // Seed 0, probe 0: signs (-1, -1); probe 1: (+1, -1).
  ASSERT_GE(g.calls.size(), 5u);
  // Each probe evaluates the centre plus its signs times eps, then the centre minus them.
  EXPECT_EQ(g.calls[0], (V{1.0 - eps, 0.0 - eps}));
  EXPECT_EQ(g.calls[1], (V{1.0 + eps, 0.0 + eps}));
  EXPECT_EQ(g.calls[2], (V{1.0 + eps, 0.0 - eps}));
  EXPECT_EQ(g.calls[3], (V{1.0 - eps, 0.0 + eps}));
  // After four probe gradients, the engine's first gradient is at x0 and not at the centre.
  EXPECT_EQ(g.calls[4], (V{1.5, 1.5}));  // the engine starts at x0
  EXPECT_EQ(f.calls[0], (V{1.5, 1.5}));
}

TEST(Preconditioner, UnitOutcomes) {
  struct Case {
    const char* name;
    orvek::Bounds box;
    std::uint64_t max_fevals;
    std::optional<std::uint64_t> probes;
    std::function<V(const V&)> grad;
    std::size_t probe_calls;
  };
  // Curvatures 2 and 8; in most cases below it is never called.
  const auto good = [](const V& x) { return V{2.0 * x[0], 8.0 * x[1]}; };
  const auto not_finite = [](const V& x) { return V{2.0 * x[0], kNaN}; };
  const auto zeros = [](const V&) { return V{0.0, 0.0}; };
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  // None of these yields a diagonal: no budget for a probe, zero probes asked, zero widths, a NaN
  // in every probe, or zero curvature; each falls back to a unit diagonal and
  // box_diagonal_frequency.
  const Case cases[] = {
      {"max_fevals 1", box, 1, std::nullopt, good, 0},
      {"max_fevals 2", box, 2, std::nullopt, good, 0},
      {"no probes asked", box, 100, 0, good, 0},
      {"zero widths", orvek::Bounds(V{1.0, 1.0}, V{1.0, 1.0}, 0.0), 100, std::nullopt, good, 0},
      {"every probe dropped", box, 100, std::nullopt, not_finite, 4},
      {"no curvature", box, 100, std::nullopt, zeros, 4},
  };
  for (const Case& c : cases) {
    FnObjective f{c.box, [](const V&) { return 0.0; }};
    FnGradient g{c.grad};
    const auto r = gl::gle_langevin_preconditioned_sa(f, g, 0, c.max_fevals, 1, 0.2, std::nullopt, c.probes);
    EXPECT_EQ(r.preconditioner_diag, (V{1.0, 1.0})) << c.name;
    EXPECT_EQ(r.n_preconditioner_grads, 0u) << c.name;
    EXPECT_EQ(r.omega0, gl::box_diagonal_frequency(c.box)) << c.name;
    // The engine's gradient calls are one per evaluation; the rest were probes.
    EXPECT_EQ(g.calls.size() - f.calls.size(), c.probe_calls) << c.name;
    EXPECT_EQ(r.n_evals, c.max_fevals) << c.name;  // uncounted probes leave the engine the budget
  }
  // box_diagonal_frequency gives 1 / diagonal length, or 0.2 when that length is zero or not
  // finite.
  EXPECT_EQ(gl::box_diagonal_frequency(orvek::Bounds(V{1.0, 1.0}, V{1.0, 1.0}, 0.0)), 0.2);
  EXPECT_EQ(gl::box_diagonal_frequency(box), 1.0 / std::sqrt(8.0));
  EXPECT_EQ(gl::box_diagonal_frequency(orvek::Bounds(V{0.0}, V{kInf}, 0.0)), 0.2);
  EXPECT_EQ(gl::box_diagonal_frequency(orvek::Bounds(V{0.0}, V{kNaN}, 0.0)), 0.2);
}

TEST(Preconditioner, ThreeUnitsHoldOneProbeAndTheStart) {
  const orvek::Bounds box = cube(3, -1.0, 1.0);
  FnObjective f = quadratic(box, {1.0, 2.0, 3.0});
  FnGradient g = quadratic_grad({1.0, 2.0, 3.0});
  // 3 evaluations on 3 dimensions: one probe (two gradients) plus the start use the whole budget,
  // so no step runs and the best is the centre.
  const auto r = gl::gle_langevin_preconditioned_sa(f, g, 1, 3, 40, 0.2, std::nullopt, std::nullopt);
  EXPECT_EQ(r.n_preconditioner_grads, 2u);
  EXPECT_EQ(r.n_evals, 3u);
  EXPECT_EQ(g.calls.size(), 3u);
  EXPECT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(r.best_pos, (V{0.0, 0.0, 0.0}));
}

TEST(Preconditioner, MaxFevalsZeroPanicsInTheEngine) {
  const orvek::Bounds box = cube(2, -1.0, 1.0);
  FnObjective f = quadratic(box, {1.0, 1.0});
  FnGradient g = quadratic_grad({1.0, 1.0});
  // Five probes are requested, but the max_fevals check comes before any probe.
  EXPECT_PANIC(gl::gle_langevin_preconditioned_sa(f, g, 0, 0, 40, 0.2, std::nullopt, 5),
               "max_fevals must be positive");
  EXPECT_TRUE(g.calls.empty());
  EXPECT_TRUE(f.calls.empty());
}

TEST(Preconditioner, SameSeedSameRun) {
  const orvek::Bounds box = cube(4, -2.0, 2.0);
  const V a{1.0, 4.0, 9.0, 16.0};
  auto run = [&](std::uint64_t seed) {
    FnObjective f = quadratic(box, a);
    FnGradient g = quadratic_grad(a);
    return gl::gle_langevin_preconditioned_sa(f, g, seed, 300, 10, 0.2, V{1.0, 1.0, 1.0, 1.0}, 3);
  };
  expect_same(run(5), run(5));
  // A different seed must land on a different best point.
  EXPECT_NE(run(5).best_pos, run(6).best_pos);
}

// Over the portfolio's wrappers: the run keeps its own count while the ledger stops charging.
TEST(Preconditioner, OverTheBudgetChargingWrappers) {
  const orvek::Bounds global = cube(2, -4.0, 4.0);
  FnObjective f = quadratic(global, {1.0, 4.0});
  FnGradient g = quadratic_grad({1.0, 4.0});
  pf::BudgetLedger ledger(1000, 2);
  // Caps the ledger at 30 units, far below the run's own max_fevals of 100.
  ledger.set_cap(30);
  pf::LocalBoxBudgetedObjective<FnObjective> local(f, ledger, orvek::Bounds(V{0.0, 0.0}, V{2.0, 2.0}, 0.0));
  pf::BudgetedGradient<FnGradient> bg(g, ledger);
  // Default probes give 2 on 2 dimensions; x0 lies inside the local box [0, 2]^2.
  const auto r = gl::gle_langevin_preconditioned_sa(local, bg, 77, 100, 40, 0.2, V{1.5, 0.5}, std::nullopt);
  // Two probes (4 units), the start (2 units), then 12 steps of a gradient and a value each; the
  // engine's own count runs on to 5 + 40 * floor(96 / 40).
  EXPECT_EQ(r.n_preconditioner_grads, 4u);
  // R = 96 gives min(80, 95) = 80 steps, so 4 + 1 + 80 = 85.
  EXPECT_EQ(r.n_evals, 85u);
  EXPECT_EQ(ledger.used(), 30u);
  // 17 gradients = 4 probes + 1 start + 12 steps, and 13 values = 1 start + 12 steps, matching
  // what actually reached f and g, so no call past the cap got through.
  EXPECT_EQ(ledger.n_grads(), 17u);
  EXPECT_EQ(ledger.n_evals(), 13u);
  EXPECT_EQ(f.calls.size(), 13u);
  EXPECT_EQ(g.calls.size(), 17u);
  // The probes and the dynamics stay in the local box; every evaluation is archived.
  for (const V& x : g.calls)
    for (double v : x) EXPECT_TRUE(v >= 0.0 && v <= 2.0);
  EXPECT_EQ(ledger.archive_rows(), 13u);
  EXPECT_TRUE(std::isfinite(r.best_val));
  // The run's best agrees with the ledger's best value and with its incumbent mapped to the global
  // box.
  EXPECT_EQ(r.best_val, ledger.best());
  EXPECT_EQ(r.best_pos, ledger.incumbent(global));
}

}  // namespace
