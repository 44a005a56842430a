/*
 * Holds a categorical TPE whose only state is the list of observations in arrival order. observe
 * appends finite scores. counts re-sorts a copy of that list on each call, splits it into good and
 * bad sets and tallies each category. density_ratio and pick both go through counts and
 * ratio_from, so a pick costs a full sort and nothing is cached between calls.
 */
#include "methods/portfolio/tpe.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::tpe {

TpeCategorical::TpeCategorical(std::uint64_t n_categories) : n_categories_(n_categories) {
  orvek::ensure(n_categories >= 1, "n_categories must be >= 1");
}

void TpeCategorical::observe(std::uint64_t category, double score) {
  if (category >= n_categories_)
    orvek::panic("category " + std::to_string(category) + " out of range " +
                 std::to_string(n_categories_));
  // Dropping non-finite scores keeps NaN out of the sort.
  if (std::isfinite(score)) observations_.push_back({category, score});
}

TpeCategorical::Counts TpeCategorical::counts() const {
  Counts c;
  // K comes from the caller; the counts are indexed by observed categories only, all below K.
  c.good.assign(n_categories_, 0.0);
  c.bad.assign(n_categories_, 0.0);
  const std::size_t n = observations_.size();
  if (n == 0) return c;
  // A copy keeps observations_ in arrival order, and stable_sort keeps arrival order among equal
  // scores.
  std::vector<TpeObservation> order = observations_;
  std::stable_sort(order.begin(), order.end(), [](const TpeObservation& a, const TpeObservation& b) {
    // The operands are swapped, so the order is highest score first.
    return orvek::total_less(b.score, a.score);
  });
  // Example: 10 observations with gamma 0.25 give 2.5, rounded up to 3 good ones.
  const double want = std::ceil(static_cast<double>(n) * gamma_);
  std::size_t n_good = static_cast<std::size_t>(orvek::to_u64_sat(want));
  // At least one good observation means good_total is positive once anything is observed.
  if (n_good < 1) n_good = 1;
  if (n_good > n) n_good = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < n_good)
      c.good[order[i].category] += 1.0;
    else
      c.bad[order[i].category] += 1.0;
  }
  for (std::uint64_t k = 0; k < n_categories_; ++k) {
    c.good_total += c.good[k];
    c.bad_total += c.bad[k];
  }
  return c;
}

double TpeCategorical::ratio_from(const Counts& c, std::uint64_t category) const {
  // Both totals are zero only with no observations, and then every category gets an equal ratio of
  // 1.
  if (c.good_total + c.bad_total == 0.0) return 1.0;
  const double k = static_cast<double>(n_categories_);
  // Example: K = 3, prior 1, good [2, 1, 0] totalling 3, bad [1, 3, 3] totalling 7: category 0 has
  // l = 3/6 = 0.5, g = 2/10 = 0.2 and ratio 2.5.
  const double l = (prior_ + c.good[category]) / (c.good_total + k * prior_);
  const double g = (prior_ + c.bad[category]) / (c.bad_total + k * prior_);
  // The floor keeps every category's weight above zero.
  return orvek::max_num(l / g, 1e-300);
}

double TpeCategorical::density_ratio(std::uint64_t category) const {
  orvek::ensure(category < n_categories_, "assertion failed: category < self.n_categories");
  return ratio_from(counts(), category);
}

std::uint64_t TpeCategorical::pick(orvek::Rng& rng) const {
  // One sort serves every category: the ratios are those density_ratio gives.
  const Counts c = counts();
  std::vector<double> ratios(n_categories_);
  double total = 0.0;
  for (std::uint64_t k = 0; k < n_categories_; ++k) {
    ratios[k] = ratio_from(c, k);
    total += ratios[k];
  }
  double u = orvek::uniform01(rng) * total;
  for (std::uint64_t k = 0; k < n_categories_; ++k) {
    u -= ratios[k];
    // Returns the first category whose running sum of ratios reaches u.
    if (u <= 0.0) return k;
  }
  // Reached only when rounding leaves u slightly above zero after the last subtraction.
  return n_categories_ - 1;
}

}  // namespace tamsel::methods::portfolio::tpe
