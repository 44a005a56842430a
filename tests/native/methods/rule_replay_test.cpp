// Draws and schedules the drivers promise, replayed from their written rules on a second generator
// seeded like the driver's: which members a differential-evolution trial is built from (also where
// their difference leaves the doubles), the index at which each annealing search asks its cooling
// law for a temperature, and where the preconditioned GLE run applies a scale far from 1. Each
// replay is written from the rule, with only the platform's variates and the core's services
// (Halton designs, the additive surrogate, the GLE thermostat, the gamma function) taken from the
// code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "additive.hpp"
#include "base/rng.hpp"
#include "engine/history.hpp"
#include "engine/movekernel.hpp"
#include "gle.hpp"
#include "methods/additive_independence.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/parallel_tempering.hpp"
#include "pointset.hpp"
#include "sa_fixtures.hpp"
#include "test_objectives.hpp"

namespace {

using test_objectives::FnGradient;
using test_objectives::FnObjective;
using test_objectives::bumpy;
using test_objectives::bumpy_grad;
using V = std::vector<double>;

V clamp_into(V x, const orvek::Bounds& box) {
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::fmin(std::fmax(x[j], box.low[j]), box.high[j]);
  return x;
}

// Every recorded call equals the replay's, bit for bit, and there are as many.
void expect_same_calls(const std::vector<V>& got, const std::vector<V>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(sa_test::same_bits(got[i], want[i])) << "call " << i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Differential-evolution scout: for target t, r1 and r2 are uniform over the other members (an
// integer in [0, NP - 1), plus one from t on), r2 redrawn while it equals r1; every generation and
// every target, replacements taking effect at once. The mutant is best + F (x_r1 - x_r2); on a
// box of +-1.7e308, where the difference of two members leaves the doubles, it is that same sum
// formed at a quarter of the scale (exact for these operands), the largest double of its sign
// where the sum itself lies beyond them.

namespace {
// A bowl over a box reaching the top of the doubles, finite everywhere on it.
double edge_bowl(const V& x) {
  double s = 0.0;
  for (double c : x) s += (c * 0x1p-1000) * (c * 0x1p-1000);
  return s;
}
}  // namespace

class ScoutReplay : public ::testing::TestWithParam<bool> {};  // the box reaches the doubles' top

TEST_P(ScoutReplay, TrialsAreBuiltFromMembersOtherThanTheTarget) {
  const bool edge = GetParam();
  // At the edge two axes hold differences beyond the doubles and one does not.
  const orvek::Bounds box = edge ? orvek::Bounds(V{-1.7e308, -1.7e308, -2.0},
                                                 V{1.7e308, 1.7e308, 1.0}, 0.0)
                                 : orvek::Bounds(V{-1.0, 0.0, -2.0}, V{2.0, 0.5, 1.0}, 0.0);
  const auto energy = edge ? edge_bowl : bumpy;
  const std::size_t np = 5, dims = 3;
  const std::uint64_t seed = 4242, max_evals = np + 14 * np + 3;  // the last generation stops early
  const double w_min = 0.4, w_span = 0.5, cr = 0.6;
  FnObjective f(box, energy);
  const auto r = tamsel::methods::local_polish::qmc_best1bin_scout(f, max_evals, seed, np, w_min, w_span, cr);

  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(box, np, orvek::halton_skip(seed), seed);
  std::vector<V> pop(np), calls;
  V values(np), best;
  double best_val = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < np; ++i) {
    pop[i] = clamp_into(V(design.row(i).begin(), design.row(i).end()), box);
    calls.push_back(pop[i]);
    values[i] = energy(pop[i]);
    if (i == 0) best = pop[0];
    if (values[i] < best_val) {
      best_val = values[i];
      best = pop[i];
    }
  }
  orvek::Rng g(seed);
  std::vector<std::set<std::size_t>> partners(np);
  std::size_t beyond = 0;  // trial coordinates whose difference left the doubles
  while (calls.size() < max_evals) {
    const double weight = orvek::uniform01(g) * w_span + w_min;
    for (std::size_t t = 0; t < np && calls.size() < max_evals; ++t) {
      auto other = [&] {
        const std::size_t k = orvek::uniform_below(g, np - 1);
        return k >= t ? k + 1 : k;
      };
      const std::size_t r1 = other();
      std::size_t r2 = other();
      while (r2 == r1) r2 = other();
      partners[t].insert({r1, r2});
      const std::size_t jrand = orvek::uniform_below(g, dims);
      V trial = pop[t];
      for (std::size_t k = 0; k < dims; ++k) {
        if (k != jrand && orvek::uniform01(g) >= cr) continue;
        trial[k] = (pop[r1][k] - pop[r2][k]) * weight + best[k];
        if (!std::isfinite(trial[k])) {
          ++beyond;
          const double quarter = (pop[r1][k] * 0.25 - pop[r2][k] * 0.25) * weight + best[k] * 0.25;
          trial[k] = std::isfinite(quarter * 4.0)
                         ? quarter * 4.0
                         : std::copysign(std::numeric_limits<double>::max(), quarter);
        }
      }
      trial = clamp_into(trial, box);
      calls.push_back(trial);
      const double v = energy(trial);
      if (v < values[t]) {
        pop[t] = trial;
        values[t] = v;
        if (v < best_val) {
          best_val = v;
          best = trial;
        }
      }
    }
  }
  expect_same_calls(f.calls, calls);
  EXPECT_EQ(r.best_pos, best);
  EXPECT_EQ(r.best_val, best_val);
  // The run was long enough for every target to draw on every other member, and only on those.
  for (std::size_t t = 0; t < np; ++t) {
    EXPECT_EQ(partners[t].size(), np - 1) << "target " << t;
    EXPECT_EQ(partners[t].count(t), 0u);
  }
  EXPECT_EQ(beyond > 0, edge) << beyond;
}

INSTANTIATE_TEST_SUITE_P(Boxes, ScoutReplay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EdgeOfTheDoubles" : "Plain"; });

// ---------------------------------------------------------------------------------------------
// Cooling indices.

// QMC-seeded GSA: the Tsallis law is asked at the sweep index k, which advances once per complete
// pass over the chains (not per chain step), so every chain of a pass moves at the same
// temperature. Replayed through a dozen passes up to the limit where the closing poll takes over.
TEST(CoolingIndexReplay, GsaSearchCoolsOncePerPass) {
  const orvek::Bounds box(V{-1.0, 0.0}, V{2.0, 0.5}, 0.0);
  const std::uint64_t seed = 77, max_evals = 60, n_chains = 3;
  const double t_init = 1.0, q_v = 2.62, q_a = 1.7;
  FnObjective f(box, bumpy);
  (void)tamsel::methods::local_polish::qmc_gsa_global_search(f, max_evals, seed, n_chains, t_init, q_v, q_a);

  const std::size_t dims = 2;
  const std::uint64_t limit = max_evals - max_evals / (dims + 1);  // 40: the poll keeps the rest
  auto unit_clamp = [](double u) { return u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u); };
  auto temperature = [&](std::uint64_t k) {  // the Tsallis law, power branch
    if (k == 0) return t_init;
    const double a = q_v + (-1.0);
    return ((std::exp2(a) + (-1.0)) * t_init) / (std::pow(static_cast<double>(k) + 1.0, a) + (-1.0));
  };
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(box, n_chains, orvek::halton_skip(seed), seed);
  std::vector<V> unit(n_chains), calls;
  V values(n_chains);
  for (std::size_t i = 0; i < n_chains; ++i) {
    const V x = clamp_into(V(design.row(i).begin(), design.row(i).end()), box);
    calls.push_back(x);
    values[i] = bumpy(x);
    unit[i].resize(dims);
    for (std::size_t j = 0; j < dims; ++j)
      unit[i][j] = unit_clamp((x[j] - box.low[j]) / (box.high[j] - box.low[j]));
  }
  orvek::Rng g(seed);
  std::uint64_t passes = 0;
  for (std::uint64_t k = 0; calls.size() < limit; ++k, ++passes) {
    const double temp = temperature(k);
    // The visiting scale at this temperature.
    const double a = q_v + (-1.0);
    const double big_a = (std::pow(a, 4.0 - q_v) * 1.7724538509055159) / (std::exp2((2.0 - q_v) / a) * (3.0 - q_v));
    const double gam = tamsel::movekernel::gamma_fn(1.0 / a + (-0.5));
    const double sigma = std::pow((std::pow(temp, 1.0 / a) * big_a) / gam, a / (3.0 - q_v));
    const double e = a / (3.0 - q_v);
    for (std::size_t i = 0; i < n_chains && calls.size() < limit; ++i) {
      V t(dims), x(dims);
      for (std::size_t j = 0; j < dims; ++j) {
        const double z1 = orvek::standard_normal(g);
        const double z2 = orvek::standard_normal(g);
        double d = (z1 * sigma) / std::pow(std::fabs(z2), e);
        if (d > 1e8)
          d = 1e8 * orvek::uniform01(g);
        else if (d < -1e8)
          d = -1e8 * orvek::uniform01(g);
        t[j] = unit_clamp(unit[i][j] + d);
        x[j] = (box.high[j] - box.low[j]) * t[j] + box.low[j];
      }
      calls.push_back(x);
      const double v = bumpy(x);
      const double delta = v - values[i];
      double p = 1.0;
      if (delta > 0.0) {
        const double b = (delta * (q_a + (-1.0))) / temp + 1.0;
        p = b > 0.0 ? std::pow(b, 1.0 / (1.0 - q_a)) : 0.0;
      }
      if (orvek::uniform01(g) < p) {
        unit[i] = t;
        values[i] = v;
      }
    }
  }
  ASSERT_GE(passes, 12u);
  expect_same_calls(std::vector<V>(f.calls.begin(), f.calls.begin() + static_cast<long>(limit)), calls);
}

// Parallel tempering: every replica steps at the epoch index, whatever the sweep or the slot; the
// ladder prices only the exchanges.
TEST(CoolingIndexReplay, ParallelTemperingStepsAtTheEpochIndex) {
  struct IndexRecorder {
    std::shared_ptr<std::vector<std::uint64_t>> seen = std::make_shared<std::vector<std::uint64_t>>();
    tamsel::history::State initial_state(orvek::Rng&) const { return tamsel::history::State(V{0.0}, 1.0); }
    bool step(tamsel::history::State&, std::uint64_t k, orvek::Rng&) const {
      seen->push_back(k);
      return false;
    }
  };
  const IndexRecorder recorder;
  const tamsel::methods::parallel_tempering::ParallelTemperingSampler<IndexRecorder> pt{
      recorder, {1.0, 2.0, 4.0}, 1.7, 5, 2};
  (void)pt.run(4, 9);
  std::vector<std::uint64_t> want;
  for (std::uint64_t e = 0; e < 4; ++e)
    for (int step = 0; step < 5 * 3; ++step) want.push_back(e);
  EXPECT_EQ(*recorder.seen, want);
}

// The additive sampler: epoch k runs all its proposals at T_k = ratio^(k / D) * s, its surrogate
// draws included, and its local steps at the scale c_k = (1 - k / D) * 0.8 + 0.2; a proposal that
// does not rise above the chain's value is taken without a draw. Replayed over seven epochs, on the
// rippled bowl and on the same bowl in terraces of 1/4, where many proposals tie with the chain.
TEST(CoolingIndexReplay, AdditiveSamplerCoolsOncePerEpoch) {
  const orvek::Bounds box(V{-2.0, 0.0, -1.0}, V{1.0, 3.0, 0.5}, 1e-9);
  const std::uint64_t seed = 31, max_fevals = 260, degree = 4, grid_m = 17, n_epochs = 7, n_pilot = 40;
  const double local_frac = 0.3;
  const std::function<double(const V&)> landscapes[] = {
      bumpy, [](const V& x) { return 0.25 * std::floor(4.0 * bumpy(x)); }};
  for (int terraced = 0; terraced < 2; ++terraced) {
    SCOPED_TRACE(terraced == 1 ? "terraced" : "rippled");
    const auto& fn = landscapes[terraced];
    const sa_test::CountingObjective f{box, [&](std::span<const double> x) { return fn(V(x.begin(), x.end())); }};
    (void)tamsel::methods::additive_independence::additive_independence_sa(f, max_fevals, seed, degree, grid_m,
                                                                           local_frac, n_epochs, n_pilot);

    const std::size_t d = 3, n_p = 40;  // min(max_fevals, max(max_fevals / 2, degree + 2), n_pilot)
    orvek::Rng g(seed);
    orvek::Matrix pilot(n_p, d);
    V y(n_p);
    std::vector<V> calls;
    for (std::size_t r = 0; r < n_p; ++r) {
      for (std::size_t i = 0; i < d; ++i) pilot(r, i) = box.low[i] + orvek::uniform01(g) * (box.high[i] - box.low[i]);
      calls.emplace_back(pilot.row(r).begin(), pilot.row(r).end());
      y[r] = fn(calls.back());
    }
    std::size_t b = 0;
    for (std::size_t r = 1; r < n_p; ++r)
      if (y[b] > y[r]) b = r;
    V x = calls[b];
    double f_cur = y[b];
    const auto surrogate = orvek::additive::AdditiveSurrogate::fit(pilot, y, box.clone(), degree);
    const std::uint64_t chain_budget = max_fevals - n_p, per_epoch = chain_budget / n_epochs;
    const double last = static_cast<double>(n_epochs - 1);
    const double s = std::fmax(std::fabs(f_cur), 1.0);
    const double ratio = (0.001 * s) / s;
    int ties = 0;
    for (std::uint64_t k = 0; k < n_epochs && calls.size() < max_fevals; ++k) {
      const double temp = std::pow(ratio, static_cast<double>(k) / last) * s;
      const double c = (1.0 - static_cast<double>(k) / last) * 0.8 + 0.2;
      const std::uint64_t n_k = std::min<std::uint64_t>(max_fevals - calls.size(), per_epoch);
      const auto n_loc = static_cast<std::uint64_t>(std::round(static_cast<double>(n_k) * local_frac));
      const orvek::Matrix global = surrogate.sample(n_k - n_loc, grid_m, g, temp);
      std::vector<V> list;
      for (std::size_t r = 0; r < global.rows(); ++r) list.emplace_back(global.row(r).begin(), global.row(r).end());
      for (std::uint64_t r = 0; r < n_loc; ++r) {
        V p(d);
        for (std::size_t i = 0; i < d; ++i)
          p[i] = x[i] + (orvek::standard_normal(g) * (0.1 * (box.high[i] - box.low[i]))) * c;
        list.push_back(clamp_into(p, box));
      }
      for (const V& p : list) {
        if (calls.size() >= max_fevals) break;
        calls.push_back(p);
        const double v = fn(p);
        ties += v == f_cur ? 1 : 0;
        if (v <= f_cur || std::exp(-(v - f_cur) / temp) > orvek::uniform01(g)) {
          x = p;
          f_cur = v;
        }
      }
    }
    if (terraced == 1) {
      EXPECT_GT(ties, 10);
    }
    expect_same_calls(*f.calls, calls);
  }
}

namespace {

// The GLE engine's calls replayed from its rule: the start x0 clamped into the box; the count from
// n_pre + 1; R = max_fevals - n_pre, E = min(n_epochs, R) epochs of S = floor(R / E) steps; epoch k
// rebuilds its thermostat and redraws its momenta at T_k = T0 * (0.001)^(k / D), T0 = max(|f0|, 1),
// D = max(E, 2) - 1; a step is a half kick p_j - (g_j s_j)(h / 2), a drift x_j + (p_j s_j) h clamped
// into the box, the new gradient, the second half kick and the thermostat's update.
std::vector<V> replay_gle_engine(const FnObjective& f, const FnGradient& grad, std::uint64_t seed,
                                 std::uint64_t max_fevals, std::uint64_t n_epochs, double omega0,
                                 double dt, const V& x0, const V& scale, std::uint64_t n_pre) {
  const orvek::Bounds& box = f.box;
  const std::size_t dim = box.dims;
  orvek::Rng rng(seed);
  const double h = std::fmax(std::fmin(dt, 0.2 / std::fmax(100.0 * omega0, 1e-12)), 1e-6);
  const orvek::Matrix drift = orvek::gle::optimal_sampling_drift(omega0);
  V x = clamp_into(x0, box);
  std::vector<V> calls{x};
  const double t0 = std::fmax(std::fabs(f.fn(x)), 1.0);
  V g = grad.fn(x);
  const std::uint64_t rest = std::max<std::uint64_t>(max_fevals - n_pre, 1);
  const std::uint64_t epochs = n_epochs == 0 ? 1 : std::min(n_epochs, rest), steps = rest / epochs;
  const double last = static_cast<double>(std::max<std::uint64_t>(epochs, 2) - 1);
  std::uint64_t count = n_pre + 1;
  for (std::uint64_t k = 0; k < epochs && count < max_fevals; ++k) {
    const double temp = t0 * std::pow((0.001 * t0) / t0, static_cast<double>(k) / last);
    const auto thermostat = orvek::gle::GleThermostat::canonical(drift, h, temp, 1.0);
    orvek::Matrix cov = orvek::Matrix::identity(drift.rows());
    for (double& v : cov.data()) v *= temp;
    orvek::Matrix state = thermostat.sample_stationary(cov, dim, 1.0, rng);
    for (std::uint64_t s = 0; s < steps && count < max_fevals; ++s) {
      V p(state.row(0).begin(), state.row(0).end());
      for (std::size_t j = 0; j < dim; ++j) p[j] = p[j] - (g[j] * scale[j]) * (h / 2.0);
      for (std::size_t j = 0; j < dim; ++j)
        x[j] = std::fmin(std::fmax(x[j] + (p[j] * scale[j]) * h, box.low[j]), box.high[j]);
      g = grad.fn(x);
      calls.push_back(x);
      for (std::size_t j = 0; j < dim; ++j) p[j] = p[j] - (g[j] * scale[j]) * (h / 2.0);
      std::copy(p.begin(), p.end(), state.row(0).begin());
      thermostat.step(state, rng);
      ++count;
    }
  }
  return calls;
}

}  // namespace

// The GLE engine: epoch k rebuilds its thermostat and redraws its momenta at the epoch's
// temperature; replayed over five epochs of kick-drift-kick steps (12 each; the count stops the
// run at 59 steps).
TEST(CoolingIndexReplay, GleEngineCoolsOncePerEpoch) {
  const orvek::Bounds box(V{-1.0, 0.0, -2.0}, V{2.0, 0.5, 1.0}, 1e-9);
  const std::uint64_t seed = 5, max_fevals = 60, n_epochs = 5;
  const double omega0 = 0.02, dt = 0.2;
  const V x0{1.5, 0.1, -1.5};
  FnObjective f(box, [](const V& x) { return 4.0 * bumpy(x); });
  FnGradient grad([](const V& x) {
    V gr = bumpy_grad(x);
    for (double& e : gr) e *= 4.0;
    return gr;
  });
  (void)tamsel::methods::gle_langevin::gle_langevin_sa(f, grad, seed, max_fevals, n_epochs, omega0, dt, x0);
  expect_same_calls(f.calls, replay_gle_engine(f, grad, seed, max_fevals, n_epochs, omega0, dt, x0,
                                               V(3, 1.0), 0));
}

// ---------------------------------------------------------------------------------------------
// Scales other than 1.

// The preconditioned run on 0.5 * sum a_k x_k^2 with curvatures a = (1, 100, 10^4): the scale
// sqrt(m / a_k) is (10, 1, 0.1), so a scale missing from the force of either kick or from the
// velocity of the drift moves the run elsewhere. The engine is replayed with the reported diagonal
// (s_k^2, so s_k = sqrt(diag_k)), frequency and probe count.
TEST(ScaleReplay, PreconditionedGleScalesTheForceInBothKicksAndTheVelocity) {
  const orvek::Bounds box(V{-3.0, -3.0, -3.0}, V{3.0, 3.0, 3.0}, 1e-9);
  const V a{1.0, 100.0, 10000.0};
  const std::uint64_t seed = 3, max_fevals = 200, n_epochs = 4;
  const double dt = 0.2;
  const V x0{2.5, -2.0, 0.01};
  FnObjective f(box, [&](const V& x) {
    double s = 0.0;
    for (std::size_t k = 0; k < 3; ++k) s += 0.5 * a[k] * x[k] * x[k];
    return s;
  });
  FnGradient grad([&](const V& x) { return V{a[0] * x[0], a[1] * x[1], a[2] * x[2]}; });
  const auto r = tamsel::methods::gle_langevin::gle_langevin_preconditioned_sa(f, grad, seed, max_fevals,
                                                                              n_epochs, dt, x0, std::nullopt);
  ASSERT_EQ(r.n_preconditioner_grads, 6u);  // three probes: min(floor(sqrt(99)), 99, 3)
  const V want_diag{100.0, 1.0, 0.01};
  V scale(3);
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_NEAR(r.preconditioner_diag[k], want_diag[k], 1e-6 * want_diag[k]) << k;
    scale[k] = std::sqrt(r.preconditioner_diag[k]);
  }
  const std::vector<V> calls =
      replay_gle_engine(f, grad, seed, max_fevals, n_epochs, r.omega0, dt, x0, scale, r.n_preconditioner_grads);
  ASSERT_EQ(calls.size(), 1u + 192u);  // R = 194, four epochs of 48 steps
  expect_same_calls(f.calls, calls);
}
