#include "classes_cluster.hpp"

#include <cstdint>
#include <string>

#include "base/numfmt.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "docstrings.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

using methods::cluster_hopping::Ledger;
using methods::cluster_hopping::config::Config;
using MoveKind = methods::cluster_hopping::moves::MoveLibrary::Kind;

// ---- Config -----------------------------------------------------------------------------------

struct Factory {
  const char* qualname;
  const char* doc;
  Config (*make)(std::uint64_t);
  bool from_recommended;
};

constexpr Factory kRecommended{"Config.recommended", doc::kConfigRecommended, &Config::recommended, true};
constexpr Factory kDerived{"Config.derived", doc::kConfigDerived, &Config::derived, true};
constexpr Factory kForCluster{"Config.for_cluster", doc::kConfigForCluster, &Config::for_cluster, false};

template <const Factory& F>
PyObject* config_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig(F.qualname, F.doc);
    Args a(sig, args, nargs, kwnames);
    const std::uint64_t n = a.u64("n");
    validate_cluster_points(n);
    // A configuration that no cluster state could match is refused before its sizes wrap.
    orvek::ensure_memory("n", n, cluster_state_bytes(n));
    return new_instance(cluster_config_type(), PyClusterConfig{F.make(n), F.from_recommended});
  });
}

template <bool Config::*Flag>
PyObject* get_config_flag(PyObject* self, void*) {
  return read_instance<PyClusterConfig>(self, [](const PyClusterConfig& c) { return py_bool(c.config.*Flag); });
}

PyObject* get_n_points(PyObject* self, void*) {
  return read_instance<PyClusterConfig>(self, [](const PyClusterConfig& c) { return py_int(c.config.n_points); });
}

PyObject* get_burst_moves(PyObject* self, void*) {
  return read_instance<PyClusterConfig>(
      self, [](const PyClusterConfig& c) { return py_bool(c.config.moves.kind() == MoveKind::Burst); });
}

PyObject* get_bayes_threshold(PyObject* self, void*) {
  return read_instance<PyClusterConfig>(self,
                               [](const PyClusterConfig& c) { return py_float(c.config.bayes_threshold); });
}

// The call form that makes an equal object.
PyObject* config_repr(PyObject* self) {
  return read_instance<PyClusterConfig>(self, [](const PyClusterConfig& c) {
    const char* prefix = c.config.cost_screen && c.config.budget_window ? "Config.derived("
                         : c.from_recommended                             ? "Config.recommended("
                                                                          : "Config.for_cluster(";
    return py_str(prefix + std::to_string(c.config.n_points) + ")");
  });
}

constexpr int kStaticCall = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kConfigMethods[] = {
    {"recommended", as_method(&config_factory<kRecommended>), kStaticCall, doc::kConfigRecommended},
    {"derived", as_method(&config_factory<kDerived>), kStaticCall, doc::kConfigDerived},
    {"for_cluster", as_method(&config_factory<kForCluster>), kStaticCall, doc::kConfigForCluster},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kConfigGetSet[] = {
    {"n_points", &get_n_points, nullptr, doc::kConfigNPoints, nullptr},
    {"burst_moves", &get_burst_moves, nullptr, doc::kConfigBurstMoves, nullptr},
    {"allocate_moves", &get_config_flag<&Config::allocate_moves>, nullptr, doc::kConfigAllocateMoves, nullptr},
    {"depth_reward", &get_config_flag<&Config::depth_reward>, nullptr, doc::kConfigDepthReward, nullptr},
    {"tabu_on_stall", &get_config_flag<&Config::tabu_on_stall>, nullptr, doc::kConfigTabuOnStall, nullptr},
    {"bayes_threshold", &get_bayes_threshold, nullptr, doc::kConfigBayesThreshold, nullptr},
    {"budget_window", &get_config_flag<&Config::budget_window>, nullptr, doc::kConfigBudgetWindow, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kConfigSlots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kConfig)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<PyClusterConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
    {Py_tp_methods, kConfigMethods},
    {Py_tp_getset, kConfigGetSet},
    {0, nullptr},
};

PyType_Spec kConfigSpec = {"builtins.Config", static_cast<int>(sizeof(Instance<PyClusterConfig>)), 0,
                           static_cast<unsigned int>(kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION),
                           kConfigSlots};

// ---- Ledger -----------------------------------------------------------------------------------

PyObject* ledger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature sig("Ledger.__new__", doc::kLedger);
    Args a(sig, args, kwargs);
    const std::uint64_t budget = a.u64("budget");
    return new_instance(type, PyLedger{Ledger(budget)});
  });
}

PyObject* get_budget(PyObject* self, void*) {
  return read_instance<PyLedger>(self, [](const PyLedger& l) { return py_int(l.ledger.budget); });
}
PyObject* get_spent(PyObject* self, void*) {
  return read_instance<PyLedger>(self, [](const PyLedger& l) { return py_int(l.ledger.spent); });
}
PyObject* get_remaining(PyObject* self, void*) {
  return read_instance<PyLedger>(self, [](const PyLedger& l) { return py_int(l.ledger.remaining()); });
}
PyObject* get_best(PyObject* self, void*) {
  return read_instance<PyLedger>(self, [](const PyLedger& l) { return py_float(l.ledger.best); });
}

PyObject* ledger_repr(PyObject* self) {
  return read_instance<PyLedger>(self, [](const PyLedger& l) {
    return py_str("Ledger(budget=" + std::to_string(l.ledger.budget) + ", spent=" +
                  std::to_string(l.ledger.spent) + ", best=" + orvek::format_repr(l.ledger.best) + ")");
  });
}

PyGetSetDef kLedgerGetSet[] = {
    {"budget", &get_budget, nullptr, doc::kLedgerBudget, nullptr},
    {"spent", &get_spent, nullptr, doc::kLedgerSpent, nullptr},
    {"remaining", &get_remaining, nullptr, doc::kLedgerRemaining, nullptr},
    {"best", &get_best, nullptr, doc::kLedgerBest, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kLedgerSlots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kLedger)},
    {Py_tp_new, reinterpret_cast<void*>(&ledger_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<PyLedger>)},
    {Py_tp_repr, reinterpret_cast<void*>(&ledger_repr)},
    {Py_tp_getset, kLedgerGetSet},
    {0, nullptr},
};

PyType_Spec kLedgerSpec = {"builtins.Ledger", static_cast<int>(sizeof(Instance<PyLedger>)), 0,
                           static_cast<unsigned int>(kClassFlags), kLedgerSlots};

PyTypeObject* g_config_type = nullptr;
PyTypeObject* g_ledger_type = nullptr;

}  // namespace

PyTypeObject* cluster_config_type() { return build_type_once(g_config_type, kConfigSpec); }
PyTypeObject* ledger_type() { return build_type_once(g_ledger_type, kLedgerSpec); }

}  // namespace tamsel::python
