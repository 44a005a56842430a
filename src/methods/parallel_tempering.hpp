// Parallel tempering (replica exchange; Swendsen and Wang, Phys. Rev. Lett., 1986; Geyer, 1991)
// over one SA sampler: n replicas, one per slot of a temperature ladder, all step at the
// sampler's own temperature for the epoch; the ladder only prices the exchanges of whole states
// between neighbouring slots, by the generalised (Tsallis) acceptance with index q.
// Evaluations: one per replica start and one per step the sampler evaluates, n * (1 +
// steps_per_epoch * n_epochs) when every proposal is evaluated. No budget of its own.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/history.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::parallel_tempering {

struct PtResult {
  std::vector<history::History> histories;  // slot k's record at index k (without lines when
                                            // the run drops them)
  std::vector<double> best_x;  // lowest current energy after any step of any replica (slot 0's
                               // start when no step was made)
  double best_e = std::numeric_limits<double>::infinity();  // its energy; +inf without steps
  std::uint64_t n_swap_attempts = 0;  // exchanges attempted
  std::uint64_t n_swap_accepts = 0;   // exchanges made
};

// The probability of exchanging the states of slots F and F + 1, from K = E_F - E_(F+1) and
// I = 1 / T_F - 1 / T_(F+1): 1 when K * I >= 0; otherwise exp(K * I) when |q - 1| < 2^-52, else
// b = 1 - (q - 1) * K * I and b^(1 / (1 - q)) for b > 0, 0 for b <= 0. A NaN K * I gives no
// exchange (NaN or 0).
double exchange_probability(double k, double i, double q);

// The replicas and their ladder; `run` reads the record and never changes it.
template <sampler::Sampler S>
struct ParallelTemperingSampler {
  S sampler;                       // steps every replica; carries the objective
  std::vector<double> temps;       // one temperature per slot, slot 0 first; n = its length >= 1
  double q = 1.0;                  // exchange index; within 2^-52 of 1 the Metropolis exchange
  std::uint64_t steps_per_epoch = 0;  // sampler steps per replica in one epoch
  std::uint64_t swap_interval = 0;    // an exchange after every swap_interval-th step; > 0 once
                                      // an exchange is due

  // Epochs 0 .. n_epochs - 1 of steps_per_epoch sweeps (each slot steps once at the epoch index,
  // slot 0 first), with an exchange attempt after every swap_interval-th sweep.
  // Seeds: slot k's generator from seed + k, which serves its start and its steps whatever state
  // the slot holds; the exchange generator from seed + n + 1 (the pair's index, then one uniform
  // per attempt). Exchanges move states, never generators, counters or histories.
  // Panics: "temps must not be empty" before anything else; "swap_interval must be positive" after
  // the first sweep when it is 0; "an exchange needs at least two temperatures" at the first
  // exchange attempt of a one-temperature ladder (which completes when steps_per_epoch <
  // swap_interval). Room for n_epochs lines per slot is claimed before the first evaluation;
  // memory that cannot be had ends the call with std::bad_alloc. With Lines::kDrop no line is
  // kept and the run holds the same few states whatever n_epochs; the steps, exchanges and best
  // are the same. The sampler's failures pass through.
  PtResult run(std::uint64_t n_epochs, std::uint64_t seed,
               history::Lines keep = history::Lines::kKeep) const;
};

namespace detail {

// What one slot of the ladder owns for the whole run.
struct Slot {
  orvek::Rng rng;
  history::State state;  // changes slot when an exchange is accepted
  std::uint64_t accepted = 0;  // this epoch's steps made in the slot
  std::uint64_t rejected = 0;
  history::History history;

  explicit Slot(std::uint64_t seed) : rng(seed) {}
};

// One exchange attempt between a random neighbouring pair. A NaN energy counts as +inf, as in
// every acceptance test, so a cold slot stuck on a NaN hands its state up the ladder.
inline void attempt_exchange(std::vector<Slot>& slots, const std::vector<double>& temps, double q,
                             orvek::Rng& rng, PtResult& out) {
  orvek::ensure(slots.size() >= 2, "an exchange needs at least two temperatures");
  const std::size_t f = static_cast<std::size_t>(orvek::uniform_below(rng, slots.size() - 1));
  const double k = sampler::acceptance_energy(slots[f].state.energy) -
                   sampler::acceptance_energy(slots[f + 1].state.energy);
  const double i = 1.0 / temps[f] - 1.0 / temps[f + 1];
  const double p = exchange_probability(k, i, q);
  const double u = orvek::uniform01(rng);
  ++out.n_swap_attempts;
  if (p > u) {
    std::swap(slots[f].state, slots[f + 1].state);
    ++out.n_swap_accepts;
  }
}

}  // namespace detail

template <sampler::Sampler S>
PtResult ParallelTemperingSampler<S>::run(std::uint64_t n_epochs, std::uint64_t seed,
                                          history::Lines keep) const {
  const std::size_t n = temps.size();
  orvek::ensure(n != 0, "temps must not be empty");

  // Kept lines, one per slot and epoch: refused at once when they cannot fit, otherwise each
  // record takes its room whole, so that it never holds a grown copy beside the old one.
  const bool record = keep == history::Lines::kKeep;
  if (record)
    orvek::ensure_memory("n_epochs", n_epochs,
                         orvek::bytes_for(n_epochs, orvek::sat_mul(n, sizeof(history::EpochLine))));
  std::vector<detail::Slot> slots;
  slots.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    slots.emplace_back(seed + k);
    if (record) slots.back().history.epochs.reserve(static_cast<std::size_t>(n_epochs));
  }
  orvek::Rng exchange_rng(seed + n + 1);
  for (detail::Slot& slot : slots) slot.state = sampler.initial_state(slot.rng);

  PtResult out;
  out.best_x = slots[0].state.x;
  for (std::uint64_t e = 0; e < n_epochs; ++e) {
    for (detail::Slot& slot : slots) slot.accepted = slot.rejected = 0;
    for (std::uint64_t j = 0; j < steps_per_epoch; ++j) {
      for (detail::Slot& slot : slots) {
        if (sampler.step(slot.state, e, slot.rng))
          ++slot.accepted;
        else
          ++slot.rejected;
        // The current energy, not the state's best: NaN and ties never replace.
        if (out.best_e > slot.state.energy) {
          out.best_e = slot.state.energy;
          out.best_x = slot.state.x;
        }
      }
      orvek::ensure(swap_interval != 0, "swap_interval must be positive");
      // Sweep j + 1 (1-based) is due for an exchange; j + 1 cannot wrap.
      if ((j + 1) % swap_interval == 0) detail::attempt_exchange(slots, temps, q, exchange_rng, out);
    }
    for (std::size_t k = 0; record && k < n; ++k) {
      detail::Slot& slot = slots[k];
      slot.history.epochs.push_back(
          history::EpochLine{e, temps[k], slot.accepted, slot.rejected, slot.state.best_energy});
    }
  }

  // Each record's best fields describe the state its slot holds at the end.
  out.histories.reserve(n);
  for (detail::Slot& slot : slots) {
    slot.history.best_pos = slot.state.best_x;
    slot.history.best_val = slot.state.best_energy;
    out.histories.push_back(std::move(slot.history));
  }
  return out;
}

}  // namespace tamsel::methods::parallel_tempering
