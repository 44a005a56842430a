// The box step every entry over `low` and `high` shares: copy both arrays, check them, build the
// box. Entries then wrap their callables over it:
//
//   CallableObjective f(obj_fn, read_box(low, high, BoxRule::kFinite));
//   CallablePyGradient g(grad_fn, f.bounds().dims);
#pragma once

#include <utility>
#include <vector>

#include "bounds.hpp"
#include "capi/numpy_io.hpp"
#include "validate.hpp"

namespace tamsel::python {

// How an entry checks its box, first failure raised as ValueError.
enum class BoxRule {
  kSameLength,  // validate_same_length only (the drivers judge order and finiteness)
  kShape,       // validate_box_shape: equal lengths, at least one dimension
  kDesign,      // validate_design_box: kShape, then no low[i] > high[i]
  kFinite,      // validate_box_bounds: kShape, then finite bounds with low[i] < high[i]
};

// Copies low, then high (TypeError "The given array is not contiguous" for either), checks them
// by `rule` and returns the box with `slack`. The call's memory is charged to len(low) from here
// on (orvek::note_memory), so that a copy that cannot be made names it.
orvek::Bounds read_box(const ArrayArg& low, const ArrayArg& high, BoxRule rule,
                       double slack = kEntrySlack);

// The box and a point of its dimension (the polish's x0, the poll's center): copies low, high
// and the point in that order, then "low, high, and <point> must have the same length" unless
// all three agree, then `rule` (which then adds nothing for kSameLength).
std::pair<orvek::Bounds, std::vector<double>> read_box_and_point(const ArrayArg& low,
                                                                 const ArrayArg& high,
                                                                 const ArrayArg& point,
                                                                 BoxRule rule);

}  // namespace tamsel::python
