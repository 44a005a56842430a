// The sampler interface every SA engine implements (the SA variants, the HMC sampler), and the
// rules of a chain's state that all of them share. Drivers are generic over the sampler type; no
// sampler is used through run-time dispatch.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "engine/history.hpp"

namespace tamsel::sampler {

// A sampler S offers, both const (one sampler may serve several chains at once):
//   history::State S::initial_state(orvek::Rng&)       draws or takes a start, evaluates it once
//   bool S::step(history::State&, std::uint64_t k, orvek::Rng&)
//                                                      one proposal at epoch index k; true when
//                                                      accepted. The temperature depends on k only.
// Every draw comes from the caller's generator, in the order the sampler documents.
template <class S>
concept Sampler = requires(const S& s, history::State& state, std::uint64_t k, orvek::Rng& rng) {
  { s.initial_state(rng) } -> std::same_as<history::State>;
  { s.step(state, k, rng) } -> std::same_as<bool>;
};

// Whether `value` replaces `best`. NaN ranks above every number, +inf included: a lower value
// wins, a NaN best gives way to the first value that is not NaN, and a NaN never wins.
inline bool improves(double value, double best) {
  return value < best || (std::isnan(best) && !std::isnan(value));
}

// The current energy as an acceptance test reads it: NaN counts as +inf, so a chain that started
// on a NaN value leaves it for the first finite proposal instead of rejecting every step.
inline double acceptance_energy(double energy) {
  return std::isnan(energy) ? std::numeric_limits<double>::infinity() : energy;
}

// What an accepting step does to the state: the proposal becomes the current point, and the best
// point follows only when `improves` says so (a value equal to the best leaves it in place).
inline void accept_move(history::State& state, std::vector<double> y, double value) {
  if (improves(value, state.best_energy)) {
    state.best_x = y;
    state.best_energy = value;
  }
  state.x = std::move(y);
  state.energy = value;
}

// accept_move for a caller that keeps its proposal buffer: the same state afterwards, with y
// left holding the state's old point (its storage reused for the next proposal).
inline void accept_move_swap(history::State& state, std::vector<double>& y, double value) {
  if (improves(value, state.best_energy)) {
    state.best_x.assign(y.begin(), y.end());
    state.best_energy = value;
  }
  state.x.swap(y);
  state.energy = value;
}

// A sampler whose steps can share one temperature per epoch and one proposal buffer per chain
// (the SA variants): step_temperature(k) and step_at(state, temp, proposal, rng), as documented
// with SaVariant; the epoch driver uses them when present.
template <class S>
concept SteppableAt = Sampler<S> && requires(const S& s, history::State& state, std::uint64_t k,
                                             double temp, std::vector<double>& proposal,
                                             orvek::Rng& rng) {
  { s.step_temperature(k) } -> std::same_as<double>;
  { s.step_at(state, temp, proposal, rng) } -> std::same_as<bool>;
};

}  // namespace tamsel::sampler
