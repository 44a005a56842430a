// The portfolio optimiser: one run shares a single evaluation budget among up to sixteen arms
// (building blocks of the library: multistart polish, basin hopping, surrogate proposals,
// differential evolution, Langevin and annealing chains, path shooting and more). It classifies
// the problem into a regime, lists and orders the arms, runs fixed opening phases, then hands out
// budget slices by discounted Thompson sampling (with a categorical TPE and regime preferences
// under "auto") until the budget is spent or the early-stop forecast leaves the rest to the
// closing phase's local refinement. Every objective and gradient evaluation is one unit, charged
// to one ledger; the result is the ledger's incumbent.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gradient.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/cap_scope.hpp"
#include "methods/portfolio/closing.hpp"
#include "methods/portfolio/opening.hpp"
#include "methods/portfolio/portfolio_result.hpp"
#include "methods/portfolio/portfolio_run.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// One portfolio run over `objective` (with its box) and the optional `gradient` (null: none).
// `legacy` selects the "legacy" policy (no TPE, preferences, multipliers, forecast or opening
// plans other than the low-dimensional one). The main generator is seeded from `seed`; the
// opening pulls seed their own from it. At most `budget` units are charged in all (the centre
// probe charges its three units at once). Panics with the texts of check_portfolio_arguments
// before anything is evaluated; the objective's and gradient's own failures pass through.
template <orvek::Objective F, orvek::Gradient G>
PortfolioResult portfolio_optimize_with_policy(const F& objective, const G* gradient,
                                               std::uint64_t budget, std::uint64_t seed,
                                               std::optional<double> noise_sigma, bool legacy);

// How the main loop ended: with fewer than 4 units left (no closing phase), or by the early stop
// or for want of a whole slice (the closing phase runs).
enum class LoopEnd { Spent, Closing };

// The main loop. Each iteration: with fewer than 4 units left, Spent; the early-stop decision
// (reserve and forecast, from the first pass on, "auto" only); after the first pass a pending
// low-dimensional plan runs once (then Spent below 4 units, else the decision again with the new
// remainder and the same reserve); on a stop or with less than a slice left, Closing; otherwise
// one pick, one pull of pull_slice units under that ceiling, and the credit.
// pull(arm, generator, units) runs the arm; the main generator is handed to every pull.
template <orvek::Objective F, orvek::Gradient G, class Pull>
LoopEnd main_loop(PortfolioRun<F, G>& run, Pull&& pull) {
  Schedule& sched = run.sched();
  for (;;) {
    std::uint64_t rem = run.rem();
    if (rem < 4) return LoopEnd::Spent;
    const std::uint64_t reserve = sched.gain_model().reserve(run.budget);
    const auto decide = [&](std::uint64_t r) {
      return early_stop(sched.gain_model(), r, reserve, sched.t(), sched.n(), run.legacy,
                        sched.slice(), sched.signals(run.states.basins));
    };
    bool stop = decide(rem);
    if (sched.t() >= sched.n() && run.pending_plan) {
      const LowDimensionalPlan plan = *run.pending_plan;
      run.pending_plan.reset();
      run_low_dimensional_polish(run.charged, *run.charged_grad(), run.ledger, plan, run.seed,
                                 run.budget);
      rem = run.rem();
      if (rem < 4) return LoopEnd::Spent;
      stop = decide(rem);
    }
    if (stop || rem < sched.slice()) return LoopEnd::Closing;

    const std::size_t i = sched.pick(run.rng);
    PullRecord record;
    record.arm_index = i;
    record.best_before = run.ledger.best();
    record.t0 = archive_temp0(run.ledger);
    record.used_before = run.ledger.used();
    const std::uint64_t units = sched.pull_slice(i, rem);
    {
      run.cap_at(units);
      CapScope restore(run.ledger, run.budget);
      pull(sched.roster()[i], run.rng, units);
    }
    record.best_after = run.ledger.best();
    record.used_after = run.ledger.used();
    record.deferred = run.states.deferred_credit;
    sched.credit(record);
    run.states.deferred_credit = false;
  }
}

// The result record of a finished run.
template <orvek::Objective F, orvek::Gradient G>
PortfolioResult portfolio_result(PortfolioRun<F, G>& run) {
  PortfolioResult r;
  r.best_pos = run.ledger.incumbent(run.bounds);
  r.best_val = run.ledger.best();
  r.n_evals = run.ledger.n_evals();
  r.n_grads = run.ledger.n_grads();
  const Schedule& sched = run.sched();
  r.arm_stats.reserve(sched.n());
  for (std::size_t i = 0; i < sched.n(); ++i)
    r.arm_stats.push_back({arm_name(sched.roster()[i]), sched.posteriors()[i].pulls,
                           sched.posteriors()[i].successes});
  return r;
}

template <orvek::Objective F, orvek::Gradient G>
PortfolioResult portfolio_optimize_with_policy(const F& objective, const G* gradient,
                                               std::uint64_t budget, std::uint64_t seed,
                                               std::optional<double> noise_sigma, bool legacy) {
  check_portfolio_arguments(objective.bounds(), budget, noise_sigma);
  PortfolioRun<F, G> run(objective, gradient, budget, seed, noise_sigma, legacy);
  probe_step(run);
  run.settle_roster();
  const ArmDispatch<F, G> pull{run};
  opening_phases(run, pull);
  if (main_loop(run, pull) == LoopEnd::Closing) closing_phase(run);
  return portfolio_result(run);
}

}  // namespace tamsel::methods::portfolio
