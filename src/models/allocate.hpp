// Two bandits over n arms (the cluster search's move kernels): Beta–Bernoulli Thompson sampling
// (Thompson, Biometrika, 1933) with discounted counts (Raj and Kalyani, 2017) and a uniform
// exploration floor decaying as 1/sqrt(picks); and Thompson sampling over a Normal–Gamma model of a
// real-valued reward per arm, drawing from the posterior predictive Student t (Murphy, "Conjugate
// Bayesian analysis of the Gaussian distribution", 2007). Gamma variates are Marsaglia–Tsang's
// (ACM TOMS, 2000), the system's one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::allocate {

// A Gamma(shape, 1) draw from rng (the system's Marsaglia–Tsang sampler). Panics "gamma shape must
// be positive and finite" otherwise.
double sample_gamma(orvek::Rng& rng, double shape);

struct FlooredThompson {
  std::vector<double> alpha;          // Beta successes + 1 per arm, discounted toward 1
  std::vector<double> beta;           // Beta failures + 1 per arm, discounted toward 1
  std::vector<std::uint64_t> pulls;   // updates per arm
  double discount = 0.995;            // per-update decay of every arm's counts toward Beta(1, 1)
  double floor_scale = 1.0;           // exploration probability is min(floor_scale/sqrt(draws), 0.5)
  std::uint64_t draws = 0;            // select() calls

  // Panics "an allocator needs at least one arm" when n is 0.
  explicit FlooredThompson(std::size_t n);

  std::size_t n_arms() const { return pulls.size(); }

  // Counts a draw, then with probability min(floor_scale/sqrt(draws), 0.5) picks uniformly: one
  // uniform, then one uniform integer in [0, n). Otherwise draws θ_i ~ Beta(alpha_i, beta_i) per arm
  // in order (two gammas each, alpha's first) and returns the arm of the largest θ, the lowest index
  // on ties. Pulls are not counted here.
  std::size_t select(orvek::Rng& rng);

  // Decays every arm toward Beta(1, 1), then adds the outcome to `arm` and counts its pull. Panics
  // with the index-out-of-range text, before changing anything, when arm >= n.
  void update(std::size_t arm, bool success);
};

// Arm i's reward is Normal(m, 1/λ) with m | λ ~ Normal(mu_i, 1/(kappa_i·λ)) and
// λ ~ Gamma(shape alpha_i, rate beta_i).
struct DepthAllocator {
  std::vector<double> mu;             // posterior mean of the reward mean; 0 at the start
  std::vector<double> kappa;          // pseudo-observations behind mu; 1e-6 at the start
  std::vector<double> alpha;          // Gamma shape of the precision; 1 at the start, +0.5 per update
  std::vector<double> beta;           // Gamma rate of the precision; 1 at the start
  std::vector<std::uint64_t> pulls;   // updates per arm

  // n may be 0 (select() then answers 0).
  explicit DepthAllocator(std::size_t n);

  std::size_t n_arms() const { return mu.size(); }

  // Draws one posterior-predictive Student t score per arm, in order (one standard normal, then one
  // Gamma(alpha_i) variate), and returns the arm of the largest score, the lowest index on ties.
  // When no score is a number above -inf the pick is arm 0, with no further draw. Changes nothing.
  std::size_t select(orvek::Rng& rng) const;

  // The conjugate update of arm `arm` with reward y; nothing when arm >= n or y is not finite.
  void update(std::size_t arm, double y);
};

}  // namespace tamsel::allocate
