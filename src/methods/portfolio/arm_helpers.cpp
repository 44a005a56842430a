/*
 * Implements the portfolio's shared helpers. register_point matches points to basins through
 * scaled_distance, and the archive readers take quartiles or the best row from the ledger. The
 * remaining routines are arithmetic on their arguments, with metropolis drawing once.
 */
#include "methods/portfolio/arm_helpers.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "methods/portfolio/arms.hpp"

namespace tamsel::methods::portfolio {

namespace {

// Root mean square of the coordinate differences, each measured in its axis' width.
double scaled_distance(std::span<const double> x, std::span<const double> centre,
                       const orvek::Bounds& bounds) {
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    orvek::ensure_index(i, centre.size());
    orvek::ensure_index(i, bounds.dims);
    const double lo = bounds.low[i], hi = bounds.high[i];
    // The 1e-12 floor keeps a zero-width axis from dividing by zero.
    const double w = orvek::max_num(std::fabs(hi - lo), 1e-12);
    double z = (x[i] - centre[i]) / w;
    // A width or difference beyond the doubles: the same ratio, in halves.
    if (!std::isfinite(w) && std::isfinite(lo) && std::isfinite(hi))
      z = (x[i] * 0.5 - centre[i] * 0.5) / std::fabs(hi * 0.5 - lo * 0.5);
    sum += z * z;
  }
  // An empty x gives distance 0, so it joins the first basin whenever one exists.
  const double n = x.empty() ? 1.0 : static_cast<double>(x.size());
  return std::sqrt(sum / n);
}

}  // namespace

void BasinRegistry::register_point(std::span<const double> x, double value,
                                   const orvek::Bounds& bounds) {
  if (!std::isfinite(value)) return;
  registrations = orvek::sat_add(registrations, 1);
  for (BasinEntry& e : entries) {
    // The negated test lets a NaN distance skip the entry. For example, two axes of width 10 with
    // differences 0.3 and 0.4 give an RMS of about 0.035, which is a match.
    if (!(scaled_distance(x, e.centre, bounds) <= kRadius)) continue;
    e.visits = orvek::sat_add(e.visits, 1);
    if (value < e.best) {
      e.best = value;
      // The centre tracks the basin's best point, so later matches are measured from there and not
      // from the first visit.
      e.centre.assign(x.begin(), x.end());
    }
    return;
  }
  entries.push_back(BasinEntry{std::vector<double>(x.begin(), x.end()), value, 1});
}

double archive_temp0(const BudgetLedger& ledger) {
  // The archive holds finite values only.
  const BudgetLedger::Quartiles q = ledger.archive_quartiles();
  if (q.n < 2) return 1.0;
  const double d = q.upper - q.lower;
  // A spread of 1e-7 is raised to 1e-6, and an infinite spread falls back to 1.0.
  return d > 0.0 && std::isfinite(d) ? orvek::max_num(d, 1e-6) : 1.0;
}

std::optional<std::vector<double>> elite_archive_anchor(const BudgetLedger& ledger,
                                                        const orvek::Bounds& bounds) {
  const std::size_t d = bounds.dims;
  std::optional<std::vector<double>> row = ledger.read([d](const LedgerInner& in) {
    std::optional<std::vector<double>> out;
    // A missing or out-of-range best row yields no anchor instead of reading past the archive.
    if (!in.best_row || *in.best_row >= in.rows()) return out;
    if (in.dim() != d) return out;
    out.emplace(in.point(*in.best_row));
    return out;
  });
  if (!row) return std::nullopt;
  return bounds.clip(*row);
}

bool metropolis(orvek::Rng& rng, double delta, double temperature) {
  if (delta <= 0.0) return true;
  if (!std::isfinite(delta)) return false;
  const double u = orvek::uniform01(rng);
  // With delta 1 at temperature 1, the step is accepted when u < e^-1, about 0.368.
  return std::exp(-delta / orvek::max_num(temperature, 1e-12)) > u;
}

double energy_delta(double a, double b) {
  // Non-finite inputs skip the compensation: with a = inf, s - a is NaN and would make the result
  // NaN.
  if (!std::isfinite(a) || !std::isfinite(b)) return a - b;
  const double s = a - b;
  const double e = (a - (s - (s - a))) + (-b - (s - a));
  const double r = s + e;
  return std::isfinite(r) ? r : s;
}

double sum_sq_diff(std::size_t n, std::span<const double> low, std::span<const double> high) {
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    orvek::ensure_index(i, low.size());
    orvek::ensure_index(i, high.size());
    const double usable = usable_width(low[i], high[i]);
    sum += usable * usable;
  }
  return sum;
}

}  // namespace tamsel::methods::portfolio
