// The state of one portfolio run, shared by its phases (opening, main loop, closing): the user's
// objective and gradient, the box, the one budget ledger with its charging wrappers, the regime
// and the probe's flags, the schedule, the arms' state and the main generator. It lives for one
// call of portfolio_optimize_with_policy and nothing in it outlives the call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/check.hpp"
#include "base/memory.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "features.hpp"
#include "gradient.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/ledger.hpp"
#include "methods/portfolio/low_dim_polish.hpp"
#include "methods/portfolio/regime.hpp"
#include "methods/portfolio/run_arm.hpp"
#include "methods/portfolio/scheduler.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// The driver's argument checks, in order, each a panic with its text: "budget must be positive";
// "noise_sigma must be positive and finite" (a given noise_sigma that is NaN, infinite or not
// above 0); "objective dimension must be positive"; then for the first failing coordinate i,
// "bounds must be finite at dimension {i}" or "low[{i}] must be strictly less than high[{i}]".
void check_portfolio_arguments(const orvek::Bounds& box, std::uint64_t budget,
                               std::optional<double> noise_sigma);

// The noise check alone, for the entries: "noise_sigma must be positive and finite" for a given
// noise_sigma that is NaN, infinite or not above 0 (positive subnormals pass), else empty.
std::string_view noise_sigma_error(std::optional<double> noise_sigma);

template <orvek::Objective F, orvek::Gradient G>
struct PortfolioRun {
  // Builds what the run needs before its probe step: the box copy, the ledger (cap = budget, its
  // archive's capacity the budget cut to 1 GiB of rows) with its wrappers, the regime from the box
  // features, the policy, the noise and the gradient, and the main generator seeded from `seed`.
  // Evaluates nothing and allocates no archive yet. The caller has checked the arguments (and the
  // entries the run's memory as a whole).
  PortfolioRun(const F& objective_, const G* gradient_, std::uint64_t budget_, std::uint64_t seed_,
               std::optional<double> noise_sigma_, bool legacy_)
      : objective(objective_),
        gradient(gradient_),
        bounds(objective_.bounds().clone()),
        dim(bounds.dims),
        budget(budget_),
        seed(seed_),
        noise_sigma(noise_sigma_),
        legacy(legacy_),
        ledger(budget_, bounds.dims),
        charged(objective_, ledger),
        rng(seed_) {
    if (gradient_ != nullptr) charged_gradient_.emplace(*gradient_, ledger, &bounds);
    const orvek::features::BoxGeometry g = orvek::features::box_geometry(bounds);
    regime = regime::choose_regime({.legacy = legacy,
                                    .noise_given = noise_sigma.has_value(),
                                    .dims = g.dims,
                                    .mean_width = g.mean_width,
                                    .aspect = g.aspect,
                                    .has_gradient = has_gradient()});
  }

  PortfolioRun(const PortfolioRun&) = delete;
  PortfolioRun& operator=(const PortfolioRun&) = delete;

  bool has_gradient() const { return gradient != nullptr; }
  // The charging gradient, or null without a gradient.
  const BudgetedGradient<G>* charged_grad() const {
    return charged_gradient_ ? &*charged_gradient_ : nullptr;
  }

  // Lists the roster for the regime in force (after the probe step), sizes the slices and sets the
  // posteriors; the arm states take the run's noise_sigma and the probe's hop flag.
  void settle_roster() {
    schedule.emplace(plan_roster(dim, has_gradient(), budget, regime, legacy), regime, legacy,
                     multimodal, probe_favours_hop);
    states.noise_sigma = noise_sigma;
    states.probe_favours_hop = probe_favours_hop;
  }

  Schedule& sched() {
    orvek::ensure(schedule.has_value(), "roster not settled");
    return *schedule;
  }

  // Sets the ledger's ceiling to min(budget, used + units) for one step of work.
  void cap_at(std::uint64_t units) {
    const std::uint64_t want = orvek::sat_add(ledger.used(), units);
    ledger.set_cap(want < budget ? want : budget);
  }

  // Units left under the ceiling.
  std::uint64_t rem() const { return ledger.remaining(); }

  const F& objective;  // called directly by the centre probe and the compass search
  const G* gradient;   // the user's gradient, or null
  const orvek::Bounds bounds;
  const std::size_t dim;
  const std::uint64_t budget;
  const std::uint64_t seed;
  const std::optional<double> noise_sigma;
  const bool legacy;

  BudgetLedger ledger;
  BudgetedObjective<F> charged;

  regime::Regime regime = regime::Regime::General;
  bool multimodal = false;         // set by the probe step: the pull-slice multipliers change
  bool probe_favours_hop = false;  // set by the probe step: hop's prior and its arm state byte

  std::optional<Schedule> schedule;  // from settle_roster on
  ArmStates states;
  orvek::Rng rng;                             // the main generator
  std::optional<LowDimensionalPlan> pending_plan;  // a low-dimensional plan not yet run

 private:
  std::optional<BudgetedGradient<G>> charged_gradient_;
};

// The pull of the run: run_arm over the run's wrappers, ledger and arm states, with the generator
// and slice given. The phases take any callable of this shape, so that a test can watch the pulls.
template <orvek::Objective F, orvek::Gradient G>
struct ArmDispatch {
  PortfolioRun<F, G>& run;
  void operator()(Arm arm, orvek::Rng& rng, std::uint64_t slice) const {
    run_arm(arm, run.charged, run.charged_grad(), run.ledger, run.states, rng, slice, run.budget);
  }
};

}  // namespace tamsel::methods::portfolio
