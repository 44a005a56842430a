// Template bodies of the QMC and shifted-QMC multistart polishes; included by local_polish.hpp
// only, after the polish.
#pragma once

#include <algorithm>
#include <cmath>

#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "methods/local_polish/polish_impl.hpp"
#include "pointset.hpp"

namespace tamsel::methods::local_polish {
namespace detail {

// One value per design row: a longer answer is cut to the design, a shorter one leaves the
// missing rows at +inf.
inline std::vector<double> fit_batch(std::vector<double> values, std::size_t rows) {
  values.resize(rows, kInf);
  return values;
}

// The polish's per-run record of one start's outcome, appended to a multistart result; the best
// moves only to a finite value strictly below it.
inline void record_polish(QmcPolishResult& out, PolishResult&& r) {
  out.polished_values.push_back(r.best_val);
  out.polished_projected_grad_norms.push_back(r.projected_grad_norm);
  out.polished_stationary.push_back(r.projected_stationary);
  out.n_evals = orvek::sat_add(out.n_evals, r.n_evals);
  out.n_grads = orvek::sat_add(out.n_grads, r.n_grads);
  out.n_polished += 1;
  if (std::isfinite(r.best_val) && r.best_val < out.best_val) {
    out.best_pos = std::move(r.best_pos);
    out.best_val = r.best_val;
  }
}

// Rows of the finite values, ascending in IEEE total order; the sort is stable, so equal values
// keep row order (and -0.0 ranks before +0.0).
inline std::vector<std::size_t> rank_finite(const std::vector<double>& values) {
  std::vector<std::size_t> rows;
  std::vector<double> finite;
  // Reserved once, so that growing them never holds two copies.
  rows.reserve(values.size());
  finite.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) {
      rows.push_back(i);
      finite.push_back(values[i]);
    }
  }
  const std::vector<std::size_t> order = orvek::argsort_total(finite);
  std::vector<std::size_t> ranked(order.size());
  for (std::size_t j = 0; j < order.size(); ++j) ranked[j] = rows[order[j]];
  return ranked;
}

// Polishes the first top_k ranked rows (every one when top_k = 0), in rank order.
template <orvek::Objective F, orvek::Gradient G>
void polish_ranked(const F& objective, const G& gradient, const orvek::Matrix& starts,
                   const std::vector<std::size_t>& ranked, std::uint64_t max_fevals, double step0,
                   double grad_tol, std::uint64_t top_k, QmcPolishResult& out) {
  const std::size_t k = top_k == 0 ? ranked.size() : std::min<std::uint64_t>(top_k, ranked.size());
  out.polished_values.reserve(out.polished_values.size() + k);
  out.polished_projected_grad_norms.reserve(out.polished_projected_grad_norms.size() + k);
  out.polished_stationary.reserve(out.polished_stationary.size() + k);
  for (std::size_t j = 0; j < k; ++j) {
    record_polish(out, projected_gradient_polish(objective, gradient, starts.row(ranked[j]),
                                                 max_fevals, step0, grad_tol));
  }
}

// Design rows made at a time by the multistart that holds its design a block at a time.
inline constexpr std::size_t kDesignBlockRows = 1024;

// The multistart of qmc_projected_gradient_polish for an objective evaluated one row at a time
// and a top_k of at least one, with memory that does not grow with n_starts: the design is made,
// clipped and evaluated a block of rows at a time, only the first top_k ranked (value, row) pairs
// are kept, and the rows to polish are made again. The same calls in the same order and the same
// result as the whole design.
template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult qmc_polish_by_blocks(const F& objective, const G& gradient, std::uint64_t n_starts,
                                     std::uint64_t max_fevals_per_start, std::uint64_t skip,
                                     double step0, double grad_tol, std::uint64_t top_k) {
  const orvek::Bounds& box = objective.bounds();
  const std::size_t n = static_cast<std::size_t>(n_starts);
  auto start = [&](std::size_t row) {
    return box.clip(orvek::pointset::boundary_anchored_low_discrepancy_rows(box, n, skip, row, 1).row(0));
  };

  // The ranking's order: IEEE total order of the values, then row order (a stable sort's).
  struct Ranked {
    double value;
    std::size_t row;
  };
  const auto before = [](const Ranked& a, const Ranked& b) {
    return orvek::total_less(a.value, b.value) ||
           (!orvek::total_less(b.value, a.value) && a.row < b.row);
  };
  std::vector<Ranked> kept;  // a heap whose front ranks last
  for (std::size_t first = 0; first < n; first += kDesignBlockRows) {
    const orvek::Matrix block = orvek::pointset::boundary_anchored_low_discrepancy_rows(
        box, n, skip, first, kDesignBlockRows);
    for (std::size_t r = 0; r < block.rows(); ++r) {
      const Ranked e{objective.eval(box.clip(block.row(r))), first + r};
      if (!std::isfinite(e.value)) continue;
      if (kept.size() < top_k) {
        kept.push_back(e);
        std::push_heap(kept.begin(), kept.end(), before);
      } else if (before(e, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = e;
        std::push_heap(kept.begin(), kept.end(), before);
      }
    }
  }
  std::sort_heap(kept.begin(), kept.end(), before);

  QmcPolishResult out;
  out.n_evals = n_starts;
  out.n_starts = n_starts;
  out.best_pos = start(kept.empty() ? 0 : kept.front().row);
  if (!kept.empty()) out.best_val = kept.front().value;
  orvek::Matrix starts(kept.size(), box.dims);
  std::vector<std::size_t> ranked(kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const std::vector<double> x = start(kept[j].row);
    std::copy(x.begin(), x.end(), starts.row(j).begin());
    ranked[j] = j;
  }
  polish_ranked(objective, gradient, starts, ranked, max_fevals_per_start, step0, grad_tol, top_k,
                out);
  return out;
}

}  // namespace detail

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                              std::uint64_t n_starts,
                                              std::uint64_t max_fevals_per_start,
                                              std::uint64_t seed, double step0, double grad_tol,
                                              std::uint64_t top_k) {
  orvek::ensure(n_starts > 0, "n_starts must be positive");
  orvek::ensure(max_fevals_per_start > 0, "max_fevals_per_start must be positive");
  const orvek::Bounds& box = objective.bounds();
  // A batch call needs the whole design; so does a ranking of every start. Otherwise only the
  // ranked heads are held.
  if constexpr (!orvek::HasEvalBatch<F>) {
    if (top_k != 0) {
      return detail::qmc_polish_by_blocks(objective, gradient, n_starts, max_fevals_per_start,
                                          orvek::halton_skip(seed), step0, grad_tol, top_k);
    }
  }
  orvek::checked_elements(n_starts, box.dims);
  orvek::Matrix starts =
      orvek::pointset::boundary_anchored_low_discrepancy_points(box, n_starts, orvek::halton_skip(seed));
  for (std::size_t i = 0; i < starts.rows(); ++i) {
    const std::vector<double> x = box.clip(starts.row(i));
    std::copy(x.begin(), x.end(), starts.row(i).begin());
  }
  const std::vector<double> values = detail::fit_batch(orvek::eval_batch(objective, starts), n_starts);

  const std::vector<std::size_t> ranked = detail::rank_finite(values);

  QmcPolishResult out;
  out.n_evals = n_starts;
  out.n_starts = n_starts;
  // The best-ranked start is the first best; its own polish replaces it only with a strictly
  // lower value.
  const std::size_t first = ranked.empty() ? 0 : ranked.front();
  out.best_pos.assign(starts.row(first).begin(), starts.row(first).end());
  if (!ranked.empty()) out.best_val = values[first];
  detail::polish_ranked(objective, gradient, starts, ranked, max_fevals_per_start, step0, grad_tol,
                        top_k, out);
  return out;
}

template <orvek::Objective F, orvek::Gradient G>
QmcPolishResult shifted_qmc_projected_gradient_polish(const F& objective, const G& gradient,
                                                      std::uint64_t n_starts,
                                                      std::uint64_t max_fevals_per_start,
                                                      std::uint64_t seed, std::uint64_t n_replicates,
                                                      double step0, double grad_tol,
                                                      std::uint64_t top_k) {
  orvek::ensure(n_starts > 0, "n_starts must be positive");
  orvek::ensure(max_fevals_per_start > 0, "max_fevals_per_start must be positive");
  orvek::ensure(n_replicates > 0, "n_replicates must be positive");
  const orvek::Bounds& box = objective.bounds();
  orvek::checked_elements(n_starts, box.dims);

  QmcPolishResult out;
  out.best_pos = box.low;
  out.n_starts = orvek::sat_mul(n_replicates, n_starts);
  for (std::uint64_t rep = 0; rep < n_replicates; ++rep) {
    const std::uint64_t s = seed + rep;
    orvek::Matrix starts =
        orvek::pointset::shifted_low_discrepancy_points(box, n_starts, orvek::halton_skip(s), s);
    out.n_evals = orvek::sat_add(out.n_evals, n_starts);
    std::vector<double> values(starts.rows());
    for (std::size_t i = 0; i < starts.rows(); ++i) {
      const std::vector<double> x = box.clip(starts.row(i));
      std::copy(x.begin(), x.end(), starts.row(i).begin());
      values[i] = objective.eval(x);
      if (std::isfinite(values[i]) && values[i] < out.best_val) {
        out.best_val = values[i];
        out.best_pos = x;
      }
    }
    detail::polish_ranked(objective, gradient, starts, detail::rank_finite(values),
                          max_fevals_per_start, step0, grad_tol, top_k, out);
  }
  return out;
}

}  // namespace tamsel::methods::local_polish
