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
#include "methods/local_polish/local_polish.hpp"
#include "py_objective.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

namespace lp = methods::local_polish;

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

// --- shared arguments and checks -----------------------------------------------------------------

// NaN passes both: the polish itself refuses it, with the same texts, when it begins.
void check_polish_steps(double step0, double grad_tol) {
  require(positive_nan_passing(step0), "step0 must be positive");
  require(non_negative_nan_passing(grad_tol), "grad_tol must be non-negative");
}

// The scouts' box check: equal lengths and at least one dimension; order and finiteness are the
// driver's business.
void check_box_shape(const std::vector<double>& low, const std::vector<double>& high) {
  require(low.size() == high.size(), "low and high must have the same length");
  require(!low.empty(), "bounds must have at least one dimension");
}

HandleBorrow handle_arg(Args& a) { return a.convert("objective", to_handle); }

// The arguments the multistart polishes share after the objective (and the callables' box).
struct MultistartCall {
  std::uint64_t n_starts = 0;
  std::uint64_t max_fevals_per_start = 0;
  std::uint64_t seed = 0;
  std::uint64_t n_replicates = 1;  // the shifted design's only; one design for the others
  double step0 = 0.0;
  double grad_tol = 0.0;
  std::uint64_t top_k = 0;
};

enum class Design { kQmc, kShifted };

template <Design D>
MultistartCall read_multistart_call(Args& a) {
  MultistartCall c;
  c.n_starts = a.u64("n_starts");
  c.max_fevals_per_start = a.u64("max_fevals_per_start");
  c.seed = a.u64_or("seed", 0);
  if constexpr (D == Design::kShifted) c.n_replicates = a.u64_or("n_replicates", 1);
  c.step0 = a.f64_or("step0", 1.0);
  c.grad_tol = a.f64_or("grad_tol", 1e-8);
  c.top_k = a.u64_or("top_k", 0);
  return c;
}

void check_multistart_call(const MultistartCall& c) {
  require(nonzero(c.n_starts), "n_starts must be positive");
  require(nonzero(c.max_fevals_per_start), "max_fevals_per_start must be positive");
  require(nonzero(c.n_replicates), "n_replicates must be positive");
  check_polish_steps(c.step0, c.grad_tol);
}

template <Design D, class F, class G>
lp::QmcPolishResult run_multistart(const F& f, const G& g, const MultistartCall& c) {
  if constexpr (D == Design::kQmc)
    return lp::qmc_projected_gradient_polish(f, g, c.n_starts, c.max_fevals_per_start, c.seed,
                                             c.step0, c.grad_tol, c.top_k);
  else
    return lp::shifted_qmc_projected_gradient_polish(f, g, c.n_starts, c.max_fevals_per_start,
                                                     c.seed, c.n_replicates, c.step0, c.grad_tol,
                                                     c.top_k);
}

template <Design D>
Ref multistart_on_callables(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Args a(sig, args, nargs, kwnames);
  PyObject* obj_fn = a.object("obj_fn");
  PyObject* grad_fn = a.object("grad_fn");
  ArrayArg low = a.array("low");
  ArrayArg high = a.array("high");
  const MultistartCall c = read_multistart_call<D>(a);
  std::vector<double> lo = copy_f64(low);
  std::vector<double> hi = copy_f64(high);
  require(lo.size() == hi.size(), "low and high must have the same length");
  check_multistart_call(c);
  orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
  const std::size_t dims = box.dims;
  CallableObjective f(obj_fn, std::move(box));
  CallablePyGradient g(grad_fn, dims);
  return qmc_polish_result_to_dict(run_multistart<D>(f, g, c));
}

// The best/1/bin scout's arguments after the objective (and the callable's box).
struct Best1binCall {
  std::uint64_t max_evals = 0;
  std::uint64_t seed = 0;
  std::uint64_t population_size = 0;
  double weight_min = 0.0;
  double weight_span = 0.0;
  double crossover_rate = 0.0;
};

Best1binCall read_best1bin_call(Args& a) {
  Best1binCall c;
  c.max_evals = a.u64("max_evals");
  c.seed = a.u64_or("seed", 0);
  c.population_size = a.u64_or("population_size", 30);
  c.weight_min = a.f64_or("weight_min", 0.5);
  c.weight_span = a.f64_or("weight_span", 0.5);
  c.crossover_rate = a.f64_or("crossover_rate", 0.7);
  return c;
}

void check_best1bin_call(const Best1binCall& c) {
  require(nonzero(c.max_evals), "max_evals must be positive");
  require(c.population_size >= 4, "population_size must be at least 4");
  require(c.max_evals >= c.population_size, "max_evals must cover the initial population");
  require(finite_non_negative(c.weight_min), "weight_min must be finite and non-negative");
  require(finite_non_negative(c.weight_span), "weight_span must be finite and non-negative");
  require(in_closed(c.crossover_rate, 0.0, 1.0), "crossover_rate must be in [0, 1]");
}

// The GSA search's arguments after the objective (and the callable's box).
struct GsaCall {
  std::uint64_t max_evals = 0;
  std::uint64_t seed = 0;
  std::uint64_t n_chains = 0;
  double t_init = 0.0;
  double q_v = 0.0;
  double q_a = 0.0;
};

GsaCall read_gsa_call(Args& a) {
  GsaCall c;
  c.max_evals = a.u64("max_evals");
  c.seed = a.u64_or("seed", 0);
  c.n_chains = a.u64_or("n_chains", 30);
  c.t_init = a.f64_or("t_init", 1.0);
  c.q_v = a.f64_or("q_v", 2.62);
  c.q_a = a.f64_or("q_a", 1.7);
  return c;
}

void check_gsa_call(const GsaCall& c) {
  require(nonzero(c.max_evals), "max_evals must be positive");
  require(nonzero(c.n_chains), "n_chains must be positive");
  require(finite_positive(c.t_init), "t_init must be finite and positive");
  require(in_open(c.q_v, 1.0, 3.0), "q_v must lie in (1, 3)");
  require(finite(c.q_a), "q_a must be finite");
}

// The trust-region poll's arguments after the objective and the centre.
struct PollCall {
  std::uint64_t max_evals = 0;
  std::uint64_t seed = 0;
  double radius_fraction = 0.0;
  std::uint64_t n_levels = 0;
  std::uint64_t points_per_level = 0;
};

PollCall read_poll_call(Args& a) {
  PollCall c;
  c.max_evals = a.u64("max_evals");
  c.seed = a.u64_or("seed", 0);
  c.radius_fraction = a.f64_or("radius_fraction", 0.0);
  c.n_levels = a.u64_or("n_levels", 3);
  c.points_per_level = a.u64_or("points_per_level", 0);
  return c;
}

void check_poll_call(const PollCall& c) {
  require(nonzero(c.max_evals), "max_evals must be positive");
  require(finite_non_negative(c.radius_fraction),
          "radius_fraction must be finite and non-negative");
  require(nonzero(c.n_levels), "n_levels must be positive");
}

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
    return multistart_on_callables<Design::kQmc>(sig, args, nargs, kwnames);
  });
}

PyObject* py_qmc_polish_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_polish_objective", doc::kQmcPolishObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const MultistartCall c = read_multistart_call<Design::kQmc>(a);
    check_multistart_call(c);
    return qmc_polish_result_to_dict(run_multistart<Design::kQmc>(h.get(), h.get(), c));
  });
}

PyObject* py_shifted_qmc_polish(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("shifted_qmc_polish", doc::kShiftedQmcPolish);
    return multistart_on_callables<Design::kShifted>(sig, args, nargs, kwnames);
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
    const Best1binCall c = read_best1bin_call(a);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    check_box_shape(lo, hi);
    check_best1bin_call(c);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(lp::qmc_best1bin_scout(
        f, c.max_evals, c.seed, c.population_size, c.weight_min, c.weight_span, c.crossover_rate));
  });
}

PyObject* py_qmc_best1bin_scout_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_best1bin_scout_objective", doc::kQmcBest1binScoutObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const Best1binCall c = read_best1bin_call(a);
    check_best1bin_call(c);
    return qmc_polish_result_to_dict(lp::qmc_best1bin_scout(h.get(), c.max_evals, c.seed,
                                                            c.population_size, c.weight_min,
                                                            c.weight_span, c.crossover_rate));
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
    const GsaCall c = read_gsa_call(a);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    check_box_shape(lo, hi);
    check_gsa_call(c);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(
        lp::qmc_gsa_global_search(f, c.max_evals, c.seed, c.n_chains, c.t_init, c.q_v, c.q_a));
  });
}

PyObject* py_qmc_gsa_global_search_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_gsa_global_search_objective",
                               doc::kQmcGsaGlobalSearchObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    const GsaCall c = read_gsa_call(a);
    check_gsa_call(c);
    return qmc_polish_result_to_dict(lp::qmc_gsa_global_search(h.get(), c.max_evals, c.seed,
                                                               c.n_chains, c.t_init, c.q_v, c.q_a));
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
    ArrayArg center_arg = a.array("center");
    const PollCall c = read_poll_call(a);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    std::vector<double> center = copy_f64(center_arg);
    require(lo.size() == hi.size() && hi.size() == center.size(),
            "low, high, and center must have the same length");
    require(!lo.empty(), "bounds must have at least one dimension");
    check_poll_call(c);
    CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    return qmc_polish_result_to_dict(lp::qmc_trust_region_poll(f, std::move(center), c.max_evals,
                                                               c.seed, c.radius_fraction,
                                                               c.n_levels, c.points_per_level));
  });
}

PyObject* py_qmc_trust_region_poll_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("qmc_trust_region_poll_objective",
                               doc::kQmcTrustRegionPollObjective);
    Args a(sig, args, nargs, kwnames);
    const HandleBorrow h = handle_arg(a);
    ArrayArg center_arg = a.array("center");
    const PollCall c = read_poll_call(a);
    std::vector<double> center = copy_f64(center_arg);
    require(center.size() == h.get().bounds().dims,
            "center dimension must match objective bounds");
    check_poll_call(c);
    return qmc_polish_result_to_dict(lp::qmc_trust_region_poll(h.get(), std::move(center),
                                                               c.max_evals, c.seed,
                                                               c.radius_fraction, c.n_levels,
                                                               c.points_per_level));
  });
}

}  // namespace tamsel::python
