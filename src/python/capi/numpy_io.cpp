#include "capi/numpy_io.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>

#include "base/check.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"

namespace tamsel::python {
namespace {

// The API table is per translation unit (no unique symbol), so only this file may use NumPy.
void ensure_numpy() {
  if (PyArray_API == nullptr && _import_array() < 0) throw_pending();
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

bool f64_vector(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = as_array(obj);
  return PyArray_NDIM(a) == 1 && PyArray_EquivTypenums(PyArray_TYPE(a), NPY_DOUBLE) &&
         PyArray_ISNOTSWAPPED(a);
}

bool contiguous(PyObject* obj) {
  return PyArray_CHKFLAGS(as_array(obj), NPY_ARRAY_C_CONTIGUOUS) ||
         PyArray_CHKFLAGS(as_array(obj), NPY_ARRAY_F_CONTIGUOUS);
}

std::vector<double> contents(PyObject* obj, std::size_t max_len) {
  PyArrayObject* a = as_array(obj);
  const auto len = static_cast<std::size_t>(PyArray_DIM(a, 0));
  std::vector<double> out(len < max_len ? len : max_len);
  // Contiguous in one dimension: adjacent 8-byte elements (alignment is not assumed).
  if (!out.empty()) std::memcpy(out.data(), PyArray_DATA(a), out.size() * sizeof(double));
  return out;
}

// A new float64 array of ours. NumPy's own failure to allocate it (whose text differs between its
// releases) is reported as an allocation failure of ours, so that the call names what drives its
// memory.
Ref new_array(int nd, npy_intp* dims) {
  PyObject* a = PyArray_SimpleNew(nd, dims, NPY_DOUBLE);
  if (a == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  return checked_ref(a);
}

}  // namespace

bool is_f64_vector(PyObject* obj) {
  ensure_numpy();
  return f64_vector(obj);
}

Ref to_array(PyObject* obj) {
  ensure_numpy();
  if (!f64_vector(obj)) raise_cannot_convert(obj, kArrayTypeName);
  return Ref::borrow(obj);
}

std::vector<double> copy_f64(const ArrayArg& array) {
  ensure_numpy();
  if (!f64_vector(array.get()))
    convert_argument(array.name(), array.get(), [](PyObject* o) { return to_array(o); });
  if (!contiguous(array.get())) raise_type_error("The given array is not contiguous");
  return contents(array.get(), std::numeric_limits<std::size_t>::max());
}

std::size_t length(const ArrayArg& array) {
  ensure_numpy();
  if (!f64_vector(array.get())) return 0;
  return static_cast<std::size_t>(PyArray_DIM(as_array(array.get()), 0));
}

bool is_contiguous(const ArrayArg& array) {
  ensure_numpy();
  return contiguous(array.get());
}

std::optional<std::vector<double>> returned_f64_vector(PyObject* obj, std::size_t max_len) {
  ensure_numpy();
  if (!f64_vector(obj)) return std::nullopt;
  if (!contiguous(obj)) orvek::panic("contiguous");
  return contents(obj, max_len);
}

Ref new_f64_array(std::span<const double> x) {
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(x.size())};
  Ref a = new_array(1, dims);
  if (!x.empty()) std::memcpy(PyArray_DATA(as_array(a.get())), x.data(), x.size() * sizeof(double));
  return a;
}

Ref new_f64_matrix(const orvek::Matrix& m) {
  ensure_numpy();
  orvek::ensure(m.data().size() == m.rows() * m.cols(), "tamsel: build walker batch array");
  npy_intp dims[2] = {static_cast<npy_intp>(m.rows()), static_cast<npy_intp>(m.cols())};
  Ref a = new_array(2, dims);
  if (!m.data().empty())
    std::memcpy(PyArray_DATA(as_array(a.get())), m.data().data(), m.data().size() * sizeof(double));
  return a;
}

}  // namespace tamsel::python
