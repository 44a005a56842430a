// Module initialiser of tamsel._core. The module is created once per process, by the first
// interpreter that imports it; its body sets __version__, then adds the classes and then the
// functions in registration order, each name also appended to __all__, and last the panic
// exception's class.
#include "capi/ref.hpp"

#include <atomic>
#include <cstdint>

#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "classes_bias.hpp"
#include "classes_cluster.hpp"
#include "classes_history.hpp"
#include "classes_presets.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "py_objective.hpp"

namespace tamsel::python {
namespace {

constexpr char kVersion[] = TAMSEL_VERSION;  // from the VERSION file, through CMake

// Classes in registration order. Each numbered position is the class's place in the module;
// a class that belongs to another area is added at its place when that area lands.
struct ClassSlot {
  const char* name;
  PyTypeObject* (*type)();  // builds the type object on first use
};

const ClassSlot kClasses[] = {
    {"BasinBias", &basin_bias_type},                          // 1
    {"Boltzmann", &boltzmann_type},                           // 2
    {"Fast", &fast_type},                                     // 3
    {"Gsa", &gsa_type},                                       // 4
    {"EpochLine", &epoch_line_type},                          // 5
    {"History", &history_type},                               // 6
    {"Config", &cluster_config_type},                         // 7
    {"Ledger", &ledger_type},                                 // 8
    {"Bounds", &bounds_type},                                 // 9
    {"PyObjective", &objective_type},                         // 10
};

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// Functions in registration order, numbered as classes are. Records must outlive the module.
PyMethodDef kFunctions[] = {
    {"cluster_search", as_method(&py_cluster_search), kFastCall, doc::kClusterSearch},  // 1
    {"low_discrepancy_points", as_method(&py_low_discrepancy_points), kFastCall,
     doc::kLowDiscrepancyPoints},  // 2
    {"osa_acceptance_rate", as_method(&py_osa_acceptance_rate), kFastCall,
     doc::kOsaAcceptanceRate},  // 3
    {"pilot_draws_qmc", as_method(&py_pilot_draws_qmc), kFastCall, doc::kPilotDrawsQmc},  // 4
    {"run", as_method(&py_run), kFastCall, doc::kRun},  // 5
    {"run_hmc", as_method(&py_run_hmc), kFastCall, doc::kRunHmc},  // 6
    {"polish", as_method(&py_polish), kFastCall, doc::kPolish},  // 7
    {"qmc_polish", as_method(&py_qmc_polish), kFastCall, doc::kQmcPolish},  // 8
    {"qmc_polish_objective", as_method(&py_qmc_polish_objective), kFastCall,
     doc::kQmcPolishObjective},  // 9
    {"qmc_best1bin_scout", as_method(&py_qmc_best1bin_scout), kFastCall,
     doc::kQmcBest1binScout},  // 10
    {"qmc_best1bin_scout_objective", as_method(&py_qmc_best1bin_scout_objective), kFastCall,
     doc::kQmcBest1binScoutObjective},  // 11
    {"qmc_gsa_global_search", as_method(&py_qmc_gsa_global_search), kFastCall,
     doc::kQmcGsaGlobalSearch},  // 12
    {"qmc_gsa_global_search_objective", as_method(&py_qmc_gsa_global_search_objective), kFastCall,
     doc::kQmcGsaGlobalSearchObjective},  // 13
    {"qmc_trust_region_poll", as_method(&py_qmc_trust_region_poll), kFastCall,
     doc::kQmcTrustRegionPoll},  // 14
    {"qmc_trust_region_poll_objective", as_method(&py_qmc_trust_region_poll_objective), kFastCall,
     doc::kQmcTrustRegionPollObjective},  // 15
    {"shifted_qmc_polish", as_method(&py_shifted_qmc_polish), kFastCall,
     doc::kShiftedQmcPolish},  // 16
    {"additive_independence", as_method(&py_additive_independence), kFastCall,
     doc::kAdditiveIndependence},  // 17
    {"estimate_gle_omega0", as_method(&py_estimate_gle_omega0), kFastCall,
     doc::kEstimateGleOmega0},  // 18
    {"gle_langevin", as_method(&py_gle_langevin), kFastCall, doc::kGleLangevin},  // 19
    {"gle_langevin_objective", as_method(&py_gle_langevin_objective), kFastCall,
     doc::kGleLangevinObjective},  // 20
    {"gle_langevin_preconditioned", as_method(&py_gle_langevin_preconditioned), kFastCall,
     doc::kGleLangevinPreconditioned},  // 21
    {"gle_langevin_preconditioned_objective",
     as_method(&py_gle_langevin_preconditioned_objective), kFastCall,
     doc::kGleLangevinPreconditionedObjective},  // 22
    {"run_qmc", as_method(&py_run_qmc), kFastCall, doc::kRunQmc},  // 23
    {"dmc_population_optimize", as_method(&py_dmc_population_optimize), kFastCall,
     doc::kDmcPopulationOptimize},  // 24
    {"gpmd_optimize", as_method(&py_gpmd_optimize), kFastCall,
     doc::kGpmdOptimize},  // 25
    {"amsa_optimize", as_method(&py_amsa_optimize), kFastCall,
     doc::kAmsaOptimize},  // 26
    {"bfwt_optimize", as_method(&py_bfwt_optimize), kFastCall,
     doc::kBfwtOptimize},  // 27
    {"global_optimize", as_method(&py_global_optimize), kFastCall,
     doc::kGlobalOptimize},  // 28
    {"global_optimize_objective", as_method(&py_global_optimize_objective), kFastCall,
     doc::kGlobalOptimizeObjective},  // 29
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_core", doc::kModule, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter{-1};  // the importing interpreter; -1 until recorded
PyObject* g_module = nullptr;                 // kept for the life of the process

// Appends `name` to __all__ (created empty when missing), then sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);
  Ref all_key = checked_ref(PyUnicode_FromString("__all__"));
  PyObject* all = PyDict_GetItemWithError(dict, all_key.get());
  if (!all) {
    if (PyErr_Occurred()) throw_pending();
    Ref list = checked_ref(PyList_New(0));
    checked_rc(PyDict_SetItem(dict, all_key.get(), list.get()));
    all = list.get();
  }
  Ref key = checked_ref(PyUnicode_FromString(name));
  checked_rc(PyList_Append(all, key.get()));
  checked_rc(PyModule_AddObjectRef(module, name, value));
}

void run_body(PyObject* module) {
  Ref version = checked_ref(PyUnicode_FromString(kVersion));
  add(module, "__version__", version.get());
  for (const ClassSlot& c : kClasses) add(module, c.name, reinterpret_cast<PyObject*>(c.type()));
  Ref module_name = checked_ref(PyModule_GetNameObject(module));
  for (PyMethodDef& def : kFunctions) {
    Ref fn = checked_ref(PyCFunction_NewEx(&def, module, module_name.get()));
    add(module, def.ml_name, fn.get());
  }
  // Reachable by name so that callers can catch it (the package re-exports it); kept out of
  // __all__, which lists the registered classes and functions only.
  PyObject* panic = panic_exception_type();
  if (!panic) throw_pending();
  checked_rc(PyModule_AddObjectRef(module, "PanicException", panic));
}

Ref create_or_get_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw_pending();
  std::int64_t recorded = -1;
  if (!g_interpreter.compare_exchange_strong(recorded, id) && recorded != id)
    raise(PyExc_ImportError, "tamsel._core does not support sub-interpreters");
  if (g_module) return Ref::borrow(g_module);
  watch_interpreter_exit();
  Ref module = checked_ref(PyModule_Create(&g_module_def));
  run_body(module.get());  // on failure the half-built module is released with `module`
  g_module = Ref(module).release();
  return module;
}

}  // namespace
}  // namespace tamsel::python

PyMODINIT_FUNC PyInit__core() {
  return tamsel::python::guarded([] { return tamsel::python::create_or_get_module(); });
}
