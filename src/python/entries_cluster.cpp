// Entry of the cluster search: basin hopping over clusters of n points in three dimensions on a
// user energy and gradient, charged to a fresh ledger of `budget` units.
#include <cstdint>

#include "adapters.hpp"
#include "bounds.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "methods/cluster_hopping/cluster_search.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {

namespace ch = methods::cluster_hopping;

PyObject* py_cluster_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("cluster_search", doc::kClusterSearch);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    PyObject* grad_fn = a.object("grad_fn");
    const std::uint64_t n = a.u64("n");
    const std::uint64_t budget = a.u64("budget");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const bool recommended = a.flag_or("recommended", true);
    const bool derived = a.flag_or("derived", false);
    const bool ras = a.flag_or("ras", false);
    // The search's memory grows with the cluster: a failed allocation names n.
    orvek::note_memory("n", n, cluster_state_bytes(n));
    validate_cluster_points(n);
    require(nonzero(budget), "budget must be positive");
    const ch::config::Config config = ch::cluster_search::select_config(n, recommended, derived, ras);
    ch::Ledger ledger(budget);
    // Refused before the box is built: building it has no effect a caller can see, and an n
    // whose start cluster can never be drawn must not size it.
    require(!ras, "ras=True requires building with the nodemark feature");
    ch::ensure_start_capacity(n, config.start_radius, config.start_min_dist);
    const CallableDiffObjective objective(obj_fn, grad_fn, ch::cluster_search::search_box(n));
    // The quench counters are diagnostics that the entry does not return.
    const ch::HopResult hop = ch::cluster_search::search(objective, config, ledger, seed).first;
    return result_dict(hop, objective.bounds().dims);
  });
}

}  // namespace tamsel::python
