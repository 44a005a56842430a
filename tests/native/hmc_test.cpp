/*
 * Tests the HMC momentum kinds and the Omelyan integrator. The Gaussian and q-Gaussian samplers
 * are checked draw by draw against a twin generator. Their kinetic energies and velocities are
 * checked against closed forms and against central differences. The integrator is checked for its
 * gradient count, second-order accuracy, temperature scaling, time reversibility, and the panic
 * raised by a gradient that is too short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "hmc/integrator.hpp"
#include "hmc/momentum.hpp"
#include "test_util.hpp"

using tamsel::hmc::integrator::kOmelyanLambda;
using tamsel::hmc::integrator::OmelyanIntegrator;
using tamsel::hmc::momentum::GaussianMomentum;
using tamsel::hmc::momentum::QGaussianMomentum;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gradient of sum_j 0.5 * x_j^2, counting its calls.
struct QuadGradient {
  // The field is mutable so that the const grad can count calls; tests read the count after the
  // trajectory.
  mutable std::size_t n_grads = 0;
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    // The gradient of 0.5 * |x|^2 is x itself.
    return {x.begin(), x.end()};
  }
};

// A gradient that answers with one component only.
struct ShortGradient {
  // One component whatever the dimension; a two-coordinate trajectory indexes past it.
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
  // The scale is sqrt(1 / ((q - 1) G)) with q - 1 = 0.5, which the twin replays below.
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
  // alpha = 1 / (q - 1) - dim / 2: at q = 1.5 this is 2 - 2 = 0 for dim 4 and 2 - 3.5 = -1.5 for
  // dim 7. Both are refused.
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
  // A q only just above 1 is accepted and stored exactly.
  EXPECT_EQ(QGaussianMomentum(1.0000000005).q(), 1.0000000005);
}

TEST(HmcMomentum, KineticEnergiesAndVelocities) {
  const std::vector<double> p{1.0, 2.0};  // |p|^2 = 5
  std::vector<double> v(2);
  const GaussianMomentum gauss;
  // The Gaussian kind has K = |p|^2 / 2 = 2.5, and its velocity equals p.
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
      // Central differences with h = 1e-6 must match the velocity within 1e-8.
      EXPECT_NEAR(v[j], (m.kinetic_energy(up) - m.kinetic_energy(down)) / (2 * h), 1e-8);
    }
  };
  check(GaussianMomentum{});
  check(QGaussianMomentum{1.3});
  check(QGaussianMomentum{2.5});
}

// ---- integrator ----

TEST(HmcIntegrator, ConstructorChecksEpsilonThenSteps) {
  // With both arguments invalid, the epsilon message wins, so epsilon is checked before l_steps;
  // NaN fails the positivity check.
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
    // One gradient to start, then two per step: 3, 5 and 15 for l = 1, 2 and 7.
    EXPECT_EQ(g.n_grads, 1 + 2 * l);
  }
}

// On the harmonic oscillator the flow is a rotation; the scheme is second order, so halving the
// step quarters the error at a fixed time.
TEST(HmcIntegrator, SecondOrderOnTheHarmonicOscillator) {
  auto error_at_time_one = [](std::uint64_t l) {
    // l steps of 1 / l reach time 1, where the exact flow from (1, 0) is (cos 1, -sin 1); the
    // error is the distance from that point.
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
  // 400 steps of 0.01 reach time 4, and half the frequency gives x = cos(2).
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
    // This confirms that the trajectory moved, so returning to the start is not trivial.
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

TEST(HmcIntegrator, ShortGradientEndsWithTheIndexPanic) {
  const OmelyanIntegrator integ(0.1, 1);
  std::vector<double> x{0.0, 0.0}, p{1.0, 1.0};
  // The panic comes from an index check reporting length 1 and index 1 while the state has two
  // coordinates.
  EXPECT_PANIC(integ.trajectory(ShortGradient{}, GaussianMomentum{}, x, p, 0.1, 1.0, kOmelyanLambda),
               "index out of range: the len is 1 but the index is 1");
}
