// HMC-driven simulated annealing: each step is one Hamiltonian trajectory for the potential
// U(x)/T at the temperature T of the step's epoch (logarithmic cooling), integrated with the
// Omelyan scheme from a Gaussian or q-Gaussian momentum, and its end point is accepted by a
// Metropolis test on the change of the Hamiltonian.
// Work per step: 1 + 2 * l_steps gradient calls; one objective call, two when the step accepts
// (the stored value of an accepted point is a fresh evaluation there). A trajectory that leaves
// the finite doubles stops there, refused: no point that is not finite is handed to either
// callable, and such a step costs only the gradient calls made before it left.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/cool.hpp"
#include "gradient.hpp"
#include "engine/history.hpp"
#include "engine/hmc/integrator.hpp"
#include "engine/hmc/momentum.hpp"
#include "objective.hpp"
#include "engine/runner.hpp"
#include "engine/sampler.hpp"

namespace tamsel::hmc::sampler {

// Bound on |change of the Hamiltonian| beyond which a trajectory is refused without a draw.
inline constexpr double kMaxEnergyError = 1000.0;
// Momentum indices up to this one select Gaussian momentum in `run`.
inline constexpr double kGaussianQLimit = 1.000000001;

// A sampler of the `sampler::Sampler` interface. It owns its objective and gradient (for Python
// adapters, the references to the callables); `initial_state` and `step` never change it, so it
// may step several chains.
template <orvek::Objective O, orvek::Gradient G, hmc::momentum::Momentum M>
struct HmcSaSampler {
  O objective;                                 // the potential; its box gives the random start
  G gradient;                                  // the objective's gradient
  cool::LogCool cooling;                       // {t_init, 2}: the temperature of each epoch
  // Declared before `momentum` so that construction refuses epsilon and l_steps before q.
  hmc::integrator::OmelyanIntegrator integrator;  // base step size and steps per trajectory
  M momentum;                                  // the momentum distribution
  double t_ref;                                // temperature at which the step size is epsilon
  double max_energy_error = kMaxEnergyError;   // trajectories beyond it are refused
  double lambda = hmc::integrator::kOmelyanLambda;  // Omelyan coefficient
  std::optional<std::vector<double>> x0;       // the chain's start, when given

  // Checks in this order, each a panic: "t_init must be positive" unless t_init > 0; "epsilon
  // must be positive" unless epsilon > 0; "l_steps must be at least 1"; for q-Gaussian momentum
  // "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum" unless q > 1 (Gaussian momentum
  // ignores q). t_ref = t_init.
  HmcSaSampler(O f, G g, double t_init, double epsilon, std::uint64_t l_steps, double q = 1.0)
      : objective(std::move(f)),
        gradient(std::move(g)),
        cooling(t_init, 2.0),
        integrator(epsilon, l_steps),
        momentum(make_momentum(q)),
        t_ref(t_init) {}

  // Starts the chain at `start`, used as given (neither clipped nor tested against the box).
  // Panics "initial position dimension must match objective dimension" with both lengths when
  // its length differs from the box's dimension.
  HmcSaSampler with_initial_pos(std::vector<double> start) && {
    orvek::ensure_eq(start.size(), orvek::dims_of(objective),
                     "initial position dimension must match objective dimension");
    x0 = std::move(start);
    return std::move(*this);
  }

  // The given start, or a uniform point of the box (one 64-bit draw per coordinate), evaluated
  // once; a start that is not finite is not evaluated and has the value +inf.
  history::State initial_state(orvek::Rng& rng) const {
    std::vector<double> x = x0 ? *x0 : objective.bounds().sample_uniform(rng);
    const double value =
        orvek::all_finite(x) ? objective.eval(x) : std::numeric_limits<double>::infinity();
    return history::State(std::move(x), value);
  }

  // One trajectory at epoch index k. Draws: the momentum's, then one uniform unless the
  // energy test refused the trajectory. A current energy that is NaN counts as +inf, and a chain
  // at +inf accepts any end point whose energy is finite (it would otherwise never move). A
  // trajectory that reaches a point that is not finite is refused there, like the energy test's
  // refusal: no further gradient call, no evaluation, no uniform draw; the chain keeps its state.
  bool step(history::State& state, std::uint64_t k, orvek::Rng& rng) const {
    const double temp = cooling.temperature(k);
    std::vector<double> p = momentum.sample(state.x.size(), rng);
    std::vector<double> x = state.x;
    const double h = std::sqrt(temp / t_ref) * integrator.epsilon();
    const double k0 = momentum.kinetic_energy(p);
    if (!integrator.trajectory(gradient, momentum, x, p, h, temp, lambda)) return false;
    const double u1 = objective.eval(x);
    const double h1 = u1 / temp + momentum.kinetic_energy(p);
    const double u0 = tamsel::sampler::acceptance_energy(state.energy);
    const double dh = h1 - (u0 / temp + k0);
    const bool leaves_infinity = u0 == std::numeric_limits<double>::infinity() && std::isfinite(h1);
    if (!leaves_infinity && (std::fabs(dh) > max_energy_error || !std::isfinite(dh))) return false;
    const double u = orvek::uniform01(rng);
    if (!(u < orvek::min_num(1.0, std::exp(-dh)))) return false;
    // The accepted point is evaluated again and the second value kept, unless it is NaN where the
    // first was not: a NaN must never displace a number the chain already has for that point.
    const double again = objective.eval(x);
    const double value = std::isnan(again) && !std::isnan(u1) ? u1 : again;
    tamsel::sampler::accept_move(state, std::move(x), value);
    return true;
  }

 private:
  static M make_momentum(double q) {
    if constexpr (std::same_as<M, hmc::momentum::GaussianMomentum>)
      return M{};
    else
      return M(q);
  }
};

// The settings of one HMC-driven SA run (the defaults are the Python entry's).
struct Options {
  double t_init = 5.0;                // first temperature of the logarithmic cooling; > 0
  double epsilon = 0.05;              // Omelyan step size at temperature t_init; > 0
  std::uint64_t l_steps = 5;          // Omelyan steps per trajectory; >= 1
  double q = 1.0;                     // momentum index: Gaussian up to kGaussianQLimit, else q-Gaussian
  std::uint64_t n_epochs = 100;       // epochs of the run
  std::uint64_t steps_per_epoch = 50; // trajectories per epoch
  std::uint64_t seed = 42;            // seeds the run's one generator
};

namespace detail {

template <hmc::momentum::Momentum M, orvek::Objective O, orvek::Gradient G>
history::History run_with(O objective, G gradient, const Options& opt,
                          std::optional<std::vector<double>> x0) {
  HmcSaSampler<O, G, M> s(std::move(objective), std::move(gradient), opt.t_init, opt.epsilon,
                          opt.l_steps, opt.q);
  const cool::LogCool labels(opt.t_init, 2.0);
  if (x0)
    return runner::run_rs(std::move(s).with_initial_pos(std::move(*x0)), labels, opt.n_epochs,
                          opt.steps_per_epoch, opt.seed);
  return runner::run_rs(std::move(s), labels, opt.n_epochs, opt.steps_per_epoch, opt.seed);
}

}  // namespace detail

// One chain of HMC-driven SA: the sampler over `objective` and `gradient` (Gaussian momentum when
// q <= kGaussianQLimit, NaN excluded, else q-Gaussian {q}), started at x0 when given, run by
// runner::run_rs for n_epochs epochs of steps_per_epoch steps from a generator seeded with `seed`,
// each line labelled with the LogCool {t_init, 2} temperature of its epoch. Panics as the
// sampler's construction and with_initial_pos do; q-Gaussian momentum too heavy for the dimension
// panics at the first step. Evaluations: 1 + (steps whose trajectory stayed finite) + (steps
// accepted); gradient calls: 1 + 2 * l_steps per such step, and for a step whose trajectory left
// the finite doubles those made before it did. A start that is not finite is never evaluated.
template <orvek::Objective O, orvek::Gradient G>
history::History run(O objective, G gradient, const Options& opt,
                     std::optional<std::vector<double>> x0 = std::nullopt) {
  if (opt.q <= kGaussianQLimit)
    return detail::run_with<hmc::momentum::GaussianMomentum>(std::move(objective),
                                                             std::move(gradient), opt, std::move(x0));
  return detail::run_with<hmc::momentum::QGaussianMomentum>(std::move(objective),
                                                            std::move(gradient), opt, std::move(x0));
}

}  // namespace tamsel::hmc::sampler
