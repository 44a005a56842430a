// Template bodies of the population search: the phases that evaluate the objective.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "methods/dmc_population/dmc_population.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "engine/movekernel.hpp"
#include "pointset.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::dmc_population {
namespace detail {

inline constexpr double kVisitFactor = 11.833986526687411;
inline constexpr double kVisitTempExponent = 0.6172839506172839;
inline constexpr double kVisitGammaArg = 0.11728395061728392;
inline constexpr double kVisitExponent = 4.263157894736843;

// Walker indices by descending energy, stable; a NaN energy ranks above every number.
std::vector<std::size_t> rank_descending(std::span<const Walker> walkers);

// Stable ascending sort of (position, energy) pairs, NaN energies last.
void sort_elites(std::vector<Walker>& elites);

// The search's normal: orvek::box_muller_cos (u1 then u2) with this floor on u1.
inline constexpr double kNormalFloor = 1e-12;

// The visiting step's scale for the factor v = 11.833986526687411 * T^0.6172839506172839
// (the Tsallis visiting distribution at q_v = 2.62), and the same from the temperature T.
double visit_scale(double v);
double hop_scale(double temp);

inline double nint(double x) { return orvek::round_half_away(x); }

// min(max(x, low_k), high_k), NaN-ignoring.
inline double clamp_k(const orvek::Bounds& box, std::size_t k, double x) {
  orvek::ensure_index(k, box.dims);
  return orvek::min_num(orvek::max_num(x, box.low[k]), box.high[k]);
}

// Whether `value` beats `current` in a strict acceptance test; a NaN current value reads as +inf.
inline bool beats(double value, double current) {
  return value < sampler::acceptance_energy(current);
}

// A point refined by the probes: accepted candidates replace it at once.
struct Probe {
  std::vector<double> p;
  double v;
};

// The evaluation rule of the control block and the final phase: nothing once work has reached
// the budget (the caller's step ends), otherwise one counted eval.
template <orvek::Objective F>
std::optional<double> evaluate(const F& objective, RunState& s, std::span<const double> x) {
  if (s.work() >= s.budget) return std::nullopt;
  s.n_evals += 1;
  return objective.eval(x);
}

// Evaluates `candidate` and takes it when it beats the probe point strictly. False when the
// evaluation was refused.
template <orvek::Objective F>
bool try_candidate(const F& objective, RunState& s, Probe& pr, std::vector<double> candidate) {
  const auto value = evaluate(objective, s, candidate);
  if (!value) return false;
  if (beats(*value, pr.v)) {
    pr.p = std::move(candidate);
    pr.v = *value;
  }
  return true;
}

// Snaps one coordinate at a time to its nearest integer (clamped into the box) when the move is
// above 1e-14 and no more than `window`.
template <orvek::Objective F>
void integer_snap_scan(const F& objective, RunState& s, Probe& pr, double window) {
  for (std::size_t k = 0; k < s.dims; ++k) {
    const double r = clamp_k(s.box, k, nint(pr.p[k]));
    const double dist = std::fabs(r - pr.p[k]);
    if (!(1e-14 < dist && dist <= window)) continue;
    auto c = pr.p;
    c[k] = r;
    if (!try_candidate(objective, s, pr, std::move(c))) return;
  }
}

// The integer neighbours nint(p_k) - 1 then nint(p_k) + 1 of every coordinate.
template <orvek::Objective F>
void integer_neighbourhood(const F& objective, RunState& s, Probe& pr) {
  for (std::size_t k = 0; k < s.dims; ++k) {
    for (double delta : {-1.0, 1.0}) {
      const double r = clamp_k(s.box, k, nint(pr.p[k]) + delta);
      if (std::fabs(r - pr.p[k]) <= 1e-14) continue;
      auto c = pr.p;
      c[k] = r;
      if (!try_candidate(objective, s, pr, std::move(c))) return;
    }
  }
}

// `passes` random coordinates, each stepped down then up by h (h0 scaled by the axis width,
// capped at phi times the width).
template <orvek::Objective F>
void coordinate_pattern_probe(const F& objective, RunState& s, Probe& pr, double h0, int passes,
                              double phi, orvek::Rng& rng) {
  for (int t = 0; t < passes; ++t) {
    if (s.work() >= s.budget) return;
    const auto k = static_cast<std::size_t>(orvek::uniform_below(rng, s.dims));
    // A width beyond the doubles counts as the largest double; a candidate beyond them is then
    // clamped onto the bound it passed.
    const double w =
        orvek::max_num(std::fabs(orvek::finite_width(s.box.low[k], s.box.high[k])), 1e-12);
    const double h = orvek::min_num(orvek::min_num(orvek::max_num(w, 1.0), 2.0) * h0, phi * w);
    for (double sign : {-1.0, 1.0}) {
      auto c = pr.p;
      c[k] = clamp_k(s.box, k, pr.p[k] + sign * h);
      if (!try_candidate(objective, s, pr, std::move(c))) return;
    }
  }
}

// `tries` diffusion steps of scale `scale` from the probe point; equal values are accepted.
template <orvek::Objective F>
void diffusion_probe(const F& objective, RunState& s, Probe& pr, double scale, int tries,
                     orvek::Rng& rng) {
  for (int t = 0; t < tries; ++t) {
    if (s.work() >= s.budget) return;
    auto c = diffusion_displace(pr.p, s.box, std::nullopt, rng, scale);
    const auto value = evaluate(objective, s, c);
    if (!value) return;
    if (*value <= sampler::acceptance_energy(pr.v)) {
      pr.p = std::move(c);
      pr.v = *value;
    }
  }
}

// The objective and gradient of one polish: the run's, sharing `room` units. Past them a call is
// answered without calling the user (+inf, or a zero gradient, which ends the polish as
// stationary), since the polish's evaluation cap does not count its gradient calls.
template <orvek::Objective F, orvek::Gradient G>
class RoomBound {
 public:
  RoomBound(const F& objective, const G& gradient, std::uint64_t room)
      : objective_(objective), gradient_(gradient), room_(room) {}

  double eval(std::span<const double> x) const {
    if (!take()) return std::numeric_limits<double>::infinity();
    ++n_evals_;
    return objective_.eval(x);
  }
  std::vector<double> grad(std::span<const double> x) const {
    if (!take()) return std::vector<double>(x.size(), 0.0);
    ++n_grads_;
    return gradient_.grad(x);
  }
  const orvek::Bounds& bounds() const { return objective_.bounds(); }
  std::uint64_t n_evals() const { return n_evals_; }
  std::uint64_t n_grads() const { return n_grads_; }

 private:
  bool take() const {
    if (room_ == 0) return false;
    --room_;
    return true;
  }

  const F& objective_;
  const G& gradient_;
  mutable std::uint64_t room_;
  mutable std::uint64_t n_evals_ = 0;
  mutable std::uint64_t n_grads_ = 0;
};

// A bounded polish from `start` within the room left, charged with the calls it made.
template <orvek::Objective F, orvek::Gradient G>
local_polish::PolishResult polish(const F& objective, const G& gradient, RunState& s,
                                  std::span<const double> start, std::uint64_t cap) {
  const RoomBound<F, G> bound(objective, gradient, s.room());
  auto r = local_polish::projected_gradient_polish(bound, bound, start, cap,
                                                   orvek::max_num(0.5 * s.box_step, 1e-4), 1e-10);
  s.charge_polish(bound.n_evals(), bound.n_grads());
  return r;
}

// Walkers 0 .. N0-1: x0 (reflected) and three perturbed copies of it when given, design rows
// otherwise. Stops before a walker once the budget is spent.
template <orvek::Objective F>
void create_initial_walkers(const F& objective, RunState& s, std::optional<std::span<const double>> x0,
                            orvek::Rng& rng) {
  const orvek::Matrix design =
      orvek::pointset::shifted_low_discrepancy_points(s.box, s.initial_size, 1, s.seed);
  s.walkers.reserve(s.initial_size);
  for (std::size_t i = 0; i < s.initial_size; ++i) {
    if (s.n_evals >= s.budget) break;
    std::vector<double> pos;
    if (x0 && i == 0) {
      pos = movekernel::reflect_into_box(*x0, s.box);
    } else if (x0 && i <= 3) {
      std::vector<double> y(x0->begin(), x0->end());
      for (std::size_t k = 0; k < y.size(); ++k) {
        const double z = orvek::box_muller_cos(rng, kNormalFloor);
        y[k] = movekernel::step_within_doubles(y[k] + 0.25 * s.box_step * z, y[k],
                                               0.25 * s.box_step, z, s.box, k);
      }
      pos = movekernel::reflect_into_box(y, s.box);
    } else {
      const auto row = design.row(i);
      pos.assign(row.begin(), row.end());
    }
    s.n_evals += 1;
    const double energy = objective.eval(pos);
    s.walkers.push_back({std::move(pos), energy});
  }
}

inline DmcPopulationResult result_of(const RunState& s) {
  return {s.best_pos, s.best_val, s.n_evals, s.n_grads, s.walkers.size(), s.controls};
}

// Progress, diffusion scale and target size after a generation's evaluations.
void end_of_generation_schedule(RunState& s);

// ---------------------------------------------------------------------------------------------
// Final phase pipelines.

// Evaluation caps of the polishes of a gradient cycle, from the dimension d.
struct FinalCaps {
  std::uint64_t elite_polish;     // the cycle's first polish, of the elite: max(2d + 24, 16)
  std::uint64_t hop_polish;       // each polish after a hop: max(2d + 20, 12)
  std::uint64_t lattice_polish;   // a polish after an improving lattice step: 2d + 12
  std::uint64_t late_hop_polish;  // each polish after a hop past the snap: max(3d + 24, 16)
  std::uint64_t lattice_trials;   // random lattice steps: min(d, 6) + 2
  explicit FinalCaps(std::uint64_t d)
      : elite_polish(std::max<std::uint64_t>(2 * d + 24, 16)),
        hop_polish(std::max<std::uint64_t>(2 * d + 20, 12)),
        lattice_polish(2 * d + 12),
        late_hop_polish(std::max<std::uint64_t>(3 * d + 24, 16)),
        lattice_trials(std::min<std::uint64_t>(d, 6) + 2) {}
};

// A polish result replaces the current point when it is finite and below it (`or_equal` admits
// equal values, as the first polish of a cycle does).
inline void take_polish(Probe& cur, const local_polish::PolishResult& r, bool or_equal) {
  if (!std::isfinite(r.best_val)) return;
  const double ref = sampler::acceptance_energy(cur.v);
  if (r.best_val < ref || (or_equal && r.best_val <= ref)) {
    cur.p = r.best_pos;
    cur.v = r.best_val;
  }
}

// A Tsallis hop from the current point at `temp`, reflected into the box.
inline std::vector<double> hop_from(const RunState& s, const Probe& cur, double temp,
                                    orvek::Rng& rng) {
  return movekernel::reflect_into_box(
      movekernel::tsallis_visit_step(cur.p, 0.0, 1.0, rng, hop_scale(temp), kVisitExponent), s.box);
}

// Phase 1 of a gradient cycle: polish the elite with a third of the room `rem`.
template <orvek::Objective F, orvek::Gradient G>
void polish_elite(const F& objective, const G& gradient, RunState& s, Probe& cur,
                  std::uint64_t rem, const FinalCaps& caps) {
  const std::uint64_t m = rem / 3 < 5 ? 4 : rem / 3;
  take_polish(cur, polish(objective, gradient, s, cur.p, std::min(caps.elite_polish, m)), true);
  s.offer_best(cur.p, cur.v);
}

// Phase 2: two or three hops at falling temperatures, each followed by a polish of the hop.
template <orvek::Objective F, orvek::Gradient G>
void hops_with_polish(const F& objective, const G& gradient, RunState& s, Probe& cur,
                      std::uint64_t rem, const FinalCaps& caps, orvek::Rng& rng) {
  const int hops = orvek::sat_mul(4, s.dims) < rem ? 3 : 2;
  for (int c = 0; c < hops; ++c) {
    if (orvek::sat_add(s.work(), 8) >= s.budget) break;
    const double temp = orvek::max_num(0.8 / static_cast<double>(c + 1) * s.spread, 0.5);
    auto y = hop_from(s, cur, temp, rng);
    const auto e = evaluate(objective, s, y);
    if (!e) break;
    if (!std::isfinite(*e)) continue;
    const std::uint64_t rem2 = s.room();
    if (rem2 <= 5) {
      if (beats(*e, cur.v)) cur = {std::move(y), *e};
      break;
    }
    const std::uint64_t m2 = rem2 / 2 < 5 ? 4 : rem2 / 2;
    const auto r = polish(objective, gradient, s, y, std::min(caps.hop_polish, m2));
    if (std::isfinite(r.best_val) && beats(r.best_val, cur.v)) {
      cur = {r.best_pos, r.best_val};
    } else if (beats(*e, cur.v)) {
      cur = {std::move(y), *e};
    }
    s.offer_best(cur.p, cur.v);
  }
}

// Phase 3: snaps coordinates to their nearest integers. With at least half of the coordinates
// within 0.25 of an integer (the returned verdict) every coordinate may move, otherwise only
// those within 0.25.
template <orvek::Objective F>
bool snap_to_integers(const F& objective, RunState& s, Probe& cur) {
  const std::size_t d = s.dims;
  std::uint64_t near = 0;
  for (std::size_t k = 0; k < d; ++k)
    if (std::fabs(cur.p[k] - nint(cur.p[k])) < 0.25) ++near;
  const bool mostly_integer = 2 * near >= d;
  if (s.work() < s.budget) {
    for (std::size_t k = 0; k < d; ++k) {
      const double r = clamp_k(s.box, k, nint(cur.p[k]));
      const double dist = std::fabs(r - cur.p[k]);
      if (!(dist > 1e-14) || (!mostly_integer && !(dist <= 0.25))) continue;
      auto c = cur.p;
      c[k] = r;
      if (!try_candidate(objective, s, cur, std::move(c))) break;
    }
  }
  return mostly_integer;
}

// Phase 4, for a point that is not mostly integer: up to three cooler hops, each polished
// (the hop's own value is not used).
template <orvek::Objective F, orvek::Gradient G>
void late_hops_with_polish(const F& objective, const G& gradient, RunState& s, Probe& cur,
                           const FinalCaps& caps, orvek::Rng& rng) {
  for (int j = 1; j <= 3; ++j) {
    if (orvek::sat_add(s.work(), 10) >= s.budget) break;
    const double temp = orvek::max_num(0.5 / static_cast<double>(j) * s.spread, 0.3);
    const auto y = hop_from(s, cur, temp, rng);
    if (!evaluate(objective, s, y)) break;
    const std::uint64_t rem2 = s.room();
    if (rem2 < 8) break;
    const std::uint64_t m2 = rem2 / 2 < 7 ? 6 : rem2 / 2;
    take_polish(cur, polish(objective, gradient, s, y, std::min(caps.late_hop_polish, m2)), false);
  }
}

// Phase 4, for a mostly integer point: all coordinates snapped at once, the integer
// neighbourhood, then a short random walk on the lattice, each improving step polished.
template <orvek::Objective F, orvek::Gradient G>
void integer_lattice_walk(const F& objective, const G& gradient, RunState& s, Probe& cur,
                          const FinalCaps& caps, orvek::Rng& rng) {
  const std::size_t d = s.dims;
  {
    auto c = cur.p;
    for (std::size_t k = 0; k < d; ++k) c[k] = clamp_k(s.box, k, nint(c[k]));
    try_candidate(objective, s, cur, std::move(c));
  }
  integer_neighbourhood(objective, s, cur);
  for (std::uint64_t t = 0; t < caps.lattice_trials; ++t) {
    if (s.work() >= s.budget) break;
    auto y = cur.p;
    int moves = 1;
    if (d >= 3) moves = orvek::uniform01(rng) < 0.6 ? 1 : 2;
    for (int mv = 0; mv < moves; ++mv) {
      const auto k = static_cast<std::size_t>(orvek::uniform_below(rng, d));
      const double u1 = orvek::uniform01(rng);
      const double u2 = orvek::uniform01(rng);
      double step = u1 < 0.85 ? 1.0 : 2.0;
      if (u2 < 0.5) step = -step;
      y[k] = clamp_k(s.box, k, nint(y[k]) + step);
    }
    const auto e = evaluate(objective, s, y);
    if (!e) break;
    if (!beats(*e, cur.v)) continue;
    cur = {y, *e};
    const std::uint64_t rem2 = s.room();
    if (rem2 > 7) {
      const auto r = polish(objective, gradient, s, y,
                            std::max<std::uint64_t>(std::min(caps.lattice_polish, rem2 / 2), 6));
      if (std::isfinite(r.best_val) && r.best_val < *e) cur = {r.best_pos, r.best_val};
    }
  }
}

// One refinement cycle with a gradient, from the room `rem` at its start.
template <orvek::Objective F, orvek::Gradient G>
void gradient_cycle(const F& objective, const G& gradient, RunState& s, Probe& cur,
                    std::uint64_t rem, orvek::Rng& rng) {
  const FinalCaps caps(s.dims);
  polish_elite(objective, gradient, s, cur, rem, caps);
  hops_with_polish(objective, gradient, s, cur, rem, caps, rng);
  if (snap_to_integers(objective, s, cur))
    integer_lattice_walk(objective, gradient, s, cur, caps, rng);
  else
    late_hops_with_polish(objective, gradient, s, cur, caps, rng);
}

template <orvek::Objective F>
void gradient_free_cycle(const F& objective, RunState& s, Probe& cur, orvek::Rng& rng) {
  const double done = orvek::min_num(
      1.0, static_cast<double>(s.work()) / static_cast<double>(s.budget));
  const double sigma_f = orvek::max_num((0.12 - 0.09 * done) * s.sigma0, 1e-6);

  for (std::size_t k = 0; k < s.dims; ++k) {
    const double r = clamp_k(s.box, k, nint(cur.p[k]));
    if (!(std::fabs(r - cur.p[k]) > 1e-14)) continue;
    auto c = cur.p;
    c[k] = r;
    if (!try_candidate(objective, s, cur, std::move(c))) break;
  }
  for (std::size_t k = 0; k < s.dims; ++k) {
    const double centre = orvek::midpoint(s.box.low[k], s.box.high[k]);
    auto c = cur.p;
    c[k] = clamp_k(s.box, k, centre - 1.05 * (cur.p[k] - centre));
    if (!try_candidate(objective, s, cur, std::move(c))) break;
  }
  for (double scale : {1.0, 0.35, 0.12, 2.0})
    coordinate_pattern_probe(objective, s, cur, scale * sigma_f, 3, 0.2, rng);
  diffusion_probe(objective, s, cur, sigma_f, 4, rng);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

template <orvek::Objective F>
bool propose_and_accept(const F& objective, const orvek::Bounds& box, RunState& state, orvek::Rng& rng) {
  if (state.work() >= state.budget) return false;
  const Generation g = build_proposals(state, box, rng);
  const std::vector<double> energies = orvek::eval_batch(objective, g.rows);
  state.n_evals = orvek::sat_add(state.n_evals, energies.size());
  accept_proposals(state, g, energies, rng);
  return true;
}

template <orvek::Objective F, orvek::Gradient G>
void control_block(const F& objective, const G* gradient, RunState& s, orvek::Rng& rng) {
  auto [population, beta] = population_control_ecit(s.walkers, s.target_size, rng, s.progress);
  s.walkers = std::move(population);
  s.beta = orvek::max_num(beta, 1e-6);

  std::erase_if(s.walkers, [](const Walker& w) {
    if (!std::isfinite(w.energy)) return true;
    return !orvek::all_finite(w.pos);
  });
  const std::size_t n = s.walkers.size();

  if (std::isfinite(s.best_val) && n > 0) {
    std::size_t worst = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (s.walkers[i].energy >= s.walkers[worst].energy) worst = i;
    s.walkers[worst] = {s.best_pos, s.best_val};
  }

  if constexpr (!std::is_same_v<G, NoGradient>) {
    if (gradient != nullptr && orvek::sat_add(s.work(), 12) < s.polish_limit && n > 0) {
      const std::uint64_t rem = orvek::sat_sub(s.generation_allowance, s.work());
      const std::uint64_t inner = std::max<std::uint64_t>(
          std::min<std::uint64_t>(rem / 4, std::max<std::uint64_t>(2 * s.dims + 16, 20)), 10);
      const std::uint64_t allowance = std::min(orvek::sat_sub(rem, 4), inner);
      const std::uint64_t cap = allowance / 2 < 5 ? 4 : allowance / 2;
      const auto order = rank_ascending(s.walkers);
      const std::size_t count = (s.progress <= 0.3 || n == 1) ? 1 : 2;
      for (std::size_t t = 0; t < count; ++t) {
        if (orvek::sat_add(s.work(), 8) >= s.polish_limit) break;
        Walker& w = s.walkers[order[t]];
        const std::vector<double> start = w.pos;
        const auto r = detail::polish(objective, *gradient, s, start, cap);
        if (std::isfinite(r.best_val) && r.best_val <= w.energy) {
          w = {r.best_pos, r.best_val};
          s.offer_best(w.pos, w.energy);
        }
      }
    }
  }

  if (n > 7 && orvek::sat_add(s.work(), 2) < s.budget) {
    const auto k = static_cast<std::size_t>(std::ceil(0.15 * static_cast<double>(n)));
    const auto order = detail::rank_descending(s.walkers);
    const orvek::Matrix design = orvek::pointset::shifted_low_discrepancy_points(
        s.box, k, s.generation + 18, ((s.generation + 1) * 40503) ^ s.seed);
    // A scale beyond the doubles is capped, and a step beyond them mirrored as formed scaled.
    const double s_g = orvek::min_num(orvek::max_num(3.0 * s.sigma, 0.5 * s.box_step),
                                      std::numeric_limits<double>::max());
    for (std::size_t i = 0; i < k; ++i) {
      if (s.work() >= s.budget) break;
      std::vector<double> c(s.dims);
      if (i % 2 == 0) {
        for (std::size_t j = 0; j < s.dims; ++j) {
          const double z = orvek::box_muller_cos(rng, detail::kNormalFloor);
          c[j] = movekernel::step_within_doubles(s.best_pos[j] + s_g * z, s.best_pos[j], s_g, z,
                                                 s.box, j);
        }
      } else {
        const auto row = design.row(i);
        c.assign(row.begin(), row.end());
      }
      c = movekernel::reflect_into_box(c, s.box);
      const auto value = detail::evaluate(objective, s, c);
      if (!value) break;
      s.offer_best(c, *value);
      s.walkers[order[i]] = {std::move(c), *value};
    }
  }

  if (std::isfinite(s.best_val)) {
    detail::Probe q{s.best_pos, s.best_val};
    detail::integer_snap_scan(objective, s, q, 0.2);
    std::size_t near = 0;
    for (double c : q.p)
      if (std::fabs(c - detail::nint(c)) < 0.15) ++near;
    if (s.controls % 2 == 1 && 2 * near >= s.dims) detail::integer_neighbourhood(objective, s, q);
    const double h0 = orvek::max_num(0.18 * s.sigma, 1e-6);
    detail::coordinate_pattern_probe(objective, s, q, h0, 6, 0.15, rng);
    detail::diffusion_probe(objective, s, q, h0, 4, rng);
    s.offer_best(q.p, q.v);
  }

  if (n > 0) s.walkers[0] = {s.best_pos, s.best_val};
}

template <orvek::Objective F, orvek::Gradient G>
void final_refinement(const F& objective, const G* gradient, RunState& s, orvek::Rng& rng) {
  std::vector<Walker> elites = s.walkers;
  elites.push_back({s.best_pos, s.best_val});
  detail::sort_elites(elites);
  {
    std::vector<Walker> kept;
    for (auto& e : elites)
      if (kept.empty() || !(std::fabs(e.energy - kept.back().energy) < 1e-14)) kept.push_back(std::move(e));
    elites = std::move(kept);
  }
  const std::size_t n_el = std::min<std::size_t>(elites.size(), 5);
  if (s.work() >= s.budget) return;

  for (std::uint64_t r = 0;;) {
    detail::Probe cur{elites[r % n_el].pos, elites[r % n_el].energy};
    const std::uint64_t rem = s.room();
    if (rem < 3) return;
    bool with_gradient = false;
    if constexpr (!std::is_same_v<G, NoGradient>) {
      if (gradient != nullptr) {
        with_gradient = true;
        detail::gradient_cycle(objective, *gradient, s, cur, rem, rng);
      }
    }
    if (!with_gradient) detail::gradient_free_cycle(objective, s, cur, rng);
    s.offer_best(cur.p, cur.v);

    r += 1;
    elites[r % n_el] = {cur.p, cur.v};

    if (n_el != 1 && r % 4 == 0 && orvek::sat_add(s.work(), 1) < s.budget) {
      const std::size_t j = static_cast<std::size_t>(r % (n_el - 1)) + 1;
      std::vector<double> child(s.dims);
      for (std::size_t k = 0; k < s.dims; ++k)
        child[k] = orvek::uniform01(rng) < 0.5 ? elites[0].pos[k] : elites[j].pos[k];
      child = movekernel::reflect_into_box(child, s.box);
      const auto value = detail::evaluate(objective, s, child);
      if (value) {
        s.offer_best(child, *value);
        if (sampler::acceptance_energy(elites[n_el - 1].energy) > *value) {
          elites[n_el - 1] = {std::move(child), *value};
          detail::sort_elites(elites);
        }
      }
    }
    if (s.work() >= s.budget) return;
  }
}

template <orvek::Objective F, orvek::Gradient G>
DmcPopulationResult run_dmc_population_seeded(const F& objective, const G* gradient,
                                              std::uint64_t budget, std::uint64_t seed,
                                              std::uint64_t target_n, double init_beta_scale,
                                              std::uint64_t steps_per_control,
                                              std::optional<std::span<const double>> x0,
                                              orvek::Rng& rng) {
  const orvek::Bounds& bounds = objective.bounds();
  if (x0) orvek::ensure(x0->size() == bounds.dims, "x0 length must match the box dimension");
  RunState s(bounds, budget, seed, target_n, init_beta_scale, steps_per_control);
  detail::create_initial_walkers(objective, s, x0, rng);
  if (s.walkers.empty()) return detail::result_of(s);
  s.settle_initial_population();
  if (s.n_evals >= s.budget) return detail::result_of(s);

  for (;;) {
    if (s.walkers.empty()) return detail::result_of(s);
    if (s.work() >= s.generation_allowance) break;
    propose_and_accept(objective, s.box, s, rng);
    detail::end_of_generation_schedule(s);
    if ((s.generation + 1) % s.steps_per_control == 0) {
      control_block(objective, gradient, s, rng);
      s.controls += 1;
      if (s.walkers.empty()) return detail::result_of(s);
    }
    const double rest = 1.0 - s.progress;
    s.tsallis_temp = orvek::max_num(rest * rest * s.tsallis_temp0, 1e-6);
    s.generation += 1;
    if (s.work() >= s.budget) return detail::result_of(s);
  }
  final_refinement(objective, gradient, s, rng);
  return detail::result_of(s);
}

}  // namespace tamsel::methods::dmc_population
