/*
 * Runs a population minimiser over a box: RunState holds the walkers, budget counters, best point,
 * differential-evolution archive and F/CR memories. Each generation build_proposals makes one
 * trial row per walker, as far as the remaining budget allows, by differential evolution, a
 * Tsallis or elite jump, or Gaussian diffusion; accept_proposals takes one energy per row and
 * applies each kind's acceptance, updating best, archive, memories and success rate. Population
 * control reweights walkers by a softmax whose beta is chosen to hit a target entropy and
 * resamples them residually. end_of_generation_schedule shrinks the step size and target
 * population with budget used; settle_initial_population reads the walkers, so it runs after they
 * are filled.
 */
#include "methods/dmc_population/dmc_population.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "engine/movekernel.hpp"
#include "engine/sampler.hpp"

namespace tamsel::methods::dmc_population {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
// Generalised acceptance at q_a = 2.7: q_a - 1 and 1 / (1 - q_a).
constexpr double kAcceptQm1 = 1.7000000000000002;
constexpr double kAcceptPower = -0.588235294117647;

double clamp_num(double x, double lo, double hi) { return orvek::min_num(orvek::max_num(x, lo), hi); }

// Walker indices by energy, stable (ties keep population order), NaN ranking above every number.
std::vector<std::size_t> rank_by_energy(std::span<const Walker> walkers, bool descending) {
  std::vector<std::size_t> idx(walkers.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Descending order swaps the arguments of the same improves test, so ties still keep population
  // order.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return descending ? sampler::improves(walkers[b].energy, walkers[a].energy)
                      : sampler::improves(walkers[a].energy, walkers[b].energy);
  });
  return idx;
}

// First draw in [0, n) that differs from a and b, up to 32 draws; (i + 1) mod n after that.
std::size_t distinct_pick(orvek::Rng& rng, std::size_t n, std::size_t i, std::size_t a, std::size_t b) {
  for (int t = 0; t < 32; ++t) {
    const auto k = static_cast<std::size_t>(orvek::uniform_below(rng, n));
    if (k != a && k != b) return k;
  }
  return (i + 1) % n;
}

// F from a Cauchy offset around the memory entry: up to 20 tries for a value in (0, 1].
double draw_f(orvek::Rng& rng, double memory) {
  for (int t = 0; t < 20; ++t) {
    // Clamping u away from 0 and 1 keeps tan((u - 0.5) pi) finite. Example: u 0.75 gives tan(0.25
    // pi) = 1, so f = memory + 0.1.
    const double u = orvek::min_num(orvek::max_num(orvek::uniform01(rng), 1e-12), 0.999999999999);
    const double f = memory + 0.1 * std::tan((u - 0.5) * kPi);
    if (0.0 < f && f <= 1.0) return f;
  }
  // After 20 draws outside (0, 1] the memory itself is used, clamped to [0.05, 1].
  return clamp_num(memory, 0.05, 1.0);
}

std::vector<double> tsallis_jump(std::span<const double> x, const orvek::Bounds& box, double v,
                                 orvek::Rng& rng) {
  const auto y = movekernel::tsallis_visit_step(x, 0.0, 1.0, rng, detail::visit_scale(v),
                                                detail::kVisitExponent);
  return movekernel::reflect_into_box(y, box);
}

// A bounded Cauchy-shaped jump around an elite: at most a quarter half-width times tan(0.45 pi).
std::vector<double> elite_jump(std::span<const double> centre, const orvek::Bounds& box,
                               orvek::Rng& rng) {
  std::vector<double> y(centre.size());
  for (std::size_t j = 0; j < y.size(); ++j) {
    orvek::ensure_index(j, box.dims);
    const double lo = box.low[j], hi = box.high[j];
    const double h = 0.5 * orvek::max_num(std::fabs(orvek::finite_width(lo, hi)), 1e-12);
    const double u = orvek::uniform01(rng);
    // The 0.9 factor caps |t| at tan(0.45 pi), about 6.31, so each coordinate moves at most 6.31
    // quarter half-widths.
    const double t = std::tan(((u - 0.5) * kPi) * 0.9);
    y[j] = movekernel::step_within_doubles((h * 0.25) * t + centre[j], centre[j], h * 0.25, t,
                                           box, j);
  }
  return movekernel::reflect_into_box(y, box);
}

enum class DeVariant { kCurrentToPbest, kBest, kRand };

// One coordinate of a DE trial. Walkers far apart in a box wider than half the doubles overflow a
// difference, and inf - inf gives NaN. In quarters (an exact scaling) the current-to-pbest part
// stays within the walkers' range and the difference within half the doubles, so the trial is
// finite there, and is mirrored into [lo, hi] at that scale.
double de_coordinate(DeVariant variant, double x, double xb, double xr1, double z2, double f,
                     double lo, double hi) {
  const auto form = [&](double s) {
    const double diff = (xr1 * s - z2 * s) * f;
    if (variant == DeVariant::kCurrentToPbest) return ((xb * s - x * s) * f + x * s) + diff;
    return diff + xb * s;
  };
  // The direct formula is tried first; the quarter scale is used only when it overflows.
  const double t = form(1.0);
  // A trial beyond the doubles is mirrored as the value it stands for.
  return std::isfinite(t) ? t : movekernel::reflect_scaled(form(0.25), 2, lo, hi);
}

std::vector<double> de_trial(const RunState& s, const std::vector<Walker>& parents,
                             const std::vector<std::size_t>& rank_order, std::size_t p_eff,
                             std::size_t i, double f, double cr, const orvek::Bounds& box,
                             orvek::Rng& rng) {
  const std::size_t n = parents.size();
  const std::size_t d = s.dims;
  // Draw order: variant selector, forced coordinate, base and partner indices, z2 source, then one
  // crossover draw per coordinate other than j_rand.
  const double u_de = orvek::uniform01(rng);
  const auto j_rand = static_cast<std::size_t>(orvek::uniform_below(rng, d));

  DeVariant variant;
  std::size_t base = 0;  // pb, b or r0
  std::size_t r1 = 0;
  // Variants are chosen with probabilities 0.5 (current-to-pbest), 0.3 (best) and 0.2 (random
  // base).
  if (u_de < 0.5) {
    variant = DeVariant::kCurrentToPbest;
    // rank_order is ascending, so the base comes from the p_eff lowest-energy parents.
    base = rank_order[orvek::uniform_below(rng, p_eff)];
    r1 = distinct_pick(rng, n, i, i, base);
  } else if (u_de < 0.8) {
    variant = DeVariant::kBest;
    base = rank_order[0];
    r1 = distinct_pick(rng, n, i, i, base);
  } else {
    variant = DeVariant::kRand;
    base = distinct_pick(rng, n, i, i, i);
    r1 = distinct_pick(rng, n, i, i, base);
  }

  std::vector<double> z2;
  // With a non-empty archive, z2 comes from it half of the time, otherwise from any parent.
  if (!s.archive.empty() && orvek::uniform01(rng) < 0.5) {
    z2 = s.archive[orvek::uniform_below(rng, s.archive.size())];
  } else {
    z2 = parents[orvek::uniform_below(rng, n)].pos;
  }

  const auto& x = parents[i].pos;
  const auto& xb = parents[base].pos;
  const auto& xr1 = parents[r1].pos;
  std::vector<double> t(x.begin(), x.end());
  for (std::size_t j = 0; j < d; ++j) {
    // Binomial crossover: j_rand always takes the trial value, so at least one coordinate changes.
    if (j != j_rand && orvek::uniform01(rng) >= cr) continue;
    t[j] = de_coordinate(variant, x[j], xb[j], xr1[j], z2[j], f, box.low[j], box.high[j]);
  }
  return movekernel::reflect_into_box(t, box);
}

}  // namespace

namespace detail {

double visit_scale(double v) {
  return std::pow(v / movekernel::gamma_fn(kVisitGammaArg), kVisitExponent);
}

double hop_scale(double temp) { return visit_scale(kVisitFactor * std::pow(temp, kVisitTempExponent)); }

std::vector<std::size_t> rank_descending(std::span<const Walker> walkers) {
  return rank_by_energy(walkers, true);
}

void sort_elites(std::vector<Walker>& elites) {
  std::stable_sort(elites.begin(), elites.end(),
                   [](const Walker& a, const Walker& b) { return sampler::improves(a.energy, b.energy); });
}

void end_of_generation_schedule(RunState& s) {
  // progress is the fraction of the budget spent, capped at 1.
  s.progress = orvek::min_num(1.0, static_cast<double>(s.work()) / static_cast<double>(s.budget));
  // A success rate below 0.2 widens sigma by 1.15, above 0.5 narrows it by 0.9. Example: progress
  // 0.5, sigma0 0.2, rate 0.1 gives (1 - 0.425) · 0.2 · 1.15 = 0.13225.
  const double m = s.success_rate < 0.2 ? 1.15 : (s.success_rate > 0.5 ? 0.9 : 1.0);
  s.sigma = orvek::max_num((1.0 - 0.85 * s.progress) * s.sigma0 * m, 1e-6);
  // The target shrinks linearly to half the initial size, never below 8. Example: initial 64 at
  // progress 0.5 gives 48.
  const double size = orvek::round_half_away((1.0 - 0.5 * s.progress) *
                                             static_cast<double>(s.initial_size));
  s.target_size = std::max<std::uint64_t>(orvek::to_u64_sat(size), 8);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Run state.

RunState::RunState(const orvek::Bounds& box_in, std::uint64_t budget_in, std::uint64_t seed_in,
                   std::uint64_t target_n, double init_beta_scale, std::uint64_t steps_per_control_in)
    : box(box_in), dims(box_in.dims), budget(budget_in), seed(seed_in) {
  // A zero step count becomes 1.
  steps_per_control = steps_per_control_in == 0 ? 1 : steps_per_control_in;
  // Example: target_n 100 with budget 30 gives min(30, 100, 64) = 30; target_n below 4 always
  // gives 4.
  initial_size = target_n < 4 ? 4 : std::min({std::max<std::uint64_t>(budget, 4), target_n,
                                              std::uint64_t{64}});

  // The positive finite widths; their mean formed without overflow.
  double width_sum = 0.0;
  std::vector<double> widths;
  for (std::size_t k = 0; k < dims; ++k) {
    const double w = box.high[k] - box.low[k];
    if (w > 0.0 && std::isfinite(w)) {
      width_sum += w;
      widths.push_back(w);
    }
  }
  // Example: four dimensions each of width 2 give 0.15 · 2 / sqrt(4) = 0.15.
  const double base_step =
      widths.empty() ? 0.15 : 0.15 * orvek::mean_of_terms(width_sum, widths);
  box_step = orvek::max_num(base_step / std::sqrt(static_cast<double>(std::max<std::size_t>(dims, 1))),
                            1e-6);

  // The generation share of the budget rises with the budget: 0.5 below 1500, 0.55 below 4000,
  // then 0.6.
  const double share = budget < 1500 ? 0.5 : (budget < 4000 ? 0.55 : 0.6);
  generation_allowance = orvek::to_u64_sat(share * static_cast<double>(budget));
  polish_limit = std::min(budget, generation_allowance);

  memory_f.fill(0.5);
  memory_cr.fill(0.9);
  memory_slot = 0;
  // The archive holds twice the initial population, at least 8 entries.
  archive_cap = std::max<std::uint64_t>(orvek::sat_mul(2, initial_size), 8);

  beta = orvek::max_num(0.15 * init_beta_scale, 1e-6);
  success_rate = 0.35;
  sigma0 = 2.0 * box_step;
  sigma = sigma0;
  generation = 0;
  controls = 0;
  best_pos.assign(dims, 0.0);
  // Until settle_initial_population runs, the best point is the box midpoint.
  for (std::size_t k = 0; k < dims; ++k) best_pos[k] = orvek::midpoint(box.low[k], box.high[k]);
}

void RunState::settle_initial_population() {
  best_val = kInf;
  double e_min = kInf;
  double e_max = -kInf;
  for (const Walker& w : walkers) {
    // Non-finite energies take no part in the best value or the spread.
    if (!std::isfinite(w.energy)) continue;
    if (w.energy < best_val) best_val = w.energy;
    e_min = orvek::min_num(e_min, w.energy);
    e_max = orvek::max_num(e_max, w.energy);
  }
  best_pos = Population::best_pos(walkers, box);
  const double raw = std::fabs(e_max - e_min);
  // With no finite initial energy the spread would be +inf and every jump temperature derived
  // from it infinite; the neutral spread keeps the schedule finite.
  spread = std::isfinite(raw) ? orvek::max_num(raw, 1.0) : 1.0;
  // spread is at least 1, so the starting jump temperature is at least 2.
  tsallis_temp0 = 2.0 * spread;
  tsallis_temp = orvek::max_num(tsallis_temp0, 1.0);
}

std::uint64_t RunState::work() const { return orvek::sat_add(n_evals, n_grads); }

std::uint64_t RunState::room() const { return orvek::sat_sub(budget, work()); }

void RunState::charge_polish(std::uint64_t pe, std::uint64_t pg) {
  n_evals = orvek::sat_add(n_evals, pe);
  n_grads = orvek::sat_add(n_grads, pg);
}

void RunState::offer_best(std::span<const double> pos, double value) {
  // Strict comparison: ties keep the earlier best, and NaN never replaces it.
  if (value < best_val) {
    best_pos.assign(pos.begin(), pos.end());
    best_val = value;
  }
}

std::vector<double> Population::best_pos(std::span<const Walker> walkers, const orvek::Bounds& box) {
  const Walker* best = nullptr;
  for (const Walker& w : walkers)
    if (std::isfinite(w.energy) && (best == nullptr || w.energy < best->energy)) best = &w;
  if (best != nullptr) return best->pos;
  std::vector<double> mid(box.dims);
  for (std::size_t k = 0; k < box.dims; ++k) mid[k] = orvek::midpoint(box.low[k], box.high[k]);
  return mid;
}

// ---------------------------------------------------------------------------------------------
// Diffusion and population control.

std::vector<double> diffusion_displace(std::span<const double> x, const orvek::Bounds& box,
                                       std::optional<std::span<const double>> gradient,
                                       orvek::Rng& rng, double sigma) {
  const double s = orvek::max_num(sigma, 1e-12);
  std::vector<double> y(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    double g = 0.0;
    // A gradient component is used only when present, in range and finite; otherwise it counts as
    // zero.
    if (gradient && j < gradient->size() && std::isfinite((*gradient)[j])) g = (*gradient)[j];
    const double z = orvek::box_muller_cos(rng, detail::kNormalFloor);
    // With a gradient this is a Langevin step: drift by -g sigma²/2, then a Gaussian step of width
    // sigma; without one it is a plain Gaussian step around x.
    const double from = gradient ? x[j] - g * (s * s * 0.5) : x[j];
    y[j] = movekernel::step_within_doubles(gradient ? from + z * s : z * s + x[j], from, s, z,
                                           box, j);
  }
  return movekernel::reflect_into_box(y, box);
}

std::vector<double> softmax_probs(std::span<const double> values, double beta) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  const std::vector<double> equal(n, 1.0 / static_cast<double>(n));
  // Shifting by the finite minimum keeps every exponent at or below 0, so exp cannot overflow.
  double m = kInf;
  bool any_finite = false;
  for (double v : values) {
    if (std::isfinite(v)) {
      any_finite = true;
      if (v < m) m = v;
    }
  }
  if (!any_finite) return equal;
  // A beta that is not positive acts as 0, giving equal weight to every finite value.
  const double b = beta > 0.0 ? beta : 0.0;
  std::vector<double> w(n, 0.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Non-finite values get probability 0.
    if (!std::isfinite(values[i])) continue;
    const double e = std::exp(-b * (values[i] - m));
    w[i] = e >= 1e-300 ? e : 1e-300;  // also catches NaN (an infinite beta at the minimum)
    sum += w[i];
  }
  if (!(std::isfinite(sum) && sum > 0.0)) return equal;
  for (double& x : w) x /= sum;
  return w;
}

double entropy(std::span<const double> probs) {
  double h = 0.0;
  for (double p : probs)
    if (p > 0.0) h -= p * std::log(p);
  return h;
}

double entropy_targeted_beta(std::span<const double> energies, double alpha) {
  std::vector<double> finite;
  for (double e : energies)
    if (std::isfinite(e)) finite.push_back(e);
  // l_all is the log of the finite count and l_two the log of at most 2; they bound the entropy
  // target.
  const double nf = static_cast<double>(finite.empty() ? 1 : finite.size());
  const double l_all = std::log(nf);
  const double l_two = std::log(orvek::min_num(nf, 2.0));
  if (finite.size() < 2) return 0.0;

  const double h0 = entropy(softmax_probs(finite, 0.0));
  const double m = *std::min_element(finite.begin(), finite.end());
  const double mx = *std::max_element(finite.begin(), finite.end());
  const double tol = (std::fabs(m) + 1.0) * 1e-15;
  std::size_t ties = 0;
  for (double f : finite)
    if (std::fabs(f - m) < tol) ++ties;
  // h_min is the entropy left as beta grows without bound: equal mass over the values tied at the
  // minimum.
  const double h_min = std::log(static_cast<double>(ties == 0 ? 1 : ties));
  // When every finite value ties at the minimum, no beta can lower the entropy, so 0 is returned.
  if (h_min + 1e-9 >= h0) return 0.0;

  const double a = clamp_num(alpha, 0.0, 1.0);
  // alpha 0 targets the full log n, alpha 1 targets log 2. Example: n 8, alpha 0.5 gives 0.5 ln 2
  // + 0.5 ln 8 = ln 4.
  const double h_star = a * l_two + (1.0 - a) * l_all;
  const double h_target = h_star < h_min + 1e-12 ? h_min + 1e-12 : orvek::min_num(h_star, h0);
  if (std::fabs(h_target - h0) <= 1e-8) return 0.0;

  const double spread = mx - m;
  // The upper bracket starts at 20 ln n / spread and doubles up to 40 times until the entropy
  // reaches the target.
  double b = spread > 0.0
                 ? orvek::max_num(20.0 * std::log(static_cast<double>(finite.size())) / spread, 1e-12)
                 : 1e-12;
  double hi = 0.0;
  bool bracketed = false;
  for (int t = 0; t < 40; ++t) {
    if (entropy(softmax_probs(finite, b)) <= h_target + 1e-8) {
      hi = b;
      bracketed = true;
      break;
    }
    b *= 2.0;
  }
  if (!bracketed) hi = b;

  double lo = 0.0;
  // Bisection on [0, hi], relying on the entropy falling as beta grows.
  for (int t = 0; t < 64; ++t) {
    const double mid = (hi + lo) / 2.0;
    const double h = entropy(softmax_probs(finite, mid));
    if (std::fabs(h - h_target) <= 1e-8) return mid;
    if (h > h_target)
      lo = mid;  // the entropy falls as beta grows
    else
      hi = mid;
    if (hi - lo <= 1e-8 * (1.0 + mid)) return mid;
  }
  return (hi + lo) / 2.0;
}

std::vector<Walker> resample_residual(std::span<const Walker> walkers, std::span<const double> probs,
                                      std::uint64_t target, orvek::Rng& rng) {
  // A target of 0 is treated as 1.
  const std::uint64_t t_size = std::max<std::uint64_t>(target, 1);
  const std::size_t n = walkers.size();
  orvek::ensure_eq(probs.size(), n, "one probability per walker");
  std::vector<Walker> out;
  if (n == 0) return out;

  double s = 0.0;
  for (double p : probs)
    if (std::isfinite(p) && p > 0.0) s += p;
  const bool usable = std::isfinite(s) && s > 0.0;
  std::vector<double> expected(n, 0.0);
  bool any_positive = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Each walker expects target · p_i / s copies; non-finite or non-positive probabilities give
    // 0.
    if (usable && std::isfinite(probs[i]) && probs[i] > 0.0)
      expected[i] = probs[i] / s * static_cast<double>(t_size);
    if (expected[i] > 0.0) any_positive = true;
  }
  out.reserve(t_size);
  // With no usable probability, every slot is filled with walker 0.
  if (!any_positive) {
    out.assign(t_size, walkers[0]);
    return out;
  }

  std::vector<std::pair<std::size_t, double>> residuals;
  for (std::size_t i = 0; i < n; ++i) {
    const double fl = std::floor(expected[i]);
    const std::uint64_t k = orvek::to_u64_sat(fl);
    // Whole copies come first. Example: expected 2.7 gives two copies and a residual 0.7 for the
    // random stage.
    for (std::uint64_t c = 0; c < k && out.size() < t_size; ++c) out.push_back(walkers[i]);
    const double r = expected[i] - static_cast<double>(k);
    if (r > 0.0) residuals.emplace_back(i, r);
  }

  if (out.size() < t_size && !residuals.empty()) {
    double r_sum = 0.0;
    for (const auto& pr : residuals) r_sum += pr.second;
    if (std::isfinite(r_sum) && r_sum > 0.0) {
      std::vector<double> cum(residuals.size());
      double run = 0.0;
      // The cumulative residual distribution is searched linearly for the first entry at or above
      // u; the last entry takes whatever remains.
      for (std::size_t j = 0; j < residuals.size(); ++j) {
        run += residuals[j].second;
        cum[j] = run / r_sum;
      }
      const std::uint64_t draws = t_size - out.size();
      for (std::uint64_t c = 0; c < draws; ++c) {
        const double u = orvek::uniform01(rng);
        std::size_t j = 0;
        while (j + 1 < cum.size() && !(cum[j] >= u)) ++j;
        out.push_back(walkers[residuals[j].first]);
      }
    }
  }
  while (out.size() < t_size) out.push_back(walkers[orvek::uniform_below(rng, n)]);
  out.resize(t_size);
  return out;
}

std::pair<std::vector<Walker>, double> population_control_ecit(std::span<const Walker> walkers,
                                                               std::uint64_t target, orvek::Rng& rng,
                                                               double alpha) {
  std::vector<double> energies;
  energies.reserve(walkers.size());
  for (const Walker& w : walkers) energies.push_back(w.energy);
  // beta is computed from all energies (non-finite ones are filtered inside) and returned even for
  // an empty population.
  const double beta = entropy_targeted_beta(energies, alpha);
  if (walkers.empty()) return {{}, beta};
  const auto probs = softmax_probs(energies, beta);
  return {resample_residual(walkers, probs, target, rng), beta};
}

std::vector<std::size_t> rank_ascending(std::span<const Walker> walkers) {
  return rank_by_energy(walkers, false);
}

// ---------------------------------------------------------------------------------------------
// One generation.

Generation build_proposals(RunState& s, const orvek::Bounds& box, orvek::Rng& rng) {
  Generation g;
  // Proposals are built from this snapshot, so every row refers to the walkers as they stood at
  // the start of the generation.
  g.parents = s.walkers;
  const std::size_t n = g.parents.size();
  const std::size_t d = s.dims;
  const auto rank_order = rank_ascending(g.parents);
  // Only the first room() walkers get a proposal, so the rows never exceed the remaining budget.
  const auto n_prop = static_cast<std::size_t>(std::min<std::uint64_t>(s.room(), n));
  // The pbest pool is ceil(0.15 n) clamped to [2, max(n, 2)], then capped at n. Example: n 20
  // gives 3.
  const auto p = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(0.15 * static_cast<double>(n))), 2, std::max<std::size_t>(n, 2));
  const std::size_t p_eff = std::min(p, n);
  const double temp = orvek::max_num(s.tsallis_temp, 1e-12);
  const double v = detail::kVisitFactor * std::pow(temp, detail::kVisitTempExponent);

  g.rows = orvek::Matrix(n_prop, d, 0.0);
  g.proposals.reserve(n_prop);
  for (std::size_t i = 0; i < n_prop; ++i) {
    const auto& x = g.parents[i].pos;
    // u_kind, the memory slot, f, cr and u_accept are drawn for every proposal whatever its kind.
    const double u_kind = orvek::uniform01(rng);
    const auto r = static_cast<std::size_t>(orvek::uniform_below(rng, kMemorySlots));
    const double f = draw_f(rng, s.memory_f[r]);
    const double cr =
        clamp_num(s.memory_cr[r] + 0.1 * orvek::box_muller_cos(rng, detail::kNormalFloor), 0.0, 1.0);
    const double u_accept = orvek::uniform01(rng);
    // Jumps occur only for the second half of indices, with probability 0.12; there DE takes 0.6
    // and diffusion 0.28, while the first half uses DE with 0.72 when n ≥ 4.
    const bool is_jump = 2 * i >= n && u_kind < 0.12;
    const bool is_de = u_kind < 0.72 && n >= 4 && !is_jump;

    std::vector<double> y;
    if (is_jump) {
      if (orvek::uniform01(rng) < 0.65) {
        y = tsallis_jump(x, box, v, rng);
      } else {
        const std::size_t e = rank_order[orvek::uniform_below(rng, p_eff)];
        y = elite_jump(g.parents[e].pos, box, rng);
      }
    } else if (is_de) {
      y = de_trial(s, g.parents, rank_order, p_eff, i, f, cr, box, rng);
    } else {
      y = diffusion_displace(x, box, std::nullopt, rng, s.sigma);
    }
    orvek::ensure_eq(y.size(), d, "proposal length must match the box dimension");
    std::copy(y.begin(), y.end(), g.rows.row(i).begin());
    g.proposals.push_back({i, f, cr, u_accept, is_de, is_jump});
  }
  return g;
}

double lehmer_memory(std::span<const double> values, std::span<const double> weights) {
  double s1 = 0.0;
  double s0 = 0.0;
  for (std::size_t t = 0; t < values.size(); ++t) {
    // The weighted Lehmer mean sum(w v²) / sum(w v) leans toward larger successful values.
    s1 += values[t] * (weights[t] * values[t]);
    s0 += weights[t] * values[t];
  }
  // An infinite weight (a parent at +inf) makes the ratio inf/inf; the fallback keeps NaN out of
  // the memories and so out of every later trial point.
  if (!(s0 > 1e-18)) return 0.5;
  const double mean = s1 / s0;
  if (!std::isfinite(mean)) return 0.5;
  // The result is clamped to [0.05, 1].
  return clamp_num(mean, 0.05, 1.0);
}

void accept_proposals(RunState& s, const Generation& g, std::span<const double> energies,
                      orvek::Rng& rng) {
  const double temp = orvek::max_num(s.tsallis_temp, 1e-12);
  std::vector<double> f_list, cr_list, w_list;
  std::uint64_t accepted = 0;
  for (std::size_t k = 0; k < g.proposals.size(); ++k) {
    // A proposal without an energy ends the run with a panic.
    if (k >= energies.size())
      orvek::panic("eval_batch returned fewer values than rows: " + std::to_string(energies.size()) + " for " +
                   std::to_string(g.rows.rows()));
    const Proposal& pr = g.proposals[k];
    const double e_new = energies[k];
    const std::size_t i = pr.walker;
    const double e_old = s.walkers[i].energy;
    const double e_ref = sampler::acceptance_energy(e_old);
    const auto y = g.rows.row(k);

    // A value at or below the reference is always accepted; DE proposals are accepted only this
    // way.
    bool accept = e_new <= e_ref;
    if (!accept && !pr.is_de) {
      const double delta = e_new - e_ref;
      // Jumps use the generalised acceptance (1 + 1.7 delta / T)^(-1/1.7), diffusion uses
      // exp(-beta delta). Example: delta 1, T 2 gives 1.85^-0.588, about 0.70.
      const double p = pr.is_jump ? std::pow(1.0 + delta * kAcceptQm1 / temp, kAcceptPower)
                                  : std::exp(delta * -s.beta);
      accept = p > pr.u_accept;
    }
    // A finite proposal can become the best even when rejected.
    if (std::isfinite(e_new)) s.offer_best(y, e_new);
    if (!accept) continue;

    if (pr.is_de) {
      f_list.push_back(pr.f);
      cr_list.push_back(pr.cr);
      // Each accepted DE proposal weighs its F and CR by its energy drop, floored at 1e-18.
      w_list.push_back(orvek::max_num(e_old - e_new, 1e-18));
    }
    // The replaced position goes to the archive; once the archive is full it overwrites a random
    // entry with probability 0.25.
    if (s.archive.size() < s.archive_cap) {
      s.archive.push_back(s.walkers[i].pos);
    } else if (orvek::uniform01(rng) < 0.25) {
      s.archive[orvek::uniform_below(rng, s.archive.size())] = s.walkers[i].pos;
    }
    s.walkers[i].pos.assign(y.begin(), y.end());
    s.walkers[i].energy = e_new;
    ++accepted;
  }

  // The memory slot advances only in generations with an accepted DE proposal.
  if (!f_list.empty()) {
    s.memory_f[s.memory_slot] = lehmer_memory(f_list, w_list);
    s.memory_cr[s.memory_slot] = lehmer_memory(cr_list, w_list);
    s.memory_slot = (s.memory_slot + 1) % kMemorySlots;
  }
  const double n_prop = static_cast<double>(std::max<std::size_t>(g.proposals.size(), 1));
  // The success rate is an exponential average with weight 0.2. Example: 0.35 with half accepted
  // gives 0.28 + 0.1 = 0.38.
  s.success_rate = 0.8 * s.success_rate + 0.2 * (static_cast<double>(accepted) / n_prop);
}

}  // namespace tamsel::methods::dmc_population
