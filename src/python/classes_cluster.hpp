// Config and Ledger: read-only Python views of the cluster search's settings and work ledger.
// Config objects come only from its three static methods; Ledger(budget) makes a fresh ledger.
// No function of the module takes either: cluster_search builds its own from its arguments.
#pragma once

#include "capi/ref.hpp"

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"

namespace tamsel::python {

struct PyClusterConfig {
  methods::cluster_hopping::config::Config config;
  bool from_recommended = false;  // made by recommended or derived
};

struct PyLedger {
  methods::cluster_hopping::Ledger ledger;
};

PyTypeObject* cluster_config_type();
PyTypeObject* ledger_type();

}  // namespace tamsel::python
