#include "methods/cluster_hopping/hop_loop.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "descriptors/curvature.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_accept.hpp"
#include "methods/cluster_hopping/hop_arms.hpp"
#include "methods/cluster_hopping/hop_chains.hpp"
#include "methods/cluster_hopping/hop_common.hpp"
#include "methods/cluster_hopping/hop_masks.hpp"
#include "methods/cluster_hopping/hop_screen.hpp"
#include "methods/cluster_hopping/hop_stall.hpp"
#include "methods/cluster_hopping/hop_trace.hpp"
#include "methods/cluster_hopping/minima_hopping.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "models/allocate.hpp"
#include "models/bias.hpp"
#include "models/contextual.hpp"
#include "models/screen.hpp"

namespace tamsel::methods::cluster_hopping {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kContextFeatures = 3;  // [1, e_max / e_min, e_mean / e_min]

// Whether `energy` replaces `best` in the ledger.
bool lowers(double best, double energy) { return ranked(best) > energy; }

// The running state of one call of the loop: the running chain's minimum, the chains and the
// feature groups (arms and rewards, screening and refinement, temperature and acceptance, stall
// handling). Each step of a hop is one method or one call into a feature group, in the order of
// the protocol.
class HopLoop {
 public:
  HopLoop(const config::Config& config, Ledger& ledger, const QuenchFn& quench, const GradientFn* gradient,
          orvek::Rng& rng)
      : config_(config),
        io_{ledger, quench, gradient, rng},
        fingerprint_(ClusterFingerprint::for_config(config)) {}

  void setup(std::vector<double> x0);
  void run();
  HopResult finish();

 private:
  // Setup.
  bool first_quench(std::vector<double> x0);
  void check_and_build(std::vector<double> x0);

  // One hop; false when the loop must end.
  bool hop();
  void prepare_hop();
  void contain(std::vector<double>& x) const;
  void failed_hop(double t);
  void record_best(const Quenched& candidate, double b0, bool is_eligible, const ArmPick& pick,
                   std::span<const double> proposal);
  void adopt(Quenched candidate, std::vector<double> fx);
  void deposit(double t);
  bool max_hops_reached() const;

  // Traces.
  std::string arm_label(const ArmPick& pick) const;
  void trace_acceptance(const ArmPick& pick, const Quenched& candidate) const;

  ChainBias& bias() { return chains_->bias(); }

  const config::Config& config_;
  HopIo io_;
  ClusterFingerprint fingerprint_;
  // The gradient callback as the curvature analyses take it (bound to the ledger).
  curvature::GradientSource gradient_source_;

  RunningChain chain_;                              // the minimum the running chain sits in
  std::optional<std::vector<std::uint8_t>> mask_;   // this hop's mask of movable points
  moves::Groups groups_;                            // this hop's molecule groups (Molecular)

  std::optional<HopChains> chains_;
  std::optional<HopArms> arms_;
  std::optional<HopScreen> screen_;
  std::optional<HopAcceptance> accept_;
  std::optional<HopStall> stall_;

  HopResult out_;  // the counters accumulate here
};

void HopLoop::setup(std::vector<double> x0) {
  std::vector<double> start = x0;
  const bool first_eligible = first_quench(std::move(x0));
  chains_.emplace(config_);  // the chain biases check their settings first
  check_and_build(start);
  chains_->start(io_, start);
  if (first_eligible) out_.best_history.push_back({0, io_.ledger.spent, 0, chain_.energy});
  chain_.fp = fingerprint_.describe(chain_.state);
  if (io_.gradient)
    gradient_source_ = [this](std::span<const double> x) { return io_.grad(x); };
}

// The first minimum becomes the current state whatever it is, and the best only when it is
// eligible; its history record follows the setup. True when it is eligible.
bool HopLoop::first_quench(std::vector<double> x0) {
  Quenched first = io_.quench(io_.ledger, x0, config_.quench_iters);
  const bool ok = eligible(config_, io_.ledger, io_.gradient, first.minimum, first.energy);
  if (ok && lowers(io_.ledger.best, first.energy)) {
    io_.ledger.best = first.energy;
    io_.ledger.best_state = first.minimum;
  }
  out_.ineligible_minima = ok ? 0 : 1;
  chain_.energy = first.energy;
  // Every proposal from a state with a non-finite coordinate is non-finite too, so such a
  // minimum would hold the chain for the whole budget; it starts from the drawn cluster instead.
  chain_.state = orvek::all_finite(first.minimum) ? std::move(first.minimum) : std::move(x0);
  return ok;
}

// The settings checks, in their fixed order (the chain biases checked theirs when built), with
// the arms and the models the loop keeps.
void HopLoop::check_and_build(std::vector<double> x0) {
  const auto got = [](double v) { return ", got " + orvek::format_message(v); };
  const config::Config& c = config_;
  orvek::ensure(!c.shape_keying,
                "shape keying needs the `ira` feature; without it the threshold would silently remain a "
                "descriptor-space number");
  std::vector<moves::ClusterMove> arms = c.moves.kernels(c);
  allocate::FlooredThompson thompson(arms.size());  // refuses an empty arm list
  allocate::DepthAllocator depth(arms.size());
  orvek::ensure(c.n_points > 0, "dimension must be positive");
  orvek::ensure(c.theta > 0.0 && c.theta < 2.0,
                "theta must lie strictly inside the descent boundary" + got(c.theta));
  orvek::ensure(c.revisits > 0.0, "revisits must be positive" + got(c.revisits));
  orvek::ensure(std::isnormal(c.merge_radius) && c.merge_radius > 0.0,
                "a diversity threshold must be a positive length" + got(c.merge_radius));
  orvek::ensure(c.radius_floor > 0.0 && c.radius_floor <= 1.0,
                "the floor must be a fraction of the start in (0, 1]" + got(c.radius_floor));
  orvek::ensure(c.radius_quantile >= 0.0 && c.radius_quantile < 1.0,
                "quantile must lie in [0, 1)" + got(c.radius_quantile));
  contextual::ContextualAllocator contextual(arms.size(), kContextFeatures, c.context_floor);
  screen::Screen refinement(kRefinementFeatures, static_cast<std::size_t>(c.screen_min_obs), c.screen_floor,
                            c.bayes_threshold);
  if (c.spectral_bias) orvek::ensure(c.gamma > 1.0, "well-tempered gamma must exceed one" + got(c.gamma));

  arms_.emplace(c, std::move(arms), std::move(thompson), std::move(depth), std::move(contextual));
  screen_.emplace(c, std::move(refinement));
  accept_.emplace(c);
  stall_.emplace(c, std::move(x0));
}

void HopLoop::run() {
  while (io_.ledger.budget > io_.ledger.spent)
    if (!hop()) break;
}

bool HopLoop::hop() {
  Ledger& ledger = io_.ledger;
  // 0-4. Mask and molecules, temperature, arm, proposal, container.
  prepare_hop();
  const double t = accept_->temperature(chain_.energy, ledger, bias());
  ArmPick pick = arms_->choose(chain_.state, chain_.energy, io_.rng, io_.gradient ? &gradient_source_ : nullptr);
  std::vector<double> proposal = arms_->propose(pick, chain_.state, io_.rng, accept_->step_scale());
  contain(proposal);

  // 5-6. The surrogate's first stage, the screening quench and the refinement.
  SurrogateStage stage;
  if (screen_->first_stage_rejects(stage, proposal, chain_.state, chain_.energy, t, io_)) {
    out_.hops += 1;
    deposit(t);
    return !max_hops_reached();
  }
  Refinement refined = screen_->refine(proposal, chain_.fp, fingerprint_, io_);
  Quenched& candidate = refined.candidate;

  // 7. Sanity.
  if (!quench_is_sane(config_.species.has_value(), candidate.minimum, candidate.energy)) {
    failed_hop(t);
    return !max_hops_reached();
  }
  screen_->learn(stage, proposal, candidate);

  // 8. Eligibility and best. Under minima hopping an unrefined minimum is never eligible, so no
  // gradient is spent on it.
  const double b0 = ledger.best;
  const bool is_eligible = !(config_.minima_hopping && refined.unrefined) &&
                           eligible(config_, ledger, io_.gradient, candidate.minimum, candidate.energy);
  record_best(candidate, b0, is_eligible, pick, proposal);
  const double energy = candidate.energy;
  const double ec = chain_.energy;
  const bool improved = energy < ranked(b0) - kImprovementMargin;

  // 9. Acceptance, its checks and the updates after it.
  std::vector<double> fx = fingerprint_.describe(candidate.minimum);
  const AcceptInput in{energy, ec, chain_.state, candidate.minimum, chain_.fp, fx, t, refined.unrefined};
  std::function<bool()> second_stage;
  if (stage.second_stage_due)
    second_stage = [&] { return screen_->second_stage(stage, energy, ec, t, io_.rng); };
  Verdict verdict = accept_->decide(in, bias(), io_.rng, second_stage);
  if (verdict.accepted && stall_->vetoes(fx, bias().merge_radius())) verdict.accepted = false;
  accept_->update(in, verdict, bias(), io_.rng);

  // 10-11. Rewards, then the move.
  if (verdict.accepted) out_.accepted_hops += 1;
  arms_->reward(pick, HopOutcome{verdict.accepted, improved, energy, ec, ledger.best});
  std::optional<Quenched> kept;
  if (config_.path_on_stall) kept = candidate;
  if (verdict.accepted) {
    trace_acceptance(pick, candidate);
    if (config_.cov_moves) arms_->remember(chain_.state, candidate.minimum);
    adopt(std::move(candidate), std::move(fx));
  }

  // 12. Deposit and the end of the hop.
  deposit(t);
  accept_->end_of_hop(chain_.state, t, verdict.accepted);

  // 13. Stall bookkeeping and actions.
  if (stall_->observe(energy, b0)) stall_->act(chain_, groups_, io_, *accept_, bias(), out_.hops);

  // 14. Chain turn, the hop limit, path escapes.
  if (chains_->turn(chain_, fingerprint_, io_.rng)) accept_->forget_current_basin();
  if (max_hops_reached()) return false;
  if (kept) stall_->path_escape(*kept, chain_, io_, *accept_);
  return true;
}

// The mask of movable points and, with the Molecular set, the molecule groups of the current
// state, whose arms replace the hop's arms.
void HopLoop::prepare_hop() {
  mask_ = masks::hop_mask(config_, chain_.state);
  if (config_.moves.kind() != moves::MoveLibrary::Kind::Molecular) return;
  groups_ = masks::molecule_groups(config_, chain_.state);
  arms_->replace_arms(moves::MoveLibrary::molecular(groups_, config_.moves.with_atoms()).kernels(config_));
}

// Without a mask: recentres the n points on their centroid and pulls every point outside the
// start sphere back onto it, so that no proposal drifts out of the region the search covers.
// With a mask: the fixed points are kept near the movable ones.
void HopLoop::contain(std::vector<double>& x) const {
  const std::size_t n = static_cast<std::size_t>(config_.n_points);
  if (mask_) {
    masks::contain_masked(x, *mask_, config_.n_points, config_.start_radius);
    return;
  }
  if (x.size() < 3 * n) orvek::ensure_index(3 * n - 1, x.size());
  double centroid[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) centroid[k] += x[3 * i + k];
  for (double& c : centroid) c /= static_cast<double>(n);
  const double radius = config_.start_radius;
  for (std::size_t i = 0; i < n; ++i) {
    double* p = &x[3 * i];
    for (std::size_t k = 0; k < 3; ++k) p[k] -= centroid[k];
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    if (r > 0.0 && r > radius) {
      const double shrink = radius / r;
      for (std::size_t k = 0; k < 3; ++k) p[k] *= shrink;
    }
  }
}

// A failed quench is never accepted and never the best: it costs a hop and a deposit at the
// current state, and skips acceptance and the stall count.
void HopLoop::failed_hop(double t) {
  out_.hops += 1;
  deposit(t);
  out_.ineligible_minima += 1;
}

void HopLoop::record_best(const Quenched& candidate, double b0, bool is_eligible, const ArmPick& pick,
                          std::span<const double> proposal) {
  Ledger& ledger = io_.ledger;
  if (is_eligible && lowers(ledger.best, candidate.energy)) {
    ledger.best = candidate.energy;
    ledger.best_state = candidate.minimum;
  }
  if (!is_eligible) out_.ineligible_minima += 1;
  out_.hops += 1;
  if (!is_eligible || !(candidate.energy < ranked(b0) - kImprovementMargin)) return;
  if (out_.best_history.size() < kMaxBestHistory)
    out_.best_history.push_back({out_.hops, ledger.spent, bias().n_basins(), candidate.energy});
  if (trace::enabled(trace::kImprovements)) {
    const std::span<const double> x = candidate.minimum;
    trace::to_stderr(trace::improvement_line(
        out_.hops, candidate.energy, arm_label(pick), orvek::distance_common(proposal, chain_.state),
        orvek::distance_common(x, chain_.state), trace::participation(x, chain_.state),
        trace::structure_counts(x, config_.n_points), trace::structure_counts(chain_.state, config_.n_points)));
  }
}

void HopLoop::adopt(Quenched candidate, std::vector<double> fx) {
  chain_.state = std::move(candidate.minimum);
  chain_.energy = candidate.energy;
  chain_.fp = std::move(fx);
}

void HopLoop::deposit(double t) { bias().deposit(chain_.fp, t); }

bool HopLoop::max_hops_reached() const { return config_.max_hops && out_.hops >= *config_.max_hops; }

std::string HopLoop::arm_label(const ArmPick& pick) const {
  switch (pick.extra) {
    case ExtraArm::Soft:
      return "soft";
    case ExtraArm::Covariance:
      return "cov";
    case ExtraArm::Angular:
      return "angular";
    case ExtraArm::None:
      break;
  }
  return arms_->arms()[pick.arm].name();
}

// The acceptance line and the two dumps of an accepted hop, before the current state changes.
void HopLoop::trace_acceptance(const ArmPick& pick, const Quenched& candidate) const {
  if (trace::enabled(trace::kAcceptances))
    trace::to_stderr(trace::acceptance_line(out_.hops, candidate.energy, arm_label(pick),
                                            trace::structure_counts(candidate.minimum, config_.n_points)));
  if (const auto path = trace::variable(trace::kMinimumDump))
    trace::append(*path, trace::dump_line(candidate.energy, candidate.minimum));
  if (const auto path = trace::variable(trace::kCurve))
    trace::append(*path, trace::curve_line(io_.ledger.spent, candidate.energy));
}

HopResult HopLoop::finish() {
  const Ledger& ledger = io_.ledger;
  out_.best_energy = ledger.best;
  out_.best_state = ledger.best_state;
  out_.final_state = chain_.state;
  out_.chain_rows = chains_->rows(chain_);
  out_.swap_attempts = chains_->swap_attempts();
  out_.swaps = chains_->swaps();
  out_.basins = bias().n_basins();
  out_.spent = ledger.spent;
  out_.final_merge_radius = bias().merge_radius();

  out_.move_rows = arms_->rows();
  out_.angular_proposals = arms_->angular_proposals();
  out_.angular_accepted = arms_->angular_accepted();
  out_.angular_threshold = arms_->angular_threshold();
  out_.soft_empty = arms_->soft_empty();
  out_.soft_builds = arms_->soft_builds();
  const contextual::ContextualAllocator& ctx = arms_->contextual();
  out_.context_successes.assign(ctx.successes.begin(), ctx.successes.end());
  out_.context_explorations = ctx.explorations;

  const ScreenCounters& sc = screen_->counters();
  out_.skipped_refinements = sc.skipped_refinements;
  out_.same_basin_hops = sc.same_basin_hops;
  out_.screen_decisions = sc.decisions;
  out_.screen_evaluations = sc.evaluations;
  out_.screen_forced = sc.forced;
  out_.screen_observations = sc.observations;
  out_.surrogate_on = screen_->surrogate().has_value();
  out_.surrogate_predictions = sc.surrogate_predictions;
  out_.surrogate_rejections = sc.surrogate_rejections;
  out_.second_stage_tests = sc.second_stage_tests;
  out_.second_stage_rejections = sc.second_stage_rejections;

  const minima_hopping::EscapeFeedback& escape = accept_->escape();
  out_.escape_scale = escape.scale;
  out_.escape_threshold = escape.threshold;
  out_.escape_outcomes = {escape.stays, escape.knowns, escape.news};
  out_.jump_mean = accept_->jumps().mean;
  out_.funnel_split = accept_->funnel_split();

  const StallCounters& st = stall_->counters();
  out_.tabu_entries = st.tabu_entries;
  out_.tabu_rejections = st.tabu_rejections;
  out_.symmetrisations = st.symmetrisations;
  out_.symmetrisation_gain = st.symmetrisation_gain;
  out_.restarts = st.restarts;
  out_.activations = st.activations;
  out_.activations_done = st.activations;
  out_.activation_crossings = st.activation_crossings;
  out_.activation_gain = st.activation_gain;
  out_.activation_mean =
      st.activations > 0 ? st.activation_lambda_sum / static_cast<double>(st.activations) : kNaN;
  out_.path_attempts = st.path_attempts;
  out_.path_escapes = st.path_escapes;
  out_.path_moves = st.path_moves;
  out_.path_gain = st.path_gain;
  return std::move(out_);
}

}  // namespace

void StallCount::observe(double energy, double best_before) {
  if (energy < ranked(best_before) - kImprovementMargin) {
    longest = longest > stall ? longest : stall;
    stall = 0;
  } else {
    stall = orvek::sat_add(stall, 1);
  }
}

double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) m = orvek::max_num(m, std::fabs(x));
  return m;
}

bool far_from_current(const config::Config& config, std::span<const double> a, std::span<const double> b) {
  const ClusterFingerprint fp = ClusterFingerprint::for_config(config);
  return fingerprint_distance(fp.describe(a), fp.describe(b)) > 4.0 * config.merge_radius;
}

std::vector<MoveRow> move_rows(const std::vector<moves::ClusterMove>& arms,
                               const std::vector<std::uint64_t>& proposals,
                               const std::vector<std::uint64_t>& accepted,
                               const std::vector<double>& best) {
  std::vector<MoveRow> rows;
  rows.reserve(arms.size());
  for (std::size_t i = 0; i < arms.size(); ++i) {
    orvek::ensure_index(i, proposals.size());
    orvek::ensure_index(i, accepted.size());
    orvek::ensure_index(i, best.size());
    rows.push_back({arms[i].name(), proposals[i], accepted[i], best[i]});
  }
  return rows;
}

bool eligible(const config::Config& config, Ledger& ledger, const GradientFn* gradient,
              std::span<const double> x, double energy) {
  if (!quench_is_sane(config.species.has_value(), x, energy)) return false;
  if (!gradient) return true;
  const std::optional<std::vector<double>> g = (*gradient)(ledger, x);
  // A gradient of another length was not computed for this state.
  return g && g->size() == x.size() && !has_nan(*g) && max_abs(*g) < config.quench_grad_tol;
}

bool offer_best(const config::Config& config, Ledger& ledger, const GradientFn* gradient,
                std::span<const double> x, double energy) {
  if (!(ranked(ledger.best) > energy) || !eligible(config, ledger, gradient, x, energy)) return false;
  ledger.best = energy;
  ledger.best_state.emplace(x.begin(), x.end());
  return true;
}

HopResult run_full(const config::Config& config, std::vector<double> x0, Ledger& ledger, const QuenchFn& quench,
                   const GradientFn* gradient, orvek::Rng& rng) {
  orvek::ensure(x0.size() == orvek::sat_mul(3, config.n_points),
                "a start state must hold 3 coordinates per point: " + std::to_string(x0.size()) +
                    " coordinates for " + std::to_string(config.n_points) + " points");
  HopLoop loop(config, ledger, quench, gradient, rng);
  loop.setup(std::move(x0));
  loop.run();
  return loop.finish();
}

HopResult optimize_with_gradient(const config::Config& config, Ledger& ledger, const QuenchFn& quench,
                                 const GradientFn* gradient, std::uint64_t seed) {
  orvek::Rng rng(seed);
  const std::uint64_t n = config.n_points;
  ensure_start_capacity(n, config.start_radius, config.start_min_dist);
  std::vector<double> x0 = random_cluster_in_radius(n, rng, config.start_radius, config.start_min_dist);
  if (x0.size() < 3 * n) orvek::panic(start_failure_text(n, config.start_radius, config.start_min_dist));
  return run_full(config, std::move(x0), ledger, quench, gradient, rng);
}

}  // namespace tamsel::methods::cluster_hopping
