// The epoch driver: runs a sampler epoch by epoch (a fixed number of steps at one epoch index) and
// records one EpochLine per epoch (unless its caller drops them). Single start, Halton multistart,
// resumed slices, and runs with a schedule given at run time (the HMC runs). The drivers have no
// evaluation budget: they evaluate once per start (none for a resumed chain given with its value)
// and once per step whose proposal the sampler evaluates. All seed arithmetic wraps modulo 2^64.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/cool.hpp"
#include "engine/history.hpp"
#include "pointset.hpp"
#include "engine/sampler.hpp"
#include "engine/variant.hpp"

namespace tamsel::runner {

// A chain's current point and its value, as a resumed slice takes and returns it.
struct Chain {
  std::vector<double> x;
  double energy = 0.0;
};

// The record of a resumed slice and the chain's current point and value at its end.
struct ResumedRun {
  history::History history;
  Chain chain;
};

// The multiplier of every seed derivation here (the 64-bit golden ratio).
inline constexpr std::uint64_t kSeedStride = 0x9E3779B97F4A7C15ULL;

namespace detail {

// The empty record of a run of `count` epochs, with room for every line. A count whose lines
// cannot fit in memory ends the call with orvek::MemoryTooLarge naming n_epochs. The room is
// taken at once, not grown line by line: a growing record holds its old and new storage at once
// at each doubling, up to three times its lines, which no estimate of the run would bound. The
// check takes no charge: the caller accounts its run as a whole (a run inside a larger one keeps
// that one's charge).
inline std::vector<history::EpochLine> record_for(std::uint64_t count) {
  orvek::refuse_memory("n_epochs", count, orvek::bytes_for(count, sizeof(history::EpochLine)));
  std::vector<history::EpochLine> lines;
  lines.reserve(static_cast<std::size_t>(count));
  return lines;
}

// The shared loop: epoch indices first .. end - 1, `steps` steps each, one line per epoch
// labelled with the schedule's temperature of its index (none with Lines::kDrop).
template <sampler::Sampler S, cool::CoolingSchedule C>
std::vector<history::EpochLine> run_epochs(const S& sampler, const C& cooling,
                                           history::State& state, std::uint64_t first,
                                           std::uint64_t end, std::uint64_t steps,
                                           orvek::Rng& rng,
                                           history::Lines keep = history::Lines::kKeep) {
  std::vector<history::EpochLine> lines;
  if (keep == history::Lines::kKeep) lines = record_for(orvek::sat_sub(end, first));
  std::vector<double> proposal;  // reused by every step of a sampler that can share it
  for (std::uint64_t k = first; k < end; ++k) {
    history::EpochLine line;
    line.epoch = k;
    line.temp = cooling.temperature(k);
    if constexpr (sampler::SteppableAt<S>) {
      // The sampler's own temperature of k (which `cooling` only labels the line with), once
      // per epoch: it depends on k alone.
      const double temp = sampler.step_temperature(k);
      for (std::uint64_t s = 0; s < steps; ++s) {
        if (sampler.step_at(state, temp, proposal, rng))
          ++line.accepted;
        else
          ++line.rejected;
      }
    } else {
      for (std::uint64_t s = 0; s < steps; ++s) {
        if (sampler.step(state, k, rng))
          ++line.accepted;
        else
          ++line.rejected;
      }
    }
    line.best_val = state.best_energy;
    if (keep == history::Lines::kKeep) lines.push_back(line);
  }
  return lines;
}

// A record that takes the state's best point over (the current point is dropped).
inline history::History finish(std::vector<history::EpochLine> lines, history::State& state) {
  history::History h;
  h.epochs = std::move(lines);
  h.best_pos = std::move(state.best_x);
  h.best_val = state.best_energy;
  return h;
}

}  // namespace detail

// Runs epochs 0 .. n_epochs - 1 of `sampler` from `state` with the caller's generator; each line
// carries `cooling`'s temperature of its index (the SA routines pass a copy of the variant's own
// schedule, so the lines show the temperatures the steps used).
template <sampler::Sampler S, cool::CoolingSchedule C>
history::History drive_rs(const S& sampler, const C& cooling, history::State state,
                          std::uint64_t n_epochs, std::uint64_t steps_per_epoch, orvek::Rng& rng) {
  auto lines = detail::run_epochs(sampler, cooling, state, 0, n_epochs, steps_per_epoch, rng);
  return detail::finish(std::move(lines), state);
}

// One chain from the variant's own start: a generator seeded from `seed`, the start's draws and
// its evaluation, then the epochs with the same generator. Evaluations: 1 + n_epochs *
// steps_per_epoch when every proposal lies in the neighbourhood.
template <class O, class C, class N, class K, class A>
history::History run_rs_variant(variant::SaVariant<O, C, N, K, A> variant, std::uint64_t n_epochs,
                                std::uint64_t steps_per_epoch, std::uint64_t seed) {
  orvek::Rng rng(seed);
  history::State state = variant.initial_state(rng);
  const C cooling = variant.cooling;
  return drive_rs(variant, cooling, std::move(state), n_epochs, steps_per_epoch, rng);
}

// One chain from each of max(n_starts, 1) Halton design points. Start i is row i of the design
// over the objective's box with index offset halton_skip(seed) (seed + 1, or 1 when that wraps),
// clipped into the box and evaluated once (the variant's own start is not used); its chain draws
// from a generator seeded with derive_seed(seed, i) = seed + (i + 1) * kSeedStride. Returns the
// record of the start with the lowest final best value: a later start replaces the held record
// only when `sampler::improves` says so, so ties keep the earliest and a NaN gives way to a number.
template <class O, class C, class N, class K, class A>
history::History run_rs_qmc_variant(variant::SaVariant<O, C, N, K, A> variant,
                                    std::uint64_t n_starts, std::uint64_t n_epochs,
                                    std::uint64_t steps_per_epoch, std::uint64_t seed) {
  const std::uint64_t n = n_starts == 0 ? 1 : n_starts;
  const std::uint64_t skip = orvek::halton_skip(seed);
  const orvek::Bounds& box = variant.objective.bounds();
  const C cooling = variant.cooling;
  std::optional<history::History> held;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Row i of the design, computed on its own: bit for bit the row the whole n-row design holds,
    // without materialising n rows up front.
    const orvek::Matrix row = orvek::pointset::low_discrepancy_points(box, 1, skip + i);
    std::vector<double> x = box.clip(row.row(0));
    const double value = variant.objective.eval(x);
    orvek::Rng rng(orvek::derive_seed(seed, i));
    history::History h = drive_rs(variant, cooling, history::State(std::move(x), value), n_epochs,
                                  steps_per_epoch, rng);
    if (!held || sampler::improves(h.best_val, held->best_val)) held = std::move(h);
  }
  orvek::ensure(held.has_value(), "n_starts.max(1) guarantees at least one chain");
  return std::move(*held);
}

// One slice of a chain that is run slice by slice: epochs start_epoch .. start_epoch + n_epochs - 1
// (the end saturating at 2^64 - 1, whose index is never run), with absolute indices and their
// temperatures, so consecutive slices continue one cooling. The generator is seeded from
// seed ^ (start_epoch * kSeedStride); a slice at epoch 0 is seeded with `seed` and, without a
// chain, gives the record run_rs_variant gives. The chain (x, energy), when given, is trusted
// and not evaluated; otherwise the variant's own start is drawn and evaluated. The record's best
// is the best since this slice's start; the caller carries the overall best. With Lines::kDrop
// the record has no lines, and the slice holds the same few points whatever n_epochs.
template <class O, class C, class N, class K, class A>
ResumedRun run_rs_variant_resumed(const variant::SaVariant<O, C, N, K, A>& variant,
                                  std::uint64_t start_epoch, std::uint64_t n_epochs,
                                  std::uint64_t steps_per_epoch, std::uint64_t seed,
                                  std::optional<Chain> chain,
                                  history::Lines keep = history::Lines::kKeep) {
  orvek::Rng rng(seed ^ (start_epoch * kSeedStride));
  history::State state = chain ? history::State(std::move(chain->x), chain->energy)
                               : variant.initial_state(rng);
  const std::uint64_t end = orvek::sat_add(start_epoch, n_epochs);
  auto lines = detail::run_epochs(variant, variant.cooling, state, start_epoch, end,
                                  steps_per_epoch, rng, keep);
  ResumedRun out;
  out.history.epochs = std::move(lines);
  out.history.best_pos = state.best_x;
  out.history.best_val = state.best_energy;
  out.chain = Chain{std::move(state.x), state.energy};
  return out;
}

// One chain of any sampler from its own start, seeded from `seed`; each line is labelled with
// `cooling`'s temperature through the run-time interface (the callers pass a schedule equal to
// the sampler's own, so the lines show the temperatures its steps used).
template <sampler::Sampler S>
history::History run_rs(S sampler, const cool::Cooling& cooling, std::uint64_t n_epochs,
                        std::uint64_t steps_per_epoch, std::uint64_t seed) {
  orvek::Rng rng(seed);
  history::State state = sampler.initial_state(rng);
  return drive_rs(sampler, cooling, std::move(state), n_epochs, steps_per_epoch, rng);
}

}  // namespace tamsel::runner
