// Soft-mode activation: pushes a cluster out of its basin along the softest curvature mode,
// relaxing the orthogonal directions after every step, until the curvature along the mode is
// negative and the energy falls ahead (a ridge crossed). The activation-relaxation scheme of
// Barkema and Mousseau (PRL 1996), with the mode from a matrix-free Lanczos analysis. Uses only
// gradients, each charged to the search's ledger through its gradient callback; evaluates no
// energy and draws nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "methods/cluster_hopping/ledger.hpp"

namespace tamsel::methods::cluster_hopping::activation {

struct ActivationParams {
  double step = 0.25;                // length of each step along the mode
  std::uint64_t max_steps = 24;      // most steps along the mode
  std::uint64_t relax_steps = 3;     // relaxation steps after each step along the mode
  double relax_rate = 0.02;          // factor on the orthogonal gradient in a relaxation step
  double relax_cap = 0.05;           // largest length of one relaxation displacement
  std::uint64_t lanczos_steps = 16;  // Lanczos step limit of the curvature analysis
  double fd_step = 1e-4;             // finite-difference step of the curvature analysis
  std::uint64_t refresh_every = 3;   // recompute the mode every this many steps; >= 1
  double push = 1.5;                 // extra push after the crossing, in steps; none when <= 0
};

enum class ActivationOutcome : std::uint8_t {
  Failed = 0,   // no crossing within max_steps, the ledger ran out on the way, or a
                // relaxation step was not finite
  Crossed = 1,  // the ridge was crossed
  NoMode = 2,   // no soft mode at the start; the other fields mean nothing
};

struct Activation {
  std::vector<double> state;  // the activated state (moved also when the activation failed);
                              // always finite from a finite start
  double lambda1 = 0.0;       // the lowest curvature of the last mode computed
  std::uint64_t steps = 0;    // steps along the mode taken
  std::uint64_t grad_evals = 0;  // gradient requests of the curvature analyses (refused ones
                                 // included) plus gradients obtained in the relaxation
  ActivationOutcome outcome = ActivationOutcome::Failed;
};

// Walks from x (a minimum) along direction (+1 or -1) times the softest mode, recomputing the
// mode every refresh_every steps with its sign kept along the walk. Every gradient is one
// gradient(ledger, state) call. A relaxation step that would leave a coordinate that is not
// finite (a gradient with an infinite entry) is not taken: the walk ends there as Failed, as on a
// refused gradient. Panics "refresh_every must be at least 1" when it is 0, before any request,
// and with an index-out-of-range text when a gradient is shorter than x.
Activation activate(std::span<const double> x, cluster_hopping::Ledger& ledger,
                    const cluster_hopping::GradientFn& gradient, const ActivationParams& params,
                    double direction);

}  // namespace tamsel::methods::cluster_hopping::activation
