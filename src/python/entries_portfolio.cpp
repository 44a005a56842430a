// Entries of the portfolio optimiser's building blocks: the Bayesian pilot's quasi-random design.
#include <array>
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
    const std::vector<methods::portfolio::bayesian_pilot::PilotDraw> draws =
        methods::portfolio::bayesian_pilot::pilot_draws_qmc(methods::portfolio::bayesian_pilot::kDefaultPrior, n, seed);
    std::vector<std::array<double, 3>> rows;
    rows.reserve(draws.size());
    for (const auto& d : draws) rows.push_back({d.t_0, d.sigma, d.q_v});
    return py_float_triples(rows);
  });
}

}  // namespace tamsel::python
