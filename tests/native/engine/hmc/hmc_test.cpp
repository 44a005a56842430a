#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "engine/hmc/integrator.hpp"
#include "engine/hmc/momentum.hpp"
#include "engine/hmc/sampler.hpp"
#include "sa_fixtures.hpp"
#include "test_util.hpp"

using tamsel::hmc::integrator::kOmelyanLambda;
using tamsel::hmc::integrator::OmelyanIntegrator;
using tamsel::hmc::momentum::GaussianMomentum;
using tamsel::hmc::momentum::QGaussianMomentum;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gradient of sum_j 0.5 * x_j^2, counting its calls.
struct QuadGradient {
  mutable std::size_t n_grads = 0;
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    return {x.begin(), x.end()};
  }
};

// A gradient that answers with one component only.
struct ShortGradient {
  std::vector<double> grad(std::span<const double>) const { return {1.0}; }
};

}  // namespace

// ---- momentum ----

TEST(HmcMomentum, GaussianDrawsOneNormalPerCoordinate) {
  orvek::Rng rng(11), twin(11);
  const auto p = GaussianMomentum{}.sample(5, rng);
  ASSERT_EQ(p.size(), 5u);
  for (double pj : p) EXPECT_EQ(pj, orvek::standard_normal(twin));
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// One Gamma(alpha) variate, then the normals, scaled by sqrt(1 / ((q - 1) G)).
TEST(HmcMomentum, QGaussianIsAGammaScaleMixture) {
  const QGaussianMomentum m(1.5);
  orvek::Rng rng(12), twin(12);
  const auto p = m.sample(3, rng);  // alpha = -1.5 + 2 = 0.5
  const double g = orvek::gamma(twin, 0.5);
  const double scale = std::sqrt(1.0 / (0.5 * g));
  ASSERT_EQ(p.size(), 3u);
  for (double pj : p) EXPECT_EQ(pj, orvek::standard_normal(twin) * scale);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(HmcMomentum, QGaussianRefusesTooLargeADimensionAtSampling) {
  const QGaussianMomentum m(1.5);
  orvek::Rng rng(1);
  EXPECT_PANIC(m.sample(4, rng), "q-Gaussian requires q < 1 + 2/dim; got q=1.5, dim=4, alpha=0");
  EXPECT_PANIC(m.sample(7, rng), "q-Gaussian requires q < 1 + 2/dim; got q=1.5, dim=7, alpha=-1.5");
  // 1/(1.1 - 1) rounds just below 10, so q = 1 + 2/20 is refused with a tiny negative alpha.
  const QGaussianMomentum heavy(1.1);
  EXPECT_PANIC(heavy.sample(20, rng),
               "q-Gaussian requires q < 1 + 2/dim; got q=1.1, dim=20, alpha=-0.000000000000008881784197001252");
}

TEST(HmcMomentum, QGaussianConstructorNeedsQAboveOne) {
  for (double q : {1.0, 0.5, -3.0, kNaN})
    EXPECT_PANIC(QGaussianMomentum{q}, "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum");
  EXPECT_EQ(QGaussianMomentum(1.0000000005).q(), 1.0000000005);
}

TEST(HmcMomentum, KineticEnergiesAndVelocities) {
  const std::vector<double> p{1.0, 2.0};  // |p|^2 = 5
  std::vector<double> v(2);
  const GaussianMomentum gauss;
  EXPECT_EQ(gauss.kinetic_energy(p), 2.5);
  gauss.velocity(p, v);
  EXPECT_EQ(v, p);

  const QGaussianMomentum qg(1.5);  // K = ln(1 + 0.25 * 5) / 0.5, v = p / 2.25
  EXPECT_EQ(qg.kinetic_energy(p), std::log(2.25) * 2.0);
  qg.velocity(p, v);
  EXPECT_EQ(v, (std::vector<double>{1.0 / 2.25, 2.0 / 2.25}));
}

// The velocity of every kind is the derivative of its kinetic energy.
TEST(HmcMomentum, VelocityIsTheGradientOfTheKineticEnergy) {
  const std::vector<double> p{0.7, -1.3, 2.1};
  auto check = [&](const auto& m) {
    std::vector<double> v(p.size());
    m.velocity(p, v);
    for (std::size_t j = 0; j < p.size(); ++j) {
      const double h = 1e-6;
      auto up = p, down = p;
      up[j] += h;
      down[j] -= h;
      EXPECT_NEAR(v[j], (m.kinetic_energy(up) - m.kinetic_energy(down)) / (2 * h), 1e-8);
    }
  };
  check(GaussianMomentum{});
  check(QGaussianMomentum{1.3});
  check(QGaussianMomentum{2.5});
}

// ---- integrator ----

TEST(HmcIntegrator, ConstructorChecksEpsilonThenSteps) {
  EXPECT_PANIC(OmelyanIntegrator(0.0, 5), "epsilon must be positive");
  EXPECT_PANIC(OmelyanIntegrator(kNaN, 0), "epsilon must be positive");
  EXPECT_PANIC(OmelyanIntegrator(-1.0, 0), "epsilon must be positive");
  EXPECT_PANIC(OmelyanIntegrator(0.1, 0), "l_steps must be at least 1");
}

TEST(HmcIntegrator, UsesOnePlusTwoGradientsPerStep) {
  for (std::uint64_t l : {1u, 2u, 7u}) {
    const OmelyanIntegrator integ(0.1, l);
    QuadGradient g;
    std::vector<double> x{0.3, -0.2}, p{1.0, 0.5};
    integ.trajectory(g, GaussianMomentum{}, x, p, 0.1, 1.0, kOmelyanLambda);
    EXPECT_EQ(g.n_grads, 1 + 2 * l);
  }
}

// On the harmonic oscillator the flow is a rotation; the scheme is second order, so halving the
// step quarters the error at a fixed time.
TEST(HmcIntegrator, SecondOrderOnTheHarmonicOscillator) {
  auto error_at_time_one = [](std::uint64_t l) {
    const OmelyanIntegrator integ(1.0, l);
    std::vector<double> x{1.0}, p{0.0};
    integ.trajectory(QuadGradient{}, GaussianMomentum{}, x, p, 1.0 / static_cast<double>(l), 1.0,
                     kOmelyanLambda);
    return std::hypot(x[0] - std::cos(1.0), p[0] + std::sin(1.0));
  };
  const double e10 = error_at_time_one(10), e20 = error_at_time_one(20);
  EXPECT_LT(e10, 5e-4);
  EXPECT_NEAR(e10 / e20, 4.0, 0.2);
}

// The temperature divides the force: at T = 4 the oscillator's frequency is halved.
TEST(HmcIntegrator, TemperatureScalesTheForce) {
  const OmelyanIntegrator integ(1.0, 400);
  std::vector<double> x{1.0}, p{0.0};
  integ.trajectory(QuadGradient{}, GaussianMomentum{}, x, p, 0.01, 4.0, kOmelyanLambda);
  EXPECT_NEAR(x[0], std::cos(2.0), 1e-5);
}

// Negating the momentum and integrating again returns to the start, for both kinds.
TEST(HmcIntegrator, TimeReversible) {
  const OmelyanIntegrator integ(1.0, 25);
  auto round_trip = [&](const auto& m) {
    const std::vector<double> x0{0.4, -1.1, 2.0}, p0{0.9, 0.3, -0.6};
    auto x = x0, p = p0;
    integ.trajectory(QuadGradient{}, m, x, p, 0.07, 1.5, kOmelyanLambda);
    EXPECT_GT(std::fabs(x[0] - x0[0]), 1e-3);
    for (double& pj : p) pj = -pj;
    integ.trajectory(QuadGradient{}, m, x, p, 0.07, 1.5, kOmelyanLambda);
    for (std::size_t j = 0; j < x0.size(); ++j) {
      EXPECT_NEAR(x[j], x0[j], 1e-12);
      EXPECT_NEAR(-p[j], p0[j], 1e-12);
    }
  };
  round_trip(GaussianMomentum{});
  round_trip(QGaussianMomentum{1.4});
}

TEST(HmcIntegrator, ShortGradientEndsWithTheLengthPanic) {
  const OmelyanIntegrator integ(0.1, 1);
  std::vector<double> x{0.0, 0.0}, p{1.0, 1.0};
  EXPECT_PANIC(integ.trajectory(ShortGradient{}, GaussianMomentum{}, x, p, 0.1, 1.0, kOmelyanLambda),
               "grad_fn returned a gradient of length 1 for a point of dimension 2");
}

// ---- sampler ----

namespace {

using sa_test::CountingObjective;
using sa_test::V;
using tamsel::hmc::sampler::HmcSaSampler;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A gradient from a function, counting its calls in a count shared by copies.
struct CountingGradient {
  std::function<V(std::span<const double>)> fn;
  std::shared_ptr<std::size_t> n = std::make_shared<std::size_t>(0);
  V grad(std::span<const double> x) const {
    ++*n;
    return fn(x);
  }
};

V sphere_grad(std::span<const double> x) {
  V g(x.begin(), x.end());
  for (double& v : g) v *= 2.0;
  return g;
}

CountingGradient zero_gradient(std::size_t dim) {
  return {[dim](std::span<const double>) { return V(dim, 0.0); }};
}

// An objective that answers `start_value` at exactly `start` and `fn` elsewhere.
CountingObjective pinned_start(std::size_t dim, V start, double start_value,
                               std::function<double(std::span<const double>)> fn) {
  return {orvek::Bounds(V(dim, -2.0), V(dim, 2.0), 1e-9),
          [=](std::span<const double> x) {
            return V(x.begin(), x.end()) == start ? start_value : fn(x);
          }};
}

template <class M = GaussianMomentum>
using Sampler = HmcSaSampler<CountingObjective, CountingGradient, M>;

}  // namespace

TEST(HmcSampler, ConstructionChecksInOrder) {
  struct Case {
    double t_init, epsilon;
    std::uint64_t l_steps;
    double q;
    const char* text;
  };
  const Case cases[] = {
      {0.0, 0.0, 0, kNaN, "t_init must be positive"},
      {kNaN, 0.1, 1, 1.5, "t_init must be positive"},
      {1.0, 0.0, 0, kNaN, "epsilon must be positive"},
      {1.0, 0.1, 0, kNaN, "l_steps must be at least 1"},
      {1.0, 0.1, 1, kNaN, "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum"},
      {1.0, 0.1, 1, 1.0, "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum"},
  };
  for (const Case& c : cases) {
    EXPECT_PANIC((Sampler<QGaussianMomentum>(sa_test::sphere_objective(2), zero_gradient(2), c.t_init,
                                             c.epsilon, c.l_steps, c.q)),
                 c.text);
  }
  const Sampler<> s(sa_test::sphere_objective(2), zero_gradient(2), 3.0, 0.1, 4, kNaN);
  EXPECT_EQ(s.t_ref, 3.0);
  EXPECT_EQ(s.max_energy_error, 1000.0);
  EXPECT_EQ(s.lambda, 0.1931833275037836);
  EXPECT_FALSE(s.x0.has_value());
}

TEST(HmcSampler, InitialPositionMustMatchTheDimension) {
  Sampler<> s(sa_test::sphere_objective(2), zero_gradient(2), 1.0, 0.1, 1);
  EXPECT_PANIC(std::move(s).with_initial_pos({1.0, 2.0, 3.0}),
               orvek::equality_message("initial position dimension must match objective dimension", "3", "2"));
}

// A given start is used as it is, outside the box included, with no draw; without one the start
// is a uniform point of the box.
TEST(HmcSampler, InitialState) {
  auto f = sa_test::sphere_objective(2, 0.0, 1.0);
  {
    const auto s = Sampler<>(f, zero_gradient(2), 1.0, 0.1, 1).with_initial_pos({5.0, -3.0});
    orvek::Rng rng(4), twin(4);
    const auto st = s.initial_state(rng);
    EXPECT_EQ(st.x, (V{5.0, -3.0}));
    EXPECT_EQ(st.energy, 34.0);
    EXPECT_EQ(st.best_x, st.x);
    EXPECT_EQ(st.best_energy, 34.0);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  {
    const Sampler<> s(f, zero_gradient(2), 1.0, 0.1, 1);
    orvek::Rng rng(4), twin(4);
    const auto st = s.initial_state(rng);
    EXPECT_EQ(st.x, f.box.sample_uniform(twin));
    EXPECT_EQ(f.n_evals(), 2u);
  }
}

// A start that is not finite (which the Python entry refuses) is never handed to either callable:
// it has the value +inf, and every trajectory from it is refused before its first gradient call.
TEST(HmcSampler, AStartThatIsNotFiniteIsNeverHandedOn) {
  auto f = sa_test::sphere_objective(2);
  CountingGradient g{sphere_grad};
  const auto s = Sampler<>(f, g, 1.0, 0.1, 2).with_initial_pos({kNaN, 0.5});
  orvek::Rng rng(5);
  auto st = s.initial_state(rng);
  EXPECT_EQ(st.energy, kInf);
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_FALSE(s.step(st, k, rng));
  EXPECT_EQ(f.n_evals(), 0u);
  EXPECT_EQ(*g.n, 0u);
  EXPECT_TRUE(std::isnan(st.x[0]));
  EXPECT_EQ(st.x[1], 0.5);
}

// Draws per step: the momentum's, then one uniform only when the energy test passes. With a zero
// gradient the momentum is constant, so dH = U1 / T exactly at T = 1 (epoch 0, t_init = 1), and
// |dH| = 1000 still draws while the next double above refuses without a draw.
TEST(HmcSampler, DrawOrderAndTheEnergyBound) {
  const V start{0.25, -0.5, 1.0};
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    struct Case {
      double end_value;
      bool draws_uniform;
    };
    for (const Case& c : {Case{1000.0, true}, Case{-1000.0, true},
                          Case{std::nextafter(1000.0, 2000.0), false}, Case{-1e6, false},
                          Case{kInf, false}, Case{kNaN, false}, Case{0.5, true}}) {
      auto f = pinned_start(3, start, 0.0, [&](std::span<const double>) { return c.end_value; });
      const auto s = Sampler<>(f, zero_gradient(3), 1.0, 0.1, 2).with_initial_pos(start);
      orvek::Rng rng(seed), twin(seed);
      auto st = s.initial_state(rng);
      const bool accepted = s.step(st, 0, rng);
      GaussianMomentum{}.sample(3, twin);
      if (c.draws_uniform) orvek::uniform01(twin);
      ASSERT_EQ(rng.next_u64(), twin.next_u64()) << c.end_value << " seed " << seed;
      if (!c.draws_uniform) {
        EXPECT_FALSE(accepted);
      }
      if (c.end_value == -1000.0) {
        EXPECT_TRUE(accepted);  // exp(1000) overflows; min(1, inf) = 1
      }
    }
  }
}

// Rejected steps cost one evaluation, accepted ones two; every step 1 + 2 * l_steps gradients.
// The large step size makes the run reject a part of its trajectories.
TEST(HmcSampler, CountsOfARun) {
  for (std::uint64_t l : {1u, 3u}) {
    auto f = sa_test::sphere_objective(2);
    CountingGradient g{sphere_grad};
    const auto h = tamsel::hmc::sampler::run(f, g, {.t_init = 1.0, .epsilon = 1.2, .l_steps = l,
                                                    .n_epochs = 6, .steps_per_epoch = 7, .seed = 3});
    std::size_t accepted = 0, rejected = 0;
    for (const auto& line : h.epochs) {
      accepted += line.accepted;
      rejected += line.rejected;
    }
    EXPECT_EQ(accepted + rejected, 42u);
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(rejected, 0u);
    EXPECT_EQ(f.n_evals(), 1 + 42 + accepted);
    EXPECT_EQ(*g.n, 42 * (1 + 2 * l));
  }
}

// The value stored after an acceptance is a fresh evaluation at the end point, and the best
// follows that value, not the one the test used.
TEST(HmcSampler, AcceptedPointStoresTheSecondEvaluation) {
  auto calls = std::make_shared<int>(0);
  CountingObjective f{orvek::Bounds(V(2, -1.0), V(2, 1.0), 1e-9),
                      [calls](std::span<const double>) { return -0.001 * (*calls)++; }};
  const auto s = Sampler<>(f, zero_gradient(2), 1.0, 0.1, 1).with_initial_pos({0.0, 0.0});
  orvek::Rng rng(8);
  auto st = s.initial_state(rng);  // value 0
  ASSERT_TRUE(s.step(st, 0, rng));   // dH = -0.001: accepted whatever the uniform
  EXPECT_EQ(st.energy, -0.002);
  EXPECT_EQ(st.best_energy, -0.002);
  EXPECT_EQ(st.best_x, st.x);
  EXPECT_EQ(f.calls->at(1), f.calls->at(2));
}

// A chain whose value is +inf or NaN leaves it for the first finite end point instead of
// refusing every trajectory, and its best becomes finite.
TEST(HmcSampler, ChainLeavesAnInfiniteOrNaNStart) {
  const V start{0.5, 0.5};
  for (double bad : {kInf, kNaN}) {
    auto f = pinned_start(2, start, bad, sa_test::sphere);
    const auto s = Sampler<>(f, CountingGradient{sphere_grad}, 1.0, 0.1, 2).with_initial_pos(start);
    orvek::Rng rng(21), twin(21);
    auto st = s.initial_state(rng);
    ASSERT_TRUE(s.step(st, 0, rng));
    EXPECT_TRUE(std::isfinite(st.energy));
    EXPECT_EQ(st.best_energy, st.energy);
    EXPECT_NE(st.x, start);
    GaussianMomentum{}.sample(2, twin);
    orvek::uniform01(twin);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

// Trajectories are not confined to the box: on a slope the chain walks out of it.
TEST(HmcSampler, ChainMayLeaveTheBox) {
  CountingObjective f{orvek::Bounds(V{0.0}, V{1.0}, 1e-9), [](std::span<const double> x) { return -x[0]; }};
  CountingGradient g{[](std::span<const double>) { return V{-1.0}; }};
  const auto h = tamsel::hmc::sampler::run(
      f, g, {.t_init = 1.0, .epsilon = 0.5, .l_steps = 3, .n_epochs = 3, .steps_per_epoch = 10, .seed = 5},
      V{0.9});
  EXPECT_GT(h.best_pos[0], 1.0);
  EXPECT_EQ(h.best_val, -h.best_pos[0]);
}

// Too heavy a q-Gaussian for the dimension is refused at the first step, after the start.
TEST(HmcSampler, HeavyMomentumRefusedAtTheFirstStep) {
  auto f = sa_test::sphere_objective(4);
  const Sampler<QGaussianMomentum> s(f, zero_gradient(4), 1.0, 0.1, 1, 1.5);
  orvek::Rng rng(0);
  auto st = s.initial_state(rng);
  EXPECT_PANIC(s.step(st, 0, rng), "q-Gaussian requires q < 1 + 2/dim; got q=1.5, dim=4, alpha=0");
  EXPECT_EQ(f.n_evals(), 1u);
}

TEST(HmcSampler, ZeroEpochsReturnTheStart) {
  auto f = sa_test::sphere_objective(3);
  const auto h = tamsel::hmc::sampler::run(f, zero_gradient(3), {.n_epochs = 0}, V{3.0, 0.0, -4.0});
  EXPECT_TRUE(h.epochs.empty());
  EXPECT_EQ(h.best_pos, (V{3.0, 0.0, -4.0}));
  EXPECT_EQ(h.best_val, 25.0);
}

// Lines carry the LogCool {t_init, 2} temperatures; a quadratic is found, with either momentum,
// and the same seed repeats the run bit for bit.
TEST(HmcSampler, QuadraticConvergesAndRepeats) {
  auto shifted = [](std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += (v - 0.3) * (v - 0.3);
    return s;
  };
  auto shifted_grad = [](std::span<const double> x) {
    V g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * (x[i] - 0.3);
    return g;
  };
  auto once = [&](double q, std::uint64_t seed) {
    CountingObjective f{orvek::Bounds(V(3, -2.0), V(3, 2.0), 1e-9), shifted};
    return tamsel::hmc::sampler::run(f, CountingGradient{shifted_grad},
                                     {.t_init = 1.0, .epsilon = 0.1, .l_steps = 5, .q = q,
                                      .n_epochs = 40, .steps_per_epoch = 20, .seed = seed});
  };
  for (double q : {1.0, 1.4}) {
    const auto h = once(q, 42);
    ASSERT_EQ(h.epochs.size(), 40u);
    const tamsel::cool::LogCool cool(1.0, 2.0);
    for (std::size_t k = 0; k < h.epochs.size(); ++k) {
      EXPECT_EQ(h.epochs[k].epoch, k);
      EXPECT_EQ(h.epochs[k].temp, cool.temperature(k));
      EXPECT_EQ(h.epochs[k].accepted + h.epochs[k].rejected, 20u);
    }
    EXPECT_EQ(h.epochs[0].temp, 1.0);
    EXPECT_LT(h.best_val, 3e-2) << "q = " << q;
    EXPECT_EQ(h.best_val, h.epochs.back().best_val);
    sa_test::expect_same_history(h, once(q, 42));
    EXPECT_NE(h.best_val, once(q, 43).best_val);
  }
}

// One step replayed by hand from the written formulas, in their operation order: the LogCool
// temperature, the step size and the three Omelyan coefficients, kick-drift-kick-drift-kick with
// the kicks divided by T, the Hamiltonian change and the Metropolis draw. Pinned bit for bit, for
// both momentum kinds and for several epochs and seeds.
TEST(HmcSampler, StepFollowsTheWrittenFormulasBitForBit) {
  auto f = [](std::span<const double> x) {
    return (x[0] - 0.2) * (x[0] - 0.2) + 3.0 * x[1] * x[1] + x[0] * x[1] + std::sin(x[2]);
  };
  auto grad = [](std::span<const double> x) {
    return V{2.0 * (x[0] - 0.2) + x[1], 6.0 * x[1] + x[0], std::cos(x[2])};
  };
  const double t_init = 0.7, epsilon = 0.13;
  const std::uint64_t l_steps = 3;
  const double q = 1.3;
  const V start{0.4, -0.3, 1.1};

  auto replay = [&](bool q_gauss, std::uint64_t k, orvek::Rng& twin, V& x_out, double& energy) {
    const double temp = (std::log(2.0) * t_init) / std::log(static_cast<double>(k) + 2.0);
    V p(3);
    if (q_gauss) {
      const double alpha = (-0.5 * 3.0) + 1.0 / (q - 1.0);
      const double g = orvek::gamma(twin, alpha);
      const double scale = std::sqrt(1.0 / ((q - 1.0) * std::fmax(g, 1e-300)));
      for (double& pj : p) pj = orvek::standard_normal(twin) * scale;
    } else {
      for (double& pj : p) pj = orvek::standard_normal(twin);
    }
    auto sq = [](const V& v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; };
    auto kinetic = [&](const V& v) {
      return q_gauss ? std::log(1.0 + (0.5 * (q - 1.0)) * sq(v)) * (1.0 / (q - 1.0)) : 0.5 * sq(v);
    };
    auto velocity = [&](const V& v) {
      if (!q_gauss) return v;
      const double d = 1.0 + (0.5 * (q - 1.0)) * sq(v);
      return V{v[0] / d, v[1] / d, v[2] / d};
    };
    V x = start;
    const double h = std::sqrt(temp / t_init) * epsilon;
    const double lam = 0.1931833275037836;
    const double c1 = h * lam, c2 = (1.0 - (lam + lam)) * h, c3 = 0.5 * h;
    const double k0 = kinetic(p);
    V g = grad(x);
    auto kick = [&](double c) {
      for (std::size_t j = 0; j < 3; ++j) p[j] = p[j] - (g[j] * c) / temp;
    };
    auto drift = [&] {
      const V v = velocity(p);
      for (std::size_t j = 0; j < 3; ++j) x[j] = v[j] * c3 + x[j];
    };
    for (std::uint64_t s = 0; s < l_steps; ++s) {
      kick(c1);
      drift();
      g = grad(x);
      kick(c2);
      drift();
      g = grad(x);
      kick(c1);
    }
    const double u1 = f(x);
    const double dh = (u1 / temp + kinetic(p)) - (f(start) / temp + k0);
    x_out = start;
    energy = f(start);
    if (std::fabs(dh) > 1000.0 || !std::isfinite(dh)) return false;
    if (!(orvek::uniform01(twin) < std::fmin(1.0, std::exp(-dh)))) return false;
    x_out = x;
    energy = f(x);
    return true;
  };

  auto check = [&](const auto& sampler, bool q_gauss) {
    std::size_t accepted = 0;
    for (std::uint64_t k : {0u, 1u, 7u, 250u}) {
      for (std::uint64_t seed = 0; seed < 10; ++seed) {
        orvek::Rng rng(seed), twin(seed);
        tamsel::history::State st(start, f(start));
        const bool got = sampler.step(st, k, rng);
        V want_x;
        double want_e = 0.0;
        const bool want = replay(q_gauss, k, twin, want_x, want_e);
        ASSERT_EQ(got, want) << "k " << k << " seed " << seed;
        EXPECT_TRUE(sa_test::same_bits(st.x, want_x)) << "k " << k << " seed " << seed;
        EXPECT_TRUE(sa_test::same_bits(st.energy, want_e));
        EXPECT_EQ(rng.next_u64(), twin.next_u64());
        accepted += got;
      }
    }
    EXPECT_GT(accepted, 0u);
  };
  const orvek::Bounds box(V(3, -2.0), V(3, 2.0), 1e-9);
  check(HmcSaSampler<CountingObjective, CountingGradient, GaussianMomentum>(
            CountingObjective{box, f}, CountingGradient{grad}, t_init, epsilon, l_steps),
        false);
  check(HmcSaSampler<CountingObjective, CountingGradient, QGaussianMomentum>(
            CountingObjective{box, f}, CountingGradient{grad}, t_init, epsilon, l_steps, q),
        true);
}
