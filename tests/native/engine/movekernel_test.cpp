#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/movekernel.hpp"
#include "sa_fixtures.hpp"
#include "test_util.hpp"

using namespace tamsel::movekernel;
using sa_test::V;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place.
std::int64_t ulps(double a, double b) {
  return std::llabs(orvek::total_order_key(a) - orvek::total_order_key(b));
}

TEST(GammaFn, LanczosIsWithinAFewUlpsAtSmallIntegersAndAHalf) {
  EXPECT_LE(ulps(gamma_fn(0.5), std::sqrt(std::numbers::pi)), 4);
  EXPECT_LE(ulps(gamma_fn(1.0), 1.0), 4);
  EXPECT_LE(ulps(gamma_fn(2.0), 1.0), 4);
  EXPECT_LE(ulps(gamma_fn(5.0), 24.0), 4);
}

TEST(GammaFn, AgreesWithTheLibraryGammaAcrossItsRange) {
  for (double x : {0.11728395061728392, 0.3, 0.75, 1.5, 3.7, 10.0, 50.5, 120.0, -0.5, -1.5, -2.25}) {
    const double want = std::tgamma(x);
    EXPECT_NEAR(gamma_fn(x) / want, 1.0, 1e-12) << "x = " << x;
  }
}

TEST(GammaFn, FollowsTheFormulaAtItsEdges) {
  EXPECT_EQ(gamma_fn(0.0), kInf);  // sin 0 = 0 in the reflection
  EXPECT_EQ(gamma_fn(150.0), kInf);  // the power overflows
  EXPECT_TRUE(std::isnan(gamma_fn(800.0)));  // and exp(-t) underflows: 0 * inf
  EXPECT_TRUE(std::isnan(gamma_fn(kNan)));
  EXPECT_TRUE(std::isnan(gamma_fn(-kInf)));
}

constexpr double kP = 0x1.0p1023;
constexpr double kLoUlp = -1.0452210818317111, kHiUlp = 2.3661700534065395;

struct ReflectCase {
  double lo, hi, x, expected;
};

class Reflect : public testing::TestWithParam<ReflectCase> {};

TEST_P(Reflect, MirrorsIntoTheBox) {
  const ReflectCase& c = GetParam();
  const orvek::Bounds box(V{c.lo}, V{c.hi}, 0.5);  // the slack plays no part
  const V y = reflect_into_box(V{c.x}, box);
  ASSERT_EQ(y.size(), 1u);
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(y[0])) << c.x;
  else
    EXPECT_EQ(y[0], c.expected) << c.x;
}

INSTANTIATE_TEST_SUITE_P(
    MoveKernel, Reflect,
    testing::Values(ReflectCase{0, 1, 0.5, 0.5}, ReflectCase{0, 1, 1.25, 0.75}, ReflectCase{0, 1, -0.25, 0.25},
                    ReflectCase{0, 1, 2.25, 0.25}, ReflectCase{0, 1, 1.0, 1.0}, ReflectCase{0, 1, 0.0, 0.0},
                    ReflectCase{0, 1, 2.0, 0.0}, ReflectCase{0, 1, -1.0, 1.0}, ReflectCase{-3, 5, 9.0, 1.0},
                    ReflectCase{3, 3, 7.0, 3.0}, ReflectCase{3, 3, kNan, 3.0}, ReflectCase{4, 2, 3.0, 4.0},
                    ReflectCase{kNan, 2, 1.0, kNan}, ReflectCase{0, 1, kNan, kNan},
                    // An infinite coordinate lands on the bound it passed; a NaN one stays NaN.
                    ReflectCase{0, 1, kInf, 1.0}, ReflectCase{0, 1, -kInf, 0.0},
                    ReflectCase{-1e308, 1e308, kInf, 1e308}, ReflectCase{-1e308, 1e308, -kInf, -1e308},
                    ReflectCase{-1e308, 1e308, kNan, kNan}, ReflectCase{-kInf, 1, 0.5, kNan},
                    // Finite bounds whose width (or its double) overflows: one mirror, formed
                    // without overflow, and points inside stay as they are (kP = 2^1023).
                    ReflectCase{-kP, kP, 1.5 * kP, 0.5 * kP}, ReflectCase{-kP, kP, -1.25 * kP, -0.75 * kP},
                    ReflectCase{-kP, kP, 0.375 * kP, 0.375 * kP}, ReflectCase{-kP, kP, kP, kP},
                    ReflectCase{0, kP, -0.5 * kP, 0.5 * kP}, ReflectCase{0, kP, 1.5 * kP, 0.5 * kP},
                    // A distance from low that overflows on an ordinary box: the plain mirror,
                    // whole periods away.
                    ReflectCase{-1.5 * kP, -kP, 1.5 * kP, -1.5 * kP},
                    ReflectCase{-1.5 * kP, -kP, 1.25 * kP, -1.25 * kP},
                    // low + (high - low) rounds one ulp above high: a point mirrored onto the
                    // upper face lands on high, not past it.
                    ReflectCase{kLoUlp, kHiUlp, kHiUlp, kHiUlp},
                    ReflectCase{kLoUlp, kHiUlp, std::nextafter(kHiUlp, 3.0), kHiUlp},
                    ReflectCase{kLoUlp, kHiUlp, kHiUlp - 2.0 * (kHiUlp - kLoUlp), kHiUlp}));

// Where nothing overflows, the far form is the plain mirror bit for bit: a period of 2^1024 - tiny
// and points a period or more away agree with a box scaled down by a power of two.
TEST(Reflect, FarMirrorAgreesWithTheScaledPlainMirror) {
  const orvek::Bounds wide(V{-1e308, -1.7e308, -0.8e308}, V{1e308, 1e308, 0.9e308}, 0.0);
  const orvek::Bounds small(V{-1e308 / 8, -1.7e308 / 8, -0.8e308 / 8},
                            V{1e308 / 8, 1e308 / 8, 0.9e308 / 8}, 0.0);
  orvek::Rng rng(5);
  for (int k = 0; k < 2000; ++k) {
    V x(3);
    for (double& e : x) e = (orvek::uniform01(rng) * 2.0 - 1.0) * 1.7976931348623157e308;
    V x_small = x;
    for (double& e : x_small) e /= 8.0;
    const V y = reflect_into_box(x, wide);
    const V y_small = reflect_into_box(x_small, small);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(y[i] >= wide.low[i] && y[i] <= wide.high[i]) << x[i];
      ASSERT_EQ(y[i], y_small[i] * 8.0) << x[i];
    }
  }
}

// A trial x + a b beyond the doubles is mirrored as the value it stands for: bit for bit what the
// plain mirror gives on the box scaled down by 8, where neither the sum nor the period overflows
// (the rounding of a sum does not depend on a power-of-two scale). Products that overflow
// themselves take the larger scale.
TEST(Reflect, StepBeyondTheDoublesIsTheScaledPlainMirror) {
  const double big = std::numeric_limits<double>::max();
  const V lo{-1e308, 0.0, 2.25e307, -big}, hi{1e308, big, big, -0.5 * big};
  orvek::Rng rng(7);
  int beyond = 0;
  for (int k = 0; k < 4000; ++k) {
    const std::size_t i = static_cast<std::size_t>(k % 4);
    const double x = orvek::unit_lerp(orvek::uniform01(rng), lo[i], hi[i], hi[i] - lo[i]);
    const double a = big * (0.25 + 0.75 * orvek::uniform01(rng));
    const double b = (orvek::uniform01(rng) * 2.0 - 1.0) * 4.0;
    if (std::isfinite(x + a * b)) continue;
    ++beyond;
    const double y = reflect_step(x, a, b, lo[i], hi[i]);
    const orvek::Bounds small(V{lo[i] / 8.0}, V{hi[i] / 8.0}, 0.0);
    const double plain = reflect_into_box(V{x / 8.0 + (a / 8.0) * b}, small)[0] * 8.0;
    ASSERT_EQ(y, plain) << x << " " << a << " " << b;
    ASSERT_TRUE(y >= lo[i] && y <= hi[i]);
  }
  EXPECT_GT(beyond, 1000);
  // 2^1023 (0.75 + 0.5 * 1.0): a quarter past the top of [0, 2^1023] comes back a quarter inside.
  EXPECT_EQ(reflect_step(0.75 * kP, kP, 0.5, 0.0, kP), 0.75 * kP);
  // A product beyond the doubles (2^1023 * 2^10), mirrored over whole periods of [0, 2^1023].
  EXPECT_EQ(reflect_step(0.25 * kP, kP, 1024.5, 0.0, kP), 0.75 * kP);
  EXPECT_EQ(reflect_scaled(0x1.4p1022, 2, 0.0, kP), 0.5 * kP);  // 2.5 * 2^1023, a period past
}

// The slope of the mirror: -1 where the fold runs backwards, also past a box wider than the
// doubles, where the distance from low overflows.
TEST(Reflect, SlopeFollowsTheFold) {
  EXPECT_EQ(reflect_slope(0.5, 0.0, 1.0), 1.0);
  EXPECT_EQ(reflect_slope(1.5, 0.0, 1.0), -1.0);
  EXPECT_EQ(reflect_slope(-0.5, 0.0, 1.0), -1.0);
  EXPECT_EQ(reflect_slope(2.5, 0.0, 1.0), 1.0);
  EXPECT_EQ(reflect_slope(0.5, 1.0, 1.0), 0.0);
  EXPECT_EQ(reflect_slope(1.5e308, -1e308, 1e308), -1.0);
  EXPECT_EQ(reflect_slope(-1.5e308, -1e308, 1e308), -1.0);
  EXPECT_EQ(reflect_slope(0.5e308, -1e308, 1e308), 1.0);
  EXPECT_EQ(reflect_slope(1.3e308, -kP, -0.5 * kP), 1.0);  // periods above, rising again
  EXPECT_EQ(reflect_slope(1.7e308, -kP, -0.5 * kP), -1.0);
}

// With a fold box, a Gaussian coordinate whose step leaves the doubles is its mirror image in that
// box; every other coordinate keeps the plain step's bits (inside the box or not: the objective
// mirrors it), with the same draws.
TEST(Kernels, FoldedGaussianMirrorsOnlyTheStepsBeyondTheDoubles) {
  const double big = std::numeric_limits<double>::max();
  const orvek::Bounds box(V(64, 0.0), V(64, big), 0.0);
  const V x(64, 0.9 * big);
  orvek::Rng rng(3), twin(3);
  const V y = Gaussian(0.5 * big, &box).propose(x, rng, 1.0);
  const V plain = Gaussian(0.5 * big).propose(x, twin, 1.0);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  int folded = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(std::isfinite(y[i])) << i;
    if (std::isfinite(plain[i])) {
      ASSERT_EQ(y[i], plain[i]) << i;
    } else {
      ++folded;
      ASSERT_TRUE(y[i] >= 0.0 && y[i] < big) << i;  // mirrored back below the top, not on it
    }
  }
  EXPECT_GT(folded, 0);
}

TEST(Reflect, PointLengthAgainstTheBox) {
  const orvek::Bounds box(V{0, 0}, V{1, 1}, 0.0);
  EXPECT_EQ(reflect_into_box(V{1.5}, box), (V{0.5}));  // shorter: its own coordinates only
  EXPECT_TRUE(reflect_into_box(V{}, box).empty());
  EXPECT_PANIC(reflect_into_box(V{0.5, 0.5, 0.5}, box), "index out of range: the len is 2 but the index is 2");
  orvek::Bounds short_high = box;  // the fields are open, so high may lose a coordinate
  short_high.high.pop_back();
  EXPECT_PANIC(reflect_into_box(V{0.5, 0.5}, short_high),
               "index out of range: the len is 1 but the index is 1");
  V in_place{2.5, -0.25};
  reflect_into_box_in_place(in_place, box);
  EXPECT_EQ(in_place, (V{0.5, 0.25}));
}

TEST(Kernels, ConstructorsRefuseOutOfRangeParameters) {
  for (double bad : {0.0, -1.0, -kInf, kNan}) {
    EXPECT_PANIC(Gaussian{bad}, "sigma must be positive");
    EXPECT_PANIC(Cauchy{bad}, "gamma must be positive");
  }
  for (double bad : {1.0, 3.0, 0.5, 3.5, kNan, kInf}) EXPECT_PANIC(TsallisVisit{bad}, "q_v must lie in (1, 3)");
  EXPECT_NO_THROW(TsallisVisit{std::nextafter(1.0, 2.0)});
  EXPECT_NO_THROW(TsallisVisit{std::nextafter(3.0, 2.0)});
}

TEST(Kernels, InfiniteSigmaFailsAtTheFirstProposalBeforeAnyDraw) {
  const Gaussian g(kInf);
  orvek::Rng rng(5), twin(5);
  EXPECT_PANIC(g.propose(V{0.0, 1.0}, rng, 1.0), "sigma > 0");
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Kernels, GaussianStepsAreOneNormalPerCoordinate) {
  // Lengths past a refill of the generator too, where the normals are drawn as a batch.
  for (std::size_t dim : {3u, 200u, 1000u}) {
    V x(dim);
    for (std::size_t i = 0; i < dim; ++i) x[i] = 0.5 - 0.01 * static_cast<double>(i);
    orvek::Rng rng(11), twin(11);
    const V y = Gaussian(0.3).propose(x, rng, 123.0);
    ASSERT_EQ(y.size(), dim);
    for (std::size_t i = 0; i < dim; ++i)
      ASSERT_EQ(y[i], x[i] + (orvek::standard_normal(twin) * 0.3 + 0.0)) << dim << " " << i;
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

// Proposing into a kept buffer (of any size and contents) gives what propose returns, with the
// same draws, for every kernel of the presets.
TEST(Kernels, ProposeIntoAKeptBufferIsPropose) {
  const V x{0.5, -1.0, 3.0, 0.25, 1e-3};
  auto check = [&](const auto& kernel) {
    orvek::Rng rng(21), twin(21);
    for (V kept : {V{}, V(2, 9.0), V(40, -7.0)}) {
      kernel.propose_into(x, rng, 0.7, kept);
      EXPECT_EQ(kept, kernel.propose(x, twin, 0.7));
    }
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  };
  check(Gaussian(0.3));
  check(Cauchy(2.0));
  check(TsallisVisit(2.62));
}

TEST(Kernels, CauchyStepsAreOneUniformPerCoordinate) {
  const V x{0.5, -1.0, 3.0};
  orvek::Rng rng(12), twin(12);
  const V y = Cauchy(2.0).propose(x, rng, 123.0);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(y[i], x[i] + (std::tan(orvek::uniform01(twin) * 3.141592653589793) * 2.0 + 0.0));
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(VisitScale, IndexTwoIsACauchyStepOfScaleT) {
  for (double t : {0.5, 1.0, 3.0}) {
    const VisitScale s = tsallis_visit_scale(2.0, t);
    EXPECT_NEAR(s.sigma, t, 1e-14 * t);
    EXPECT_EQ(s.exponent, 1.0);
  }
}

TEST(VisitScale, DefaultIndexAtUnitTemperature) {
  const VisitScale s = tsallis_visit_scale(2.62, 1.0);
  EXPECT_EQ(s.exponent, 4.263157894736843);
  EXPECT_EQ(1.0 / (2.62 + (-1.0)) + (-0.5), 0.11728395061728392);  // the gamma argument
  EXPECT_NEAR(s.sigma, 5.16, 0.01);
}

TEST(VisitScale, DegeneratesUnguardedNearIndexOne) {
  EXPECT_EQ(tsallis_visit_scale(1.003, 1.0).sigma, 0.0);
  EXPECT_TRUE(std::isnan(tsallis_visit_scale(1.0001, 1.0).sigma));
  // A zero scale proposes the point itself.
  orvek::Rng rng(3);
  EXPECT_EQ(TsallisVisit(1.003).propose(V{0.25, -4.0}, rng, 1.0), (V{0.25, -4.0}));
}

// Replays the visiting step's draws on a twin generator.
V replay_visit(const V& x, double mean, double sd, orvek::Rng& twin, double scale, double e) {
  V y(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double xi = orvek::standard_normal(twin);
    const double eta = orvek::standard_normal(twin);
    double t = ((mean + sd * xi) * scale) / std::pow(std::fabs(mean + sd * eta), e);
    if (t > 1e8)
      t = 1e8 * orvek::uniform01(twin);
    else if (t < -1e8)
      t = -1e8 * orvek::uniform01(twin);
    y[j] = x[j] + t;
  }
  return y;
}

TEST(VisitStep, TwoNormalsPerCoordinateAndAUniformOnlyWhenClamped) {
  const V x(40, 1.0);
  for (double scale : {0.5, 1e9}) {  // the large scale clamps most coordinates
    orvek::Rng rng(21), twin(21);
    const V y = tsallis_visit_step(x, 0.0, 1.0, rng, scale, 4.263157894736843);
    EXPECT_TRUE(sa_test::same_bits(y, replay_visit(x, 0.0, 1.0, twin, scale, 4.263157894736843)));
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  // With the large scale every clamped step lies within 1e8 of the start.
  orvek::Rng rng(21);
  for (double v : tsallis_visit_step(x, 0.0, 1.0, rng, 1e9, 1.0)) EXPECT_LE(std::fabs(v - 1.0), 1e8 + 1.0);
}

TEST(VisitStep, InfiniteStepsAreClampedAndNanStepsMoveNothing) {
  // sd = 0 and mean = 1 make the step the scale itself, here +-inf.
  orvek::Rng rng(8), twin(8);
  const V up = tsallis_visit_step(V{2.0}, 1.0, 0.0, rng, kInf, 1.0);
  const V down = tsallis_visit_step(V{2.0}, 1.0, 0.0, rng, -kInf, 1.0);
  orvek::standard_normal(twin);
  orvek::standard_normal(twin);
  EXPECT_EQ(up[0], 2.0 + 1e8 * orvek::uniform01(twin));
  orvek::standard_normal(twin);
  orvek::standard_normal(twin);
  EXPECT_EQ(down[0], 2.0 + -1e8 * orvek::uniform01(twin));
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // A NaN step is neither clamped nor followed by a uniform, and leaves its coordinate alone.
  struct NanStep {
    double mean, sd, scale, exponent;
  };
  for (const NanStep c : {NanStep{0.0, 0.0, 1.0, 1.0},     // 0 / 0
                          NanStep{1e300, 0.0, kInf, 2.0},  // inf / inf
                          NanStep{1.0, 0.0, kNan, 1.0}}) { // a NaN scale
    orvek::Rng r(9), t(9);
    const V y = tsallis_visit_step(V{2.0, -4.0}, c.mean, c.sd, r, c.scale, c.exponent);
    EXPECT_EQ(y, (V{2.0, -4.0})) << c.mean << " " << c.scale;
    for (int k = 0; k < 4; ++k) orvek::standard_normal(t);
    EXPECT_EQ(r.next_u64(), t.next_u64());
  }
  orvek::Rng r(10), t(10);
  EXPECT_EQ(tsallis_visit_coordinate(2.0, 0.0, 0.0, r, 1.0, 1.0), 2.0);
  EXPECT_EQ(tsallis_visit_coordinate(2.0, 1.0, 0.0, r, 0.5, 1.0), 2.5);  // a finite step moves
}

// The visit near the ends of the index range, where the scale under- or overflows (near 1 it is
// NaN through the gamma function, near 3 it is 0 or +inf and |eta|^e is 0 or +inf): the proposal
// is finite on every coordinate, each coordinate is its plain step where that step is a number
// and stays put where it is NaN, with the draws of the plain step.
struct EndCase {
  double q_v, temp;
};

class VisitAtTheEnds : public testing::TestWithParam<EndCase> {};

TEST_P(VisitAtTheEnds, ProposesOnlyFinitePointsAndKeepsNanStepsInPlace) {
  const EndCase& c = GetParam();
  const V x{0.25, -4.0, 3.0, 0.5, 1e-3, -2.0, 7.0, 0.0};
  orvek::Rng rng(41), twin(41);
  const VisitScale s = tsallis_visit_scale(c.q_v, c.temp);
  std::size_t kept = 0;
  for (int round = 0; round < 20; ++round) {
    const V y = TsallisVisit(c.q_v).propose(x, rng, c.temp);
    const V plain = replay_visit(x, 0.0, 1.0, twin, s.sigma, s.exponent);
    for (std::size_t j = 0; j < x.size(); ++j) {
      ASSERT_TRUE(std::isfinite(y[j])) << "q_v " << c.q_v << " coordinate " << j;
      if (std::isnan(plain[j])) {
        EXPECT_EQ(y[j], x[j]);
        ++kept;
      } else {
        EXPECT_EQ(y[j], plain[j]);
      }
    }
  }
  EXPECT_GT(kept, 0u) << "the case no longer meets a NaN step";
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

INSTANTIATE_TEST_SUITE_P(MoveKernel, VisitAtTheEnds,
                         testing::Values(EndCase{1.0001, 1.0}, EndCase{1.001, 1.0},
                                         EndCase{1.001, 50.0}, EndCase{2.995, 1e-3},
                                         EndCase{2.999, 50.0}, EndCase{2.999, 1e-3}));

TEST(Kernels, TsallisVisitIsTheVisitingStepAtTheProposalsTemperature) {
  const V x{0.1, 0.2, 0.3, 0.4};
  for (double t : {1e-3, 1.0, 50.0}) {
    orvek::Rng rng(31), twin(31);
    const V y = TsallisVisit(2.62).propose(x, rng, t);
    const VisitScale s = tsallis_visit_scale(2.62, t);
    EXPECT_TRUE(sa_test::same_bits(y, replay_visit(x, 0.0, 1.0, twin, s.sigma, s.exponent)));
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

}  // namespace
