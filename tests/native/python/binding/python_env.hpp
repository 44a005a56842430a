// The embedded interpreter of the binding tests and helpers to run Python source in it. The
// interpreter starts once, before the first test, on the main thread, which keeps its lock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "capi/ref.hpp"

namespace binding_test {

// Runs `source` in a fresh namespace that has numpy as np and the panic class as Panic; returns
// the namespace (the test fails when the source raises).
tamsel::python::Ref run(const std::string& source);

// A borrowed entry of a namespace returned by run().
PyObject* item(const tamsel::python::Ref& ns, const char* name);

// repr(obj) as a std::string.
std::string repr(PyObject* obj);

// Evaluates one Python expression in `ns`; a new reference, null (with the error printed) when it
// raises.
tamsel::python::Ref eval(const tamsel::python::Ref& ns, const std::string& expression);

}  // namespace binding_test
