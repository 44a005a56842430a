/*
 * Implements a ridge-regression posterior and a Thompson-sampling allocator built on it. solve()
 * factors the matrix again on every call, then does a forward and a back substitution.
 * BayesLinear::variance and weights both go through solve() and fall back to 1.0 and zeros when
 * the factorisation fails. ContextualAllocator::select solves the shared model once per call and
 * each move's model in turn. update teaches the shared model the raw reward and the move's model
 * the residual against the shared prediction taken before the shared model learns.
 */
#include "models/contextual.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::contextual {

namespace {

// The first n entries of x; a shorter x is a caller error.
std::span<const double> leading(std::span<const double> x, std::size_t n) {
  // Reached only when x is too short, so n − 1 cannot underflow and the index check always fails
  // with the index-out-of-range panic.
  if (x.size() < n) orvek::ensure_index(n - 1, x.size());
  return x.first(n);
}

// Sums over a's length only; both callers pass a b of the same length.
double dot_sum(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

std::optional<std::vector<double>> solve(const orvek::Matrix& a, std::span<const double> x) {
  const std::size_t n = x.size();
  if (a.rows() != n || a.cols() != n) return std::nullopt;
  orvek::Matrix l(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c <= i; ++c) {
      double v = a(i, c);
      // l(i,c) = (a(i,c) − Σ l(i,k)·l(c,k)) / l(c,c), with the square root on the diagonal; for a
      // = [[4,2],[2,5]] this gives l00 = 2, l10 = 1, l11 = √(5 − 1) = 2.
      for (std::size_t k = 0; k < c; ++k) v -= l(i, k) * l(c, k);
      if (c == i) {
        // A NaN or infinite pivot is no more usable than a negative one.
        if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
        l(i, i) = std::sqrt(v);
      } else {
        l(i, c) = v / l(c, c);
      }
    }
  }
  // Forward substitution solves L·y = x; with that L and x = [2,3], y = [1,1].
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    for (std::size_t k = 0; k < i; ++k) v -= l(i, k) * y[k];
    y[i] = v / l(i, i);
  }
  std::vector<double> z(n);
  // Back substitution solves Lᵀ·z = y by reading l(k,i), so no transpose is built; the example
  // gives z = [0.25,0.5], and a·z = [2,3] checks out.
  for (std::size_t i = n; i-- > 0;) {
    double v = y[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= l(k, i) * z[k];
    z[i] = v / l(i, i);
  }
  return z;
}

BayesLinear::BayesLinear(std::size_t n_features, double lambda)
    : precision(n_features, n_features), xty(n_features, 0.0) {
  // With lambda 1.0 and no observations, variance(x) is |x|².
  for (std::size_t i = 0; i < n_features; ++i) precision(i, i) = lambda;
}

void BayesLinear::observe(std::span<const double> x, double y) {
  const std::size_t n = n_features();
  const std::span<const double> row = leading(x, n);
  if (!std::isfinite(y) || !orvek::all_finite(row)) return;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) precision(i, j) += row[i] * row[j];
  for (std::size_t i = 0; i < n; ++i) xty[i] += y * row[i];
  n_obs = orvek::sat_add(n_obs, 1);
}

double BayesLinear::variance(std::span<const double> x) const {
  const auto z = solve(precision, x);
  if (!z) return 1.0;
  // Rounding can push xᵀ·P⁻¹·x slightly below zero, so it is clamped at 0.
  return orvek::max_num(dot_sum(x, *z), 0.0);
}

std::vector<double> BayesLinear::weights() const {
  auto theta = solve(precision, xty);
  if (!theta) return std::vector<double>(n_features(), 0.0);
  return std::move(*theta);
}

ContextualAllocator::ContextualAllocator(std::size_t n_moves, std::size_t n_features,
                                         double floor_rate)
    : shared(0, 0.0) {
  orvek::ensure(n_moves > 0, "an allocator needs at least one move");
  orvek::ensure(n_features > 0, "a context needs at least one feature");
  orvek::ensure(floor_rate >= 0.0 && floor_rate <= 1.0,
                "the floor is a rate, got " + orvek::format_message(floor_rate));
  shared = BayesLinear(n_features, 0.01);
  move_models = new_move_models(n_moves, n_features);
  pulls.assign(n_moves, 0);
  successes.assign(n_moves, 0);
  floor = floor_rate;
}

std::vector<BayesLinear> ContextualAllocator::new_move_models(std::size_t n_moves,
                                                              std::size_t n_features) {
  std::vector<BayesLinear> models;
  models.reserve(n_moves);
  for (std::size_t j = 0; j < n_moves; ++j) models.emplace_back(n_features, 1.0);
  return models;
}

std::size_t ContextualAllocator::select(std::span<const double> context, orvek::Rng& rng) {
  const std::size_t n = n_moves();
  const std::span<const double> x = leading(context, n_features());

  std::size_t pick = 0;
  // A uniform is drawn on every call, even when floor is 0.
  if (floor > orvek::uniform01(rng)) {
    explorations = orvek::sat_add(explorations, 1);
    pick = static_cast<std::size_t>(orvek::uniform_below(rng, n));
  } else {
    // The shared model's part of every score is the same for all moves.
    const double v_s = shared.variance(x);
    const std::vector<double> theta_s = shared.weights();
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      const BayesLinear& model = move_models[j];
      const double v_j = model.variance(x);
      const std::vector<double> theta_j = model.weights();
      double mean = 0.0;
      for (std::size_t k = 0; k < x.size(); ++k) mean += (theta_s[k] + theta_j[k]) * x[k];
      // With v_s = 0.04 and v_j = 0.05, the spread is 0.3·scale.
      const double spread = std::sqrt(v_s + v_j) * scale;
      const double score = mean + spread * orvek::box_muller_cos(rng, 1e-12);
      // The strict comparison keeps the first move on ties, and a NaN score never wins, so move 0
      // stays picked.
      if (score > best) {
        best = score;
        pick = j;
      }
    }
  }
  pulls[pick] = orvek::sat_add(pulls[pick], 1);
  return pick;
}

void ContextualAllocator::update(std::size_t move, std::span<const double> context, double reward) {
  if (!std::isfinite(reward) || move >= n_moves()) return;
  const std::span<const double> x = leading(context, n_features());
  // The success is counted before the context check, so a non-finite context still counts it.
  if (reward > 0.5) successes[move] = orvek::sat_add(successes[move], 1);
  if (!orvek::all_finite(x)) return;
  // The prediction is taken before shared.observe; taken after, it would already include this
  // reward and shrink the residual.
  const double p = dot_sum(shared.weights(), x);
  shared.observe(x, reward);
  move_models[move].observe(x, reward - p);
}

}  // namespace tamsel::contextual
