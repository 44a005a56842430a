#include "results.hpp"

#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "capi/numpy_io.hpp"
#include "classes_history.hpp"
#include "methods/additive_independence.hpp"
#include "methods/amsa.hpp"
#include "methods/bfwt.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/dmc_population/dmc_population.hpp"
#include "methods/gle_langevin/gle_langevin.hpp"
#include "methods/gpmd.hpp"
#include "methods/local_polish/local_polish.hpp"
#include "methods/portfolio/bayesian_pilot.hpp"
#include "methods/portfolio/portfolio_result.hpp"

namespace tamsel::python {

Ref py_float(double v) { return checked_ref(PyFloat_FromDouble(v)); }
Ref py_int(std::uint64_t v) { return checked_ref(PyLong_FromUnsignedLongLong(v)); }
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref py_str(std::string_view text) {
  return checked_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref py_array(std::span<const double> x) { return new_f64_array(x); }

Ref py_float_list(std::span<const double> values) {
  Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]).release());
  return list;
}

Ref py_bool_list(const std::vector<bool>& values) {
  Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_bool(values[i]).release());
  return list;
}

Ref py_rows(const orvek::Matrix& m) {
  Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(m.rows())));
  for (std::size_t i = 0; i < m.rows(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_float_list(m.row(i)).release());
  return list;
}

Ref py_pair(Ref first, Ref second) {
  Ref tuple = checked_ref(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.get(), 0, first.release());
  PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  return tuple;
}

Ref py_history(history::History record) {
  return new_instance(history_type(), PyHistory::from(std::move(record)));
}

DictBuilder::DictBuilder() : dict_(checked_ref(PyDict_New())) {}

DictBuilder& DictBuilder::set(const char* key, Ref value) {
  checked_rc(PyDict_SetItemString(dict_.get(), key, value.get()));
  return *this;
}

namespace {

// The four keys every result of the descent family opens with; "best_val" comes before
// "best_pos".
DictBuilder descent_head(double best_val, std::span<const double> best_pos,
                         std::uint64_t n_evals, std::uint64_t n_grads) {
  DictBuilder d;
  d.set("best_val", py_float(best_val))
      .set("best_pos", py_array(best_pos))
      .set("n_evals", py_int(n_evals))
      .set("n_grads", py_int(n_grads));
  return d;
}

const char* window_mode_name(methods::bfwt::WindowMode mode) {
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

Ref result_dict(const methods::local_polish::PolishResult& r) {
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .set("n_grads", py_int(r.n_grads))
      .set("projected_grad_norm", py_float(r.projected_grad_norm))
      .set("projected_stationary", py_bool(r.projected_stationary))
      .finish();
}

Ref result_dict(const methods::local_polish::QmcPolishResult& r) {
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

Ref result_dict(const methods::gle_langevin::GleLangevinResult& r) {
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

Ref result_dict(const methods::additive_independence::AdditiveIndependenceResult& r) {
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .finish();
}

Ref result_dict(const methods::gpmd::GpmdResult& r) {
  return descent_head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
      .set("n_accept", py_int(r.n_accept))
      .set("n_propose", py_int(r.n_propose))
      .finish();
}

Ref result_dict(const methods::amsa::AmSaResult& r) {
  return descent_head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
      .set("n_reseeds", py_int(r.n_reseeds))
      .finish();
}

Ref result_dict(const methods::bfwt::BfwtResult& r) {
  return descent_head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
      .set("n_accept", py_int(r.n_accept))
      .set("last_mode", py_str(window_mode_name(r.last_mode)))
      .finish();
}

Ref result_dict(const methods::dmc_population::DmcPopulationResult& r) {
  return descent_head(r.best_val, r.best_pos, r.n_evals, r.n_grads)
      .set("final_population", py_int(r.final_population))
      .set("controls", py_int(r.controls))
      .finish();
}

Ref result_dict(const methods::cluster_hopping::HopResult& r, std::size_t state_len) {
  return DictBuilder()
      .set("best", r.best_state ? py_array(*r.best_state)
                                : py_array(std::vector<double>(state_len, 0.0)))
      .set("best_energy", py_float(r.best_energy))
      .set("hops", py_int(r.hops))
      .finish();
}

Ref pilot_draw_list(std::span<const methods::portfolio::bayesian_pilot::PilotDraw> draws) {
  Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(draws.size())));
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const auto& d = draws[i];
    Ref tuple = checked_ref(PyTuple_New(3));
    PyTuple_SET_ITEM(tuple.get(), 0, py_float(d.t_0).release());
    PyTuple_SET_ITEM(tuple.get(), 1, py_float(d.sigma).release());
    PyTuple_SET_ITEM(tuple.get(), 2, py_float(d.q_v).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

Ref result_dict(const methods::portfolio::PortfolioResult& r) {
  Ref pulls = checked_ref(PyDict_New());
  Ref successes = checked_ref(PyDict_New());
  for (const methods::portfolio::ArmStat& a : r.arm_stats) {
    const Ref name = py_str(a.name);
    checked_rc(PyDict_SetItem(pulls.get(), name.get(), py_int(a.pulls).get()));
    checked_rc(PyDict_SetItem(successes.get(), name.get(), py_int(a.successes).get()));
  }
  return DictBuilder()
      .set("best_pos", py_array(r.best_pos))
      .set("best_val", py_float(r.best_val))
      .set("n_evals", py_int(r.n_evals))
      .set("n_grads", py_int(r.n_grads))
      .set("arm_pulls", std::move(pulls))
      .set("arm_successes", std::move(successes))
      .finish();
}

}  // namespace tamsel::python
