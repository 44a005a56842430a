#include "models/allocate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "test_util.hpp"

using tamsel::allocate::DepthAllocator;
using tamsel::allocate::FlooredThompson;
using tamsel::allocate::sample_gamma;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// True when `a` has consumed exactly as many outputs as `b`.
bool in_step(orvek::Rng& a, orvek::Rng& b) { return a.next_u64() == b.next_u64(); }

}  // namespace

// The allocators' own Gamma draw: Marsaglia-Tsang over cosine-branch Box-Muller normals, every
// uniform floored at 1e-300 inside its logarithm or power; shape < 1 draws its uniform first.
double replay_gamma(orvek::Rng& rng, double a) {
  if (a < 1.0) {
    const double u = orvek::uniform01(rng);
    const double g = replay_gamma(rng, a + 1.0);
    return std::pow(std::fmax(u, 1e-300), 1.0 / a) * g;
  }
  const double d = a - 0.3333333333333333, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double u1 = orvek::uniform01(rng), u2 = orvek::uniform01(rng);
    const double z = std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-300))) * std::cos(6.283185307179586 * u2);
    const double v = 1.0 + c * z;
    if (v <= 0.0) continue;
    const double w = v * v * v;
    const double u3 = orvek::uniform01(rng);
    if (std::log(std::fmax(u3, 1e-300)) < 0.5 * z * z + d - d * w + d * std::log(w)) return d * w;
  }
}

TEST(SampleGamma, ReplaysMarsagliaTsangOverBoxMuller) {
  for (double shape : {0.5, 1.0, 1.5, 7.25}) {
    orvek::Rng a(11), b(11);
    for (int k = 0; k < 50; ++k) ASSERT_EQ(sample_gamma(a, shape), replay_gamma(b, shape)) << shape;
    EXPECT_TRUE(in_step(a, b));
  }
  // Shape 0.5: one uniform, then the draws of shape 1.5.
  orvek::Rng a(5), b(5);
  const double g = sample_gamma(a, 0.5);
  const double u = orvek::uniform01(b);
  EXPECT_EQ(g, std::pow(std::fmax(u, 1e-300), 2.0) * sample_gamma(b, 1.5));
  // Mean and variance are the shape's.
  orvek::Rng rng(2);
  for (double shape : {0.4, 3.0}) {
    double s = 0, s2 = 0;
    const int n = 100000;
    for (int k = 0; k < n; ++k) {
      const double x = sample_gamma(rng, shape);
      s += x;
      s2 += x * x;
    }
    EXPECT_NEAR(s / n, shape, 0.03 * shape);
    EXPECT_NEAR(s2 / n - (s / n) * (s / n), shape, 0.06 * shape);
  }
  for (double shape : {0.0, -1.0, kNaN, kInf})
    EXPECT_PANIC(sample_gamma(rng, shape), "gamma shape must be positive and finite");
}

TEST(FlooredThompson, StartValuesAndConstructionCheck) {
  EXPECT_PANIC(FlooredThompson(0), "an allocator needs at least one arm");
  const FlooredThompson t(3);
  EXPECT_EQ(t.alpha, std::vector<double>(3, 1.0));
  EXPECT_EQ(t.beta, std::vector<double>(3, 1.0));
  EXPECT_EQ(t.pulls, std::vector<std::uint64_t>(3, 0));
  EXPECT_EQ(t.discount, 0.995);
  EXPECT_EQ(t.floor_scale, 1.0);
  EXPECT_EQ(t.draws, 0u);
}

// Replays select() on a twin generator with the exploration probability of each call: 0.5 for the
// first four calls (1/sqrt(k) capped), then 1/sqrt(k). A twin that used any other probability
// falls out of step on the seeds whose uniform lies between the two.
TEST(FlooredThompson, SelectReplaysTheFloorAndTheBetaDraws) {
  const std::size_t n = 4;
  FlooredThompson t(n);
  t.alpha = {3.0, 1.0, 2.0, 1.5};
  t.beta = {1.0, 4.0, 2.0, 1.0};
  orvek::Rng rng(99), twin(99);
  int explored = 0;
  for (std::uint64_t k = 1; k <= 400; ++k) {
    const double p = k <= 4 ? 0.5 : 1.0 / std::sqrt(static_cast<double>(k));
    std::size_t expected = 0;
    if (p > orvek::uniform01(twin)) {
      ++explored;
      expected = orvek::uniform_below(twin, n);
    } else {
      double best = -kInf;
      for (std::size_t i = 0; i < n; ++i) {
        const double ga = replay_gamma(twin, t.alpha[i]);
        const double gb = replay_gamma(twin, t.beta[i]);
        if (ga / (ga + gb) > best) {
          best = ga / (ga + gb);
          expected = i;
        }
      }
    }
    ASSERT_EQ(t.select(rng), expected) << "call " << k;
    ASSERT_EQ(t.draws, k);
  }
  EXPECT_TRUE(in_step(rng, twin));
  EXPECT_GT(explored, 10);
  EXPECT_EQ(t.pulls, std::vector<std::uint64_t>(n, 0));  // select counts no pulls
}

TEST(FlooredThompson, ExplorationProbabilityOfWorkedCalls) {
  // Frequencies of uniform picks over many fresh allocators, at calls 1, 2, 4 and 9.
  for (auto [call, p] : {std::pair<std::uint64_t, double>{1, 0.5}, {2, 0.5}, {4, 0.5}, {9, 1.0 / 3}}) {
    int explored = 0;
    const int trials = 20000;
    for (int s = 0; s < trials; ++s) {
      FlooredThompson t(2);
      t.draws = call - 1;
      orvek::Rng rng(static_cast<std::uint64_t>(s)), twin(static_cast<std::uint64_t>(s));
      t.select(rng);
      explored += p > orvek::uniform01(twin);
    }
    EXPECT_NEAR(static_cast<double>(explored) / trials, p, 0.015) << call;
  }
}

TEST(FlooredThompson, UpdateDiscountsTowardTheUniformPrior) {
  FlooredThompson t(2);
  t.update(0, true);
  EXPECT_EQ(t.alpha, (std::vector<double>{2.0, 1.0}));
  t.update(1, false);
  EXPECT_DOUBLE_EQ(t.alpha[0], 1.995);
  EXPECT_EQ(t.beta, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(t.pulls, (std::vector<std::uint64_t>{1, 1}));
  // Endless failures on arm 0: alpha decays to 1, beta tends to 1 + 1/(1 - 0.995) = 201.
  for (int k = 0; k < 5000; ++k) t.update(0, false);
  EXPECT_NEAR(t.alpha[0], 1.0, 1e-9);
  EXPECT_NEAR(t.beta[0], 201.0, 1e-6);
  EXPECT_NEAR(t.beta[1], 1.0, 1e-9);
  EXPECT_EQ(t.pulls[0], 5001u);

  const FlooredThompson before = t;
  EXPECT_PANIC(t.update(2, true), "index out of range: the len is 2 but the index is 2");
  EXPECT_EQ(t.alpha, before.alpha);  // nothing decayed before the check
  EXPECT_EQ(t.beta, before.beta);
}

TEST(FlooredThompson, FavoursTheArmThatSucceeds) {
  FlooredThompson t(4);
  orvek::Rng rng(5);
  for (int k = 0; k < 300; ++k) {
    const std::size_t arm = t.select(rng);
    t.update(arm, arm == 2);
  }
  EXPECT_GT(t.pulls[2], 200u);
}

TEST(DepthAllocator, StartValuesAndAnEmptyAllocator) {
  const DepthAllocator d(3);
  EXPECT_EQ(d.mu, std::vector<double>(3, 0.0));
  EXPECT_EQ(d.kappa, std::vector<double>(3, 1e-6));
  EXPECT_EQ(d.alpha, std::vector<double>(3, 1.0));
  EXPECT_EQ(d.beta, std::vector<double>(3, 1.0));
  EXPECT_EQ(d.pulls, std::vector<std::uint64_t>(3, 0));
  const DepthAllocator none(0);
  orvek::Rng rng(1), twin(1);
  EXPECT_EQ(none.select(rng), 0u);
  EXPECT_TRUE(in_step(rng, twin));
}

// Per arm: one normal z, then G ~ Gamma(alpha); t = z/sqrt(G/alpha) is Student t with 2·alpha
// degrees of freedom, scaled by sqrt((kappa + 1)·beta/(kappa·alpha)).
TEST(DepthAllocator, SelectReplaysThePredictiveDrawsAndChangesNothing) {
  DepthAllocator d(3);
  d.update(0, 2.0);
  d.update(0, 2.5);
  d.update(1, -1.0);
  const DepthAllocator before = d;
  orvek::Rng rng(8), twin(8);
  for (int call = 0; call < 100; ++call) {
    std::size_t expected = 0;
    double best = -kInf;
    for (std::size_t i = 0; i < 3; ++i) {
      const double u1 = orvek::uniform01(twin), u2 = orvek::uniform01(twin);
      const double z = std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-12))) * std::cos(6.283185307179586 * u2);
      const double g = replay_gamma(twin, d.alpha[i]);
      const double t = z / std::sqrt(2.0 * g / (2.0 * d.alpha[i]));
      const double score =
          d.mu[i] + std::sqrt((d.kappa[i] + 1.0) * d.beta[i] / (d.kappa[i] * d.alpha[i])) * t;
      if (score > best) {
        best = score;
        expected = i;
      }
    }
    ASSERT_EQ(d.select(rng), expected) << call;
  }
  EXPECT_TRUE(in_step(rng, twin));
  EXPECT_EQ(d.mu, before.mu);
  EXPECT_EQ(d.pulls, before.pulls);
}

TEST(DepthAllocator, FreshArmsArePickedNearlyUniformly) {
  const DepthAllocator d(4);
  orvek::Rng rng(12);
  std::vector<int> seen(4, 0);
  for (int k = 0; k < 4000; ++k) ++seen[d.select(rng)];
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen[i], 1000, 120) << i;
}

TEST(DepthAllocator, UpdateIsTheNormalGammaConjugateStep) {
  DepthAllocator d(2);
  const double y = 3.0;
  d.update(1, y);
  EXPECT_EQ(d.kappa[1], 1e-6 + 1.0);
  EXPECT_DOUBLE_EQ(d.mu[1], y / 1.000001);
  EXPECT_EQ(d.alpha[1], 1.5);
  EXPECT_DOUBLE_EQ(d.beta[1], 1.0 + 0.5 * (1e-6 / 1.000001) * y * y);
  EXPECT_EQ(d.pulls, (std::vector<std::uint64_t>{0, 1}));
  // A second reward: the running mean of the two, and beta grows by the scaled squared deviation.
  const double k = d.kappa[1], m = d.mu[1], b = d.beta[1];
  d.update(1, 1.0);
  EXPECT_DOUBLE_EQ(d.mu[1], (k * m + 1.0) / (k + 1.0));
  EXPECT_DOUBLE_EQ(d.beta[1], b + 0.5 * (k / (k + 1.0)) * (1.0 - m) * (1.0 - m));

  const DepthAllocator before = d;
  for (double bad : {kNaN, kInf, -kInf}) d.update(0, bad);
  d.update(2, 1.0);
  EXPECT_EQ(d.mu, before.mu);
  EXPECT_EQ(d.kappa, before.kappa);
  EXPECT_EQ(d.alpha, before.alpha);
  EXPECT_EQ(d.beta, before.beta);
  EXPECT_EQ(d.pulls, before.pulls);
}

TEST(DepthAllocator, FavoursTheDeepestArm) {
  DepthAllocator d(4);
  orvek::Rng rng(21);
  for (int k = 0; k < 300; ++k) {
    const std::size_t arm = d.select(rng);
    const double noise = 0.5 * (orvek::uniform01(rng) - 0.5);
    d.update(arm, (arm == 3 ? 2.0 : 0.0) + noise);
  }
  EXPECT_GT(d.pulls[3], 250u);
}

// A NaN score never leads (the leader starts at -inf): with every score NaN the first arm is
// picked, after the per-arm draws.
TEST(DepthAllocator, NoUsableScorePicksTheFirstArm) {
  DepthAllocator d(3);
  d.mu = {kNaN, kNaN, kNaN};
  orvek::Rng rng(4), twin(4);
  for (int call = 0; call < 50; ++call) {
    for (int i = 0; i < 3; ++i) {
      orvek::uniform01(twin);
      orvek::uniform01(twin);
      replay_gamma(twin, 1.0);
    }
    ASSERT_EQ(d.select(rng), 0u);
  }
  EXPECT_TRUE(in_step(rng, twin));
}
