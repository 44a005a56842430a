// Owned references to Python objects. Entries and adapters hold every reference they take in a
// Ref, so each one is released on every exit path, panics and Python errors included. Copies
// take a new reference; every Ref is created, copied and destroyed with the interpreter lock held,
// but for one case: a finalizing interpreter ends a daemon thread that asks for the lock back by
// unwinding its stack (pthread_exit), and the destructors on that path run without the lock. They
// then leave the interpreter alone: the objects leak, as the rest of the dying thread's do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace tamsel::python {

namespace detail {
// Set by an exit function the module registers with the interpreter (watch_interpreter_exit in
// capi/guard.hpp), so before the interpreter starts to finalize: until then no thread is ended
// inside our frames, and the check below costs one load.
inline std::atomic<bool> g_interpreter_exiting{false};
// The thread that ran that exit function: the one that goes on to finalize the interpreter.
inline std::atomic<unsigned long> g_exiting_thread{0};

inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}
}  // namespace detail

// Whether this thread holds the interpreter lock, for a destructor that may run without it. Once
// the interpreter finalizes, only the thread finalizing it holds the lock, and the thread-state
// records a lock check reads may already be gone (a check there answers yes), so the others are
// told no without asking.
inline bool holds_interpreter() noexcept {
  if (!detail::g_interpreter_exiting.load(std::memory_order_relaxed)) return true;
  if (PyThread_get_thread_ident() == detail::g_exiting_thread.load()) return true;
  if (detail::interpreter_finalizing()) return false;
  return PyGILState_Check() != 0;
}

class Ref {
 public:
  Ref() noexcept = default;
  ~Ref() {
    if (obj_ && holds_interpreter()) Py_DECREF(obj_);
  }

  // Takes over a new reference (the result of most C API calls); null stays null.
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tamsel::python

namespace tamsel::python {

// Calls `callable(arg)` through the vectorcall protocol: a new reference, or null with the
// exception set. The slot before the argument lets a bound method prepend self without copying.
inline PyObject* call_one(PyObject* callable, PyObject* arg) {
  PyObject* slots[2] = {nullptr, arg};
  return PyObject_Vectorcall(callable, slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Holds the interpreter lock for a scope, re-entrantly: in this module the caller already holds
// it, so this only nests, but an adapter stays correct wherever a driver calls it from.
class Attach {
 public:
  Attach() noexcept : state_(PyGILState_Ensure()) {}
  // Without the lock (a thread ended at finalization, see above) there is nothing to give back,
  // and releasing a thread state that is not current would abort the process.
  ~Attach() {
    if (holds_interpreter()) PyGILState_Release(state_);
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace tamsel::python
