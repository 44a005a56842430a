// Template bodies of the derivative-free scouts: the best/1/bin differential evolution, the GSA
// chains and the trust-region poll; included by local_polish.hpp only, after the polish.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/accept.hpp"
#include "engine/cool.hpp"
#include "engine/movekernel.hpp"
#include "methods/local_polish/polish_impl.hpp"
#include "pointset.hpp"

namespace tamsel::methods::local_polish {
namespace detail {

// Trust-region poll state: the centre, the incumbent and the evaluation count.
template <orvek::Objective F>
class PollRun {
 public:
  PollRun(const F& objective, std::uint64_t max_evals)
      : box_(objective.bounds()), eval_(objective), max_evals_(max_evals) {}

  QmcPolishResult run(const std::vector<double>& center, std::uint64_t seed, double radius_fraction,
                      std::uint64_t n_levels, std::uint64_t points_per_level) {
    const std::uint64_t levels = n_levels == 0 ? 1 : n_levels;
    const std::uint64_t dims = box_.dims;
    double r0 = radius_fraction;
    if (!(radius_fraction > 0.0)) {
      const std::uint64_t d2 = dims * dims;  // wraps, as a count of axis pairs would
      r0 = 1.0 / (2.0 * static_cast<double>(d2 == 0 ? 1 : d2));
    }
    std::uint64_t allowance = points_per_level;
    if (allowance == 0) {
      const std::uint64_t rest = max_evals_ - 1;
      allowance = rest / levels + (rest % levels != 0 ? 1 : 0);
      if (allowance == 0) allowance = 1;
    }

    c_ = box_.clip(center);
    best_ = c_;
    best_val_ = eval_(c_);
    for (std::uint64_t l = 0; l < levels && !spent(); ++l) {
      const double s = std::pow(2.0, static_cast<double>(l)) * r0;
      std::vector<double> r(dims);
      // A radius beyond the doubles is capped: the points are clipped into the box anyway.
      for (std::size_t k = 0; k < dims; ++k)
        r[k] = orvek::min_num(
            orvek::max_num(orvek::finite_width(box_.low[k], box_.high[k]) * s, 0.0),
            std::numeric_limits<double>::max());
      const std::uint64_t room = max_evals_ - eval_.count();
      const std::uint64_t f = room < allowance ? room : allowance;
      improved_ = false;
      if (!coordinate_phase(r, f)) break;
      box_phase(r, f, seed, l);
      if (improved_) c_ = best_;
    }

    QmcPolishResult out;
    out.best_pos = std::move(best_);
    out.best_val = best_val_;
    out.n_evals = eval_.count();
    out.n_starts = eval_.count();
    return out;
  }

 private:
  bool spent() const { return eval_.count() >= max_evals_; }

  // Strictly lower finite values improve; a NaN incumbent gives way to any finite value.
  bool offer(const std::vector<double>& x, double v) {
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
    const std::uint64_t per_axis = f / dims == 0 ? 1 : f / dims;
    for (std::size_t k = 0; k < dims && !spent(); ++k) {
      for (std::uint64_t h = 1; h <= per_axis; ++h) {
        const double u = 2.0 * orvek::pointset::radical_inverse(h, 2) - 1.0;
        if (std::fabs(u) <= kTiny) continue;
        std::vector<double> t = c_;
        t[k] = t[k] + u * r[k];
        t = box_.clip(t);
        const double v = eval_(t);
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
      lower[k] = orvek::max_num(c_[k] - r[k], box_.low[k]);
      upper[k] = orvek::min_num(c_[k] + r[k], box_.high[k]);
    }
    const orvek::Bounds local(std::move(lower), std::move(upper), box_.slack);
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
        for (std::size_t k = 0; k < dims; ++k) {
          mirror[k] = 2.0 * c_[k] - p[k];
          // Near the edge of the doubles 2 c overflows: 2 c - p at a power-of-two scale, rounded
          // once as the plain form would be (c + (c - p) rounds twice where p is far from c).
          if (!std::isfinite(mirror[k]))
            mirror[k] = orvek::saturating_sum_of_product(-p[k], 2.0, c_[k]);
        }
        x = box_.clip(mirror);
        offer(x, eval_(x));
        if (spent()) return;
      }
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

template <orvek::Objective F>
QmcPolishResult qmc_best1bin_scout(const F& objective, std::uint64_t max_evals, std::uint64_t seed,
                                   std::uint64_t population_size, double weight_min,
                                   double weight_span, double crossover_rate) {
  using orvek::ensure;
  ensure(max_evals > 0, "max_evals must be positive");
  ensure(population_size >= 4, "population_size must be at least 4");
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
    std::uint64_t r = orvek::uniform_below(rng, np - 1);
    return r >= t ? r + 1 : r;
  };
  std::vector<double> mutant(dims), trial(dims);
  while (eval.count() < max_evals) {
    const double weight = orvek::uniform01(rng) * weight_span + weight_min;
    for (std::size_t t = 0; t < np; ++t) {
      if (eval.count() >= max_evals) break;
      const std::size_t r1 = other_than(t);
      std::size_t r2 = other_than(t);
      while (r2 == r1) r2 = other_than(t);
      for (std::size_t j = 0; j < dims; ++j) {
        const double diff = pop(r1, j) - pop(r2, j);
        mutant[j] = diff * weight + out.best_pos[j];
        // Members far apart near the edge of the doubles: the mutant they stand for, in quarters.
        if (!std::isfinite(mutant[j]))
          mutant[j] = orvek::add_scaled_difference(out.best_pos[j], weight, pop(r1, j), pop(r2, j));
      }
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
      if (std::isfinite(v) && (!std::isfinite(values[t]) || v < values[t])) {
        std::copy(x.begin(), x.end(), pop.row(t).begin());
        values[t] = v;
        if (v < out.best_val) {
          out.best_val = v;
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
    const double temp = cooling.temperature(k);
    const movekernel::VisitScale visit = movekernel::tsallis_visit_scale(q_v, temp);
    for (std::size_t i = 0; i < n && eval.count() < limit; ++i) {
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
  if (max_evals > n_evals && std::isfinite(out.best_val)) {
    QmcPolishResult r = qmc_trust_region_poll(objective, out.best_pos, max_evals - n_evals,
                                              seed + max_evals + n * dims, 0.0, dims, 0);
    n_evals += r.n_evals;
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
  orvek::ensure(std::isfinite(radius_fraction) && radius_fraction >= 0.0,
                "radius_fraction must be finite and non-negative");
  orvek::ensure_eq(center.size(), objective.bounds().dims,
                   "center dimension must match objective bounds");
  // A crossed axis would end the poll at its first local design, after evaluations.
  ensure_ordered_box(objective.bounds());
  return detail::PollRun<F>(objective, max_evals)
      .run(center, seed, radius_fraction, n_levels, points_per_level);
}

}  // namespace tamsel::methods::local_polish
