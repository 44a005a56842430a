// Whitened window descent (AmSa): one adaptive Metropolis chain over a box at the window temperature
// of window-temperature descent, with the barrier height estimated online from rejected uphill moves.
// Proposals follow the covariance of the accepted points after a learning phase (adaptive Metropolis
// with the 2.38/√d scaling, Haario, Saksman and Tamminen, Bernoulli 2001), with a Robbins–Monro log
// step scale towards an acceptance rate of 0.32 and a Cauchy kick on 15 % of the proposals. Three
// segments without improvement trigger a polish of the best point (with a gradient) and a restart
// at a uniform point with wider steps. With a gradient the last quarter of the budget polishes the
// best point. Every objective and gradient evaluation is one unit of the budget.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "base/linalg.hpp"
#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "methods/bfwt.hpp"
#include "methods/tempered_frame.hpp"
#include "objective.hpp"

namespace tamsel::methods::amsa {

// The state of one whitened chain. A plain record: the portfolio keeps one across its pulls and
// reads and writes the fields directly, so their meanings are part of the interface.
// Invariants: x and mean have d entries, scatter is d×d; n_obs >= 1; b_hat >= 0 and > 0 once a
// reseed has run; f_cur is finite whenever a driver moves the chain.
struct AmSaState {
  std::vector<double> x;      // current point; a driver replaces it by each accepted proposal
  std::vector<double> mean;   // running mean of the points observed since the last start
  orvek::Matrix scatter;      // running sum of products of deviations (Welford form), d×d
  double f_cur = 0.0;         // value of x
  std::uint64_t n_obs = 1;    // points behind mean and scatter; +1 per observe
  double log_scale = 0.0;     // log of the proposal scale multiplier, kept in [-12, 6] by drivers
  std::uint64_t rm_count = 0; // scale adaptations since the last start
  double b_hat = 0.0;         // online barrier estimate from rejected uphill moves
  std::uint64_t stall = 0;    // consecutive segments without improvement
  std::uint64_t n_reseeds = 0;  // restarts since the chain was made; saturates at 2^64 - 1

  // Starts a chain at x with value f: mean = x, zero scatter, n_obs = 1, all else 0.
  AmSaState(std::vector<double> start, double f);

  // Welford's update of n_obs, mean and scatter with one accepted point of d entries; a one-entry
  // point stands for every coordinate. Panics "observed point does not match the chain dimension"
  // for any other length, and "chain state shapes disagree" when mean or scatter (which the
  // portfolio may write) are not of x's dimension; proposal_chol checks the shapes too.
  void observe(std::span<const double> point);

  // The lower-triangular factor L of the proposal covariance (zeros above the diagonal), with
  // w_i = max(|high_i - low_i|, 1e-12): diag(0.1·w_i) while n_obs < 2d; afterwards the Cholesky
  // factor of scatter/max(n_obs - 1, 1) + diag(1e-6·w_i² + 1e-12), or, when a pivot is not finite
  // and positive, the square root of that matrix's diagonal (0.1·w_i where that root is not
  // finite; a width that overflows between finite bounds counts as the largest double). Only low
  // and high are read; a box with fewer than d axes ends in an index panic.
  orvek::Matrix proposal_chol(const orvek::Bounds& box) const;

  // Restarts the chain at x with value f: moments, scale and stall return to their start values,
  // n_reseeds grows by one (saturating) and b_hat becomes max(1.5·b_hat, 1e-6).
  void reseed(std::vector<double> start, double f);
};

struct AmSaResult {
  std::vector<double> best_pos;
  double best_val = 0.0;
  std::uint64_t n_evals = 0;    // objective evaluations, at most the effective budget
  std::uint64_t n_grads = 0;    // gradient evaluations; n_evals + n_grads <= max(budget, 4)
  std::uint64_t n_reseeds = 0;  // chain restarts made by this run
};

// Runs the descent on f over f's box with at most max(budget, 4) units; without a gradient (`grad`
// null) the whole budget goes to the chain. Every draw comes from one generator seeded with
// seed XOR 0xA35A11D60B5E55E5: the start point (without x0), the proposals, the acceptance tests and
// the restart points. A non-finite start value is drawn again from that generator, at most eight
// times; the run ends at once when none of them is finite. Preconditions, checked by the callers:
// d >= 1, finite low < high on every axis, x0 of d entries. A dimension whose d x d matrices cannot
// fit ends the call with orvek::MemoryTooLarge naming len(low), before the first evaluation.
template <orvek::Objective F, orvek::Gradient G>
AmSaResult amsa_optimize(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                         std::optional<std::span<const double>> x0);

namespace detail {

namespace frame = tempered_frame;

// Segment length: min(max(8d + 8, 32), 256) evaluations.
std::uint64_t segment_length(std::size_t dims);

// 1.5^min(n_reseeds, 6), the widening of a restarted chain's steps.
double widening(std::uint64_t n_reseeds);

// y_i <- (sum over k <= i of l_ik z_k)·a + y_i for the lower-triangular L whose transpose is `lt`
// (d x d; only its upper triangle is read), each sum formed as a row-by-row loop forms it: l_i0 z_0
// first (0 + l_i0 z_0 when `from_zero`, as a sum started at 0 forms it), then k ascending. Panics
// "chain state shapes disagree" unless lt is d x d and z has d entries (d = y's length).
void add_correlated_step(const orvek::Matrix& lt, std::span<const double> z, double a,
                         std::span<double> y, bool from_zero = false);

// The Metropolis update of one finite-valued proposal at temperature T' (T' > 0 draws one uniform
// for an uphill move), with the Robbins–Monro scale step and the barrier estimate of a rejected
// uphill move. Returns whether the proposal was accepted; the caller moves the chain.
bool judge(AmSaState& state, double f_new, double temperature, orvek::Rng& rng);

// One run: the state, the counts, the best point and the segment bookkeeping.
template <orvek::Objective F, orvek::Gradient G>
class Run {
 public:
  Run(const F& f, const G* grad, const orvek::Bounds& box, const frame::BudgetSplit& split,
      orvek::Rng& rng, AmSaState state, frame::Best best, frame::Counts counts)
      : f_(f), grad_(grad), box_(box), split_(split), rng_(rng), state_(std::move(state)),
        best_(std::move(best)), counts_(counts), d_(box.dims),
        c_d_(2.38 / std::sqrt(static_cast<double>(box.dims))),
        segment_length_(segment_length(box.dims)), y_(box.dims), z_(box.dims) {}

  void chain() {
    while (counts_.units() < split_.chain) {
      const double f_seg = best_.f;
      segment();
      segment_end(f_seg);
    }
  }

  void tail() { frame::polish_tail(f_, grad_, split_, best_, counts_, 1e-10); }

  AmSaResult result() && {
    AmSaResult out;
    frame::write_head(out, best_, counts_, split_);
    out.n_reseeds = reseeds_;
    return out;
  }

 private:
  // The phase and the factor L change only here, at a segment's start.
  void segment() {
    const double w_seg = widening(state_.n_reseeds);
    // Transposed once per segment: the proposals read it column by column of L.
    const orvek::Matrix lt = state_.proposal_chol(box_).transposed();
    for (std::uint64_t j = 0; j < segment_length_ && counts_.units() < split_.chain; ++j)
      propose(lt, w_seg);
  }

  void propose(const orvek::Matrix& lt, double w_seg) {
    const std::uint64_t units_left = split_.chain - counts_.units();
    const double floor =
        state_.b_hat > 0.0
            ? 0.0
            : orvek::max_num(std::fabs(state_.f_cur), 1.0) * 1e-6 / static_cast<double>(d_);
    orvek::standard_normals(rng_, z_);
    const double v = orvek::uniform01(rng_);
    y_ = state_.x;
    if (v < 0.15) {
      // A heavy-tailed kick on every coordinate; the normals above are drawn all the same.
      for (std::size_t i = 0; i < d_; ++i) {
        const double u = orvek::uniform01(rng_);
        const double c =
            orvek::min_num(orvek::max_num(std::tan((u - 0.5) * std::numbers::pi), -1000.0), 1000.0);
        y_[i] = (0.1 * orvek::max_num(std::fabs(orvek::finite_width(box_.low[i], box_.high[i])), 1e-12)) * c +
                y_[i];
      }
    } else {
      const double a = (std::exp(state_.log_scale) * c_d_) * w_seg;
      add_correlated_step(lt, z_, a, y_);
    }
    const double f_new = frame::evaluate_in_box(f_, box_, y_, counts_);
    if (!std::isfinite(f_new)) return;

    const double gap = orvek::max_num(state_.f_cur - best_.f, 1e-12);
    const double t = bfwt::window_temperature(gap, d_, orvek::max_num(state_.b_hat, 0.0), units_left)
                         .temperature;
    if (!judge(state_, f_new, orvek::max_num(t, floor), rng_)) return;
    state_.x = y_;
    state_.f_cur = f_new;
    state_.observe(y_);
    best_.offer(y_, f_new);
  }

  void segment_end(double f_seg) {
    if (f_seg - 1e-15 * orvek::max_num(std::fabs(f_seg), 1.0) > best_.f) {
      state_.stall = 0;
      state_.b_hat = 0.5 * state_.b_hat;
      return;
    }
    state_.stall = orvek::sat_add(state_.stall, 1);
    if (state_.stall < 3) return;
    stall_polish();
    if (state_.stall >= 3) restart();
  }

  // allowance = max(floor(rem/8), 8)/2: 4 when fewer than 64 units remain, else floor(rem/16).
  void stall_polish() {
    if (grad_ == nullptr || orvek::sat_add(counts_.units(), 8) >= split_.chain) return;
    const std::uint64_t rem = split_.chain - counts_.units();
    const std::uint64_t k = orvek::to_u64_sat(static_cast<double>(rem) * 0.125);
    const std::uint64_t allowance = (k < 8 ? 8 : k) / 2;
    if (frame::polish_best(f_, *grad_, best_, counts_, allowance, 1e-10)) state_.stall = 0;
  }

  // The chain (x, f_cur) restarts only at a finite value; a non-finite restart point is dropped
  // and the chain goes on where it was.
  void restart() {
    if (orvek::sat_add(counts_.units(), 2) >= split_.chain) return;
    std::vector<double> p = frame::uniform_point(box_, rng_);
    const double v = frame::evaluate(f_, p, counts_);
    if (!std::isfinite(v)) {
      state_.stall = 0;
      return;
    }
    best_.offer(p, v);
    state_.reseed(std::move(p), v);
    reseeds_ = orvek::sat_add(reseeds_, 1);
  }

  const F& f_;
  const G* grad_;
  const orvek::Bounds& box_;
  const frame::BudgetSplit split_;
  orvek::Rng& rng_;
  AmSaState state_;
  frame::Best best_;
  frame::Counts counts_;
  std::uint64_t reseeds_ = 0;
  const std::size_t d_;
  const double c_d_;
  const std::uint64_t segment_length_;
  std::vector<double> y_;
  std::vector<double> z_;
};

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
AmSaResult amsa_optimize(const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                         std::optional<std::span<const double>> x0) {
  namespace frame = tempered_frame;
  orvek::Rng rng(seed ^ 0xA35A11D60B5E55E5ULL);
  const orvek::Bounds box = f.bounds().clone();
  // The chain holds three d x d matrices at once: its scatter, the proposal factor and the
  // factor's transpose. (The entry has charged the whole run; this only refuses.)
  orvek::refuse_memory("len(low)", box.dims,
                       orvek::bytes_for(orvek::sat_mul(box.dims, box.dims), 3 * sizeof(double)));
  const frame::BudgetSplit split = frame::split_budget(budget, grad != nullptr);
  frame::Counts counts;

  std::vector<double> x = frame::start_point(box, x0, rng);
  double f0 = frame::evaluate(f, x, counts);
  const frame::Best first{x, f0};
  // A chain starts only at a finite value: a non-finite start is drawn again, as gap-proportional
  // descent does, instead of ending the run on its first evaluation.
  while (!std::isfinite(f0) && counts.n < 9 && counts.n < split.chain) {
    x = frame::uniform_point(box, rng);
    f0 = frame::evaluate(f, x, counts);
  }
  if (!std::isfinite(f0)) {
    AmSaResult out;
    out.best_pos = first.x;
    out.best_val = first.f;
    out.n_evals = frame::report_counts(counts, split).n_evals;
    return out;
  }

  frame::Best best{x, f0};
  detail::Run<F, G> run(f, grad, box, split, rng, AmSaState(std::move(x), f0), std::move(best),
                        counts);
  run.chain();
  run.tail();
  return std::move(run).result();
}

}  // namespace tamsel::methods::amsa
