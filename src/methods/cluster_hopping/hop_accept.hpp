// Temperature, acceptance and biases of the hop loop. The per-hop temperature follows the
// remaining budget (a window scale learnt from uphill steps) or the microcanonical temperature of
// a density-of-states estimate; the merge radius of the chain bias may shrink over the budget or
// follow a quantile of accepted fingerprint jumps. Acceptance is minima hopping with escape
// feedback (Goedecker, J. Chem. Phys. 2004), the surrogate's second stage, a multicanonical cut
// weight, or Metropolis on the energy plus the basin bias, a spectral bias over the embedded
// transition graph and a well-tempered energy bias; a saturated basin thins its self-transitions.
// The basin-bias height is calibrated from accepted uphill steps, and the transition graph is
// split into funnels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/minima_hopping.hpp"
#include "models/bias.hpp"
#include "models/dos.hpp"
#include "models/funnel_spectral.hpp"
#include "models/spectral.hpp"

namespace tamsel::methods::cluster_hopping {

// What acceptance reads of one hop. States are flat 3n vectors; `current_fp` and
// `candidate_fp` are their fingerprints.
struct AcceptInput {
  double energy = 0.0;              // E of the candidate minimum
  double current_energy = 0.0;      // Ec (a NaN counts as +inf)
  std::span<const double> current;
  std::span<const double> candidate;
  std::span<const double> current_fp;
  std::span<const double> candidate_fp;
  double temperature = 0.0;         // the hop temperature T
  bool unrefined = false;           // the candidate was not fully refined (minima hopping rejects it)
};

// The decision of the acceptance rule with the saturated-basin thinning.
struct Verdict {
  bool accepted = false;
  double delta = 0.0;  // (E + B(x)) - (Ec + B(current)), B the basin and spectral biases
};

// The running jump tracker of the adaptive merge radius.
struct JumpTracker {
  std::uint64_t count = 0;
  double mean = 0.0;  // starts at merge_radius
  double q = 0.0;     // the tracked quantile; starts at merge_radius
};

class HopAcceptance {
 public:
  // Builds the global basin index, the escape feedback (threshold max(T0, 1e-6)), the revisit
  // calibrator and, with spectral_bias, the spectral bias (embedding dimension 2) with its funnel
  // spectrum. Expects checked settings, and keeps a reference to them, which must outlive it.
  explicit HopAcceptance(const config::Config& config);

  // The temperature of one hop: T0, or the budget-window temperature, then the density-of-states
  // temperature clamped into [0.2 T0, 5 T0] once the estimate holds a refit; with shrink_radius
  // it sets the chain bias's merge radius (panics "merge_radius must be > 0" when that is not
  // positive).
  double temperature(double current_energy, const Ledger& ledger, ChainBias& bias) const;

  // The step factor of the arms: the escape scale under minima hopping, else 1.
  double step_scale() const { return config_.minima_hopping ? escape_.scale : 1.0; }

  // The acceptance rule, first that applies: minima hopping, the second stage (`second_stage`,
  // called when set), the cut weight, Metropolis with the energy-bias delta; then, on a positive
  // decision under basin_calibration, the thinning: when current and candidate lie in one
  // registered basin of the chain bias whose potential reached max(revisits, 1) w0, the
  // acceptance stands only with probability 1/2 (one uniform).
  Verdict decide(const AcceptInput& in, const ChainBias& bias, orvek::Rng& rng,
                 const std::function<bool()>& second_stage);

  // The updates after the final decision, in their order: energy bias, density of states and
  // cut weight, adaptive radius, height calibration, window scale.
  void update(const AcceptInput& in, const Verdict& verdict, ChainBias& bias, orvek::Rng& rng);

  // The end of a hop that reached acceptance, after the deposit: the spectral visit at the
  // (possibly new) current state and, on an accepted hop, the transition and the funnel split.
  void end_of_hop(std::span<const double> current, double t, bool accepted);

  // The current state changed outside acceptance (restart, activation, symmetrisation, swap).
  void forget_current_basin() { current_basin_.reset(); }
  // Minima hopping: the feedback observes an arrival from the current basin at x, whose basin
  // becomes the current one (the activation's arrival).
  void observe_arrival(std::span<const double> current, std::span<const double> x);

  const minima_hopping::EscapeFeedback& escape() const { return escape_; }
  const JumpTracker& jumps() const { return jumps_; }
  const std::optional<FunnelSplit>& funnel_split() const { return funnel_split_; }
  const bias::RevisitCalibrator& calibrator() const { return calibrator_; }
  const bias::BasinIndex<ClusterFingerprint>& global_index() const { return index_; }
  const std::optional<spectral::SpectralBias<ClusterFingerprint>>& spectral_bias() const { return spectral_; }
  const std::optional<dos::EnergyBias>& energy_bias() const { return energy_bias_; }
  const std::optional<dos::DensityOfStates>& density() const { return dos_; }
  const std::optional<dos::CutWeight>& cut_weight() const { return cut_; }
  double window_scale() const { return window_scale_; }

 private:
  double biased(std::span<const double> state, std::span<const double> fp, const ChainBias& bias) const;
  std::uint64_t current_basin(std::span<const double> current);
  void observe_energies(double e, orvek::Rng& rng);

  const config::Config& config_;
  bias::BasinIndex<ClusterFingerprint> index_;  // basin ids for minima hopping and the spectral bias
  std::optional<std::uint64_t> current_basin_;  // id of the current state, until it changes
  std::optional<std::uint64_t> start_basin_;    // the id at the start of this hop's acceptance
  std::optional<std::uint64_t> arrival_basin_;  // minima hopping: the candidate's id this hop
  minima_hopping::EscapeFeedback escape_;
  double window_scale_ = 0.0;                   // S of the budget window

  std::optional<spectral::SpectralBias<ClusterFingerprint>> spectral_;
  funnel_spectral::FunnelSpectrum funnel_;
  std::optional<FunnelSplit> funnel_split_;

  std::vector<double> samples_;                 // energies for the energy bias and the density
  std::optional<dos::EnergyBias> energy_bias_;
  std::optional<dos::DensityOfStates> dos_;
  std::optional<dos::CutWeight> cut_;
  std::uint64_t dos_count_ = 0;                 // observations since the last refresh

  JumpTracker jumps_;
  bias::RevisitCalibrator calibrator_;
};

}  // namespace tamsel::methods::cluster_hopping
