// Acceptance aids on the energy axis of a search: a density-of-states estimate ln g(E) on a grid of
// energy bins, fitted by penalised maximum likelihood over stages of multicanonical sampling with
// the smoothness of its prior chosen by Laplace evidence (after Wang and Landau's flat-histogram
// walks, PRL 2001, with a Bayesian multi-stage fit), Thompson draws of the weights, a microcanonical
// temperature, a well-tempered bias on energy bins (Barducci, Bussi and Parrinello, PRL 2008) and
// the multicanonical cut weight built from a draw. Plain records owned by one search; nothing here
// evaluates an objective or keeps global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"

namespace tamsel::dos {

// One sampled ln g per bin, with the grid it lives on. Read by CutWeight.
struct DosDraw {
  std::vector<double> values;  // drawn ln g per bin; at least 2 entries from DensityOfStates::draw
  double lo = 0.0;             // lower edge of bin 0
  double width = 1.0;          // bin width
  std::size_t top = 0;         // highest bin ever observed, or values.size() - 1 when none was
};

// The Cholesky factor L of a symmetric positive definite matrix (lower triangular, zeros above the
// diagonal, L·Lᵀ = a), computed row by row from the lower triangle of `a` only. Absent when a pivot
// is zero, negative or NaN. Panics "cholesky needs a square matrix" otherwise.
std::optional<orvek::Matrix> cholesky(const orvek::Matrix& a);

// Solves L·Lᵀ·z = b by forward substitution with L and back substitution with Lᵀ. Panics
// "cholesky_solve needs a square factor" or "cholesky_solve right-hand side does not match the
// factor" on a shape mismatch.
std::vector<double> cholesky_solve(const orvek::Matrix& l, std::span<const double> b);

// Estimate of ln g(E) over n equal energy bins. Sampling runs in stages: during a stage the caller
// accepts moves with weights from `draw` and reports visited energies to `observe`; `refresh` closes
// the stage (storing the weights in force and the histogram gathered under them, at most the newest
// 128 stages) and refits ln g by a Newton MAP fit over all stored stages, for each of seven
// smoothness scales s = 0.05·4^(c−3) of a Gaussian prior of precision DᵀD/s² + 1e-8·I on the second
// differences, keeping the scale of highest Laplace evidence.
//
// ln g is identified only up to a constant, which only the 1e-8 ridge holds. The Newton iterations
// therefore keep the estimate at the ridge's optimum offset (zero average) and step on the
// differences alone, and `sd` is the posterior spread of each bin relative to the visit-weighted
// average of the estimate (so it shrinks with the data instead of showing the ridge's ~1e4/√n).
// No operation panics.
class DensityOfStates {
 public:
  static constexpr std::size_t kMaxStages = 128;

  // n = max(n_bins, 4) bins over [e_lo, e_lo + n·width) with width = max((e_hi − e_lo)/n, 1e-9)
  // (an empty, reversed or NaN range gives width 1e-9). Mean 0, sd 1, weights 0, no stages.
  DensityOfStates(std::size_t n_bins, double e_lo, double e_hi);

  // Counts a finite energy in its bin (edge bins take energies outside the grid) and marks the bin
  // visited; a non-finite energy changes nothing.
  void observe(double e);

  // Closes the running stage and refits. False, changing nothing, when nothing was observed since
  // the last refresh that did work; false after storing the stage and clearing the histogram when
  // no smoothness scale gave a usable fit (mean and sd stay); true after a refit, which leaves
  // mean[0] = 0, every sd >= 1e-6, an empty histogram and the refresh count one higher.
  bool refresh();

  // Thompson draw of new weights: mean + sd·(a random tilt across the grid, a random common offset
  // and smooth AR(1) noise), from 4 + 2n uniforms of `rng` via the cosine branch of Box–Muller.
  // The values become the weights of the running stage.
  DosDraw draw(orvek::Rng& rng);

  // The microcanonical temperature at e, 1/(d ln g/dE) by a central difference of the mean around
  // e's bin (kept one bin inside the grid), and its standard deviation; (+inf, +inf) when the slope
  // is not above 1e-9.
  std::pair<double, double> temperature(double e) const;

  // The bin of e: floor((e − lo)/width), 0 when below 0 or NaN, n − 1 when n or more.
  std::size_t bin(double e) const;

  std::size_t n_bins() const { return mean_.size(); }
  double lo() const { return lo_; }
  double width() const { return width_; }
  const std::vector<double>& mean() const { return mean_; }
  const std::vector<double>& sd() const { return sd_; }  // spread of each bin's ln g (see above)
  const std::vector<double>& histogram() const { return histogram_; }
  const std::vector<double>& weights() const { return weights_; }
  const std::vector<bool>& visited() const { return visited_; }
  std::size_t n_stages() const { return stages_.size(); }
  std::uint64_t refresh_count() const { return refresh_count_; }  // successful refits
  std::uint64_t pending() const { return pending_; }  // energies observed in the running stage

 private:
  struct Stage {
    std::vector<double> weights;    // the weights in force during the stage
    std::vector<double> histogram;  // visits counted under them
  };
  struct Fit;

  std::optional<Fit> fit_with_scale(double scale) const;
  void clear_stage();

  std::vector<bool> visited_;
  std::deque<Stage> stages_;
  std::vector<double> mean_;
  std::vector<double> sd_;
  std::vector<double> histogram_;
  std::vector<double> weights_;
  double lo_ = 0.0;
  double width_ = 1.0;
  std::uint64_t refresh_count_ = 0;
  std::uint64_t pending_ = 0;
};

// Well-tempered bias on energy bins: Gaussian kernels of sigma = 1.5 bins, each of height
// w0·exp(−V/(t·(gamma − 1))) with V the bias already in the deposited energy's bin, so that often
// visited energies become expensive at a decreasing rate. No operation panics.
class EnergyBias {
 public:
  // From a sample of energies (non-finite ones dropped; at least 32 finite needed, with positive
  // finite spread sd): max(n_bins, 8) bins from min − sd with width max((max − min + 2·sd)/n, 1e-9),
  // w0 = sd/100, gamma = max(sd/max(t, 1e-12) + 1, 1.000000001). Absent otherwise.
  static std::optional<EnergyBias> from_sample(std::span<const double> energies, std::size_t n_bins,
                                               double t);

  // Adds one kernel centred at e's fractional bin position over the eleven nearest bins (those
  // outside the grid are skipped). A non-finite e, or a height that is not positive and finite,
  // deposits nothing and is not counted.
  void deposit(double e, double t);

  // (V(e_to) − V(e_from))/max(t, 1e-12), V being the bias of an energy's bin (bin rule of
  // DensityOfStates::bin); the caller adds it to the exponent of its Metropolis test.
  double delta(double e_from, double e_to, double t) const;

  // The largest bias value, or 0 when none exceeds 0.
  double peak() const;

  std::size_t bin(double e) const;
  std::size_t n_bins() const { return values_.size(); }
  const std::vector<double>& values() const { return values_; }
  double lo() const { return lo_; }
  double width() const { return width_; }
  double w0() const { return w0_; }
  double gamma() const { return gamma_; }
  double sigma() const { return sigma_; }
  std::uint64_t deposits() const { return deposits_; }

 private:
  EnergyBias() = default;

  std::vector<double> values_;  // bias per bin; never negative
  double lo_ = 0.0;
  double width_ = 1.0;
  double w0_ = 0.0;             // height of the first deposit in a bin
  double gamma_ = 1.000000001;  // well-tempered bias factor, above 1
  double sigma_ = 1.5;          // kernel width in bins
  std::uint64_t deposits_ = 0;  // saturating
};

// The energy cut of a batch: with the m >= 8 finite energies sorted (fewer, or fewer than 8 in the
// input, give nothing), cut = s_round(qc·(m − 1)) with qc = q clamped into [0.01, 0.99] (a NaN q
// counts as 0.01), and cut_width = max(0.25·(s_round(0.9(m−1)) − s_round(0.1(m−1))), 0.05); rounds
// halves away from zero.
std::optional<std::pair<double, double>> cut_from(std::span<const double> energies, double q);

// Multicanonical acceptance weight: a drawn ln g plus a linear penalty above an energy cut. Plain
// and immutable in use: the caller replaces it whole.
struct CutWeight {
  DosDraw draw;
  double cut = 0.0;        // energy above which the penalty applies
  double cut_width = 1.0;  // energy that costs one unit of log-weight above the cut (floored at 1e-9)

  // The log-weight of e: the draw's value in e's bin, extended below the grid by the line through
  // bins 0 and 1 and flat above bin `top`, plus max(e − cut, 0)/max(cut_width, 1e-9). NaN for a NaN
  // e. Panics with an index-out-of-range text when the draw has fewer than 2 values or top is
  // outside them and the branch needs it.
  double cost(double e) const;

  // The probability of a move from e_old to e_new, with `extra` (other bias terms over the
  // temperature) added to the exponent: 1 when d = cost(e_new) − cost(e_old) + extra <= 0, else
  // exp(−d). A NaN e_old counts as +inf (a move to any finite energy is taken); a NaN d gives 0, so the
  // move is rejected.
  double accept_prob(double e_old, double e_new, double extra) const;
};

}  // namespace tamsel::dos
