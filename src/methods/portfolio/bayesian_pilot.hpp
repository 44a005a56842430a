// Bayesian pilot model: a normal prior over (ln T_0, ln sigma, q_v) for an SA chain's start
// temperature, Gaussian step scale (in tenths of the mean box width) and GSA visiting index; the
// scrambled Halton draws from it; and the kernel-smoothed posterior over the pilot runs' scores
// (acceptance rate against 0.234, best value), fitted by a grid search and a diagonal Laplace
// approximation. Pure: the runs that spend budget live in pilot_runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::bayesian_pilot {

// Independent normal priors on ln T_0, ln sigma and q_v.
struct PilotPrior {
  double log_t0_mean = 0.0;
  double log_t0_sd = 1.0;
  double log_sigma_mean = -0.693;
  double log_sigma_sd = 0.7;
  double q_v_mean = 2.0;
  double q_v_sd = 0.5;
};

// The prior of the portfolio's pilot and of the Python draws.
inline constexpr PilotPrior kDefaultPrior{0.0, 1.0, -0.693, 0.7, 2.0, 0.5};

// Drawn q_v stay inside (1.05, 2.95): the window is cut to these two limits.
inline constexpr double kDrawQvLow = 1.0500000000010001;  // 1.05 + 1e-12
inline constexpr double kDrawQvHigh = 2.949999999999;     // 2.95 - 1e-12

struct PilotDraw {
  double t_0 = 0.0;
  double sigma = 0.0;
  double q_v = 0.0;
};

// One finished pilot run.
struct PilotObservation {
  std::vector<double> best_x;  // best point of the run
  double t_0 = 0.0;            // the draw the run used
  double sigma = 0.0;
  double q_v = 0.0;
  double acceptance = 0.0;  // accepted proposals / proposals made
  double best_value = 0.0;  // lowest value the run met; finite
};

struct LaplaceFit {
  double t_0 = 0.0;           // exp(mode of ln T_0)
  double sigma = 0.0;         // exp(mode of ln sigma)
  double q_v = 0.0;           // mode of q_v
  double log_t0_sd = 0.0;     // posterior standard deviations in (ln T_0, ln sigma, q_v)
  double log_sigma_sd = 0.0;
  double q_v_sd = 0.0;
  double neg_log_post = 0.0;  // negative log posterior at the mode
};

// Draw i of the design: the Halton point of index base + i (bases 2, 3, 5; the sum wraps), each
// coordinate moved by shift_k modulo 1 and mapped to ln T_0 and ln sigma over their prior mean
// +- 3 sd and to q_v over [q_lo, q_hi] (a reversed window is used as it stands).
PilotDraw halton_pilot_draw(const PilotPrior& prior, std::uint64_t base, std::uint64_t i,
                            const double (&shift)[3], double q_lo, double q_hi);

// n draws in index order: the shift is the first three uniforms of a generator seeded by `seed`,
// the Halton base is halton_skip(seed). Pure. An n beyond what memory can hold throws
// std::bad_alloc.
std::vector<PilotDraw> pilot_draws_qmc(const PilotPrior& prior, std::size_t n, std::uint64_t seed);

// Negative log posterior at (ln T_0, ln sigma, q_v) = (log_t0, log_sigma, q_v): the prior term plus,
// with observations, kernel-weighted Gaussian pseudo-likelihoods of each run's acceptance logit
// distance from 0.234 (sd 0.5) and of its best value normalised to [0, 1] over
// [min best_value, value_max] (sd 0.2). +inf unless 1.05 < q_v < 2.95. value_max is the largest
// best_value of the observations, worked out once by the caller.
double neg_log_posterior(std::span<const PilotObservation> observations, const PilotPrior& prior,
                         double log_t0, double log_sigma, double q_v, double value_max);

// Mode by an 11 x 11 x 11 grid over the prior mean +- 3 sd (q_v cut to [1.06, 2.94]), started at
// the prior mean, strict improvements only; standard deviations from central second differences
// (h = 0.001), the prior's where the curvature is not positive. At most 1,338 evaluations.
LaplaceFit fit_laplace(std::span<const PilotObservation> observations, const PilotPrior& prior);

}  // namespace tamsel::methods::portfolio::bayesian_pilot
