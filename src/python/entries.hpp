// The call wrappers of the module's functions (fast call with keywords). Each is one entry:
// parse, check, copy, call one driver, convert; module.cpp registers them in its table.
#pragma once

#include "capi/ref.hpp"

namespace tamsel::python {

// entries_sa.cpp
PyObject* py_low_discrepancy_points(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

}  // namespace tamsel::python
