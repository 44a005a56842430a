// Entries of the bounded polish, the QMC multistart polishes and the derivative-free scouts (DE,
// GSA, trust-region poll), each scout also over a native objective handle.
#include <cstdint>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "bounds.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/numpy_io.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "methods/local_polish.hpp"
#include "py_objective.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

namespace lp = methods::local_polish;
using orvek::py_objective::HandleBorrow;
using orvek::py_objective::to_handle;

// --- result dictionaries ---------------------------------------------------------------------

Ref polish_result_to_dict(lp::PolishResult&& r) {
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .set("n_grads", py_int(r.n_grads))
      .set("projected_grad_norm", py_float(r.projected_grad_norm))
      .set("projected_stationary", py_bool(r.projected_stationary))
      .finish();
}

// The dictionary of every multistart polish and scout.
Ref qmc_polish_result_to_dict(lp::QmcPolishResult&& r) {
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .set("n_grads", py_int(r.n_grads))
      .set("n_starts", py_int(r.n_starts))
      .set("n_polished", py_int(r.n_polished))
      .set("polished_values", py_float_list(r.polished_values))
      .set("polished_projected_grad_norms", py_float_list(r.polished_projected_grad_norms))
      .set("polished_stationary", py_bool_list(r.polished_stationary))
      .finish();
}

// --- value checks --------------------------------------------------------------------------------

// NaN passes both: the polish itself refuses it, with the same texts, when it begins.
void check_polish_steps(double step0, double grad_tol) {
  require(positive_nan_passing(step0), "step0 must be positive");
  require(non_negative_nan_passing(grad_tol), "grad_tol must be non-negative");
}

void check_multistart_counts(std::uint64_t n_starts, std::uint64_t max_fevals_per_start) {
  require(nonzero(n_starts), "n_starts must be positive");
  require(nonzero(max_fevals_per_start), "max_fevals_per_start must be positive");
}

// The scouts' box check: equal lengths and at least one dimension; order and finiteness are the
// driver's business.
void check_box_shape(const std::vector<double>& low, const std::vector<double>& high) {
  require(low.size() == high.size(), "low and high must have the same length");
  require(!low.empty(), "bounds must have at least one dimension");
}

void check_best1bin_scout_args(std::uint64_t max_evals, std::uint64_t population_size,
                               double weight_min, double weight_span, double crossover_rate) {
  require(nonzero(max_evals), "max_evals must be positive");
  require(population_size >= 4, "population_size must be at least 4");
  require(max_evals >= population_size, "max_evals must cover the initial population");
  require(finite_non_negative(weight_min), "weight_min must be finite and non-negative");
  require(finite_non_negative(weight_span), "weight_span must be finite and non-negative");
  require(in_closed(crossover_rate, 0.0, 1.0), "crossover_rate must be in [0, 1]");
}

void validate_qmc_gsa_global_search_args(std::uint64_t max_evals, std::uint64_t n_chains,
                                         double t_init, double q_v, double q_a) {
  require(nonzero(max_evals), "max_evals must be positive");
  require(nonzero(n_chains), "n_chains must be positive");
  require(finite_positive(t_init), "t_init must be finite and positive");
  require(in_open(q_v, 1.0, 3.0), "q_v must lie in (1, 3)");
  require(finite(q_a), "q_a must be finite");
}

void check_poll_args(std::uint64_t max_evals, double radius_fraction, std::uint64_t n_levels) {
  require(nonzero(max_evals), "max_evals must be positive");
  require(finite_non_negative(radius_fraction), "radius_fraction must be finite and non-negative");
  require(nonzero(n_levels), "n_levels must be positive");
}

HandleBorrow handle_arg(Args& a) { return a.convert("objective", to_handle); }

}  // namespace

// --- polish --------------------------------------------------------------------------------------

PyObject* py_polish(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("polish", doc::kPolish);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    PyObject* grad_fn = a.object("grad_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    ArrayArg x0 = a.array("x0");
    const std::uint64_t max_fevals = a.u64_or("max_fevals", 200);
    const double step0 = a.f64_or("step0", 1.0);
    const double grad_tol = a.f64_or("grad_tol", 1e-8);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    const std::vector<double> start = copy_f64(x0);
    require(lo.size() == hi.size() && hi.size() == start.size(),
            "low, high, and x0 must have the same length");
    require(nonzero(max_fevals), "max_fevals must be positive");
    check_polish_steps(step0, grad_tol);
    orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
    const std::size_t dims = box.dims;
    CallableObjective f(obj_fn, std::move(box));
    CallablePyGradient g(grad_fn, dims);
    return polish_result_to_dict(
        lp::projected_gradient_polish(f, g, start, max_fevals, step0, grad_tol));
  });
}

PyObject* py_qmc_polish(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_polish", doc::kQmcPolish);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    PyObject* grad_fn = a.object("grad_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t n_starts = a.u64("n_starts");
    const std::uint64_t max_fevals_per_start = a.u64("max_fevals_per_start");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const double step0 = a.f64_or("step0", 1.0);
    const double grad_tol = a.f64_or("grad_tol", 1e-8);
    const std::uint64_t top_k = a.u64_or("top_k", 0);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    require(lo.size() == hi.size(), "low and high must have the same length");
    check_multistart_counts(n_starts, max_fevals_per_start);
    check_polish_steps(step0, grad_tol);
    orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
    const std::size_t dims = box.dims;
    CallableObjective f(obj_fn, std::move(box));
    CallablePyGradient g(grad_fn, dims);
    return qmc_polish_result_to_dict(lp::qmc_projected_gradient_polish(
        f, g, n_starts, max_fevals_per_start, seed, step0, grad_tol, top_k));
  });
}

PyObject* py_qmc_polish_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_polish_objective", doc::kQmcPolishObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const std::uint64_t n_starts = a.u64("n_starts");
    const std::uint64_t max_fevals_per_start = a.u64("max_fevals_per_start");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const double step0 = a.f64_or("step0", 1.0);
    const double grad_tol = a.f64_or("grad_tol", 1e-8);
    const std::uint64_t top_k = a.u64_or("top_k", 0);
    check_multistart_counts(n_starts, max_fevals_per_start);
    check_polish_steps(step0, grad_tol);
    return qmc_polish_result_to_dict(lp::qmc_projected_gradient_polish(
        h.get(), h.get(), n_starts, max_fevals_per_start, seed, step0, grad_tol, top_k));
  });
}

PyObject* py_shifted_qmc_polish(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("shifted_qmc_polish", doc::kShiftedQmcPolish);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    PyObject* grad_fn = a.object("grad_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t n_starts = a.u64("n_starts");
    const std::uint64_t max_fevals_per_start = a.u64("max_fevals_per_start");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t n_replicates = a.u64_or("n_replicates", 1);
    const double step0 = a.f64_or("step0", 1.0);
    const double grad_tol = a.f64_or("grad_tol", 1e-8);
    const std::uint64_t top_k = a.u64_or("top_k", 0);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    require(lo.size() == hi.size(), "low and high must have the same length");
    check_multistart_counts(n_starts, max_fevals_per_start);
    require(nonzero(n_replicates), "n_replicates must be positive");
    check_polish_steps(step0, grad_tol);
    orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
    const std::size_t dims = box.dims;
    CallableObjective f(obj_fn, std::move(box));
    CallablePyGradient g(grad_fn, dims);
    return qmc_polish_result_to_dict(lp::shifted_qmc_projected_gradient_polish(
        f, g, n_starts, max_fevals_per_start, seed, n_replicates, step0, grad_tol, top_k));
  });
}

// --- best/1/bin scout ----------------------------------------------------------------------------

PyObject* py_qmc_best1bin_scout(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_best1bin_scout", doc::kQmcBest1binScout);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t population_size = a.u64_or("population_size", 30);
    const double weight_min = a.f64_or("weight_min", 0.5);
    const double weight_span = a.f64_or("weight_span", 0.5);
    const double crossover_rate = a.f64_or("crossover_rate", 0.7);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    check_box_shape(lo, hi);
    check_best1bin_scout_args(max_evals, population_size, weight_min, weight_span, crossover_rate);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(lp::qmc_best1bin_scout(
        f, max_evals, seed, population_size, weight_min, weight_span, crossover_rate));
  });
}

PyObject* py_qmc_best1bin_scout_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_best1bin_scout_objective", doc::kQmcBest1binScoutObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t population_size = a.u64_or("population_size", 30);
    const double weight_min = a.f64_or("weight_min", 0.5);
    const double weight_span = a.f64_or("weight_span", 0.5);
    const double crossover_rate = a.f64_or("crossover_rate", 0.7);
    check_best1bin_scout_args(max_evals, population_size, weight_min, weight_span, crossover_rate);
    return qmc_polish_result_to_dict(lp::qmc_best1bin_scout(
        h.get(), max_evals, seed, population_size, weight_min, weight_span, crossover_rate));
  });
}

// --- GSA search ----------------------------------------------------------------------------------

PyObject* py_qmc_gsa_global_search(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_gsa_global_search", doc::kQmcGsaGlobalSearch);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t n_chains = a.u64_or("n_chains", 30);
    const double t_init = a.f64_or("t_init", 1.0);
    const double q_v = a.f64_or("q_v", 2.62);
    const double q_a = a.f64_or("q_a", 1.7);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    check_box_shape(lo, hi);
    validate_qmc_gsa_global_search_args(max_evals, n_chains, t_init, q_v, q_a);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(
        lp::qmc_gsa_global_search(f, max_evals, seed, n_chains, t_init, q_v, q_a));
  });
}

PyObject* py_qmc_gsa_global_search_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_gsa_global_search_objective",
                               doc::kQmcGsaGlobalSearchObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t n_chains = a.u64_or("n_chains", 30);
    const double t_init = a.f64_or("t_init", 1.0);
    const double q_v = a.f64_or("q_v", 2.62);
    const double q_a = a.f64_or("q_a", 1.7);
    validate_qmc_gsa_global_search_args(max_evals, n_chains, t_init, q_v, q_a);
    return qmc_polish_result_to_dict(
        lp::qmc_gsa_global_search(h.get(), max_evals, seed, n_chains, t_init, q_v, q_a));
  });
}

// --- trust-region poll ---------------------------------------------------------------------------

PyObject* py_qmc_trust_region_poll(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_trust_region_poll", doc::kQmcTrustRegionPoll);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    ArrayArg center = a.array("center");
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const double radius_fraction = a.f64_or("radius_fraction", 0.0);
    const std::uint64_t n_levels = a.u64_or("n_levels", 3);
    const std::uint64_t points_per_level = a.u64_or("points_per_level", 0);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    std::vector<double> c = copy_f64(center);
    require(lo.size() == hi.size() && hi.size() == c.size(),
            "low, high, and center must have the same length");
    require(!lo.empty(), "bounds must have at least one dimension");
    check_poll_args(max_evals, radius_fraction, n_levels);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(lp::qmc_trust_region_poll(
        f, std::move(c), max_evals, seed, radius_fraction, n_levels, points_per_level));
  });
}

PyObject* py_qmc_trust_region_poll_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_trust_region_poll_objective",
                               doc::kQmcTrustRegionPollObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    ArrayArg center = a.array("center");
    const std::uint64_t max_evals = a.u64("max_evals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const double radius_fraction = a.f64_or("radius_fraction", 0.0);
    const std::uint64_t n_levels = a.u64_or("n_levels", 3);
    const std::uint64_t points_per_level = a.u64_or("points_per_level", 0);
    std::vector<double> c = copy_f64(center);
    require(c.size() == h.get().bounds().dims, "center dimension must match objective bounds");
    check_poll_args(max_evals, radius_fraction, n_levels);
    return qmc_polish_result_to_dict(lp::qmc_trust_region_poll(
        h.get(), std::move(c), max_evals, seed, radius_fraction, n_levels, points_per_level));
  });
}

}  // namespace tamsel::python
