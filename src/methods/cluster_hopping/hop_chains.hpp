// Multiple chains of the hop loop: m chains on a geometric temperature ladder, each with its own
// current minimum and basin bias, run one at a time. Every swap_interval hops the running chain
// offers a replica-exchange swap of minima (Swendsen and Wang, PRL 1986; Geyer, 1991) to the next
// chain on the ladder, judged on energy plus each chain's own bias at its own temperature, and
// hands over to it. The hop temperature stays the base temperature: the ladder enters only the
// swaps and the bias heights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"

namespace tamsel::methods::cluster_hopping {

// A chain that is not running: its minimum and energy.
struct ChainSlot {
  double energy = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> state;
};

class HopChains {
 public:
  // max(1, n_chains) chains with their ladder temperatures and basin biases, chain 0 running.
  // Panics with the basin bias's checks for the first chain whose bias cannot be built. Keeps a
  // reference to `config`, which must outlive it.
  explicit HopChains(const config::Config& config);

  // The starts of chains 1 and up: each a random cluster (the search's start state when the
  // attempts run out) quenched fully; its minimum is offered as the best. A minimum with a
  // non-finite coordinate leaves the chain on its unquenched cluster.
  void start(HopIo& io, std::span<const double> x0);

  // One hop after the stall handling: with m > 1, every swap_interval hops the running chain
  // (`chain`) offers a swap to the next one and hands over to it; `chain` then holds the new
  // running chain. True when the running chain changed. Draws one uniform per swap offer.
  bool turn(RunningChain& chain, const ClusterFingerprint& fingerprint, orvek::Rng& rng);

  ChainBias& bias() { return biases_[running_]; }
  const ChainBias& bias() const { return biases_[running_]; }
  std::size_t size() const { return biases_.size(); }
  std::size_t running() const { return running_; }
  const std::vector<double>& temperatures() const { return temperatures_; }
  const std::vector<ChainBias>& biases() const { return biases_; }
  const std::vector<ChainSlot>& slots() const { return slots_; }
  std::uint64_t swap_attempts() const { return swap_attempts_; }
  std::uint64_t swaps() const { return swaps_; }

  // (temperature, basins, energy) per chain, the running one with `chain`'s energy.
  std::vector<ChainRow> rows(const RunningChain& chain) const;

 private:
  const config::Config& config_;
  std::vector<double> temperatures_;
  std::vector<ChainBias> biases_;
  std::vector<ChainSlot> slots_;  // per chain; the running chain's slot is stale while it runs
  std::size_t running_ = 0;
  std::uint64_t turn_count_ = 0;
  std::uint64_t swap_attempts_ = 0;
  std::uint64_t swaps_ = 0;
};

}  // namespace tamsel::methods::cluster_hopping
