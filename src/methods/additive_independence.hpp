// Additive-surrogate independence sampler: a uniform pilot design is fitted by a separable
// Chebyshev surrogate (one series per coordinate, orvek::additive), then one Metropolis chain
// cools geometrically over a fixed number of epochs. Most proposals are drawn coordinate by
// coordinate from the surrogate at the epoch's temperature (a mean-field independence sampler);
// a share are Gaussian steps around the chain's point, shrinking from 1/10 to 1/50 of each width.
// Acceptance reads true values only: the surrogate decides where to look, never whether to move.
// One unit per objective evaluation, pilot included; no gradient.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "additive.hpp"
#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "objective.hpp"

namespace tamsel::methods::additive_independence {

struct AdditiveIndependenceResult {
  std::vector<double> best_pos;  // the best point evaluated (d coordinates)
  double best_val = 0.0;         // its value; NaN only when every evaluation gave NaN
  std::uint64_t n_evals = 0;     // objective evaluations, pilot and chain; at most max_fevals
};

// Minimises f over f's box with at most `max_fevals` evaluations.
//   max_fevals  evaluation budget; panics "max_fevals must be positive" for 0, before anything else
//   seed        seeds the run's one generator (the seed itself); every draw comes from it
//   degree      Chebyshev degree per coordinate; 0 panics "degree must be at least 1" when the run
//               reaches the fit (a budget of at most degree + 2 never does)
//   grid_m      grid points per coordinate for the surrogate draws; below 2 counts as 2
//   local_frac  share of each epoch's proposals that are local steps (rounded half away from
//               zero; NaN or negative: none; above 1: only local steps, as many as the budget
//               that remains allows)
//   n_epochs    requested temperature epochs; 0 gives one epoch, more than the chain's budget
//               gives one proposal per epoch
//   n_pilot     requested pilot size; the pilot keeps between degree + 2 and max_fevals / 2 rows
//               where the budget allows (the options' run turns 0 into default_pilot_size)
// Draws, in order: the pilot's uniforms (row by row, coordinate by coordinate); then per epoch the
// surrogate's draws, d normals per local proposal, and one uniform for each evaluated proposal
// that is worse than the current value. A coordinate with low > high or a NaN bound panics "clamp
// with crossed or NaN limits" (the text of the proposals' clamp) before the first evaluation.
// Memory: the pilot, its fit and the surrogate's grid; a pilot or grid_m whose memory
// cannot fit ends the call with orvek::MemoryTooLarge before the first evaluation. Proposals are
// held one block at a time (detail::block_rows), whatever the budget; other memory that cannot be
// had ends the call with std::bad_alloc.
template <orvek::Objective F>
AdditiveIndependenceResult additive_independence_sa(const F& f, std::uint64_t max_fevals,
                                                    std::uint64_t seed, std::uint64_t degree,
                                                    std::uint64_t grid_m, double local_frac,
                                                    std::uint64_t n_epochs, std::uint64_t n_pilot);

// The sampler's settings as the Python entry passes them, with its defaults.
struct Options {
  std::uint64_t max_fevals = 0;  // > 0
  std::uint64_t seed = 0;
  std::uint64_t degree = 8;      // > 0
  std::uint64_t grid_m = 65;
  double local_frac = 0.2;
  std::uint64_t n_epochs = 40;
  std::uint64_t n_pilot = 0;     // 0: default_pilot_size(degree)
};

// The first of "max_fevals must be positive" and "degree must be positive" that fails, or an
// empty view.
std::string_view option_error(const Options& o);

// The pilot size asked for when the caller leaves n_pilot at 0: 32 rows per degree of the fit,
// never fewer than 256.
std::uint64_t default_pilot_size(std::uint64_t degree);

// additive_independence_sa over the options, n_pilot 0 read as default_pilot_size(degree).
template <orvek::Objective F>
AdditiveIndependenceResult additive_independence_sa(const F& f, const Options& o) {
  const std::uint64_t n_pilot = o.n_pilot != 0 ? o.n_pilot : default_pilot_size(o.degree);
  return additive_independence_sa(f, o.max_fevals, o.seed, o.degree, o.grid_m, o.local_frac,
                                  o.n_epochs, n_pilot);
}

namespace detail {

// n_p = min(max_fevals, min(max(max_fevals / 2, degree + 2), max(n_pilot, degree + 2))), with
// degree + 2 saturating.
std::uint64_t pilot_size(std::uint64_t max_fevals, std::uint64_t degree, std::uint64_t n_pilot);

// n rows of uniform points of the box: X_ri = low_i + u * (high_i - low_i), one uniform per
// coordinate, row by row.
orvek::Matrix uniform_design(const orvek::Bounds& box, std::uint64_t n, orvek::Rng& rng);

// Refuses, with orvek::MemoryTooLarge, a pilot of n_p rows ("n_pilot", with the fit's scaled
// coordinates, partial fits, factors and coefficients when the run goes on to fit, `fits`) and
// then a grid ("grid_m", beside the pilot) whose memory cannot fit. It takes no charge
// (orvek::refuse_memory): the entry accounts the whole run to the caller's arguments.
void ensure_memory_fits(const orvek::Bounds& box, std::uint64_t n_p, bool fits,
                        std::uint64_t degree, std::uint64_t grid_m);

// The proposals an epoch holds at once: about 4 MiB of rows, and never fewer than the surrogate's
// grid points, so that rebuilding the grid for every block costs no more than drawing it.
std::uint64_t block_rows(std::size_t d, std::uint64_t grid_m);

// Draws and drops the d normals of each of n local proposals, as local_proposals draws them.
void skip_normals(orvek::Rng& rng, std::uint64_t n, std::size_t d);

// The cooling plan of the chain's `budget` evaluations.
struct EpochPlan {
  std::uint64_t epochs = 1;     // E = min(n_epochs, budget), or 1 when n_epochs is 0
  std::uint64_t per_epoch = 1;  // P = max(budget / E, 1)
  double last = 1.0;            // D = max(E, 2) - 1
  double scale = 1.0;           // s = max(|start value|, 1); 1 for a non-finite start value
  double ratio = 0.001;         // t_end / s with t_end = 0.001 * s

  // T_k = ratio^(k / D) * s: s in the first epoch, t_end in the last (E >= 2).
  double temperature(std::uint64_t k) const;
  // c_k = (1 - k / D) * 0.8 + 0.2: 1 in the first epoch, 0.2 in the last (E >= 2).
  double local_scale(std::uint64_t k) const;
};

// A start value that is NaN or infinite gives s = 1, so no epoch runs at an infinite or NaN
// temperature.
EpochPlan plan_epochs(std::uint64_t budget, std::uint64_t n_epochs, double start_value);

// How one epoch splits its proposals.
struct EpochSizes {
  std::uint64_t global = 0;  // drawn from the surrogate
  std::uint64_t local = 0;   // Gaussian steps
};

// n_k = min(remaining, per_epoch); local = n_k * local_frac rounded half away from zero
// (saturating), global = n_k - local (0 when local > n_k). Local proposals past the remaining
// budget could never be evaluated, so `local` is capped at remaining - global.
EpochSizes epoch_sizes(std::uint64_t remaining, std::uint64_t per_epoch, double local_frac);

// n Gaussian steps from x: for each coordinate in order one standard normal z, then
// x_i + (z * widths_i) * scale clamped into [low_i, high_i].
orvek::Matrix local_proposals(std::span<const double> x, std::span<const double> widths,
                              double scale, const orvek::Bounds& box, std::uint64_t n,
                              orvek::Rng& rng);

// The chain and the best point. The best follows every evaluated proposal, accepted or not.
class Chain {
 public:
  // Starts at the pilot row ranked lowest (NaN above every number, earliest row on ties).
  Chain(const orvek::Matrix& pilot, std::span<const double> values);

  // Takes the value of proposal p at temperature T: accepted outright when it is not above the
  // current value (a NaN current value counts as +inf), otherwise exactly when
  // exp(-(value - current) / T) > u for one uniform u.
  void offer(std::span<const double> p, double value, double temp, orvek::Rng& rng);

  const std::vector<double>& best_x() const { return best_x_; }
  double best_value() const { return best_value_; }
  const std::vector<double>& x() const { return x_; }

 private:
  std::vector<double> x_;
  double value_ = 0.0;
  std::vector<double> best_x_;
  double best_value_ = 0.0;
};

}  // namespace detail

template <orvek::Objective F>
AdditiveIndependenceResult additive_independence_sa(const F& f, std::uint64_t max_fevals,
                                                    std::uint64_t seed, std::uint64_t degree,
                                                    std::uint64_t grid_m, double local_frac,
                                                    std::uint64_t n_epochs, std::uint64_t n_pilot) {
  orvek::ensure(max_fevals != 0, "max_fevals must be positive");
  orvek::Rng rng(seed);
  const orvek::Bounds box = f.bounds().clone();
  const std::size_t d = box.dims;
  // Such an axis would end the run at the first clamp of a proposal, after the pilot.
  for (std::size_t i = 0; i < d; ++i)
    orvek::ensure(box.low[i] <= box.high[i], "clamp with crossed or NaN limits");

  // Pilot: a uniform design, evaluated row by row.
  const std::uint64_t n_p = detail::pilot_size(max_fevals, degree, n_pilot);
  detail::ensure_memory_fits(box, n_p, n_p < max_fevals, degree, grid_m);
  const orvek::Matrix pilot = detail::uniform_design(box, n_p, rng);
  std::vector<double> y;
  y.reserve(orvek::checked_elements(n_p, 1));
  for (std::size_t r = 0; r < n_p; ++r) y.push_back(f.eval(pilot.row(r)));
  std::uint64_t n_evals = n_p;

  detail::Chain chain(pilot, y);
  auto result = [&] {
    return AdditiveIndependenceResult{chain.best_x(), chain.best_value(), n_evals};
  };
  if (n_p == max_fevals) return result();

  // The surrogate sees the pilot values as they are: it fits the finite rows only and draws
  // uniformly when too few remain.
  const auto surrogate = orvek::additive::AdditiveSurrogate::fit(pilot, y, box.clone(), degree);
  std::vector<double> widths(d);
  for (std::size_t i = 0; i < d; ++i) {
    widths[i] = 0.1 * (box.high[i] - box.low[i]);
    // A width that overflows between finite bounds: the same tenth, formed without overflow.
    if (!std::isfinite(widths[i]) && std::isfinite(box.low[i]) && std::isfinite(box.high[i]))
      widths[i] = 0.1 * box.high[i] - 0.1 * box.low[i];
  }

  const detail::EpochPlan plan = detail::plan_epochs(max_fevals - n_p, n_epochs, chain.best_value());
  for (std::uint64_t k = 0; k < plan.epochs; ++k) {
    if (n_evals >= max_fevals) break;
    const double temp = plan.temperature(k);
    const detail::EpochSizes sizes = detail::epoch_sizes(max_fevals - n_evals, plan.per_epoch,
                                                         local_frac);
    // The whole list is drawn before any of it is evaluated: the local steps all start from the
    // point the chain holds as the epoch begins.
    const std::uint64_t rows = orvek::sat_add(sizes.global, sizes.local);
    if (rows <= detail::block_rows(d, grid_m)) {
      const orvek::Matrix global = surrogate.sample(sizes.global, grid_m, rng, temp);
      const orvek::Matrix local = detail::local_proposals(chain.x(), widths, plan.local_scale(k),
                                                          box, sizes.local, rng);
      for (const orvek::Matrix* list : {&global, &local}) {
        for (std::size_t r = 0; r < list->rows(); ++r) {
          const std::span<const double> p = list->row(r);
          chain.offer(p, f.eval(p), temp, rng);
          if (++n_evals >= max_fevals) return result();
        }
      }
      continue;
    }
    // A long epoch is drawn and evaluated block by block with the same draws in the same order:
    // each list keeps a copy of the generator where its draws begin, `rng` skips past both lists
    // to where the acceptance draws begin, and every block is drawn again from its list's copy.
    const std::size_t block = detail::block_rows(d, grid_m);
    const orvek::Rng global_start = rng;
    (void)surrogate.sample_block(sizes.global, 0, 0, grid_m, rng, temp);
    orvek::Rng local_rng = rng;
    detail::skip_normals(rng, sizes.local, d);
    const std::vector<double> from = chain.x();
    for (std::uint64_t first = 0; first < sizes.global; first += block) {
      orvek::Rng g = global_start;
      const orvek::Matrix part = surrogate.sample_block(sizes.global, first, block, grid_m, g, temp);
      for (std::size_t r = 0; r < part.rows(); ++r) {
        const std::span<const double> p = part.row(r);
        chain.offer(p, f.eval(p), temp, rng);
        if (++n_evals >= max_fevals) return result();
      }
    }
    for (std::uint64_t first = 0; first < sizes.local; first += block) {
      const std::uint64_t n = sizes.local - first < block ? sizes.local - first : block;
      const orvek::Matrix part =
          detail::local_proposals(from, widths, plan.local_scale(k), box, n, local_rng);
      for (std::size_t r = 0; r < part.rows(); ++r) {
        const std::span<const double> p = part.row(r);
        chain.offer(p, f.eval(p), temp, rng);
        if (++n_evals >= max_fevals) return result();
      }
    }
  }
  return result();
}

}  // namespace tamsel::methods::additive_independence
