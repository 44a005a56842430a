// The objective core's two Python classes: Bounds (a Python view of a box, built from NumPy
// arrays) and PyObjective (the native objective handle: a Python callable with its box and an
// optional gradient callable). Built into the extension module only, since it uses Python.
//
// PyObjective's native eval and grad follow the opposite policy of the callable adapters: a
// failing callable ends the whole module call with a panic instead of answering +inf or zeros.
// An instance is bound to the thread that created it: using it on another thread panics, and
// releasing it there leaks its native part and reports a RuntimeError to the unraisable hook.
#pragma once

#include "capi/ref.hpp"

#include <span>
#include <vector>

#include "bounds.hpp"
#include "capi/native_class.hpp"
#include "gradient.hpp"
#include "objective.hpp"

namespace tamsel::python {

struct PyBounds {
  orvek::Bounds bounds;  // never changed after construction
};

class PyObjective {
 public:
  // `grad_fn` may be null (no gradient).
  PyObjective(Ref fn, orvek::Bounds bounds, Ref grad_fn);

  // Calls fn_ on a new float64 array copy of x. Panics "PyObjective callable raised: <exception>"
  // when it raises and "PyObjective callable returned non-float" when the result does not
  // convert; NaN and infinities are returned as they are.
  double eval(std::span<const double> x) const;

  // Panics, before any Python call, when there is no grad_fn. Otherwise calls grad_fn on a new
  // float64 array copy of x; panics "PyObjective grad callable raised" when it raises, "grad
  // callable must return array-like of f64" unless it returns a one-dimensional float64 array,
  // "contiguous" when that array is not contiguous; else a copy of the array (its own length).
  std::vector<double> grad(std::span<const double> x) const;

  const orvek::Bounds& bounds() const { return bounds_; }
  bool has_grad() const { return static_cast<bool>(grad_fn_); }
  PyObject* fn() const { return fn_.get(); }
  PyObject* grad_fn() const { return grad_fn_.get(); }

  // Panics (an equality assertion of the two thread identities) unless the calling thread is the
  // one that created the handle.
  void check_thread() const;
  bool on_owner_thread() const;

  // For the garbage collector, on the owner thread only: drops the callables.
  void clear() noexcept;

 private:
  Ref fn_;
  orvek::Bounds bounds_;
  Ref grad_fn_;
  unsigned long thread_;  // the interpreter's identifier of the creating thread
};

static_assert(orvek::Objective<PyObjective>);
static_assert(orvek::Gradient<PyObjective>);

PyTypeObject* bounds_type();
PyTypeObject* objective_type();

// The handle kind of the `_objective` entries: checks the thread, then holds a shared borrow of
// the instance (and a reference to it) for the length of the call.
class HandleBorrow {
 public:
  explicit HandleBorrow(PyObject* obj);  // obj must be a PyObjective instance
  HandleBorrow(HandleBorrow&& other) noexcept;
  HandleBorrow(const HandleBorrow&) = delete;
  HandleBorrow& operator=(const HandleBorrow&) = delete;
  HandleBorrow& operator=(HandleBorrow&&) = delete;
  ~HandleBorrow();

  const PyObjective& get() const;

 private:
  Ref obj_;
};

// For Args::convert: TypeError "'<type>' object cannot be converted to 'PyObjective'" unless obj
// is a PyObjective; the thread panic on a foreign thread.
HandleBorrow to_handle(PyObject* obj);

}  // namespace tamsel::python
