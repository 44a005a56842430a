// The call wrappers of the module's functions (fast call with keywords). Each is one entry:
// parse, check, copy, call one driver, convert, all inside guarded():
//
//   PyObject* py_f(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     return guarded([&] {
//       static const Signature sig("f", doc::kF);   // parameters read from the docstring
//       Args a(sig, args, nargs, kwnames);
//       PyObject* obj_fn = a.object("obj_fn");      // convert, in declaration order
//       ArrayArg low = a.array("low"), high = a.array("high");
//       methods::f::Options o;                      // the method's options and defaults
//       o.budget = a.u64("budget");
//       o.seed = a.u64_or("seed", o.seed);
//       CallableObjective f(obj_fn, read_box(low, high, BoxRule::kFinite));  // copy, check
//       require_valid(methods::f::option_error(o));                           // the method's checks
//       return result_dict(methods::f::run(f, o));  // one driver; results.* owns every layout
//     });
//   }
//
// To add a function: declare its wrapper here (grouped by entries_<area>.cpp), write its
// docstring (signature line first) in docstrings.hpp, and put its PyMethodDef at its numbered
// place in module.cpp's kFunctions. A class is added the same way at its place in kClasses.
#pragma once

#include "capi/ref.hpp"

namespace tamsel::python {

// entries_cluster.cpp
PyObject* py_cluster_search(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// entries_sa.cpp
PyObject* py_low_discrepancy_points(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* py_run(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_run_qmc(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_run_hmc(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_osa_acceptance_rate(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// entries_polish.cpp
PyObject* py_polish(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
PyObject* py_qmc_polish(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* py_qmc_polish_objective(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* py_qmc_best1bin_scout(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* py_qmc_best1bin_scout_objective(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* py_qmc_gsa_global_search(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* py_qmc_gsa_global_search_objective(PyObject* module, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_qmc_trust_region_poll(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* py_qmc_trust_region_poll_objective(PyObject* module, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_shifted_qmc_polish(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
// entries_tempered.cpp
PyObject* py_additive_independence(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* py_estimate_gle_omega0(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* py_gle_langevin(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* py_gle_langevin_objective(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* py_gle_langevin_preconditioned(PyObject* module, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_gle_langevin_preconditioned_objective(PyObject* module, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames);
// entries_descent.cpp
PyObject* py_dmc_population_optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* py_gpmd_optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* py_amsa_optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* py_bfwt_optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
// entries_portfolio.cpp
PyObject* py_pilot_draws_qmc(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* py_global_optimize(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* py_global_optimize_objective(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);

}  // namespace tamsel::python
