// The Bayesian pilot's runs inside a portfolio run: five short Metropolis chains, one per pilot
// draw, that spend portfolio budget through the ledger, the fit over their scores, and the local
// box around the pilot's best point that the gle and variant arms share (one fit per run).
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
#include "engine/movekernel.hpp"
#include "engine/noise_accept.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arms_common.hpp"  // kLn2
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/ledger.hpp"
#include "methods/portfolio/bayesian_pilot.hpp"
#include "objective.hpp"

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
// in coordinate order (a NaN width counts as 0); where the width overflows between finite bounds,
// low_k (1 - U_k) + high_k U_k (orvek::unit_lerp).
std::vector<double> uniform_box_draw(const orvek::Bounds& box, orvek::Rng& rng);

// The pilot runs: one Metropolis chain per draw of pilot_draws_qmc(kDefaultPrior, 5, seed), each
// from a uniform start with N = max(floor(budget / 5), 8) proposals y = reflect(x + sigma * s * z)
// (a coordinate beyond the doubles mirrored as movekernel::reflect_step forms it),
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
// within [0.02 w, 0.5 w] per axis and cut to the box (w the width, the largest double where it
// overflows between finite bounds). An axis without a positive finite width, or whose cut interval
// is empty or not finite, keeps its limits. The slack is that of `bounds`.
// Panics with the index text when the centre is shorter than the box.
orvek::Bounds bayesian_gle_local_bounds(const orvek::Bounds& bounds,
                                        const std::optional<PilotFit>& pilot,
                                        std::span<const double> incumbent);

namespace detail {
inline constexpr std::uint64_t kPilotRuns = 5;
inline constexpr std::uint64_t kMinProposals = 8;
inline constexpr double kMinTemperature = 1e-9;
inline constexpr double kAcceptFloorTemperature = 1e-12;
// The OSA rule of the pilot: reject once the running sum is positive.
inline constexpr noise_accept::OsaAccept kPilotOsa{0.0, noise_accept::kDefaultMaxSamples};

// Mean usable width over tenths: the pilot's step unit.
inline double step_unit(const orvek::Bounds& box) { return mean_usable_width(box) / 10.0; }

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
      for (std::size_t k = 0; k < x.size(); ++k) {
        const double z = orvek::standard_normal(rng);
        y[k] = movekernel::step_within_doubles(x[k] + d.sigma * s * z, x[k], d.sigma * s, z, box, k);
      }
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
