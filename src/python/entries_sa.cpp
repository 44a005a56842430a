// Entries of the SA family and its building blocks.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "bounds.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/numpy_io.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "pointset.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

// A design of rows x cols doubles that cannot even be addressed is an allocation failure
// (MemoryError), never a wrapped size.
void require_addressable(std::uint64_t rows, std::size_t cols) {
  constexpr std::uint64_t kMaxDoubles = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double);
  if (cols != 0 && rows > kMaxDoubles / cols) throw std::bad_alloc();
}

}  // namespace

PyObject* py_low_discrepancy_points(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("low_discrepancy_points", doc::kLowDiscrepancyPoints);
    Args a(sig, args, nargs, kwnames);
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t n = a.u64("n");
    const std::uint64_t skip = a.u64_or("skip", 1);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    validate_design_box(lo, hi);
    orvek::Bounds box(std::move(lo), std::move(hi), 0.0);
    require_addressable(n, box.dims);
    return py_rows(orvek::pointset::low_discrepancy_points(box, n, skip));
  });
}

}  // namespace tamsel::python
