// The budget of one portfolio run and the objective and gradient wrappers that charge it. Every
// wrapped evaluation takes one unit while the current ceiling allows; once it is reached the
// wrappers answer +inf (objectives) or zeros (gradients) without calling the inner function, so the
// generic drivers run unchanged and the ledger alone decides when work stops. The ledger archives
// the first `archive_capacity` finite in-box evaluations and keeps the best of all of them; the
// capacity is the budget, cut to the rows that fit in kArchiveBytes. Counters are atomic and the
// archive sits behind a mutex, although a run is single-threaded: the wrappers may be shared by
// reference.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/column_blocks.hpp"
#include "base/memory.hpp"
#include "bounds.hpp"
#include "gradient.hpp"
#include "engine/movekernel.hpp"
#include "methods/portfolio/running_quartiles.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// The most the archive's rows take, and the most a run holds for its archive in all (rows, their
// bookkeeping and the working data of the readers that scan them): fixed bounds, not the
// machine's memory, so that a run repeats bit for bit wherever it runs. A row is a point's dim
// coordinates and its value.
inline constexpr std::uint64_t kArchiveBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kRunArchiveBytes = std::uint64_t{5} << 28;  // 1.25 GiB

// What one archived row costs the run beyond its own 8 (dim + 1) bytes: the running quartiles'
// two values and the most any reader holds per row while it scans the archive (the surrogate
// fit's residual, running total and scaled coordinate).
inline constexpr std::uint64_t kRowBookkeepingBytes = 16;
inline constexpr std::uint64_t kRowReaderBytes = 24;

// The bytes of one archived row with its bookkeeping and readers: 8 (dim + 1) + 40, saturating.
std::uint64_t archive_row_cost(std::uint64_t dim);

// min(budget, floor(kArchiveBytes / (8 (dim + 1))), floor(kRunArchiveBytes / archive_row_cost))
// less what one block of rows (with the tile that gathers rows for it) and the bookkeeping of the
// readers hold beyond their rows: the rows a run of `budget` units over `dim` coordinates
// archives at most.
std::uint64_t archive_capacity_for(std::uint64_t budget, std::uint64_t dim);

// The most a run of `budget` units over `dim` coordinates holds for its archive:
// archive_capacity_for(budget, dim) rows at archive_row_cost(dim) each, plus one block of rows
// not yet filled with its tile; at most kRunArchiveBytes.
std::uint64_t archive_peak_bytes(std::uint64_t budget, std::uint64_t dim);

// What the ledger's lock guards.
struct LedgerInner {
  // Rows of dim + 1 values, held in blocks of about 1 MiB with a tile of a few rows (never more
  // rows than `capacity` to a block).
  LedgerInner(std::uint64_t dim, std::uint64_t capacity);

  // Row r (r < rows()) is the r-th archived point's coordinates followed by its finite value,
  // held column by column within blocks, so that a scan of one coordinate over the rows reads
  // consecutive memory; the last few rows may still be in the store's tile, which its readers
  // see.
  orvek::ColumnBlocks archive;
  std::optional<std::vector<double>> best_x;  // the point whose value is `best`; none before a record
  std::optional<std::size_t> best_row;  // the first archived row of the least value; none before one

  std::size_t rows() const { return archive.size(); }
  std::size_t dim() const { return archive.width() - 1; }
  // The coordinates of row r into out (dim() values).
  void copy_point(std::size_t r, std::span<double> out) const { archive.copy_row(r, out); }
  std::vector<double> point(std::size_t r) const {
    std::vector<double> x(dim());
    copy_point(r, x);
    return x;
  }
  double coordinate(std::size_t r, std::size_t k) const { return archive.at(r, k); }
  double value(std::size_t r) const { return archive.at(r, dim()); }
};

class BudgetLedger {
 public:
  // cap = budget; archive_capacity = archive_capacity_for(budget, dim); counters 0; best +inf;
  // empty archive.
  BudgetLedger(std::uint64_t budget, std::uint64_t dim);

  BudgetLedger(const BudgetLedger&) = delete;
  BudgetLedger& operator=(const BudgetLedger&) = delete;

  // Takes k units (k >= 1) when used < cap and cap - used >= k; lock-free (compare-and-swap,
  // retried when another charge came first). The caller adds to n_evals / n_grads what the units
  // stand for.
  bool try_charge(std::uint64_t k = 1);

  // cap - used, or 0 once used >= cap.
  std::uint64_t remaining() const;

  // Archives (x, value) when value is finite, x has `dim` coordinates and box.contains(x) (with the
  // box's slack): a value strictly below `best` becomes the best with a copy of x, and the row is
  // appended while the archive holds fewer than archive_capacity rows; a full archive takes
  // nothing more and drops nothing. Panics "ledger lock" when an earlier holder of the lock left it
  // by an exception. Memory for the archive that cannot be had ends the call with
  // orvek::MemoryTooLarge naming the running call's charge, or the budget and peak_bytes().
  void record(std::span<const double> x, double value, const orvek::Bounds& box);

  // The best point clamped into `box` (max with low, then min with high; NaN gives low), or the
  // centre of `box` before anything was recorded. Panics "ledger lock" like record.
  std::vector<double> incumbent(const orvek::Bounds& box) const;

  // The values of ranks floor(n / 4) and floor(3n / 4) of the n archived values sorted ascending
  // (meaningful for n >= 1). Kept up to date as rows arrive, so a call costs O(log n) per row
  // archived since the previous call, not a sort. Panics "ledger lock" like record.
  struct Quartiles {
    std::size_t n = 0;
    double lower = 0.0;
    double upper = 0.0;
  };
  Quartiles archive_quartiles() const;

  // Runs fn(const LedgerInner&) with the lock held, for readers that scan the archive. The result
  // is returned by value, so no reference into the record outlives the lock.
  template <class Fn>
  auto read(Fn&& fn) const {
    Guard g(*this);
    return std::forward<Fn>(fn)(static_cast<const LedgerInner&>(inner_));
  }

  // The scheduler owns the ceiling; the ledger does not bound it by the budget.
  void set_cap(std::uint64_t cap) { cap_.store(cap); }
  std::uint64_t cap() const { return cap_.load(); }
  std::uint64_t used() const { return used_.load(); }
  std::uint64_t n_evals() const { return n_evals_.load(); }
  std::uint64_t n_grads() const { return n_grads_.load(); }
  void add_evals(std::uint64_t k) { n_evals_.fetch_add(k); }
  void add_grads(std::uint64_t k) { n_grads_.fetch_add(k); }

  // Lowest finite in-box value recorded so far (+inf before the first); readable without the lock.
  double best() const { return best_.load(); }
  std::uint64_t archive_capacity() const { return archive_capacity_; }
  // The bytes of a full archive's rows: archive_capacity * 8 (dim + 1).
  std::uint64_t archive_bytes() const;
  // archive_peak_bytes(budget, dim): the most the run holds for its archive.
  std::uint64_t peak_bytes() const;
  std::uint64_t budget() const { return budget_; }
  std::uint64_t dim() const { return dim_; }
  // Rows archived so far (takes the lock).
  std::size_t archive_rows() const;

 private:
  // The failure of memory for the archive or its bookkeeping.
  orvek::MemoryTooLarge shortfall() const;

  // Holds the lock for one block; refuses a lock whose previous holder left by an exception, and
  // marks the lock so when the block it guards is left by one.
  class Guard {
   public:
    explicit Guard(const BudgetLedger& l);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const BudgetLedger& ledger_;
    int exceptions_at_entry_;
  };

  mutable std::mutex lock_;
  mutable bool poisoned_ = false;  // guarded by lock_
  LedgerInner inner_;              // guarded by lock_
  mutable RunningQuartiles quartiles_;  // guarded by lock_: the first quartile_rows_ archived values
  mutable std::size_t quartile_rows_ = 0;
  std::atomic<std::uint64_t> cap_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> n_evals_{0};
  std::atomic<std::uint64_t> n_grads_{0};
  std::atomic<double> best_{std::numeric_limits<double>::infinity()};  // written under lock_
  std::uint64_t budget_;
  std::uint64_t archive_capacity_;
  std::uint64_t dim_;
};

// A point that is not finite (a NaN or infinite coordinate) is a rejected proposal to every
// wrapper below: it is charged and counted like any request, so that a driver which keeps
// proposing such points still ends on the budget and used stays n_evals + n_grads, but it is
// never handed to the user's callables nor recorded; the answer is +inf (objectives) or zeros
// (gradients), as from a spent ledger.

// An objective that charges one unit per evaluation, evaluates its inner objective at the point
// mirrored into the inner box and records the evaluation. Its box is the inner objective's.
template <orvek::Objective F>
class BudgetedObjective {
 public:
  BudgetedObjective(const F& inner, BudgetLedger& ledger) : inner_(inner), ledger_(ledger) {}

  // +inf without calling the inner objective once the ledger is spent (nothing is counted or
  // recorded then); otherwise one unit and n_evals + 1, then +inf for a point that is not finite,
  // else the value at reflect_into_box(x), recorded.
  double eval(std::span<const double> x) const {
    if (!ledger_.try_charge()) return std::numeric_limits<double>::infinity();
    ledger_.add_evals(1);
    if (!orvek::all_finite(x)) return std::numeric_limits<double>::infinity();
    const std::vector<double> y = movekernel::reflect_into_box(x, inner_.bounds());
    const double v = inner_.eval(y);
    ledger_.record(y, v, inner_.bounds());
    return v;
  }

  const orvek::Bounds& bounds() const { return inner_.bounds(); }
  const F& inner() const { return inner_; }
  BudgetLedger& ledger() const { return ledger_; }

 private:
  const F& inner_;
  BudgetLedger& ledger_;
};

// A gradient that charges one unit per call. Without a box the inner gradient sees x unchanged.
// With one (the objective's box), a point inside it (with its slack) is passed clamped onto it,
// and a point outside it, where a sampler's trajectory may wander, is never handed to the inner
// gradient: the gradient is taken at the point's mirror image in the box, with the components of
// the axes on which the mirror reverses direction negated (movekernel::reflect_slope, formed
// without overflow on a box wider than the doubles), which is the gradient of x -> f(mirror of x),
// the function BudgetedObjective presents.
template <orvek::Gradient G>
class BudgetedGradient {
 public:
  BudgetedGradient(const G& inner, BudgetLedger& ledger, const orvek::Bounds* box = nullptr)
      : inner_(inner), ledger_(ledger), box_(box) {}

  // dim zeros without calling the inner gradient once the ledger is spent; otherwise one unit and
  // n_grads + 1, then dim zeros for a point that is not finite, else the inner gradient at x (or
  // at its mirror image, as above). An inner gradient of another length than dim ends the call
  // with the gradient-length panic, so a wrong grad_fn fails at the run's first gradient call
  // whichever arm makes it.
  std::vector<double> grad(std::span<const double> x) const {
    if (!ledger_.try_charge()) return std::vector<double>(ledger_.dim(), 0.0);
    ledger_.add_grads(1);
    if (!orvek::all_finite(x)) return std::vector<double>(ledger_.dim(), 0.0);
    if (box_ == nullptr) return of_dim(inner_.grad(x));
    if (box_->contains(x)) {
      // Within the slack a coordinate may lie a hair past its bound: the bound is handed over.
      std::vector<double> y(x.begin(), x.end());
      for (std::size_t i = 0; i < y.size() && i < box_->dims; ++i) {
        if (y[i] > box_->high[i]) y[i] = box_->high[i];
        if (y[i] < box_->low[i]) y[i] = box_->low[i];
      }
      return of_dim(inner_.grad(y));
    }
    const std::vector<double> y = movekernel::reflect_into_box(x, *box_);
    std::vector<double> g = of_dim(inner_.grad(y));
    for (std::size_t i = 0; i < g.size() && i < x.size() && i < box_->dims; ++i)
      g[i] *= movekernel::reflect_slope(x[i], box_->low[i], box_->high[i]);
    return g;
  }

  const G& inner() const { return inner_; }

 private:
  std::vector<double> of_dim(std::vector<double> g) const {
    if (g.size() != ledger_.dim()) orvek::gradient_length_panic(g.size(), ledger_.dim());
    return g;
  }

  const G& inner_;
  BudgetLedger& ledger_;
  const orvek::Bounds* box_;  // null: no mirroring
};

// Central differences through a BudgetedObjective: two charged (and recorded) evaluations per
// coordinate, nothing added to n_grads.
template <orvek::Objective F>
class BudgetedFiniteDiffGradient {
 public:
  BudgetedFiniteDiffGradient(const BudgetedObjective<F>& objective, double rel_step)
      : objective_(objective), rel_step_(rel_step) {}

  // For each coordinate i in order: w = max(|high_i - low_i|, 1e-12), a width beyond the doubles
  // counting as the largest double; the step rel_step * w raised to at least 1e-8 and then cut to
  // at most 0.05 * w (on an axis narrower than 2e-7 the cut wins, so the step stays positive and
  // within 0.05 * w); x+ and x- move coordinate i by +-step, clamped into [low_i, high_i] (a move
  // beyond the doubles onto the bound it passed); g_i = (f+ - f-) / max(|x+_i - x-_i|, 1e-16) when
  // both values are finite, else 0. A spent ledger answers +inf, so its components stay 0. Panics
  // "clamp with crossed or NaN limits" on an axis with low_i > high_i or a NaN bound.
  std::vector<double> grad(std::span<const double> x) const {
    const orvek::Bounds& box = objective_.bounds();
    std::vector<double> g(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      orvek::ensure_index(i, box.dims);
      const double lo = box.low[i], hi = box.high[i];
      const double w = orvek::max_num(std::fabs(orvek::finite_width(lo, hi)), 1e-12);
      const double h = orvek::min_num(orvek::max_num(rel_step_ * w, 1e-8), 0.05 * w);
      std::vector<double> xp(x.begin(), x.end());
      std::vector<double> xm(x.begin(), x.end());
      xp[i] = orvek::clamp_checked(x[i] + h, lo, hi);
      xm[i] = orvek::clamp_checked(x[i] - h, lo, hi);
      const double fp = objective_.eval(xp);
      const double fm = objective_.eval(xm);
      if (std::isfinite(fp) && std::isfinite(fm))
        g[i] = (fp - fm) / orvek::max_num(std::fabs(xp[i] - xm[i]), 1e-16);
    }
    return g;
  }

  double rel_step() const { return rel_step_; }

 private:
  const BudgetedObjective<F>& objective_;
  double rel_step_;
};

// An objective over a local box inside the inner objective's box: it reflects points into the local
// box, which it reports as its own, and records against the inner (global) box.
template <orvek::Objective F>
class LocalBoxBudgetedObjective {
 public:
  LocalBoxBudgetedObjective(const F& inner, BudgetLedger& ledger, orvek::Bounds local_bounds)
      : inner_(inner), ledger_(ledger), local_bounds_(std::move(local_bounds)) {}

  // +inf without calling the inner objective once the ledger is spent; otherwise one unit and
  // n_evals + 1, then +inf for a point that is not finite, else the inner value at x mirrored
  // into the local box, recorded against the inner box.
  double eval(std::span<const double> x) const {
    if (!ledger_.try_charge()) return std::numeric_limits<double>::infinity();
    ledger_.add_evals(1);
    if (!orvek::all_finite(x)) return std::numeric_limits<double>::infinity();
    const std::vector<double> y = movekernel::reflect_into_box(x, local_bounds_);
    const double v = inner_.eval(y);
    ledger_.record(y, v, inner_.bounds());
    return v;
  }

  const orvek::Bounds& bounds() const { return local_bounds_; }
  const F& inner() const { return inner_; }
  BudgetLedger& ledger() const { return ledger_; }

 private:
  const F& inner_;
  BudgetLedger& ledger_;
  orvek::Bounds local_bounds_;
};

}  // namespace tamsel::methods::portfolio
