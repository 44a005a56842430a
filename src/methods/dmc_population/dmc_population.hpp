// Population-controlled diffusion search: a population of walkers moved each generation by
// differential-evolution trials with success-history memories of F and CR (after SHADE, Tanabe and
// Fukunaga, CEC 2013; the archive of replaced parents after JADE, Zhang and Sanderson, IEEE TEC
// 2009), Tsallis visiting jumps (Tsallis and Stariolo, Physica A 1996) and Gaussian diffusion steps;
// every few generations resampled to a target size by residual resampling at the inverse
// temperature whose weights meet a falling entropy target, then polished, partly re-seeded and
// probed around the best point; closed by cycles of elite refinement.
//
// Work is counted in units: every objective evaluation and every gradient call is one; a polish is
// handed no more units than the budget has left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/linalg.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "objective.hpp"

namespace tamsel::methods::dmc_population {

inline constexpr std::size_t kMemorySlots = 5;

// One member of the population: a point of the box and its objective value (+inf, -inf or NaN
// possible).
struct Walker {
  std::vector<double> pos;
  double energy = std::numeric_limits<double>::infinity();
};

struct DmcPopulationResult {
  std::vector<double> best_pos;
  double best_val = std::numeric_limits<double>::infinity();
  std::uint64_t n_evals = 0;           // objective evaluations charged
  std::uint64_t n_grads = 0;           // gradient calls charged (elite polishes only)
  std::uint64_t final_population = 0;  // walkers when the run ended
  std::uint64_t controls = 0;          // control blocks run
};

// The gradient type of a run without a gradient; never called (pass a null pointer).
struct NoGradient {
  std::vector<double> grad(std::span<const double>) const { return {}; }
};

// One proposal of a generation; row `walker` of the generation's matrix holds its position.
struct Proposal {
  std::uint64_t walker = 0;
  double f = 0.0;         // drawn for every proposal, used by differential evolution
  double cr = 0.0;        // likewise
  double u_accept = 0.0;  // decides a Tsallis or Boltzmann acceptance
  bool is_de = false;     // greedy acceptance
  bool is_jump = false;   // Tsallis acceptance
};

// The state of one run, shared by the generation step, the control block and the final phase.
// The constructor does the part of the setup that needs no evaluation; settle_initial_population
// finishes it once the initial walkers are in `walkers`.
struct RunState {
  // Copies the box. steps_per_control 0 counts as 1; the initial size is 4 when target_n < 4,
  // else min(max(budget, 4), target_n, 64).
  RunState(const orvek::Bounds& box, std::uint64_t budget, std::uint64_t seed, std::uint64_t target_n,
           double init_beta_scale, std::uint64_t steps_per_control);

  // best_val/best_pos from the finite energies of `walkers`, the initial spread and the Tsallis
  // temperatures. A run whose initial energies give no finite spread (none finite, or a difference
  // that overflows) takes the neutral spread 1, so the jump temperature stays finite.
  void settle_initial_population();

  std::uint64_t work() const;
  // budget - work, 0 once the budget is spent (a batch answer longer than asked can overshoot).
  std::uint64_t room() const;
  // Charges the pe evaluations and pg gradient calls a polish made (within the room it was given).
  void charge_polish(std::uint64_t pe, std::uint64_t pg);
  // The best point follows (pos, value) when value < best_val.
  void offer_best(std::span<const double> pos, double value);

  orvek::Bounds box;
  std::size_t dims = 0;
  std::uint64_t budget = 0;
  std::uint64_t seed = 0;
  std::uint64_t steps_per_control = 1;

  std::uint64_t n_evals = 0;
  std::uint64_t n_grads = 0;
  std::uint64_t initial_size = 0;          // N0, the planned initial population
  double box_step = 0.0;                   // 0.15 * mean positive finite width / sqrt(max(d, 1)),
                                           // the mean formed without overflow
  std::uint64_t generation_allowance = 0;  // work at which the generations hand over
  std::uint64_t polish_limit = 0;          // min(budget, generation_allowance)
  double sigma0 = 0.0;
  double sigma = 0.0;  // diffusion scale of the current generation
  double spread = 1.0;  // initial energy spread S0
  double tsallis_temp0 = 0.0;
  double tsallis_temp = 0.0;
  double beta = 0.0;  // inverse temperature of the Boltzmann rule, >= 1e-6
  double success_rate = 0.35;
  double progress = 0.0;  // work / budget after the last generation, in [0, 1]
  std::uint64_t target_size = 0;
  std::uint64_t generation = 0;
  std::uint64_t controls = 0;

  std::array<double, kMemorySlots> memory_f{};
  std::array<double, kMemorySlots> memory_cr{};
  std::size_t memory_slot = 0;
  std::vector<std::vector<double>> archive;
  std::uint64_t archive_cap = 0;

  std::vector<double> best_pos;
  double best_val = std::numeric_limits<double>::infinity();
  std::vector<Walker> walkers;
};

struct Population {
  // The position of the first walker with the smallest finite energy; the box midpoint when no
  // energy is finite.
  static std::vector<double> best_pos(std::span<const Walker> walkers, const orvek::Bounds& box);
};

// ---------------------------------------------------------------------------------------------
// Kernels without an objective.

// One diffusion step: y_j = x_j - g_j * s^2 / 2 + s * z_j with s = max(sigma, 1e-12) (NaN gives
// 1e-12) and z_j the cosine half of a Box-Muller pair (u1 then u2, u1 floored at 1e-12), then
// mirrored into the box. A missing or non-finite gradient component counts as 0. Draws exactly
// 2 * x.size() uniforms. A step that leaves the doubles (a scale near the largest double) is mirrored
// as the value it stands for (movekernel::reflect_step). A box shorter than x panics with the
// index-out-of-range text.
std::vector<double> diffusion_displace(std::span<const double> x, const orvek::Bounds& box,
                                       std::optional<std::span<const double>> gradient,
                                       orvek::Rng& rng, double sigma);

// Normalised weights exp(-b (v - m)) with m the smallest finite value and b = beta when beta > 0
// (else 0); each finite value keeps at least 1e-300 before normalising, non-finite values get 0.
// Equal weights when no value is finite or the sum is not finite and positive.
std::vector<double> softmax_probs(std::span<const double> values, double beta);

// -sum p ln p over the entries with p > 0, in index order.
double entropy(std::span<const double> probs);

// The inverse temperature at which the weights of the finite energies have the entropy
// alpha * ln(min(Nf, 2)) + (1 - alpha) * ln(Nf) (alpha clamped into [0, 1]; bracket by doubling,
// then bisection); 0 in the degenerate cases (fewer than two finite energies, all tied at the
// minimum, a target at the equal-weight entropy).
double entropy_targeted_beta(std::span<const double> energies, double alpha);

// Residual resampling of `walkers` to max(target, 1) copies from the weights `probs` (one per
// walker): floor of the expected counts first, then one uniform per residual draw, then uniform
// integer fills; target copies of the first walker when no expected count is positive.
std::vector<Walker> resample_residual(std::span<const Walker> walkers, std::span<const double> probs,
                                      std::uint64_t target, orvek::Rng& rng);

// Entropy-targeted population control: (new population, beta). The input is not changed.
std::pair<std::vector<Walker>, double> population_control_ecit(std::span<const Walker> walkers,
                                                               std::uint64_t target, orvek::Rng& rng,
                                                               double alpha);

// Walker indices by ascending energy, stable; NaN energies rank after every number.
std::vector<std::size_t> rank_ascending(std::span<const Walker> walkers);

// The proposals of one generation, built from a snapshot of the population before any is
// evaluated.
struct Generation {
  std::vector<Walker> parents;  // the population when the generation began
  orvek::Matrix rows;           // one proposal per row, n_prop x d
  std::vector<Proposal> proposals;
};

// Draws one proposal for each of the first min(room, N) walkers, in population order (jump,
// differential-evolution trial or diffusion step). The caller has checked that room > 0.
Generation build_proposals(RunState& state, const orvek::Bounds& box, orvek::Rng& rng);

// Accepts or rejects each proposal against its walker (greedy for differential evolution, Tsallis
// for jumps, Boltzmann for diffusion; a NaN walker energy reads as +inf), keeps the best point and
// the archive, refreshes one memory slot and folds the acceptance rate into success_rate.
// `energies` may be longer than the proposals (the surplus is ignored); a shorter one panics at
// the first proposal without a value: "eval_batch returned fewer values than rows: {values} for
// {rows}".
void accept_proposals(RunState& state, const Generation& generation, std::span<const double> energies,
                      orvek::Rng& rng);

// One memory slot's new value: the weighted Lehmer mean sum(v * (w * v)) / sum(w * v) clamped into
// [0.05, 1], or 0.5 when the denominator is not above 1e-18 or the mean is not finite.
double lehmer_memory(std::span<const double> values, std::span<const double> weights);

// ---------------------------------------------------------------------------------------------
// Phases over an objective (bodies in dmc_population_impl.hpp).

// One generation: proposals, one eval_batch over all of them, acceptance. False (nothing drawn or
// changed) when the budget is already spent.
template <orvek::Objective F>
bool propose_and_accept(const F& objective, const orvek::Bounds& box, RunState& state, orvek::Rng& rng);

// Control generation: population control, clean-up, elitism, elite polish (with a gradient),
// reinjection and probes around the best point. `gradient` may be null.
template <orvek::Objective F, orvek::Gradient G>
void control_block(const F& objective, const G* gradient, RunState& state, orvek::Rng& rng);

// The elite refinement cycles that spend the budget left after the generations; `walkers` is only
// read.
template <orvek::Objective F, orvek::Gradient G>
void final_refinement(const F& objective, const G* gradient, RunState& state, orvek::Rng& rng);

// The search. `gradient` may be null (no gradient: the polishes are skipped and the final phase is
// gradient-free); `seed` feeds the quasi-random designs only, every other draw comes from `rng`.
// `x0`, when given, must have the box's dimension (panics "x0 length must match the box dimension").
// Evaluates each generation's proposals with one orvek::eval_batch call; n_evals grows by the
// length of its answer.
template <orvek::Objective F, orvek::Gradient G = NoGradient>
DmcPopulationResult run_dmc_population_seeded(const F& objective, const G* gradient,
                                              std::uint64_t budget, std::uint64_t seed,
                                              std::uint64_t target_n, double init_beta_scale,
                                              std::uint64_t steps_per_control,
                                              std::optional<std::span<const double>> x0,
                                              orvek::Rng& rng);

// The stream of the main generator of a search that owns it: seed XOR kMainStream. Seven hex
// digits: the portfolio's population arm seeds a different stream (0xD1C00B00 + seed).
inline constexpr std::uint64_t kMainStream = 0xD1C00B0ULL;

// The search as the Python entry runs it: a main generator of its own (seed XOR kMainStream) and
// init_beta_scale 1.0, so the search starts at inverse temperature 0.15.
template <orvek::Objective F, orvek::Gradient G = NoGradient>
DmcPopulationResult run_dmc_population(const F& objective, const G* gradient, std::uint64_t budget,
                                       std::uint64_t seed, std::uint64_t target_n,
                                       std::uint64_t steps_per_control,
                                       std::optional<std::span<const double>> x0) {
  orvek::Rng rng(seed ^ kMainStream);
  return run_dmc_population_seeded(objective, gradient, budget, seed, target_n, 1.0,
                                   steps_per_control, x0, rng);
}

}  // namespace tamsel::methods::dmc_population

#include "methods/dmc_population/dmc_population_impl.hpp"
