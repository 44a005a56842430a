// An objective restricted to an affine subspace: its r reduced coordinates z map to the full
// point origin + B z, clamped into the inner objective's box, where the inner objective is
// evaluated. Exactly one inner evaluation per call, so a budget-charging inner objective is charged
// once per reduced evaluation and records the full, clamped point.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "bounds.hpp"
#include "objective.hpp"

namespace orvek::reduced {

// Refers to an objective owned elsewhere, so that a ReducedObjective can be built around it
// without a copy. The referred objective must outlive the wrapper.
template <Objective F>
class InnerRef {
 public:
  explicit InnerRef(const F& f) : f_(&f) {}
  double eval(std::span<const double> x) const { return f_->eval(x); }
  const Bounds& bounds() const { return f_->bounds(); }

 private:
  const F* f_;
};

template <Objective O>
class ReducedObjective {
 public:
  // Takes all four. Equality assertions, in this order: "origin length must match inner dim"
  // (origin length vs. inner dims), "basis rows must match inner dim" (basis rows vs. origin
  // length), "basis cols must match reduced dim" (basis columns vs. reduced dims).
  ReducedObjective(O inner, std::vector<double> origin, Matrix basis, Bounds bounds)
      : inner_(std::move(inner)),
        origin_(std::move(origin)),
        basis_(std::move(basis)),
        bounds_(std::move(bounds)) {
    ensure_eq(origin_.size(), inner_.bounds().dims, "origin length must match inner dim");
    ensure_eq(basis_.rows(), origin_.size(), "basis rows must match inner dim");
    ensure_eq(basis_.cols(), bounds_.dims, "basis cols must match reduced dim");
  }

  // The inner value at clip(origin + B z). A z of the wrong length panics with the
  // matrix-vector shape mismatch before the inner objective is called.
  double eval(std::span<const double> z) const {
    std::vector<double> x = matvec(basis_, z);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = origin_[i] + x[i];
    return inner_.eval(inner_.bounds().clip(x));
  }

  // The reduced box (dims = r), never the inner one.
  const Bounds& bounds() const { return bounds_; }

  const O& inner() const { return inner_; }
  const std::vector<double>& origin() const { return origin_; }
  const Matrix& basis() const { return basis_; }

 private:
  O inner_;
  std::vector<double> origin_;
  Matrix basis_;  // n x r; column j is the full-space direction of reduced coordinate j
  Bounds bounds_;
};

}  // namespace orvek::reduced
