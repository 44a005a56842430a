#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "methods/cluster_hopping/quench_callbacks.hpp"
#include "test_util.hpp"

namespace {

namespace cs = tamsel::methods::cluster_hopping::quench_callbacks;
using tamsel::methods::cluster_hopping::Ledger;
using tamsel::methods::cluster_hopping::quench_is_sane;
using tamsel::methods::cluster_hopping::random_cluster_in_radius;
using tamsel::methods::cluster_hopping::config::Config;
using tamsel::methods::cluster_hopping::warm_lbfgs::QuenchWatch;

constexpr double kInf = std::numeric_limits<double>::infinity();

// offset + sum_i x_i^2, with counted calls; `fixed_grad` replaces the gradient when set.
struct Bowl {
  double offset = 0.0;
  std::optional<std::vector<double>> fixed_grad;
  mutable std::size_t n_evals = 0;
  mutable std::size_t n_grads = 0;
  orvek::Bounds box{std::vector<double>(6, -10.0), std::vector<double>(6, 10.0), 0.0};

  const orvek::Bounds& bounds() const { return box; }
  double eval(std::span<const double> x) const {
    ++n_evals;
    double s = offset;
    for (double v : x) s += v * v;
    return s;
  }
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    if (fixed_grad) return *fixed_grad;
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * x[i];
    return g;
  }
};

// A charged steepest-descent engine with a fixed step that follows the engine's contract: every
// value-and-gradient is charged first, a refused first unit gives (x0, +inf), the watch is
// consulted at the start of every iteration of a short quench.
struct DescentEngine {
  double step = 0.15;
  std::size_t clears = 0;

  void clear_memory() { ++clears; }

  std::pair<std::vector<double>, double> minimize_watched(std::span<const double> x0, std::uint64_t limit,
                                                          Ledger& ledger, const Bowl& f, QuenchWatch& watch) {
    std::vector<double> x(x0.begin(), x0.end());
    if (!ledger.try_charge()) return {x, kInf};
    auto [e, g] = orvek::value_and_gradient(f, x);
    if (limit == 0) return {std::move(x), e};
    for (std::uint64_t it = 0;; ) {
      if (watch.short_quench && watch.observe(e)) return {std::move(x), e};
      double m = 0.0;
      for (double v : g) m = std::fmax(m, std::fabs(v));
      if (1e-6 > m) return {std::move(x), e};
      ++it;
      std::vector<double> trial(x);
      for (std::size_t i = 0; i < x.size(); ++i) trial[i] -= step * g[i];
      if (!ledger.try_charge()) return {std::move(x), e};
      std::tie(e, g) = orvek::value_and_gradient(f, trial);
      x = std::move(trial);
      if (it >= limit) return {std::move(x), e};
    }
  }
};

struct Fixture {
  Bowl f;
  DescentEngine engine;
  cs::QuenchCounters counters;
  cs::QuenchSettings settings = cs::QuenchSettings::from(Config::recommended(2));
};

TEST(ClusterLedger, ChargesUntilSpent) {
  Ledger ledger(2);
  EXPECT_EQ(ledger.remaining(), 2u);
  EXPECT_TRUE(ledger.try_charge());
  EXPECT_TRUE(ledger.try_charge());
  EXPECT_FALSE(ledger.try_charge());
  EXPECT_EQ(ledger.spent, 2u);
  EXPECT_EQ(ledger.remaining(), 0u);
  EXPECT_EQ(ledger.best, kInf);
  EXPECT_FALSE(ledger.best_state);

  Ledger odd(1);
  odd.spent = 5;
  EXPECT_EQ(odd.remaining(), 0u);
  EXPECT_FALSE(odd.try_charge());
  EXPECT_EQ(odd.spent, 5u);
}

TEST(ClusterQuench, BudgetOneAllowsOneEvaluation) {
  Fixture fx;
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  auto gradient = cs::gradient_callback(fx.f);
  Ledger ledger(1);
  const std::vector<double> x{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

  const auto first = quench(ledger, x, 200);
  EXPECT_EQ(first.energy, 2.0);
  EXPECT_EQ(first.minimum, x);
  EXPECT_EQ(ledger.spent, 1u);
  EXPECT_FALSE(gradient(ledger, x));
  const auto second = quench(ledger, x, 25);
  EXPECT_EQ(second.energy, kInf);
  EXPECT_EQ(second.minimum, x);
  EXPECT_EQ(ledger.spent, 1u);
  EXPECT_EQ(fx.f.n_evals, 1u);
  EXPECT_EQ(fx.f.n_grads, 1u);

  EXPECT_EQ(fx.counters.quenches_unconfirmed, 2u);
  EXPECT_EQ(fx.counters.quenches_converged, 0u);
  EXPECT_EQ(fx.counters.gradient_checks, 0u);
  EXPECT_EQ(fx.counters.full_quench_units, 1u);
  EXPECT_EQ(fx.counters.short_quench_units, 0u);
  EXPECT_EQ(fx.counters.short_quenches, 1u);
  EXPECT_EQ(fx.engine.clears, 2u);
}

TEST(ClusterQuench, LimitZeroChargesEnergyAndCheckAndCountsAsShort) {
  Fixture fx;
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  Ledger ledger(10);
  const auto r = quench(ledger, std::vector<double>{0.0, 0.0, 0.0}, 0);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(ledger.spent, 2u);
  EXPECT_EQ(fx.counters.short_quenches, 1u);
  EXPECT_EQ(fx.counters.short_quench_units, 1u);
  EXPECT_EQ(fx.counters.gradient_checks, 1u);
  EXPECT_EQ(fx.counters.quenches_converged, 1u);
}

TEST(ClusterQuench, FullQuenchConvergesAndWatchCountersStayZero) {
  Fixture fx;
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  Ledger ledger(1000);
  ledger.best = -5.0;
  const std::vector<double> x{1.0, -2.0, 0.5};
  std::size_t calls = 0;
  for (std::uint64_t limit : {200u, 25u, 3u, 200u}) {
    const auto r = quench(ledger, x, limit);
    ++calls;
    EXPECT_EQ(r.minimum.size(), x.size());
  }
  EXPECT_EQ(fx.counters.quenches_converged + fx.counters.quenches_unconfirmed, calls);
  // 0.7^25 contracts the gradient below the tolerance; three steps do not.
  EXPECT_EQ(fx.counters.quenches_converged, 3u);
  EXPECT_EQ(fx.counters.forecasts, 0u);
  EXPECT_EQ(fx.counters.forecast_trace_sum, 0u);
  EXPECT_EQ(fx.counters.forecast_error_sum, 0.0);
  EXPECT_EQ(fx.counters.short_trace_sum, 0u);
  EXPECT_EQ(fx.counters.gradient_checks, calls);
  EXPECT_EQ(fx.counters.short_quench_units + fx.counters.full_quench_units + fx.counters.gradient_checks,
            ledger.spent);
  EXPECT_EQ(fx.f.n_grads, ledger.spent);  // every unit computes one gradient
}

struct ToleranceCase {
  const char* name;
  std::vector<double> gradient;
  bool converged;
};

void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class ClosingCheck : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(ClosingCheck, ConvergedOnlyStrictlyBelowTolerance) {
  Fixture fx;
  fx.f.fixed_grad = GetParam().gradient;
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  Ledger ledger(5);
  quench(ledger, std::vector<double>{0.0, 0.0}, 0);
  EXPECT_EQ(fx.counters.quenches_converged, GetParam().converged ? 1u : 0u);
  EXPECT_EQ(fx.counters.quenches_unconfirmed, GetParam().converged ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Tolerance, ClosingCheck,
    ::testing::Values(ToleranceCase{"at_tolerance", {0.001, 0.0}, false},
                      ToleranceCase{"negative_at_tolerance", {0.0, -0.001}, false},
                      ToleranceCase{"below", {0.000999, -0.0005}, true},
                      ToleranceCase{"nan_not_computed", {std::nan(""), 0.0005}, false},
                      ToleranceCase{"all_nan", {std::nan(""), std::nan("")}, false},
                      ToleranceCase{"empty", {}, true}, ToleranceCase{"infinite", {kInf, 0.0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The descent contracts x by 0.7 per step, so the energy above the offset decays geometrically and
// the predictor fits it exactly: the asymptote is the offset.
TEST(ClusterQuench, ShadowWatchRecordsTheFirstForecastAndGoesOn) {
  Fixture fx;
  fx.f.offset = 10.0;
  fx.settings.quench_watch_shadow = true;
  fx.settings.quench_watch = true;  // the shadow mode wins
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  Ledger ledger(1000);
  ledger.best = 0.0;
  const auto r = quench(ledger, std::vector<double>{1.0, 2.0, -1.0}, 25);
  EXPECT_EQ(fx.counters.forecasts, 1u);
  EXPECT_EQ(fx.counters.forecast_trace_sum, 4u);
  EXPECT_NEAR(fx.counters.forecast_error_sum, std::fabs(10.0 - r.energy), 1e-9);
  EXPECT_EQ(fx.counters.short_trace_sum, 25u);  // one energy at the start of each iteration
  EXPECT_EQ(fx.counters.gradient_checks, 1u);
  EXPECT_EQ(fx.counters.short_quench_units + 1, ledger.spent);
}

TEST(ClusterQuench, StoppingWatchReportsTheAsymptoteAboveTheReference) {
  Fixture fx;
  fx.f.offset = 10.0;
  fx.settings.quench_watch = true;
  auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
  Ledger ledger(1000);
  ledger.best = 0.0;
  const std::vector<double> x{1.0, 2.0, -1.0};
  const auto r = quench(ledger, x, 25);
  EXPECT_NEAR(r.energy, 10.0, 1e-9);
  EXPECT_GE(r.energy, ledger.best + 0.001);
  EXPECT_EQ(ledger.spent, 4u);  // four energies made the trace that stopped it; no closing check
  EXPECT_EQ(fx.counters.quenches_unconfirmed, 1u);
  EXPECT_EQ(fx.counters.gradient_checks, 0u);
  EXPECT_EQ(fx.counters.forecasts, 0u);
  EXPECT_EQ(fx.counters.short_trace_sum, 4u);
  // The state is the iterate it stopped at: x contracted three times.
  EXPECT_NEAR(r.minimum[1], 2.0 * 0.7 * 0.7 * 0.7, 1e-12);

  // Without a best to beat the watch never stops a quench.
  Ledger fresh(1000);
  quench(fresh, x, 25);
  EXPECT_EQ(fx.counters.gradient_checks, 1u);

  // A full quench is never watched.
  const std::uint64_t stopped_before = fx.counters.quenches_unconfirmed;
  quench(ledger, x, 200);
  EXPECT_EQ(fx.counters.quenches_unconfirmed, stopped_before);
}

TEST(ClusterQuench, GradientCallbackChargesOneUnit) {
  Bowl f;
  auto gradient = cs::gradient_callback(f);
  Ledger ledger(1);
  const auto g = gradient(ledger, std::vector<double>{1.0, -3.0});
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<double>{2.0, -6.0}));
  EXPECT_EQ(ledger.spent, 1u);
  EXPECT_FALSE(gradient(ledger, std::vector<double>{1.0, -3.0}));
  EXPECT_EQ(f.n_grads, 1u);
  EXPECT_EQ(f.n_evals, 0u);
}

TEST(ClusterQuench, SameSeedSameStartAndEvaluations) {
  auto run = [] {
    Fixture fx;
    auto quench = cs::quench_callback(fx.engine, fx.f, fx.settings, fx.counters);
    orvek::Rng rng(42);
    const Config c = Config::for_cluster(6);
    const auto start = random_cluster_in_radius(c.n_points, rng, c.start_radius, c.start_min_dist);
    Ledger ledger(50);
    const auto r = quench(ledger, start, c.quench_iters);
    return std::make_tuple(start, r.energy, r.minimum, ledger.spent, fx.counters.quenches_converged);
  };
  EXPECT_EQ(run(), run());
}

TEST(StartCluster, PointsLieInsideTheBallAndApart) {
  orvek::Rng rng(7);
  const auto x = random_cluster_in_radius(13, rng, 2.0, 0.85);
  ASSERT_EQ(x.size(), 39u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_LE(std::hypot(x[3 * i], x[3 * i + 1], x[3 * i + 2]), 2.0);
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_GE(std::hypot(x[3 * i] - x[3 * j], x[3 * i + 1] - x[3 * j + 1], x[3 * i + 2] - x[3 * j + 2]),
                0.85);
  }
}

TEST(StartCluster, FirstPointFollowsTheDrawOrder) {
  orvek::Rng rng(3);
  const auto x = random_cluster_in_radius(1, rng, 1.5, 0.85);
  orvek::Rng replay(3);
  double u[7];
  for (double& v : u) v = static_cast<double>(replay.next_u64() >> 11) * 0x1.0p-53;
  const double pi2 = 6.283185307179586;
  double z[3];
  for (int k = 0; k < 3; ++k) z[k] = std::sqrt(-2.0 * std::log(std::fmax(u[2 * k], 1e-12))) * std::cos(pi2 * u[2 * k + 1]);
  const double norm = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
  const double r = 1.5 * std::cbrt(u[6]);
  ASSERT_EQ(x.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(x[k], r * (z[k] / norm));
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(StartCluster, EmptyAndExhaustedRequests) {
  orvek::Rng rng(9);
  EXPECT_TRUE(random_cluster_in_radius(0, rng, 1.0, 0.85).empty());
  EXPECT_EQ(rng.next_u64(), orvek::Rng(9).next_u64());  // nothing drawn

  // Two points 10 apart cannot fit in a ball of radius 1: one point after 20000 attempts.
  orvek::Rng crowded(11);
  const auto x = random_cluster_in_radius(3, crowded, 1.0, 10.0);
  EXPECT_EQ(x.size(), 3u);
  orvek::Rng replay(11);
  for (int i = 0; i < 20000 * 7; ++i) replay.next_u64();
  EXPECT_EQ(crowded.next_u64(), replay.next_u64());

  // A NaN least distance rejects every candidate after the first.
  orvek::Rng nan_rng(5);
  EXPECT_EQ(random_cluster_in_radius(4, nan_rng, 1.0, std::nan("")).size(), 3u);

  // A huge request stops at the attempt limit.
  orvek::Rng huge(1);
  EXPECT_LE(random_cluster_in_radius(std::uint64_t{1} << 62, huge, 50.0, 0.0).size(), 3u * 20000u);
}

struct SaneCase {
  const char* name;
  bool species;
  std::vector<double> x;
  double energy;
  bool sane;
};

class SanityTest : public ::testing::TestWithParam<SaneCase> {};

void PrintTo(const SaneCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SanityTest, Table) {
  const SaneCase& c = GetParam();
  EXPECT_EQ(quench_is_sane(c.species, c.x, c.energy), c.sane);
}

const double kNan = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    QuenchIsSane, SanityTest,
    ::testing::Values(SaneCase{"coincident_without_species", false, {1, 1, 1, 1, 1, 1}, -1.0, true},
                      SaneCase{"coincident_with_species", true, {1, 1, 1, 1, 1, 1}, -1.0, false},
                      SaneCase{"below_threshold", true, {0, 0, 0, 0.34, 0, 0}, -1.0, false},
                      SaneCase{"at_threshold", true, {0, 0, 0, 0.35, 0, 0}, -1.0, true},
                      SaneCase{"third_pair_close", true, {0, 0, 0, 1, 0, 0, 1.2, 0, 0}, -1.0, false},
                      SaneCase{"single_point", true, {0.5, 0.5, 0.5}, 3.0, true},
                      SaneCase{"trailing_value", true, {0.5, 0.5, 0.5, 9.0}, 3.0, true},
                      SaneCase{"nan_energy", false, {0, 0, 0}, kNan, false},
                      SaneCase{"inf_energy", false, {0, 0, 0}, kInf, false},
                      SaneCase{"minus_inf_energy", false, {0, 0, 0}, -kInf, false},
                      SaneCase{"nan_coordinate", false, {0, kNan, 0}, 1.0, false},
                      SaneCase{"inf_coordinate", true, {0, 0, 0, 0, kInf, 0}, 1.0, false},
                      SaneCase{"empty_state", false, {}, 0.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
