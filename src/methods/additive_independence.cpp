/*
 * Supplies the pieces the header's templated run uses, in this order: sizing the pilot, refusing
 * memory that cannot fit, drawing the uniform pilot design, starting the chain at the pilot's best
 * row, planning geometric cooling, and then, for each epoch, splitting proposals into global and
 * local ones and drawing the local Gaussian steps. For long epochs, block_rows and skip_normals
 * let proposals be redrawn block by block while the generator stays in the same order. Every draw
 * here comes from the caller's generator, and none of these functions evaluates the objective.
 */
#include "methods/additive_independence.hpp"

#include <algorithm>
#include <cmath>

#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::additive_independence {
namespace detail {

namespace {

// Because ratio = t_end / s, the temperature falls a thousandfold from the first epoch to the
// last, whatever s is.
constexpr double kEndFraction = 0.001;  // t_end / s

std::uint64_t min_u64(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }
std::uint64_t max_u64(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

}  // namespace

std::uint64_t pilot_size(std::uint64_t max_fevals, std::uint64_t degree, std::uint64_t n_pilot) {
  const std::uint64_t floor = orvek::sat_add(degree, 2);
  // Example: max_fevals 1000, degree 8, n_pilot 256 gives floor 10, cap min(500, 256) = 256, pilot
  // 256. With max_fevals 5 the result is min(5, 10) = 5, so the pilot takes the whole budget.
  const std::uint64_t cap = min_u64(max_u64(max_fevals / 2, floor), max_u64(n_pilot, floor));
  return min_u64(max_fevals, cap);
}

orvek::Matrix uniform_design(const orvek::Bounds& box, std::uint64_t n, orvek::Rng& rng) {
  orvek::Matrix x(n, box.dims);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < box.dims; ++i)
      x(r, i) = orvek::scale_unit(orvek::uniform01(rng), box.low[i], box.high[i],
                                  box.high[i] - box.low[i]);
  return x;
}

void ensure_memory_fits(const orvek::Bounds& box, std::uint64_t n_p, bool fits,
                        std::uint64_t degree, std::uint64_t grid_m) {
  using orvek::sat_add;
  using orvek::sat_mul;
  const std::uint64_t d = box.dims;
  // The design and its values, held to the end of the run.
  const std::uint64_t pilot = orvek::bytes_for(n_p, sat_mul(sat_add(d, 1), 8));
  // A pilot that spends the whole budget never fits, so only the design and its values are
  // charged.
  if (!fits) return orvek::refuse_memory("n_pilot", n_p, pilot);
  orvek::refuse_memory("n_pilot", n_p, sat_add(pilot, orvek::additive::fit_bytes(d, n_p, degree)));
  // An axis's grid energies and cumulative weights, beside the pilot.
  const std::uint64_t m = max_u64(grid_m, 2);
  // The grid is charged beside the pilot alone, with grid_m below 2 counted as 2, matching the
  // surrogate's reading.
  orvek::refuse_memory("grid_m", grid_m, sat_add(pilot, orvek::bytes_for(m, 2 * 8)));
}

std::uint64_t block_rows(std::size_t d, std::uint64_t grid_m) {
  constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 22;
  // Example: d = 4 gives 4 MiB / 32 bytes = 131072 rows, raised to grid_m if that is larger.
  const std::uint64_t by_bytes = max_u64(kBlockBytes / (8 * max_u64(d, 1)), 1);
  return max_u64(by_bytes, max_u64(grid_m, 2));
}

void skip_normals(orvek::Rng& rng, std::uint64_t n, std::size_t d) {
  // This must draw exactly as many normals as local_proposals would, or the acceptance draws that
  // follow would shift.
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < d; ++i) (void)orvek::standard_normal(rng);
}

double EpochPlan::temperature(std::uint64_t k) const {
  return std::pow(ratio, static_cast<double>(k) / last) * scale;
}

double EpochPlan::local_scale(std::uint64_t k) const {
  return (1.0 - static_cast<double>(k) / last) * 0.8 + 0.2;
}

EpochPlan plan_epochs(std::uint64_t budget, std::uint64_t n_epochs, double start_value) {
  EpochPlan plan;
  // Example: budget 100 and n_epochs 40 give E = 40, P = 2, D = 39.
  plan.epochs = n_epochs == 0 ? 1 : min_u64(n_epochs, budget);
  // A chain without budget never runs an epoch; the guard only keeps the division defined.
  plan.per_epoch = plan.epochs == 0 ? 1 : max_u64(budget / plan.epochs, 1);
  // With one epoch, D = 1 keeps k / D defined; only k = 0 runs, at temperature s.
  plan.last = static_cast<double>(max_u64(plan.epochs, 2) - 1);
  // Example: start value -50 gives s = 50, t_end = 0.05, ratio 0.001.
  plan.scale = std::isfinite(start_value) ? orvek::max_num(std::fabs(start_value), 1.0) : 1.0;
  const double t_end = kEndFraction * plan.scale;
  plan.ratio = t_end / plan.scale;
  return plan;
}

EpochSizes epoch_sizes(std::uint64_t remaining, std::uint64_t per_epoch, double local_frac) {
  const std::uint64_t n_k = min_u64(remaining, per_epoch);
  EpochSizes sizes;
  // Example: n_k = 7 and local_frac 0.2 give 1.4, rounded to 1 local and 6 global; local_frac 1.5
  // gives 11 local, 0 global.
  sizes.local = orvek::to_u64_sat(orvek::round_half_away(static_cast<double>(n_k) * local_frac));
  sizes.global = sizes.local > n_k ? 0 : n_k - sizes.local;
  sizes.local = min_u64(sizes.local, remaining - sizes.global);
  return sizes;
}

orvek::Matrix local_proposals(std::span<const double> x, std::span<const double> widths,
                              double scale, const orvek::Bounds& box, std::uint64_t n,
                              orvek::Rng& rng) {
  const std::size_t d = box.dims;
  orvek::ensure_eq(x.size(), d, "point length must match bounds dims");
  orvek::ensure_eq(widths.size(), d, "widths must match bounds dims");
  orvek::Matrix out(n, d);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < d; ++i) {
      const double z = orvek::standard_normal(rng);
      // clamp_checked panics on crossed or NaN limits; the entry checks the box before the pilot.
      out(r, i) = orvek::clamp_checked(x[i] + (z * widths[i]) * scale, box.low[i], box.high[i]);
    }
  return out;
}

Chain::Chain(const orvek::Matrix& pilot, std::span<const double> values) {
  orvek::ensure(pilot.rows() != 0, "the pilot must hold at least one row");
  orvek::ensure_eq(pilot.rows(), values.size(), "pilot rows must match values");
  std::size_t b = 0;
  for (std::size_t r = 1; r < values.size(); ++r)
    if (sampler::improves(values[r], values[b])) b = r;
  const std::span<const double> start = pilot.row(b);
  x_.assign(start.begin(), start.end());
  value_ = values[b];
  best_x_ = x_;
  best_value_ = value_;
}

void Chain::offer(std::span<const double> p, double value, double temp, orvek::Rng& rng) {
  const double current = sampler::acceptance_energy(value_);
  bool accept = value <= current;
  // A NaN on either side reaches the draw and is rejected there.
  if (!accept) accept = std::exp(-(value - current) / temp) > orvek::uniform01(rng);
  if (accept) {
    x_.assign(p.begin(), p.end());
    value_ = value;
  }
  // Checked whether or not the proposal was accepted.
  if (sampler::improves(value, best_value_)) {
    best_x_.assign(p.begin(), p.end());
    best_value_ = value;
  }
}

}  // namespace detail

std::string_view option_error(const Options& o) {
  // max_fevals is checked first, so an options record with both fields wrong reports the budget.
  if (o.max_fevals == 0) return "max_fevals must be positive";
  if (o.degree == 0) return "degree must be positive";
  return {};
}

std::uint64_t default_pilot_size(std::uint64_t degree) {
  return std::max<std::uint64_t>(256, orvek::sat_mul(32, degree));
}

}  // namespace tamsel::methods::additive_independence
