// The portfolio's two cooled-dynamics arms. Gle runs a short preconditioned, cooled
// GLE-thermostatted Langevin run (Ceriotti, Bussi and Parrinello, J. Chem. Theory Comput., 2010)
// in a local box around the Bayesian pilot's best point or the incumbent, with its time step from
// the pilot's step scale; it fits the pilot on the first pull that can afford it. Gsa keeps
// generalized SA chains (Tsallis and Stariolo, Physica A, 1996; q_v = 2.62, q_a = -5) with their
// schedule and generator in the arm state across pulls, restarts the schedule once the visiting
// temperature has fallen by 2e-5, polishes its best chain after a sweep that improved a chain and
// tries a uniform point against its worst chain every fifth sweep. Every evaluation and gradient is
// charged through the pull's wrappers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "engine/movekernel.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms_common.hpp"
#include "methods/portfolio/ledger.hpp"
#include "methods/portfolio/pilot_runs.hpp"
#include "objective.hpp"
#include "pointset.hpp"

namespace tamsel::methods::portfolio {

namespace detail {

// Gle.
inline constexpr std::uint64_t kGlePilotMinSlice = 90;  // a pull fits the pilot from this slice on
inline constexpr std::uint64_t kGleMinUnits = 8;        // below this a pull runs nothing
inline constexpr std::uint64_t kGleEpochs = 40;
inline constexpr double kGleMaxStep = 0.2;
inline constexpr double kGleMinStep = 1e-4;

// Gsa: q_v = 2.62 and q_a = -5; the constants are those of the two Tsallis laws at these indices.
inline constexpr std::uint64_t kGsaMinSlice = 8;
inline constexpr std::size_t kGsaSingleChainDim = 10;  // from this dimension on, one chain
inline constexpr std::uint64_t kGsaMaxChains = 4;
inline constexpr double kGsaTInit = 5230.0;
inline constexpr double kGsaMinScale = 2615.0;               // S = max(t_init, this, 1)
inline constexpr double kGsaLawNumerator = 2.0737503625760247;  // 2^(q_v - 1) - 1
inline constexpr double kGsaLawExponent = 1.62;                 // q_v - 1
inline constexpr double kGsaRestartRatio = 2e-5;  // restart once T < this share of S
inline constexpr double kGsaMinTemperature = 1e-300;
inline constexpr double kGsaWidthExponent = 0.6172839506172839;  // 1 / (q_v - 1)
inline constexpr double kGsaWidthFactor = 11.833986526687411;
inline constexpr double kGsaGammaArgument = 0.11728395061728392;  // 1 / (q_v - 1) - 0.5
inline constexpr double kGsaStepExponent = 4.263157894736843;     // (q_v - 1) / (3 - q_v)
inline constexpr double kGsaAcceptFactor = 6.0;  // 1 - q_a
inline constexpr std::uint64_t kGsaMinPolishRemaining = 8;
inline constexpr std::uint64_t kGsaMaxPolishFevals = 16;
inline constexpr double kGsaPolishGradTol = 1e-10;
inline constexpr std::uint64_t kGsaDiversifyEvery = 5;

// The gle run's time step: 0.2, or with a pilot s = |sigma| / sqrt(max(dim, 1)) held within
// [1e-4, 0.2] when s is positive and finite.
inline double gle_time_step(const std::optional<PilotFit>& pilot, std::size_t dim) {
  if (!pilot) return kGleMaxStep;
  const double s = std::fabs(pilot->laplace.sigma) / std::sqrt(static_cast<double>(dim > 0 ? dim : 1));
  if (!(s > 0.0 && std::isfinite(s))) return kGleMaxStep;
  return orvek::min_num(orvek::max_num(s, kGleMinStep), kGleMaxStep);
}

// Chains of a new gsa state: 1 from dimension 10 on, else min(max(slice / 8, 2), 4).
inline std::uint64_t gsa_chain_count(std::size_t dim, std::uint64_t slice) {
  if (dim >= kGsaSingleChainDim) return 1;
  const std::uint64_t n = slice / 8 > 2 ? slice / 8 : 2;
  return n < kGsaMaxChains ? n : kGsaMaxChains;
}

// The visiting temperature of sweep k after the last restart: S at k = 0, else
// max(S (2^(q_v - 1) - 1) / ((k + 1)^(q_v - 1) - 1), 1e-300).
inline double gsa_visit_temperature(double scale, std::uint64_t sweep) {
  if (sweep == 0) return scale;
  const double k1 = static_cast<double>(sweep) + 1.0;
  return orvek::max_num(scale * kGsaLawNumerator / (std::pow(k1, kGsaLawExponent) - 1.0),
                        kGsaMinTemperature);
}

// The visiting width at temperature T: (T^(1 / (q_v - 1)) 11.834 / Gamma(1 / (q_v - 1) - 1/2))
// raised to (q_v - 1) / (3 - q_v).
inline double gsa_visit_width(double temperature) {
  const double phi = std::pow(temperature, kGsaWidthExponent) * kGsaWidthFactor;
  return std::pow(phi / movekernel::gamma_fn(kGsaGammaArgument), kGsaStepExponent);
}

// Coordinate x after one Tsallis visiting step: x + width z1 / |z2|^((q_v - 1) / (3 - q_v)) from
// two normals (z1 first); a step beyond +-1e8 draws one uniform u and becomes +-1e8 u; a NaN step
// leaves x as it is.
inline double gsa_visit(double x, double width, orvek::Rng& rng) {
  return movekernel::tsallis_visit_coordinate(x, 0.0, 1.0, rng, width, kGsaStepExponent);
}

// The generalized acceptance of a finite trial f against a finite chain value: one uniform U is
// drawn first; a non-finite difference rejects; a difference at or below 0 accepts; otherwise
// p = (1 - 6 delta / T_a)^(1/6) (reject when the base is not positive) and accept when p > U.
inline bool gsa_accept(double f, double current, double accept_temperature, orvek::Rng& rng) {
  const double u = orvek::uniform01(rng);
  const double delta = f - current;
  if (!std::isfinite(delta)) return false;
  if (delta <= 0.0) return 1.0 > u;
  const double base = 1.0 - kGsaAcceptFactor * delta / accept_temperature;
  if (base <= 0.0) return false;
  const double p = orvek::min_num(1.0, std::exp(std::log(base) / kGsaAcceptFactor));
  return p > u;
}

}  // namespace detail

// A new gsa state: none for a box without coordinates; otherwise detail::gsa_chain_count
// rows of the shifted Halton design (skip halton_skip(seed), shift seed `seed`), each clipped into
// the box and evaluated in order while the ledger is below its cap; none when no chain was
// evaluated. The chains' generator is seeded with `seed`; t_init 5230, sweep and divisor 0.
template <orvek::Objective F>
std::optional<GsaState> initialize_gsa_state(const BudgetedObjective<F>& objective,
                                             std::uint64_t slice, std::uint64_t seed) {
  const orvek::Bounds& box = objective.bounds();
  const std::size_t dim = box.dims;
  if (dim == 0) return std::nullopt;
  const BudgetLedger& ledger = objective.ledger();
  const std::uint64_t n = detail::gsa_chain_count(dim, slice);
  const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
      box, static_cast<std::size_t>(n), orvek::halton_skip(seed), seed);
  GsaState state;
  state.rng = orvek::Rng(seed);
  state.t_init = detail::kGsaTInit;
  for (std::size_t r = 0; r < design.rows() && ledger.used() < ledger.cap(); ++r) {
    std::vector<double> x = box.clip(design.row(r));
    state.values.push_back(objective.eval(x));
    state.chains.push_back(std::move(x));
  }
  if (state.chains.empty()) return std::nullopt;
  return state;
}

// Gle (arm 5): with a gradient, fits the shared pilot when the slice is at least 90 and none is
// present (budget slice / 2, seed = call seed, ctx.rng, OSA exactly when the run has a noise
// level); then, with n = min(remaining, slice) of at least 8, one preconditioned GLE run of 40
// epochs and n / 2 evaluations (seed = call seed, default probe count) over a local-box objective
// around the pilot's best point or the incumbent, from that centre clipped into the local box, at
// detail::gle_time_step. The pilot's failure "noise_sigma must be positive and finite for OSA
// accept" passes through.
template <orvek::Objective F, class G>
void run_gle_arm(const ArmContext<F, G>& ctx) {
  if (ctx.gradient == nullptr) return;
  const orvek::Bounds& bounds = ctx.call.bounds;
  ArmStates& states = ctx.states;

  // 1. The shared pilot.
  if (ctx.slice >= detail::kGlePilotMinSlice && !states.pilot) {
    states.pilot = fit_bayesian_pilot(ctx.objective, ctx.objective.ledger(), ctx.rng, ctx.call.seed,
                                      ctx.slice / 2, states.noise_sigma.value_or(0.0),
                                      states.noise_sigma.has_value());
  }
  const std::uint64_t remaining = ctx.ledger.remaining();
  const std::uint64_t n = remaining < ctx.slice ? remaining : ctx.slice;
  if (n < detail::kGleMinUnits) return;

  // 2. The local box around the centre.
  const std::vector<double> centre = states.pilot ? states.pilot->best_x : ctx.ledger.incumbent(bounds);
  orvek::Bounds local = bayesian_gle_local_bounds(bounds, states.pilot, centre);
  std::vector<double> x0 = local.clip(centre);
  const LocalBoxBudgetedObjective<F> objective(ctx.objective.inner(), ctx.objective.ledger(),
                                               std::move(local));

  // 3. The run.
  gle_langevin::gle_langevin_preconditioned_sa(objective, *ctx.gradient, ctx.call.seed, n / 2,
                                               detail::kGleEpochs, detail::gle_time_step(states.pilot, bounds.dims),
                                               std::move(x0), std::nullopt);
}

// Gsa (arm 7): for a slice of 8 or more, creates states.gsa when absent (initialize_gsa_state with
// the call seed; the pull ends when that gives none), then sweeps while fewer than `slice` units
// were spent since the sweeps began and the ledger is below its cap:
// 1. the visiting temperature T of the sweep (detail::gsa_visit_temperature over
//    S = max(t_init, 2615, 1)), restarting the schedule (sweep and divisor 0, T = S) once
//    T < 2e-5 S; the divisor grows by one and the acceptance temperature is max(T / divisor, 1e-300);
// 2. per chain, 2 max(dim, 1) moves while budget is left: moves below max(dim, 1) visit every
//    coordinate, the others one coordinate each; the trial is mirrored into the box and evaluated;
//    a non-finite trial is rejected, a chain with a non-finite value takes any finite trial, else
//    the generalized acceptance decides (detail::gsa_accept);
// 3. with a gradient, after a sweep that lowered some chain (a chain leaving +inf or NaN counts),
//    one polish of the best finite chain when at least 8 units are left (min(max(slice / 8, 8),
//    remaining - 1, 16) evaluations, step0 1, grad_tol 1e-10), adopted when strictly lower;
// 4. at sweeps 5, 10, ... after the last restart, while below the cap, one uniform point of the box
//    (orvek::unit_lerp, so a width beyond the doubles is blended) tried against the chain of the
//    largest finite value (the last of equals; chain 0 when none is finite), which it replaces
//    when lower or when that value is not finite; a finite try halves the divisor;
// 5. the sweep count grows by one.
// A pull may stop between moves; steps 3 to 5 still close that sweep. Every draw comes from the
// state's own generator; ctx.rng is not used beyond the call seed.
template <orvek::Objective F, class G>
void run_gsa_arm(const ArmContext<F, G>& ctx) {
  if (ctx.slice < detail::kGsaMinSlice) return;
  const orvek::Bounds& bounds = ctx.call.bounds;
  const BudgetLedger& ledger = ctx.ledger;
  if (!ctx.states.gsa) {
    ctx.states.gsa = initialize_gsa_state(ctx.objective, ctx.slice, ctx.call.seed);
    if (!ctx.states.gsa) return;
  }
  GsaState& gsa = *ctx.states.gsa;
  const std::size_t dim = bounds.dims;
  if (dim == 0) return;
  for (const std::vector<double>& chain : gsa.chains)
    orvek::ensure_eq(chain.size(), dim, "gsa chain dimension must match bounds");
  orvek::ensure_eq(gsa.values.size(), gsa.chains.size(), "gsa values must match chains");

  const double scale = orvek::max_num(orvek::max_num(gsa.t_init, detail::kGsaMinScale), 1.0);
  const std::uint64_t used0 = ledger.used();
  const std::size_t dims = dim > 0 ? dim : 1;  // d' of the move count
  const std::uint64_t polish_cap = ctx.slice / 8 > 8 ? ctx.slice / 8 : 8;
  auto budget_left = [&] {
    const std::uint64_t used = ledger.used();
    return orvek::sat_sub(used, used0) < ctx.slice && used < ledger.cap();
  };

  while (budget_left()) {
    // 1. Temperatures of the sweep.
    double temperature = detail::gsa_visit_temperature(scale, gsa.sweep);
    if (detail::kGsaRestartRatio * scale > temperature) {
      gsa.sweep = 0;
      gsa.accept_divisor = 0;
      temperature = scale;
    }
    gsa.accept_divisor = orvek::sat_add(gsa.accept_divisor, 1);
    const double accept_temperature = orvek::max_num(
        temperature / static_cast<double>(gsa.accept_divisor), detail::kGsaMinTemperature);
    const double width = detail::gsa_visit_width(temperature);

    // 2. Moves of every chain.
    bool improved = false;
    for (std::size_t c = 0; c < gsa.chains.size() && budget_left(); ++c) {
      const double f_start = gsa.values[c];
      for (std::size_t j = 0; j < 2 * dims && budget_left(); ++j) {
        std::vector<double> y = gsa.chains[c];
        if (j < dims) {
          for (std::size_t k = 0; k < dim; ++k) y[k] = detail::gsa_visit(y[k], width, gsa.rng);
        } else {
          y[j - dims] = detail::gsa_visit(y[j - dims], width, gsa.rng);
        }
        y = movekernel::reflect_into_box(y, bounds);
        const double f = ctx.objective.eval(y);
        bool accept;
        if (!std::isfinite(f)) {
          accept = false;
        } else if (!std::isfinite(gsa.values[c])) {
          accept = true;
        } else {
          accept = detail::gsa_accept(f, gsa.values[c], accept_temperature, gsa.rng);
        }
        if (accept) {
          gsa.chains[c] = std::move(y);
          gsa.values[c] = f;
        }
      }
      // A start value of NaN ranks above every number, so leaving it is an improvement.
      const double v = gsa.values[c];
      improved = improved || (std::isfinite(v) && (std::isnan(f_start) || f_start > v));
    }

    // 3. Polish the best chain.
    if (ctx.gradient != nullptr && improved) {
      const std::optional<std::size_t> b = detail::least_finite(gsa.values);
      const std::uint64_t r = ledger.remaining();
      if (b && r >= detail::kGsaMinPolishRemaining) {
        std::uint64_t max_fevals = polish_cap < r - 1 ? polish_cap : r - 1;
        if (max_fevals > detail::kGsaMaxPolishFevals) max_fevals = detail::kGsaMaxPolishFevals;
        const local_polish::PolishResult polished = local_polish::projected_gradient_polish(
            ctx.objective, *ctx.gradient, gsa.chains[*b], max_fevals, detail::kPolishStep0, detail::kGsaPolishGradTol);
        if (std::isfinite(polished.best_val) && polished.best_val < gsa.values[*b]) {
          gsa.chains[*b] = polished.best_pos;
          gsa.values[*b] = polished.best_val;
        }
      }
    }

    // 4. Diversify.
    if (gsa.sweep != 0 && gsa.sweep % detail::kGsaDiversifyEvery == 0 && ledger.used() < ledger.cap()) {
      std::vector<double> x(dims);
      for (std::size_t k = 0; k < dims; ++k) {
        orvek::ensure_index(k, dim);
        x[k] = orvek::unit_lerp(orvek::uniform01(gsa.rng), bounds.low[k], bounds.high[k],
                                bounds.high[k] - bounds.low[k]);
      }
      x = bounds.clip(x);
      const double f = ctx.objective.eval(x);
      if (std::isfinite(f)) {
        std::size_t w = 0;
        double worst = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < gsa.values.size(); ++c) {
          if (std::isfinite(gsa.values[c]) && gsa.values[c] >= worst) {
            worst = gsa.values[c];
            w = c;
          }
        }
        if (!std::isfinite(gsa.values[w]) || gsa.values[w] > f) {
          gsa.chains[w] = std::move(x);
          gsa.values[w] = f;
        }
        gsa.accept_divisor /= 2;
      }
    }

    // 5. Next sweep.
    gsa.sweep = orvek::sat_add(gsa.sweep, 1);
  }
}

}  // namespace tamsel::methods::portfolio
