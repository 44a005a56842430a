// Screening quench, refinement and the delayed-acceptance surrogate of the hop loop. Quenches
// cost most of the budget, so every proposal is first quenched with a short iteration limit and
// the screening minimum decides whether a full quench is paid for: the energy window above the
// best, the same-basin skip, or a cost-asymmetric Bayes screen that learns full-quench energies
// from four features; unpromising minima may get a partial refinement instead. The surrogate
// (delayed acceptance after Christen and Fox, J. Comput. Graph. Stat., 2005) predicts the
// quenched energy of a proposal from one evaluation, may reject it before any quench, and then
// corrects acceptance by a second stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "models/delayed.hpp"
#include "models/screen.hpp"

namespace tamsel::methods::cluster_hopping {

// Features of the refinement screen: [1, Es, d, Es d].
inline constexpr std::size_t kRefinementFeatures = 4;

// The surrogate's view of one hop's proposal.
struct SurrogateStage {
  bool consulted = false;         // the surrogate was asked this hop (it then learns from the hop)
  double raw_energy = 0.0;        // the energy at the unquenched proposal
  double gradient_norm = 0.0;     // the norm of the gradient there (0 without one)
  bool second_stage_due = false;  // the proposal passed a first stage that had a prediction
  double predicted = 0.0;         // the predicted quenched energy of the proposal
};

// The candidate minimum of one hop.
struct Refinement {
  Quenched candidate;
  bool unrefined = false;  // used without a full quench as unpromising, or in the current basin
};

// The loop's own screen counters; the models keep none.
struct ScreenCounters {
  std::uint64_t skipped_refinements = 0;  // screening minima used unrefined as unpromising
  std::uint64_t same_basin_hops = 0;      // screening minima in the current basin
  std::uint64_t decisions = 0;            // Bayes screen decisions
  std::uint64_t evaluations = 0;          // of those, refinements the screen asked for
  std::uint64_t forced = 0;               // of those, refinements forced by the exploration floor
  std::uint64_t observations = 0;         // full quenches the screen learnt from
  std::uint64_t surrogate_predictions = 0;
  std::uint64_t surrogate_rejections = 0;
  std::uint64_t second_stage_tests = 0;
  std::uint64_t second_stage_rejections = 0;
};

class HopScreen {
 public:
  // Takes the refinement screen built over kRefinementFeatures; builds the surrogate when the
  // settings ask for it. Keeps a reference to `config`, which must outlive it.
  HopScreen(const config::Config& config, screen::Screen refinement);

  // The surrogate's first stage: one evaluation (and one gradient) at the proposal; with a
  // prediction P', the current state's prediction Pc (computed once, with one evaluation), and a
  // uniform u: rejected before quenching when u >= min(1, exp(-(P' - Pc) / T)). True when
  // rejected. Without the surrogate nothing happens.
  bool first_stage_rejects(SurrogateStage& stage, std::span<const double> proposal,
                           std::span<const double> current, double current_energy, double t, HopIo& io);

  // The screening quench and the refinement decision. `current_fp` is the fingerprint of the
  // current state. Draws one uniform only for a Bayes screen decision.
  Refinement refine(std::span<const double> proposal, std::span<const double> current_fp,
                    const ClusterFingerprint& fingerprint, HopIo& io);

  // After a sane candidate: the surrogate learns the proposal's drop to it and the candidate's
  // own energy, when it was consulted this hop.
  void learn(const SurrogateStage& stage, std::span<const double> proposal, const Quenched& candidate);

  // The second stage that replaces the Metropolis test after a first stage with a prediction:
  // accepted when min(1, exp(-((E - Ec) - (P' - Pc)) / T)) > u, one uniform u drawn.
  bool second_stage(const SurrogateStage& stage, double energy, double current_energy, double t,
                    orvek::Rng& rng);

  const ScreenCounters& counters() const { return counters_; }
  const screen::Screen& refinement_screen() const { return refinement_; }
  const std::optional<delayed::Surrogate>& surrogate() const { return surrogate_; }
  // The surrogate's prediction for the current state, once computed.
  std::optional<double> predicted_current() const { return predicted_current_; }

 private:
  const config::Config& config_;
  screen::Screen refinement_;
  std::optional<delayed::Surrogate> surrogate_;
  std::optional<double> predicted_current_;
  ScreenCounters counters_;
};

}  // namespace tamsel::methods::cluster_hopping
