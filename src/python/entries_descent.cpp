// Entries of the single-chain tempered descent drivers (gap-proportional, whitened window and
// window-temperature descent) and of the population-controlled diffusion search.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/numpy_io.hpp"
#include "docstrings.hpp"
#include "entries.hpp"
#include "methods/amsa.hpp"
#include "methods/bfwt.hpp"
#include "methods/dmc_population/dmc_population.hpp"
#include "methods/gpmd.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

// The main generator of gap-proportional descent and of the population search is the entry's;
// the other two drivers seed their own. kDmcStream has seven hex digits: the portfolio's
// population arm seeds a different stream (0xD1C00B00 + seed).
constexpr std::uint64_t kGpmdStream = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kDmcStream = 0xD1C00B0ULL;

// What each entry hands its driver: the objective adapter over the checked box, the gradient
// adapter (absent without grad_fn) and the start point (absent without x0).
struct DescentCall {
  CallableObjective objective;
  std::optional<CallablePyGradient> gradient;
  std::optional<std::vector<double>> x0;

  const CallablePyGradient* grad() const { return gradient ? &*gradient : nullptr; }
  std::optional<std::span<const double>> start() const {
    if (!x0) return std::nullopt;
    return std::span<const double>(*x0);
  }
};

// Copies low and high and runs the checks shared by the family, in the order callers see their
// failures: contiguity, the box, then the budget.
std::pair<std::vector<double>, std::vector<double>> checked_box(const ArrayArg& low,
                                                                const ArrayArg& high,
                                                                std::uint64_t budget) {
  std::vector<double> lo = copy_f64(low);
  std::vector<double> hi = copy_f64(high);
  validate_box_bounds(lo, hi);
  require(nonzero(budget), "budget must be positive");
  return {std::move(lo), std::move(hi)};
}

// Contiguity first, then the length against the box; the values go to the driver as given (the
// drivers bring the start into the box).
std::optional<std::vector<double>> start_point(const std::optional<ArrayArg>& x0,
                                               std::size_t dims) {
  if (!x0) return std::nullopt;
  std::vector<double> x = copy_f64(*x0);
  if (x.size() != dims)
    throw ValueErrorCarrier("x0 length " + std::to_string(x.size()) +
                            " does not match dimension " + std::to_string(dims));
  return x;
}

// Runs after every value check of the entry: box and objective adapter, start point, gradient.
DescentCall build_call(PyObject* obj_fn, PyObject* grad_fn, std::vector<double> lo,
                       std::vector<double> hi, const std::optional<ArrayArg>& x0) {
  orvek::Bounds box(std::move(lo), std::move(hi), kEntrySlack);
  const std::size_t dims = box.dims;
  DescentCall call{CallableObjective(obj_fn, std::move(box)), std::nullopt, std::nullopt};
  call.x0 = start_point(x0, dims);
  if (grad_fn) call.gradient.emplace(grad_fn, dims);
  return call;
}

// What the three single-chain entries share: every parameter but bfwt's barrier_hat is common,
// in the same order, and so are their checks.
struct DescentArgs {
  std::uint64_t budget = 0;
  std::uint64_t seed = 0;
  double barrier_hat = 0.0;  // bfwt only
  DescentCall call;
};

enum class BarrierArg { kAbsent, kPresent };

// The checks in order: contiguity and the box, the budget, barrier_hat, then the start point.
template <BarrierArg B>
DescentArgs parse_descent(Args& a) {
  PyObject* obj_fn = a.object("obj_fn");
  ArrayArg low = a.array("low");
  ArrayArg high = a.array("high");
  const std::uint64_t budget = a.u64("budget");
  const std::uint64_t seed = a.u64_or("seed", 0);
  double barrier_hat = 0.0;
  if constexpr (B == BarrierArg::kPresent) barrier_hat = a.f64_or("barrier_hat", 0.0);
  PyObject* grad_fn = a.object_or_none("grad_fn");
  const std::optional<ArrayArg> x0 = a.array_or_none("x0");
  auto [lo, hi] = checked_box(low, high, budget);
  if constexpr (B == BarrierArg::kPresent)
    require(finite_non_negative(barrier_hat), "barrier_hat must be a finite non-negative float");
  return {budget, seed, barrier_hat,
          build_call(obj_fn, grad_fn, std::move(lo), std::move(hi), x0)};
}

// The four keys every result of the family opens with; "best_val" comes before "best_pos".
DictBuilder head(double best_val, std::span<const double> best_pos, std::uint64_t n_evals,
                 std::uint64_t n_grads) {
  DictBuilder d;
  d.set("best_val", py_float(best_val))
      .set("best_pos", py_array(best_pos))
      .set("n_evals", py_int(n_evals))
      .set("n_grads", py_int(n_grads));
  return d;
}

const char* mode_name(methods::bfwt::WindowMode mode) {
  switch (mode) {
    case methods::bfwt::WindowMode::Design:
      return "design";
    case methods::bfwt::WindowMode::EscapeFloor:
      return "escape_floor";
    case methods::bfwt::WindowMode::DescentCap:
      return "descent_cap";
    case methods::bfwt::WindowMode::EscapeForced:
      return "escape_forced";
  }
  orvek::panic("unknown window mode");
}

}  // namespace

PyObject* py_dmc_population_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("dmc_population_optimize", doc::kDmcPopulationOptimize);
    Args a(sig, args, nargs, kwnames);
    PyObject* obj_fn = a.object("obj_fn");
    ArrayArg low = a.array("low");
    ArrayArg high = a.array("high");
    const std::uint64_t budget = a.u64("budget");
    const std::uint64_t seed = a.u64_or("seed", 0);
    PyObject* grad_fn = a.object_or_none("grad_fn");
    const std::uint64_t target_n = a.u64_or("target_n", 16);
    const std::uint64_t steps_per_control = a.u64_or("steps_per_control", 4);
    const std::optional<ArrayArg> x0 = a.array_or_none("x0");
    auto [lo, hi] = checked_box(low, high, budget);
    const DescentCall call = build_call(obj_fn, grad_fn, std::move(lo), std::move(hi), x0);
    orvek::Rng rng(seed ^ kDmcStream);
    // init_beta_scale 1.0: the search starts at inverse temperature 0.15.
    const auto r = methods::dmc_population::run_dmc_population_seeded(
        call.objective, call.grad(), budget, seed, target_n, 1.0, steps_per_control, call.start(),
        rng);
    return head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
        .set("final_population", py_int(r.final_population))
        .set("controls", py_int(r.controls))
        .finish();
  });
}

PyObject* py_gpmd_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("gpmd_optimize", doc::kGpmdOptimize);
    Args a(sig, args, nargs, kwnames);
    const DescentArgs d = parse_descent<BarrierArg::kAbsent>(a);
    orvek::Rng rng(d.seed ^ kGpmdStream);
    const auto r = methods::gpmd::run_gpmd(d.call.objective, d.call.grad(), d.budget, d.seed,
                                           d.call.start(), rng);
    return head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
        .set("n_accept", py_int(r.n_accept))
        .set("n_propose", py_int(r.n_propose))
        .finish();
  });
}

PyObject* py_amsa_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("amsa_optimize", doc::kAmsaOptimize);
    Args a(sig, args, nargs, kwnames);
    const DescentArgs d = parse_descent<BarrierArg::kAbsent>(a);
    const auto r = methods::amsa::amsa_optimize(d.call.objective, d.call.grad(), d.budget, d.seed,
                                                d.call.start());
    return head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
        .set("n_reseeds", py_int(r.n_reseeds))
        .finish();
  });
}

PyObject* py_bfwt_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    static const Signature sig("bfwt_optimize", doc::kBfwtOptimize);
    Args a(sig, args, nargs, kwnames);
    const DescentArgs d = parse_descent<BarrierArg::kPresent>(a);
    const auto r = methods::bfwt::bfwt_optimize(d.call.objective, d.call.grad(), d.budget, d.seed,
                                                d.call.start(), d.barrier_hat);
    return head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
        .set("n_accept", py_int(r.n_accept))
        .set("last_mode", py_str(mode_name(r.last_mode)))
        .finish();
  });
}

}  // namespace tamsel::python
