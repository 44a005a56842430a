// Categorical tree-structured Parzen estimator (after Bergstra et al., NeurIPS 2011) over K
// categories: observations are split by score into a good fraction and the rest, and a category is
// drawn with probability proportional to the ratio of its smoothed frequency among the good ones
// to its smoothed frequency among the bad ones. Higher scores are better. No evaluations.
#pragma once

#include <cstdint>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::methods::portfolio::tpe {

struct TpeObservation {
  std::uint64_t category = 0;
  double score = 0.0;  // always finite
};

class TpeCategorical {
 public:
  static constexpr double kGamma = 0.25;  // fraction of observations counted as good
  static constexpr double kPrior = 1.0;   // pseudo-count added to every category in both densities

  // Panics "n_categories must be >= 1" when n_categories is 0.
  explicit TpeCategorical(std::uint64_t n_categories);

  // Appends (category, score) when score is finite; a NaN or infinite score is ignored.
  // Panics "category {category} out of range {n_categories}" on a category >= n_categories.
  void observe(std::uint64_t category, double score);

  // l / g of the category, at least 1e-300; 1.0 while there are no observations. The good set is
  // the first ceil(N * gamma) (at least 1) observations by score, highest first, ties in arrival
  // order. Panics "assertion failed: category < self.n_categories" on a category out of range.
  double density_ratio(std::uint64_t category) const;

  // A category in [0, K) drawn with probability proportional to its density ratio; one 64-bit draw
  // of rng.
  std::uint64_t pick(orvek::Rng& rng) const;

  const std::vector<TpeObservation>& observations() const { return observations_; }
  std::uint64_t n_categories() const { return n_categories_; }
  double gamma() const { return gamma_; }
  double prior() const { return prior_; }

 private:
  // Per-category good and bad counts over a fresh sort of every observation.
  struct Counts {
    std::vector<double> good, bad;
    double good_total = 0.0, bad_total = 0.0;
  };
  Counts counts() const;
  double ratio_from(const Counts& c, std::uint64_t category) const;

  std::vector<TpeObservation> observations_;  // in arrival order; never trimmed
  std::uint64_t n_categories_;
  double gamma_ = kGamma;
  double prior_ = kPrior;
};

}  // namespace tamsel::methods::portfolio::tpe
