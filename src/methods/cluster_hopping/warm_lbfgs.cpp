/*
 * Implements the watch step and the L-BFGS pieces the header declares: the watch's forecast test,
 * the two-loop direction over a ring of stored pairs, step acceptance that feeds that ring, and
 * the strong-Wolfe line search. The ring keeps head_ at the oldest pair and count_ pairs after it,
 * so pair(k) walks from oldest to newest; direction only reads the ring, and accept writes it
 * through push_pair. line_search only calls the supplied trial function and leaves the iterate
 * alone; the caller hands its result to accept.
 */
#include "methods/cluster_hopping/warm_lbfgs.hpp"

#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping::warm_lbfgs {

bool QuenchWatch::observe(double f) {
  // Nothing is recorded unless the quench is short and some watch mode is on, so the trace only
  // grows for watched quenches.
  if (!short_quench || !(shadow || stop)) return false;
  if (std::isfinite(f)) predictor.trace.push_back(f);
  if (shadow) {
    // Shadow mode keeps the first forecast that says abandon, with the trace length at that
    // moment; once set, later calls skip the test and never stop the quench.
    if (!forecast && predictor.abandon(reference))
      forecast = WatchForecast{predictor.trace.size(), predictor.predict()->asymptote};
    return false;
  }
  // Reached only with shadow off and stop on.
  if (!predictor.abandon(reference)) return false;
  stopped = true;
  return true;
}

}  // namespace tamsel::methods::cluster_hopping::warm_lbfgs

namespace tamsel::methods::cluster_hopping::warm_lbfgs {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Line-search comparisons rank NaN as +inf, so a NaN value neither passes the sufficient-decrease
// test nor becomes the low end of a bracket.
double ranked(double v) { return std::isnan(v) ? kInf : v; }

}  // namespace

namespace detail {

double largest_magnitude(std::span<const double> g) {
  double m = 0.0;
  for (double v : g) m = orvek::max_num(m, std::fabs(v));
  return m;
}

}  // namespace detail

const Pair& WarmLbfgs::pair(std::size_t k) const {
  orvek::ensure_index(k, count_);
  // Example: ring size 8, head_ 5, k 4 gives slot (5 + 4) % 8 = 1.
  return ring_[(head_ + k) % ring_.size()];
}

std::vector<double> WarmLbfgs::direction(std::span<const double> g) const {
  std::vector<double> q(g.begin(), g.end());
  std::vector<double> a(count_);
  // The first loop runs newest to oldest and keeps each a[k] for the second loop, which runs
  // oldest to newest.
  for (std::size_t k = count_; k-- > 0;) {
    const Pair& p = pair(k);
    a[k] = p.rho * orvek::dot(p.s, q);
    orvek::axpy(-a[k], p.y, q);
  }
  if (count_ > 0) {
    const Pair& newest = pair(count_ - 1);
    const double yy = orvek::dot(newest.y, newest.y);
    if (yy > 0.0) {
      // The scale (s·y)/(y·y) of the newest pair stands in for the initial inverse Hessian.
      const double scale = orvek::dot(newest.s, newest.y) / yy;
      for (double& v : q) v *= scale;
    }
  }
  for (std::size_t k = 0; k < count_; ++k) {
    const Pair& p = pair(k);
    const double b = p.rho * orvek::dot(p.y, q);
    orvek::axpy(a[k] - b, p.s, q);
  }
  for (double& v : q) v = -v;
  return q;
}

void WarmLbfgs::push_pair(std::vector<double>& s, std::vector<double>& y, double sy) {
  // With memory 0 no pair is ever stored, so direction always returns -g.
  if (memory == 0) return;
  if (ring_.size() != memory) {
    // Only an engine whose `memory` changed between quenches gets here with pairs held.
    ring_.assign(static_cast<std::size_t>(memory), Pair{});
    head_ = 0;
    count_ = 0;
  }
  std::size_t slot;
  // A ring that is not full appends after the newest pair; a full ring overwrites the oldest slot
  // and advances head_. Example: size 8, full, head_ 3 writes slot 3 and makes head_ 4.
  if (count_ < ring_.size()) {
    slot = (head_ + count_) % ring_.size();
    ++count_;
  } else {
    slot = head_;
    head_ = (head_ + 1) % ring_.size();
  }
  // Swapping moves the new vectors in and hands the slot's old vectors back as the spares, so a
  // warm ring stores pairs without allocating.
  std::swap(ring_[slot].s, s);
  std::swap(ring_[slot].y, y);
  ring_[slot].rho = 1.0 / sy;
}

void WarmLbfgs::accept(Iterate& it, double alpha, std::span<const double> d, double f_new,
                       std::vector<double> g_new) {
  orvek::ensure_eq(d.size(), it.x.size(), "step direction length must match the state length");
  orvek::ensure_eq(g_new.size(), it.g.size(), "gradient length must match the state length");
  s_spare_.resize(d.size());
  y_spare_.resize(d.size());
  double sy = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    s_spare_[i] = alpha * d[i];
    y_spare_[i] = g_new[i] - it.g[i];
    sy += s_spare_[i] * y_spare_[i];
  }
  // Only pairs with clearly positive curvature are kept, which keeps rho finite and positive.
  if (sy > 1e-12) push_pair(s_spare_, y_spare_, sy);
  for (std::size_t i = 0; i < d.size(); ++i) it.x[i] += alpha * d[i];
  it.f = f_new;
  it.g = std::move(g_new);
}

std::optional<LineStep> WarmLbfgs::line_search(const TrialFn& trial, double f0, double dphi0,
                                               double alpha) const {
  const double f0r = ranked(f0);
  // Since dphi0 < 0, this is c2 |phi'(0)|, the strong-Wolfe bound on |phi'(alpha)|.
  const double curvature = -c2 * dphi0;
  std::uint64_t evals = 0;
  auto evaluate = [&](double a) {
    auto t = trial(a);
    if (t) ++evals;
    return t;
  };
  auto too_high = [&](double a, double fa) { return ranked(fa) > f0r + c1 * a * dphi0; };

  // The zoom between lo (value f_lo, slope s_lo) and hi (value f_hi).
  auto zoom = [&](double lo, double f_lo, double s_lo, double hi, double f_hi) -> std::optional<LineStep> {
    while (evals < 2 * max_trials) {
      const double w = hi - lo;
      double t = lo + 0.5 * w;
      // The quadratic through f_lo, slope s_lo at lo and f_hi at hi has its minimum at q; q is
      // used only inside the middle 80% of the bracket, else the midpoint. Example: lo 0, hi 1,
      // f_lo 0, s_lo -1, f_hi 0 gives den 2, q 0.5, r 0.5.
      const double den = 2.0 * (f_hi - f_lo - s_lo * w);
      if (std::fabs(den) > 1e-16) {
        const double q = lo - s_lo * w * w / den;
        const double r = (q - lo) / w;
        if (0.1 < r && r < 0.9) t = q;
      }
      auto p = evaluate(t);
      if (!p) return std::nullopt;
      const double fr = ranked(p->f);
      if (too_high(t, p->f) || fr >= f_lo) {
        hi = t;
        f_hi = fr;
      } else if (std::fabs(p->slope) <= curvature) {
        return LineStep{t, p->f, std::move(p->g)};
      } else {
        // A slope whose sign matches the direction from lo to hi means the minimum lies back
        // toward lo, so the old lo becomes the new hi.
        if (p->slope * w >= 0.0) {
          hi = lo;
          f_hi = f_lo;
        }
        lo = t;
        f_lo = fr;
        s_lo = p->slope;
      }
      // hi may lie below lo, so the width is taken as an absolute value.
      if (std::fabs(hi - lo) < 1e-14) return std::nullopt;
    }
    return std::nullopt;
  };

  double a_prev = 0.0;
  double f_prev = f0r;
  double s_prev = dphi0;
  for (std::uint64_t i = 0; i < max_trials; ++i) {
    auto p = evaluate(alpha);
    if (!p) return std::nullopt;
    const double fr = ranked(p->f);
    if (too_high(alpha, p->f) || (i > 0 && fr >= f_prev)) return zoom(a_prev, f_prev, s_prev, alpha, fr);
    if (std::fabs(p->slope) <= curvature) return LineStep{alpha, p->f, std::move(p->g)};
    // A rising slope puts the minimum between the previous step and this one, with this step as
    // the low end.
    if (p->slope >= 0.0) return zoom(alpha, fr, p->slope, a_prev, f_prev);
    a_prev = alpha;
    f_prev = fr;
    s_prev = p->slope;
    alpha *= 2.0;
  }
  return std::nullopt;
}

}  // namespace tamsel::methods::cluster_hopping::warm_lbfgs
