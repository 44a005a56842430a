// Bounded local polish and the QMC multistart and scout drivers built on it.
//
// The polish is a limited-memory BFGS descent on the projected gradient of a box-constrained
// objective (two-loop recursion, Nocedal 1980; projected-gradient active sets after Bertsekas 1982)
// with an Armijo backtracking line search, one projected steepest-descent retry per iteration and
// restarts from the best point at a scale shrinking a hundredfold each time. The multistart drivers
// polish the best points of Halton designs; the scouts are derivative-free: best/1/bin differential
// evolution (Storn and Price, J. Global Optim. 1997), generalized simulated annealing chains
// (Tsallis and Stariolo, Physica A 1996) and a multi-level shifted-Halton trust-region poll.
//
// Every objective and gradient call is one unit and is counted by the driver that makes it. The
// polishes, the scout and the poll evaluate only clipped points; the GSA chains map their unit
// coordinates back without a final clip (an axis of infinite width gives a non-finite coordinate).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bounds.hpp"
#include "gradient.hpp"
#include "objective.hpp"

namespace tamsel::methods::local_polish {

inline constexpr std::size_t kMemoryPairs = 10;
// A pair is kept only when s.y > kCurvatureFloor * |s| * |y| (eight machine epsilons).
inline constexpr double kCurvatureFloor = 0x1.0p-49;
// Steps, step lengths and coordinate moves at or below this are treated as zero.
inline constexpr double kTiny = 0x1.0p-52;
// eps^(2/3) for eps = 2^-52, as pow(2^-52, 2/3) rounds it: the restart scale below which, relative
// to |best point| + 1, a restart can no longer move the point.
inline constexpr double kRestartFloor = 3.666852862501036e-11;

// ---------------------------------------------------------------------------------------------
// L-BFGS building blocks. Vectors are of the box dimension; every comparison with a bound is
// exact. Length mismatches between the arguments panic.

struct CurvaturePair {
  std::vector<double> s;  // new point minus old point
  std::vector<double> y;  // new projected gradient minus old projected gradient
  double rho = 0.0;       // 1 / (s.y), positive
};

// At most kMemoryPairs curvature pairs, oldest first, and the scale `gamma` of the initial
// inverse-Hessian approximation. The room for the pairs is made once, at construction.
class LbfgsMemory {
 public:
  explicit LbfgsMemory(double gamma) : gamma_(gamma) {}

  // Stores (s, y) unless s.y is not finite or s.y <= 2^-49 |s| |y|; a stored pair sets gamma to
  // s.y / y.y when that quotient's denominator is finite and positive. The oldest pair makes room
  // for the eleventh.
  void push(std::vector<double> s, std::vector<double> y);
  // Drops every pair and sets gamma.
  void clear(double gamma);

  double gamma() const { return gamma_; }
  std::size_t size() const { return count_; }
  // Pair k counted from the oldest; panics on an index at or beyond size().
  const CurvaturePair& pair(std::size_t k) const;

 private:
  std::array<CurvaturePair, kMemoryPairs> ring_{};
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
  double gamma_;
};

// g with each component zeroed whose descent would leave the box through a bound x touches
// (x_i <= low_i and g_i > 0, or x_i >= high_i and g_i < 0).
std::vector<double> projected_gradient(std::span<const double> x, std::span<const double> g,
                                       std::span<const double> low, std::span<const double> high);

// Zeroes each d_i that would move x out through a bound it touches.
void apply_active_bounds(std::span<double> d, std::span<const double> x, std::span<const double> low,
                         std::span<const double> high);

// The two-loop direction -H pg with the blocked components removed; when that is not a descent
// direction (pg.d >= 0 or NaN) the projected steepest-descent direction -pg, blocked components
// removed. The memory is only read.
std::vector<double> active_descent_direction(const LbfgsMemory& memory, std::span<const double> x,
                                             std::span<const double> pg, std::span<const double> low,
                                             std::span<const double> high);

// (t0, |d|): t0 = 1 unless |d| exceeds the box diagonal; then t0 = max(diagonal / |d|, 2^-52), so
// the first trial step stays within one diagonal. Where |d| or the diagonal leaves the doubles
// (finite d on a box of finite bounds), both norms are taken over their largest entry (the widths
// in halves) and compared as that ratio; otherwise a norm that is not finite leaves t0 = 1.
std::pair<double, double> initial_line_search_step(std::span<const double> d,
                                                   std::span<const double> low,
                                                   std::span<const double> high);

// Maps between the box and the unit cube. Every clamp into [0, 1] takes the maximum with 0, then
// the minimum with 1, NaN yielding the other: a NaN becomes 0, so no NaN is passed on.
// u_j = (x_j - low_j) / w_j clamped, w_j = high_j - low_j; 0.5 on an axis whose width is not finite
// and positive, except between finite bounds whose width overflows, where the fraction is formed
// from halves.
std::vector<double> to_unit_coordinates(std::span<const double> x, const orvek::Bounds& box);
std::vector<double> clamp_unit_coordinates(std::span<const double> u);
// x_j = w_j * clamp(u_j) + low_j, not clipped again (a zero width gives low_j); between finite
// bounds whose width overflows, the overflow-free blend of the bounds.
std::vector<double> from_unit_coordinates(std::span<const double> u, const orvek::Bounds& box);

// Euclidean norm as a sum from -0.0 in index order (so the empty vector has norm -0.0).
double euclidean_norm(std::span<const double> v);

// Panics "bounds require high >= low on every axis" where an axis of the box has low > high
// (NaN bounds pass: the callers that must refuse them do so with their own texts). A crossed
// axis would otherwise be found only after evaluations, or never.
void ensure_ordered_box(const orvek::Bounds& box);

// The bytes one polish's record takes in a multistart's result: its value, its gradient norm and
// its flag.
inline constexpr std::uint64_t kPolishRecordBytes = 2 * sizeof(double) + 1;

// ---------------------------------------------------------------------------------------------
// Result records.

struct PolishResult {
  std::vector<double> best_pos;  // the best point seen; inside the box
  double best_val = std::numeric_limits<double>::infinity();
  std::size_t n_evals = 0;  // objective calls, the start's included
  std::size_t n_grads = 0;  // gradient calls, unusable ones and the closing one included
  double projected_grad_norm = std::numeric_limits<double>::infinity();  // the last one computed
  bool projected_stationary = false;  // projected_grad_norm finite and <= grad_tol
};

struct QmcPolishResult {
  std::vector<double> best_pos;  // the best point found
  double best_val = std::numeric_limits<double>::infinity();  // +inf when nothing finite was seen
  std::size_t n_evals = 0;     // objective calls, those inside polishes included
  std::size_t n_grads = 0;     // gradient calls (polishes only)
  std::size_t n_starts = 0;    // starting points generated; each driver says what it counts
  std::size_t n_polished = 0;  // polishes run
  std::vector<double> polished_values;                // per polish, in order: its best_val
  std::vector<double> polished_projected_grad_norms;  // per polish: its projected_grad_norm
  std::vector<bool> polished_stationary;              // per polish: its projected_stationary
};

// ---------------------------------------------------------------------------------------------
// Options of the drivers as the Python entries pass them, with the entries' defaults. Each
// option_error gives the text of the first option out of range, in field order, or an empty view
// when every option passes; the entries raise it as ValueError before anything runs. Options that
// these checks let through (a NaN step0, say) reach the drivers, which panic on them.

struct PolishOptions {
  std::uint64_t max_fevals = 200;  // evaluations, the start's included; > 0
  double step0 = 1.0;              // first inverse-Hessian and restart scale; <= 0 fails
  double grad_tol = 1e-8;          // stationarity tolerance; < 0 fails
};
std::string_view option_error(const PolishOptions& o);

struct MultistartOptions {
  std::uint64_t n_starts = 0;              // design points (per replicate); > 0
  std::uint64_t max_fevals_per_start = 0;  // evaluations per polish; > 0
  std::uint64_t seed = 0;                  // the designs' skip and shift
  std::uint64_t n_replicates = 1;          // shifted designs (the shifted polish only); > 0
  double step0 = 1.0;                      // as in PolishOptions
  double grad_tol = 1e-8;                  // as in PolishOptions
  std::uint64_t top_k = 0;                 // starts polished per design; 0: every finite one
};
std::string_view option_error(const MultistartOptions& o);

struct Best1binOptions {
  std::uint64_t max_evals = 0;         // evaluations; > 0 and >= population_size
  std::uint64_t seed = 0;              // the design and the one generator
  std::uint64_t population_size = 30;  // >= 4
  double weight_min = 0.5;             // differential weight's lower end; finite, >= 0
  double weight_span = 0.5;            // its span above weight_min; finite, >= 0
  double crossover_rate = 0.7;         // in [0, 1]
};
std::string_view option_error(const Best1binOptions& o);

struct GsaOptions {
  std::uint64_t max_evals = 0;  // evaluations, the closing poll's included; > 0
  std::uint64_t seed = 0;       // the design, the generator and the poll's seed
  std::uint64_t n_chains = 30;  // > 0
  double t_init = 1.0;          // first temperature; finite, > 0
  double q_v = 2.62;            // visiting index; in (1, 3)
  double q_a = 1.7;             // acceptance index; finite
};
std::string_view option_error(const GsaOptions& o);

struct PollOptions {
  std::uint64_t max_evals = 0;        // evaluations, the centre's included; > 0
  std::uint64_t seed = 0;             // the chunks' designs
  double radius_fraction = 0.0;       // base radius per axis width; finite, >= 0; 0: 1/(2 dims^2)
  std::uint64_t n_levels = 3;         // > 0
  std::uint64_t points_per_level = 0;  // 0: the driver's own count
};
std::string_view option_error(const PollOptions& o);

// ---------------------------------------------------------------------------------------------
// Drivers. Each checks its arguments first, in the order listed, and panics with the quoted text
// before anything is generated, drawn or evaluated.

// Bounded projected-gradient L-BFGS polish from x0 clipped into the objective's box, spending at
// most max_fevals objective evaluations (the start's included) and one gradient per iteration plus
// one closing gradient at the best point unless the run converged or ended by a restart.
// Panics: "max_fevals must be positive", "step0 must be positive" (NaN fails), "grad_tol must be
// non-negative" (NaN fails), "x0 dimension must match objective bounds", "bounds require high >=
// low on every axis" (an axis with low > high). An infinite bound is a side without a wall.
// step0 is the first inverse-Hessian scale and the first restart scale.
template <orvek::Objective F, orvek::Gradient G>
PolishResult projected_gradient_polish(const F& objective, const G& gradient,
                                       std::span<const double> x0, std::uint64_t max_fevals,
                                       double step0, double grad_tol);

// Evaluates n_starts boundary-anchored Halton points (skip = halton_skip(seed)), clipped, with one
// eval_batch; ranks the finite values (IEEE total order, stable) and polishes the first top_k
// (every finite start when top_k = 0) with max_fevals_per_start evaluations each. A batch answer
// longer than the design is cut to it; a shorter one leaves the missing rows at +inf.
// n_evals = n_starts + the polishes' evaluations. With no finite start the best is start 0, +inf.
// For an objective without a batch call and a top_k of at least one, the design is made and
// evaluated a block of rows at a time and only the first top_k ranked starts are held, so that
// memory does not grow with n_starts.
// Panics: "n_starts must be positive", "max_fevals_per_start must be positive"; the polishes
// check step0 and grad_tol when the first one begins. (The entries check the memory of the whole
// run before calling; a design that cannot be addressed is a std::length_error.)
template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                              std::uint64_t n_starts,
                                              std::uint64_t max_fevals_per_start,
                                              std::uint64_t seed, double step0, double grad_tol,
                                              std::uint64_t top_k);

// n_replicates designs of n_starts shifted Halton points, replicate r from seed s = seed + r
// (skip halton_skip(s), shift seed s), evaluated one point at a time; each finite start may become
// the best at once; each replicate polishes its own first top_k. n_starts in the result is
// n_replicates * n_starts; with no finite value the best is the box's low corner, +inf.
// Panics: "n_starts must be positive", "max_fevals_per_start must be positive",
// "n_replicates must be positive"; step0 and grad_tol as above.
template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult shifted_qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                                      std::uint64_t n_starts,
                                                      std::uint64_t max_fevals_per_start,
                                                      std::uint64_t seed, std::uint64_t n_replicates,
                                                      double step0, double grad_tol,
                                                      std::uint64_t top_k);

// Best/1/bin differential evolution over a population of population_size shifted Halton points
// (skip halton_skip(seed), shift seed seed), spending exactly max_evals evaluations. One generator
// seeded by seed draws, per generation, the weight's uniform, then per target r1, r2 (redrawn
// while equal to r1), jrand and one uniform per coordinate other than jrand.
// Panics: "max_evals must be positive", "population_size must be at least 4", "max_evals must
// cover the initial population", "weight_min must be finite and non-negative", "weight_span must
// be finite and non-negative", "crossover_rate must be in [0, 1]", "objective dimension must be
// positive".
template <orvek::Objective F>
QmcPolishResult qmc_best1bin_scout(const F& objective, std::uint64_t max_evals, std::uint64_t seed,
                                   std::uint64_t population_size, double weight_min,
                                   double weight_span, double crossover_rate);

// Generalized simulated annealing over L = min(max_evals, n_chains) chains in unit coordinates,
// seeded from L shifted Halton points (skip halton_skip(seed), shift seed seed) evaluated one at
// a time. Sweeps visit the chains in order at the Tsallis temperature of the sweep index, with
// Tsallis visiting steps and Tsallis acceptance, until max_evals - floor(max_evals / (dims + 1))
// evaluations (at least L) are spent; the rest pays for a closing trust-region poll around a
// finite best (seed + max_evals + L * dims, default radius, dims levels). One generator seeded by
// seed draws, per trial, two normals per coordinate (plus a uniform for a clamped step) and,
// when both the trial and the chain's value are finite, one acceptance uniform.
// n_starts = L. With no finite value the best is the first design point, clipped, +inf.
// Panics: "max_evals must be positive", "n_chains must be positive", "t_init must be finite and
// positive", "q_v must lie in (1, 3)", "q_a must be finite", "objective dimension must be
// positive".
template <orvek::Objective F>
QmcPolishResult qmc_gsa_global_search(const F& objective, std::uint64_t max_evals,
                                      std::uint64_t seed, std::uint64_t n_chains, double t_init,
                                      double q_v, double q_a);

// Derivative-free poll around the clipped centre over max(n_levels, 1) levels of doubling radius
// (base radius_fraction of each axis width, or 1/(2 dims^2) when it is 0; a width beyond the
// doubles counting as the largest double and a radius capped at it): signed base-2
// radical-inverse offsets along every axis, then shifted Halton points of a local box, each with
// its reflection through the centre (2 c - p, formed at a power-of-two scale where 2 c overflows;
// chunk j of level l seeded seed + l * n_chunks + j). At most max_evals evaluations, the centre's
// included; n_starts = n_evals.
// Panics: "max_evals must be positive", "radius_fraction must be finite and non-negative",
// "center dimension must match objective bounds" (an equality assertion), "bounds require high >=
// low on every axis" (an axis with low > high).
template <orvek::Objective F>
QmcPolishResult qmc_trust_region_poll(const F& objective, std::vector<double> center,
                                      std::uint64_t max_evals, std::uint64_t seed,
                                      double radius_fraction, std::uint64_t n_levels,
                                      std::uint64_t points_per_level);

// The drivers over their option records.
template <orvek::Objective F, orvek::Gradient G>
PolishResult projected_gradient_polish(const F& objective, const G& gradient,
                                       std::span<const double> x0, const PolishOptions& o) {
  return projected_gradient_polish(objective, gradient, x0, o.max_fevals, o.step0, o.grad_tol);
}

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                              const MultistartOptions& o) {
  return qmc_projected_gradient_polish(objective, gradient, o.n_starts, o.max_fevals_per_start,
                                       o.seed, o.step0, o.grad_tol, o.top_k);
}

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult shifted_qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                                      const MultistartOptions& o) {
  return shifted_qmc_projected_gradient_polish(objective, gradient, o.n_starts,
                                               o.max_fevals_per_start, o.seed, o.n_replicates,
                                               o.step0, o.grad_tol, o.top_k);
}

template <orvek::Objective F>
QmcPolishResult qmc_best1bin_scout(const F& objective, const Best1binOptions& o) {
  return qmc_best1bin_scout(objective, o.max_evals, o.seed, o.population_size, o.weight_min,
                            o.weight_span, o.crossover_rate);
}

template <orvek::Objective F>
QmcPolishResult qmc_gsa_global_search(const F& objective, const GsaOptions& o) {
  return qmc_gsa_global_search(objective, o.max_evals, o.seed, o.n_chains, o.t_init, o.q_v, o.q_a);
}

template <orvek::Objective F>
QmcPolishResult qmc_trust_region_poll(const F& objective, std::vector<double> center,
                                      const PollOptions& o) {
  return qmc_trust_region_poll(objective, std::move(center), o.max_evals, o.seed,
                               o.radius_fraction, o.n_levels, o.points_per_level);
}

}  // namespace tamsel::methods::local_polish

#include "methods/local_polish/polish_impl.hpp"
#include "methods/local_polish/multistart_impl.hpp"
#include "methods/local_polish/scouts_impl.hpp"
