// The basin-hopping loop of the cluster search (Wales and Doye, J. Phys. Chem. A, 1997): perturb
// the current minimum with a move arm, quench the proposal (a short screening quench, then a full
// one when the screening minimum looks promising), accept by Metropolis on the energy plus a
// per-basin well-tempered bias, and record the lowest eligible minimum in the ledger, until the
// ledger is spent. The settings switch on allocated arms and extra arms (hop_arms), screens and a
// surrogate (hop_screen), temperature rules, acceptance variants and further biases
// (hop_accept), stall actions and path escapes (hop_stall), several chains (hop_chains), species,
// molecules and masks (hop_masks), and debug traces (hop_trace). The loop never evaluates the
// objective itself: every energy and gradient goes through the two charged callbacks. One
// generator serves the whole search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/moves.hpp"

namespace tamsel::methods::cluster_hopping {

// One improvement of the best.
struct BestRecord {
  std::uint64_t hop = 0;     // the hop count after the improving hop (0: the first minimum)
  std::uint64_t spent = 0;   // ledger units spent at that moment
  std::uint64_t basins = 0;  // basins registered in the running chain's bias
  double energy = 0.0;       // the new best energy

  bool operator==(const BestRecord&) const = default;
};

// The last funnel partition of the spectral bias.
struct FunnelSplit {
  std::uint64_t side_a = 0;  // nodes whose side flag is set
  std::uint64_t side_b = 0;  // the other nodes
  double gap = 0.0;          // spectral gap of the partition
};

struct ChainRow {
  double temperature = 0.0;  // the chain's ladder temperature
  std::uint64_t basins = 0;  // basins registered in its bias
  double energy = 0.0;       // its current energy; NaN for a chain without a state
};

struct MoveRow {
  std::string name;              // the arm's display name
  std::uint64_t proposals = 0;   // hops that used the arm (counted under allocated arms)
  std::uint64_t accepted = 0;    // of those, accepted ones
  double best_energy = std::numeric_limits<double>::infinity();  // lowest candidate energy
};

// What one search returns. Only best_energy, best_state and hops reach Python; the rest are
// diagnostics. Counters of features a configuration leaves off stay 0.
struct HopResult {
  std::optional<FunnelSplit> funnel_split;     // absent until a funnel split is made
  bool surrogate_on = false;                   // a delayed-acceptance surrogate existed
  std::uint64_t surrogate_predictions = 0;
  std::uint64_t surrogate_rejections = 0;
  std::uint64_t second_stage_tests = 0;
  std::uint64_t second_stage_rejections = 0;
  std::vector<BestRecord> best_history;        // improvements in order, at most 512
  std::vector<double> context_successes;       // per arm, of the contextual allocator
  std::uint64_t context_explorations = 0;
  std::vector<ChainRow> chain_rows;            // one per chain, in chain order
  std::vector<MoveRow> move_rows;              // one per arm, in arm order
  double best_energy = std::numeric_limits<double>::infinity();  // the ledger's best at the end
  std::optional<std::vector<double>> best_state;                // a copy of the ledger's
  std::vector<double> final_state;             // the running chain's state at the end
  std::uint64_t hops = 0;
  std::uint64_t skipped_refinements = 0;       // screening minima used unrefined
  std::uint64_t basins = 0;                    // basins of the running chain's bias
  std::uint64_t spent = 0;                     // the ledger's spent at the end
  std::uint64_t same_basin_hops = 0;           // screening minima in the current basin
  double escape_scale = 1.0;                   // minima-hopping escape feedback state
  double escape_threshold = 0.0;
  std::array<std::uint64_t, 3> escape_outcomes{};  // stayed, known, new arrivals
  std::uint64_t soft_empty = 0;
  std::uint64_t soft_builds = 0;
  std::uint64_t activations = 0;
  std::uint64_t activation_crossings = 0;
  double final_merge_radius = 0.0;             // merge radius of the running chain's bias
  double jump_mean = 0.0;                      // mean accepted fingerprint jump
  std::uint64_t angular_proposals = 0;
  std::uint64_t angular_accepted = 0;
  double angular_threshold = 0.0;              // final trigger ratio of the angular arm
  std::uint64_t screen_decisions = 0;
  std::uint64_t screen_evaluations = 0;
  std::uint64_t screen_forced = 0;
  std::uint64_t screen_observations = 0;
  std::uint64_t tabu_entries = 0;
  std::uint64_t tabu_rejections = 0;
  std::uint64_t symmetrisations = 0;
  double symmetrisation_gain = 0.0;
  std::uint64_t restarts = 0;
  std::uint64_t activations_done = 0;
  double activation_gain = 0.0;
  double activation_mean = std::numeric_limits<double>::quiet_NaN();  // NaN without activations
  std::uint64_t swap_attempts = 0;
  std::uint64_t accepted_hops = 0;             // hops whose candidate was accepted
  std::uint64_t ineligible_minima = 0;         // failed quenches and minima barred from the best
                                               // (gradient check; unrefined under minima hopping)
  std::uint64_t swaps = 0;
  std::uint64_t path_attempts = 0;
  std::uint64_t path_escapes = 0;
  std::uint64_t path_moves = 0;
  double path_gain = 0.0;
};

// Most records of the best history.
inline constexpr std::size_t kMaxBestHistory = 512;
// An energy counts as an improvement only when it lies this far below the best before the hop.
inline constexpr double kImprovementMargin = 1e-10;

// Hops without improvement. An improvement is an energy below the best before the hop minus
// kImprovementMargin (a NaN best ranks as +inf); eligibility is not required.
struct StallCount {
  std::uint64_t stall = 0;    // hops since the last improvement
  std::uint64_t longest = 0;  // the longest stall seen at an improvement

  // An improvement raises `longest` to the stall it ends and resets the stall; any other hop
  // adds one (saturating).
  void observe(double energy, double best_before);
};

// The largest |v_i|, NaN entries skipped; 0 for an empty vector.
double max_abs(std::span<const double> v);

// Whether the fingerprints (kind and point count of the settings) of two states lie more than
// 4 merge_radius apart, over their common length.
bool far_from_current(const config::Config& config, std::span<const double> a, std::span<const double> b);

// One row per arm: its name and its entries of the three per-arm lists. Panics with the
// index-out-of-range text when a list is shorter than the arm list.
std::vector<MoveRow> move_rows(const std::vector<moves::ClusterMove>& arms,
                               const std::vector<std::uint64_t>& proposals,
                               const std::vector<std::uint64_t>& accepted,
                               const std::vector<double>& best);

// Whether a quench result may become the best: sane (finite, and the pair-distance floor with
// species), and, when a gradient callback is given, its charged gradient was computed (not
// refused by the ledger, not a failed call, of the state's length, no component NaN) with max_abs
// below quench_grad_tol. The gradient is requested only for a sane state.
bool eligible(const config::Config& config, Ledger& ledger, const GradientFn* gradient,
              std::span<const double> x, double energy);

// Records (x, energy) as the ledger's best when the energy lies below the best (a NaN best ranks
// above every number) and x is eligible; the eligibility gradient is requested only then. Every
// place that records a best goes through here or through the same test. True when recorded.
bool offer_best(const config::Config& config, Ledger& ledger, const GradientFn* gradient,
                std::span<const double> x, double energy);

// The basin-hopping loop from x0 until the ledger is spent (or max_hops is reached). `gradient`
// may be null. Panics, before any callback call, when x0 does not hold exactly 3 n_points
// coordinates; after the first quench, with the settings checks in their fixed order (chain
// biases, shape keying, empty arm list, no points, theta, revisits, merge radius, radius floor,
// radius quantile, allocator and screen settings, spectral gamma); the starts of extra chains
// follow the checks. Each hop takes its mask and molecule groups, its temperature, an arm
// (allocated, contextual or uniform, with the extra arms' overrides), the arm's proposal, the
// surrogate's first stage, the screening quench and the refinement decision, the acceptance
// rule with its checks and updates, the arm's rewards, the bias deposit, the stall actions, the
// chain turn and the path escape, in that order; every draw comes from `rng` in that order.
HopResult run_full(const config::Config& config, std::vector<double> x0, Ledger& ledger, const QuenchFn& quench,
                   const GradientFn* gradient, orvek::Rng& rng);

// Creates the generator from `seed`, draws the random start cluster (start_radius,
// start_min_dist) and runs the loop with the same generator. Panics with a text saying so,
// before any callback call, when the start cluster cannot place n_points points.
HopResult optimize_with_gradient(const config::Config& config, Ledger& ledger, const QuenchFn& quench,
                                 const GradientFn* gradient, std::uint64_t seed);

}  // namespace tamsel::methods::cluster_hopping
