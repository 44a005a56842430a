/*
 * Tests the simulated annealing presets (Boltzmann, Fast and Gsa) built over a CountingObjective
 * that counts its evaluations. The tests check the acceptance formulas, the builders' argument
 * checks, and how one step behaves. Many tests replay the random draws they expect on a twin
 * generator with the same seed. They then compare the next raw draw of both generators, which
 * proves that each step used exactly the draws replayed. The step tests also show how the best
 * point is tracked and how NaN and infinite values are treated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/accept.hpp"
#include "base/rng.hpp"
#include "sa_fixtures.hpp"
#include "engine/sampler.hpp"
#include "test_util.hpp"
#include "engine/variant.hpp"

using namespace tamsel;
using sa_test::CountingObjective;
using sa_test::V;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The three presets must satisfy the sampler::Sampler concept, so a preset that stops satisfying
// it fails to compile here rather than at a later call site.
static_assert(sampler::Sampler<variant::Boltzmann<CountingObjective>>);
static_assert(sampler::Sampler<variant::Fast<CountingObjective>>);
static_assert(sampler::Sampler<variant::Gsa<CountingObjective>>);

// The lambda ignores the point, so every evaluation anywhere in or outside the unit box returns
// value.
CountingObjective constant(double value, std::size_t dim = 2) {
  return {orvek::Bounds(V(dim, 0.0), V(dim, 1.0), 1e-9), [value](std::span<const double>) { return value; }};
}

// An objective that answers from a script, one value per call, then keeps the last one.
CountingObjective scripted(std::vector<double> values, std::size_t dim = 2) {
  // The lambda captures the shared pointer by value, so every copy of the objective advances one
  // common position in the script.
  auto next = std::make_shared<std::size_t>(0);
  return {orvek::Bounds(V(dim, 0.0), V(dim, 1.0), 1e-9), [values, next](std::span<const double>) {
            // For the script {0.5, 0.7, 0.2}, the calls return 0.5, 0.7, 0.2, 0.2, and so on,
            // because the index stops at the last entry.
            const std::size_t i = *next < values.size() ? (*next)++ : values.size() - 1;
            return values[i];
          }};
}

// ----- acceptance rules -----

struct AcceptCase {
  std::string name;
  double q_a;  // NaN row: Metropolis
  double delta, temp, expected;
};

std::ostream& operator<<(std::ostream& os, const AcceptCase& c) { return os << c.name; }

class AcceptProbability : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptProbability, FollowsTheRule) {
  const AcceptCase& c = GetParam();
  // A name starting with "metropolis" selects the Metropolis rule, which is a prefix test via
  // rfind at position 0; for those rows q_a is ignored.
  const double p = c.name.rfind("metropolis", 0) == 0 ? accept::Metropolis{}.probability(c.delta, c.temp)
                                                     : accept::TsallisAccept{c.q_a}.probability(c.delta, c.temp);
  // NaN never compares equal, so an expected NaN is checked with isnan instead of EXPECT_EQ.
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(p)) << p;
  else
    EXPECT_EQ(p, c.expected);
}

// In the power law row, 1 + (q_a - 1) * delta / T = 1 + 0.7 * 1 / 2 = 1.35, raised to 1 / (1 -
// 1.7). With q_a = 0.5 the base is 1 - 0.5 * delta / T. This gives 0 at delta = 2T, a negative
// base beyond 2T (both expected as 0), and 0.5 squared = 0.25 at delta = T. Test names use the row
// index because the case names contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Accept, AcceptProbability,
    testing::Values(
        AcceptCase{"metropolis downhill", 0, -1.0, 1.0, 1.0}, AcceptCase{"metropolis flat", 0, 0.0, 1.0, 1.0},
        AcceptCase{"metropolis uphill", 0, 1.5, 0.5, std::exp(-1.5 / 0.5)},
        AcceptCase{"metropolis +inf", 0, kInf, 1.0, 0.0}, AcceptCase{"metropolis -inf", 0, -kInf, 1.0, 1.0},
        AcceptCase{"metropolis nan", 0, kNan, 1.0, kNan},
        AcceptCase{"tsallis q_a=1 is metropolis", 1.0, 1.5, 0.5, std::exp(-1.5 / 0.5)},
        AcceptCase{"tsallis downhill", 1.7, -3.0, 1.0, 1.0},
        AcceptCase{"tsallis power law", 1.7, 1.0, 2.0, std::pow((1.0 * 0.7) / 2.0 + 1.0, 1.0 / (1.0 - 1.7))},
        AcceptCase{"tsallis q_a=0.5 at 2T", 0.5, 2.0, 1.0, 0.0},
        AcceptCase{"tsallis q_a=0.5 beyond 2T", 0.5, 7.0, 1.0, 0.0},
        AcceptCase{"tsallis q_a=0.5 below 2T", 0.5, 1.0, 1.0, std::pow(0.5, 2.0)},
        AcceptCase{"tsallis nan delta", 1.7, kNan, 1.0, kNan},
        AcceptCase{"tsallis nan delta, infinite index", kInf, kNan, 1.0, kNan},
        AcceptCase{"tsallis nan index uphill", kNan, 1.0, 1.0, kNan},
        AcceptCase{"tsallis nan index downhill", kNan, -1.0, 1.0, 1.0}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::to_string(info.index); });

// ----- builders -----

TEST(Builders, CheckTheCoolingParameterFirst) {
  // When both arguments are invalid, the t_init message is the one reported. So the temperature
  // check runs before the sigma, gamma or q_v check, and NaN fails the positivity checks too.
  EXPECT_PANIC(variant::boltzmann(constant(0), 0.0, -1.0), "t_init must be positive");
  EXPECT_PANIC(variant::boltzmann(constant(0), kNan, 1.0), "t_init must be positive");
  EXPECT_PANIC(variant::boltzmann(constant(0), 1.0, 0.0), "sigma must be positive");
  EXPECT_PANIC(variant::boltzmann(constant(0), 1.0, kNan), "sigma must be positive");
  EXPECT_PANIC(variant::fast(constant(0), -1.0, 0.0), "t_init must be positive");
  EXPECT_PANIC(variant::fast(constant(0), 1.0, -2.0), "gamma must be positive");
  EXPECT_PANIC(variant::gsa(constant(0), 1.0, 1.0, 1.7), "q_v must lie in (1, 3)");
  EXPECT_PANIC(variant::gsa(constant(0), 1.0, 3.0, 1.7), "q_v must lie in (1, 3)");
  EXPECT_PANIC(variant::gsa(constant(0), -1.0, 5.0, 1.7), "t_init must be positive");
  EXPECT_PANIC(variant::gsa(constant(0), 0.0, 5.0, 1.7), "t_init must be positive");
}

TEST(Builders, ComposeThePresets) {
  const auto b = variant::boltzmann(sa_test::sphere_objective(3), 2.0, 0.25);
  EXPECT_EQ(b.neighborhood.dim, 3u);
  EXPECT_EQ(b.cooling.t0(), 2.0);
  EXPECT_EQ(b.cooling.k0(), 2.0);
  EXPECT_EQ(b.kernel.sigma(), 0.25);
  const auto f = variant::fast(sa_test::sphere_objective(4), 2.0, 0.5);
  EXPECT_EQ(f.neighborhood.dim, 4u);
  EXPECT_EQ(f.kernel.gamma(), 0.5);
  // The builder accepts a negative q_a, and the fifty steps below show that stepping with it does
  // not panic.
  const auto g = variant::gsa(sa_test::sphere_objective(1), 2.0, 2.62, -7.0);  // q_a unchecked
  EXPECT_EQ(g.neighborhood.dim, 1u);
  EXPECT_EQ(g.cooling.q_v(), 2.62);
  EXPECT_EQ(g.kernel.q_v(), 2.62);
  EXPECT_EQ(g.acceptance.q_a, -7.0);
  orvek::Rng rng(1);
  auto s = g.initial_state(rng);
  for (int i = 0; i < 50; ++i) (void)g.step(s, static_cast<std::uint64_t>(i), rng);
}

TEST(Builders, InfiniteSigmaBuildsAndFailsAtTheFirstStep) {
  // An infinite sigma passes the builder's check. The first step then panics after the one
  // evaluation made by initial_state, so the proposal is never evaluated.
  const auto v = variant::boltzmann(sa_test::sphere_objective(2), 1.0, kInf);
  orvek::Rng rng(4);
  auto state = v.initial_state(rng);
  EXPECT_PANIC(v.step(state, 0, rng), "sigma > 0");
  EXPECT_EQ(v.objective.n_evals(), 1u);
}

// ----- the step -----

TEST(Step, InitialStateIsOneUniformPerCoordinateAndOneEvaluation) {
  const auto v = variant::boltzmann(sa_test::sphere_objective(3), 1.0, 0.5);
  // twin receives the same seed so it can redraw the expected uniforms; the final comparison shows
  // that initial_state drew nothing else.
  orvek::Rng rng(77), twin(77);
  const history::State s = v.initial_state(rng);
  const V start = v.objective.bounds().sample_uniform(twin);
  EXPECT_EQ(s.x, start);
  EXPECT_EQ(s.best_x, start);
  EXPECT_EQ(s.energy, sa_test::sphere(start));
  EXPECT_EQ(s.best_energy, s.energy);
  EXPECT_EQ(v.objective.n_evals(), 1u);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// Each preset's step, replayed on a twin generator: the kernel's draws, then one uniform.
TEST(Step, DrawOrderIsKernelThenOneUniform) {
  const history::State start(V{0.3, -0.2, 0.9}, sa_test::sphere(V{0.3, -0.2, 0.9}));
  const std::uint64_t k = 3;
  // Acceptance is replayed as p > u with a strict comparison, so a probability of 0 is never
  // accepted.
  auto check = [&](const auto& v, auto replay_proposal) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      history::State s = start;
      orvek::Rng rng(seed), twin(seed);
      const bool accepted = v.step(s, k, rng);
      // The temperature is taken at k = 3 because the Gsa kernel's scale depends on it; the
      // Boltzmann and Fast replays ignore it.
      const double temp = v.cooling.temperature(k);
      const V y = replay_proposal(twin, temp);
      const double value = sa_test::sphere(y);
      const double p = v.acceptance.probability(value - start.energy, temp);
      const bool want = p > orvek::uniform01(twin);
      EXPECT_EQ(accepted, want);
      EXPECT_EQ(s.x, want ? y : start.x);
      EXPECT_EQ(rng.next_u64(), twin.next_u64()) << "seed " << seed;
    }
  };
  const auto b = variant::boltzmann(sa_test::sphere_objective(3), 1.0, 0.4);
  check(b, [&](orvek::Rng& t, double) {
    V y = start.x;
    // Boltzmann proposes one standard normal per coordinate, scaled by sigma = 0.4.
    for (double& c : y) c = c + (orvek::standard_normal(t) * 0.4 + 0.0);
    return y;
  });
  const auto f = variant::fast(sa_test::sphere_objective(3), 1.0, 0.4);
  check(f, [&](orvek::Rng& t, double) {
    V y = start.x;
    // Fast proposes a Cauchy step per coordinate, tan(pi * u) scaled by gamma = 0.4.
    for (double& c : y) c = c + (std::tan(orvek::uniform01(t) * 3.141592653589793) * 0.4 + 0.0);
    return y;
  });
  const auto g = variant::gsa(sa_test::sphere_objective(3), 1.0, 2.62, 1.7);
  check(g, [&](orvek::Rng& t, double temp) {
    const auto sc = movekernel::tsallis_visit_scale(2.62, temp);
    return movekernel::tsallis_visit_step(start.x, 0.0, 1.0, t, sc.sigma, sc.exponent);
  });
}

TEST(Step, EqualValueIsAcceptedAndStillDrawsButLeavesTheBest) {
  // With a constant objective, delta is 0, so Metropolis gives p = 1 and the move is always taken.
  const auto v = variant::boltzmann(constant(1.0), 1.0, 0.5);
  history::State s(V{0.5, 0.5}, 1.0);
  s.best_x = V{0.1, 0.1};  // a best reached earlier, at the same value
  orvek::Rng rng(2), twin(2);
  EXPECT_TRUE(v.step(s, 0, rng));
  EXPECT_NE(s.x, (V{0.5, 0.5}));
  EXPECT_EQ(s.best_x, (V{0.1, 0.1}));
  EXPECT_EQ(s.best_energy, 1.0);
  // The replay is two normals for the two coordinates, then the acceptance uniform.
  orvek::standard_normal(twin);
  orvek::standard_normal(twin);
  orvek::uniform01(twin);  // p = 1 still consumes its uniform
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Step, BestFollowsOnlyAStrictlyLowerValue) {
  // The second value, 0.7, lies above the best of 0.5. It is accepted as the current state but
  // must leave best_x untouched.
  const auto v = variant::boltzmann(scripted({0.5, 0.7, 0.2}), 1e9, 0.5);  // hot: everything accepted
  history::State s(V{0.5, 0.5}, 1.0);
  orvek::Rng rng(3);
  EXPECT_TRUE(v.step(s, 0, rng));
  EXPECT_EQ(s.best_energy, 0.5);
  const V best_after_first = s.best_x;
  EXPECT_TRUE(v.step(s, 0, rng));
  EXPECT_EQ(s.energy, 0.7);
  EXPECT_EQ(s.best_energy, 0.5);
  EXPECT_EQ(s.best_x, best_after_first);
  EXPECT_TRUE(v.step(s, 0, rng));
  EXPECT_EQ(s.best_energy, 0.2);
  EXPECT_EQ(s.best_x, s.x);
}

// NaN never sticks: a NaN current value counts as +inf, and the first value that is not NaN
// replaces a NaN best.
TEST(Step, NanStartIsLeftForTheFirstFiniteProposal) {
  // initial_state consumes the first scripted NaN, so the steps below see inf, NaN, 3.0 and 5.0 in
  // that order.
  const auto v = variant::boltzmann(scripted({kNan, kInf, kNan, 3.0, 5.0}), 1e-6, 0.5);  // cold
  orvek::Rng rng(6);
  history::State s = v.initial_state(rng);
  EXPECT_TRUE(std::isnan(s.best_energy));
  EXPECT_FALSE(v.step(s, 0, rng));  // +inf against NaN (= +inf): inf - inf is NaN, rejected
  EXPECT_FALSE(v.step(s, 0, rng));  // NaN proposal: rejected
  EXPECT_TRUE(std::isnan(s.energy));
  EXPECT_TRUE(v.step(s, 0, rng));  // finite: -inf difference, accepted
  EXPECT_EQ(s.energy, 3.0);
  EXPECT_EQ(s.best_energy, 3.0);
  EXPECT_EQ(s.best_x, s.x);
  // The rise of 2 at T = 1e-6 gives exp(-2e6), which is 0, so the step is rejected.
  EXPECT_FALSE(v.step(s, 0, rng));  // uphill at a tiny temperature
  EXPECT_EQ(s.best_energy, 3.0);
}

TEST(Step, InfiniteValues) {
  {  // a state at +inf takes any finite proposal
    // From +inf, delta = 1e300 - inf = -inf, so p = 1 even at T = 1e-9.
    const auto v = variant::boltzmann(constant(1e300), 1e-9, 0.5);
    history::State s(V{0.5, 0.5}, kInf);
    orvek::Rng rng(1);
    EXPECT_TRUE(v.step(s, 0, rng));
    EXPECT_EQ(s.best_energy, 1e300);
  }
  {  // a proposal at +inf from a finite state, and +inf against +inf, are rejected, hot or cold
    // delta is +inf from a finite state and NaN from +inf, so no temperature, even 1e300, accepts
    // the move.
    const auto v = variant::boltzmann(constant(kInf), 1e300, 0.5);
    orvek::Rng rng(1);
    for (double current : {0.0, 1e300, kInf}) {
      history::State s(V{0.5, 0.5}, current);
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(v.step(s, 0, rng));
      EXPECT_EQ(s.x, (V{0.5, 0.5}));
    }
  }
}

TEST(Step, StateOfTheWrongLengthNeverEvaluates) {
  const auto v = variant::boltzmann(constant(0.0, 2), 1.0, 0.5);
  for (const V& x : {V{0.5}, V{0.5, 0.5, 0.5}}) {
    history::State s(x, 1.0);
    orvek::Rng rng(9), twin(9);
    // A state whose length differs from the objective's 2 coordinates still draws one normal per
    // state coordinate. The step is then rejected before evaluation and before the acceptance
    // uniform.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(v.step(s, 0, rng));
    EXPECT_EQ(v.objective.n_evals(), 0u);
    EXPECT_EQ(s.x, x);
    for (std::size_t i = 0; i < 5 * x.size(); ++i) orvek::standard_normal(twin);  // kernel draws only
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(Step, ChainsLeaveTheBoxFreely) {
  // gamma = 1e6 makes Cauchy steps that leave [0, 1] almost at once. The constant objective
  // accepts all of them, and 21 evaluations (1 initial + 20 steps) show that out-of-box points are
  // evaluated as they are.
  const auto v = variant::fast(constant(0.0, 1), 1.0, 1e6);
  orvek::Rng rng(10);
  history::State s = v.initial_state(rng);
  bool outside = false;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(v.step(s, 0, rng));
    outside = outside || s.x[0] < 0.0 || s.x[0] > 1.0;
  }
  EXPECT_TRUE(outside);
  EXPECT_EQ(v.objective.n_evals(), 21u);
}

TEST(Step, GsaWithUnitAcceptanceIndexIsMetropolis) {
  // q_a = 1 reduces the Tsallis rule to Metropolis, as in the acceptance table. So a chain sharing
  // g's cooling, neighborhood and kernel must agree step by step.
  const auto g = variant::gsa(sa_test::sphere_objective(2), 0.05, 2.62, 1.0);
  const variant::SaVariant<CountingObjective, cool::TsallisCool, neigh::ContinuousR_n, movekernel::TsallisVisit,
                           accept::Metropolis>
      m{sa_test::sphere_objective(2), g.cooling, g.neighborhood, g.kernel, accept::Metropolis{}};
  orvek::Rng r1(13), r2(13);
  history::State a = g.initial_state(r1), b = m.initial_state(r2);
  // k / 10 holds each temperature level for ten steps. same_bits below compares the final points
  // bit for bit.
  for (std::uint64_t k = 0; k < 300; ++k) EXPECT_EQ(g.step(a, k / 10, r1), m.step(b, k / 10, r2));
  EXPECT_TRUE(sa_test::same_bits(a.x, b.x));
  EXPECT_TRUE(sa_test::same_bits(a.best_x, b.best_x));
}

TEST(Sampler, ImprovesRanksNanAboveEveryNumber) {
  // improves(a, b) is a strict less-than in which NaN ranks above every number, including +inf.
  // acceptance_energy maps NaN to +inf and passes other values through.
  EXPECT_TRUE(sampler::improves(1.0, 2.0));
  EXPECT_FALSE(sampler::improves(2.0, 2.0));
  EXPECT_FALSE(sampler::improves(kNan, 2.0));
  EXPECT_FALSE(sampler::improves(kNan, kNan));
  EXPECT_TRUE(sampler::improves(kInf, kNan));
  EXPECT_TRUE(sampler::improves(-1.0, kNan));
  EXPECT_FALSE(sampler::improves(kInf, kInf));
  EXPECT_EQ(sampler::acceptance_energy(kNan), kInf);
  EXPECT_EQ(sampler::acceptance_energy(-2.0), -2.0);
}

}  // namespace
