// Bayesian pilot: tunes the start temperature T_0, the Gaussian step scale sigma (in tenths of the
// mean box width) and the GSA visiting index q_v of an SA chain. Five short Metropolis runs, one at
// each of five scrambled Halton draws from a normal prior over (ln T_0, ln sigma, q_v), are scored
// by their acceptance rate (target 0.234) and best value; a kernel-smoothed posterior over the
// three parameters is then fitted by a grid search and a diagonal Laplace approximation.
//
// The model (draws, posterior, fit) is pure and lives in methods::bayesian_pilot; the pilot runs,
// which spend portfolio budget through the ledger, and the local box derived from a fit belong to
// methods::portfolio, whose gle and variant arms share one fit per run.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/ledger.hpp"
#include "methods/regime.hpp"
#include "movekernel.hpp"
#include "noise_accept.hpp"
#include "objective.hpp"

namespace tamsel::methods::bayesian_pilot {

// Independent normal priors on ln T_0, ln sigma and q_v.
struct PilotPrior {
  double log_t0_mean = 0.0;
  double log_t0_sd = 1.0;
  double log_sigma_mean = -0.693;
  double log_sigma_sd = 0.7;
  double q_v_mean = 2.0;
  double q_v_sd = 0.5;
};

// The prior of the portfolio's pilot and of the Python draws.
inline constexpr PilotPrior kDefaultPrior{0.0, 1.0, -0.693, 0.7, 2.0, 0.5};

// Drawn q_v stay inside (1.05, 2.95): the window is cut to these two limits.
inline constexpr double kDrawQvLow = 1.0500000000010001;  // 1.05 + 1e-12
inline constexpr double kDrawQvHigh = 2.949999999999;     // 2.95 - 1e-12

struct PilotDraw {
  double t_0 = 0.0;
  double sigma = 0.0;
  double q_v = 0.0;
};

// One finished pilot run.
struct PilotObservation {
  std::vector<double> best_x;  // best point of the run
  double t_0 = 0.0;            // the draw the run used
  double sigma = 0.0;
  double q_v = 0.0;
  double acceptance = 0.0;  // accepted proposals / proposals made
  double best_value = 0.0;  // lowest value the run met; finite
};

struct LaplaceFit {
  double t_0 = 0.0;           // exp(mode of ln T_0)
  double sigma = 0.0;         // exp(mode of ln sigma)
  double q_v = 0.0;           // mode of q_v
  double log_t0_sd = 0.0;     // posterior standard deviations in (ln T_0, ln sigma, q_v)
  double log_sigma_sd = 0.0;
  double q_v_sd = 0.0;
  double neg_log_post = 0.0;  // negative log posterior at the mode
};

// Draw i of the design: the Halton point of index base + i (bases 2, 3, 5; the sum wraps), each
// coordinate moved by shift_k modulo 1 and mapped to ln T_0 and ln sigma over their prior mean
// +- 3 sd and to q_v over [q_lo, q_hi] (a reversed window is used as it stands).
PilotDraw halton_pilot_draw(const PilotPrior& prior, std::uint64_t base, std::uint64_t i,
                            const double (&shift)[3], double q_lo, double q_hi);

// n draws in index order: the shift is the first three uniforms of a generator seeded by `seed`,
// the Halton base is halton_skip(seed). Pure. An n beyond what memory can hold throws
// std::bad_alloc.
std::vector<PilotDraw> pilot_draws_qmc(const PilotPrior& prior, std::size_t n, std::uint64_t seed);

// Negative log posterior at (ln T_0, ln sigma, q_v) = (log_t0, log_sigma, q_v): the prior term plus,
// with observations, kernel-weighted Gaussian pseudo-likelihoods of each run's acceptance logit
// distance from 0.234 (sd 0.5) and of its best value normalised to [0, 1] over
// [min best_value, value_max] (sd 0.2). +inf unless 1.05 < q_v < 2.95. value_max is the largest
// best_value of the observations, worked out once by the caller.
double neg_log_posterior(std::span<const PilotObservation> observations, const PilotPrior& prior,
                         double log_t0, double log_sigma, double q_v, double value_max);

// Mode by an 11 x 11 x 11 grid over the prior mean +- 3 sd (q_v cut to [1.06, 2.94]), started at
// the prior mean, strict improvements only; standard deviations from central second differences
// (h = 0.001), the prior's where the curvature is not positive. At most 1,338 evaluations.
LaplaceFit fit_laplace(std::span<const PilotObservation> observations, const PilotPrior& prior);

}  // namespace tamsel::methods::bayesian_pilot

namespace tamsel::methods::portfolio {

// The pilot a portfolio run keeps for its gle and variant arms; fitted at most once per run.
struct PilotFit {
  std::vector<double> best_x;  // best point over all pilot runs
  bayesian_pilot::LaplaceFit laplace;
};

// What the pilot runs leave behind, before the fit.
struct PilotRuns {
  std::vector<bayesian_pilot::PilotObservation> observations;  // one per run with a finite best
  std::vector<double> best_x;  // best point over the runs (empty without an observation)
  double best_value = std::numeric_limits<double>::infinity();
};

// One uniform point of the box: low_k + U_k * max(high_k - low_k, 0), one uniform per coordinate
// in coordinate order (a NaN width counts as 0).
std::vector<double> uniform_box_draw(const orvek::Bounds& box, orvek::Rng& rng);

// The pilot runs: one Metropolis chain per draw of pilot_draws_qmc(kDefaultPrior, 5, seed), each
// from a uniform start with N = max(floor(budget / 5), 8) proposals y = reflect(x + sigma * s * z),
// s = mean box width / 10, at temperature max(t_0 ln 2 / ln(floor(j / 10) + 2), 1e-9). A run or a
// proposal starts only while the ledger is below its cap and fewer than `budget` units were
// spent since entry. With use_osa each decision is an OSA decision that evaluates the proposal and
// the current point again per sample, so one decision can overrun `budget` (never the cap).
// Draws from rng, in order per run: the start's uniforms, then per proposal the normals and either
// one uniform (Metropolis, 0 < delta < inf) or the OSA decision's uniforms.
// A start valued NaN counts as +inf, so the chain leaves it for the first finite proposal.
// Panics "noise_sigma must be positive and finite for OSA accept" when an OSA decision is due and
// noise_sigma is not positive and finite.
template <orvek::Objective F>
PilotRuns run_pilot_chains(const BudgetedObjective<F>& objective, BudgetLedger& ledger,
                           orvek::Rng& rng, std::uint64_t seed, std::uint64_t budget,
                           double noise_sigma, bool use_osa);

// The pilot runs and, with at least two observations, their Laplace fit under the default prior;
// none otherwise (the callers then run without a pilot).
template <orvek::Objective F>
std::optional<PilotFit> fit_bayesian_pilot(const BudgetedObjective<F>& objective,
                                           BudgetLedger& ledger, orvek::Rng& rng,
                                           std::uint64_t seed, std::uint64_t budget,
                                           double noise_sigma, bool use_osa);

// The local box of the gle arm: a copy of `bounds` without a pilot; otherwise a box around the
// pilot's best point (when it has the box's dimension and is finite; else `incumbent`), clipped into
// `bounds`, with half-width r = sqrt(n) * (mean width / 10 * |sigma|) * max(exp(log_t0_sd), 1) held
// within [0.02 w, 0.5 w] per axis and cut to the box. An axis without a positive finite width, or
// whose cut interval is empty or not finite, keeps its limits. The slack is that of `bounds`.
// Panics with the index text when the centre is shorter than the box.
orvek::Bounds bayesian_gle_local_bounds(const orvek::Bounds& bounds,
                                        const std::optional<PilotFit>& pilot,
                                        std::span<const double> incumbent);

namespace detail {
inline constexpr std::uint64_t kPilotRuns = 5;
inline constexpr std::uint64_t kMinProposals = 8;
inline constexpr double kMinTemperature = 1e-9;
inline constexpr double kAcceptFloorTemperature = 1e-12;
inline constexpr double kLn2 = 0.6931471805599453;
// The OSA rule of the pilot: reject once the running sum is positive.
inline constexpr noise_accept::OsaAccept kPilotOsa{0.0, noise_accept::kDefaultMaxSamples};

// Mean usable width over tenths: the pilot's step unit.
inline double step_unit(const orvek::Bounds& box) { return mean_width(box) / 10.0; }

}  // namespace detail

template <orvek::Objective F>
PilotRuns run_pilot_chains(const BudgetedObjective<F>& objective, BudgetLedger& ledger,
                           orvek::Rng& rng, std::uint64_t seed, std::uint64_t budget,
                           double noise_sigma, bool use_osa) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const orvek::Bounds box = objective.bounds().clone();
  const double s = detail::step_unit(box);
  const std::vector<bayesian_pilot::PilotDraw> draws =
      bayesian_pilot::pilot_draws_qmc(bayesian_pilot::kDefaultPrior, detail::kPilotRuns, seed);
  const std::uint64_t per_run = budget / detail::kPilotRuns;
  const std::uint64_t n_proposals = per_run > detail::kMinProposals ? per_run : detail::kMinProposals;
  const std::uint64_t used_0 = ledger.used();
  auto may_spend = [&] {
    const std::uint64_t used = ledger.used();
    return used < ledger.cap() && orvek::sat_sub(used, used_0) < budget;
  };

  PilotRuns out;
  for (const bayesian_pilot::PilotDraw& d : draws) {
    if (!may_spend()) break;
    std::vector<double> x = uniform_box_draw(box, rng);
    double f = objective.eval(x);
    // A NaN current value would make every later difference NaN and freeze the chain.
    if (std::isnan(f)) f = kInf;
    std::vector<double> best_x = x;
    double best_f = f;
    std::uint64_t accepted = 0;
    std::uint64_t j = 0;
    while (j < n_proposals && may_spend()) {
      const double temp = orvek::max_num(
          d.t_0 * detail::kLn2 / std::log(static_cast<double>(j / 10) + 2.0), detail::kMinTemperature);
      std::vector<double> y(x.size());
      for (std::size_t k = 0; k < x.size(); ++k)
        y[k] = x[k] + d.sigma * s * orvek::standard_normal(rng);
      y = movekernel::reflect_into_box(y, box);
      const double f_y = objective.eval(y);
      bool accept;
      if (use_osa) {
        orvek::ensure(noise_sigma > 0.0 && std::isfinite(noise_sigma),
                      "noise_sigma must be positive and finite for OSA accept");
        // Both points again per sample; the TwoSum-compensated difference of two doubles rounds
        // to their plain difference, so that is what the source returns.
        auto source = [&]() -> double {
          const double fy = objective.eval(y);
          const double fx = objective.eval(x);
          return fy - fx;
        };
        accept = detail::kPilotOsa
                     .decide(source, rng, orvek::max_num(temp, detail::kAcceptFloorTemperature),
                             noise_sigma)
                     .accepted;
      } else {
        accept = metropolis(rng, f_y - f, temp);
      }
      if (std::isfinite(f_y) && accept) {
        x = y;
        f = f_y;
        ++accepted;
        if (f_y < best_f) {
          best_x = y;
          best_f = f_y;
        }
      }
      ++j;
    }
    if (j > 0 && std::isfinite(best_f)) {
      if (best_f < out.best_value) {
        out.best_value = best_f;
        out.best_x = best_x;
      }
      out.observations.push_back({std::move(best_x), d.t_0, d.sigma, d.q_v,
                                  static_cast<double>(accepted) / static_cast<double>(j), best_f});
    }
  }
  return out;
}

template <orvek::Objective F>
std::optional<PilotFit> fit_bayesian_pilot(const BudgetedObjective<F>& objective,
                                           BudgetLedger& ledger, orvek::Rng& rng,
                                           std::uint64_t seed, std::uint64_t budget,
                                           double noise_sigma, bool use_osa) {
  PilotRuns runs = run_pilot_chains(objective, ledger, rng, seed, budget, noise_sigma, use_osa);
  if (runs.observations.size() < 2) return std::nullopt;
  PilotFit fit;
  fit.laplace = bayesian_pilot::fit_laplace(runs.observations, bayesian_pilot::kDefaultPrior);
  fit.best_x = std::move(runs.best_x);
  return fit;
}

}  // namespace tamsel::methods::portfolio
