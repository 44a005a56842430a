// Module initialiser of tamsel._core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_core", "Module initializer for tamsel._core.", 0, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

int add(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  PyObject* key = PyUnicode_FromString(name);
  if (!key) return -1;
  int rc = PyList_Append(all, key);
  Py_DECREF(key);
  if (rc == 0) rc = PyModule_AddObjectRef(module, name, value);
  return rc;
}

}  // namespace

PyMODINIT_FUNC PyInit__core() {
  PyObject* module = PyModule_Create(&g_module_def);
  if (!module) return nullptr;
  PyObject* all = PyList_New(0);
  PyObject* version = PyUnicode_FromString("0.9.0");
  bool ok = all && version && PyModule_AddObjectRef(module, "__all__", all) == 0 &&
            add(module, all, "__version__", version) == 0;
  Py_XDECREF(all);
  Py_XDECREF(version);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
