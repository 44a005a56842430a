// The bookkeeping of a portfolio run's main loop that needs no objective: the roster and its slice
// sizing, the discounted Beta-Bernoulli posteriors (discounted Thompson sampling, after Raj and
// Kalyani, 2017), the pick rule (round robin, decaying uniform floor, categorical TPE and regime
// preference under "auto", Thompson draws), the per-arm pull slices, and the credit of each pull
// with the deferred credit of the metad and tps arms. Draws come from the generator handed in, in
// the order the pick rule fixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/forecast.hpp"
#include "methods/portfolio/regime.hpp"
#include "methods/portfolio/tpe.hpp"

namespace tamsel::methods::portfolio {

// Discounted Beta posterior of one roster arm. Both counts stay at least 1.
struct ArmPosterior {
  double alpha = 1.0;             // success pseudo-count
  double beta = 1.0;              // failure pseudo-count
  double gamma = 0.5;             // the run's discount factor, in [0.5, 1)
  std::uint64_t pulls = 0;        // credited pulls
  std::uint64_t successes = 0;    // credited successes

  // Discount toward Beta(1, 1), then count: alpha <- (alpha - 1) * gamma + 2 (success) or + 1,
  // beta <- (beta - 1) * gamma + 1 (success) or + 2.
  void credit_success();
  void credit_failure();
};

// A failed pull of metad or tps whose credit waits for a later success.
struct PendingCredit {
  std::uint64_t arm_index = 0;  // roster index
  std::uint64_t pull = 0;       // the pull counter t + 1 of the deferred pull
};

// What one pull left behind, read by the credit step.
struct PullRecord {
  std::size_t arm_index = 0;   // roster index of the pulled arm
  double best_before = 0.0;    // the ledger's best before the pull (+inf before any record)
  double best_after = 0.0;     // and after it
  double t0 = 1.0;             // archive_temp0 before the pull; positive and finite
  std::uint64_t used_before = 0;
  std::uint64_t used_after = 0;
  bool deferred = false;       // the arm state's deferred_credit byte after the pull
};

// Slice sizing and the roster. k = 0 under "legacy", else 2 (Noisy, WideBox, General) or 4;
// slice = max(4 * dim + 4, budget / max(8 * n_all, 1)) with n_all the roster size for unlimited
// rounds; rounds = budget / slice; the roster is enabled_arms with max(rounds, 1);
// gamma = 1 - 1 / max(rounds, 2).
struct RosterPlan {
  std::vector<Arm> roster;
  std::uint64_t k = 0;
  std::uint64_t slice = 0;
  std::uint64_t rounds = 0;
  double gamma = 0.5;
};
RosterPlan plan_roster(std::uint64_t dim, bool has_gradient, std::uint64_t budget,
                       regime::Regime regime, bool legacy);

// Success margin c of an arm: 1e-5 for metad and tps, 1e-3 for shift, 1e-4 otherwise. A pull
// succeeds when its best falls below best_before - c * max(T0, 1).
double success_margin(Arm arm);

// Pull-slice multiplier under "auto": 1 + 0.35 * (3 - j) for the arm at position j < 3 of the
// regime's preference list, else 1; gsa 3.5 in WideBox; with a multimodal probe gsa 1 and hop at
// least 3.5.
double slice_multiplier(Arm arm, regime::Regime regime, bool multimodal);

// The scheduler's state for one run.
class Schedule {
 public:
  // The posteriors start at initial_posterior (hop at Beta(6, 1) when the probe favours it); the
  // TPE model is empty over the roster's indices. Panics "n_categories must be >= 1" on an empty
  // roster.
  Schedule(RosterPlan plan, regime::Regime regime, bool legacy, bool multimodal,
           bool probe_favours_hop);

  // Pick rule: t < n gives t; then a uniform u < 1 / (t + 1) gives a uniform index; then Thompson
  // under "legacy"; under "auto", with at least max(2n, 8) TPE observations a uniform u < 0.6
  // gives the TPE pick, otherwise a new uniform u below the regime's preference probability gives
  // a uniform index among the roster arms named in the top of its preference list (Thompson when
  // there are none), and anything else Thompson.
  std::size_t pick(orvek::Rng& rng) const;

  // Thompson draw: one Beta(alpha, beta) per posterior in roster order; the first largest wins.
  std::size_t thompson(orvek::Rng& rng) const;

  // Units of a pull of roster arm i with rem units left: slice under "legacy", else
  // round(multiplier * slice) (halves away from zero, saturating); then at least 4 and at most
  // max(rem, 4).
  std::uint64_t pull_slice(std::size_t i, std::uint64_t rem) const;

  // The credit step, then t += 1. On success the pending entries are credited as successes (TPE
  // score max(c * T0s, 1e-12) with this pull's c and T0s) and cleared; on failure those at least
  // nine pulls old are credited as failures and dropped. Then the local-gain model learns from the
  // pull. A failed metad or tps pull that set the deferred byte joins the pending list (TPE score
  // 0); every other pull is credited to its arm (TPE score (best_before - best_after) / max(T0, 1)
  // on success, 0 on failure; a non-finite score is not stored).
  void credit(const PullRecord& pull);

  // What the forecast needs of the posteriors and the explore arm's basins.
  ForecastSignals signals(const BasinRegistry& basins) const;

  const std::vector<Arm>& roster() const { return roster_; }
  std::size_t n() const { return roster_.size(); }
  std::uint64_t slice() const { return slice_; }
  std::uint64_t rounds() const { return rounds_; }
  const std::vector<ArmPosterior>& posteriors() const { return posteriors_; }
  const std::vector<PendingCredit>& pending() const { return pending_; }
  const tpe::TpeCategorical& tpe() const { return tpe_; }
  const LocalGainModel& gain_model() const { return gain_; }
  std::uint64_t t() const { return t_; }
  regime::Regime regime() const { return regime_; }
  bool legacy() const { return legacy_; }

 private:
  std::vector<Arm> roster_;
  std::uint64_t slice_;
  std::uint64_t rounds_;
  regime::Regime regime_;
  bool legacy_;
  bool multimodal_;
  std::vector<ArmPosterior> posteriors_;
  tpe::TpeCategorical tpe_;
  std::vector<PendingCredit> pending_;
  std::uint64_t t_ = 0;  // pulls made in the main loop
  LocalGainModel gain_;
};

}  // namespace tamsel::methods::portfolio
