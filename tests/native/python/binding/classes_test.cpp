// The native side of the classes: preset extraction, History built from a run record, the
// PyObjective handle as a driver sees it, and the borrow flag.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/check.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "classes_history.hpp"
#include "classes_presets.hpp"
#include "py_objective.hpp"
#include "python_env.hpp"
#include "results.hpp"

namespace py = tamsel::python;
using binding_test::eval;
using binding_test::item;
using binding_test::repr;
using binding_test::run;
using py::Ref;

namespace {

// The type and text of the Python error a body raises (as PyErrorSet), which is cleared.
std::string python_error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (py::PyErrorSet& e) {
    Ref text = Ref::steal(PyObject_Str(e.exception()));
    return std::string(py::type_name(e.exception())) + ": " + PyUnicode_AsUTF8(text.get());
  }
  return "no error";
}

std::string panic_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const orvek::Panic& p) {
    return p.message();
  }
  return "no panic";
}

Ref instance_of(PyTypeObject* type, const char* args_expression, const Ref& ns) {
  Ref args = eval(ns, args_expression);
  return Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), nullptr));
}

// --- presets --------------------------------------------------------------------------------

TEST(Preset, CopiesTheInstanceThatMatches) {
  Ref ns = run("");
  Ref fast = instance_of(py::fast_type(), "(3.0, 0.25)", ns);
  py::Preset preset = py::to_preset(fast.get());
  ASSERT_TRUE(std::holds_alternative<py::PyFast>(preset));
  EXPECT_EQ(std::get<py::PyFast>(preset).t_init, 3.0);
  EXPECT_EQ(std::get<py::PyFast>(preset).gamma, 0.25);
  Ref gsa = instance_of(py::gsa_type(), "()", ns);
  EXPECT_EQ(std::get<py::PyGsa>(py::to_preset(gsa.get())).q_v, 2.62);
  Ref boltzmann = instance_of(py::boltzmann_type(), "(0.5,)", ns);
  EXPECT_EQ(std::get<py::PyBoltzmann>(py::to_preset(boltzmann.get())).sigma, 0.5);
}

TEST(Preset, RefusalListsEveryAlternative) {
  Ref three = Ref::steal(PyLong_FromLong(3));
  EXPECT_EQ(python_error_of([&] {
              py::convert_argument("preset", three.get(), py::to_preset);
            }),
            "TypeError: argument 'preset': failed to extract enum Preset ('Boltzmann | Fast | Gsa')\n"
            "- variant Boltzmann (Boltzmann): TypeError: failed to extract field Preset::Boltzmann.0, "
            "caused by TypeError: 'int' object cannot be converted to 'Boltzmann'\n"
            "- variant Fast (Fast): TypeError: failed to extract field Preset::Fast.0, caused by "
            "TypeError: 'int' object cannot be converted to 'Fast'\n"
            "- variant Gsa (Gsa): TypeError: failed to extract field Preset::Gsa.0, caused by "
            "TypeError: 'int' object cannot be converted to 'Gsa'");
}

// --- History --------------------------------------------------------------------------------

tamsel::history::History two_epochs() {
  tamsel::history::History h;
  h.epochs.push_back({0, 2.0, 3, 7, 1.5});
  h.epochs.push_back({1, 1.0, 4, 6, 0.25});
  h.best_pos = {0.5, -1.0, 2.0};
  h.best_val = 0.25;
  return h;
}

TEST(History, AttributesAreNewObjectsOnEveryRead) {
  Ref ns = run("");
  Ref history = py::py_history(two_epochs());
  PyDict_SetItemString(ns.get(), "h", history.get());
  EXPECT_EQ(repr(eval(ns, "(h.best_val, h.total_accepted, h.total_rejected)").get()), "(0.25, 7, 13)");
  EXPECT_EQ(repr(eval(ns, "h.best_pos").get()), "[0.5, -1.0, 2.0]");
  EXPECT_EQ(repr(eval(ns, "[(e.epoch, e.temp, e.accepted, e.rejected, e.best_val) for e in h.epochs]").get()),
            "[(0, 2.0, 3, 7, 1.5), (1, 1.0, 4, 6, 0.25)]");
  EXPECT_EQ(repr(eval(ns, "(h.epochs is h.epochs, h.epochs[0] is h.epochs[0], h.best_pos is h.best_pos)").get()),
            "(False, False, False)");
  EXPECT_EQ(repr(eval(ns, "h.epochs[-1].best_val == h.best_val").get()), "True");
  eval(ns, "h.epochs.clear()");
  eval(ns, "h.best_pos.append(9)");
  EXPECT_EQ(repr(eval(ns, "(len(h.epochs), len(h.best_pos))").get()), "(2, 3)");
  EXPECT_EQ(repr(eval(ns, "type(h).__name__, type(h.epochs[0]).__name__").get()), "('History', 'EpochLine')");
}

TEST(History, ZeroEpochsAndReadOnlyAttributes) {
  Ref ns = run("");
  tamsel::history::History empty;
  empty.best_pos = {1.0};
  empty.best_val = 4.0;
  Ref history = py::py_history(std::move(empty));
  PyDict_SetItemString(ns.get(), "h", history.get());
  EXPECT_EQ(repr(eval(ns, "(h.epochs, h.total_accepted, h.total_rejected, h.best_pos, h.best_val)").get()),
            "([], 0, 0, [1.0], 4.0)");
  EXPECT_EQ(PyObject_SetAttrString(history.get(), "best_val", Py_None), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
  PyErr_Clear();
}

TEST(History, TotalsWrapInUnsigned64BitArithmetic) {
  tamsel::history::History h;
  h.epochs.push_back({0, 1.0, ~std::uint64_t{0}, 0, 0.0});
  h.epochs.push_back({1, 1.0, 2, 0, 0.0});
  Ref ns = run("");
  PyDict_SetItemString(ns.get(), "h", py::py_history(std::move(h)).get());
  EXPECT_EQ(repr(eval(ns, "h.total_accepted").get()), "1");
}

// --- PyObjective as the drivers see it --------------------------------------------------------

orvek::Bounds unit_box(std::size_t dims) {
  return orvek::Bounds(std::vector<double>(dims, 0.0), std::vector<double>(dims, 1.0), 1e-6);
}

using py::PyObjective;

TEST(PyObjectiveNative, EvaluatesThroughTheCallable) {
  Ref ns = run("def f(x):\n    return float(x.sum())\n");
  PyObjective handle(Ref::borrow(item(ns, "f")), unit_box(2), Ref());
  EXPECT_EQ(handle.eval(std::vector<double>{0.25, 0.5}), 0.75);
  orvek::Matrix xs(2, 2, 1.0);
  EXPECT_EQ(orvek::eval_batch(handle, xs), (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(orvek::dims_of(handle), 2u);
}

TEST(PyObjectiveNative, FailuresPanicAndConsumeTheException) {
  Ref ns = run(
      "def raises(x):\n    raise ValueError('boom')\n"
      "def text(x):\n    return 'no'\n"
      "def grad_list(x):\n    return [1.0, 2.0]\n"
      "def grad_strided(x):\n    return np.ones(4)[::2]\n"
      "def grad_long(x):\n    return np.ones(3)\n"
      "def nan(x):\n    return float('nan')\n");
  const std::vector<double> x{0.5, 0.5};
  auto with = [&](const char* fn, const char* grad_fn) {
    return PyObjective(Ref::borrow(item(ns, fn)), unit_box(2), grad_fn ? Ref::borrow(item(ns, grad_fn)) : Ref());
  };
  EXPECT_EQ(panic_of([&] { with("raises", nullptr).eval(x); }), "PyObjective callable raised: ValueError: boom");
  EXPECT_EQ(panic_of([&] { with("text", nullptr).eval(x); }), "PyObjective callable returned non-float");
  EXPECT_EQ(panic_of([&] { with("nan", nullptr).grad(x); }),
            "this PyObjective has no native gradient (constructed without grad_fn); use "
            "FiniteDiffGradient, or supply a gradient at construction");
  EXPECT_EQ(panic_of([&] { with("nan", "raises").grad(x); }), "PyObjective grad callable raised");
  EXPECT_EQ(panic_of([&] { with("nan", "grad_list").grad(x); }), "grad callable must return array-like of f64");
  EXPECT_EQ(panic_of([&] { with("nan", "grad_strided").grad(x); }), "contiguous");
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_TRUE(std::isnan(with("nan", nullptr).eval(x)));
  EXPECT_EQ(with("nan", "grad_long").grad(x), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(PyObjectiveNative, HandleKindChecksTypeAndThread) {
  Ref ns = run("");
  PyDict_SetItemString(ns.get(), "Bounds", reinterpret_cast<PyObject*>(py::bounds_type()));
  PyDict_SetItemString(ns.get(), "PyObjective", reinterpret_cast<PyObject*>(py::objective_type()));
  Ref handle = eval(ns, "PyObjective(lambda x: 1.5, Bounds(np.zeros(2), np.ones(2)))");
  PyDict_SetItemString(ns.get(), "handle", handle.get());
  EXPECT_EQ(python_error_of([&] { py::convert_argument("objective", Py_None, py::to_handle); }),
            "TypeError: argument 'objective': 'NoneType' object cannot be converted to 'PyObjective'");
  {
    py::HandleBorrow borrow = py::to_handle(item(ns, "handle"));
    EXPECT_EQ(borrow.get().eval(std::vector<double>{0.0, 0.0}), 1.5);
    EXPECT_EQ(borrow.get().bounds().dims, 2u);
  }
  std::string message;
  std::thread other([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    message = panic_of([&] { py::to_handle(item(ns, "handle")); });
    PyGILState_Release(state);
  });
  Py_BEGIN_ALLOW_THREADS
  other.join();
  Py_END_ALLOW_THREADS
  EXPECT_EQ(message.substr(0, message.find('\n')),
            "orvek_core::py_objective::PyObjective is unsendable, but sent to another thread");
}

// --- the borrow flag ------------------------------------------------------------------------

TEST(BorrowFlag, WritersExcludeEveryone) {
  py::BorrowFlag flag;
  {
    py::SharedBorrow a(flag);
    py::SharedBorrow b(flag);
    EXPECT_EQ(python_error_of([&] { py::ExclusiveBorrow w(flag); }), "RuntimeError: Already borrowed");
  }
  {
    py::ExclusiveBorrow w(flag);
    EXPECT_EQ(python_error_of([&] { py::SharedBorrow r(flag); }), "RuntimeError: Already mutably borrowed");
    EXPECT_EQ(python_error_of([&] { py::ExclusiveBorrow w2(flag); }), "RuntimeError: Already borrowed");
  }
  py::ExclusiveBorrow again(flag);  // everything was released
}

}  // namespace
