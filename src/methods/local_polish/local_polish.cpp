/*
 * Checks the drivers' option records and supplies the non-template pieces of the box-constrained
 * L-BFGS polish: maps between the box and the unit cube, a ring of curvature pairs, the projected
 * gradient, the active-bound direction and the first line-search step. Each option_error tests its
 * fields in order and returns the first failing text, or an empty view when all pass. The polish
 * pushes pairs into LbfgsMemory, turns its projected gradient into a direction with
 * active_descent_direction, and sizes its first trial with initial_line_search_step.
 */
#include "methods/local_polish/local_polish.hpp"

#include <cmath>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::local_polish {
namespace {

void ensure_same_length(std::size_t a, std::size_t b) {
  orvek::ensure_eq(a, b, "vector length mismatch");
}

// The step checks of the polishes: NaN passes both, since the polish itself refuses it (with the
// same texts) when it begins.
std::string_view step_error(double step0, double grad_tol) {
  if (step0 <= 0.0) return "step0 must be positive";
  if (grad_tol < 0.0) return "grad_tol must be non-negative";
  return {};
}

// NaN fails isfinite, so a NaN weight or radius is rejected here, unlike a NaN step0.
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace

std::string_view option_error(const PolishOptions& o) {
  if (o.max_fevals == 0) return "max_fevals must be positive";
  // The count is tested before the step checks, so a zero max_fevals is reported even when step0
  // is also out of range.
  return step_error(o.step0, o.grad_tol);
}

std::string_view option_error(const MultistartOptions& o) {
  if (o.n_starts == 0) return "n_starts must be positive";
  if (o.max_fevals_per_start == 0) return "max_fevals_per_start must be positive";
  if (o.n_replicates == 0) return "n_replicates must be positive";
  return step_error(o.step0, o.grad_tol);
}

std::string_view option_error(const Best1binOptions& o) {
  if (o.max_evals == 0) return "max_evals must be positive";
  if (o.population_size < 4) return "population_size must be at least 4";
  // Tested only after the population size passes: max_evals 20 with population 30 fails here.
  if (o.max_evals < o.population_size) return "max_evals must cover the initial population";
  if (!finite_non_negative(o.weight_min)) return "weight_min must be finite and non-negative";
  if (!finite_non_negative(o.weight_span)) return "weight_span must be finite and non-negative";
  // Written as a negated range so that NaN fails.
  if (!(std::isfinite(o.crossover_rate) && 0.0 <= o.crossover_rate && o.crossover_rate <= 1.0))
    return "crossover_rate must be in [0, 1]";
  return {};
}

std::string_view option_error(const GsaOptions& o) {
  if (o.max_evals == 0) return "max_evals must be positive";
  if (o.n_chains == 0) return "n_chains must be positive";
  if (!(std::isfinite(o.t_init) && o.t_init > 0.0)) return "t_init must be finite and positive";
  // Both ends are excluded, so q_v = 1 and q_v = 3 fail.
  if (!(std::isfinite(o.q_v) && 1.0 < o.q_v && o.q_v < 3.0)) return "q_v must lie in (1, 3)";
  // Any finite q_a passes, negative values included.
  if (!std::isfinite(o.q_a)) return "q_a must be finite";
  return {};
}

std::string_view option_error(const PollOptions& o) {
  if (o.max_evals == 0) return "max_evals must be positive";
  if (!finite_non_negative(o.radius_fraction))
    return "radius_fraction must be finite and non-negative";
  // points_per_level is not checked, since 0 asks for the driver's own count.
  if (o.n_levels == 0) return "n_levels must be positive";
  return {};
}

namespace {

// The maximum with 0, then the minimum with 1, NaN yielding the other (0): a NaN fraction would
// otherwise reach the objective as a NaN coordinate.
double clamp_unit(double u) {
  // Tested first because every comparison with NaN is false, so the two clamps below would pass a
  // NaN through.
  if (std::isnan(u)) return 0.0;
  if (u < 0.0) u = 0.0;
  if (u > 1.0) u = 1.0;
  return u;
}

}  // namespace

std::vector<double> to_unit_coordinates(std::span<const double> x, const orvek::Bounds& box) {
  std::vector<double> u(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    // Panics when x has more entries than the box has axes.
    orvek::ensure_index(j, box.dims);
    const double lo = box.low[j], hi = box.high[j];
    const double w = hi - lo;
    // Example: low -1e308 and high 1e308 give an infinite width; in halves, x = 0 maps to (0 +
    // 5e307) / 1e308 = 0.5.
    if (w > 0.0 && !std::isfinite(w) && std::isfinite(lo) && std::isfinite(hi)) {
      // Finite bounds further apart than the doubles reach: the same fraction, in halves.
      u[j] = clamp_unit((x[j] * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5));
      continue;
    }
    // A zero, negative, NaN or infinite width gives the middle fraction 0.5.
    u[j] = std::isfinite(w) && w > 0.0 ? clamp_unit((x[j] - box.low[j]) / w) : 0.5;
  }
  return u;
}

std::vector<double> clamp_unit_coordinates(std::span<const double> u) {
  std::vector<double> c(u.size());
  for (std::size_t j = 0; j < u.size(); ++j) c[j] = clamp_unit(u[j]);
  return c;
}

std::vector<double> from_unit_coordinates(std::span<const double> u, const orvek::Bounds& box) {
  std::vector<double> x(u.size());
  for (std::size_t j = 0; j < u.size(); ++j) {
    orvek::ensure_index(j, box.dims);
    const double w = box.high[j] - box.low[j];
    // The clamp puts any u outside [0, 1] on the box's faces.
    x[j] = orvek::scale_unit(clamp_unit(u[j]), box.low[j], box.high[j], w);
  }
  return x;
}

void ensure_ordered_box(const orvek::Bounds& box) {
  for (std::size_t k = 0; k < box.dims; ++k)
    orvek::ensure(!(box.low[k] > box.high[k]), "bounds require high >= low on every axis");
}

double euclidean_norm(std::span<const double> v) {
  double s = -0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

void LbfgsMemory::push(std::vector<double> s, std::vector<double> y) {
  const double sy = orvek::dot(s, y);
  if (!std::isfinite(sy)) return;
  // The pair must curve the right way by a margin relative to its lengths: with |s| = |y| = 1, s.y
  // must exceed 2^-49, about 1.8e-15. A rejected pair leaves gamma and the ring untouched.
  if (sy <= (euclidean_norm(s) * kCurvatureFloor) * euclidean_norm(y)) return;
  const double yy = orvek::dot(y, y);
  // Otherwise the previous gamma stays.
  if (std::isfinite(yy) && yy > 0.0) gamma_ = sy / yy;
  std::size_t slot;
  // When the ring is full, the oldest slot is overwritten and the next pair becomes the oldest:
  // with oldest_ = 3, the new pair goes to slot 3 and oldest_ becomes 4.
  if (count_ == kMemoryPairs) {
    slot = oldest_;
    oldest_ = (oldest_ + 1) % kMemoryPairs;
  } else {
    // When the ring is not full, the new pair takes the slot after the newest, counting on from
    // oldest_.
    slot = (oldest_ + count_) % kMemoryPairs;
    ++count_;
  }
  // s.y is positive past the checks, so rho is positive.
  ring_[slot] = CurvaturePair{std::move(s), std::move(y), 1.0 / sy};
}

void LbfgsMemory::clear(double gamma) {
  // Empties each slot's vectors but keeps the array itself.
  for (CurvaturePair& p : ring_) {
    p.s.clear();
    p.y.clear();
  }
  // Resetting oldest_ makes pair(0) refer to slot 0 again.
  oldest_ = 0;
  count_ = 0;
  gamma_ = gamma;
}

const CurvaturePair& LbfgsMemory::pair(std::size_t k) const {
  orvek::ensure_index(k, count_);
  // Index 0 is the oldest pair; the index wraps around the ring.
  return ring_[(oldest_ + k) % kMemoryPairs];
}

std::vector<double> projected_gradient(std::span<const double> x, std::span<const double> g,
                                       std::span<const double> low, std::span<const double> high) {
  ensure_same_length(x.size(), g.size());
  ensure_same_length(x.size(), low.size());
  ensure_same_length(x.size(), high.size());
  // Unblocked components pass through unchanged, NaN included, since every comparison with NaN is
  // false.
  std::vector<double> pg(g.begin(), g.end());
  for (std::size_t i = 0; i < pg.size(); ++i) {
    if ((x[i] <= low[i] && g[i] > 0.0) || (x[i] >= high[i] && g[i] < 0.0)) pg[i] = 0.0;
  }
  return pg;
}

void apply_active_bounds(std::span<double> d, std::span<const double> x, std::span<const double> low,
                         std::span<const double> high) {
  ensure_same_length(d.size(), x.size());
  ensure_same_length(d.size(), low.size());
  ensure_same_length(d.size(), high.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    // d points against the gradient, so the sign tests here are the reverse of
    // projected_gradient's.
    if ((x[i] <= low[i] && d[i] < 0.0) || (x[i] >= high[i] && d[i] > 0.0)) d[i] = 0.0;
  }
}

std::vector<double> active_descent_direction(const LbfgsMemory& memory, std::span<const double> x,
                                             std::span<const double> pg, std::span<const double> low,
                                             std::span<const double> high) {
  const std::size_t m = memory.size();
  std::vector<double> q(pg.begin(), pg.end());
  std::vector<double> alpha(m);
  // First loop, newest pair to oldest: alpha_k = rho_k s_k.q, then q -= alpha_k y_k.
  for (std::size_t k = m; k-- > 0;) {
    const CurvaturePair& p = memory.pair(k);
    alpha[k] = orvek::dot(p.s, q) * p.rho;
    orvek::axpy(-alpha[k], p.y, q);
  }
  // r names q, so the second loop works on the same storage.
  std::vector<double>& r = q;
  // Scaling by gamma applies the initial inverse-Hessian approximation gamma·I.
  for (double& e : r) e = memory.gamma() * e;
  // Second loop, oldest pair to newest: r += (alpha_k - beta_k) s_k.
  for (std::size_t k = 0; k < m; ++k) {
    const CurvaturePair& p = memory.pair(k);
    const double beta = orvek::dot(p.y, r) * p.rho;
    orvek::axpy(alpha[k] - beta, p.s, r);
  }
  std::vector<double> d(r.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = -r[i];
  apply_active_bounds(d, x, low, high);
  // A NaN product fails this test and falls back to steepest descent.
  if (orvek::dot(pg, d) < 0.0) return d;
  // The fallback is returned without a further test, so it is zero where every component is
  // blocked.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = -pg[i];
  apply_active_bounds(d, x, low, high);
  return d;
}

std::pair<double, double> initial_line_search_step(std::span<const double> d,
                                                   std::span<const double> low,
                                                   std::span<const double> high) {
  ensure_same_length(low.size(), high.size());
  const double nd = euclidean_norm(d);
  double diag2 = -0.0;
  for (std::size_t i = 0; i < low.size(); ++i) {
    const double w = high[i] - low[i];
    diag2 += w * w;
  }
  const double diag = std::sqrt(diag2);
  double t0 = 1.0;
  if (std::isfinite(nd) && std::isfinite(diag)) {
    // Example: a 3 by 4 box has diagonal 5, so for |d| = 50 the first trial step is t0 = 0.1.
    if (nd > diag) t0 = orvek::max_num(diag / nd, kTiny);
  } else if (orvek::all_finite(d) && orvek::all_finite(low) && orvek::all_finite(high)) {
    // A norm beyond the doubles: diag / |d| = 2 (m_w r_w) / (m_d r_d), each norm as its largest
    // entry m times the root sum of squares r of the entries over it (half widths for the box).
    const auto scaled = [](std::size_t n, auto&& entry) {
      double m = 0.0;
      for (std::size_t i = 0; i < n; ++i) m = orvek::max_num(m, std::fabs(entry(i)));
      double r2 = 0.0;
      // The m > 0 test guards the all-zero vector, whose r stays 0.
      for (std::size_t i = 0; i < n && m > 0.0; ++i) {
        const double q = entry(i) / m;
        r2 += q * q;
      }
      return std::pair<double, double>{m, std::sqrt(r2)};
    };
    const auto [m_d, r_d] = scaled(d.size(), [&](std::size_t i) { return d[i]; });
    const auto [m_w, r_w] =
        scaled(low.size(), [&](std::size_t i) { return high[i] * 0.5 - low[i] * 0.5; });
    const double ratio = 2.0 * ((m_w / m_d) * (r_w / r_d));
    // A ratio of 1 or more leaves t0 = 1.
    if (ratio < 1.0) t0 = orvek::max_num(ratio, kTiny);
  }
  // nd is returned as computed, infinite where it overflowed.
  return {t0, nd};
}

}  // namespace tamsel::methods::local_polish
