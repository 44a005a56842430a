#include "methods/portfolio/metad_bias.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "methods/portfolio/arms.hpp"
#include "models/sketchmap.hpp"

namespace tamsel::methods::portfolio {

namespace {

using orvek::max_num;
using orvek::min_num;

constexpr std::size_t kGridN = 32;
constexpr double kBiasFactor = 8.0;
constexpr std::size_t kMinCandidates = 6;
constexpr std::size_t kMaxLandmarks = 24;
constexpr std::size_t kMinLandmarks = 4;
constexpr std::size_t kFitSteps = 35;
constexpr double kFitStep = 0.04;

double hill_height(const orvek::Bounds& b) { return 0.05 * max_num(mean_usable_width(b), 1.0); }

double column_norm(const orvek::Matrix& m, std::size_t c) {
  double s = 0.0;
  for (std::size_t k = 0; k < m.rows(); ++k) s += m(k, c) * m(k, c);
  return std::sqrt(s);
}

// The sketch-map bias, or none where the fallback takes over. Runs under the ledger's lock.
std::optional<bias::WellTemperedBias> archive_bias(std::size_t dim, const orvek::Bounds& bounds,
                                                   const LedgerInner& in) {
  if (in.rows() < kMinCandidates) return std::nullopt;

  // The candidates are the finite in-box rows, read in place; which rows they are is held only
  // when some row is not one.
  const std::size_t rows = in.rows();
  std::vector<double> point(dim);
  std::vector<bool> eligible;
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    in.copy_point(r, point);
    const bool ok = std::isfinite(in.value(r)) && bounds.contains(point);
    if (!ok && eligible.empty()) eligible.assign(rows, true);
    if (!ok) eligible[r] = false;
    n += ok ? 1 : 0;
  }
  if (n < kMinCandidates) return std::nullopt;

  // Distances of every candidate to candidate q, formed a run of rows at a time (a block's, or
  // those still in the archive's tile) coordinate by coordinate, each row's sum in coordinate
  // order as distance_common forms it.
  const orvek::ColumnBlocks& archive = in.archive;
  const std::size_t per_block = archive.block_rows();
  const auto row_of = [&](std::size_t candidate) {
    if (eligible.empty()) return candidate;
    for (std::size_t r = 0, seen = 0; r < rows; ++r)
      if (eligible[r] && seen++ == candidate) return r;
    return rows;
  };
  std::vector<double> sums(per_block < rows ? per_block : rows);
  double spill[orvek::ColumnBlocks::kMaxTileRows];
  const auto distances = [&](std::size_t q, auto&& fn) {
    in.copy_point(row_of(q), point);
    std::size_t candidate = 0;
    archive.for_each_run(rows, [&](std::size_t first, std::size_t m) {
      std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(m), 0.0);
      for (std::size_t k = 0; k < dim; ++k) {
        const double* column = archive.column_run(k, first, m, spill);
        for (std::size_t i = 0; i < m; ++i) {
          const double t = column[i] - point[k];
          sums[i] += t * t;
        }
      }
      for (std::size_t i = 0; i < m; ++i)
        if (eligible.empty() || eligible[first + i]) fn(candidate++, std::sqrt(sums[i]));
    });
  };

  const std::size_t k_max = n < kMaxLandmarks ? n : kMaxLandmarks;
  const std::vector<std::size_t> picks = sketchmap::farthest_point_landmarks_by(n, k_max, distances);
  if (picks.size() < kMinLandmarks) return std::nullopt;
  orvek::Matrix landmarks(picks.size(), dim);
  for (std::size_t j = 0; j < picks.size(); ++j) in.copy_point(row_of(picks[j]), landmarks.row(j));

  const std::optional<sketchmap::SketchMap2d> map =
      sketchmap::SketchMap2d::fit(landmarks, kFitSteps, kFitStep);
  if (!map) return std::nullopt;
  const double eps = max_num(mean_usable_width(bounds), 0.001) * 0.001;
  sketchmap::LinearProjector lp = map->linearize_projector(eps);

  // A NaN norm is not "below" the threshold and passes, as a column of NaN is not degenerate here.
  if (column_norm(lp.projector, 0) < 1e-12 || column_norm(lp.projector, 1) < 1e-12)
    return std::nullopt;
  // The bias refuses a rectangle that is not strictly ordered; with the lock held that refusal
  // would end the run and leave the ledger unusable, so such a map falls back instead.
  if (!(lp.high[0] > lp.low[0]) || !(lp.high[1] > lp.low[1])) return std::nullopt;

  const double sigma = 0.12 * min_num(max_num(std::fabs(lp.high[0] - lp.low[0]), 0.001),
                                      max_num(std::fabs(lp.high[1] - lp.low[1]), 0.001));
  return bias::WellTemperedBias(std::move(lp.projector), std::move(lp.mu), lp.low, lp.high, kGridN,
                                sigma, hill_height(bounds), kBiasFactor);
}

bias::WellTemperedBias fallback_bias(std::size_t dim, const orvek::Bounds& bounds) {
  orvek::Matrix projector(dim, 2, 0.0);
  projector(0, 0) = 1.0;
  projector(1, 1) = 1.0;
  const double lo0 = std::isfinite(bounds.low[0]) ? bounds.low[0] : -5.0;
  const double hi0 = std::isfinite(bounds.high[0]) ? bounds.high[0] : 5.0;
  const double lo1 = std::isfinite(bounds.low[1]) ? bounds.low[1] : lo0;
  const double hi1 = std::isfinite(bounds.high[1]) ? bounds.high[1] : hi0;
  // A width beyond the doubles counts as the largest double.
  const double sigma = 0.15 * min_num(max_num(std::fabs(orvek::finite_width(lo0, hi0)), 0.001),
                                      max_num(std::fabs(orvek::finite_width(lo1, hi1)), 0.001));
  return bias::WellTemperedBias(std::move(projector), std::vector<double>(dim, 0.0), {lo0, lo1},
                                {hi0, hi1}, kGridN, sigma, hill_height(bounds), kBiasFactor);
}

}  // namespace

bias::WellTemperedBias make_metad_bias(std::size_t dim, const orvek::Bounds& bounds,
                                       const BudgetLedger& ledger) {
  orvek::ensure(dim >= 2, "metad bias needs at least two dimensions");
  orvek::ensure_eq(dim, bounds.dims, "metad bias dimension differs from the box");
  orvek::ensure_eq(static_cast<std::uint64_t>(dim), ledger.dim(),
                   "metad bias dimension differs from the ledger");

  // The ledger refuses a lock whose earlier holder failed (it panics before running the reader);
  // only that refusal leads to the fallback, a failure inside the reader is passed on.
  bool entered = false;
  std::optional<bias::WellTemperedBias> learnt;
  try {
    learnt = ledger.read([&](const LedgerInner& in) {
      entered = true;
      return archive_bias(dim, bounds, in);
    });
  } catch (const orvek::Panic&) {
    if (entered) throw;
  }
  if (learnt) return std::move(*learnt);
  return fallback_bias(dim, bounds);
}

}  // namespace tamsel::methods::portfolio
