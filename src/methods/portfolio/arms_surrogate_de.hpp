// The portfolio's two gradient-free population arms. Surrogate fits a separable additive Chebyshev
// surrogate to the ledger's archive on every pull and draws a slice of independence proposals from
// it, accepted by a tempered Metropolis rule whose temperature halves with every surrogate pull and
// every twelfth of the budget spent, or by the noise-aware OSA rule when the run has a noise level.
// De is best/1/bin differential evolution (Storn and Price, J. Global Optim., 1997) over a
// population kept in the arm state: the first pull builds it from a shifted Halton design, later
// pulls run generations on it. Every evaluation is charged through the pull's objective.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "additive.hpp"
#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "engine/noise_accept.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms_common.hpp"
#include "objective.hpp"
#include "pointset.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Surrogate.
inline constexpr std::size_t kSurrogateDegree = 8;
inline constexpr std::size_t kSurrogateGrid = 65;
inline constexpr double kSurrogateProbeTemperature = 1e-15;  // an almost greedy draw
inline constexpr std::uint64_t kSurrogateMinPolishUnits = 4;
inline constexpr double kSurrogateGradTol = 1e-8;
inline constexpr std::size_t kSurrogateBlockRows = 4096;  // proposals formed at a time
inline constexpr double kSurrogateMinTemperature = 1e-12;
inline constexpr double kBudgetTwelfths = 12.0;
// OSA rule of the surrogate: reject once the running sum of differences is positive.
inline constexpr noise_accept::OsaAccept kSurrogateOsa{0.0, noise_accept::kDefaultMaxSamples};
inline constexpr const char* kOsaSigmaText = "noise_sigma must be positive and finite for OSA accept";

// De.
inline constexpr std::uint64_t kDeMinMembers = 4;
inline constexpr std::uint64_t kDeMembersPerDim = 4;
inline constexpr std::uint64_t kDeMinPopulation = 16;
inline constexpr std::uint64_t kDeMaxPopulation = 48;
inline constexpr double kDeCrossover = 0.7;

// Archive rows a surrogate pull needs: max(4 dim, 10).
inline std::uint64_t surrogate_min_rows(std::size_t dim) {
  const std::uint64_t m = orvek::sat_mul(4, dim);
  return m > 10 ? m : 10;
}

// A double truncated toward zero into a 32-bit integer, saturating (NaN gives 0).
inline std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The surrogate's proposal temperature: max(T0 0.5^(cooling_pulls + k12), 1e-12) with
// k12 = trunc(12 used / budget) and the exponent formed as a saturating 32-bit integer.
inline double surrogate_temperature(double t0, std::uint64_t cooling_pulls, std::uint64_t used,
                                    std::uint64_t budget) {
  const std::int64_t k12 =
      saturate_i32(kBudgetTwelfths * static_cast<double>(used) / static_cast<double>(budget));
  const std::uint64_t i32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const std::int64_t pulls = static_cast<std::int64_t>(cooling_pulls < i32_max ? cooling_pulls : i32_max);
  const std::int64_t e64 = pulls + k12;
  const std::int32_t e = e64 > std::numeric_limits<std::int32_t>::max()
                             ? std::numeric_limits<std::int32_t>::max()
                             : static_cast<std::int32_t>(e64);
  return orvek::max_num(t0 * std::pow(0.5, e), kSurrogateMinTemperature);
}

// The de population size NP = min(max(4 dim, 16), max(slice, 4), 48).
inline std::uint64_t de_population_size(std::size_t dim, std::uint64_t slice) {
  const std::uint64_t per_dim = orvek::sat_mul(kDeMembersPerDim, dim);
  const std::uint64_t a = per_dim > kDeMinPopulation ? per_dim : kDeMinPopulation;
  const std::uint64_t b = slice > kDeMinMembers ? slice : kDeMinMembers;
  const std::uint64_t m = a < b ? a : b;
  return m < kDeMaxPopulation ? m : kDeMaxPopulation;
}

// The surrogate fitted to the archive's rows (all of which hold finite values), read in place
// under the ledger's lock; none when the archive holds fewer than `min_rows` rows.
inline std::optional<orvek::additive::AdditiveSurrogate> fit_archive(const BudgetLedger& ledger,
                                                                     const orvek::Bounds& bounds,
                                                                     std::uint64_t min_rows) {
  return ledger.read(
      [&](const LedgerInner& in) -> std::optional<orvek::additive::AdditiveSurrogate> {
        if (in.rows() < min_rows) return std::nullopt;
        return orvek::additive::AdditiveSurrogate::fit(in.archive, bounds.clone(),
                                                       kSurrogateDegree);
      });
}

}  // namespace detail

// Surrogate (arm 3). Ends at once, spending nothing and leaving cooling_pulls, when the archive
// holds fewer than detail::surrogate_min_rows(dim) finite rows. Otherwise:
// 1. fits a degree-8 additive surrogate to the finite archived rows;
// 2. probes: one draw at temperature 1e-15 (grid 65), clipped and evaluated; with a gradient, a
//    probe strictly below the best before it and at least 4 units left, a polish from it
//    (remaining / 2 evaluations, step0 1, grad_tol 1e-8);
// 3. draws `slice` proposals at detail::surrogate_temperature (T0 = archive_temp0 after the
//    probe), of which only those the ledger can still pay are kept (the draws are the same);
// 4. evaluates each clipped proposal while the ledger is below its cap and decides against the
//    current value f_cur (the ledger's best after the probe): by Metropolis on the compensated
//    difference, or, with a noise level, by the OSA rule whose every sample evaluates the proposal
//    again; an accepted finite value becomes f_cur;
// 5. counts one cooling pull.
// ctx.rng draws: the probe's, the proposals', then per proposal one Metropolis uniform (when the
// difference is positive and finite) or the OSA decision's uniforms. Panics "noise_sigma must be
// positive and finite for OSA accept" at the first decision when the noise level is not.
template <orvek::Objective F, class G>
void run_surrogate_arm(const ArmContext<F, G>& ctx) {
  const orvek::Bounds& bounds = ctx.call.bounds;
  const std::size_t dim = bounds.dims;

  // 1. Fit on the finite archive.
  const std::optional<orvek::additive::AdditiveSurrogate> fitted =
      detail::fit_archive(ctx.ledger, bounds, detail::surrogate_min_rows(dim));
  if (!fitted) return;
  const orvek::additive::AdditiveSurrogate& surrogate = *fitted;

  // 2. Greedy probe, polished when it beats the best so far.
  const double best_before = ctx.ledger.best();
  const orvek::Matrix probe = surrogate.sample(1, detail::kSurrogateGrid, ctx.rng, detail::kSurrogateProbeTemperature);
  const std::vector<double> x_probe = bounds.clip(probe.row(0));
  const double f_probe = ctx.objective.eval(x_probe);
  if (ctx.gradient != nullptr && std::isfinite(f_probe) && f_probe < best_before &&
      ctx.ledger.remaining() >= detail::kSurrogateMinPolishUnits) {
    local_polish::projected_gradient_polish(ctx.objective, *ctx.gradient, x_probe,
                                            ctx.ledger.remaining() / 2, detail::kPolishStep0,
                                            detail::kSurrogateGradTol);
  }

  // 3. Tempered proposals, formed a block of rows at a time so that a large slice never holds
  // all of them: the first block takes the whole sample's draws from the generator, and each
  // later block is formed again from a copy of the generator as it stood before them.
  const double temperature = detail::surrogate_temperature(archive_temp0(ctx.ledger), ctx.states.cooling_pulls,
                                                      ctx.ledger.used(), ctx.budget);
  const std::size_t n_drawn = static_cast<std::size_t>(ctx.slice);
  const std::uint64_t payable = ctx.ledger.remaining();
  const std::size_t keep = payable < n_drawn ? static_cast<std::size_t>(payable) : n_drawn;
  const orvek::Rng before_draws = ctx.rng;
  orvek::Matrix proposals =
      surrogate.sample_block(n_drawn, 0, std::min(keep, detail::kSurrogateBlockRows),
                             detail::kSurrogateGrid, ctx.rng, temperature);
  double f_cur = ctx.ledger.best();

  // 4. Independence chain over the proposals.
  for (std::size_t first = 0; first < keep && ctx.ledger.used() < ctx.ledger.cap();) {
    for (std::size_t r = 0; r < proposals.rows() && ctx.ledger.used() < ctx.ledger.cap(); ++r) {
      const std::vector<double> x = bounds.clip(proposals.row(r));
      const double f = ctx.objective.eval(x);
      bool accept;
      if (ctx.states.noise_sigma) {
        const double sigma = *ctx.states.noise_sigma;
        orvek::ensure(sigma > 0.0 && std::isfinite(sigma), detail::kOsaSigmaText);
        auto again = [&]() -> double { return energy_delta(ctx.objective.eval(x), f_cur); };
        accept = detail::kSurrogateOsa.decide(again, ctx.rng, temperature, sigma).accepted;
      } else {
        accept = metropolis(ctx.rng, energy_delta(f, f_cur), temperature);
      }
      if (std::isfinite(f) && accept) f_cur = f;
    }
    first += proposals.rows();
    if (first < keep && ctx.ledger.used() < ctx.ledger.cap()) {
      orvek::Rng again = before_draws;
      proposals = surrogate.sample_block(n_drawn, first,
                                         std::min(keep - first, detail::kSurrogateBlockRows),
                                         detail::kSurrogateGrid, again, temperature);
    }
  }

  // 5. Cool.
  ctx.states.cooling_pulls = orvek::sat_add(ctx.states.cooling_pulls, 1);
}

// De (arm 4). Without a population, the initialising pull: NP = detail::de_population_size
// rows of the shifted Halton design (skip halton_skip(call seed), shift seed = call seed) are
// evaluated in order while the ledger is below its cap; at least 4 members become states.de, fewer
// are dropped. With a population, a generation pull from its best finite member (nothing when none
// is finite): each generation while the ledger is below its cap draws F = 0.5 + 0.5 U, then per
// target i in order (until `slice` trials or the cap) draws r1, r2 (uniform in [0, NP - 1), raised
// by one at or above i), jrand (uniform in [0, dim)) and one uniform per other coordinate, crosses
// x_best + F (x_r1 - x_r2) (orvek::add_scaled_difference, so that members far apart on a box near
// the edge of the doubles give the trial they stand for) into the target at jrand and wherever
// that uniform is below 0.7, clips and evaluates the trial, and replaces the target only by a
// strictly lower finite value (or a finite one over a non-finite member); a trial below the pull's
// best becomes the mutation base at once. Every draw comes from ctx.rng.
template <orvek::Objective F, class G>
void run_de_arm(const ArmContext<F, G>& ctx) {
  const orvek::Bounds& bounds = ctx.call.bounds;
  const BudgetLedger& ledger = ctx.ledger;

  if (!ctx.states.de) {
    const std::uint64_t np = detail::de_population_size(bounds.dims, ctx.slice);
    const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
        bounds, static_cast<std::size_t>(np), orvek::halton_skip(ctx.call.seed), ctx.call.seed);
    DeState fresh;
    for (std::size_t r = 0; r < design.rows() && ledger.used() < ledger.cap(); ++r) {
      fresh.population.emplace_back(design.row(r).begin(), design.row(r).end());
      fresh.values.push_back(ctx.objective.eval(design.row(r)));
    }
    if (fresh.values.size() >= detail::kDeMinMembers) ctx.states.de = std::move(fresh);
    return;
  }

  DeState& de = *ctx.states.de;
  const std::optional<std::size_t> b = detail::least_finite(de.values);
  if (!b) return;
  const std::size_t np = de.population.size();
  const std::size_t dim = bounds.dims;
  orvek::ensure(np >= detail::kDeMinMembers && de.values.size() == np,
                "de population must hold at least four valued members");
  for (const std::vector<double>& member : de.population)
    orvek::ensure_eq(member.size(), dim, "de member dimension must match bounds");
  std::vector<double> x_best = de.population[*b];
  double f_best = de.values[*b];
  std::uint64_t trials = 0;

  while (ledger.used() < ledger.cap()) {
    const double weight = 0.5 + 0.5 * orvek::uniform01(ctx.rng);
    for (std::size_t i = 0; i < np; ++i) {
      if (trials >= ctx.slice || ledger.used() >= ledger.cap()) return;
      std::size_t r1 = static_cast<std::size_t>(orvek::uniform_below(ctx.rng, np - 1));
      if (r1 >= i) ++r1;
      std::size_t r2 = static_cast<std::size_t>(orvek::uniform_below(ctx.rng, np - 1));
      if (r2 >= i) ++r2;
      const std::size_t jrand = static_cast<std::size_t>(orvek::uniform_below(ctx.rng, dim));
      std::vector<double> trial = de.population[i];
      for (std::size_t k = 0; k < dim; ++k) {
        if (k == jrand || orvek::uniform01(ctx.rng) < detail::kDeCrossover)
          trial[k] = orvek::add_scaled_difference(x_best[k], weight, de.population[r1][k],
                                                  de.population[r2][k]);
      }
      trial = bounds.clip(trial);
      const double f = ctx.objective.eval(trial);
      if (std::isfinite(f) && (!std::isfinite(de.values[i]) || de.values[i] > f)) {
        de.population[i] = trial;
        de.values[i] = f;
        if (f < f_best) {
          x_best = std::move(trial);
          f_best = f;
        }
      }
      ++trials;
    }
  }
}

}  // namespace tamsel::methods::portfolio
