// Native results to new Python objects: the value types of the result dictionaries, lists of
// points and the History class. Every builder returns a new object that aliases nothing native.
#pragma once

#include "capi/ref.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/linalg.hpp"
#include "engine/history.hpp"

namespace tamsel::methods::portfolio {
struct PortfolioResult;
}

namespace tamsel::python {

Ref py_float(double v);
Ref py_int(std::uint64_t v);
Ref py_bool(bool v);
Ref py_str(std::string_view text);
// A point: a new writable one-dimensional float64 array.
Ref py_array(std::span<const double> x);
Ref py_float_list(std::span<const double> values);
Ref py_bool_list(const std::vector<bool>& values);
// A matrix as a list of rows, each a list of floats.
Ref py_rows(const orvek::Matrix& m);
Ref py_pair(Ref first, Ref second);
// Rows of three values as a list of 3-tuples of floats.
Ref py_float_triples(std::span<const std::array<double, 3>> rows);
// A new History instance owning the run record.
Ref py_history(history::History record);

// {best_pos, best_val, n_evals, n_grads, arm_pulls, arm_successes}; the two inner dicts map each
// roster arm's name to its count, in roster order. Consumes the record.
Ref portfolio_result_to_dict(methods::portfolio::PortfolioResult&& r);

// A dict with str keys in insertion order:
//   return DictBuilder().set("best_pos", py_array(r.best_pos)).set("n_evals", py_int(r.n_evals)).finish();
class DictBuilder {
 public:
  DictBuilder();
  DictBuilder& set(const char* key, Ref value);
  Ref finish() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace tamsel::python
