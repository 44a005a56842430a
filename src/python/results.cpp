#include "results.hpp"

#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "capi/numpy_io.hpp"
#include "classes_history.hpp"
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

Ref py_float_triples(std::span<const std::array<double, 3>> rows) {
  Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ref tuple = checked_ref(PyTuple_New(3));
    for (Py_ssize_t k = 0; k < 3; ++k)
      PyTuple_SET_ITEM(tuple.get(), k, py_float(rows[i][static_cast<std::size_t>(k)]).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

Ref portfolio_result_to_dict(methods::portfolio::PortfolioResult&& r) {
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
