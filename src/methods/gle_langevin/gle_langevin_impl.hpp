// Template bodies of gle_langevin.hpp; include that header, not this one.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "gle.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::gle_langevin {

namespace detail {

// The best point of a run; it moves only where sampler::improves says so.
struct Best {
  // The best point so far. It starts as the start point and its value, so a run with no improving
  // step still reports the start.
  std::vector<double> x;
  double f;

  // Copies y only when sampler::improves accepts fy against the held value, so the caller's vector
  // may keep changing afterwards.
  void offer(std::span<const double> y, double fy) {
    if (!sampler::improves(fy, f)) return;
    x.assign(y.begin(), y.end());
    f = fy;
  }
};

// A probe gradient counts only with dim entries, every one finite.
inline bool usable_gradient(const std::vector<double>& g, std::size_t dim) {
  return g.size() == dim && orvek::all_finite(g);
}

// One extended-momentum trajectory inside a box with a diagonal scale.
class Dynamics {
 public:
  // Keeps a reference to the box and a view of the scale, not copies. Both must outlive the
  // object, as the run's local box and its scale argument do.
  Dynamics(const orvek::Bounds& box, std::span<const double> scale, double h)
      : box_(box), scale_(scale), h_(h) {}

  // p_j <- p_j - (g_j s_j)(h / 2); a one-entry gradient acts on every coordinate.
  void half_kick(std::vector<double>& p, const std::vector<double>& g) const {
    check_gradient_length(g.size(), p.size());
    const double half = h_ * 0.5;
    for (std::size_t j = 0; j < p.size(); ++j) {
      const double gj = g.size() == 1 ? g[0] : g[j];
      // With h = 0.1, s_j = 2 and g_j = 3, the kick lowers p_j by 3·2·0.05 = 0.3. Two half kicks
      // per step make one full kick.
      p[j] = p[j] - (gj * scale_[j]) * half;
    }
  }

  // x_j <- clamp(x_j + (p_j s_j) h); a NaN position becomes low_j. Momenta are left as they are.
  void drift(std::vector<double>& x, const std::vector<double>& p) const {
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double moved = x[j] + (p[j] * scale_[j]) * h_;
      // With low 0, high 1, x_j = 0.9, p_j = 2, s_j = 1 and h = 0.1, moved is 1.1 and x_j becomes
      // 1.
      x[j] = orvek::min_num(orvek::max_num(moved, box_.low[j]), box_.high[j]);
    }
  }

 private:
  const orvek::Bounds& box_;
  std::span<const double> scale_;
  double h_;
};

}  // namespace detail

// Runs epochs of velocity-Verlet steps on the physical momentum, each epoch at its own
// temperature, with a GLE thermostat step on the extended momentum after each step. Returns the
// best point seen. The count starts at n_preconditioner_grads plus one for the start and grows by
// one per step; the run stops as soon as the count reaches max_fevals.
template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult run_gle_langevin_scaled_sa(const F& f, const G& grad, std::uint64_t seed,
                                             std::uint64_t max_fevals, std::uint64_t n_epochs,
                                             double omega0, double dt,
                                             std::optional<std::vector<double>> x0,
                                             std::span<const double> scale,
                                             std::vector<double> preconditioner_diag,
                                             std::uint64_t n_preconditioner_grads) {
  const orvek::Bounds box = f.bounds();
  const std::size_t dim = box.dims;
  detail::check_engine(max_fevals, omega0, scale.size(), dim);

  orvek::Rng rng(seed);
  double h = detail::capped_step(omega0, dt);
  // The drift matrix depends only on omega0, so it is built once and shared by every epoch's
  // thermostat.
  const orvek::Matrix drift_matrix = orvek::gle::optimal_sampling_drift(omega0);

  std::vector<double> x = detail::start_point(box, x0);
  const double f0 = f.eval(x);
  detail::Best best{x, f0};
  const detail::EpochPlan plan = detail::plan_epochs(max_fevals, n_epochs, n_preconditioner_grads);
  // From here on g holds the gradient at x. Each step uses it for its first half kick and replaces
  // it after the drift.
  std::vector<double> g = grad.grad(x);
  // The floor comes after the cap from omega0 and dt; max_num gives kMinStep where h is NaN.
  h = orvek::max_num(h, detail::kMinStep);
  // The add saturates, so a huge probe count cannot wrap around below max_fevals.
  std::uint64_t count = orvek::sat_add(n_preconditioner_grads, 1);

  // Moves best.x and preconditioner_diag out, so it may be called only once. It reports h after
  // the floor.
  auto result = [&]() {
    return GleLangevinResult{std::move(best.x), best.f, count, omega0, h,
                             std::move(preconditioner_diag), n_preconditioner_grads};
  };
  // When the probes and the start have already spent the budget, the start point is returned
  // without any dynamics.
  if (count >= max_fevals) return result();

  // Built only once h is final, so the kicks and drifts use the floored step.
  const detail::Dynamics dynamics(box, scale, h);
  const double t0 = detail::first_temperature(f0);
  const std::size_t n_ext = drift_matrix.rows();
  std::vector<double> p(dim);
  // Each epoch builds a thermostat for its temperature and redraws the whole extended state from
  // its stationary law with covariance t_k times the identity, so no momentum carries over between
  // epochs.
  for (std::uint64_t k = 0; k < plan.epochs; ++k) {
    const double t_k = detail::epoch_temperature(t0, k, plan.epochs);
    const orvek::gle::GleThermostat thermostat =
        orvek::gle::GleThermostat::canonical(drift_matrix, h, t_k, 1.0);
    orvek::Matrix covariance = orvek::Matrix::identity(n_ext);
    for (double& v : covariance.data()) v *= t_k;
    // Row 0 of the state is the physical momentum, one column per coordinate; the other n_ext - 1
    // rows are touched only by the thermostat.
    orvek::Matrix state = thermostat.sample_stationary(covariance, dim, 1.0, rng);

    for (std::uint64_t s = 0; s < plan.steps_per_epoch; ++s) {
      // p is reloaded from row 0 each step because thermostat.step changed the state after the
      // previous step.
      const auto momentum = state.row(0);
      p.assign(momentum.begin(), momentum.end());
      dynamics.half_kick(p, g);
      dynamics.drift(x, p);
      // The new gradient is taken before the evaluation and the second half kick; it then also
      // serves the next step's first kick.
      g = grad.grad(x);
      const double fx = f.eval(x);
      best.offer(x, fx);
      dynamics.half_kick(p, g);
      // Writes the kicked momentum back so that the thermostat step acts on it.
      std::copy(p.begin(), p.end(), state.row(0).begin());
      thermostat.step(state, rng);
      count = orvek::sat_add(count, 1);
      // Checked after every step, so a run can end partway through an epoch.
      if (count >= max_fevals) return result();
    }
  }
  return result();
}

template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_sa(const F& f, const G& grad, std::uint64_t seed,
                                  std::uint64_t max_fevals, std::uint64_t n_epochs, double omega0,
                                  double dt, std::optional<std::vector<double>> x0) {
  const std::size_t dim = f.bounds().dims;
  // Unit scale, unit diagonal and zero probes: the plain run starts its count at one.
  const std::vector<double> scale(dim, 1.0);
  return run_gle_langevin_scaled_sa(f, grad, seed, max_fevals, n_epochs, omega0, dt, std::move(x0),
                                    scale, std::vector<double>(dim, 1.0), 0);
}

// Estimates omega0 as the square root of the smallest nonzero curvature along any axis at the box
// centre. Each curvature comes from a central difference of that axis's own gradient entry. For
// example, curvatures 4 and 100 on two axes give 2.
template <orvek::Objective F, orvek::Gradient G>
double estimate_gle_omega0(const F& f, const G& grad) {
  const orvek::Bounds& box = f.bounds();
  const std::size_t dim = box.dims;
  if (dim == 0) return detail::kFallbackOmega;
  std::vector<double> centre(dim);
  for (std::size_t j = 0; j < dim; ++j) centre[j] = orvek::midpoint(box.low[j], box.high[j]);
  // cbrt(2^-52), about 6.06e-6, is the relative central-difference step; on an axis of width 2 the
  // step is about 1.2e-5 unless kMinProbeStep is larger.
  const double e3 = std::cbrt(0x1.0p-52);

  std::vector<double> collected;
  for (std::size_t i = 0; i < dim; ++i) {
    const double w = box.high[i] - box.low[i];
    if (!(std::isfinite(w) && w > 0.0)) continue;
    const double h = orvek::max_num(w * e3, detail::kMinProbeStep);
    std::vector<double> xp = centre, xm = centre;
    // The probes are clipped to the box, so d below can be shorter than 2h; the quotient uses the
    // span actually taken.
    xp[i] = orvek::min_num(centre[i] + h, box.high[i]);
    xm[i] = orvek::max_num(centre[i] - h, box.low[i]);
    const double d = xp[i] - xm[i];
    // An axis whose clipped span is too small or not finite is skipped rather than divided by.
    if (!(std::isfinite(d) && d > detail::kMinProbeStep)) continue;
    const std::vector<double> gp = grad.grad(xp);
    const std::vector<double> gm = grad.grad(xm);
    if (!detail::usable_gradient(gp, dim) || !detail::usable_gradient(gm, dim)) continue;
    const double k = (gp[i] - gm[i]) / d;
    if (!std::isfinite(k) || k == 0.0) continue;
    collected.push_back(std::sqrt(std::fabs(k)));
  }
  if (collected.empty()) return box_diagonal_frequency(box);
  return *std::min_element(collected.begin(), collected.end());
}

template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_adaptive_sa(const F& f, const G& grad, std::uint64_t seed,
                                           std::uint64_t max_fevals, std::uint64_t n_epochs,
                                           double dt, std::optional<std::vector<double>> x0) {
  const double omega0 = estimate_gle_omega0(f, grad);
  return gle_langevin_sa(f, grad, seed, max_fevals, n_epochs, omega0, dt, std::move(x0));
}

namespace detail {

// Probes j = 0 .. n_probes - 1 at the box centre with step eps, then the preconditioner.
template <orvek::Gradient G>
Preconditioner hutchinson_preconditioner(const orvek::Bounds& box, const G& grad,
                                         std::uint64_t seed, std::uint64_t n_probes,
                                         std::uint64_t max_fevals) {
  // Sums v_k·(H v)_k over the probes, with H v taken from a central difference of the gradient at
  // centre ± eps·v. The sums, the usable count and the spent count go to
  // preconditioner_from_probes.
  const std::size_t dim = box.dims;
  if (n_probes == 0) return unit_preconditioner(box);
  std::vector<double> centre(dim);
  double w_min = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < dim; ++k) {
    centre[k] = orvek::midpoint(box.low[k], box.high[k]);
    const double w = box.high[k] - box.low[k];
    if (std::isfinite(w) && w > 0.0 && w < w_min) w_min = w;
  }
  // With no axis of finite positive width no step can be sized, so the unit preconditioner is
  // used.
  if (!std::isfinite(w_min)) return unit_preconditioner(box);
  // The step is sized from the narrowest axis so that it fits every axis; factor is 1/(2 eps), the
  // central-difference divisor.
  const double eps = orvek::max_num(w_min * std::cbrt(0x1.0p-52), kMinProbeStep);
  const double factor = 0.5 / eps;

  std::vector<double> acc(dim, 0.0), v(dim), step(dim), xp(dim), xm(dim);
  std::uint64_t n_ok = 0, n_spent = 0;
  for (std::uint64_t j = 0; j < n_probes; ++j) {
    for (std::size_t k = 0; k < dim; ++k) {
      v[k] = probe_sign(seed, j, k);
      step[k] = eps * v[k];
    }
    for (std::size_t k = 0; k < dim; ++k) xp[k] = centre[k] + step[k];
    xp = box.clip(xp);
    for (std::size_t k = 0; k < dim; ++k) xm[k] = centre[k] - step[k];
    xm = box.clip(xm);
    const std::vector<double> gp = grad.grad(xp);
    const std::vector<double> gm = grad.grad(xm);
    // Every probe spends two gradients, usable or not; n_ok counts only the probes that reached
    // acc.
    n_spent = orvek::sat_add(n_spent, 2);
    if (!usable_gradient(gp, dim) || !usable_gradient(gm, dim)) continue;
    for (std::size_t k = 0; k < dim; ++k) acc[k] = acc[k] + v[k] * ((gp[k] - gm[k]) * factor);
    ++n_ok;
  }
  return preconditioner_from_probes(box, acc, n_ok, n_spent, max_fevals);
}

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult run(const F& f, const G& grad, GleRun kind, GleOptions o) {
  // An explicit omega0 takes precedence over kind: either kind then runs the plain unit-scale
  // dynamics with it.
  if (o.omega0)
    return gle_langevin_sa(f, grad, o.seed, o.max_fevals, o.n_epochs, *o.omega0, o.dt,
                           std::move(o.x0));
  if (kind == GleRun::kPlain)
    return gle_langevin_adaptive_sa(f, grad, o.seed, o.max_fevals, o.n_epochs, o.dt,
                                    std::move(o.x0));
  return gle_langevin_preconditioned_sa(f, grad, o.seed, o.max_fevals, o.n_epochs, o.dt,
                                        std::move(o.x0), o.preconditioner_probes);
}

template <orvek::Objective F, orvek::Gradient G>
GleLangevinResult gle_langevin_preconditioned_sa(const F& f, const G& grad, std::uint64_t seed,
                                                 std::uint64_t max_fevals, std::uint64_t n_epochs,
                                                 double dt, std::optional<std::vector<double>> x0,
                                                 std::optional<std::uint64_t> preconditioner_probes) {
  const orvek::Bounds& box = f.bounds();
  const std::uint64_t n_probes = detail::probe_count(max_fevals, box.dims, preconditioner_probes);
  // The probes use the same seed as the run's own generator.
  detail::Preconditioner pre = detail::hutchinson_preconditioner(box, grad, seed, n_probes, max_fevals);
  // The probes' omega0, scale and reported diagonal go into the scaled run, and n_pre makes its
  // count start after the probes.
  return run_gle_langevin_scaled_sa(f, grad, seed, max_fevals, n_epochs, pre.omega0, dt,
                                    std::move(x0), pre.scale, std::move(pre.reported), pre.n_pre);
}

}  // namespace tamsel::methods::gle_langevin
