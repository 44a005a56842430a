// What the feature groups of the hop loop share: the callbacks and generator of one search, the
// chain bias type, the outcome of one hop that rewards and updates learn from, and the energy
// ranking that keeps NaN from sticking.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "models/bias.hpp"

namespace tamsel::methods::cluster_hopping {

using ChainBias = bias::BasinBias<ClusterFingerprint>;

// The callbacks and the generator of one search, lent to every step that evaluates or draws.
// `gradient` may be null.
struct HopIo {
  Ledger& ledger;
  const QuenchFn& quench;
  const GradientFn* gradient;
  orvek::Rng& rng;

  // The charged gradient at x, or nothing without a gradient callback or once the ledger
  // refuses the unit.
  std::optional<std::vector<double>> grad(std::span<const double> x) const {
    if (!gradient) return std::nullopt;
    return (*gradient)(ledger, x);
  }
};

// Acceptance divides by max(T, this).
inline constexpr double kTemperatureFloor = 1e-12;

// An energy ranked with NaN above every number, +inf included, so that a NaN never sticks as a
// best or a current energy.
inline double ranked(double e) { return std::isnan(e) ? std::numeric_limits<double>::infinity() : e; }

// The minimum the running chain sits in.
struct RunningChain {
  std::vector<double> state;
  double energy = 0.0;
  std::vector<double> fp;  // the fingerprint of `state`
};

// What one hop's arm rewards learn after its acceptance decision.
struct HopOutcome {
  bool accepted = false;
  bool improved = false;       // the candidate lies below the best before the hop by the margin
  double energy = 0.0;         // the candidate's energy E
  double current_energy = 0.0; // the current energy Ec before the hop
  double best_after = 0.0;     // the ledger's best after the hop
};

}  // namespace tamsel::methods::cluster_hopping
