/*
 * Picks, runs and rewards the move arm of each hop. choose draws a library arm through draw_arm
 * and may let the angular, covariance or soft arm take over. propose turns that pick into a
 * candidate state, rerouting a soap arm that cannot move, and reward feeds the acceptance result
 * back to whichever rule chose. One ArmPick goes through choose, propose and reward in that order.
 * remember is the only writer of the displacement ring that covariance_step reads, and the kept
 * soft subspace and the angular threshold persist across hops.
 */
#include "methods/cluster_hopping/hop_arms.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping {
namespace {

constexpr double kCovarianceStep = 0.22;    // isotropic step of the covariance arm, per coordinate
// With 8 remembered displacements the memory and the isotropic part share the step equally, since
// w = 8 / 16.
constexpr double kCovariancePrior = 8.0;    // pseudo-count of the isotropic part against memories
// A curvature of 0.01 is read as 0.05, so a near-flat mode moves at most sqrt(T0 / 0.05) times its
// draw.
constexpr double kSoftFloor = 0.05;         // softest curvature a soft step divides by
constexpr double kSoftFdStep = 1e-4;        // finite-difference step of the soft subspace
// The rate shrinks in reward as angular proposals accumulate.
constexpr double kAngularGain = 0.02;       // learning rate of the angular threshold
constexpr double kAngularLow = 0.05;        // limits of the angular threshold
constexpr double kAngularHigh = 0.95;
constexpr double kSoapStill = 1e-8;         // RMS displacement of a soap proposal that did not move
constexpr double kSmallestDisplacement = 1e-9;
constexpr double kBoxMullerFloor = 1e-12;

bool is_grow(const moves::ClusterMove& arm) { return arm.get_if<moves::ClusterMove::Grow>() != nullptr; }
bool is_soap(const moves::ClusterMove& arm) { return arm.get_if<moves::ClusterMove::Soap>() != nullptr; }

// Root-mean-square displacement per point between two states of one length.
double rms_displacement(std::span<const double> a, std::span<const double> b) {
  const double sum = orvek::squared_distance_common(a, b);
  // Three coordinates per point; a state shorter than one point counts as one, so the division
  // never divides by zero. For 6 coordinates with squared distance 8 the result is sqrt(8 / 2) =
  // 2.
  const double points = static_cast<double>(a.size() / 3 > 0 ? a.size() / 3 : 1);
  return std::sqrt(sum / points);
}

}  // namespace

HopArms::HopArms(const config::Config& config, std::vector<moves::ClusterMove> arms,
                 allocate::FlooredThompson thompson, allocate::DepthAllocator depth,
                 contextual::ContextualAllocator contextual)
    : config_(config),
      arms_(std::move(arms)),
      thompson_(std::move(thompson)),
      depth_(std::move(depth)),
      contextual_(std::move(contextual)),
      proposals_(arms_.size(), 0),
      accepted_(arms_.size(), 0),
      best_(arms_.size(), std::numeric_limits<double>::infinity()) {
  using Kind = moves::MoveLibrary::Kind;
  // Only the two screened grow move sets build a constructor; otherwise constructor_ stays empty
  // and propose_library lets grow arms propose themselves.
  const Kind kind = config.moves.kind();
  if (kind == Kind::GrowScreened || kind == Kind::GrowTwin)
    constructor_ = construct::Constructor::for_search(static_cast<std::size_t>(config.construct_width));
}

void HopArms::replace_arms(std::vector<moves::ClusterMove> arms) {
  // The per-arm counters and the allocators are indexed by arm, so the count must not change.
  orvek::ensure_eq(arms.size(), arms_.size(), "a rebuilt move library keeps its number of arms");
  arms_ = std::move(arms);
}

// [1, e_max / e_min, e_mean / e_min] over the per-point pair energies (NaN ignored in the
// extremes), or [1, 0, 0] when the lowest energy is within 1e-12 of zero.
std::vector<double> HopArms::context_of(std::span<const double> current) const {
  const std::vector<double> e =
      moves::pair_energies_scaled(current, config_.n_points, config_.length_scale, config_.energy_scale);
  // Starting from NaN lets the first number take over in the NaN-ignoring extremes. For energies
  // -2, -1 and -3, lo is -3, hi is -1 and mean is -2, giving the context [1, 1/3, 2/3].
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (double v : e) {
    lo = orvek::min_num(lo, v);
    hi = orvek::max_num(hi, v);
    sum += v;
  }
  const double mean = sum / static_cast<double>(e.size());
  if (std::fabs(lo) <= 1e-12) return {1.0, 0.0, 0.0};
  return {1.0, hi / lo, mean / lo};
}

std::size_t HopArms::draw_arm(const std::vector<double>& context, orvek::Rng& rng) {
  // Contextual choice outranks the allocators, which outrank the uniform draw; propose reuses this
  // same order when a soap arm stalls.
  if (config_.contextual_moves) return contextual_.select(context, rng);
  if (config_.allocate_moves) return config_.depth_reward ? depth_.select(rng) : thompson_.select(rng);
  return static_cast<std::size_t>(orvek::uniform_below(rng, arms_.size()));
}

ArmPick HopArms::choose(std::span<const double> current, double current_energy, orvek::Rng& rng,
                        const curvature::GradientSource* gradient) {
  ArmPick pick;
  if (config_.contextual_moves) pick.context = context_of(current);
  pick.arm = draw_arm(pick.context, rng);

  const std::uint64_t k = arms_.size();
  // The angular check comes first and returns before the covariance and soft draws, so those
  // consume no random numbers on an angular hop.
  if (config_.angular_moves &&
      moves::worst_bound_scaled(current, config_.n_points, angular_q_, config_.length_scale, config_.energy_scale)
          .stands_out) {
    pick.extra = ExtraArm::Angular;
    return pick;
  }
  // sat_add keeps K + 1 from wrapping. With K = 4 arms, the covariance and soft arms are each
  // selected with probability 1/5, independently.
  if (config_.cov_moves) pick.cov_selected = orvek::uniform_below(rng, orvek::sat_add(k, 1)) == 0;
  if (config_.soft_moves && gradient) {
    pick.soft_selected = orvek::uniform_below(rng, orvek::sat_add(k, 1)) == 0;
    // An energy compared exactly: the kept subspace belongs to that very minimum (NaN never
    // matches).
    if (pick.soft_selected && !(soft_ && soft_energy_ == current_energy)) {
      std::optional<curvature::SoftSubspace> built =
          curvature::soft_subspace(current, *gradient, config_.soft_steps, config_.soft_modes, kSoftFdStep);
      // A failed build leaves any earlier subspace and its energy in place, and that subspace can
      // still serve below.
      if (built) {
        soft_ = std::move(built);
        soft_energy_ = current_energy;
        soft_builds_ += 1;
      }
    }
  }
  // When both draws select, covariance wins. pick.arm keeps its drawn library arm either way, and
  // reward credits that arm for every non-angular hop.
  if (pick.cov_selected)
    pick.extra = ExtraArm::Covariance;
  else if (pick.soft_selected && soft_)
    pick.extra = ExtraArm::Soft;
  return pick;
}

std::vector<double> HopArms::propose(ArmPick& pick, std::span<const double> current, orvek::Rng& rng,
                                     double scale) {
  switch (pick.extra) {
    case ExtraArm::Angular: {
      angular_proposals_ += 1;
      const moves::ClusterMove angular =
          moves::ClusterMove::Angular{config_.n_points, config_.length_scale, config_.energy_scale};
      // The angular proposal ignores `scale` and always passes a step factor of 1.
      return angular.propose_scaled(current, rng, config_.temperature, 1.0);
    }
    case ExtraArm::Covariance:
      return covariance_step(current, rng, scale);
    case ExtraArm::Soft:
      return soft_step(current, rng, scale);
    case ExtraArm::None:
      break;
  }
  std::vector<double> x = propose_library(pick, current, rng, scale);
  // Because the comparison is negated, a size mismatch or a NaN displacement does not count as
  // still; only a measured RMS below 1e-8 triggers the retry.
  if (!is_soap(arms_[pick.arm]) || x.size() != current.size() || !(rms_displacement(x, current) < kSoapStill))
    return x;
  // A soap push that cannot move gives the hop to another arm.
  for (std::size_t tries = 0; tries < arms_.size(); ++tries) {
    const std::size_t other = draw_arm(pick.context, rng);
    // Soap draws are skipped; if all K draws are soap arms, the unmoved proposal is returned.
    if (is_soap(arms_[other])) continue;
    // Overwriting the arm makes reward credit the arm that actually proposed.
    pick.arm = other;
    return propose_library(pick, current, rng, scale);
  }
  return x;
}

std::vector<double> HopArms::propose_library(ArmPick& pick, std::span<const double> current, orvek::Rng& rng,
                                             double scale) {
  // Panics on an out-of-range arm rather than reading past arms_.
  orvek::ensure_index(pick.arm, arms_.size());
  const moves::ClusterMove& arm = arms_[pick.arm];
  // With a constructor, a grow arm's size n goes to the screened template constructor. Its
  // features are kept on the pick so that reward can train the screen on the outcome.
  if (constructor_ && is_grow(arm)) {
    construct::Proposal p = constructor_->propose(
        current, static_cast<std::size_t>(arm.get_if<moves::ClusterMove::Grow>()->n), rng);
    pick.features = p.features;
    return std::move(p.state);
  }
  return arm.propose_scaled(current, rng, config_.temperature, scale);
}

// x + 0.22 s sqrt(1 - w) xi + sqrt(w / k) sum_j z_j d_j, w = k / (k + 8), over the k remembered
// displacements: an isotropic step with an empty memory, shaped by accepted moves as it fills.
std::vector<double> HopArms::covariance_step(std::span<const double> current, orvek::Rng& rng,
                                             double scale) const {
  // At k = 0, w = 0 and the spread is 0.22 s. At k = 8, w = 0.5, the spread is about 0.156 s and
  // the memory weight is sqrt(0.5 / 8) = 0.25. `scale` enters only the isotropic part.
  const double k = static_cast<double>(displacements_.size());
  const double w = k / (k + kCovariancePrior);
  std::vector<double> x(current.begin(), current.end());
  const double spread = kCovarianceStep * scale * std::sqrt(1.0 - w);
  for (double& v : x) v += spread * orvek::box_muller_cos(rng, kBoxMullerFloor);
  // Returning here also keeps the division by k below away from zero.
  if (displacements_.empty()) return x;
  const double weight = std::sqrt(w / k);
  for (const std::vector<double>& d : displacements_) {
    const double z = orvek::box_muller_cos(rng, kBoxMullerFloor);
    // A remembered displacement shorter than the state shifts only its leading coordinates.
    const std::size_t len = d.size() < x.size() ? d.size() : x.size();
    for (std::size_t i = 0; i < len; ++i) x[i] += weight * z * d[i];
  }
  return x;
}

// x + sum_m sqrt(T0 / max(lambda_m, 0.05)) z_m s v_m over the kept soft modes.
std::vector<double> HopArms::soft_step(std::span<const double> current, orvek::Rng& rng, double scale) {
  std::vector<double> x(current.begin(), current.end());
  // Only modes that have both a curvature and a vector are used. soft_ must be set, which choose
  // guarantees before it picks ExtraArm::Soft.
  const std::size_t m =
      soft_->curvatures.size() < soft_->modes.size() ? soft_->curvatures.size() : soft_->modes.size();
  // An empty subspace is counted and returns the current state unchanged.
  if (m == 0) {
    soft_empty_ += 1;
    return x;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const double z = orvek::box_muller_cos(rng, kBoxMullerFloor);
    // Softer modes get larger steps: with T0 = 1, a curvature of 4 gives an amplitude of 0.5 z s.
    const double amplitude =
        std::sqrt(config_.temperature / orvek::max_num(soft_->curvatures[j], kSoftFloor)) * z * scale;
    const std::vector<double>& v = soft_->modes[j];
    const std::size_t len = v.size() < x.size() ? v.size() : x.size();
    for (std::size_t i = 0; i < len; ++i) x[i] += amplitude * v[i];
  }
  return x;
}

void HopArms::reward(const ArmPick& pick, const HopOutcome& outcome) {
  // Either acceptance or an improvement of the best counts as success for the Beta and contextual
  // rewards.
  const bool success = outcome.accepted || outcome.improved;
  if (pick.extra == ExtraArm::Angular) {
    // The threshold moves up when the angular arm is accepted more often than angular_target and
    // down otherwise. After 1500 angular proposals the rate is 0.02 / sqrt(4) = 0.01.
    const double r = (outcome.accepted ? 1.0 : 0.0) - config_.angular_target;
    const double rate = kAngularGain / std::sqrt(1.0 + static_cast<double>(angular_proposals_) / 500.0);
    angular_q_ = orvek::min_num(orvek::max_num(angular_q_ + rate * r, kAngularLow), kAngularHigh);
    if (outcome.accepted) angular_accepted_ += 1;
    // Angular hops leave the allocators and the per-arm rows untouched.
    return;
  }
  if (config_.contextual_moves) {
    contextual_.update(pick.arm, pick.context, success ? 1.0 : 0.0);
    // Under contextual_moves the contextual allocator is the only learner updated, so the per-arm
    // rows stay unchanged.
    return;
  }
  // Without allocate_moves nothing below runs, including the per-arm counts and the constructor's
  // screen.
  if (!config_.allocate_moves) return;
  // The depth allocator is fed the negated gap: 0 when the candidate equals the best after the
  // hop, -3 when it lies 3 above it. A NaN or infinite gap skips only that update.
  const double depth = outcome.energy - outcome.best_after;
  if (config_.depth_reward && std::isfinite(depth)) depth_.update(pick.arm, -depth);
  thompson_.update(pick.arm, success);
  proposals_[pick.arm] += 1;
  if (outcome.accepted) accepted_[pick.arm] += 1;
  best_[pick.arm] = orvek::min_num(best_[pick.arm], outcome.energy);
  if (constructor_ && pick.features) {
    // The screen learns the energy change from the current minimum to the candidate, and only for
    // constructor proposals, since only they set features.
    const double change = outcome.energy - outcome.current_energy;
    if (std::isfinite(change)) {
      constructor_->observations += 1;
      constructor_->screen.observe(*pick.features, change);
    }
  }
}

void HopArms::remember(std::span<const double> current, std::span<const double> x) {
  std::vector<double> d(x.begin(), x.end());
  const std::size_t len = d.size() < current.size() ? d.size() : current.size();
  // Subtraction runs over the common length; coordinates of x past it keep their raw values.
  for (std::size_t i = 0; i < len; ++i) d[i] -= current[i];
  // Only the part of the displacement outside the rigid-body basis of current is kept.
  curvature::project_rigid_with(d, curvature::rigid_basis(current));
  // The negated test also drops NaN lengths.
  if (!(orvek::norm2(d) > kSmallestDisplacement)) return;
  if (displacements_.size() < kDisplacementMemory) {
    displacements_.push_back(std::move(d));
    return;
  }
  // Once the ring is full, write_position_ walks from slot 0, so each new displacement replaces
  // the oldest one.
  displacements_[write_position_] = std::move(d);
  write_position_ = (write_position_ + 1) % kDisplacementMemory;
}

// The per-arm counts are filled only by reward under allocate_moves.
std::vector<MoveRow> HopArms::rows() const { return move_rows(arms_, proposals_, accepted_, best_); }

}  // namespace tamsel::methods::cluster_hopping
