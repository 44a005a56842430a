/*
 * Holds the slot-machine scheduler of a portfolio run. plan_roster sizes the slice, round count,
 * roster and discount, and Schedule starts one posterior per roster arm, in roster order, from
 * that plan. Each step of the main loop calls pick to choose a roster index, pull_slice to size
 * the pull, then credit with the pull's record. credit updates the posteriors, the TPE
 * observations, the pending list and the gain model, then advances t_, which pick reads for its
 * round robin and its uniform floor. signals sums the posteriors of the arms that are not local.
 */
#include "methods/portfolio/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio {

namespace {

// Fewest units of any pull; pull_slice also raises rem to at least this, so a pull can ask for 4
// units when fewer remain.
constexpr std::uint64_t kMinPull = 4;
constexpr double kTpeShare = 0.6;          // chance that a TPE-ready model picks
constexpr std::uint64_t kExpiry = 9;       // pulls after which a deferred credit fails
constexpr double kMinTpeScore = 1e-12;

// Position of the arm's name in the regime's preference list, or the list's length.
std::size_t preference_rank(Arm arm, regime::Regime regime) {
  const std::span<const std::string_view> list = regime::preference_list(regime);
  // When the name is absent, find returns end, so the rank equals the list's length.
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), arm_name(arm)) -
                                  list.begin());
}

}  // namespace

void ArmPosterior::credit_success() {
  // Counts stay at least 1 because gamma is not negative and at least 1 is added. Example with
  // gamma 0.9: alpha 3 becomes 2 * 0.9 + 2 = 3.8, and beta 1 stays 0 * 0.9 + 1 = 1.
  alpha = (alpha - 1.0) * gamma + 2.0;
  beta = (beta - 1.0) * gamma + 1.0;
  pulls = orvek::sat_add(pulls, 1);
  successes = orvek::sat_add(successes, 1);
}

void ArmPosterior::credit_failure() {
  alpha = (alpha - 1.0) * gamma + 1.0;
  beta = (beta - 1.0) * gamma + 2.0;
  pulls = orvek::sat_add(pulls, 1);
}

RosterPlan plan_roster(std::uint64_t dim, bool has_gradient, std::uint64_t budget,
                       regime::Regime regime, bool legacy) {
  using regime::Regime;
  RosterPlan p;
  const bool two = regime == Regime::Noisy || regime == Regime::WideBox || regime == Regime::General;
  if (!legacy) p.k = two ? 2 : 4;
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  // Taken with unlimited rounds because rounds depends on the slice, which needs this count first.
  const std::uint64_t n_all = enabled_arms(dim, has_gradient, kUnlimited, regime, p.k).size();
  // Example: dim 2, budget 1000, n_all 5 gives floor 12 and even 1000 / 40 = 25, so slice 25,
  // rounds 40 and gamma 0.975.
  const std::uint64_t floor = orvek::sat_add(orvek::sat_mul(4, dim), 4);
  const std::uint64_t eighths = orvek::sat_mul(8, n_all);
  // The divisor is kept at 1 or more so an empty arm list cannot divide by zero.
  const std::uint64_t even = budget / (eighths < 1 ? 1 : eighths);
  p.slice = floor > even ? floor : even;
  p.rounds = budget / (p.slice < 1 ? 1 : p.slice);
  p.roster = enabled_arms(dim, has_gradient, p.rounds < 1 ? 1 : p.rounds, regime, p.k);
  // rounds 0 or 1 still gives gamma 0.5, the least discount factor.
  p.gamma = 1.0 - 1.0 / static_cast<double>(p.rounds < 2 ? 2 : p.rounds);
  return p;
}

double success_margin(Arm arm) {
  if (arm == Arm::Metad || arm == Arm::Tps) return 1e-5;
  if (arm == Arm::Shift) return 1e-3;
  return 1e-4;
}

double slice_multiplier(Arm arm, regime::Regime regime, bool multimodal) {
  double m = 1.0;
  if (regime == regime::Regime::WideBox && arm == Arm::Gsa) {
    m = 3.5;
  } else {
    const std::size_t j = preference_rank(arm, regime);
    // j = 0, 1, 2 give 2.05, 1.7 and 1.35; an absent arm has j equal to the list length and keeps
    // 1.
    if (j < 3) m = 1.0 + 0.35 * static_cast<double>(3 - j);
  }
  // Applied after the regime rule, so gsa's 3.5 under WideBox drops to 1 here.
  if (multimodal) {
    if (arm == Arm::Gsa) m = 1.0;
    // The preference rule gives at most 2.05 to hop, so hop always ends at 3.5 under a multimodal
    // probe.
    if (arm == Arm::Hop) m = orvek::max_num(m, 3.5);
  }
  return m;
}

Schedule::Schedule(RosterPlan plan, regime::Regime regime, bool legacy, bool multimodal,
                   bool probe_favours_hop)
    : roster_(std::move(plan.roster)),
      slice_(plan.slice),
      rounds_(plan.rounds),
      regime_(regime),
      legacy_(legacy),
      multimodal_(multimodal),
      tpe_(roster_.size()) {
  // posteriors_[i] belongs to roster_[i]; every index-based call relies on this match.
  posteriors_.reserve(roster_.size());
  for (const Arm arm : roster_) {
    ArmPosterior p;
    p.alpha = initial_posterior(arm, legacy, regime);
    p.gamma = plan.gamma;
    if (probe_favours_hop && arm == Arm::Hop) p.alpha = 6.0;
    posteriors_.push_back(p);
  }
}

std::size_t Schedule::thompson(orvek::Rng& rng) const {
  std::size_t best = 0;
  double best_x = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < posteriors_.size(); ++i) {
    const double x = orvek::beta(rng, posteriors_[i].alpha, posteriors_[i].beta);
    // The i == 0 test takes the first draw whatever its value, and the strict > keeps the earliest
    // index on ties.
    if (i == 0 || x > best_x) {
      best = i;
      best_x = x;
    }
  }
  return best;
}

std::size_t Schedule::pick(orvek::Rng& rng) const {
  const std::uint64_t n = roster_.size();
  // The first n pulls visit each arm once in roster order, with no draw.
  if (t_ < n) return static_cast<std::size_t>(t_);
  const double floor = orvek::min_num(1.0 / (static_cast<double>(t_) + 1.0), 1.0);
  // After the round robin, every pick takes this one uniform draw; the index draw follows only
  // when it falls below the floor, for example below 1/6 at t = 5.
  if (orvek::uniform01(rng) < floor) return static_cast<std::size_t>(orvek::uniform_below(rng, n));
  if (legacy_) return thompson(rng);

  // Example: n = 3 needs 8 observations, n = 6 needs 12.
  const std::uint64_t ready = std::max<std::uint64_t>(orvek::sat_mul(2, n), 8);
  // The short circuit takes the 0.6 draw only once enough observations exist, so the number of
  // draws per pick varies.
  if (tpe_.observations().size() >= ready && orvek::uniform01(rng) < kTpeShare)
    return static_cast<std::size_t>(tpe_.pick(rng));
  if (orvek::uniform01(rng) < regime::preference_probability(regime_)) {
    const std::span<const std::string_view> list = regime::preference_list(regime_);
    // Clamped so that begin + top never passes the list's end.
    const std::size_t top =
        std::min<std::size_t>(list.size(), regime::preference_top_k(regime_));
    std::vector<std::size_t> preferred;
    for (std::size_t i = 0; i < roster_.size(); ++i)
      if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(top),
                    arm_name(roster_[i])) != list.begin() + static_cast<std::ptrdiff_t>(top))
        preferred.push_back(i);
    if (!preferred.empty())
      return preferred[static_cast<std::size_t>(orvek::uniform_below(rng, preferred.size()))];
  }
  return thompson(rng);
}

std::uint64_t Schedule::pull_slice(std::size_t i, std::uint64_t rem) const {
  orvek::ensure_index(i, roster_.size());
  std::uint64_t units = slice_;
  if (!legacy_) {
    const double m = slice_multiplier(roster_[i], regime_, multimodal_);
    // Example: slice 25 with multiplier 1.35 gives 33.75, rounded to 34.
    units = orvek::to_u64_sat(orvek::round_half_away(m * static_cast<double>(slice_)));
  }
  const std::uint64_t most = rem > kMinPull ? rem : kMinPull;
  const std::uint64_t want = units > kMinPull ? units : kMinPull;
  // Example: want 34 with rem 10 gives 10; with rem 2, most becomes 4, so 4 is returned.
  return want < most ? want : most;
}

void Schedule::credit(const PullRecord& pull) {
  orvek::ensure_index(pull.arm_index, roster_.size());
  const Arm arm = roster_[pull.arm_index];
  // Also the stamp stored with a deferred pull, against which expiry is measured.
  const std::uint64_t t_next = orvek::sat_add(t_, 1);
  const double c = success_margin(arm);
  // T0 below 1 is raised to 1, so the margin is never less than c.
  const double t0s = orvek::max_num(pull.t0, 1.0);
  // +inf before the pull makes any finite best a success.
  const bool success =
      std::isfinite(pull.best_after) && pull.best_after < pull.best_before - c * t0s;

  if (success) {
    // Pending entries are scored with this pull's arm's c and t0s, not with those of the deferred
    // pull.
    for (const PendingCredit& e : pending_) {
      posteriors_[e.arm_index].credit_success();
      tpe_.observe(e.arm_index, orvek::max_num(c * t0s, kMinTpeScore));
    }
    pending_.clear();
  } else {
    std::vector<PendingCredit> kept;
    for (const PendingCredit& e : pending_) {
      // Example: an entry stamped 3 fails when t_next reaches 12.
      if (t_next - e.pull >= kExpiry)
        posteriors_[e.arm_index].credit_failure();
      else
        kept.push_back(e);
    }
    pending_ = std::move(kept);
  }

  // The gain model learns after the pending list is settled and before this pull's own credit.
  gain_.update(arm, success, pull.best_before, pull.best_after, pull.t0, pull.used_before,
               pull.used_after);

  // The pending list was already settled above, so this new entry is neither credited nor expired
  // by the pull that created it.
  if ((arm == Arm::Metad || arm == Arm::Tps) && pull.deferred && !success) {
    pending_.push_back({pull.arm_index, t_next});
    tpe_.observe(pull.arm_index, 0.0);
  } else if (success) {
    posteriors_[pull.arm_index].credit_success();
    tpe_.observe(pull.arm_index, (pull.best_before - pull.best_after) / t0s);
  } else {
    posteriors_[pull.arm_index].credit_failure();
    tpe_.observe(pull.arm_index, 0.0);
  }
  t_ = t_next;
}

ForecastSignals Schedule::signals(const BasinRegistry& basins) const {
  ForecastSignals s;
  s.basins = basins.entries.size();
  for (const BasinEntry& e : basins.entries)
    if (e.visits == 1) ++s.single_visits;
  s.registrations = basins.registrations;
  for (std::size_t i = 0; i < roster_.size(); ++i) {
    // Local arms add nothing to the posterior sums.
    if (is_local_arm(roster_[i])) continue;
    s.alpha_sum += posteriors_[i].alpha;
    s.beta_sum += posteriors_[i].beta;
  }
  return s;
}

}  // namespace tamsel::methods::portfolio
