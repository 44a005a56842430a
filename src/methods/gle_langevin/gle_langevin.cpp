/*
 * Holds the non-template helpers of the GLE Langevin annealer: the entries' option and start
 * checks, the engine's argument checks, step capping, the start point, and the epoch and
 * temperature schedule. It also holds the Hutchinson probe signs and probe count, and the step
 * that turns accumulated probe results into a diagonal preconditioner. The templated runs declared
 * in the header call these; the preconditioner's scales and frequency are then handed to the
 * engine.
 */
#include "methods/gle_langevin/gle_langevin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace tamsel::methods::gle_langevin {

std::string_view option_error(const GleOptions& o) {
  if (o.max_fevals == 0) return "max_fevals must be positive";
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (o.omega0 && !(std::isfinite(*o.omega0) && *o.omega0 > 0.0)) return "omega0 must be positive";
  return {};
}

std::string_view start_error(std::span<const double> x0, std::size_t dims) {
  if (x0.size() != dims) return "x0 must have the same length as the bounds";
  if (!orvek::all_finite(x0)) return "x0 must contain only finite values";
  return {};
}

double box_diagonal_frequency(const orvek::Bounds& box) {
  // With dims 0 the sum stays zero and the fallback 0.2 is returned; a NaN width makes s NaN,
  // which fails s > 0.0 the same way.
  double s = -0.0;
  for (std::size_t k = 0; k < box.dims; ++k) {
    const double w = box.high[k] - box.low[k];
    s = s + w * w;
  }
  const double n = std::sqrt(s);
  // Widths 3 and 4 give s = 25, n = 5 and frequency 0.2; an infinite width makes n infinite and
  // also falls back.
  if (s > 0.0 && std::isfinite(n)) return orvek::max_num(1.0 / n, 1e-12);
  return detail::kFallbackOmega;
}

namespace detail {

void check_engine(std::uint64_t max_fevals, double omega0, std::size_t scale_len, std::size_t dim) {
  orvek::ensure(max_fevals != 0, "max_fevals must be positive");
  orvek::ensure(std::isfinite(omega0) && omega0 > 0.0, "omega0 must be positive");
  orvek::ensure_eq(scale_len, dim, "scale length must match dimension");
}

double capped_step(double omega0, double dt) {
  // A larger frequency shrinks the step: omega0 = 1 caps it at 0.002, while omega0 = 0.002 gives
  // cap 1 and leaves the default dt of 0.2 unchanged.
  const double cap = 0.2 / orvek::max_num(100.0 * omega0, 1e-12);
  return orvek::min_num(dt, cap);
}

std::vector<double> start_point(const orvek::Bounds& box,
                                const std::optional<std::vector<double>>& x0) {
  if (x0 && x0->size() == box.dims && orvek::all_finite(*x0))
    return box.clip(*x0);
  std::vector<double> c(box.dims);
  for (std::size_t j = 0; j < box.dims; ++j) c[j] = orvek::midpoint(box.low[j], box.high[j]);
  return c;
}

EpochPlan plan_epochs(std::uint64_t max_fevals, std::uint64_t n_epochs,
                      std::uint64_t n_preconditioner_grads) {
  // Example: max_fevals 1000, 10 probe gradients and 40 epochs give r = 990, e = 40 and 24 steps
  // per epoch; the 30 units left by the integer division are not scheduled.
  const std::uint64_t r = std::max<std::uint64_t>(orvek::sat_sub(max_fevals, n_preconditioner_grads), 1);
  const std::uint64_t e = n_epochs == 0 ? 1 : std::min(n_epochs, r);
  return {e, r / e};
}

double first_temperature(double f0) {
  if (!std::isfinite(f0)) return 1.0;
  // Example: f0 = -50 gives 50, and f0 = -0.3 gives 1.
  return orvek::max_num(std::fabs(f0), 1.0);
}

double epoch_temperature(double t0, std::uint64_t k, std::uint64_t epochs) {
  const double t_end = 0.001 * t0;
  const double ratio = t_end / t0;
  // The ratio is 0.001 for any nonzero t0, so epoch 0 runs at t0 and epoch E-1 at 0.001 t0;
  // raising epochs to at least 2 keeps d at 1 or more, so a single epoch never divides by zero.
  const double d = static_cast<double>(std::max<std::uint64_t>(epochs, 2) - 1);
  return t0 * std::pow(ratio, static_cast<double>(k) / d);
}

void check_gradient_length(std::size_t len, std::size_t dim) {
  if (len != dim && len != 1)
    orvek::panic(orvek::equality_message("gradient length must match dimension",
                                         std::to_string(len), std::to_string(dim)));
}

double probe_sign(std::uint64_t seed, std::uint64_t j, std::uint64_t k) {
  // Shifting j by 32 keeps probe and coordinate indices in separate bits while k is below 2^32;
  // only the lowest bit of the mixed value picks the sign.
  std::uint64_t z = seed ^ (j << 32) ^ k;
  z = z + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return (z & 1) != 0 ? -1.0 : 1.0;
}

std::uint64_t probe_count(std::uint64_t max_fevals, std::size_t dim,
                          std::optional<std::uint64_t> preconditioner_probes) {
  // Each probe costs two gradients, so half caps their total at max_fevals - 1, leaving one unit
  // for the start evaluation; max_fevals 101 gives half 50 and a default request of
  // floor(sqrt(50)) = 7.
  const std::uint64_t half = orvek::sat_sub(max_fevals, 1) / 2;
  const std::uint64_t requested =
      preconditioner_probes ? *preconditioner_probes
                            : orvek::to_u64_sat(std::floor(std::sqrt(static_cast<double>(half))));
  return std::min({requested, half, static_cast<std::uint64_t>(dim)});
}

Preconditioner unit_preconditioner(const orvek::Bounds& box) {
  return {std::vector<double>(box.dims, 1.0), std::vector<double>(box.dims, 1.0),
          box_diagonal_frequency(box), 0};
}

Preconditioner preconditioner_from_probes(const orvek::Bounds& box, std::span<const double> acc,
                                          std::uint64_t n_ok, std::uint64_t n_spent,
                                          std::uint64_t max_fevals) {
  // No counted probe means no average to divide by.
  if (n_ok == 0) return unit_preconditioner(box);
  const std::size_t dim = acc.size();
  std::vector<double> diag(dim);
  std::vector<double> usable;
  for (std::size_t k = 0; k < dim; ++k) {
    diag[k] = std::fabs(acc[k] / static_cast<double>(n_ok));
    if (std::isfinite(diag[k]) && diag[k] > 1e-12) usable.push_back(diag[k]);
  }
  if (usable.empty()) return unit_preconditioner(box);
  std::sort(usable.begin(), usable.end());  // finite and positive: the plain order is total here
  const double m = orvek::max_num(usable[usable.size() / 2], 1e-12);

  Preconditioner pre;
  pre.scale.resize(dim);
  pre.reported.resize(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    // Example: diag {1, 4, 16} gives m = 4, scales {2, 1, 0.5}, reported {4, 1, 0.25} and omega0 =
    // 0.2; unusable coordinates keep scale 1.
    pre.scale[k] = std::isfinite(diag[k]) && diag[k] > 1e-12 ? std::sqrt(m / diag[k]) : 1.0;
    pre.reported[k] = pre.scale[k] * pre.scale[k];
  }
  pre.omega0 = orvek::max_num(std::sqrt(m) / 10.0, 1e-12);
  // Capped at max_fevals - 1 so the start evaluation still fits in the budget.
  pre.n_pre = std::min(n_spent, orvek::sat_sub(max_fevals, 1));
  return pre;
}

}  // namespace detail

}  // namespace tamsel::methods::gle_langevin
