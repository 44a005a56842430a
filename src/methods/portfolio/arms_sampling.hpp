// Three arms of the portfolio that run a sampler of the SA engine for one pull over the run's
// budget-charging objective: "variant" resumes one SA chain from pull to pull with the preset and
// start temperature the Bayesian pilot chose, "pt" runs parallel tempering on a four-rung ladder
// scaled by the archive's temperature, and "hmc" runs HMC-driven SA from the incumbent (with a
// gradient only). The arms return nothing; the ledger's cap bounds each pull, and only the
// variant arm keeps state (its chain, its next epoch and the pilot it may fit).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/numeric.hpp"
#include "engine/cool.hpp"
#include "engine/hmc/momentum.hpp"
#include "engine/hmc/sampler.hpp"
#include "engine/runner.hpp"
#include "engine/variant.hpp"
#include "methods/parallel_tempering.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/bayesian_pilot.hpp"
#include "methods/portfolio/pilot_runs.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// A chain's current point and value as the variant arm keeps it between pulls.
using VariantChain = std::pair<std::vector<double>, double>;

// Runs epochs start_epoch .. start_epoch + n_epochs - 1 of `sampler` with steps_per_epoch steps
// each (runner::run_rs_variant_resumed, generator seeded with seed ^ (start_epoch * golden ratio)),
// from `chain` without evaluating it, or from the sampler's own uniform start when there is none.
// Returns the chain's current point and value at the end. No epoch line is kept: what a pull
// holds does not grow with its slice.
template <class O, class C, class N, class K, class A>
VariantChain resume_variant_chain(const variant::SaVariant<O, C, N, K, A>& sampler,
                                  std::uint64_t start_epoch, std::uint64_t n_epochs,
                                  std::uint64_t steps_per_epoch, std::uint64_t seed,
                                  std::optional<VariantChain> chain) {
  std::optional<runner::Chain> from;
  if (chain) from = runner::Chain{std::move(chain->first), chain->second};
  runner::ResumedRun run =
      runner::run_rs_variant_resumed(sampler, start_epoch, n_epochs, steps_per_epoch, seed,
                                     std::move(from), history::Lines::kDrop);
  return {std::move(run.chain.x), run.chain.energy};
}

namespace detail {

// Variant arm.
inline constexpr std::uint64_t kVariantMinStepsPerEpoch = 16;
inline constexpr std::uint64_t kVariantMaxStepsPerEpoch = 64;
inline constexpr std::uint64_t kVariantMinEpochs = 2;
inline constexpr double kVariantGsaAbove = 1.3;     // a pilot q_v above it selects the Gsa preset
inline constexpr double kVariantMaxQv = 2.95;       // the Gsa preset's q_v is cut to it
inline constexpr double kVariantQa = 1.7;
inline constexpr double kVariantMinTInit = 1e-9;
inline constexpr double kVariantMinSigma = 1e-9;

// Pt arm.
inline constexpr std::uint64_t kPtUnitsPerEpoch = 32;  // four replicas, eight sweeps
inline constexpr double kPtMinTemperature = 1e-6;
inline constexpr double kPtColdFactor = 0.05;
inline constexpr double kPtHotFactor = 2.0;
inline constexpr double kPtHotOffset = 1e-6;
inline constexpr double kPtThird = 0.3333333333333333;
inline constexpr double kPtTwoThirds = 0.6666666666666666;
inline constexpr double kPtQv = 2.62;
inline constexpr double kPtQa = 1.7;
inline constexpr double kPtSwapIndex = 1.7;
inline constexpr std::uint64_t kPtSweepsPerEpoch = 8;
inline constexpr std::uint64_t kPtSwapInterval = 4;

// Hmc arm.
inline constexpr std::uint64_t kHmcUnitsPerTrajectory = 13;
inline constexpr std::uint64_t kHmcMaxEpochs = 8;
inline constexpr double kHmcMinTemperature = 1e-6;
inline constexpr double kHmcStepFraction = 0.02;  // of the mean width, over sqrt(d)
inline constexpr double kHmcMinEpsilon = 1e-9;
inline constexpr std::uint64_t kHmcLSteps = 5;
inline constexpr double kHmcCoolingK0 = 2.0;

struct EpochPlan {
  std::uint64_t n_epochs = 0;
  std::uint64_t steps_per_epoch = 0;
};

// steps_per_epoch = min(max(4 d + 4, 16), 64) (saturating); n_epochs = max(floor(slice /
// steps_per_epoch), 2).
EpochPlan variant_plan(std::uint64_t slice, std::size_t dim);

// The preset a pilot fit selects.
struct VariantPreset {
  bool gsa = false;   // Gsa {t_init, q_v, 1.7} when true, else Boltzmann {t_init, sigma}
  double t_init = 0;  // max(t_0, 1e-9)
  double q_v = 0;     // min(q_v, 2.95); read only for Gsa
  double sigma = 0;   // max(mean_width / 10 * sigma, 1e-9), at most the largest double; read
                      // only for Boltzmann
};

// Gsa when the pilot's q_v exceeds 1.3 (a NaN q_v does not), else Boltzmann. NaN parameters fall
// to the floors, so the preset builders never refuse what this gives.
VariantPreset variant_preset(const bayesian_pilot::LaplaceFit& laplace, double mean_width);

// max(floor(slice / 32), 1).
std::uint64_t pt_epochs(std::uint64_t slice);

// [t_cold, t_cold r^(1/3), t_cold r^(2/3), t_cold r] with r = t_hot / t_cold. Panics
// "assertion failed: t_cold > 0.0 && t_hot > t_cold" otherwise (NaN included).
std::vector<double> geometric_ladder(double t_cold, double t_hot);

// The pt ladder at temperature scale t0: T = max(t0, 1e-6), t_cold = 0.05 T, t_hot = 2 T + 1e-6.
std::vector<double> pt_ladder(double t0);

// n = max(floor(slice / 13), 1); n_epochs = min(n, 8); steps_per_epoch = max(floor(n / n_epochs), 1).
EpochPlan hmc_plan(std::uint64_t slice);

// q = min(1 + 1.5 / d, 1 + 2 / d - 1e-6), or 1 + 1.5 / d when that minimum is NaN.
double hmc_momentum_index(std::size_t dim);

// max(0.02 * mean_width / sqrt(d), 1e-9).
double hmc_epsilon(double mean_width, std::size_t dim);

}  // namespace detail

// Variant arm ("variant"). Without a pilot in the arm state the pull only fits it
// (fit_bayesian_pilot over the whole slice, seeded with the call seed, OSA decisions exactly when
// the run has a noise_sigma) and stores whatever it returns. With a pilot it runs the next
// n_epochs epochs of the chain (detail::variant_plan) with the preset the pilot selects, from the
// stored chain (or a uniform start on the first run), and stores the chain's end state and the
// next epoch index.
template <orvek::Objective F, class G>
void run_variant_arm(const ArmContext<F, G>& ctx);

// Pt arm ("pt"). Four replicas of the Gsa preset {T, 2.62, 1.7}, T = max(archive_temp0, 1e-6), on
// detail::pt_ladder, 8 sweeps per epoch, an exchange (index 1.7) after every fourth sweep, for
// detail::pt_epochs(slice) epochs seeded with the call seed: 4 + 32 n_epochs evaluations until the
// slice is spent. No epoch line is kept: what a pull holds does not grow with its slice.
template <orvek::Objective F, class G>
void run_pt_arm(const ArmContext<F, G>& ctx);

// Hmc arm ("hmc"). Nothing without a gradient. Otherwise HMC-driven SA from the incumbent: log
// cooling {T, 2} with T = max(archive_temp0, 1e-6), q-Gaussian momentum of index
// detail::hmc_momentum_index(d), Omelyan steps of detail::hmc_epsilon with 5 steps per trajectory,
// for detail::hmc_plan(slice), seeded with the call seed. Each trajectory takes 11 gradient calls
// and one or two evaluations; one that leaves the finite doubles (a wide box's step times a large
// gradient) is refused there, with the gradient calls made until then and no evaluation.
template <orvek::Objective F, class G>
void run_hmc_arm(const ArmContext<F, G>& ctx);

// ---------------------------------------------------------------------------------------------

template <orvek::Objective F, class G>
void run_variant_arm(const ArmContext<F, G>& ctx) {
  ArmStates& states = ctx.states;
  const std::uint64_t seed = ctx.call.seed;
  if (!states.pilot) {
    // A pull that fits the pilot runs no chain, whatever the fit gives.
    states.pilot = fit_bayesian_pilot(ctx.objective, ctx.objective.ledger(), ctx.rng, seed,
                                      ctx.slice, states.noise_sigma.value_or(0.0),
                                      states.noise_sigma.has_value());
    return;
  }
  const orvek::Bounds& bounds = ctx.call.bounds;
  const detail::EpochPlan plan = detail::variant_plan(ctx.slice, bounds.dims);
  const detail::VariantPreset preset =
      detail::variant_preset(states.pilot->laplace, mean_usable_width(bounds));
  const std::uint64_t start = states.variant_epoch;
  std::optional<VariantChain> chain = states.variant_chain;

  VariantChain end;
  if (preset.gsa) {
    const auto sampler = variant::gsa(ctx.objective, preset.t_init, preset.q_v, detail::kVariantQa);
    end = resume_variant_chain(sampler, start, plan.n_epochs, plan.steps_per_epoch, seed,
                               std::move(chain));
  } else {
    // The charging objective mirrors every point into the box, so a step beyond the doubles is
    // taken as its mirror image.
    const auto sampler = variant::boltzmann(ctx.objective, preset.t_init, preset.sigma, &bounds);
    end = resume_variant_chain(sampler, start, plan.n_epochs, plan.steps_per_epoch, seed,
                               std::move(chain));
  }
  states.variant_chain = std::move(end);
  states.variant_epoch = orvek::sat_add(start, plan.n_epochs);
}

template <orvek::Objective F, class G>
void run_pt_arm(const ArmContext<F, G>& ctx) {
  const double t = orvek::max_num(archive_temp0(ctx.ledger), detail::kPtMinTemperature);
  using Sampler = variant::Gsa<BudgetedObjective<F>>;
  const parallel_tempering::ParallelTemperingSampler<Sampler> pt{
      variant::gsa(ctx.objective, t, detail::kPtQv, detail::kPtQa),
      detail::pt_ladder(t),
      detail::kPtSwapIndex,
      detail::kPtSweepsPerEpoch,
      detail::kPtSwapInterval,
  };
  // The arm reads nothing of the run: its evaluations reach the archive through the objective.
  (void)pt.run(detail::pt_epochs(ctx.slice), ctx.call.seed, history::Lines::kDrop);
}

template <orvek::Objective F, class G>
void run_hmc_arm(const ArmContext<F, G>& ctx) {
  if (ctx.gradient == nullptr) return;
  const orvek::Bounds& bounds = ctx.call.bounds;
  const detail::EpochPlan plan = detail::hmc_plan(ctx.slice);
  const double t = orvek::max_num(archive_temp0(ctx.ledger), detail::kHmcMinTemperature);
  using Sampler = hmc::sampler::HmcSaSampler<BudgetedObjective<F>, G, hmc::momentum::QGaussianMomentum>;
  Sampler sampler(ctx.objective, *ctx.gradient, t,
                  detail::hmc_epsilon(mean_usable_width(bounds), bounds.dims), detail::kHmcLSteps,
                  detail::hmc_momentum_index(bounds.dims));
  const cool::LogCool labels(t, detail::kHmcCoolingK0);
  runner::run_rs(std::move(sampler).with_initial_pos(ctx.ledger.incumbent(bounds)), labels,
                 plan.n_epochs, plan.steps_per_epoch, ctx.call.seed);
}

}  // namespace tamsel::methods::portfolio
