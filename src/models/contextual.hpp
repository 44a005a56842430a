// Bayesian linear regression with a ridge prior and unit noise, the Cholesky solve it rests on, and a
// contextual Thompson-sampling allocator that picks one of several moves from a short feature vector
// (linear-payoff Thompson sampling after Agrawal and Goyal, ICML 2013; here a shared reward model
// plus one residual model per move). The cluster search owns one allocator for a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"

namespace tamsel::contextual {

// z with a·z = x by a Cholesky factorisation of a (only its lower triangle is read). Nothing when x's
// length differs from a's row or column count, or when a pivot is not a finite positive number
// (a matrix that is not numerically positive definite). A 0×0 matrix gives an empty vector.
std::optional<std::vector<double>> solve(const orvek::Matrix& a, std::span<const double> x);

// Ridge regression with prior precision lambda on the weights: the posterior mean of the weights is
// precision⁻¹·xty and the variance of the mean response at x is xᵀ·precision⁻¹·x.
struct BayesLinear {
  orvek::Matrix precision;  // lambda·I plus x·xᵀ per observation, n×n
  std::vector<double> xty;  // Σ y·x over the observations, n entries
  std::uint64_t n_obs = 0;  // observations learnt

  // n_features may be 0; lambda is not checked (a lambda that is not positive leaves solve()
  // without result until observations make the precision positive definite).
  BayesLinear(std::size_t n_features, double lambda);

  std::size_t n_features() const { return xty.size(); }

  // Learns (x, y) from the first n_features entries of x. A row whose value or any of those entries
  // is not finite is dropped. Panics with the index-out-of-range text when x is shorter.
  void observe(std::span<const double> x, double y);

  // xᵀ·precision⁻¹·x, at least 0 (a NaN product gives 0); 1.0 when the solve gives no result,
  // which includes an x whose length is not n_features.
  double variance(std::span<const double> x) const;

  // The posterior mean of the weights, or n_features zeros when the solve gives no result.
  std::vector<double> weights() const;
};

// Thompson sampling over n_moves linear models of the reward in a context of n_features entries:
// a move's score is the shared model's prediction plus the move's residual prediction, perturbed by
// one normal draw scaled by the square root of the two predictive variances; with probability
// `floor` a move is picked uniformly instead.
struct ContextualAllocator {
  std::vector<BayesLinear> move_models;  // one per move, prior precision 1.0; residual rewards
  std::vector<std::uint64_t> pulls;      // times each move was returned by select()
  std::vector<std::uint64_t> successes;  // updates with reward > 0.5, per move
  BayesLinear shared;                    // the reward itself, prior precision 0.01
  double floor = 0.0;                    // probability of a uniform exploration pick; in [0, 1]
  double scale = 1.0;                    // multiplier of the sampled spread
  std::uint64_t explorations = 0;        // uniform exploration picks made

  // Panics, in this order: "an allocator needs at least one move" when n_moves is 0; "a context
  // needs at least one feature" when n_features is 0; "the floor is a rate, got {}" when floor is
  // not within [0, 1] ({} the value in the message form, NaN included).
  ContextualAllocator(std::size_t n_moves, std::size_t n_features, double floor);

  // n_moves residual models with prior precision 1.0, in move order.
  static std::vector<BayesLinear> new_move_models(std::size_t n_moves, std::size_t n_features);

  std::size_t n_moves() const { return move_models.size(); }
  std::size_t n_features() const { return shared.n_features(); }

  // Picks a move for `context` (its first n_features entries) and counts a pull for it, whatever the
  // caller then does with it. Draws from rng, in order: one uniform; below `floor` one uniform
  // integer in [0, n_moves) (an exploration); otherwise one standard normal per move in move order,
  // the largest score winning (the first on ties). When no score is a number above -inf (a context
  // that is not finite) the pick is move 0, with no further draw.
  // Panics with the index-out-of-range text when the context is shorter than n_features.
  std::size_t select(std::span<const double> context, orvek::Rng& rng);

  // Learns the reward of move `move` in `context`: the shared model learns the reward, the move's
  // model the reward minus the shared prediction made before this update; a reward above 0.5 counts
  // a success. A non-finite reward or a move out of range changes nothing; a context with a
  // non-finite entry counts the success but teaches no model. Panics with the index-out-of-range
  // text when the context is shorter than n_features. Pulls are not counted here.
  void update(std::size_t move, std::span<const double> context, double reward);
};

}  // namespace tamsel::contextual
