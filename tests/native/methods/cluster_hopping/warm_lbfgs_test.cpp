#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "methods/cluster_hopping/quench_callbacks.hpp"
#include "methods/cluster_hopping/warm_lbfgs.hpp"
#include "test_util.hpp"

namespace {

namespace cs = tamsel::methods::cluster_hopping::quench_callbacks;
using tamsel::methods::cluster_hopping::Ledger;
using tamsel::methods::cluster_hopping::random_cluster_in_radius;
using tamsel::methods::cluster_hopping::config::Config;
using tamsel::methods::cluster_hopping::warm_lbfgs::Iterate;
using tamsel::methods::cluster_hopping::warm_lbfgs::QuenchWatch;
using tamsel::methods::cluster_hopping::warm_lbfgs::TrialPoint;
using tamsel::methods::cluster_hopping::warm_lbfgs::WarmLbfgs;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::nan("");

double largest_abs(const std::vector<double>& g) {
  double m = 0.0;
  for (double v : g) m = std::fmax(m, std::fabs(v));
  return m;
}

// A differentiable objective from two functions, recording every point it is evaluated at (and,
// apart, every point its gradient is asked for).
struct Recorded {
  Recorded(std::function<double(std::span<const double>)> v,
           std::function<std::vector<double>(std::span<const double>)> g)
      : value(std::move(v)), gradient(std::move(g)) {}

  std::function<double(std::span<const double>)> value;
  std::function<std::vector<double>(std::span<const double>)> gradient;
  orvek::Bounds box{std::vector<double>{-1.0}, std::vector<double>{1.0}, 0.0};
  mutable std::vector<std::vector<double>> points;
  mutable std::vector<std::vector<double>> grad_points;

  const orvek::Bounds& bounds() const { return box; }
  double eval(std::span<const double> x) const {
    points.emplace_back(x.begin(), x.end());
    return value(x);
  }
  std::vector<double> grad(std::span<const double> x) const {
    grad_points.emplace_back(x.begin(), x.end());
    return gradient(x);
  }
};

// sum_i a_i x_i^2 / 2.
Recorded bowl(std::vector<double> a) {
  return Recorded{[a](std::span<const double> x) {
                    double s = 0.0;
                    for (std::size_t i = 0; i < x.size(); ++i) s += 0.5 * a[i] * x[i] * x[i];
                    return s;
                  },
                  [a](std::span<const double> x) {
                    std::vector<double> g(x.size());
                    for (std::size_t i = 0; i < x.size(); ++i) g[i] = a[i] * x[i];
                    return g;
                  }};
}

// sum_i x_i^4: slow, steady convergence toward 0.
Recorded quartic() {
  return Recorded{[](std::span<const double> x) {
                    double s = 0.0;
                    for (double v : x) s += v * v * v * v;
                    return s;
                  },
                  [](std::span<const double> x) {
                    std::vector<double> g(x.size());
                    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 4.0 * x[i] * x[i] * x[i];
                    return g;
                  }};
}

// Lennard-Jones energy 4 sum_{i<j} (r^-12 - r^-6) of the points of a flat 3n vector.
struct LennardJones {
  orvek::Bounds box{std::vector<double>(3, -5.0), std::vector<double>(3, 5.0), 0.0};
  mutable std::size_t n_evals = 0;

  const orvek::Bounds& bounds() const { return box; }
  double eval(std::span<const double> x) const {
    ++n_evals;
    double e = 0.0;
    const std::size_t n = x.size() / 3;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double r2 = sq(x, i, j);
        const double r6 = 1.0 / (r2 * r2 * r2);
        e += 4.0 * (r6 * r6 - r6);
      }
    return e;
  }
  std::vector<double> grad(std::span<const double> x) const {
    const std::size_t n = x.size() / 3;
    std::vector<double> g(x.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double r2 = sq(x, i, j);
        const double r6 = 1.0 / (r2 * r2 * r2);
        // dE/dr divided by r, so that the factor multiplies the coordinate differences.
        const double f = (-48.0 * r6 * r6 + 24.0 * r6) / r2;
        for (std::size_t k = 0; k < 3; ++k) {
          const double d = x[3 * i + k] - x[3 * j + k];
          g[3 * i + k] += f * d;
          g[3 * j + k] -= f * d;
        }
      }
    return g;
  }
  static double sq(std::span<const double> x, std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double d = x[3 * i + k] - x[3 * j + k];
      s += d * d;
    }
    return s;
  }
};

static_assert(cs::QuenchEngine<WarmLbfgs, LennardJones>);

std::vector<double> lj_start(std::uint64_t n, std::uint64_t seed) {
  orvek::Rng rng(seed);
  const Config c = Config::for_cluster(n);
  return random_cluster_in_radius(n, rng, c.start_radius, c.start_min_dist);
}

TEST(WarmLbfgs, ConvergesOnLennardJonesClusters) {
  WarmLbfgs engine;
  LennardJones f;
  QuenchWatch watch;

  // Four points have one minimum, the regular tetrahedron at energy -6.
  Ledger ledger(100000);
  const auto x4 = lj_start(4, 3);
  const auto [m4, e4] = engine.minimize_watched(x4, 1000, ledger, f, watch);
  EXPECT_NEAR(e4, -6.0, 1e-9);
  EXPECT_EQ(e4, f.eval(m4));
  EXPECT_LT(largest_abs(f.grad(m4)), 1e-6);

  for (std::uint64_t seed : {1u, 2u, 5u}) {
    engine.clear_memory();
    const auto x = lj_start(13, seed);
    const std::uint64_t spent0 = ledger.spent;
    f.n_evals = 0;
    const auto [m, e] = engine.minimize_watched(x, 1000, ledger, f, watch);
    EXPECT_EQ(m.size(), x.size());
    EXPECT_LT(e, f.eval(x));
    EXPECT_LT(largest_abs(f.grad(m)), 1e-6) << "seed " << seed;
    EXPECT_EQ(f.n_evals - 1, ledger.spent - spent0);  // one unit per evaluation
    EXPECT_LT(ledger.spent - spent0, 1000u);
  }
  EXPECT_TRUE(watch.predictor.trace.empty());  // a full quench is never watched
}

// Whatever the budget, the quench stops within it, and the energy it reports is the energy of the
// state it returns.
TEST(WarmLbfgs, StopsWhenTheLedgerIsSpent) {
  LennardJones f;
  const auto x = lj_start(7, 4);
  const double e0 = f.eval(x);
  WarmLbfgs engine;
  QuenchWatch watch;
  Ledger unlimited(100000);
  const auto full = engine.minimize_watched(x, 1000, unlimited, f, watch);
  ASSERT_GT(unlimited.spent, 20u);

  for (std::uint64_t budget = 1; budget <= unlimited.spent + 1; ++budget) {
    engine.clear_memory();
    Ledger ledger(budget);
    f.n_evals = 0;
    const auto [m, e] = engine.minimize_watched(x, 1000, ledger, f, watch);
    EXPECT_EQ(ledger.spent, budget < unlimited.spent ? budget : unlimited.spent) << "budget " << budget;
    EXPECT_EQ(f.n_evals, ledger.spent);
    EXPECT_LE(e, e0);
    EXPECT_EQ(e, f.eval(m)) << "budget " << budget;
    if (budget >= unlimited.spent) {
      EXPECT_EQ(m, full.first);
    }
  }
}

TEST(WarmLbfgs, SpentLedgerLimitZeroAndConvergedStart) {
  WarmLbfgs engine;
  QuenchWatch watch;
  auto f = bowl({1.0, 2.0});
  const std::vector<double> x{3.0, -1.0};

  Ledger spent(2);
  spent.spent = 2;
  const auto refused = engine.minimize_watched(x, 200, spent, f, watch);
  EXPECT_EQ(refused.first, x);
  EXPECT_EQ(refused.second, kInf);
  EXPECT_TRUE(f.points.empty());
  EXPECT_EQ(spent.spent, 2u);

  Ledger ledger(100);
  const auto zero = engine.minimize_watched(x, 0, ledger, f, watch);
  EXPECT_EQ(zero.first, x);
  EXPECT_EQ(zero.second, 5.5);
  EXPECT_EQ(ledger.spent, 1u);

  const std::vector<double> near{1e-7, -4e-7};  // largest |g_i| = 8e-7 < 1e-6
  for (std::uint64_t limit : {1u, 200u}) {
    Ledger l(100);
    const auto r = engine.minimize_watched(near, limit, l, f, watch);
    EXPECT_EQ(r.first, near);
    EXPECT_EQ(l.spent, 1u);
  }
}

// On f = x^2/2 from 10: the steepest-descent step is scaled to length 1 (x = 9), which meets the
// strong Wolfe conditions; the stored pair makes the next direction the Newton step, tried at
// alpha = 1, which lands on 0.
TEST(WarmLbfgs, FirstStepHasUnitLengthAndLaterStepsStartAtOne) {
  WarmLbfgs engine;
  QuenchWatch watch;
  auto f = bowl({1.0});
  Ledger ledger(100);
  const auto [m, e] = engine.minimize_watched(std::vector<double>{10.0}, 200, ledger, f, watch);
  ASSERT_EQ(f.points.size(), 3u);
  EXPECT_EQ(f.points[1][0], 9.0);
  EXPECT_EQ(f.points[2][0], 0.0);
  EXPECT_EQ(m[0], 0.0);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(engine.n_pairs(), 2u);

  // In three dimensions the first trial point lies at distance 1 from the start.
  WarmLbfgs fresh;
  auto g = bowl({1.0, 4.0, 9.0});
  Ledger l(100);
  const std::vector<double> x0{2.0, -1.0, 3.0};
  fresh.minimize_watched(x0, 200, l, g, watch);
  ASSERT_GE(g.points.size(), 2u);
  const auto& p = g.points[1];
  EXPECT_NEAR(std::hypot(p[0] - x0[0], p[1] - x0[1], p[2] - x0[2]), 1.0, 1e-12);
}

TEST(WarmLbfgs, PairsNeedCurvatureAndTheNinthPushesOutTheFirst) {
  WarmLbfgs engine;
  Iterate it{{0.0, 0.0}, 1.0, {1.0, 0.0}};
  const std::vector<double> d{1.0, 0.0};

  // s·y = 0.5 * (1e-12 / 0.5) is not above 1e-12: the step is taken, no pair is stored.
  engine.accept(it, 0.5, d, 0.5, {1.0 + 2e-12, 3.0});
  EXPECT_EQ(engine.n_pairs(), 0u);
  EXPECT_EQ(it.x, (std::vector<double>{0.5, 0.0}));
  EXPECT_EQ(it.f, 0.5);
  EXPECT_EQ(it.g, (std::vector<double>{1.0 + 2e-12, 3.0}));

  for (int k = 1; k <= 9; ++k) {
    const std::vector<double> g_new{it.g[0] + k, it.g[1]};
    engine.accept(it, 1.0, d, it.f, g_new);  // s·y = k
  }
  ASSERT_EQ(engine.n_pairs(), 8u);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(engine.pair(k).y[0], static_cast<double>(k + 2), 1e-9);
    EXPECT_NEAR(engine.pair(k).rho, 1.0 / static_cast<double>(k + 2), 1e-9);
  }
  EXPECT_EQ(it.x[0], 9.5);

  engine.clear_memory();
  EXPECT_EQ(engine.n_pairs(), 0u);
  EXPECT_EQ(engine.direction(std::vector<double>{2.0, -1.0}), (std::vector<double>{-2.0, 1.0}));
  EXPECT_PANIC(engine.pair(0), "index out of range: the len is 0 but the index is 0");
}

// The two-loop recursion satisfies the secant equation of the newest pair: H y = s.
TEST(WarmLbfgs, DirectionMeetsTheNewestSecantEquation) {
  WarmLbfgs engine;
  orvek::Rng rng(17);
  Iterate it{std::vector<double>(4, 0.0), 0.0, std::vector<double>(4, 0.0)};
  for (int k = 0; k < 11; ++k) {
    std::vector<double> d(4), g_new(4);
    for (std::size_t i = 0; i < 4; ++i) {
      d[i] = orvek::uniform01(rng) - 0.5;
      // A positive definite diagonal Hessian makes every pair's s·y positive.
      g_new[i] = it.g[i] + (1.0 + static_cast<double>(i)) * d[i];
    }
    engine.accept(it, 1.0, d, 0.0, g_new);
    const auto& newest = engine.pair(engine.n_pairs() - 1);
    const auto h_y = engine.direction(newest.y);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(-h_y[i], newest.s[i], 1e-12);
  }
  EXPECT_EQ(engine.n_pairs(), 8u);
}

// With a gradient tolerance far below the gradient's scale, d·g = -|g|^2 underflows to -0, which
// is not a descent direction: each such iteration empties the memory and evaluates nothing.
TEST(WarmLbfgs, NonDescentDirectionCostsAnIterationWithoutEvaluation) {
  WarmLbfgs engine;
  engine.grad_tol = 1e-300;
  Recorded f{[](std::span<const double>) { return 7.0; },
             [](std::span<const double> x) { return std::vector<double>(x.size(), 1e-200); }};
  QuenchWatch watch;
  watch.short_quench = true;
  watch.shadow = true;
  watch.predictor.min_len = 4;
  watch.predictor.z = 2.0;
  watch.reference = 0.0;
  Ledger ledger(100);
  const std::vector<double> x{1.0, 2.0};
  const auto [m, e] = engine.minimize_watched(x, 3, ledger, f, watch);
  EXPECT_EQ(m, x);
  EXPECT_EQ(e, 7.0);
  EXPECT_EQ(ledger.spent, 1u);
  EXPECT_EQ(watch.predictor.trace, (std::vector<double>{7.0, 7.0, 7.0}));
  EXPECT_FALSE(watch.forecast);
}

TEST(WarmLbfgs, WatchStopsOrRecordsOnlyShortQuenches) {
  const std::vector<double> x{1.5, -1.0, 0.7};
  auto run = [&](bool short_quench, bool shadow, bool stop) {
    WarmLbfgs engine;
    auto f = quartic();
    QuenchWatch watch;
    watch.short_quench = short_quench;
    watch.shadow = shadow;
    watch.stop = stop;
    watch.predictor.min_len = 4;
    watch.predictor.z = 2.0;
    watch.reference = -1.0;  // the quartic never goes below 0: every forecast says give up
    Ledger ledger(1000);
    auto r = engine.minimize_watched(x, 25, ledger, f, watch);
    return std::make_tuple(r.first, r.second, ledger.spent, watch);
  };
  const auto [m_off, e_off, spent_off, w_off] = run(true, false, false);
  EXPECT_TRUE(w_off.predictor.trace.empty());
  EXPECT_FALSE(w_off.stopped);

  const auto [m_stop, e_stop, spent_stop, w_stop] = run(true, false, true);
  EXPECT_TRUE(w_stop.stopped);
  EXPECT_GE(w_stop.predictor.trace.size(), 4u);
  EXPECT_EQ(e_stop, w_stop.predictor.trace.back());
  EXPECT_LT(spent_stop, spent_off);

  const auto [m_shadow, e_shadow, spent_shadow, w_shadow] = run(true, true, true);
  EXPECT_FALSE(w_shadow.stopped);
  ASSERT_TRUE(w_shadow.forecast);
  EXPECT_EQ(w_shadow.forecast->trace_len, 4u);
  EXPECT_EQ(m_shadow, m_off);  // recording a forecast changes nothing
  EXPECT_EQ(e_shadow, e_off);
  EXPECT_EQ(spent_shadow, spent_off);

  const auto [m_full, e_full, spent_full, w_full] = run(false, false, true);
  EXPECT_TRUE(w_full.predictor.trace.empty());
  EXPECT_EQ(m_full, m_off);
}

// Line searches along a direction with slope dphi0 at 0, over scripted trial values.
struct Scripted {
  std::function<std::optional<TrialPoint>(double)> phi;
  std::vector<double> alphas;
  tamsel::methods::cluster_hopping::warm_lbfgs::TrialFn fn() {
    return [this](double a) {
      alphas.push_back(a);
      return phi(a);
    };
  }
};

TEST(WarmLbfgsLineSearch, SuccessInBracketingAndByInterpolation) {
  WarmLbfgs engine;
  // phi = (a - 1)^2 - 1: the first trial is the minimiser.
  Scripted exact{[](double a) { return TrialPoint{(a - 1) * (a - 1) - 1, {0.0}, 2 * (a - 1)}; }, {}};
  const auto s1 = engine.line_search(exact.fn(), 0.0, -2.0, 1.0);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->alpha, 1.0);
  EXPECT_EQ(s1->f, -1.0);
  EXPECT_EQ(exact.alphas.size(), 1u);

  // phi = (a - 0.3)^2: a = 1 overshoots; the quadratic through 0 and 1 lands on 0.3.
  Scripted over{[](double a) { return TrialPoint{(a - 0.3) * (a - 0.3), {a}, 2 * (a - 0.3)}; }, {}};
  const auto s2 = engine.line_search(over.fn(), 0.09, -0.6, 1.0);
  ASSERT_TRUE(s2);
  EXPECT_NEAR(s2->alpha, 0.3, 1e-15);
  EXPECT_EQ(s2->g, std::vector<double>{s2->alpha});  // the gradient evaluated there, not recomputed
  EXPECT_EQ(over.alphas.size(), 2u);

  // phi = -a with slope -1 doubles a until the slope test could pass, which it never does.
  Scripted ray{[](double a) { return TrialPoint{-a, {}, -1.0}; }, {}};
  EXPECT_FALSE(engine.line_search(ray.fn(), 0.0, -1.0, 1.0));
  ASSERT_EQ(ray.alphas.size(), 20u);
  EXPECT_EQ(ray.alphas.back(), std::ldexp(1.0, 19));
}

// The strong-Wolfe curvature test, |slope| <= 0.9 |dphi0|, in both phases. From f0 = 0 with
// dphi0 = -1: the bracketing phase's first trial (alpha 1, value -0.5) or the zoom's first trial
// (alpha 1 too high at +1, so the quadratic lands on 0.25, value -0.2) has the case's slope; a
// trial that passes is taken, one that fails leads to another point (value -0.6, slope 0).
struct CurvatureCase {
  const char* name;
  bool zoom;
  double slope;  // at the probed trial
  bool taken;
};

class CurvatureTest : public ::testing::TestWithParam<CurvatureCase> {};

void PrintTo(const CurvatureCase& c, std::ostream* os) { *os << c.name; }

TEST_P(CurvatureTest, ProbedTrialIsTakenOnlyWithinTheSlopeBound) {
  const CurvatureCase c = GetParam();
  const double probe = c.zoom ? 0.25 : 1.0;
  WarmLbfgs engine;
  Scripted script{[&](double a) {
                    if (a == probe) return TrialPoint{c.zoom ? -0.2 : -0.5, {a}, c.slope};
                    if (a == 1.0) return TrialPoint{1.0, {a}, 5.0};
                    return TrialPoint{-0.6, {a}, 0.0};
                  },
                  {}};
  const auto step = engine.line_search(script.fn(), 0.0, -1.0, 1.0);
  ASSERT_TRUE(step);
  ASSERT_GE(script.alphas.size(), c.zoom ? 2u : 1u);
  EXPECT_EQ(script.alphas[c.zoom ? 1 : 0], probe);
  EXPECT_EQ(step->alpha == probe, c.taken);
  EXPECT_EQ(script.alphas.size(), (c.zoom ? 2u : 1u) + (c.taken ? 0u : 1u));
}

INSTANTIATE_TEST_SUITE_P(
    WarmLbfgsLineSearch, CurvatureTest,
    ::testing::Values(CurvatureCase{"bracket_steep_descent", false, -0.91, false},
                      CurvatureCase{"bracket_at_the_bound", false, -0.9, true},
                      CurvatureCase{"bracket_rising_at_the_bound", false, 0.9, true},
                      CurvatureCase{"bracket_rising_steeply", false, 0.91, false},
                      CurvatureCase{"zoom_steep_descent", true, -0.91, false},
                      CurvatureCase{"zoom_at_the_bound", true, -0.9, true},
                      CurvatureCase{"zoom_rising_at_the_bound", true, 0.9, true},
                      CurvatureCase{"zoom_rising_steeply", true, 0.91, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The sufficient decrease asks f <= f0 + 1e-4 alpha dphi0: from f0 = 0 with dphi0 = -1 a first
// trial at -1.1e-4 (slope 0) is taken; one at -0.9e-4 is too high and the zoom moves on.
TEST(WarmLbfgsLineSearch, SufficientDecreaseIsATenThousandthOfTheSlope) {
  for (const double v : {-1.1e-4, -0.9e-4}) {
    WarmLbfgs engine;
    Scripted script{[&](double a) { return TrialPoint{a == 1.0 ? v : -0.6 * a, {a}, 0.0}; }, {}};
    const auto step = engine.line_search(script.fn(), 0.0, -1.0, 1.0);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->alpha == 1.0, v < -1e-4) << v;
  }
}

struct ZoomCase {
  const char* name;
  double alpha;
  std::size_t evaluations;
};

class ZoomLimit : public ::testing::TestWithParam<ZoomCase> {};

void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

// Every trial point is infinite, so the bracket halves each time: from [0, 1] it stays wider than
// 1e-14 until the 40-evaluation limit; from [0, 1e-3] it falls below 1e-14 after 37 halvings.
TEST_P(ZoomLimit, Fails) {
  WarmLbfgs engine;
  Scripted wall{[](double) { return TrialPoint{kInf, {}, 0.0}; }, {}};
  EXPECT_FALSE(engine.line_search(wall.fn(), 1.0, -1.0, GetParam().alpha));
  EXPECT_EQ(wall.alphas.size(), GetParam().evaluations);
}

INSTANTIATE_TEST_SUITE_P(WarmLbfgsLineSearch, ZoomLimit,
                         ::testing::Values(ZoomCase{"evaluation_limit", 1.0, 40},
                                           ZoomCase{"narrow_bracket", 1e-3, 38}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WarmLbfgsLineSearch, RefusedAndNanTrials) {
  WarmLbfgs engine;
  Scripted refused{[](double) -> std::optional<TrialPoint> { return std::nullopt; }, {}};
  EXPECT_FALSE(engine.line_search(refused.fn(), 0.0, -1.0, 1.0));
  EXPECT_EQ(refused.alphas.size(), 1u);

  // A NaN value with a flat slope would pass every test that compares with NaN; it narrows the
  // bracket instead, like +inf, and the search settles on a finite point.
  Scripted hole{[](double a) {
                  if (a > 0.5) return TrialPoint{kNan, {}, 0.0};
                  return TrialPoint{(a - 0.3) * (a - 0.3), {}, 2 * (a - 0.3)};
                },
                {}};
  const auto s = engine.line_search(hole.fn(), 0.09, -0.6, 1.0);
  ASSERT_TRUE(s);
  EXPECT_LE(s->alpha, 0.5);
  EXPECT_TRUE(std::isfinite(s->f));

  // The same with a NaN start value: it ranks as +inf, so any finite point is a decrease.
  Scripted from_nan{[](double a) { return TrialPoint{(a - 0.3) * (a - 0.3), {}, 2 * (a - 0.3)}; }, {}};
  const auto t = engine.line_search(from_nan.fn(), kNan, -0.6, 0.3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->alpha, 0.3);
}

TEST(WarmLbfgs, GradientOfTheWrongLengthPanics) {
  WarmLbfgs engine;
  QuenchWatch watch;
  Recorded f{[](std::span<const double>) { return 1.0; },
             [](std::span<const double>) { return std::vector<double>{1.0}; }};
  Ledger ledger(10);
  EXPECT_PANIC(engine.minimize_watched(std::vector<double>{1.0, 2.0}, 5, ledger, f, watch),
               "gradient length must match the state length\n  left: 1\n right: 2");
}

// A state with a coordinate that is not finite is refused without a call, its unit charged: a
// quench from it ends at once at +inf, unconfirmed, and a gradient request at it answers nothing.
TEST(WarmLbfgs, CallbacksNeverEvaluateAStateThatIsNotFinite) {
  for (const std::vector<double>& x : {std::vector<double>{kNan, 1.0}, {1.0, kInf}, {-kInf, 0.0}}) {
    WarmLbfgs engine;
    auto f = bowl({1.0, 2.0});
    cs::QuenchCounters counters;
    const auto quench = cs::quench_callback(engine, f, cs::QuenchSettings::from(Config::for_cluster(2)), counters);
    const auto gradient = cs::gradient_callback(f);
    Ledger ledger(10);
    const auto q = quench(ledger, x, 200);
    EXPECT_EQ(q.energy, kInf);
    EXPECT_EQ(q.minimum.size(), 2u);
    EXPECT_EQ(ledger.spent, 2u);  // the start and the closing check
    EXPECT_EQ(counters.quenches_unconfirmed, 1u);
    EXPECT_FALSE(gradient(ledger, x));
    EXPECT_EQ(ledger.spent, 3u);
    EXPECT_TRUE(f.points.empty());
    EXPECT_TRUE(f.grad_points.empty());
  }
}

// Through the quench callback: the memory is emptied before every quench, so the same start gives
// the same quench however many came before, and the counters add up to the units spent.
TEST(WarmLbfgs, QuenchCallbackRepeatsAndCharges) {
  WarmLbfgs engine;
  LennardJones f;
  cs::QuenchCounters counters;
  const auto settings = cs::QuenchSettings::from(Config::recommended(6));
  auto quench = cs::quench_callback(engine, f, settings, counters);
  Ledger ledger(100000);
  const auto x = lj_start(6, 9);
  const auto first = quench(ledger, x, settings.short_quench_iters);
  const auto other = quench(ledger, lj_start(6, 10), 200);
  EXPECT_GT(engine.n_pairs(), 0u);
  const auto again = quench(ledger, x, settings.short_quench_iters);
  EXPECT_EQ(first.minimum, again.minimum);
  EXPECT_EQ(first.energy, again.energy);
  EXPECT_LT(other.energy, 0.0);
  EXPECT_EQ(counters.quenches_converged + counters.quenches_unconfirmed, 3u);
  EXPECT_EQ(counters.short_quenches, 2u);
  EXPECT_EQ(counters.short_quench_units + counters.full_quench_units + counters.gradient_checks, ledger.spent);
}

}  // namespace
