// Template bodies of the bounded polish and the helpers every driver of the module shares;
// included by local_polish.hpp only.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::local_polish {
namespace detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The one place each driver counts its objective calls.
template <orvek::Objective F>
class CountedObjective {
 public:
  explicit CountedObjective(const F& f) : f_(f) {}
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
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= kTiny)) return false;
  return true;
}

// One run of the projected-gradient polish. Each iteration takes one gradient and ends in an
// accepted step, a restart, or the end of the run.
template <orvek::Objective F, orvek::Gradient G>
class PolishRun {
 public:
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
    x_ = box_.clip(x0);
    const double f0 = eval_(x_);
    set_current(f0);
    best_ = x_;
    f_best_ = f0;
    while (!budget_spent() && iterate()) {
    }
    return finish();
  }

 private:
  bool budget_spent() const { return eval_.count() >= max_fevals_; }

  std::vector<double> grad(std::span<const double> x) {
    ++n_grads_;
    return gradient_.grad(x);
  }

  bool usable(const std::vector<double>& g, std::size_t n) const {
    return g.size() == n && orvek::all_finite(g);
  }

  // A current value of NaN is +inf to the acceptance test, so the first finite trial leaves it.
  void set_current(double v) { f_ = std::isnan(v) ? kInf : v; }

  // Returns whether the run goes on.
  bool iterate() {
    const std::vector<double> g = grad(x_);
    if (!usable(g, x_.size())) return false;
    std::vector<double> pg = projected_gradient(x_, g, box_.low, box_.high);
    pg_norm_ = euclidean_norm(pg);
    if (pg_norm_ <= grad_tol_) {
      closing_ = false;
      return false;
    }
    if (pending_) {
      std::vector<double> s(x_.size()), y(x_.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = x_[i] - pending_->first[i];
        y[i] = pg[i] - pending_->second[i];
      }
      memory_.push(std::move(s), std::move(y));
      pending_.reset();
    }
    std::vector<double> d = active_descent_direction(memory_, x_, pg, box_.low, box_.high);
    bool retry = false;
    for (;;) {
      const double slope = orvek::dot(pg, d);
      if (!(std::isfinite(slope) && slope < 0.0)) return restart();
      if (std::optional<Trial> t = line_search(d, slope)) {
        accept(std::move(*t), std::move(pg));
        return true;
      }
      if (retry) return restart();
      std::vector<double> d2(pg.size());
      for (std::size_t i = 0; i < d2.size(); ++i) d2[i] = -pg[i];
      apply_active_bounds(d2, x_, box_.low, box_.high);
      if (within_tiny(d2, d)) return restart();
      memory_.clear(step0_);
      d = std::move(d2);
      retry = true;
    }
  }

  struct Trial {
    std::vector<double> x;
    double f;
  };

  // Armijo backtracking along d with quadratic interpolation, at most dims + 27 trials.
  std::optional<Trial> line_search(const std::vector<double>& d, double slope) {
    double t = initial_line_search_step(d, box_.low, box_.high).first;
    if (budget_spent() || t <= kTiny) return std::nullopt;
    const std::uint64_t limit = orvek::sat_add(x_.size(), 27);
    std::vector<double> trial(x_.size());
    for (std::uint64_t count = 1;; ++count) {
      for (std::size_t i = 0; i < trial.size(); ++i) trial[i] = x_[i] + t * d[i];
      trial = box_.clip(trial);
      bool evaluated = false;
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
          const double denom = (ft - f_) - slope * t;
          if (denom > 0.0 && std::isfinite(denom)) {
            const double q = ((-0.5 * slope) * t) * t / denom;
            t = orvek::min_num(0.5 * t, orvek::max_num(0.1 * t, q));
          } else {
            t = 0.5 * t;
          }
        }
      }
      if ((evaluated && budget_spent()) || t <= kTiny || count >= limit) return std::nullopt;
    }
  }

  void accept(Trial&& t, std::vector<double>&& pg) {
    pending_.emplace(std::move(x_), std::move(pg));
    x_ = std::move(t.x);
    set_current(t.f);
    if (t.f < f_best_ || std::isnan(f_best_)) {
      best_ = x_;
      f_best_ = t.f;
    }
    closing_ = true;
  }

  // Returns whether the run goes on. A restart scale that is not finite (an infinite step0) or a
  // threshold that is NaN ends the run, since such restarts would repeat without evaluating.
  bool restart() {
    scale_ = 0.01 * scale_;
    const double threshold = (euclidean_norm(best_) + 1.0) * kRestartFloor;
    if (!std::isfinite(scale_) || !(threshold <= scale_)) {
      closing_ = false;
      return false;
    }
    memory_.clear(scale_);
    x_ = best_;
    set_current(f_best_);
    closing_ = false;
    return true;
  }

  PolishResult finish() {
    if (closing_) {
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

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
PolishResult projected_gradient_polish(const F& objective, const G& gradient,
                                       std::span<const double> x0, std::uint64_t max_fevals,
                                       double step0, double grad_tol) {
  orvek::ensure(max_fevals > 0, "max_fevals must be positive");
  orvek::ensure(step0 > 0.0, "step0 must be positive");
  orvek::ensure(grad_tol >= 0.0, "grad_tol must be non-negative");
  orvek::ensure_eq(x0.size(), objective.bounds().dims, "x0 dimension must match objective bounds");
  // A crossed axis clips every point onto one bound; the run would evaluate there and report a
  // stationary point of an empty box.
  ensure_ordered_box(objective.bounds());
  return detail::PolishRun<F, G>(objective, gradient, max_fevals, step0, grad_tol).run(x0);
}

}  // namespace tamsel::methods::local_polish
