// Stall handling and path escapes of the hop loop. Hops without improvement are counted; at an
// adaptive limit (a multiple of the longest interval between improvements, at least a floor)
// the actions the settings switch on run in a fixed order: symmetrisation of the current minimum
// under its detected point group, quarantine of its funnel (candidates near a quarantined
// fingerprint are vetoed), a random restart, and a soft-mode activation (activation-relaxation,
// Barkema and Mousseau, PRL 1996). Separately an archive of distinct minima feeds escapes along
// the straight path to the lowest far one. A minimum found here becomes the best only when it
// is eligible, and only a sane state becomes the current one.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_accept.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/moves.hpp"

namespace tamsel::methods::cluster_hopping {

// Most minima the path archive keeps.
inline constexpr std::size_t kPathArchive = 32;

struct ArchivedMinimum {
  double energy = 0.0;
  std::vector<double> state;
  std::vector<double> fp;
};

struct StallCounters {
  std::uint64_t tabu_entries = 0;
  std::uint64_t tabu_rejections = 0;
  std::uint64_t symmetrisations = 0;
  double symmetrisation_gain = 0.0;
  std::uint64_t restarts = 0;
  std::uint64_t activations = 0;
  std::uint64_t activation_crossings = 0;
  double activation_gain = 0.0;
  double activation_lambda_sum = 0.0;  // over the activations that found a mode
  std::uint64_t path_attempts = 0;
  std::uint64_t path_escapes = 0;
  std::uint64_t path_moves = 0;
  double path_gain = 0.0;
};

class HopStall {
 public:
  // x0 is the start state of the search (the molecular restart places the groups of a copy).
  // Keeps a reference to `config`, which must outlive it.
  HopStall(const config::Config& config, std::vector<double> x0);

  // The stall bookkeeping of a hop that reached acceptance; true when the hop is stalled:
  // stall >= max(stall_floor, floor(longest * stall_factor)).
  bool observe(double energy, double best_before);

  // The stall actions in their order: symmetrisation (without masks or anchors), quarantine,
  // restart, activation. `groups` are the hop's molecule groups (Molecular). Every quench made
  // here counts one hop in `hops`. Panics "length_scale must be finite and positive" before a
  // molecular restart with a bad length scale.
  void act(RunningChain& chain, const moves::Groups& groups, HopIo& io, HopAcceptance& accept,
           const ChainBias& bias, std::uint64_t& hops);

  // The quarantine veto: true (counted) when the candidate's fingerprint lies within `radius` of
  // a quarantined one of its length.
  bool vetoes(std::span<const double> candidate_fp, double radius);

  // The path escape at the end of a hop that reached acceptance, `kept` the hop's sane minimum:
  // archives it when no archived minimum lies within 4 merge_radius, and every path_interval
  // hops without a lower current energy walks the straight path to the lowest far minimum,
  // moving to its lowest escape when that lies below the current energy.
  void path_escape(const Quenched& kept, RunningChain& chain, HopIo& io, HopAcceptance& accept);

  const StallCount& count() const { return count_; }
  const StallCounters& counters() const { return counters_; }
  const std::vector<std::vector<double>>& quarantine() const { return quarantine_; }
  const std::vector<ArchivedMinimum>& archive() const { return archive_; }

 private:
  void reset() { count_ = StallCount{}; }
  void symmetrise(RunningChain& chain, HopIo& io, HopAcceptance& accept, std::uint64_t& hops);
  void quarantine_current(const RunningChain& chain, double radius);
  void restart(RunningChain& chain, const moves::Groups& groups, HopIo& io, HopAcceptance& accept,
               std::uint64_t& hops);
  void activate(RunningChain& chain, HopIo& io, HopAcceptance& accept, std::uint64_t& hops);
  // Quenches y fully, offers the minimum as the best and counts the hop.
  Quenched quench_offered(std::span<const double> y, HopIo& io, std::uint64_t& hops);
  // Makes (x, energy) the running chain's minimum when it is sane; true when it did.
  bool adopt(RunningChain& chain, Quenched& q) const;

  const config::Config& config_;
  ClusterFingerprint fingerprint_;
  std::vector<double> x0_;
  StallCount count_;
  std::vector<std::vector<double>> quarantine_;  // oldest first, at most tabu_size
  std::vector<ArchivedMinimum> archive_;
  double path_best_ = std::numeric_limits<double>::infinity();
  std::uint64_t path_count_ = 0;
  StallCounters counters_;
};

}  // namespace tamsel::methods::cluster_hopping
