// NumPy at the boundary: the array argument kind, copies of arrays into native vectors, and new
// float64 arrays out. numpy_io.cpp is the only file that uses NumPy's C API; the API is imported
// on first use.
#pragma once

#include "capi/ref.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::python {

// The target named in the array kind's conversion message.
inline constexpr std::string_view kArrayTypeName = "numpy.ndarray[float64, ndim=1]";

// An argument of the array kind: a NumPy array (or an instance of a subclass) with exactly one
// dimension and dtype float64 in native byte order. Holds a strong reference for the call; the
// array is read once, by copy_f64.
class ArrayArg {
 public:
  ArrayArg(Ref array, std::string_view name) : array_(std::move(array)), name_(name) {}
  PyObject* get() const { return array_.get(); }
  std::string_view name() const { return name_; }

 private:
  Ref array_;
  std::string_view name_;  // the parameter's name, owned by its (static) Signature
};

// True for a one-dimensional float64 NumPy array in native byte order (subclasses included).
bool is_f64_vector(PyObject* obj);

// The array kind's conversion: a new reference to `obj`, or TypeError
// "'<type>' object cannot be converted to 'numpy.ndarray[float64, ndim=1]'".
Ref to_array(PyObject* obj);

// The copy step of an entry: TypeError "The given array is not contiguous" unless the array is C-
// or Fortran-contiguous; otherwise its elements in index order. The kind is checked again (code
// run since the conversion may have changed the array's shape or dtype in place).
std::vector<double> copy_f64(const ArrayArg& array);

// The array's length as it is now, without copying it (0 when it is no longer of the kind, which
// copy_f64 then refuses): for accounting the copy before it is made.
std::size_t length(const ArrayArg& array);

// True when the array carries NumPy's C- or Fortran-contiguous flag; for callers that report a
// non-contiguous argument with an error of their own before copy_f64.
bool is_contiguous(const ArrayArg& array);

// For arrays returned by user callables: nullopt when `obj` is not a one-dimensional float64
// array; a panic "contiguous" when it is one but not contiguous; otherwise a copy of its first
// min(length, max_len) elements.
std::optional<std::vector<double>> returned_f64_vector(
    PyObject* obj, std::size_t max_len = std::numeric_limits<std::size_t>::max());

// A new writable one-dimensional float64 array holding a copy of x.
Ref new_f64_array(std::span<const double> x);

// A new C-ordered two-dimensional float64 array of shape (rows, cols) holding a copy of m.
Ref new_f64_matrix(const orvek::Matrix& m);

}  // namespace tamsel::python
