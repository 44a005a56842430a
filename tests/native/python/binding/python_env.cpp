#include "python_env.hpp"

#include "capi/guard.hpp"

namespace binding_test {

using tamsel::python::Ref;

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    ASSERT_TRUE(Ref::steal(PyImport_ImportModule("numpy"))) << "numpy must be importable";
  }
};

[[maybe_unused]] ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace

Ref run(const std::string& source) {
  Ref ns = Ref::steal(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(ns.get(), "Panic", tamsel::python::panic_exception_type());
  Ref result = Ref::steal(
      PyRun_String(("import numpy as np\n" + source).c_str(), Py_file_input, ns.get(), ns.get()));
  if (!result) PyErr_Print();
  EXPECT_TRUE(result);
  return ns;
}

PyObject* item(const Ref& ns, const char* name) { return PyDict_GetItemString(ns.get(), name); }

std::string repr(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Repr(obj));
  if (!text) {
    PyErr_Print();
    return "<repr failed>";
  }
  return PyUnicode_AsUTF8(text.get());
}

Ref eval(const Ref& ns, const std::string& expression) {
  Ref result = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, ns.get(), ns.get()));
  if (!result) PyErr_Print();
  return result;
}

}  // namespace binding_test
