// Two arms of the portfolio that explore between basins and credit their work late (they set the
// arm state's deferred_credit flag for the scheduler). "metad": a Metropolis walk from the
// incumbent on the objective plus a well-tempered metadynamics bias over a learnt two-dimensional
// collective variable (Laio and Parrinello, PNAS 2002; Barducci, Bussi and Parrinello, PRL 2008),
// the bias kept for the run and the temperature cooled by a pull count shared with the surrogate
// arm. "tps": a path of frames between two archived basins perturbed by shooting moves (Dellago,
// Bolhuis, Csajka and Chandler, J. Chem. Phys. 1998), or a small generalized-SA search when the
// archive holds no such pair. Every evaluation goes through the budget-charging objective.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/movekernel.hpp"
#include "engine/sampler.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/metad_bias.hpp"
#include "methods/portfolio/tps_shoot.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Metad arm.
inline constexpr std::size_t kPathsMinDim = 2;
inline constexpr std::uint64_t kMetadMinSlice = 4;
inline constexpr double kMetadStepFraction = 0.05;   // proposal scale, of the mean width
inline constexpr std::uint64_t kMetadDepositStride = 8;  // accepted steps 8, 16, ... deposit
inline constexpr double kMetadMinTemperature = 1e-9;
inline constexpr double kMetadLn2 = 0.6931471805599453;

// Tps arm.
inline constexpr std::uint64_t kTpsMinSlice = 8;
inline constexpr std::uint64_t kTpsMinFrames = 5;
inline constexpr std::uint64_t kTpsMaxFrames = 17;
inline constexpr double kTpsEndRadius = 0.25;   // of the mean width
inline constexpr double kTpsKick = 0.08;        // of the mean width
inline constexpr double kTpsMinGap = 1e-9;
inline constexpr std::uint64_t kTpsFallbackChains = 2;
inline constexpr double kTpsFallbackTInit = 1.0;
inline constexpr double kTpsFallbackQv = 2.62;
inline constexpr double kTpsFallbackQa = 1.7;

// max(t0 * ln 2 / ln(cooling_pulls + 2), 1e-9), the count converted to f64.
double metad_temperature(double t0, std::uint64_t cooling_pulls);

// Whether an accepted step i deposits a hill: i > 0 and i a multiple of 8.
constexpr bool metad_deposits_at(std::uint64_t i) {
  return i > 0 && i % kMetadDepositStride == 0;
}

// Frames of a path: m = floor(slice / 4); 5 when m < 6, else min(m, 17); then made odd.
std::uint64_t tps_frame_count(std::uint64_t slice);

// Shots of a pull: max(floor(slice / n), 1).
std::uint64_t tps_shot_count(std::uint64_t slice, std::uint64_t n_frames);

// The end-point tests of a new path, from the basin pair's values and the mean width.
struct TpsTests {
  double radius = 0.0;  // 0.25 mean width: the geometric test's radius around each end
  double kick = 0.0;    // 0.08 mean width: the shooting kick
  double h_mid = 0.0;   // 0.5 (f_a + f_b) + 0.25 gap: frame 0 must stay at or above it
  double h_b = 0.0;     // f_b + 0.25 gap: the last frame must reach at or below it

  // The energy test (h_mid > h_b, both end values finite, e_0 >= h_mid, e_last <= h_b) or the
  // geometric test (frame 0 within `radius` of a and the last frame within it of b).
  bool accepts(const tps_shoot::Path& path, double e_0, double e_last,
               std::span<const double> a, std::span<const double> b) const;
};

// gap = max(|f_a - f_b|, 1e-9).
TpsTests tps_tests(double f_a, double f_b, double mean_width);

}  // namespace detail

// Metad arm ("metad"). Clears deferred_credit; nothing more below dimension 2 or a slice of 4.
// Builds the run's bias on the first pull that gets this far (make_metad_bias), evaluates the
// incumbent (a non-finite value ends the pull) and walks up to `slice` Gaussian steps of 0.05
// mean widths (mirrored into the box; a step beyond the doubles by movekernel::reflect_step) on
// f + V(cv) at detail::metad_temperature(archive_temp0, cooling_pulls), depositing a
// hill at every accepted step whose index is a positive multiple of 8. A deposit sets
// deferred_credit; every walk adds one (saturating) to cooling_pulls. Draws from the pull's rng.
template <orvek::Objective F, class G>
void run_metad_arm(const ArmContext<F, G>& ctx);

// Tps arm ("tps"). Clears deferred_credit; nothing more below dimension 2 or a slice of 8. With a
// basin pair in the archive: the straight path of detail::tps_frame_count(slice) frames from the
// higher basin's point to the best point, evaluated frame by frame, then up to
// detail::tps_shot_count shooting moves (an interior frame drawn uniformly, the side to rebuild by
// one 32-bit draw), each whole new path evaluated and kept when detail::TpsTests accepts it. An
// accepted shot sets deferred_credit. Without a pair: qmc_gsa_global_search with floor(slice / 2)
// evaluations and two chains, seeded with the next 64-bit draw of rng.
template <orvek::Objective F, class G>
void run_tps_arm(const ArmContext<F, G>& ctx);

// ---------------------------------------------------------------------------------------------

template <orvek::Objective F, class G>
void run_metad_arm(const ArmContext<F, G>& ctx) {
  ArmStates& states = ctx.states;
  states.deferred_credit = false;
  const orvek::Bounds& bounds = ctx.call.bounds;
  const std::size_t d = bounds.dims;
  if (d < detail::kPathsMinDim || ctx.slice < detail::kMetadMinSlice) return;
  if (!states.metad_bias) states.metad_bias = make_metad_bias(d, bounds, ctx.ledger);
  bias::WellTemperedBias& bias = *states.metad_bias;

  std::vector<double> x = ctx.ledger.incumbent(bounds);
  const double f = ctx.objective.eval(x);
  if (!std::isfinite(f)) return;
  double u = f + bias.potential(bias.cv(x));
  const double t = detail::metad_temperature(archive_temp0(ctx.ledger), states.cooling_pulls);
  const double sigma = detail::kMetadStepFraction * mean_usable_width(bounds);

  std::uint64_t deposits = 0;
  std::vector<double> y(d);
  for (std::uint64_t i = 0; i < ctx.slice; ++i) {
    if (ctx.ledger.used() >= ctx.ledger.cap()) break;
    for (std::size_t j = 0; j < d; ++j) {
      const double z = orvek::standard_normal(ctx.rng);
      y[j] = movekernel::step_within_doubles(x[j] + sigma * z, x[j], sigma, z, bounds, j);
    }
    std::vector<double> trial = movekernel::reflect_into_box(y, bounds);
    const double f_y = ctx.objective.eval(trial);
    if (!std::isfinite(f_y)) continue;
    const std::vector<double> s_y = bias.cv(trial);
    const double u_y = f_y + bias.potential(s_y);
    // A NaN walker energy (a degenerate collective variable) counts as +inf, so it gives way.
    const double delta = energy_delta(u_y, sampler::acceptance_energy(u));
    if (!metropolis(ctx.rng, delta, t)) continue;
    x = std::move(trial);
    u = u_y;
    if (detail::metad_deposits_at(i)) {
      bias.deposit(s_y, t);
      ++deposits;
    }
  }
  if (deposits > 0) states.deferred_credit = true;
  states.cooling_pulls = orvek::sat_add(states.cooling_pulls, 1);
}

template <orvek::Objective F, class G>
void run_tps_arm(const ArmContext<F, G>& ctx) {
  ArmStates& states = ctx.states;
  states.deferred_credit = false;
  const orvek::Bounds& bounds = ctx.call.bounds;
  if (bounds.dims < detail::kPathsMinDim || ctx.slice < detail::kTpsMinSlice) return;
  const BudgetLedger& ledger = ctx.ledger;

  const std::optional<tps_shoot::BasinPair> pair = tps_shoot::archive_basin_pair(ledger, bounds);
  if (!pair) {
    const std::uint64_t seed2 = ctx.rng.next_u64();
    local_polish::qmc_gsa_global_search(ctx.objective, ctx.slice / 2, seed2,
                                        detail::kTpsFallbackChains, detail::kTpsFallbackTInit,
                                        detail::kTpsFallbackQv, detail::kTpsFallbackQa);
    return;
  }
  const std::vector<double>& a = pair->far_point;
  const std::vector<double>& b = pair->best_point;
  const std::uint64_t n = detail::tps_frame_count(ctx.slice);
  const std::size_t frames = static_cast<std::size_t>(n);

  // Evaluates every frame of `path` reflected into the box, in order; none when the ledger is
  // spent before one of them.
  auto evaluate = [&](const tps_shoot::Path& path) -> std::optional<std::vector<double>> {
    std::vector<double> e;
    e.reserve(frames);
    for (const std::vector<double>& frame : path) {
      if (ledger.used() >= ledger.cap()) return std::nullopt;
      e.push_back(ctx.objective.eval(movekernel::reflect_into_box(frame, bounds)));
    }
    return e;
  };

  tps_shoot::Path path = tps_shoot::linear_path(a, b, frames);
  std::optional<std::vector<double>> energies = evaluate(path);
  if (!energies) return;

  const detail::TpsTests tests =
      detail::tps_tests(pair->far_value, pair->best_value, mean_usable_width(bounds));
  const std::uint64_t n_shots = detail::tps_shot_count(ctx.slice, n);
  std::uint64_t shots = 0;
  std::uint64_t accepted = 0;
  while (ledger.remaining() >= n) {
    const std::size_t shoot = 1 + static_cast<std::size_t>(orvek::uniform_below(ctx.rng, n - 2));
    const bool backward = !orvek::random_bool(ctx.rng);
    tps_shoot::Path trial =
        tps_shoot::apply_shoot(path, shoot, backward, a, tests.kick, b, ctx.rng, bounds);
    ++shots;
    std::optional<std::vector<double>> e = evaluate(trial);
    if (!e) break;
    if (tests.accepts(trial, e->front(), e->back(), a, b)) {
      path = std::move(trial);
      energies = std::move(e);
      ++accepted;
    }
    if (shots == n_shots) break;
  }
  if (accepted > 0) states.deferred_credit = true;
}

}  // namespace tamsel::methods::portfolio
