// Arm choice and rewards of the hop loop. Each hop picks one arm of the move library (a
// contextual Thompson allocator over per-point pair-energy features, else the Normal-Gamma depth
// allocator or the discounted Beta Thompson sampler, else uniformly), lets three arms outside
// the library take the hop over (the angular relocation of the worst-bound point, a Gaussian
// step shaped by accepted displacements, a step along soft curvature modes), proposes, and after
// the acceptance decision rewards whatever chose the arm. With the GrowScreened and GrowTwin
// move sets a screened template constructor stands in for the grow arm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/curvature.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/construct.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/moves.hpp"
#include "models/allocate.hpp"
#include "models/contextual.hpp"

namespace tamsel::methods::cluster_hopping {

// An arm outside the move library that took a hop over.
enum class ExtraArm : std::uint8_t { None, Angular, Covariance, Soft };

// The arm of one hop.
struct ArmPick {
  std::size_t arm = 0;               // the library arm chosen (the allocator's, or the fallback's)
  ExtraArm extra = ExtraArm::None;   // the arm outside the library that proposed, if any
  bool cov_selected = false;         // the covariance draw selected its arm
  bool soft_selected = false;        // the soft draw selected its arm
  std::vector<double> context;       // the contextual allocator's context (contextual_moves)
  std::optional<construct::Features> features;  // the constructor's features of the proposal
};

// Most displacements the covariance arm remembers.
inline constexpr std::size_t kDisplacementMemory = 32;
// The angular arm's trigger ratio before any reward.
inline constexpr double kAngularStart = 0.42;

class HopArms {
 public:
  // Takes the arms (at least one) and the allocators built over them; builds the constructor for
  // the GrowScreened and GrowTwin move sets. Keeps a reference to `config`, which must outlive it.
  HopArms(const config::Config& config, std::vector<moves::ClusterMove> arms, allocate::FlooredThompson thompson,
          allocate::DepthAllocator depth, contextual::ContextualAllocator contextual);

  // The arms of a hop whose molecule groups were derived anew (same number of arms).
  void replace_arms(std::vector<moves::ClusterMove> arms);

  // The arm choice of one hop and its overrides, in their order: the angular arm when the
  // worst-bound point stands out; else one uniform integer in [0, K] each for the covariance
  // and (with a gradient) the soft arm, 0 selecting it. A selected soft arm computes a soft
  // subspace at the current state unless one computed at this very energy is kept.
  ArmPick choose(std::span<const double> current, double current_energy, orvek::Rng& rng,
                 const curvature::GradientSource* gradient);

  // The proposal of the pick from the current state, `scale` the step factor (the escape
  // scale under minima hopping, else 1). A soap arm whose proposal does not move (RMS
  // displacement below 1e-8) gives way to another arm by the same choice rule, at most K draws;
  // that arm becomes the pick's arm.
  std::vector<double> propose(ArmPick& pick, std::span<const double> current, orvek::Rng& rng, double scale);

  // The rewards of one hop, first rule that applies: the angular threshold; the contextual
  // allocator; the depth allocator, the Thompson sampler, the per-arm rows and the
  // constructor's screen (allocate_moves).
  void reward(const ArmPick& pick, const HopOutcome& outcome);

  // On an accepted hop with cov_moves: remembers x - current without its rigid-body part, when
  // longer than 1e-9 (a ring of 32).
  void remember(std::span<const double> current, std::span<const double> x);

  const std::vector<moves::ClusterMove>& arms() const { return arms_; }
  std::vector<MoveRow> rows() const;

  const allocate::FlooredThompson& thompson() const { return thompson_; }
  const allocate::DepthAllocator& depth() const { return depth_; }
  const contextual::ContextualAllocator& contextual() const { return contextual_; }
  const std::optional<construct::Constructor>& constructor() const { return constructor_; }
  const std::vector<std::vector<double>>& displacements() const { return displacements_; }
  const std::optional<curvature::SoftSubspace>& soft_subspace() const { return soft_; }
  double angular_threshold() const { return angular_q_; }
  std::uint64_t angular_proposals() const { return angular_proposals_; }
  std::uint64_t angular_accepted() const { return angular_accepted_; }
  std::uint64_t soft_empty() const { return soft_empty_; }
  std::uint64_t soft_builds() const { return soft_builds_; }

 private:
  std::vector<double> context_of(std::span<const double> current) const;
  std::size_t draw_arm(const std::vector<double>& context, orvek::Rng& rng);
  std::vector<double> propose_library(ArmPick& pick, std::span<const double> current, orvek::Rng& rng,
                                      double scale);
  std::vector<double> covariance_step(std::span<const double> current, orvek::Rng& rng, double scale) const;
  std::vector<double> soft_step(std::span<const double> current, orvek::Rng& rng, double scale);

  const config::Config& config_;
  std::vector<moves::ClusterMove> arms_;
  allocate::FlooredThompson thompson_;
  allocate::DepthAllocator depth_;
  contextual::ContextualAllocator contextual_;
  std::optional<construct::Constructor> constructor_;

  std::vector<std::uint64_t> proposals_;  // per arm, under allocate_moves
  std::vector<std::uint64_t> accepted_;
  std::vector<double> best_;

  double angular_q_ = kAngularStart;
  std::uint64_t angular_proposals_ = 0;
  std::uint64_t angular_accepted_ = 0;

  std::vector<std::vector<double>> displacements_;  // at most kDisplacementMemory
  std::size_t write_position_ = 0;                  // the slot the next one overwrites once full

  std::optional<curvature::SoftSubspace> soft_;
  double soft_energy_ = 0.0;  // the energy of the state the kept subspace was computed at
  std::uint64_t soft_empty_ = 0;
  std::uint64_t soft_builds_ = 0;
};

}  // namespace tamsel::methods::cluster_hopping
