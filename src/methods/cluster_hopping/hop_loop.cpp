#include "methods/cluster_hopping/hop_loop.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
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
constexpr double kTemperatureFloor = 1e-12;  // acceptance divides by max(T, this)
constexpr double kAngularStart = 0.42;       // the angular arm's trigger ratio before any reward
constexpr std::size_t kContextFeatures = 3;  // [1, e_max / e_min, e_mean / e_min]
constexpr std::size_t kScreenFeatures = 4;   // [1, Es, d, Es d]

using ChainBias = bias::BasinBias<ClusterFingerprint>;

// Energies compare with NaN ranked above every number, +inf included, so a NaN never sticks as
// a best or a current energy.
double ranked(double e) { return std::isnan(e) ? kInf : e; }

// Whether `energy` replaces `best` in the ledger.
bool lowers(double best, double energy) { return ranked(best) > energy; }

// The running state of one call of the loop. Each step of a hop is one method, so that the
// features of the settings slot in at their named places. Under this loop every feature
// switch reads as off: with the recommended and derived settings it runs the plain protocol
// (uniform arms, the refine window, Metropolis on the basin bias, no stall actions).
class HopLoop {
 public:
  HopLoop(const config::Config& config, Ledger& ledger, const QuenchFn& quench, const GradientFn* gradient,
          orvek::Rng& rng)
      : config_(config),
        ledger_(ledger),
        quench_(quench),
        gradient_(gradient),
        rng_(rng),
        fingerprint_(ClusterFingerprint::for_config(config)) {}

  void setup(std::vector<double> x0);
  void run();
  HopResult finish();

 private:
  // Setup.
  void first_quench(std::vector<double> x0);
  void build_chains();
  void check_and_build();

  // One hop; false when the loop must end.
  bool hop();
  double hop_temperature() const;
  std::size_t choose_arm();
  std::vector<double> propose(std::size_t arm);
  void contain(std::vector<double>& x) const;
  Quenched screen_and_refine(std::span<const double> proposal);
  void failed_hop(double t);
  void record_best(const Quenched& candidate, double b0, bool is_eligible);
  bool metropolis(double energy, std::span<const double> fx, double t);
  void adopt(Quenched candidate, std::vector<double> fx);
  void deposit(double t);
  bool max_hops_reached() const;

  ChainBias& bias() { return biases_[running_]; }
  const ChainBias& bias() const { return biases_[running_]; }

  const config::Config& config_;
  Ledger& ledger_;
  const QuenchFn& quench_;
  const GradientFn* gradient_;
  orvek::Rng& rng_;
  ClusterFingerprint fingerprint_;

  std::vector<double> current_;  // the minimum the running chain sits in
  double ec_ = kInf;             // its energy
  std::vector<double> fc_;       // its fingerprint, kept while it stays current

  std::vector<double> chain_temperatures_;  // the ladder, one per chain
  std::vector<ChainBias> biases_;           // one per chain
  std::size_t running_ = 0;                 // the running chain

  std::vector<moves::ClusterMove> arms_;
  // Built at setup, as every search builds them; the allocated arm choice, the contextual arm
  // and the refinement screen that use them are not part of the plain protocol.
  std::optional<allocate::FlooredThompson> thompson_;
  std::optional<allocate::DepthAllocator> depth_;
  std::optional<contextual::ContextualAllocator> contextual_;
  std::optional<screen::Screen> refinement_screen_;
  std::optional<minima_hopping::EscapeFeedback> escape_;

  // Per-arm statistics, filled by the allocated arm choice's rewards.
  std::vector<std::uint64_t> arm_proposals_;
  std::vector<std::uint64_t> arm_accepted_;
  std::vector<double> arm_best_;

  StallCount stall_;

  HopResult out_;  // the counters accumulate here
};

void HopLoop::setup(std::vector<double> x0) {
  first_quench(std::move(x0));
  build_chains();
  check_and_build();
  fc_ = fingerprint_.describe(current_);
}

// The first minimum becomes the current state whatever it is, and the best (with the first
// history record) only when it is eligible.
void HopLoop::first_quench(std::vector<double> x0) {
  Quenched first = quench_(ledger_, x0, config_.quench_iters);
  const bool ok = eligible(config_, ledger_, gradient_, first.minimum, first.energy);
  if (ok && lowers(ledger_.best, first.energy)) {
    ledger_.best = first.energy;
    ledger_.best_state = first.minimum;
  }
  out_.ineligible_minima = ok ? 0 : 1;
  ec_ = first.energy;
  // Every proposal from a state with a non-finite coordinate is non-finite too, so such a
  // minimum would hold the chain for the whole budget; it starts from the drawn cluster instead.
  current_ = orvek::all_finite(first.minimum) ? std::move(first.minimum) : std::move(x0);
  if (ok) out_.best_history.push_back({0, ledger_.spent, 0, ec_});
}

// One basin bias per chain on the temperature ladder; chain 0 runs first. The turns between
// chains and the starts of chains 1 and up are not part of the single-chain loop: those chains
// keep empty biases and report no energy.
void HopLoop::build_chains() {
  const std::size_t m = config_.n_chains > 1 ? static_cast<std::size_t>(config_.n_chains) : 1;
  biases_ = build_chain_biases(config::chain_bias_settings(config_), m);
  chain_temperatures_.reserve(m);
  for (std::size_t c = 0; c < m; ++c) {
    const double exponent = m == 1 ? 0.0 : static_cast<double>(c) / static_cast<double>(m - 1);
    chain_temperatures_.push_back(m == 1 ? config_.temperature
                                         : config_.temperature * std::pow(config_.temperature_ratio, exponent));
  }
  running_ = 0;
}

// The settings checks, in their fixed order (the chain biases checked theirs when built), with
// the arms and the models the loop keeps.
void HopLoop::check_and_build() {
  const auto got = [](double v) { return ", got " + orvek::format_message(v); };
  const config::Config& c = config_;
  orvek::ensure(!c.shape_keying,
                "shape keying needs the `ira` feature; without it the threshold would silently remain a "
                "descriptor-space number");
  arms_ = c.moves.kernels(c);
  thompson_.emplace(arms_.size());  // refuses an empty arm list
  depth_.emplace(arms_.size());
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
  contextual_.emplace(arms_.size(), kContextFeatures, c.context_floor);
  refinement_screen_.emplace(kScreenFeatures, static_cast<std::size_t>(c.screen_min_obs), c.screen_floor,
                             c.bayes_threshold);
  if (c.spectral_bias) orvek::ensure(c.gamma > 1.0, "well-tempered gamma must exceed one" + got(c.gamma));
  escape_.emplace(orvek::max_num(c.temperature, 1e-6));

  arm_proposals_.assign(arms_.size(), 0);
  arm_accepted_.assign(arms_.size(), 0);
  arm_best_.assign(arms_.size(), kInf);
}

void HopLoop::run() {
  while (ledger_.budget > ledger_.spent)
    if (!hop()) break;
}

bool HopLoop::hop() {
  const double t = hop_temperature();
  const std::size_t arm = choose_arm();
  std::vector<double> proposal = propose(arm);
  contain(proposal);
  Quenched candidate = screen_and_refine(proposal);

  if (!quench_is_sane(config_.species.has_value(), candidate.minimum, candidate.energy)) {
    failed_hop(t);
    return !max_hops_reached();
  }

  const double b0 = ledger_.best;
  record_best(candidate, b0, eligible(config_, ledger_, gradient_, candidate.minimum, candidate.energy));

  std::vector<double> fx = fingerprint_.describe(candidate.minimum);
  const double energy = candidate.energy;
  const bool accepted = metropolis(energy, fx, t);
  if (accepted) {
    out_.accepted_hops += 1;
    adopt(std::move(candidate), std::move(fx));
  }
  deposit(t);
  // Stall actions are not part of this protocol: at the stall limit nothing happens and the
  // count keeps growing.
  stall_.observe(energy, b0);
  // With one chain there is no turn, and no path escapes are made under this protocol.
  return !max_hops_reached();
}

double HopLoop::hop_temperature() const { return config_.temperature; }

std::size_t HopLoop::choose_arm() { return static_cast<std::size_t>(orvek::uniform_below(rng_, arms_.size())); }

std::vector<double> HopLoop::propose(std::size_t arm) {
  return arms_[arm].propose_scaled(current_, rng_, config_.temperature, 1.0);
}

// Recentres the n points on their centroid and pulls every point outside the start sphere back
// onto it, so that no proposal drifts out of the region the search covers.
void HopLoop::contain(std::vector<double>& x) const {
  const std::size_t n = static_cast<std::size_t>(config_.n_points);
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

// The screening quench, then the full quench unless the screening minimum lies more than the
// refine window above the best (strictly); an unrefined minimum still competes in acceptance.
Quenched HopLoop::screen_and_refine(std::span<const double> proposal) {
  Quenched screened = quench_(ledger_, proposal, config_.short_quench_iters);
  if (screened.energy > ledger_.best + config_.refine_window) {
    out_.skipped_refinements += 1;
    return screened;
  }
  return quench_(ledger_, screened.minimum, config_.quench_iters);
}

// A failed quench is never accepted and never the best: it costs a hop and a deposit at the
// current state, and skips acceptance and the stall count.
void HopLoop::failed_hop(double t) {
  out_.hops += 1;
  bias().deposit(fc_, t);
  out_.ineligible_minima += 1;
}

void HopLoop::record_best(const Quenched& candidate, double b0, bool is_eligible) {
  if (is_eligible && lowers(ledger_.best, candidate.energy)) {
    ledger_.best = candidate.energy;
    ledger_.best_state = candidate.minimum;
  }
  if (!is_eligible) out_.ineligible_minima += 1;
  out_.hops += 1;
  if (is_eligible && candidate.energy < ranked(b0) - kImprovementMargin &&
      out_.best_history.size() < kMaxBestHistory)
    out_.best_history.push_back({out_.hops, ledger_.spent, bias().n_basins(), candidate.energy});
}

// Metropolis on the energy plus the basin-bias potential of each state. A current energy that is
// NaN counts as +inf. The uniform is drawn only when the biased energy does not go down.
bool HopLoop::metropolis(double energy, std::span<const double> fx, double t) {
  const double vc = bias().potential(fc_);
  const double vx = bias().potential(fx);
  const double delta = (energy + vx) - (ranked(ec_) + vc);
  const double a = delta / orvek::max_num(t, kTemperatureFloor);
  if (a < 0.0) return true;
  const double u = orvek::uniform01(rng_);
  return std::exp(-a) > u;  // a NaN a rejects
}

void HopLoop::adopt(Quenched candidate, std::vector<double> fx) {
  current_ = std::move(candidate.minimum);
  ec_ = candidate.energy;
  fc_ = std::move(fx);
}

void HopLoop::deposit(double t) { bias().deposit(fc_, t); }

bool HopLoop::max_hops_reached() const { return config_.max_hops && out_.hops >= *config_.max_hops; }

HopResult HopLoop::finish() {
  out_.best_energy = ledger_.best;
  out_.best_state = ledger_.best_state;
  out_.final_state = current_;
  out_.chain_rows.reserve(biases_.size());
  for (std::size_t c = 0; c < biases_.size(); ++c)
    out_.chain_rows.push_back({chain_temperatures_[c], biases_[c].n_basins(), c == running_ ? ec_ : kNaN});
  out_.move_rows = move_rows(arms_, arm_proposals_, arm_accepted_, arm_best_);
  out_.basins = bias().n_basins();
  out_.spent = ledger_.spent;
  out_.final_merge_radius = bias().merge_radius();
  out_.jump_mean = config_.merge_radius;  // the jump tracker's start: it moves only with adaptive radii
  out_.escape_scale = escape_->scale;
  out_.escape_threshold = escape_->threshold;
  out_.escape_outcomes = {escape_->stays, escape_->knowns, escape_->news};
  out_.angular_threshold = kAngularStart;
  out_.context_successes.assign(contextual_->successes.begin(), contextual_->successes.end());
  out_.context_explorations = contextual_->explorations;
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
  return g && g->size() == x.size() && max_abs(*g) < config.quench_grad_tol;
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
