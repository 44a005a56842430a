// The generic SA sampler: an objective, a cooling schedule, a neighbourhood, a move kernel and an
// acceptance rule composed at build time, and the three presets built from them (Boltzmann: log
// cooling, Gaussian moves, Metropolis; Fast: reciprocal cooling, Cauchy moves, Metropolis; Gsa:
// Tsallis cooling, visiting moves and acceptance). One evaluation per start and per step whose
// proposal lies in the neighbourhood; nothing else is evaluated.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/accept.hpp"
#include "base/rng.hpp"
#include "engine/cool.hpp"
#include "engine/history.hpp"
#include "engine/movekernel.hpp"
#include "engine/neigh.hpp"
#include "objective.hpp"
#include "engine/sampler.hpp"

namespace tamsel::variant {

// A plain record of its five parts; its operations never change it, so one variant may step
// several chains. It owns its objective (for a Python adapter, the reference to the callable).
template <orvek::Objective O, cool::CoolingSchedule C, neigh::Neighborhood N,
          movekernel::MoveKernel K, accept::Acceptance A>
struct SaVariant {
  O objective;       // the function minimised; its box bounds the start only
  C cooling;         // temperature of each epoch index
  N neighborhood;    // which proposals may be evaluated
  K kernel;          // makes proposals
  A acceptance;      // probability of accepting a proposal

  // A uniform point of the objective's box (Bounds::sample_uniform: one 64-bit draw per
  // coordinate, in order), evaluated once.
  history::State initial_state(orvek::Rng& rng) const {
    std::vector<double> x = objective.bounds().sample_uniform(rng);
    const double value = objective.eval(x);
    return history::State(std::move(x), value);
  }

  // One proposal at epoch index k. Draws, in order: the kernel's draws for every coordinate, then
  // one uniform U whenever the proposal was evaluated (p = 1 included). A proposal outside the
  // neighbourhood, or a state whose point is outside it, is discarded before evaluation and
  // without the acceptance draw. Accepts exactly when p > U, p computed from
  // delta = value - current energy, a NaN current energy counting as +inf.
  bool step(history::State& state, std::uint64_t k, orvek::Rng& rng) const {
    std::vector<double> proposal;
    return step_at(state, cooling.temperature(k), proposal, rng);
  }

  // The temperature of epoch index k, as step uses it.
  double step_temperature(std::uint64_t k) const { return cooling.temperature(k); }

  // step at an epoch index whose temperature `temp` (step_temperature of that index) the caller
  // computed once for all the epoch's steps, proposing into `proposal`, which the caller keeps
  // between steps so that a step allocates nothing (its contents on entry do not matter; an
  // accepted step swaps it with the state's old point). Same draws, evaluations and state as step.
  bool step_at(history::State& state, double temp, std::vector<double>& proposal,
               orvek::Rng& rng) const {
    if constexpr (movekernel::MoveKernelInto<K>)
      kernel.propose_into(state.x, rng, temp, proposal);
    else
      proposal = kernel.propose(state.x, rng, temp);
    if (!neighborhood.contains(proposal) || !neighborhood.contains(state.x)) return false;
    const double value = objective.eval(proposal);
    const double delta = value - sampler::acceptance_energy(state.energy);
    const double p = acceptance.probability(delta, temp);
    const double u = orvek::uniform01(rng);
    if (!(p > u)) return false;
    sampler::accept_move_swap(state, proposal, value);
    return true;
  }
};

template <orvek::Objective O>
using Boltzmann =
    SaVariant<O, cool::LogCool, neigh::ContinuousR_n, movekernel::Gaussian, accept::Metropolis>;
template <orvek::Objective O>
using Fast =
    SaVariant<O, cool::ReciprocalCool, neigh::ContinuousR_n, movekernel::Cauchy, accept::Metropolis>;
template <orvek::Objective O>
using Gsa = SaVariant<O, cool::TsallisCool, neigh::ContinuousR_n, movekernel::TsallisVisit,
                      accept::TsallisAccept>;

// The preset builders. Each checks the cooling parameter before the kernel's, so a preset with
// both wrong reports "t_init must be positive"; the dimension is that of the objective's box.

// LogCool {t_init, 2}, Gaussian {sigma} (with the fold box `fold`, for an objective that mirrors
// its points into that box). Panics "t_init must be positive", "sigma must be positive".
template <orvek::Objective O>
Boltzmann<O> boltzmann(O objective, double t_init, double sigma,
                       const orvek::Bounds* fold = nullptr) {
  cool::LogCool cooling(t_init, 2.0);
  movekernel::Gaussian kernel(sigma, fold);
  const neigh::ContinuousR_n space{orvek::dims_of(objective)};
  return {std::move(objective), cooling, space, kernel, accept::Metropolis{}};
}

// ReciprocalCool {t_init}, Cauchy {gamma}. Panics "t_init must be positive", "gamma must be
// positive".
template <orvek::Objective O>
Fast<O> fast(O objective, double t_init, double gamma) {
  cool::ReciprocalCool cooling(t_init);
  movekernel::Cauchy kernel(gamma);
  const neigh::ContinuousR_n space{orvek::dims_of(objective)};
  return {std::move(objective), cooling, space, kernel, accept::Metropolis{}};
}

// TsallisCool {t_init, q_v}, TsallisVisit {q_v}, TsallisAccept {q_a}; q_a is not checked.
// Panics "t_init must be positive", "q_v must lie in (1, 3)".
template <orvek::Objective O>
Gsa<O> gsa(O objective, double t_init, double q_v, double q_a) {
  cool::TsallisCool cooling(t_init, q_v);
  movekernel::TsallisVisit kernel(q_v);
  const neigh::ContinuousR_n space{orvek::dims_of(objective)};
  return {std::move(objective), cooling, space, kernel, accept::TsallisAccept{q_a}};
}

}  // namespace tamsel::variant
