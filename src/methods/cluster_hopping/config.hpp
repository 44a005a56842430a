// Settings of one cluster search: the number of points, the move set, the numbers of every
// feature and the feature switches. A plain value record that nothing changes during a search.
// Three presets are the configurations Python can obtain: for_cluster (plain basin hopping, the
// baseline of comparisons), recommended (the measured configuration) and derived (recommended
// with the cost-asymmetric screen and the budget-window temperature). The member initialisers are
// the for_cluster values; n_points and start_radius depend on n and are set by the presets.
// Nothing here validates: the hop loop checks what it depends on before its first hop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/moves.hpp"

namespace tamsel::methods::cluster_hopping::config {

struct Config {
  // Optional and structured settings.
  std::optional<std::uint64_t> max_hops;               // the hop loop stops at this hop count
  std::optional<std::vector<std::uint32_t>> species;   // atomic number per point
  std::optional<std::vector<std::uint8_t>> mobile_mask;  // per point; nonzero = may move
  std::optional<std::vector<std::size_t>> anchors;     // seed points of the fixed set
  std::uint64_t anchor_depth = 0;                      // bond hops by which the anchor set grows
  moves::MoveLibrary moves{moves::MoveLibrary::Kind::Standard};
  std::uint64_t n_points = 0;  // points per state; a state has 3 n_points coordinates

  // Numbers.
  double length_scale = 1.0;        // length unit of the arms and pair energies; finite, > 0
  double energy_scale = 1.0;        // energy unit of the pair energies
  double surface_radius = 1.6;      // arm parameter
  double sym_radius = 2.5;          // arm parameter
  double temperature = 0.8;         // base acceptance temperature T0
  double w0 = 0.25;                 // basin-bias deposit height; > 0
  double gamma = 5.0;               // well-tempered factor; > 1
  double merge_radius = 0.7;        // fingerprint distance of one basin; > 0
  double theta = 0.5;               // budget-window temperature factor; in (0, 2)
  std::uint64_t n_chains = 1;       // chains; 0 counts as 1
  std::uint64_t swap_interval = 50;  // hops between chain swap attempts
  std::uint64_t activation_lanczos = 16;  // Lanczos step limit of the activation
  double activation_fd_step = 1e-4;       // finite-difference step of the activation
  double activation_step = 0.25;          // activation step length
  double activation_push = 1.5;           // push after the crossing, in steps
  std::uint64_t activation_steps = 24;    // most activation steps
  std::uint64_t stall_floor = 5000;       // least hops without improvement that make a stall
  double stall_factor = 2.0;              // stall limit over the longest improvement interval
  std::uint64_t spectral_interval = 20000;  // transitions between funnel splits / rebuilds
  double sym_detect_tol = 0.35;           // symmetry-detection tolerance
  double sym_tol = 0.7;                   // orbit-averaging tolerance
  double angular_target = 0.5;            // target acceptance of the angular arm
  double context_floor = 0.1;             // exploration floor of the contextual allocator
  std::uint64_t energy_window = 400;      // energies per energy-bias build / DOS refresh; >= 32
  double cut_quantile = 0.5;              // quantile of the cut energy
  std::uint64_t soft_modes = 6;           // soft modes of the soft arm
  std::uint64_t soft_steps = 30;          // Lanczos steps per phase of the soft arm
  double molecule_radius = 3.4;           // arm parameter of the molecular library
  double neighbour_cutoff = 1.3;          // neighbour-table cutoff for finding molecules
  double bond_factor = 1.25;              // bonded below this factor times the covalent radii
  double screen_floor = 0.1;              // exploration floor of the refinement screen
  double bayes_threshold = 0.05;          // decision threshold of the refinement screen
  std::uint64_t screen_min_obs = 300;     // observations before that screen may skip
  std::uint64_t tabu_size = 8;            // most quarantined funnels
  double radius_quantile = 0.9;           // quantile of jumps for the adaptive radius; [0, 1)
  std::uint64_t radius_min_obs = 200;     // accepted jumps before the adaptive radius applies
  double temperature_ratio = 4.0;         // hottest over coldest chain temperature
  std::uint64_t polish_iters = 0;         // partial refinement limit; 0 = none
  std::uint64_t polish_after = 0;         // units spent before partial refinement applies
  std::uint64_t path_interval = 60;       // hops between path escapes
  std::uint64_t path_images = 9;          // images per escape path
  double radius_floor = 0.75;             // final fraction of a shrinking radius; (0, 1]
  double revisits = 4.0;                  // deposits that saturate a basin; > 0
  double refine_window = 2.0;             // energy window above the best for refinement
  std::uint64_t short_quench_iters = 25;  // screening quench limit; limits up to it are short
  double quench_grad_tol = 0.001;         // largest |g_i| of a minimum that may become the best
  double surrogate_sd = 0.5;              // largest surrogate deviation, in temperatures
  std::uint64_t construct_width = 4;      // candidates per construction; 0 counts as 1
  std::uint64_t watch_min_trace = 4;      // quench watch: shortest trace that forecasts
  double watch_z = 2.0;                   // quench watch: standard errors below the asymptote
  std::uint64_t quench_iters = 200;       // full quench limit
  double start_radius = 0.0;              // radius of random clusters and the container
  double start_min_dist = 0.85;           // least pair distance of random clusters

  // Feature switches.
  bool budget_window = false;        // budget-window temperature
  bool allocate_moves = false;       // allocator-chosen arms and their rewards
  bool basin_calibration = false;    // height from uphill steps; thinning in saturated basins
  bool minima_hopping = false;       // minima-hopping acceptance with escape feedback
  bool activate_on_stall = false;    // soft-mode activation on a stall
  bool spectral_bias = false;        // spectral bias and funnel splits
  bool symmetrise_on_stall = false;  // symmetrisation on a stall
  bool angular_moves = false;        // angular arm on the worst-bound point
  bool contextual_moves = false;     // contextual allocator over pair-energy features
  bool cost_screen = false;          // Bayes screen decides refinement above the best
  bool cut_acceptance = false;       // acceptance through the DOS cut weight
  bool dos_temperature = false;      // temperature from the density of states
  bool energy_bias = false;          // energy-space well-tempered bias
  bool depth_reward = false;         // depth allocator instead of the Thompson sampler
  bool soft_moves = false;           // soft-subspace arm
  bool cov_moves = false;            // covariance arm
  bool tabu_on_stall = false;        // quarantine of the stalled funnel
  bool restart_on_stall = false;     // random restart on a stall
  bool adaptive_radius = false;      // merge radius from the quantile of accepted jumps
  bool scale_chain_w0 = false;       // each chain's height scaled with its temperature
  bool same_basin_skip = false;      // no refinement when screening stays in the current basin
  bool soap_prototype = false;       // prototype variant of the descriptor arm
  bool soap_moves = true;            // descriptor arm in the Burst and Molecular sets
  bool path_on_stall = false;        // path escapes
  bool shrink_radius = false;        // merge radius shrinking over the budget
  bool shape_keying = false;         // not available in this build: the hop loop refuses it
  bool quench_watch = false;         // the quench watch stops short quenches
  bool surrogate = false;            // delayed-acceptance surrogate
  bool quench_watch_shadow = false;  // the quench watch records forecasts only
  FingerprintKind fingerprint = FingerprintKind::SortedPairs;  // basin fingerprint kind

  // Plain basin hopping over n points: the baseline of comparisons.
  static Config for_cluster(std::uint64_t n);
  // The measured configuration: burst move set, allocated and depth-rewarded arms, calibrated
  // basin bias, stall handling by activation, symmetrisation and tabu, same-basin skip.
  static Config recommended(std::uint64_t n);
  // recommended with the cost-asymmetric screen (threshold 7/15) and the budget-window
  // temperature; not the measured configuration.
  static Config derived(std::uint64_t n);

  bool operator==(const Config&) const = default;
};

// The settings of the per-chain basin biases, taken from the fields of the same names.
ChainBiasSettings chain_bias_settings(const Config& config);

}  // namespace tamsel::methods::cluster_hopping::config
