// GLE-thermostatted Langevin annealing: gradient-driven kick-drift-kick dynamics inside a box whose
// momenta are coupled to a coloured-noise (generalised Langevin) thermostat with the
// optimal-sampling drift of Ceriotti, Bussi and Parrinello (J. Chem. Theory Comput., 2010), cooled
// geometrically over epochs. Three runs share one engine: unit scale with a given frequency, unit
// scale with a frequency estimated from central gradient differences at the box centre, and a
// diagonal preconditioner from Hutchinson's estimator (Hutchinson, Commun. Stat. Simul. Comput.,
// 1989) with its own frequency.
// Counting: n_evals is the start evaluation plus one per step plus the preconditioner's probe
// gradients; the gradients of the dynamics and of the frequency estimate are not counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/check.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "objective.hpp"

namespace tamsel::methods::gle_langevin {

struct GleLangevinResult {
  std::vector<double> best_pos;              // best point seen; inside the box
  double best_val = 0.0;                     // its value
  std::uint64_t n_evals = 0;                 // probe gradients + 1 + steps (see the file comment)
  double omega0 = 0.0;                       // the frequency the engine was given
  double dt = 0.0;                           // the step h used: min(dt, cap) raised to 1e-6
  std::vector<double> preconditioner_diag;   // the caller's diagonal (all ones for unit scale)
  std::uint64_t n_preconditioner_grads = 0;  // probe gradients spent before the engine
};

// The engine. Panics, in this order and before any call: "max_fevals must be positive" when
// max_fevals is 0, "omega0 must be positive" unless omega0 is finite and > 0, and the equality
// assertion "scale length must match dimension" (scale length, dim). A gradient whose length is
// neither dim nor 1 (1 is broadcast) panics "gradient length must match dimension" (gradient
// length, dim) at the first kick that uses it.
//
// Step h = min(dt, 0.2 / max(100 omega0, 1e-12)) (a NaN dt gives the cap), then at least 1e-6.
// Start: x0 clamped into the box when it has dim entries, all finite; otherwise the box centre;
// one evaluation and one gradient there. R = max(max_fevals - n_preconditioner_grads, 1) units
// are split into E = n_epochs (1 when 0, at most R) epochs of S = floor(R / E) steps; epoch k runs
// at T0 * (0.001)^(k / max(E - 1, 1)) with T0 = max(|f0|, 1), or 1 when f0 is not finite. The count
// starts at n_preconditioner_grads + 1 and the run ends as soon as it reaches max_fevals.
// Every epoch rebuilds the thermostat and redraws its 13 x dim state (13 dim normals); every step
// draws 13 dim more, all from one generator seeded with `seed`.
// The best point moves on a strictly lower value; a NaN best gives way to any value that is not NaN.
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult run_gle_langevin_scaled_sa(const F& f, const G& grad, std::uint64_t seed,
                                             std::uint64_t max_fevals, std::uint64_t n_epochs,
                                             double omega0, double dt,
                                             std::optional<std::vector<double>> x0,
                                             std::span<const double> scale,
                                             std::vector<double> preconditioner_diag,
                                             std::uint64_t n_preconditioner_grads);

// The engine with unit scale: preconditioner_diag all ones, n_preconditioner_grads 0.
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_sa(const F& f, const G& grad, std::uint64_t seed,
                                  std::uint64_t max_fevals, std::uint64_t n_epochs, double omega0,
                                  double dt, std::optional<std::vector<double>> x0);

// The softest diagonal curvature's frequency, min_i sqrt(|k_i|), with k_i a central difference of
// gradient component i along axis i at the box centre (step max(w_i cbrt(2^-52), 2^-26), cut to the
// box). A coordinate is skipped when its width is not finite and positive, the cut span is not above
// 2^-26, either gradient has another length than dim or a non-finite entry, or k_i is zero or not
// finite. Nothing collected: box_diagonal_frequency. dim 0: 0.2. Reads only f's box; never
// evaluates f; two uncounted gradient calls per probed coordinate. Always finite and > 0.
template <orvek::Objective F, orvek::Gradient G>
double estimate_gle_omega0(const F& f, const G& grad);

// estimate_gle_omega0, then gle_langevin_sa with the estimate.
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_adaptive_sa(const F& f, const G& grad, std::uint64_t seed,
                                           std::uint64_t max_fevals, std::uint64_t n_epochs,
                                           double dt, std::optional<std::vector<double>> x0);

// Hutchinson's diagonal from n = min(p, floor((max_fevals - 1) / 2), dim) random-sign probes at the
// box centre (p = preconditioner_probes, or floor(sqrt(floor((max_fevals - 1) / 2))) without one),
// two gradient calls each; the signs come from SplitMix64(seed ^ (probe << 32) ^ coordinate).
// Coordinates with a usable estimate get scale sqrt(m / diag_k), m the upper median of the usable
// estimates, and omega0 = max(sqrt(m) / 10, 1e-12); the probe gradients are reported as
// n_preconditioner_grads and counted against max_fevals. Without a usable estimate (no probe, no
// finite positive width, every probe dropped, no positive curvature): unit scale, omega0 =
// box_diagonal_frequency and 0 probe gradients reported. Then the engine, once, with the caller's
// seed, max_fevals, n_epochs, dt and x0. Draws nothing itself; panics only through the engine.
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_preconditioned_sa(const F& f, const G& grad, std::uint64_t seed,
                                                 std::uint64_t max_fevals, std::uint64_t n_epochs,
                                                 double dt, std::optional<std::vector<double>> x0,
                                                 std::optional<std::uint64_t> preconditioner_probes);

// The settings of the four GLE runs as the Python entries pass them, with their defaults.
struct GleOptions {
  std::uint64_t max_fevals = 0;          // > 0
  std::uint64_t seed = 0;                // the engine's generator (and the probes' signs)
  std::optional<double> omega0;          // when given: finite and > 0, and the run has unit scale
  double dt = 0.2;                       // requested step, capped by the frequency
  std::uint64_t n_epochs = 40;           // temperature epochs
  std::optional<std::vector<double>> x0;  // start point; the box centre without one
  std::optional<std::uint64_t> preconditioner_probes;  // the preconditioned run's probe count
};

// Which entry runs: the plain run or the preconditioned one.
enum class GleRun { kPlain, kPreconditioned };

// The first of "max_fevals must be positive" and "omega0 must be positive" that fails (omega0
// only when given; NaN fails), or an empty view.
std::string_view option_error(const GleOptions& o);

// The entries' start check, after option_error: "x0 must have the same length as the bounds",
// then "x0 must contain only finite values"; an empty view when x0 passes both.
std::string_view start_error(std::span<const double> x0, std::size_t dims);

// The run an entry asks for. A given omega0 always means the unit-scale run (the probe count is
// then ignored); without one the plain run estimates it (gle_langevin_adaptive_sa) and the
// preconditioned run chooses its own (gle_langevin_preconditioned_sa).
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult run(const F& f, const G& grad, GleRun kind, GleOptions o);

// The inverse box diagonal: with S = sum of (high_i - low_i)^2 over every coordinate (widths of any
// sign), max(1 / sqrt(S), 1e-12) when S > 0 and sqrt(S) is finite, else 0.2.
double box_diagonal_frequency(const orvek::Bounds& box);

namespace detail {

inline constexpr double kMinStep = 1e-6;
inline constexpr double kMinProbeStep = 0x1.0p-26;
inline constexpr double kFallbackOmega = 0.2;

// Panics as the engine's checks do (see run_gle_langevin_scaled_sa).
void check_engine(std::uint64_t max_fevals, double omega0, std::size_t scale_len, std::size_t dim);

// min(dt, 0.2 / max(100 omega0, 1e-12)), a NaN dt giving the cap; not yet floored.
double capped_step(double omega0, double dt);

// x0 clamped into the box when it has box.dims entries, all finite; otherwise the centre.
std::vector<double> start_point(const orvek::Bounds& box, const std::optional<std::vector<double>>& x0);

struct EpochPlan {
  std::uint64_t epochs = 1;          // E
  std::uint64_t steps_per_epoch = 1;  // S
};
EpochPlan plan_epochs(std::uint64_t max_fevals, std::uint64_t n_epochs,
                      std::uint64_t n_preconditioner_grads);

// T0 = max(|f0|, 1); a start value that is not finite gives 1, so the thermostat stays finite.
double first_temperature(double f0);

// T0 * (T_end / T0)^(k / D) with T_end = 0.001 T0 and D = max(E, 2) - 1.
double epoch_temperature(double t0, std::uint64_t k, std::uint64_t epochs);

// Panics "gradient length must match dimension" unless len is dim or 1.
void check_gradient_length(std::size_t len, std::size_t dim);

// The sign of coordinate k in probe j: -1 when SplitMix64(seed ^ (j << 32) ^ k) is odd, else +1.
double probe_sign(std::uint64_t seed, std::uint64_t j, std::uint64_t k);

// n = min(requested, half, dim), half = floor((max_fevals - 1) / 2) (0 for max_fevals 0).
std::uint64_t probe_count(std::uint64_t max_fevals, std::size_t dim,
                          std::optional<std::uint64_t> preconditioner_probes);

// The preconditioner handed to the engine.
struct Preconditioner {
  std::vector<double> scale;      // per-coordinate scale
  std::vector<double> reported;   // scale_k^2, returned as preconditioner_diag
  double omega0 = kFallbackOmega;
  std::uint64_t n_pre = 0;        // probe gradients counted against the budget
};

// Unit scale, omega0 = box_diagonal_frequency, nothing counted.
Preconditioner unit_preconditioner(const orvek::Bounds& box);

// From the probes' accumulated v * (H v) over n_ok counted probes; the unit outcome when no
// |acc_k / n_ok| is finite and above 1e-12.
Preconditioner preconditioner_from_probes(const orvek::Bounds& box, std::span<const double> acc,
                                          std::uint64_t n_ok, std::uint64_t n_spent,
                                          std::uint64_t max_fevals);

}  // namespace detail

}  // namespace tamsel::methods::gle_langevin

#include "methods/gle_langevin/gle_langevin_impl.hpp"
