#include "methods/portfolio/pilot_runs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/movekernel.hpp"
#include "pointset.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

namespace bp = tamsel::methods::portfolio::bayesian_pilot;
using tamsel::methods::portfolio::bayesian_gle_local_bounds;
using tamsel::methods::portfolio::BudgetedObjective;
using tamsel::methods::portfolio::BudgetLedger;
using tamsel::methods::portfolio::fit_bayesian_pilot;
using tamsel::methods::portfolio::PilotFit;
using tamsel::methods::portfolio::run_pilot_chains;
using tamsel::methods::portfolio::uniform_box_draw;
using test_objectives::FnObjective;
using V = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

double sphere(const V& x) {
  double s = 0.0;
  for (double v : x) s += (v - 0.3) * (v - 0.3);
  return s;
}

orvek::Bounds box2(double lo, double hi) { return orvek::Bounds(V{lo, lo}, V{hi, hi}, 1e-9); }

// ---------------------------------------------------------------------------------------------
// Draws.

TEST(PilotDraws, EmptyRepeatableAndPrefixStable) {
  EXPECT_TRUE(bp::pilot_draws_qmc(bp::kDefaultPrior, 0, 3).empty());
  const auto a = bp::pilot_draws_qmc(bp::kDefaultPrior, 40, 42);
  const auto b = bp::pilot_draws_qmc(bp::kDefaultPrior, 7, 42);
  const auto c = bp::pilot_draws_qmc(bp::kDefaultPrior, 7, 43);
  ASSERT_EQ(a.size(), 40u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(a[i].t_0, b[i].t_0);
    EXPECT_EQ(a[i].sigma, b[i].sigma);
    EXPECT_EQ(a[i].q_v, b[i].q_v);
  }
  EXPECT_NE(b[0].t_0, c[0].t_0);
}

TEST(PilotDraws, LargestSeedStartsAtHaltonIndexOne) {
  orvek::Rng rng(kMaxU64);
  const double s0 = orvek::uniform01(rng), s1 = orvek::uniform01(rng), s2 = orvek::uniform01(rng);
  const auto d = bp::pilot_draws_qmc(bp::kDefaultPrior, 2, kMaxU64);
  auto frac = [](double v) { return v - std::trunc(v); };
  // Index 1 is (1/2, 1/3, 1/5); index 2 is (1/4, 2/3, 2/5).
  const double h[2][3] = {{0.5, 1.0 / 3.0, 0.2}, {0.25, 2.0 / 3.0, 0.4}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(d[i].t_0, std::exp(0.0 + 1.0 * (6.0 * frac(h[i][0] + s0) - 3.0)));
    EXPECT_DOUBLE_EQ(d[i].sigma, std::exp(-0.693 + 0.7 * (6.0 * frac(h[i][1] + s1) - 3.0)));
    EXPECT_DOUBLE_EQ(d[i].q_v, bp::kDrawQvLow + (bp::kDrawQvHigh - bp::kDrawQvLow) * frac(h[i][2] + s2));
  }
}

TEST(PilotDraws, DefaultPriorStaysInItsRanges) {
  for (std::uint64_t seed : {0ull, 42ull, 977ull}) {
    for (const bp::PilotDraw& d : bp::pilot_draws_qmc(bp::kDefaultPrior, 500, seed)) {
      EXPECT_GE(d.t_0, std::exp(-3.0));
      EXPECT_LT(d.t_0, std::exp(3.0));
      EXPECT_GE(d.sigma, std::exp(-0.693 - 2.1));
      EXPECT_LT(d.sigma, std::exp(-0.693 + 2.1));
      EXPECT_GE(d.q_v, 1.0500000000010001);
      EXPECT_LT(d.q_v, 2.949999999999);
    }
  }
}

TEST(PilotDraws, PriorAboveTheWindowReversesIt) {
  bp::PilotPrior prior = bp::kDefaultPrior;
  prior.q_v_mean = 3.5;
  prior.q_v_sd = 0.1;  // q_lo = 3.2 > q_hi = 2.949999999999
  for (const bp::PilotDraw& d : bp::pilot_draws_qmc(prior, 50, 1)) {
    EXPECT_GT(d.q_v, 2.949999999999 - 1e-12);
    EXPECT_LE(d.q_v, 3.2 + 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Posterior and fit.

bp::PilotObservation obs(double t, double s, double q, double acc, double best) {
  return bp::PilotObservation{V{0.0}, t, s, q, acc, best};
}

TEST(PilotPosterior, PriorTermAndWindow) {
  const bp::PilotPrior& p = bp::kDefaultPrior;
  EXPECT_EQ(bp::neg_log_posterior({}, p, 0.0, -0.693, 2.0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(bp::neg_log_posterior({}, p, 1.0, -0.693 + 1.4, 2.5, 0.0), 0.5 * (1.0 + 4.0 + 1.0));
  EXPECT_EQ(bp::neg_log_posterior({}, p, 0.0, -0.693, 1.05, 0.0), kInf);
  EXPECT_EQ(bp::neg_log_posterior({}, p, 0.0, -0.693, 2.95, 0.0), kInf);
  EXPECT_TRUE(std::isfinite(bp::neg_log_posterior({}, p, 0.0, -0.693, 1.0500001, 0.0)));
}

TEST(PilotPosterior, OneObservationAtThePriorMean) {
  // Kernel weight 1, acceptance 0.234 (deviation ~0), the only value is the highest: v = 1, so the
  // value term is (0.5 * 1 / 1) / 0.04 = 12.5.
  const std::vector<bp::PilotObservation> o{obs(1.0, std::exp(-0.693), 2.0, 0.234, 5.0)};
  EXPECT_NEAR(bp::neg_log_posterior(o, bp::kDefaultPrior, 0.0, -0.693, 2.0, 5.0), 12.5, 1e-9);
  // An acceptance of 0 is clamped to 1e-6 before the logit.
  const std::vector<bp::PilotObservation> z{obs(1.0, std::exp(-0.693), 2.0, 0.0, 5.0)};
  const double d = std::log(1e-6) - std::log(1.0 - 1e-6) + 1.1858610543828898;
  EXPECT_NEAR(bp::neg_log_posterior(z, bp::kDefaultPrior, 0.0, -0.693, 2.0, 5.0),
              0.5 * d * d * 4.0 + 12.5, 1e-9);
}

TEST(PilotPosterior, UnderflowingKernelsLeaveThePriorAlone) {
  const std::vector<bp::PilotObservation> o{obs(std::exp(40.0), 1.0, 2.0, 0.9, 1.0),
                                            obs(std::exp(-40.0), 1.0, 2.0, 0.1, 2.0)};
  EXPECT_EQ(bp::neg_log_posterior(o, bp::kDefaultPrior, 0.0, -0.693, 2.0, 2.0),
            bp::neg_log_posterior({}, bp::kDefaultPrior, 0.0, -0.693, 2.0, 2.0));
}

// Two observations with the target acceptance: one at the evaluated point with the lowest value
// (v = 0, weight 1), one displaced by (da, db, dq) in (ln T_0, ln sigma, q_v) with the highest
// (v = 1, weight w). The value term is then 12.5 w / (1 + w), and w = exp(-exponent) where the q_v
// distance counts twice: exponent = da^2 + db^2 + (2 dq)^2.
struct KernelCase {
  const char* name;
  double da, db, dq, exponent;
};

class PilotKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(PilotKernel, WeightOfADisplacedObservation) {
  const KernelCase& k = GetParam();
  const double a = 0.0, b = -0.693, c = 2.0;
  const std::vector<bp::PilotObservation> o{
      obs(std::exp(a), std::exp(b), c, 0.234, 0.0),
      obs(std::exp(a + k.da), std::exp(b + k.db), c + k.dq, 0.234, 1.0)};
  const double w = std::exp(-k.exponent);
  EXPECT_NEAR(bp::neg_log_posterior(o, bp::kDefaultPrior, a, b, c, 1.0), 12.5 * w / (1.0 + w), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Displacements, PilotKernel,
    ::testing::Values(KernelCase{"QvAbove", 0.0, 0.0, 0.5, 1.0}, KernelCase{"QvBelow", 0.0, 0.0, -0.3, 0.36},
                      KernelCase{"LogT0", 0.5, 0.0, 0.0, 0.25}, KernelCase{"LogSigma", 0.0, 0.5, 0.0, 0.25},
                      KernelCase{"AllThree", 0.3, -0.4, 0.25, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PilotLaplace, WithoutObservationsThePriorComesBack) {
  const bp::LaplaceFit f = bp::fit_laplace({}, bp::kDefaultPrior);
  EXPECT_EQ(f.t_0, 1.0);
  EXPECT_EQ(f.sigma, std::exp(-0.693));
  EXPECT_EQ(f.q_v, 2.0);
  EXPECT_EQ(f.neg_log_post, 0.0);
  EXPECT_NEAR(f.log_t0_sd, 1.0, 1e-6);
  EXPECT_NEAR(f.log_sigma_sd, 0.7, 1e-6);
  EXPECT_NEAR(f.q_v_sd, 0.5, 1e-6);
}

TEST(PilotLaplace, ModeMovesAwayFromAPoorRun) {
  // A run at the prior mean accepted nearly everything and met the highest value; a run at
  // ln T_0 = 1.2 hit the target acceptance and the lowest value. The data term at the prior mean is
  // large, so the mode moves to higher temperatures, beyond the good run.
  const double s0 = std::exp(-0.693);
  const std::vector<bp::PilotObservation> o{obs(1.0, s0, 2.0, 0.99, 10.0),
                                            obs(std::exp(1.2), s0, 2.0, 0.234, 0.0)};
  const bp::LaplaceFit f = bp::fit_laplace(o, bp::kDefaultPrior);
  EXPECT_GT(std::log(f.t_0), 1.2);
  const double at_mean = bp::neg_log_posterior(o, bp::kDefaultPrior, 0.0, -0.693, 2.0, 10.0);
  EXPECT_LT(f.neg_log_post, at_mean / 4.0);
  EXPECT_NEAR(f.neg_log_post,
              bp::neg_log_posterior(o, bp::kDefaultPrior, std::log(f.t_0), std::log(f.sigma), f.q_v, 10.0),
              1e-9);
  for (double sd : {f.log_t0_sd, f.log_sigma_sd, f.q_v_sd}) {
    EXPECT_GT(sd, 0.0);
    EXPECT_TRUE(std::isfinite(sd));
  }
}

TEST(PilotLaplace, PriorAboveTheWindowSearchesDownwards) {
  bp::PilotPrior prior = bp::kDefaultPrior;
  prior.q_v_mean = 3.5;
  prior.q_v_sd = 0.1;  // the prior mean itself is outside the support: +inf
  const bp::LaplaceFit f = bp::fit_laplace({}, prior);
  EXPECT_TRUE(std::isfinite(f.neg_log_post));
  EXPECT_LT(f.q_v, 2.95);
  EXPECT_NEAR(f.q_v, 2.94, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Pilot runs.

TEST(PilotRuns, SpendExactlyTheirBudgetWithoutOsa) {
  // budget 44: 8 proposals per run (floor(44 / 5) = 8 is also the floor), four runs of 9 units
  // and a fifth cut to 8; budget 50: 10 per run, the fifth cut after its start and 5 proposals.
  for (std::uint64_t budget : {44u, 50u}) {
    FnObjective f{box2(-1.0, 1.0), sphere};
    BudgetLedger ledger(1000, 2);
    BudgetedObjective<FnObjective> bf(f, ledger);
    orvek::Rng rng(5);
    const auto runs = run_pilot_chains(bf, ledger, rng, 9, budget, 0.0, false);
    EXPECT_EQ(ledger.used(), budget);
    EXPECT_EQ(f.calls.size(), budget);
    ASSERT_EQ(runs.observations.size(), 5u);
    const auto draws = bp::pilot_draws_qmc(bp::kDefaultPrior, 5, 9);
    for (std::size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(runs.observations[r].t_0, draws[r].t_0);
      EXPECT_EQ(runs.observations[r].q_v, draws[r].q_v);
      const double a = runs.observations[r].acceptance;
      EXPECT_GE(a, 0.0);
      EXPECT_LE(a, 1.0);
    }
    // Pilot best = the ledger's best, since every evaluation went through the chains.
    EXPECT_EQ(runs.best_value, ledger.best());
    // The ledger archived the point mirrored into the box once more, equal up to rounding.
    const V inc = ledger.incumbent(f.box);
    ASSERT_EQ(runs.best_x.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(runs.best_x[k], inc[k], 1e-15);
  }
}

// Five runs of 100 proposals (the last cut to 95 by the budget of 500) replayed from the rule: a
// uniform start; per proposal j the
// temperature T = max(t_0 ln 2 / ln(floor(j / 10) + 2), 1e-9), held for ten proposals at a time;
// a step y_k = x_k + sigma s z_k (s = mean width / 10) mirrored into the box; Metropolis at T,
// with one uniform for a finite rise only. A temperature that changed within a block of ten
// would decide some rises the other way.
TEST(PilotRuns, ChainsCoolEveryTenProposals) {
  const orvek::Bounds box(V{-2.0, -1.0}, V{2.0, 3.0}, 1e-9);
  const std::uint64_t seed = 7, budget = 500;
  FnObjective f{box, sphere};
  BudgetLedger ledger(1000, 2);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(13);
  const auto runs = run_pilot_chains(bf, ledger, rng, seed, budget, 0.0, false);

  const auto draws = bp::pilot_draws_qmc(bp::kDefaultPrior, 5, seed);
  const double s = (4.0 + 4.0) / 2.0 / 10.0;
  orvek::Rng g(13);
  std::vector<V> calls;
  V acceptance;
  int decided_by_the_draw = 0;
  for (const bp::PilotDraw& d : draws) {
    if (calls.size() >= budget) break;
    V x(2);
    for (std::size_t k = 0; k < 2; ++k) x[k] = box.low[k] + orvek::uniform01(g) * (box.high[k] - box.low[k]);
    calls.push_back(x);
    double fx = sphere(x);
    std::uint64_t accepted = 0, j = 0;
    for (; j < 100 && calls.size() < budget; ++j) {
      const double temp = std::fmax(
          d.t_0 * 0.6931471805599453 / std::log(std::floor(static_cast<double>(j) / 10.0) + 2.0), 1e-9);
      V y(2);
      for (std::size_t k = 0; k < 2; ++k) y[k] = x[k] + d.sigma * s * orvek::standard_normal(g);
      y = tamsel::movekernel::reflect_into_box(y, box);
      calls.push_back(y);
      const double fy = sphere(y);
      bool accept = fy <= fx;
      if (!accept) {
        accept = std::exp(-(fy - fx) / temp) > orvek::uniform01(g);
        ++decided_by_the_draw;
      }
      if (accept) {
        x = y;
        fx = fy;
        ++accepted;
      }
    }
    acceptance.push_back(static_cast<double>(accepted) / static_cast<double>(j));
  }
  ASSERT_GT(decided_by_the_draw, 100);
  ASSERT_EQ(f.calls.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(f.calls[i], calls[i]) << "call " << i;
  ASSERT_EQ(runs.observations.size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(runs.observations[r].acceptance, acceptance[r]) << "run " << r;
}

TEST(PilotRuns, StartsAreUniformDrawsOfTheCallersGenerator) {
  FnObjective f{orvek::Bounds(V{-1.0, 2.0, 5.0}, V{1.0, 2.0, 9.0}, 0.0), sphere};
  BudgetLedger ledger(1000, 3);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(77), twin(77);
  run_pilot_chains(bf, ledger, rng, 1, 40, 0.0, false);
  const V first = uniform_box_draw(f.box, twin);
  EXPECT_EQ(f.calls[0], first);
  EXPECT_EQ(first[1], 2.0);  // a zero-width axis stays at low
  for (const V& c : f.calls) EXPECT_TRUE(f.box.contains(c));
}

TEST(PilotRuns, SameSeedsSameFit) {
  auto once = [] {
    FnObjective f{box2(-2.0, 2.0), sphere};
    BudgetLedger ledger(500, 2);
    BudgetedObjective<FnObjective> bf(f, ledger);
    orvek::Rng rng(3);
    return fit_bayesian_pilot(bf, ledger, rng, 11, 120, 0.0, false);
  };
  const auto a = once(), b = once();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->best_x, b->best_x);
  EXPECT_EQ(a->laplace.t_0, b->laplace.t_0);
  EXPECT_EQ(a->laplace.sigma, b->laplace.sigma);
  EXPECT_EQ(a->laplace.q_v, b->laplace.q_v);
  EXPECT_EQ(a->laplace.neg_log_post, b->laplace.neg_log_post);
}

TEST(PilotRuns, SpentLedgerEvaluatesNothingAndDrawsNothing) {
  FnObjective f{box2(-1.0, 1.0), sphere};
  BudgetLedger ledger(100, 2);
  ledger.set_cap(0);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(1), twin(1);
  // OSA with a bad noise_sigma does not fail: no decision is ever due.
  EXPECT_FALSE(fit_bayesian_pilot(bf, ledger, rng, 0, 100, 0.0, true).has_value());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(PilotRuns, CeilingCutsThePilotShort) {
  // 12 units under the cap: one run of 9 and a second of 3 give two observations; a cap of 9
  // leaves one, which is too few for a fit.
  for (auto [cap, fitted] : {std::pair{12u, true}, std::pair{9u, false}}) {
    FnObjective f{box2(-1.0, 1.0), sphere};
    BudgetLedger ledger(1000, 2);
    ledger.set_cap(cap);
    BudgetedObjective<FnObjective> bf(f, ledger);
    orvek::Rng rng(2);
    EXPECT_EQ(fit_bayesian_pilot(bf, ledger, rng, 4, 40, 0.0, false).has_value(), fitted);
    EXPECT_EQ(ledger.used(), cap);
  }
}

TEST(PilotRuns, NaNStartDoesNotFreezeTheChain) {
  // The very first evaluation is NaN; the first run must still move and leave an observation.
  int n = 0;
  FnObjective f{box2(-1.0, 1.0), [&n](const V& x) { return n++ == 0 ? kNaN : sphere(x); }};
  BudgetLedger ledger(1000, 2);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(8);
  const auto runs = run_pilot_chains(bf, ledger, rng, 0, 50, 0.0, false);
  ASSERT_EQ(runs.observations.size(), 5u);
  EXPECT_GT(runs.observations[0].acceptance, 0.0);
}

TEST(PilotRuns, NothingFiniteGivesNoFit) {
  FnObjective f{box2(-1.0, 1.0), [](const V&) { return kInf; }};
  BudgetLedger ledger(1000, 2);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(8);
  EXPECT_FALSE(fit_bayesian_pilot(bf, ledger, rng, 0, 50, 0.0, false).has_value());
  EXPECT_EQ(ledger.used(), 50u);
}

TEST(PilotRuns, OsaDecisionsStayUnderTheCap) {
  FnObjective f{box2(-1.0, 1.0), sphere};
  BudgetLedger ledger(1000, 2);
  ledger.set_cap(300);
  BudgetedObjective<FnObjective> bf(f, ledger);
  orvek::Rng rng(6);
  const auto fit = fit_bayesian_pilot(bf, ledger, rng, 2, 100, 0.05, true);
  EXPECT_TRUE(fit.has_value());
  EXPECT_GE(ledger.used(), 100u);
  EXPECT_LE(ledger.used(), 300u);
}

TEST(PilotRuns, OsaNeedsAUsableNoiseSigma) {
  for (double sigma : {0.0, -1.0, kInf, kNaN}) {
    FnObjective f{box2(-1.0, 1.0), sphere};
    BudgetLedger ledger(1000, 2);
    BudgetedObjective<FnObjective> bf(f, ledger);
    orvek::Rng rng(6);
    EXPECT_PANIC(fit_bayesian_pilot(bf, ledger, rng, 2, 100, sigma, true),
                 "noise_sigma must be positive and finite for OSA accept");
    EXPECT_EQ(ledger.used(), 2u);  // the start and the first proposal
  }
}

// ---------------------------------------------------------------------------------------------
// Local box.

PilotFit fit_at(V best_x, double sigma, double log_t0_sd) {
  PilotFit p;
  p.best_x = std::move(best_x);
  p.laplace.sigma = sigma;
  p.laplace.log_t0_sd = log_t0_sd;
  return p;
}

TEST(PilotLocalBox, WithoutPilotTheBoxIsCopied) {
  const orvek::Bounds b(V{0.0, -1.0}, V{10.0, 1.0}, 0.25);
  const orvek::Bounds l = bayesian_gle_local_bounds(b, std::nullopt, V{3.0, 0.0});
  EXPECT_EQ(l.low, b.low);
  EXPECT_EQ(l.high, b.high);
  EXPECT_EQ(l.slack, 0.25);
}

TEST(PilotLocalBox, RadiusFromTheFit) {
  // S = 20, n = 2, sigma 0.5, log_t0_sd 0.1: r = sqrt(2) * (1 * 0.5) * e^0.1.
  const orvek::Bounds b(V{0.0, 0.0}, V{10.0, 10.0}, 1e-9);
  const double r = std::sqrt(2.0) * 0.5 * std::exp(0.1);
  const orvek::Bounds l = bayesian_gle_local_bounds(b, fit_at(V{5.0, 9.9}, -0.5, 0.1), V{1.0, 1.0});
  EXPECT_DOUBLE_EQ(l.low[0], 5.0 - r);
  EXPECT_DOUBLE_EQ(l.high[0], 5.0 + r);
  EXPECT_DOUBLE_EQ(l.low[1], 9.9 - r);
  EXPECT_EQ(l.high[1], 10.0);  // cut to the box
  EXPECT_EQ(l.slack, 1e-9);
}

TEST(PilotLocalBox, HalfWidthIsHeldBetweenTwoAndFiftyPercent) {
  const orvek::Bounds b(V{0.0, 0.0, 3.0}, V{10.0, 100.0, 3.0}, 0.0);
  // Tiny r: 0.02 w on each axis; the zero-width axis keeps its limits.
  orvek::Bounds l = bayesian_gle_local_bounds(b, fit_at(V{5.0, 50.0, 3.0}, 1e-9, 0.0), V{0.0, 0.0, 3.0});
  EXPECT_DOUBLE_EQ(l.low[0], 5.0 - 0.2);
  EXPECT_DOUBLE_EQ(l.high[1], 50.0 + 2.0);
  EXPECT_EQ(l.low[2], 3.0);
  EXPECT_EQ(l.high[2], 3.0);
  // Huge r: 0.5 w, then cut to the box.
  l = bayesian_gle_local_bounds(b, fit_at(V{2.0, 50.0, 3.0}, 1e6, 0.0), V{0.0, 0.0, 3.0});
  EXPECT_EQ(l.low[0], 0.0);
  EXPECT_EQ(l.high[0], 7.0);
  EXPECT_EQ(l.low[1], 0.0);
  EXPECT_EQ(l.high[1], 100.0);
  // r not usable (NaN sigma): 0.5 w as well.
  l = bayesian_gle_local_bounds(b, fit_at(V{2.0, 50.0, 3.0}, kNaN, 0.0), V{0.0, 0.0, 3.0});
  EXPECT_EQ(l.high[0], 7.0);
}

TEST(PilotLocalBox, CentreFallsBackToTheClippedIncumbent) {
  const orvek::Bounds b(V{0.0, 0.0}, V{10.0, 10.0}, 0.0);
  // A NaN in best_x, or the wrong length: the incumbent (clipped to (10, 0)) is the centre.
  for (const V& best : {V{kNaN, 5.0}, V{5.0}}) {
    const orvek::Bounds l = bayesian_gle_local_bounds(b, fit_at(best, 1e-9, 0.0), V{12.0, -3.0});
    EXPECT_DOUBLE_EQ(l.low[0], 9.8);
    EXPECT_EQ(l.high[0], 10.0);
    EXPECT_EQ(l.low[1], 0.0);
    EXPECT_DOUBLE_EQ(l.high[1], 0.2);
  }
  EXPECT_PANIC(bayesian_gle_local_bounds(b, fit_at(V{kNaN}, 1.0, 0.0), V{1.0}),
               "index out of range: the len is 1 but the index is 1");
}

}  // namespace
