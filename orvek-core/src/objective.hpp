// The objective interface every driver is written against, bound at compile time.
//
// An Objective F offers
//   double F::eval(std::span<const double> x) const      the value at x (may be +inf or NaN)
//   const Bounds& F::bounds() const                      the box the points are expressed in
// and optionally
//   std::vector<double> F::eval_batch(const Matrix& xs) const   one value per row
// Drivers call orvek::eval_batch, which uses the member when there is one and otherwise calls eval
// once per row, in row order, so side effects (Python calls, budget charges) happen once per row.
//
// The interface has no error channel: an implementor answers failures with a number (+inf) or ends
// the call with a panic; drivers treat +inf and NaN as ordinary values.
#pragma once

#include <concepts>
#include <span>
#include <vector>

#include "base/linalg.hpp"
#include "bounds.hpp"

namespace orvek {

template <class F>
concept Objective = requires(const F& f, std::span<const double> x) {
  { f.eval(x) } -> std::same_as<double>;
  { f.bounds() } -> std::same_as<const Bounds&>;  // a reference: drivers keep it for the run
};

template <class F>
concept HasEvalBatch = requires(const F& f, const Matrix& xs) {
  { f.eval_batch(xs) } -> std::same_as<std::vector<double>>;
};

// The provided batch evaluation: one eval per row in row order.
template <Objective F>
std::vector<double> eval_rows(const F& f, const Matrix& xs) {
  std::vector<double> out;
  out.reserve(xs.rows());
  for (std::size_t i = 0; i < xs.rows(); ++i) out.push_back(f.eval(xs.row(i)));
  return out;
}

template <Objective F>
std::vector<double> eval_batch(const F& f, const Matrix& xs) {
  if constexpr (HasEvalBatch<F>)
    return f.eval_batch(xs);
  else
    return eval_rows(f, xs);
}

// The problem dimension is the box's.
template <Objective F>
std::size_t dims_of(const F& f) {
  return f.bounds().dims;
}

}  // namespace orvek
