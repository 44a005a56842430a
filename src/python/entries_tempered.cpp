// Entries of the tempered search drivers: the additive-surrogate independence sampler, the
// GLE-Langevin runs (plain and preconditioned, on callables or on a native handle) and the
// frequency estimate they start from.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "base/numeric.hpp"
#include "bounds.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/numpy_io.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "methods/additive_independence.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "py_objective.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

namespace gle = methods::gle_langevin;

void require_same_length(const std::vector<double>& low, const std::vector<double>& high) {
  require(low.size() == high.size(), "low and high must have the same length");
}

// The pilot size the sampler is given when the caller leaves n_pilot at 0: 32 rows per degree of
// the fit, never fewer than 256.
std::uint64_t default_pilot_size(std::uint64_t degree) {
  return std::max<std::uint64_t>(256, orvek::sat_mul(32, degree));
}

// The arguments the four GLE runs share, after the objective (and the box of the callable runs).
struct GleCall {
  std::uint64_t max_fevals = 0;
  std::uint64_t seed = 0;
  std::optional<double> omega0;
  double dt = 0.2;
  std::uint64_t n_epochs = 40;
  std::optional<ArrayArg> x0;
  std::optional<std::uint64_t> preconditioner_probes;  // preconditioned runs only
};

enum class GleRun { kPlain, kPreconditioned };

template <GleRun K>
GleCall parse_gle_call(Args& a) {
  GleCall c;
  c.max_fevals = a.u64("max_fevals");
  c.seed = a.u64_or("seed", 0);
  c.omega0 = a.f64_or_none("omega0");
  c.dt = a.f64_or("dt", 0.2);
  c.n_epochs = a.u64_or("n_epochs", 40);
  c.x0 = a.array_or_none("x0");
  if constexpr (K == GleRun::kPreconditioned)
    c.preconditioner_probes = a.u64_or_none("preconditioner_probes");
  return c;
}

// The start point: absent stays absent; otherwise a copy of `dims` finite values.
std::optional<std::vector<double>> gle_langevin_x0(const std::optional<ArrayArg>& x0,
                                                   std::size_t dims) {
  if (!x0) return std::nullopt;
  std::vector<double> x = copy_f64(*x0);
  require(x.size() == dims, "x0 must have the same length as the bounds");
  require(std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }),
          "x0 must contain only finite values");
  return x;
}

// The checks every GLE run makes after the box, in order; returns the start point.
std::optional<std::vector<double>> check_gle_call(const GleCall& c, std::size_t dims) {
  require(nonzero(c.max_fevals), "max_fevals must be positive");
  require(!c.omega0 || finite_positive(*c.omega0), "omega0 must be positive");
  return gle_langevin_x0(c.x0, dims);
}

Ref gle_langevin_result_to_dict(gle::GleLangevinResult r) {
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .set("omega0", py_float(r.omega0))
      .set("dt", py_float(r.dt))
      .set("preconditioner_diag", py_array(r.preconditioner_diag))
      .set("n_preconditioner_grads", py_int(r.n_preconditioner_grads))
      .finish();
}

// A given omega0 always means the unit-scale run (the preconditioner's probe count is then
// ignored); without one, the plain run estimates it and the preconditioned run chooses its own.
template <GleRun K, class F, class G>
gle::GleLangevinResult route_gle(const F& f, const G& g, const GleCall& c,
                                 std::optional<std::vector<double>> x0) {
  if (c.omega0)
    return gle::gle_langevin_sa(f, g, c.seed, c.max_fevals, c.n_epochs, *c.omega0, c.dt,
                                std::move(x0));
  if constexpr (K == GleRun::kPlain)
    return gle::gle_langevin_adaptive_sa(f, g, c.seed, c.max_fevals, c.n_epochs, c.dt,
                                         std::move(x0));
  else
    return gle::gle_langevin_preconditioned_sa(f, g, c.seed, c.max_fevals, c.n_epochs, c.dt,
                                               std::move(x0), c.preconditioner_probes);
}

template <GleRun K>
Ref gle_on_callables(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Args a(sig, args, nargs, kwnames);
  PyObject* obj_fn = a.object("obj_fn");
  PyObject* grad_fn = a.object("grad_fn");
  ArrayArg low = a.array("low");
  ArrayArg high = a.array("high");
  const GleCall c = parse_gle_call<K>(a);
  std::vector<double> lo = copy_f64(low);
  std::vector<double> hi = copy_f64(high);
  require_same_length(lo, hi);
  std::optional<std::vector<double>> x0 = check_gle_call(c, lo.size());
  orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
  const CallablePyGradient g(grad_fn, box.dims);
  const CallableObjective f(obj_fn, std::move(box));
  return gle_langevin_result_to_dict(route_gle<K>(f, g, c, std::move(x0)));
}

template <GleRun K>
Ref gle_on_handle(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  Args a(sig, args, nargs, kwnames);
  const HandleBorrow handle = a.convert("objective", to_handle);
  const GleCall c = parse_gle_call<K>(a);
  const PyObjective& objective = handle.get();
  std::optional<std::vector<double>> x0 = check_gle_call(c, objective.bounds().dims);
  return gle_langevin_result_to_dict(route_gle<K>(objective, objective, c, std::move(x0)));
}

}  // namespace

PyObject* py_additive_independence(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("additive_independence", doc::kAdditiveIndependence);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t max_fevals = a.u64("max_fevals");
    const std::uint64_t seed = a.u64_or("seed", 0);
    const std::uint64_t degree = a.u64_or("degree", 8);
    const std::uint64_t grid_m = a.u64_or("grid_m", 65);
    const double local_frac = a.f64_or("local_frac", 0.2);
    const std::uint64_t n_epochs = a.u64_or("n_epochs", 40);
    const std::uint64_t n_pilot = a.u64_or("n_pilot", 0);
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    require_same_length(lo, hi);
    require(nonzero(max_fevals), "max_fevals must be positive");
    require(nonzero(degree), "degree must be positive");
    const std::uint64_t pilot = n_pilot != 0 ? n_pilot : default_pilot_size(degree);
    const CallableObjective f(obj_fn, orvek::Bounds(std::move(lo), std::move(hi), kEntrySlack));
    const auto r = methods::additive_independence::additive_independence_sa(
        f, max_fevals, seed, degree, grid_m, local_frac, n_epochs, pilot);
    return DictBuilder()
        .set("best_pos", py_array(r.best_pos))
        .set("best_val", py_float(r.best_val))
        .set("n_evals", py_int(r.n_evals))
        .finish();
  });
}

PyObject* py_estimate_gle_omega0(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("estimate_gle_omega0", doc::kEstimateGleOmega0);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    PyObject* grad_fn = a.object("grad_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    std::vector<double> lo = copy_f64(low);
    std::vector<double> hi = copy_f64(high);
    require_same_length(lo, hi);
    orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
    const CallablePyGradient g(grad_fn, box.dims);
    const CallableObjective f(obj_fn, std::move(box));
    return py_float(gle::estimate_gle_omega0(f, g));
  });
}

PyObject* py_gle_langevin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("gle_langevin", doc::kGleLangevin);
    return gle_on_callables<GleRun::kPlain>(sig, args, nargs, kwnames);
  });
}

PyObject* py_gle_langevin_objective(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("gle_langevin_objective", doc::kGleLangevinObjective);
    return gle_on_handle<GleRun::kPlain>(sig, args, nargs, kwnames);
  });
}

PyObject* py_gle_langevin_preconditioned(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("gle_langevin_preconditioned", doc::kGleLangevinPreconditioned);
    return gle_on_callables<GleRun::kPreconditioned>(sig, args, nargs, kwnames);
  });
}

PyObject* py_gle_langevin_preconditioned_objective(PyObject*, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("gle_langevin_preconditioned_objective",
                               doc::kGleLangevinPreconditionedObjective);
    return gle_on_handle<GleRun::kPreconditioned>(sig, args, nargs, kwnames);
  });
}

}  // namespace tamsel::python
