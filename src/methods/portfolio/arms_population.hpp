// Two arms of the portfolio that lean on drivers of other subsystems. "am_sa": one
// adaptive-Metropolis SA chain kept from pull to pull (proposal covariance from the chain's own
// scatter, after Haario, Saksman and Tamminen, Bernoulli 2001), its step factor adapted by
// Robbins-Monro towards an acceptance rate of 0.32, its temperature set from an online barrier
// estimate, the remaining budget and its gap to the run's best, and a restart at a uniform point
// after three pulls without progress; it does nothing under noise. "dmc_pop": the
// population-controlled diffusion search from the incumbent, sized by the pull's units. Every
// evaluation goes through the budget-charging wrappers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/movekernel.hpp"
#include "methods/amsa.hpp"
#include "methods/dmc_population/dmc_population.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Am_sa arm.
inline constexpr std::uint64_t kAmSaStallLimit = 3;     // pulls without progress before a reseed
inline constexpr std::uint64_t kAmSaReseedUnits = 2;    // units a reseed needs left
inline constexpr double kAmSaBoostBase = 1.5;
inline constexpr std::uint64_t kAmSaMaxBoostPower = 6;
inline constexpr double kAmSaScale = 2.38;              // over sqrt(d')
inline constexpr double kAmSaTargetRate = 0.32;
inline constexpr double kAmSaUpStep = 0.6799999999999999;  // 1 - 0.32 in f64
inline constexpr double kAmSaMinLogScale = -12.0;
inline constexpr double kAmSaMaxLogScale = 6.0;
inline constexpr double kAmSaMinGap = 1e-12;
inline constexpr double kAmSaE = 2.718281828459045;
inline constexpr double kAmSaFloorFactor = 1e-6;        // the temperature floor without a barrier
inline constexpr double kAmSaBarrierKeep = 0.85;
inline constexpr double kAmSaBarrierLearn = 0.15;
inline constexpr double kAmSaProgressTolerance = 1e-15;

// Dmc_pop arm.
inline constexpr std::uint64_t kDmcPopMinUnits = 12;
inline constexpr double kDmcPopSizeFactor = 0.65;   // of sqrt(B)
inline constexpr std::uint64_t kDmcPopExtraWalkers = 6;  // over d'
inline constexpr std::uint64_t kDmcPopMinWalkers = 8;
inline constexpr std::uint64_t kDmcPopUnitsPerWalker = 12;
inline constexpr std::uint64_t kDmcPopMinUnitsPerWalker = 6;
inline constexpr std::uint64_t kDmcPopMaxWalkers = 32;
inline constexpr std::uint64_t kDmcPopSeedOffset = 0xd1c00b00ULL;
inline constexpr double kDmcPopInitBetaScale = 1.0;
inline constexpr std::uint64_t kDmcPopStepsPerControl = 2;

// 1.5^min(n_reseeds, 6): the widening of a restarted chain's steps.
double am_sa_boost(std::uint64_t n_reseeds);

// The walk's temperature with `remaining` units left: gap = max(f_cur - best, 1e-12);
// B = max(b_hat, 0) / ln(remaining + e); T = B when B > 0.5 gap / d', else 0.5 gap / d'; without
// a positive barrier estimate at least 1e-6 max(|f_cur|, 1) / d'. Always positive.
double am_sa_temperature(double f_cur, double best, double b_hat, std::uint64_t remaining,
                         std::size_t dim);

// The Robbins-Monro step of the log step factor at adaptation k (>= 1): +0.68 / sqrt(k) after an
// acceptance, -0.32 / sqrt(k) after an uphill rejection, the result held within [-12, 6].
double am_sa_adapt(double log_scale, std::uint64_t k, bool accepted);

// The barrier estimate after an uphill rejection by delta: 0.85 b_hat + 0.15 delta once positive,
// else delta.
double am_sa_barrier(double b_hat, double delta);

// Target population: min(max(nearest(0.65 sqrt(B)), d' + 6, 8), max(floor(B / 12), 8),
// floor(B / 6), 32), nearest rounding halves away from zero and saturating.
std::uint64_t dmc_pop_target_size(std::uint64_t units, std::size_t dim);

// The population's generator seed: seed + 0xd1c00b00, wrapping.
constexpr std::uint64_t dmc_pop_generator_seed(std::uint64_t seed) { return seed + kDmcPopSeedOffset; }

}  // namespace detail

// Am_sa arm ("am_sa"). Nothing when the run has a noise_sigma. Creates the chain at the incumbent
// on the first pull whose incumbent value is finite (one unit); reseeds it at a uniform point
// (one unit) when it has stalled for three pulls and at least two units remain, a non-finite
// value only clearing the stall count; then walks up to `slice` proposals with the proposal factor
// fixed for the pull, each judged by Metropolis at detail::am_sa_temperature. Progress in the
// ledger's best halves the barrier estimate and clears the stall count; otherwise the count grows.
// Every draw comes from the pull's rng: the reseed's uniforms, then per proposal d' normals and,
// uphill, one uniform. The chain's value is always finite.
template <orvek::Objective F, class G>
void run_am_sa_arm(const ArmContext<F, G>& ctx);

// Dmc_pop arm ("dmc_pop"). With B = min(slice, remaining) of at least 12 units: the population
// search from the incumbent with budget B, target size detail::dmc_pop_target_size(B, d), the call
// seed for its designs and a generator seeded with detail::dmc_pop_generator_seed(call seed), over
// the charging objective and gradient (none when the run has none).
template <orvek::Objective F, class G>
void run_dmc_pop_arm(const ArmContext<F, G>& ctx);

// ---------------------------------------------------------------------------------------------

namespace detail {

// One pull of the am_sa walk over a chain that exists.
template <orvek::Objective F, class G>
class AmSaPull {
 public:
  AmSaPull(const ArmContext<F, G>& ctx, amsa::AmSaState& chain)
      : ctx_(ctx), chain_(chain), box_(ctx.call.bounds), d_(box_.dims), d1_(d_ > 0 ? d_ : 1) {}

  void reseed_if_stalled() {
    if (chain_.stall < kAmSaStallLimit || ctx_.ledger.remaining() < kAmSaReseedUnits) return;
    std::vector<double> x(d1_);
    for (std::size_t i = 0; i < d1_; ++i) {
      orvek::ensure_index(i, d_);
      x[i] = orvek::unit_lerp(orvek::uniform01(ctx_.rng), box_.low[i], box_.high[i],
                              box_.high[i] - box_.low[i]);
    }
    x = box_.clip(x);
    const double f = ctx_.objective.eval(x);
    if (std::isfinite(f))
      chain_.reseed(std::move(x), f);
    else
      chain_.stall = 0;
  }

  void walk() {
    // Transposed once, so that a step's rows run side by side.
    const orvek::Matrix lt = chain_.proposal_chol(box_).transposed();
    const double boost = am_sa_boost(chain_.n_reseeds);
    const double c = kAmSaScale / std::sqrt(static_cast<double>(d1_));
    const double best0 = ctx_.ledger.best();
    std::vector<double> z(d1_);
    for (std::uint64_t i = 0; i < ctx_.slice; ++i) {
      if (ctx_.ledger.used() >= ctx_.ledger.cap()) break;
      step(lt, c, boost, z);
    }
    settle(best0);
  }

 private:
  // y = x + scale * (L z), each row's sum started at 0 and taken over j ascending.
  void step(const orvek::Matrix& lt, double c, double boost, std::vector<double>& z) {
    const double t = am_sa_temperature(chain_.f_cur, ctx_.ledger.best(), chain_.b_hat,
                                       ctx_.ledger.remaining(), d_);
    for (double& v : z) v = orvek::standard_normal(ctx_.rng);
    const double scale = std::exp(chain_.log_scale) * c * boost;
    std::vector<double> y = chain_.x;
    amsa::detail::add_correlated_step(lt, z, scale, y, true);
    fold_overflowed(lt, z, scale, y);
    y = movekernel::reflect_into_box(y, box_);
    const double f_y = ctx_.objective.eval(y);
    if (!std::isfinite(f_y)) return;

    const double delta = f_y - chain_.f_cur;
    chain_.rm_count = orvek::sat_add(chain_.rm_count, 1);
    bool accept = true;
    if (delta > 0.0) accept = std::exp(-delta / t) > orvek::uniform01(ctx_.rng);
    chain_.log_scale = am_sa_adapt(chain_.log_scale, chain_.rm_count, accept);
    if (accept) {
      chain_.x = y;
      chain_.f_cur = f_y;
      chain_.observe(y);
    } else {
      chain_.b_hat = am_sa_barrier(chain_.b_hat, delta);
    }
  }

  // A coordinate whose step left the doubles (a wide box's factor times a large scale) is taken
  // again as the mirror image of x + scale (L z) formed scaled, instead of landing on a bound.
  void fold_overflowed(const orvek::Matrix& lt, const std::vector<double>& z, double scale,
                       std::vector<double>& y) const {
    for (std::size_t i = 0; i < y.size() && i < d_; ++i) {
      if (std::isfinite(y[i]) || !std::isfinite(chain_.x[i])) continue;
      double lz = 0.0;
      for (std::size_t k = 0; k <= i; ++k) lz += lt(k, i) * z[k];
      y[i] = movekernel::reflect_step(chain_.x[i], scale, lz, box_.low[i], box_.high[i]);
    }
  }

  void settle(double best0) {
    if (ctx_.ledger.best() < best0 - kAmSaProgressTolerance * orvek::max_num(std::fabs(best0), 1.0)) {
      chain_.b_hat = 0.5 * chain_.b_hat;
      chain_.stall = 0;
    } else {
      chain_.stall = orvek::sat_add(chain_.stall, 1);
    }
  }

  const ArmContext<F, G>& ctx_;
  amsa::AmSaState& chain_;
  const orvek::Bounds& box_;
  const std::size_t d_;
  const std::size_t d1_;  // max(d, 1)
};

}  // namespace detail

template <orvek::Objective F, class G>
void run_am_sa_arm(const ArmContext<F, G>& ctx) {
  ArmStates& states = ctx.states;
  if (states.noise_sigma) return;
  if (!states.am_chain) {
    std::vector<double> x0 = ctx.ledger.incumbent(ctx.call.bounds);
    const double f0 = ctx.objective.eval(x0);
    if (!std::isfinite(f0)) return;
    states.am_chain.emplace(std::move(x0), f0);
  }
  detail::AmSaPull<F, G> pull(ctx, *states.am_chain);
  pull.reseed_if_stalled();
  pull.walk();
}

template <orvek::Objective F, class G>
void run_dmc_pop_arm(const ArmContext<F, G>& ctx) {
  const std::uint64_t units = std::min(ctx.slice, ctx.ledger.remaining());
  if (units < detail::kDmcPopMinUnits) return;
  const orvek::Bounds& bounds = ctx.call.bounds;
  const std::vector<double> x0 = ctx.ledger.incumbent(bounds);
  orvek::Rng rng(detail::dmc_pop_generator_seed(ctx.call.seed));
  dmc_population::run_dmc_population_seeded(
      ctx.objective, ctx.gradient, units, ctx.call.seed, detail::dmc_pop_target_size(units, bounds.dims),
      detail::kDmcPopInitBetaScale, detail::kDmcPopStepsPerControl,
      std::optional<std::span<const double>>(x0), rng);
}

}  // namespace tamsel::methods::portfolio
