// Entry of the cluster search: basin hopping over clusters of n points in three dimensions on a
// user energy and gradient, charged to a fresh ledger of `budget` units.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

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
namespace {

namespace ch = methods::cluster_hopping;

// Half-width of the box on every coordinate per cube root of n: 4 * 2^(1/6).
constexpr double kBoxHalfWidth = 4.489848193237492;

ch::config::Config cluster_config(std::uint64_t n, bool recommended, bool derived, bool ras) {
  if (ras || (!derived && recommended)) return ch::config::Config::recommended(n);
  if (derived) return ch::config::Config::derived(n);
  return ch::config::Config::for_cluster(n);
}

// The box [-x, x] on all 3n coordinates, x = 4 * 2^(1/6) * cbrt(n); no slack.
orvek::Bounds cluster_box(std::uint64_t n) {
  const double x = kBoxHalfWidth * std::cbrt(static_cast<double>(n));
  const std::size_t dims = 3 * static_cast<std::size_t>(n);
  return orvek::Bounds(std::vector<double>(dims, -x), std::vector<double>(dims, x), 0.0);
}

}  // namespace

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
    validate_cluster_points(n);
    require(nonzero(budget), "budget must be positive");
    const ch::config::Config config = cluster_config(n, recommended, derived, ras);
    ch::Ledger ledger(budget);
    // Refused before the box is built: building it has no effect a caller can see, and an n
    // whose start cluster can never be drawn must not size it.
    require(!ras, "ras=True requires building with the nodemark feature");
    ch::ensure_start_capacity(n, config.start_radius, config.start_min_dist);
    const CallableDiffObjective objective(obj_fn, grad_fn, cluster_box(n));
    // The quench counters are diagnostics that the entry does not return.
    ch::HopResult hop = ch::cluster_search::search(objective, config, ledger, seed).first;
    std::vector<double> best = hop.best_state ? std::move(*hop.best_state)
                                              : std::vector<double>(3 * static_cast<std::size_t>(n), 0.0);
    return DictBuilder()
        .set("best", py_array(best))
        .set("best_energy", py_float(hop.best_energy))
        .set("hops", py_int(hop.hops))
        .finish();
  });
}

}  // namespace tamsel::python
