// Template bodies of the local polish drivers; included by local_polish.hpp only.
#pragma once

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/accept.hpp"
#include "engine/cool.hpp"
#include "engine/movekernel.hpp"
#include "pointset.hpp"

namespace tamsel::methods::local_polish {
namespace detail {

// Serves as the fill value for missing batch rows and as the starting current and best value, so
// any finite value compares below it.
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The one place each driver counts its objective calls.
template <orvek::Objective F>
class CountedObjective {
 public:
  // Holds a reference to the objective, so the objective must outlive this wrapper; each instance
  // starts counting from zero.
  explicit CountedObjective(const F& f) : f_(f) {}
  // Every call is counted, including calls that return NaN or an infinity, so count() is the
  // number of evaluations spent through this wrapper.
  double operator()(std::span<const double> x) {
    ++n_;
    return f_.eval(x);
  }
  std::size_t count() const { return n_; }

 private:
  const F& f_;
  std::size_t n_ = 0;
};

// |a_i - b_i| <= 2^-52 on every coordinate (a NaN difference fails).
inline bool within_tiny(std::span<const double> a, std::span<const double> b) {
  // Only a's length drives the loop, so b must have at least as many entries; empty spans compare
  // as equal.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= kTiny)) return false;
  return true;
}

// One value per design row: a longer answer is cut to the design, a shorter one leaves the
// missing rows at +inf.
inline std::vector<double> fit_batch(std::vector<double> values, std::size_t rows) {
  // Example: three values for five rows give [v0, v1, v2, +inf, +inf], and seven values for five
  // rows drop the last two; rank_finite then skips the +inf rows.
  values.resize(rows, kInf);
  return values;
}

// The polish's per-run record of one start's outcome, appended to a multistart result; the best
// moves only to a finite value strictly below it.
inline void record_polish(QmcPolishResult& out, PolishResult&& r) {
  // The three per-start vectors grow together, so entry j in each describes the same polish.
  out.polished_values.push_back(r.best_val);
  out.polished_projected_grad_norms.push_back(r.projected_grad_norm);
  out.polished_stationary.push_back(r.projected_stationary);
  // Counts from every polished start are added to the counts the driver has already recorded for
  // its design evaluations.
  out.n_evals = orvek::sat_add(out.n_evals, r.n_evals);
  out.n_grads = orvek::sat_add(out.n_grads, r.n_grads);
  out.n_polished += 1;
  // A NaN or infinite polished value never becomes the best, and a tie keeps the earlier best.
  if (std::isfinite(r.best_val) && r.best_val < out.best_val) {
    out.best_pos = std::move(r.best_pos);
    out.best_val = r.best_val;
  }
}

// Rows of the finite values, ascending in IEEE total order; the sort is stable, so equal values
// keep row order (and -0.0 ranks before +0.0).
inline std::vector<std::size_t> rank_finite(const std::vector<double>& values) {
  std::vector<std::size_t> rows;
  std::vector<double> finite;
  // Example: values [3, NaN, 1, +inf, 1] keep rows [0, 2, 4] with finite values [3, 1, 1].
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) {
      rows.push_back(i);
      finite.push_back(values[i]);
    }
  }
  const std::vector<std::size_t> order = orvek::argsort_total(finite);
  std::vector<std::size_t> ranked(order.size());
  // Maps positions in the compacted finite list back to rows; in the example the order [1, 2, 0]
  // becomes ranked rows [2, 4, 0].
  for (std::size_t j = 0; j < order.size(); ++j) ranked[j] = rows[order[j]];
  return ranked;
}

// Polishes the first top_k ranked rows (every one when top_k = 0), in rank order.
template <orvek::Objective F, orvek::Gradient G>
void polish_ranked(const F& objective, const G& gradient, const orvek::Matrix& starts,
                   const std::vector<std::size_t>& ranked, std::uint64_t max_fevals, double step0,
                   double grad_tol, std::uint64_t top_k, QmcPolishResult& out) {
  // Example: with three ranked rows, top_k = 0 or top_k = 5 polishes all three, and top_k = 2
  // polishes ranked[0] and ranked[1].
  const std::size_t k = top_k == 0 ? ranked.size() : std::min<std::uint64_t>(top_k, ranked.size());
  // Capacity is reserved on top of the current size because the shifted driver appends one
  // replicate after another to the same result.
  out.polished_values.reserve(out.polished_values.size() + k);
  out.polished_projected_grad_norms.reserve(out.polished_projected_grad_norms.size() + k);
  out.polished_stationary.reserve(out.polished_stationary.size() + k);
  for (std::size_t j = 0; j < k; ++j) {
    // Each start gets its own max_fevals budget; projected_gradient_polish checks its arguments on
    // each call, so a bad step0 or grad_tol fails at the first polish.
    record_polish(out, projected_gradient_polish(objective, gradient, starts.row(ranked[j]),
                                                 max_fevals, step0, grad_tol));
  }
}

// One run of the projected-gradient polish. Each iteration takes one gradient and ends in an
// accepted step, a restart, or the end of the run.
template <orvek::Objective F, orvek::Gradient G>
class PolishRun {
 public:
  // memory_ and scale_ both start from step0; each restart shrinks scale_ and reseeds the memory
  // with it. box_ refers to the objective's bounds, which must outlive the run.
  PolishRun(const F& objective, const G& gradient, std::uint64_t max_fevals, double step0,
            double grad_tol)
      : gradient_(gradient),
        box_(objective.bounds()),
        eval_(objective),
        max_fevals_(max_fevals),
        step0_(step0),
        grad_tol_(grad_tol),
        memory_(step0),
        scale_(step0) {}

  PolishResult run(std::span<const double> x0) {
    // The start is clipped into the box before its single evaluation, so every evaluated point
    // lies inside the bounds.
    x_ = box_.clip(x0);
    const double f0 = eval_(x_);
    set_current(f0);
    // The best starts at the clipped start with its raw value, NaN included; accept() replaces a
    // NaN best with the first accepted trial.
    best_ = x_;
    f_best_ = f0;
    // The budget is tested before each iteration, and line_search also stops once an evaluation
    // spends it, so evaluations never exceed max_fevals. Gradient calls are not charged against
    // this budget.
    while (!budget_spent() && iterate()) {
    }
    return finish();
  }

 private:
  // Only objective evaluations count here; gradient calls are tallied separately in n_grads_.
  bool budget_spent() const { return eval_.count() >= max_fevals_; }

  std::vector<double> grad(std::span<const double> x) {
    ++n_grads_;
    return gradient_.grad(x);
  }

  // A gradient of the wrong length or with any non-finite entry ends the run in iterate and leaves
  // pg_norm_ at +inf in finish.
  bool usable(const std::vector<double>& g, std::size_t n) const {
    return g.size() == n && orvek::all_finite(g);
  }

  // A current value of NaN is +inf to the acceptance test, so the first finite trial leaves it.
  void set_current(double v) { f_ = std::isnan(v) ? kInf : v; }

  // Returns whether the run goes on.
  bool iterate() {
    const std::vector<double> g = grad(x_);
    if (!usable(g, x_.size())) return false;
    // The gradient is projected against the box at x_, and its norm is the stationarity measure
    // compared with grad_tol.
    std::vector<double> pg = projected_gradient(x_, g, box_.low, box_.high);
    pg_norm_ = euclidean_norm(pg);
    if (pg_norm_ <= grad_tol_) {
      // Convergence at x_ clears closing_, so finish keeps this norm rather than taking another
      // gradient.
      closing_ = false;
      return false;
    }
    // The curvature pair is formed here rather than in accept because y needs the projected
    // gradient at the new point: s = x_new − x_old and y = pg_new − pg_old.
    if (pending_) {
      std::vector<double> s(x_.size()), y(x_.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = x_[i] - pending_->first[i];
        y[i] = pg[i] - pending_->second[i];
      }
      memory_.push(std::move(s), std::move(y));
      pending_.reset();
    }
    // The search direction comes from the stored pairs through active_descent_direction, given the
    // box bounds at x_.
    std::vector<double> d = active_descent_direction(memory_, x_, pg, box_.low, box_.high);
    bool retry = false;
    for (;;) {
      const double slope = orvek::dot(pg, d);
      // Descent needs pg·d to be finite and negative; otherwise no step along d can satisfy the
      // Armijo test, so the run restarts.
      if (!(std::isfinite(slope) && slope < 0.0)) return restart();
      if (std::optional<Trial> t = line_search(d, slope)) {
        // pg is handed to accept so the next iteration can build its curvature pair from it.
        accept(std::move(*t), std::move(pg));
        return true;
      }
      // A second failure, already on the steepest-descent fallback, restarts from the best point.
      if (retry) return restart();
      // The fallback is −pg with apply_active_bounds applied at x_; if it equals d within kTiny on
      // every coordinate, a retry would repeat the failed search, so the run restarts instead.
      std::vector<double> d2(pg.size());
      for (std::size_t i = 0; i < d2.size(); ++i) d2[i] = -pg[i];
      apply_active_bounds(d2, x_, box_.low, box_.high);
      if (within_tiny(d2, d)) return restart();
      // The stale pairs are dropped and the memory is reseeded with step0_, not with the restart
      // scale.
      memory_.clear(step0_);
      d = std::move(d2);
      retry = true;
    }
  }

  // A clipped point accepted by the line search, with its finite value.
  struct Trial {
    std::vector<double> x;
    double f;
  };

  // Armijo backtracking along d with quadratic interpolation, at most dims + 27 trials.
  std::optional<Trial> line_search(const std::vector<double>& d, double slope) {
    // Only the first element of the pair is used as the initial step. An exhausted budget or an
    // initial step at or below kTiny fails without evaluating.
    double t = initial_line_search_step(d, box_.low, box_.high).first;
    if (budget_spent() || t <= kTiny) return std::nullopt;
    // Example: with three dimensions at most 30 trials run, because count starts at 1 and the
    // search stops when count reaches 30.
    const std::uint64_t limit = orvek::sat_add(x_.size(), 27);
    std::vector<double> trial(x_.size());
    for (std::uint64_t count = 1;; ++count) {
      for (std::size_t i = 0; i < trial.size(); ++i) trial[i] = x_[i] + t * d[i];
      // Clipping after the step means a long step lands on the box faces instead of leaving the
      // box.
      trial = box_.clip(trial);
      bool evaluated = false;
      // If clipping collapses the trial onto x_, for example when d points only into active
      // bounds, the step is halved without spending an evaluation.
      if (within_tiny(trial, x_)) {
        t = 0.5 * t;
      } else {
        const double ft = eval_(trial);
        evaluated = true;
        if (!std::isfinite(ft)) {
          t = 0.5 * t;
        } else if (ft <= f_ + (t * 0.0001) * slope) {
          return Trial{std::move(trial), ft};
        } else {
          // The quadratic through f_, slope and ft has curvature term denom and minimiser q =
          // −slope·t²/(2·denom), clamped to [0.1t, 0.5t]. Example: f_ = 10, slope = −4, t = 1, ft
          // = 12 gives denom = 6, q ≈ 0.333, new t ≈ 0.333.
          const double denom = (ft - f_) - slope * t;
          if (denom > 0.0 && std::isfinite(denom)) {
            const double q = ((-0.5 * slope) * t) * t / denom;
            t = orvek::min_num(0.5 * t, orvek::max_num(0.1 * t, q));
          } else {
            t = 0.5 * t;
          }
        }
      }
      // Skipped trials also count toward the limit; the search stops once an evaluation has spent
      // the budget, once t has shrunk to kTiny or below, or once count reaches the limit.
      if ((evaluated && budget_spent()) || t <= kTiny || count >= limit) return std::nullopt;
    }
  }

  void accept(Trial&& t, std::vector<double>&& pg) {
    // The old point and its projected gradient are kept as the pending pair for the next
    // iteration. closing_ is set so that finish takes a gradient at the best point unless a later
    // convergence or restart clears it.
    pending_.emplace(std::move(x_), std::move(pg));
    x_ = std::move(t.x);
    set_current(t.f);
    // t.f is always finite here; a NaN best, which can only come from the start, gives way to it.
    if (t.f < f_best_ || std::isnan(f_best_)) {
      best_ = x_;
      f_best_ = t.f;
    }
    closing_ = true;
  }

  // Returns whether the run goes on. A restart scale that is not finite (an infinite step0) or a
  // threshold that is NaN ends the run, since such restarts would repeat without evaluating.
  bool restart() {
    // Example: with step0 = 1, successive restarts use scales 0.01, 1e-4 and 1e-6, and so on,
    // until the scale falls below a threshold that grows with the norm of the best point.
    scale_ = 0.01 * scale_;
    const double threshold = (euclidean_norm(best_) + 1.0) * kRestartFloor;
    if (!std::isfinite(scale_) || !(threshold <= scale_)) {
      closing_ = false;
      return false;
    }
    memory_.clear(scale_);
    x_ = best_;
    // A NaN best value becomes +inf as the current value, so the next line search accepts any
    // finite trial.
    set_current(f_best_);
    closing_ = false;
    return true;
  }

  PolishResult finish() {
    if (closing_) {
      // This extra gradient call is counted in n_grads; an unusable gradient or a non-finite norm
      // leaves pg_norm_ at +inf, so the result is not stationary.
      const std::vector<double> gc = grad(best_);
      pg_norm_ = kInf;
      if (usable(gc, best_.size())) {
        const double n = euclidean_norm(projected_gradient(best_, gc, box_.low, box_.high));
        if (std::isfinite(n)) pg_norm_ = n;
      }
    }
    PolishResult r;
    r.best_pos = std::move(best_);
    r.best_val = f_best_;
    r.n_evals = eval_.count();
    r.n_grads = n_grads_;
    r.projected_grad_norm = pg_norm_;
    // Stationary only when the reported norm is finite and within grad_tol.
    r.projected_stationary = std::isfinite(pg_norm_) && pg_norm_ <= grad_tol_;
    return r;
  }

  const G& gradient_;
  const orvek::Bounds& box_;
  CountedObjective<F> eval_;
  std::size_t n_grads_ = 0;
  std::uint64_t max_fevals_;
  double step0_;
  double grad_tol_;

  LbfgsMemory memory_;
  double scale_;  // the restart scale
  std::vector<double> x_;
  double f_ = kInf;  // current value, NaN read as +inf
  std::vector<double> best_;
  double f_best_ = kInf;
  double pg_norm_ = kInf;
  bool closing_ = true;  // whether the run ends with a gradient at the best point
  std::optional<std::pair<std::vector<double>, std::vector<double>>> pending_;  // (x, pg) before
                                                                                // the last step
};

// Trust-region poll state: the centre, the incumbent and the evaluation count.
template <orvek::Objective F>
class PollRun {
 public:
  PollRun(const F& objective, std::uint64_t max_evals)
      : box_(objective.bounds()), eval_(objective), max_evals_(max_evals) {}

  QmcPolishResult run(const std::vector<double>& center, std::uint64_t seed, double radius_fraction,
                      std::uint64_t n_levels, std::uint64_t points_per_level) {
    // Zero levels is treated as one level.
    const std::uint64_t levels = n_levels == 0 ? 1 : n_levels;
    const std::uint64_t dims = box_.dims;
    double r0 = radius_fraction;
    // A radius_fraction of zero selects 1/(2·d²) of each axis width; example: three dimensions
    // give r0 = 1/18.
    if (!(radius_fraction > 0.0)) {
      const std::uint64_t d2 = dims * dims;  // wraps, as a count of axis pairs would
      r0 = 1.0 / (2.0 * static_cast<double>(d2 == 0 ? 1 : d2));
    }
    // Without a per-level size, the budget left after the centre's evaluation is split with
    // rounding up, and never below one. Example: max_evals 100 over 4 levels gives 99 left, 24
    // remainder 3, so 25 per level.
    std::uint64_t allowance = points_per_level;
    if (allowance == 0) {
      const std::uint64_t rest = max_evals_ - 1;
      allowance = rest / levels + (rest % levels != 0 ? 1 : 0);
      if (allowance == 0) allowance = 1;
    }

    c_ = box_.clip(center);
    best_ = c_;
    // The centre is evaluated first; with max_evals = 1 the level loop never runs.
    best_val_ = eval_(c_);
    for (std::uint64_t l = 0; l < levels && !spent(); ++l) {
      // The radius doubles at each level. Example: r0 = 1/18 on an axis of width 9 gives radii
      // 0.5, 1 and 2 for levels 0, 1 and 2; a negative width gives radius 0.
      const double s = std::pow(2.0, static_cast<double>(l)) * r0;
      std::vector<double> r(dims);
      for (std::size_t k = 0; k < dims; ++k) r[k] = orvek::max_num((box_.high[k] - box_.low[k]) * s, 0.0);
      // This cannot wrap, because the loop runs only while the count is below max_evals.
      const std::uint64_t room = max_evals_ - eval_.count();
      const std::uint64_t f = room < allowance ? room : allowance;
      improved_ = false;
      // A false return means the budget is gone, so the box phase is skipped.
      if (!coordinate_phase(r, f)) break;
      box_phase(r, f, seed, l);
      // The box phase leaves the centre in place, so the next level re-centres on whatever
      // improved during this one.
      if (improved_) c_ = best_;
    }

    QmcPolishResult out;
    out.best_pos = std::move(best_);
    out.best_val = best_val_;
    out.n_evals = eval_.count();
    // n_starts reports the number of evaluations spent.
    out.n_starts = eval_.count();
    return out;
  }

 private:
  bool spent() const { return eval_.count() >= max_evals_; }

  // Strictly lower finite values improve; a NaN incumbent gives way to any finite value.
  bool offer(const std::vector<double>& x, double v) {
    // Both phases call offer, so improved_ records any improvement made during the current level.
    if (std::isfinite(v) && (v < best_val_ || std::isnan(best_val_))) {
      best_ = x;
      best_val_ = v;
      improved_ = true;
      return true;
    }
    return false;
  }

  // Signed radical-inverse offsets along each axis; the centre follows every improvement at
  // once. Returns false when the budget ran out (the poll then ends).
  bool coordinate_phase(const std::vector<double>& r, std::uint64_t f) {
    const std::size_t dims = c_.size();
    if (dims == 0) return true;
    // Example: f = 25 over three axes gives 8 offsets per axis. When f < dims each axis still gets
    // one, and spent() bounds the total.
    const std::uint64_t per_axis = f / dims == 0 ? 1 : f / dims;
    for (std::size_t k = 0; k < dims && !spent(); ++k) {
      for (std::uint64_t h = 1; h <= per_axis; ++h) {
        // The base-2 radical inverse gives h = 1 → 0.5 → u = 0, which is skipped unevaluated, then
        // h = 2 → u = −0.5, h = 3 → u = 0.5, h = 4 → u = −0.75, alternating sides at finer
        // offsets.
        const double u = 2.0 * orvek::pointset::radical_inverse(h, 2) - 1.0;
        if (std::fabs(u) <= kTiny) continue;
        std::vector<double> t = c_;
        t[k] = t[k] + u * r[k];
        t = box_.clip(t);
        const double v = eval_(t);
        // The centre moves at once, so later offsets, on this axis and on later axes, start from
        // the improved point.
        if (offer(t, v)) c_ = t;
        if (spent()) return false;
      }
    }
    return true;
  }

  // Shifted Halton points of the local box around the centre, each with its reflection through
  // the centre; the centre stays put within the phase.
  void box_phase(const std::vector<double>& r, std::uint64_t f, std::uint64_t seed, std::uint64_t l) {
    const std::size_t dims = c_.size();
    std::vector<double> lower(dims), upper(dims);
    for (std::size_t k = 0; k < dims; ++k) {
      // The local box is the centre ± r intersected with the global box.
      lower[k] = orvek::max_num(c_[k] - r[k], box_.low[k]);
      upper[k] = orvek::min_num(c_[k] + r[k], box_.high[k]);
    }
    const orvek::Bounds local(std::move(lower), std::move(upper), box_.slack);
    // Example: f = 25 with three dimensions gives 3 chunks of up to 9 points. Each chunk has its
    // own seed, base + j, so levels with the same chunk count use distinct seeds.
    const std::uint64_t chunks = std::max<std::uint64_t>(std::min<std::uint64_t>(f, dims), 1);
    const std::uint64_t size = std::max<std::uint64_t>(f / chunks + (f % chunks != 0 ? 1 : 0), 1);
    const std::uint64_t base = seed + l * chunks;
    std::uint64_t done = 0;
    std::vector<double> mirror(dims);
    for (std::uint64_t j = 0; j < chunks; ++j) {
      if (spent() || done >= f) return;
      const std::uint64_t s = base + j;
      const std::uint64_t m = std::min(size, f - done);
      // Each point costs two evaluations, so rows the budget cannot reach are never generated.
      const std::uint64_t room = max_evals_ - eval_.count();
      // Example: with 7 evaluations left, at most 4 rows are generated; the last row's mirror is
      // then cut off by spent().
      const std::uint64_t rows = std::min(m, room / 2 + room % 2);
      // A design that cannot be addressed is an allocation failure, never a wrapped size.
      orvek::checked_elements(rows, dims);
      const orvek::Matrix pts =
          orvek::pointset::shifted_low_discrepancy_points(local, rows, orvek::halton_skip(s), s);
      for (std::size_t i = 0; i < rows; ++i) {
        const std::span<const double> p = pts.row(i);
        std::vector<double> x = box_.clip(p);
        offer(x, eval_(x));
        if (spent()) return;
        // The reflection uses the unclipped point and the centre fixed for this phase, then is
        // clipped like the point itself.
        for (std::size_t k = 0; k < dims; ++k) mirror[k] = 2.0 * c_[k] - p[k];
        x = box_.clip(mirror);
        offer(x, eval_(x));
        if (spent()) return;
      }
      // done counts points, each costing two evaluations, so f acts as a point allowance here, and
      // spent() bounds the evaluations.
      done += m;
    }
  }

  const orvek::Bounds& box_;
  CountedObjective<F> eval_;
  std::uint64_t max_evals_;
  std::vector<double> c_;
  std::vector<double> best_;
  double best_val_ = kInf;
  bool improved_ = false;
};

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
PolishResult projected_gradient_polish(const F& objective, const G& gradient,
                                       std::span<const double> x0, std::uint64_t max_fevals,
                                       double step0, double grad_tol) {
  // A positive budget guarantees room for the start's evaluation.
  orvek::ensure(max_fevals > 0, "max_fevals must be positive");
  orvek::ensure(step0 > 0.0, "step0 must be positive");
  orvek::ensure(grad_tol >= 0.0, "grad_tol must be non-negative");
  orvek::ensure_eq(x0.size(), objective.bounds().dims, "x0 dimension must match objective bounds");
  return detail::PolishRun<F, G>(objective, gradient, max_fevals, step0, grad_tol).run(x0);
}

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                              std::uint64_t n_starts,
                                              std::uint64_t max_fevals_per_start,
                                              std::uint64_t seed, double step0, double grad_tol,
                                              std::uint64_t top_k) {
  orvek::ensure(n_starts > 0, "n_starts must be positive");
  orvek::ensure(max_fevals_per_start > 0, "max_fevals_per_start must be positive");
  const orvek::Bounds& box = objective.bounds();
  // The n_starts × dims design size is checked before the design is generated.
  orvek::checked_elements(n_starts, box.dims);
  orvek::Matrix starts =
      orvek::pointset::boundary_anchored_low_discrepancy_points(box, n_starts, orvek::halton_skip(seed));
  // Design rows are clipped in place so that both the batch evaluation and the polish starts lie
  // inside the box.
  for (std::size_t i = 0; i < starts.rows(); ++i) {
    const std::vector<double> x = box.clip(starts.row(i));
    std::copy(x.begin(), x.end(), starts.row(i).begin());
  }
  // These batch evaluations are charged to n_evals separately from each start's own polish budget.
  const std::vector<double> values = detail::fit_batch(orvek::eval_batch(objective, starts), n_starts);

  const std::vector<std::size_t> ranked = detail::rank_finite(values);

  QmcPolishResult out;
  out.n_evals = n_starts;
  out.n_starts = n_starts;
  // The best-ranked start is the first best; its own polish replaces it only with a strictly
  // lower value.
  const std::size_t first = ranked.empty() ? 0 : ranked.front();
  // With no finite row, best_pos falls back to row 0 and best_val keeps its default.
  out.best_pos.assign(starts.row(first).begin(), starts.row(first).end());
  if (!ranked.empty()) out.best_val = values[first];
  detail::polish_ranked(objective, gradient, starts, ranked, max_fevals_per_start, step0, grad_tol,
                        top_k, out);
  return out;
}

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult shifted_qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                                      std::uint64_t n_starts,
                                                      std::uint64_t max_fevals_per_start,
                                                      std::uint64_t seed, std::uint64_t n_replicates,
                                                      double step0, double grad_tol,
                                                      std::uint64_t top_k) {
  orvek::ensure(n_starts > 0, "n_starts must be positive");
  orvek::ensure(max_fevals_per_start > 0, "max_fevals_per_start must be positive");
  orvek::ensure(n_replicates > 0, "n_replicates must be positive");
  const orvek::Bounds& box = objective.bounds();
  orvek::checked_elements(n_starts, box.dims);

  QmcPolishResult out;
  out.best_pos = box.low;
  // Reports the total number of design points over all replicates.
  out.n_starts = orvek::sat_mul(n_replicates, n_starts);
  for (std::uint64_t rep = 0; rep < n_replicates; ++rep) {
    // Each replicate's seed serves both as its Halton skip and as its shift, so replicates draw
    // different designs.
    const std::uint64_t s = seed + rep;
    orvek::Matrix starts =
        orvek::pointset::shifted_low_discrepancy_points(box, n_starts, orvek::halton_skip(s), s);
    out.n_evals = orvek::sat_add(out.n_evals, n_starts);
    std::vector<double> values(starts.rows());
    for (std::size_t i = 0; i < starts.rows(); ++i) {
      const std::vector<double> x = box.clip(starts.row(i));
      std::copy(x.begin(), x.end(), starts.row(i).begin());
      // Design evaluations call the objective directly and are charged as n_starts per replicate;
      // any strictly lower finite value becomes the best before any polish runs.
      values[i] = objective.eval(x);
      if (std::isfinite(values[i]) && values[i] < out.best_val) {
        out.best_val = values[i];
        out.best_pos = x;
      }
    }
    // top_k applies within each replicate, so up to top_k starts are polished per replicate.
    detail::polish_ranked(objective, gradient, starts, detail::rank_finite(values),
                          max_fevals_per_start, step0, grad_tol, top_k, out);
  }
  return out;
}

template <orvek::Objective F>
QmcPolishResult qmc_best1bin_scout(const F& objective, std::uint64_t max_evals, std::uint64_t seed,
                                   std::uint64_t population_size, double weight_min,
                                   double weight_span, double crossover_rate) {
  using orvek::ensure;
  ensure(max_evals > 0, "max_evals must be positive");
  // Four members leave at least three candidates besides the target, enough for two distinct
  // donors.
  ensure(population_size >= 4, "population_size must be at least 4");
  // The initial population is always evaluated in full within the budget.
  ensure(max_evals >= population_size, "max_evals must cover the initial population");
  ensure(std::isfinite(weight_min) && weight_min >= 0.0, "weight_min must be finite and non-negative");
  ensure(std::isfinite(weight_span) && weight_span >= 0.0,
         "weight_span must be finite and non-negative");
  ensure(crossover_rate >= 0.0 && crossover_rate <= 1.0, "crossover_rate must be in [0, 1]");
  const orvek::Bounds& box = objective.bounds();
  const std::size_t dims = box.dims;
  ensure(dims > 0, "objective dimension must be positive");

  orvek::Rng rng(seed);
  const std::size_t np = population_size;
  orvek::checked_elements(np, dims);
  orvek::Matrix pop =
      orvek::pointset::shifted_low_discrepancy_points(box, np, orvek::halton_skip(seed), seed);
  for (std::size_t i = 0; i < np; ++i) {
    const std::vector<double> x = box.clip(pop.row(i));
    std::copy(x.begin(), x.end(), pop.row(i).begin());
  }

  detail::CountedObjective<F> eval(objective);
  QmcPolishResult out;
  // best_pos starts at row 0 so it has dims entries for mutation even when every initial value is
  // non-finite.
  out.best_pos.assign(pop.row(0).begin(), pop.row(0).end());
  std::vector<double> values(np);
  for (std::size_t i = 0; i < np; ++i) {
    values[i] = eval(pop.row(i));
    if (std::isfinite(values[i]) && values[i] < out.best_val) {
      out.best_val = values[i];
      out.best_pos.assign(pop.row(i).begin(), pop.row(i).end());
    }
  }

  // r1 and r2 are drawn among the members other than the target.
  auto other_than = [&](std::size_t t) {
    // Skips the target by shifting draws at or above it. Example: np = 5, t = 2 maps draws 0, 1,
    // 2, 3 to members 0, 1, 3, 4.
    std::uint64_t r = orvek::uniform_below(rng, np - 1);
    return r >= t ? r + 1 : r;
  };
  std::vector<double> mutant(dims), trial(dims);
  while (eval.count() < max_evals) {
    // One weight, weight_min + U·weight_span, is drawn per generation and shared by all targets in
    // it.
    const double weight = orvek::uniform01(rng) * weight_span + weight_min;
    for (std::size_t t = 0; t < np; ++t) {
      if (eval.count() >= max_evals) break;
      const std::size_t r1 = other_than(t);
      std::size_t r2 = other_than(t);
      while (r2 == r1) r2 = other_than(t);
      for (std::size_t j = 0; j < dims; ++j) {
        const double diff = pop(r1, j) - pop(r2, j);
        // The mutant is the current best plus the weighted donor difference.
        mutant[j] = diff * weight + out.best_pos[j];
      }
      // Coordinate jrand always comes from the mutant, so the trial differs from the target in at
      // least one coordinate before clipping.
      const std::uint64_t jrand = orvek::uniform_below(rng, dims);
      for (std::size_t k = 0; k < dims; ++k) {
        if (k == jrand) {
          trial[k] = mutant[k];
        } else {
          trial[k] = orvek::uniform01(rng) < crossover_rate ? mutant[k] : pop(t, k);
        }
      }
      std::vector<double> x = box.clip(trial);
      const double v = eval(x);
      // Greedy selection: a finite trial replaces a non-finite member or a strictly worse one, and
      // ties keep the member.
      if (std::isfinite(v) && (!std::isfinite(values[t]) || v < values[t])) {
        std::copy(x.begin(), x.end(), pop.row(t).begin());
        values[t] = v;
        if (v < out.best_val) {
          out.best_val = v;
          // The best moves within a generation, so later targets in the same pass mutate around
          // the new best.
          out.best_pos = std::move(x);
        }
      }
    }
  }
  out.n_evals = eval.count();
  out.n_starts = population_size;
  return out;
}

template <orvek::Objective F>
QmcPolishResult qmc_gsa_global_search(const F& objective, std::uint64_t max_evals,
                                      std::uint64_t seed, std::uint64_t n_chains, double t_init,
                                      double q_v, double q_a) {
  using orvek::ensure;
  ensure(max_evals > 0, "max_evals must be positive");
  ensure(n_chains > 0, "n_chains must be positive");
  ensure(std::isfinite(t_init) && t_init > 0.0, "t_init must be finite and positive");
  ensure(std::isfinite(q_v) && 1.0 < q_v && q_v < 3.0, "q_v must lie in (1, 3)");
  ensure(std::isfinite(q_a), "q_a must be finite");
  const orvek::Bounds& box = objective.bounds();
  const std::size_t dims = box.dims;
  ensure(dims > 0, "objective dimension must be positive");

  // Capping the chain count at max_evals keeps the initial design within the budget.
  const std::uint64_t n = std::min(max_evals, n_chains);
  orvek::checked_elements(n, dims);
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(box, n, orvek::halton_skip(seed), seed);
  orvek::Rng rng(seed);

  detail::CountedObjective<F> eval(objective);
  QmcPolishResult out;
  out.best_pos = box.clip(design.row(0));
  auto offer = [&](std::vector<double>& x, double v) {
    if (std::isfinite(v) && v < out.best_val) {
      out.best_pos = x;
      out.best_val = v;
    }
  };
  std::vector<std::vector<double>> unit(n);  // each chain's point, in unit coordinates
  std::vector<double> values(n);             // each chain's value, non-finite ones included
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> x = box.clip(design.row(i));
    unit[i] = to_unit_coordinates(x, box);
    values[i] = eval(x);
    offer(x, values[i]);
  }

  // The reserve pays for the closing poll.
  const std::uint64_t reserve = max_evals / (dims + 1);
  const std::uint64_t limit = std::max(n, max_evals - reserve);
  const cool::TsallisCool cooling(t_init, q_v);
  const accept::TsallisAccept acceptance{q_a};
  for (std::uint64_t k = 0; eval.count() < limit; ++k) {
    // The temperature and visiting scale are fixed for a whole sweep over the chains.
    const double temp = cooling.temperature(k);
    const movekernel::VisitScale visit = movekernel::tsallis_visit_scale(q_v, temp);
    for (std::size_t i = 0; i < n && eval.count() < limit; ++i) {
      // Chains move in the unit cube: the visit step works on [0, 1] coordinates, is clamped back
      // into the cube, and is then mapped into the box.
      std::vector<double> t = clamp_unit_coordinates(
          movekernel::tsallis_visit_step(unit[i], 0.0, 1.0, rng, visit.sigma, visit.exponent));
      std::vector<double> x = from_unit_coordinates(t, box);
      const double v = eval(x);
      offer(x, v);
      bool accepted;
      if (!std::isfinite(v)) {
        accepted = false;
      } else if (!std::isfinite(values[i])) {
        accepted = true;  // a chain holding a non-finite value takes any finite trial
      } else {
        // Finite trials from finite chains are accepted with the probability given for the value
        // change at this temperature.
        const double p = acceptance.probability(v - values[i], temp);
        accepted = orvek::uniform01(rng) < p;
      }
      if (accepted) {
        unit[i] = std::move(t);
        values[i] = v;
      }
    }
  }

  std::uint64_t n_evals = eval.count();
  // The remaining budget goes to a poll around the best point only when a finite best exists; it
  // runs with dims levels, the default radius and the budget split evenly between levels.
  if (max_evals > n_evals && std::isfinite(out.best_val)) {
    QmcPolishResult r = qmc_trust_region_poll(objective, out.best_pos, max_evals - n_evals,
                                              seed + max_evals + n * dims, 0.0, dims, 0);
    // The reported count covers both annealing and the poll.
    n_evals += r.n_evals;
    // The poll's result replaces the best only when it is strictly lower.
    if (std::isfinite(r.best_val) && r.best_val < out.best_val) {
      out.best_pos = std::move(r.best_pos);
      out.best_val = r.best_val;
    }
  }
  out.n_evals = n_evals;
  out.n_starts = n;
  return out;
}

template <orvek::Objective F>
QmcPolishResult qmc_trust_region_poll(const F& objective, std::vector<double> center,
                                      std::uint64_t max_evals, std::uint64_t seed,
                                      double radius_fraction, std::uint64_t n_levels,
                                      std::uint64_t points_per_level) {
  orvek::ensure(max_evals > 0, "max_evals must be positive");
  // A radius_fraction of zero is allowed and selects the default radius.
  orvek::ensure(std::isfinite(radius_fraction) && radius_fraction >= 0.0,
                "radius_fraction must be finite and non-negative");
  orvek::ensure_eq(center.size(), objective.bounds().dims,
                   "center dimension must match objective bounds");
  return detail::PollRun<F>(objective, max_evals)
      .run(center, seed, radius_fraction, n_levels, points_per_level);
}

}  // namespace tamsel::methods::local_polish
