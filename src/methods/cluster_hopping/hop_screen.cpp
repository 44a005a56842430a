/*
 * Screens each hop's proposal before a full quench is paid for, and corrects acceptance when a
 * surrogate pre-judged it. A hop calls first_stage_rejects, which resets the stage and may end the
 * hop early. It then calls refine for the candidate minimum, learn once the candidate is sane, and
 * second_stage instead of the usual Metropolis test when stage.second_stage_due is set. The object
 * shares two pieces of state across hops. The cached prediction for the current state is filled
 * lazily by the first stage and replaced when the second stage accepts. The counters only ever
 * grow.
 */
#include "methods/cluster_hopping/hop_screen.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping {
namespace {

// Which quench a screening minimum gets.
enum class Path { Full, Partial, Skip };

// min(1, exp(-rise / max(T, floor))): the chance of taking a step that rises by `rise`.
double step_chance(double rise, double t) {
  // A step that does not rise is always taken, and exp is not called. For example, rise 0.5 at T
  // 0.25 gives exp(-2), about 0.135.
  if (rise <= 0.0) return 1.0;
  // A temperature below the floor is raised to the floor before the division.
  return std::exp(-rise / orvek::max_num(t, kTemperatureFloor));
}

}  // namespace

HopScreen::HopScreen(const config::Config& config, screen::Screen refinement)
    : config_(config), refinement_(std::move(refinement)) {
  // Without a surrogate, first_stage_rejects returns false at once and learn does nothing.
  if (config.surrogate) surrogate_.emplace();
}

bool HopScreen::first_stage_rejects(SurrogateStage& stage, std::span<const double> proposal,
                                    std::span<const double> current, double current_energy, double t,
                                    HopIo& io) {
  // The stage is reset first, so no field from an earlier hop survives into learn or second_stage.
  stage = SurrogateStage{};
  if (!surrogate_) return false;
  const std::size_t n = static_cast<std::size_t>(config_.n_points);
  stage.consulted = true;
  // A quench with zero iterations yields the energy at the unquenched proposal itself.
  stage.raw_energy = io.quench(io.ledger, proposal, 0).energy;
  // Without a gradient the norm stays 0, which is also what the model is given.
  if (const std::optional<std::vector<double>> g = io.grad(proposal)) {
    double sq = 0.0;
    for (double v : *g) sq += v * v;
    stage.gradient_norm = std::sqrt(sq);
  }
  const auto [ok, predicted] =
      surrogate_->predict_full(proposal, n, stage.raw_energy, stage.gradient_norm, config_.surrogate_sd * t);
  // With no prediction, the hop goes on without a second stage. Consulted stays true, so learn
  // still feeds the surrogate.
  if (!ok) return false;
  counters_.surrogate_predictions += 1;
  // Pc is computed once and reused. If the surrogate cannot predict the current state,
  // ranked(current_energy) stands in for it.
  if (!predicted_current_) {
    const double e0 = io.quench(io.ledger, current, 0).energy;
    const auto [ok_c, pc] =
        surrogate_->predict_full(current, n, e0, 0.0, std::numeric_limits<double>::infinity());
    predicted_current_ = ok_c ? pc : ranked(current_energy);
  }
  // Take predicted - Pc = 0.3 at T = 0.1: p = exp(-3), about 0.05, so u = 0.2 rejects the
  // proposal.
  const double p = step_chance(predicted - *predicted_current_, t);
  const double u = orvek::uniform01(io.rng);
  if (u >= p) {
    counters_.surrogate_rejections += 1;
    return true;
  }
  // The prediction is kept so second_stage can subtract the same predicted rise it already charged
  // here.
  stage.second_stage_due = true;
  stage.predicted = predicted;
  return false;
}

Refinement HopScreen::refine(std::span<const double> proposal, std::span<const double> current_fp,
                             const ClusterFingerprint& fingerprint, HopIo& io) {
  Quenched screened = io.quench(io.ledger, proposal, config_.short_quench_iters);
  const double es = screened.energy;
  // d is the fingerprint distance between the screening minimum and the current state.
  const double d = fingerprint_distance(fingerprint.describe(screened.minimum), current_fp);
  const bool same = config_.same_basin_skip && d < config_.merge_radius;
  if (same) counters_.same_basin_hops += 1;
  // For example, Es = -5 and d = 0.2 give the features {1, -5, 0.2, -1}.
  const std::array<double, kRefinementFeatures> f{1.0, es, d, es * d};
  const double b = io.ledger.best;

  Path path = Path::Full;
  bool unpromising = false;
  // The Bayes screen is asked only when the ranked screening energy does not beat the best. Below
  // the best, a full quench is always paid for unless the minimum lies in the same basin.
  if (config_.cost_screen && ranked(es) >= b) {
    const double u = orvek::uniform01(io.rng);
    counters_.decisions += 1;
    const bool refine = refinement_.decide(f, b, u);
    // A draw below the exploration floor counts as forced. Otherwise a refinement the screen asks
    // for counts as an evaluation.
    if (u < refinement_.floor)
      counters_.forced += 1;
    else if (refine)
      counters_.evaluations += 1;
    unpromising = !refine;
    path = same ? Path::Partial : (refine ? Path::Full : Path::Skip);
  } else if (config_.cost_screen) {
    path = same ? Path::Partial : Path::Full;
  } else {
    // For example, best -10 and window 0.5: Es = -9.4 lies above -9.5, so it is unpromising and
    // skipped.
    unpromising = es > b + config_.refine_window;
    path = same ? Path::Partial : (unpromising ? Path::Skip : Path::Full);
  }

  Refinement out;
  switch (path) {
    case Path::Partial:
      out.unrefined = unpromising;
      // Polishing needs positive polish_iters, and either no start threshold or a ledger that has
      // already spent polish_after.
      if (config_.polish_iters > 0 && (config_.polish_after == 0 || io.ledger.spent >= config_.polish_after))
        out.candidate = io.quench(io.ledger, screened.minimum, config_.polish_iters);
      else
        out.candidate = std::move(screened);
      break;
    case Path::Skip:
      out.unrefined = true;
      counters_.skipped_refinements += 1;
      out.candidate = std::move(screened);
      break;
    case Path::Full:
      out.candidate = io.quench(io.ledger, screened.minimum, config_.quench_iters);
      // Only finite energies and features are learnt, so one bad quench cannot poison the screen.
      if (config_.cost_screen && std::isfinite(out.candidate.energy) && orvek::all_finite(f)) {
        refinement_.observe(f, out.candidate.energy);
        counters_.observations += 1;
      }
      break;
  }
  // A same-basin candidate is always flagged unrefined, even after polishing.
  out.unrefined = out.unrefined || same;
  return out;
}

void HopScreen::learn(const SurrogateStage& stage, std::span<const double> proposal, const Quenched& candidate) {
  if (!surrogate_ || !stage.consulted) return;
  const std::size_t n = static_cast<std::size_t>(config_.n_points);
  // The surrogate learns two pairs: the proposal's raw energy and gradient norm against the
  // quenched energy, and the minimum's own energy against itself with gradient norm 0.
  surrogate_->observe_full(proposal, n, stage.raw_energy, stage.gradient_norm, candidate.energy);
  surrogate_->observe_full(candidate.minimum, n, candidate.energy, 0.0, candidate.energy);
}

bool HopScreen::second_stage(const SurrogateStage& stage, double energy, double current_energy, double t,
                             orvek::Rng& rng) {
  const double pc = predicted_current_ ? *predicted_current_ : ranked(current_energy);
  // For example, E - Ec = 0.4 and P' - Pc = 0.3 give a = 0.1. At T = 0.1 that is p = exp(-1),
  // about 0.37.
  const double a = (energy - ranked(current_energy)) - (stage.predicted - pc);
  const double p = step_chance(a, t);
  const double u = orvek::uniform01(rng);
  counters_.second_stage_tests += 1;
  // The negated comparison also rejects when p is NaN.
  if (!(p > u)) {
    counters_.second_stage_rejections += 1;
    return false;
  }
  // After acceptance, the proposal's prediction becomes the current state's, and the next first
  // stage compares against it.
  predicted_current_ = stage.predicted;
  return true;
}

}  // namespace tamsel::methods::cluster_hopping
