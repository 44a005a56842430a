// Entries of the portfolio optimiser's building blocks: the Bayesian pilot's quasi-random design.
#include <cstdint>
#include <vector>

#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "methods/portfolio/bayesian_pilot.hpp"
#include "results.hpp"

namespace tamsel::python {

PyObject* py_pilot_draws_qmc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("pilot_draws_qmc", doc::kPilotDrawsQmc);
    Args a(sig, args, nargs, kwnames);
    const std::uint64_t n = a.u64("n");
    const std::uint64_t seed = a.u64_or("seed", 42);
    namespace pilot = methods::portfolio::bayesian_pilot;
    return pilot_draw_list(pilot::pilot_draws_qmc(pilot::kDefaultPrior, n, seed));
  });
}

}  // namespace tamsel::python
