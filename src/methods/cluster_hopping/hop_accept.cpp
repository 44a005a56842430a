/*
 * Implements the hop loop's acceptance rule and the adaptive state behind it. decide fills
 * start_basin_ and arrival_basin_, which update and end_of_hop then read, so both must follow
 * decide within one hop. current_basin_ caches the current state's basin until an accepted move,
 * an arrival or forget_current_basin replaces it. The energy-bias warm-up and the
 * density-of-states refits share samples_, and each optional model appears only after enough
 * observations.
 */
#include "methods/cluster_hopping/hop_accept.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "base/numeric.hpp"
#include "methods/cluster_hopping/hop_trace.hpp"

namespace tamsel::methods::cluster_hopping {
namespace {

constexpr double kSpectralSigma = 0.35;          // kernel width of the spectral hills
constexpr std::size_t kSpectralDimension = 2;    // embedding coordinates of the spectral bias
constexpr std::uint64_t kSpectralMinNodes = 8;   // basins before the first embedding and split
constexpr std::size_t kEnergyBins = 96;          // bins of the energy bias and the density
constexpr std::uint64_t kSmallestWindow = 32;    // energies before either is built
constexpr double kWindowFloor = 1e-6;            // least budget-window temperature
constexpr double kGapFloor = 1e-12;              // least energy gap of the budget window
constexpr double kShrinkSpan = 0.8;              // budget fraction over which the radius shrinks
constexpr double kLeastJumpQuantile = 1e-9;
constexpr std::uint64_t kEnergyBiasTraceEvery = 200;  // deposits between energy-bias trace lines

bool positive_normal(double v) { return v > 0.0 && std::isnormal(v); }

std::uint64_t window(const config::Config& c) {
  return c.energy_window > kSmallestWindow ? c.energy_window : kSmallestWindow;
}

}  // namespace

HopAcceptance::HopAcceptance(const config::Config& config)
    : config_(config),
      index_(ClusterFingerprint::for_config(config), config.merge_radius),
      escape_(orvek::max_num(config.temperature, 1e-6)),
      calibrator_(config.w0, config.revisits) {
  if (config.spectral_bias) {
    const std::uint64_t rebuild = config.spectral_interval > 8 ? config.spectral_interval : 8;
    spectral_.emplace(ClusterFingerprint::for_config(config), config.merge_radius, config.w0, config.gamma,
                      kSpectralSigma, rebuild, kSpectralMinNodes, kSpectralDimension);
  }
  // Both jump statistics start at the configured radius, so the first accepted jumps move away
  // from it.
  jumps_.mean = config.merge_radius;
  jumps_.q = config.merge_radius;
}

double HopAcceptance::temperature(double current_energy, const Ledger& ledger, ChainBias& bias) const {
  const config::Config& c = config_;
  const double t0 = c.temperature;
  double t = t0;
  const double remaining = static_cast<double>(ledger.remaining());
  if (c.budget_window) {
    // Without a recorded best (or at a non-finite current energy) the gap has no value: it takes
    // the floor, as a NaN gap would, instead of an infinite temperature.
    const double raw_gap = std::fabs(current_energy - ledger.best);
    const double gap = std::isfinite(raw_gap) ? orvek::max_num(raw_gap, kGapFloor) : kGapFloor;
    const double dims = 3.0 * static_cast<double>(c.n_points);
    // ta = S / ln(remaining + e), so ta = S when nothing remains. S stays 0 until update sees a
    // positive delta, and ta is 0 until then.
    const double ta = window_scale_ / std::log(remaining + std::exp(1.0));
    const double tb = 2.0 * gap / dims;
    // Example: with n = 10 (dims 30), gap 3, S 0.5 and 100 remaining, tb = 0.2 and ta ≈ 0.108, so
    // t = 0.108 for θ = 1.
    if (tb > ta)
      t = orvek::min_num(tb, orvek::max_num(ta, c.theta * gap / dims));
    else
      t = orvek::max_num(ta, kWindowFloor);
  }
  if (c.dos_temperature && dos_ && dos_->refresh_count() >= 1) {
    const double td = dos_->temperature(current_energy).first;
    if (positive_normal(td)) t = orvek::clamp_checked(td, 0.2 * t0, 5.0 * t0);
  }
  if (c.shrink_radius) {
    const double budget = static_cast<double>(ledger.budget);
    // f rises linearly from 0 to 1 over the first 80% of the budget. With 60% remaining, f = 0.5
    // and the radius is merge_radius·sqrt(radius_floor); from 20% remaining onward it stays at
    // merge_radius·radius_floor.
    const double f = orvek::min_num(1.0, orvek::max_num(0.0, (1.0 - remaining / budget) / kShrinkSpan));
    bias.set_merge_radius(c.merge_radius * std::pow(c.radius_floor, f));
  }
  return t;
}

// B(y): the chain bias of y's basin plus the spectral bias at y's embedding coordinates.
double HopAcceptance::biased(std::span<const double> state, std::span<const double> fp,
                             const ChainBias& bias) const {
  double v = bias.potential(fp);
  if (spectral_) v += spectral_->potential(spectral_->cv(state));
  return v;
}

std::uint64_t HopAcceptance::current_basin(std::span<const double> current) {
  // The basin is cached until an accepted move, an arrival or forget_current_basin replaces it, so
  // index_ is asked once per current state.
  if (!current_basin_) current_basin_ = index_.basin_of(current);
  return *current_basin_;
}

Verdict HopAcceptance::decide(const AcceptInput& in, const ChainBias& bias, orvek::Rng& rng,
                              const std::function<bool()>& second_stage) {
  const config::Config& c = config_;
  const double ec = ranked(in.current_energy);
  const double t_floor = orvek::max_num(in.temperature, kTemperatureFloor);
  const double b_current = biased(in.current, in.current_fp, bias);
  const double b_candidate = biased(in.candidate, in.candidate_fp, bias);
  Verdict v;
  v.delta = (in.energy + b_candidate) - (ec + b_current);
  // These are reset on every call, so update and end_of_hop see only this hop's basins.
  start_basin_.reset();
  arrival_basin_.reset();
  if (c.minima_hopping || spectral_) start_basin_ = current_basin(in.current);

  if (c.minima_hopping) {
    const std::uint64_t b = *start_basin_;
    if (in.unrefined) {
      // Not refined: counts as staying in the basin, without comparing energies.
      escape_.observe(b, b);
      v.accepted = false;
    } else {
      arrival_basin_ = index_.basin_of(in.candidate);
      escape_.observe(b, *arrival_basin_);
      v.accepted = escape_.decide(v.delta);
    }
  } else if (second_stage) {
    v.accepted = second_stage();
  } else if (c.cut_acceptance) {
    if (cut_) {
      const double u = orvek::uniform01(rng);
      // The cut weight receives both energies and the bias difference in units of temperature, and
      // it accepts when its probability exceeds one uniform.
      v.accepted = cut_->accept_prob(ec, in.energy, (b_candidate - b_current) / t_floor) > u;
    } else if (v.delta < 0.0) {
      v.accepted = true;
    } else {
      const double u = orvek::uniform01(rng);
      v.accepted = std::exp(-v.delta / t_floor) > u;
    }
  } else {
    const double shift = energy_bias_ ? energy_bias_->delta(ec, in.energy, in.temperature) : 0.0;
    // Example: delta 0.5 at T = 0.25 with shift 0.1 gives a = 2.1, an acceptance probability of
    // e^-2.1 ≈ 0.12.
    const double a = v.delta / t_floor + shift;
    if (a < 0.0) {
      v.accepted = true;
    } else {
      const double u = orvek::uniform01(rng);
      v.accepted = std::exp(-a) > u;  // a NaN exponent rejects
    }
  }

  if (v.accepted && c.basin_calibration) {
    const std::optional<std::size_t> bc = bias.index().lookup(in.current_fp);
    const std::optional<std::size_t> bx = bias.index().lookup(in.candidate_fp);
    // Thinning applies only when both fingerprints resolve to one registered basin whose potential
    // has reached the calibrator's ceiling. It draws one more uniform.
    if (bc && bx && *bc == *bx && bias.potential_of(*bc) >= calibrator_.ceiling()) {
      const double u = orvek::uniform01(rng);
      v.accepted = 2.0 * u <= 1.0;
    }
  }
  return v;
}

void HopAcceptance::update(const AcceptInput& in, const Verdict& verdict, ChainBias& bias, orvek::Rng& rng) {
  const config::Config& c = config_;
  // This is the energy the chain keeps this hop: the candidate's if accepted, else the current
  // one.
  const double kept = verdict.accepted ? in.energy : in.current_energy;
  // arrival_basin_ is set only under minima hopping, so only then does an accepted hop refresh the
  // cache here; end_of_hop covers the spectral case.
  if (verdict.accepted && arrival_basin_) current_basin_ = arrival_basin_;

  if (c.energy_bias && std::isfinite(kept)) {
    if (energy_bias_) {
      const std::uint64_t before = energy_bias_->deposits();
      energy_bias_->deposit(kept, in.temperature);
      const std::uint64_t deposits = energy_bias_->deposits();
      if (deposits != before && deposits % kEnergyBiasTraceEvery == 0 && trace::enabled(trace::kEnergyBias))
        trace::to_stderr(trace::energy_bias_line(deposits, energy_bias_->peak()));
    } else {
      // Until the energy bias exists, kept energies collect in samples_. observe_energies also
      // fills and clears samples_, so with both features on they share this warm-up.
      samples_.push_back(kept);
      if (samples_.size() >= window(c))
        energy_bias_ = dos::EnergyBias::from_sample(samples_, kEnergyBins, in.temperature);
    }
  }
  if (c.cut_acceptance || c.dos_temperature) observe_energies(kept, rng);

  if (c.adaptive_radius && verdict.accepted) {
    const double d = fingerprint_distance(in.current_fp, in.candidate_fp);
    if (std::isfinite(d) && d != 0.0) {
      jumps_.count += 1;
      const double n = static_cast<double>(jumps_.count);
      jumps_.mean += (d - jumps_.mean) / n;
      const double step = jumps_.mean / orvek::max_num(std::sqrt(n), 1.0);
      const double p = c.radius_quantile;
      // This is a stochastic quantile step. q rises by step·p when d exceeds it and falls by
      // step·(1 − p) otherwise, so it settles where a fraction 1 − p of jumps lie above it. With p
      // = 0.9, mean 0.2 and n = 4, step = 0.1 and q moves by +0.09 or −0.01.
      jumps_.q += step * (d > jumps_.q ? p : -(1.0 - p));
      jumps_.q = orvek::max_num(jumps_.q, kLeastJumpQuantile);
      // The bias and the global index always receive the same radius, and changes of 1e-12 or less
      // are not pushed.
      if (jumps_.count >= c.radius_min_obs && std::fabs(jumps_.q - bias.merge_radius()) > 1e-12) {
        bias.set_merge_radius(jumps_.q);
        index_.set_merge_radius(jumps_.q);
      }
    }
  }

  if (c.basin_calibration && verdict.accepted && in.energy > in.current_energy) {
    // A subnormal step is refused: the tracker divides by its running mean.
    const double rise = in.energy - in.current_energy;
    if (positive_normal(rise)) {
      calibrator_.observe(rise);
      bias.set_w0(calibrator_.height());
    }
  }

  // This is an exponential average of positive deltas with weight 0.02: from S = 0, a delta of 1
  // gives S = 0.02.
  if (c.budget_window && positive_normal(verdict.delta))
    window_scale_ = 0.98 * window_scale_ + 0.02 * verdict.delta;
}

// One energy for the density of states; every max(energy_window, 32) of them the estimate is
// refitted (or first built from the samples' range) and a new cut weight drawn.
void HopAcceptance::observe_energies(double e, orvek::Rng& rng) {
  // Non-finite energies are not sampled, but they still count towards the window and reach the
  // density.
  if (std::isfinite(e)) samples_.push_back(e);
  if (dos_) dos_->observe(e);
  dos_count_ += 1;
  if (dos_count_ < window(config_)) return;
  // A new cut weight is drawn only when cut_from finds a cut in the current samples; otherwise the
  // previous one stays.
  const auto make_cut = [&] {
    if (const auto cut = dos::cut_from(samples_, config_.cut_quantile))
      cut_ = dos::CutWeight{dos_->draw(rng), cut->first, cut->second};
  };
  if (dos_) {
    dos_->refresh();
    make_cut();
  } else if (!samples_.empty()) {
    double lo = samples_.front(), hi = samples_.front();
    for (double s : samples_) {
      lo = orvek::min_num(lo, s);
      hi = orvek::max_num(hi, s);
    }
    if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) {
      // The first estimate spans the sample range, widened by its full width below and 30% above:
      // samples from −10 to −8 give bins over [−12, −7.4].
      dos::DensityOfStates fresh(kEnergyBins, lo - (hi - lo), hi + 0.3 * (hi - lo));
      for (double s : samples_) fresh.observe(s);
      fresh.refresh();
      dos_ = std::move(fresh);
      make_cut();
    }
  }
  // Samples are dropped and the window restarts even when no estimate could be built.
  samples_.clear();
  dos_count_ = 0;
}

void HopAcceptance::end_of_hop(std::span<const double> current, double t, bool accepted) {
  if (!spectral_) return;
  spectral_->visit(current, t);
  if (!accepted) return;
  const std::uint64_t arrival = index_.basin_of(current);
  // Without a start basin, the transition is recorded as a self-loop at the arrival.
  funnel_.graph.record(start_basin_.value_or(arrival), arrival, 1.0);
  funnel_.since_split += 1;
  current_basin_ = arrival;
  // A split is tried only after spectral_interval accepted hops and at least 8 basins. An outcome
  // that is not a Partition leaves funnel_split_ as it was.
  if (funnel_.since_split >= config_.spectral_interval && funnel_.graph.n_nodes() >= kSpectralMinNodes) {
    const funnel_spectral::SplitOutcome outcome = funnel_.split();
    if (const auto* p = std::get_if<funnel_spectral::Partition>(&outcome)) {
      std::uint64_t a = 0;
      for (bool s : p->side) a += s ? 1 : 0;
      funnel_split_ = FunnelSplit{a, p->side.size() - a, p->gap};
    }
  }
}

void HopAcceptance::observe_arrival(std::span<const double> current, std::span<const double> x) {
  const std::uint64_t from = current_basin(current);
  const std::uint64_t to = index_.basin_of(x);
  escape_.observe(from, to);
  current_basin_ = to;
}

}  // namespace tamsel::methods::cluster_hopping
