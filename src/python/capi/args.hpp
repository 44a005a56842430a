// Argument binding and the parameter kinds, for every function, method, constructor and setter.
//
//   static const Signature sig("low_discrepancy_points", doc::kLowDiscrepancyPoints);
//   Args a(sig, args, nargs, kwnames);          // binds; the interpreter's TypeError texts
//   ArrayArg low = a.array("low");              // converts, in declaration order
//   std::uint64_t skip = a.u64_or("skip", 1);
//
// Binding follows the interpreter's rules for Python functions and raises its TypeError texts
// (missing, surplus, unexpected and repeated arguments), naming the callable as "<qualname>()".
// Then each accessor converts one parameter by its kind; accessors must be called in declaration
// order (a panic otherwise), so the first bad parameter is the one reported. A conversion
// TypeError becomes TypeError("argument '<name>': <message>") with the original as __cause__;
// other errors (OverflowError, UnicodeEncodeError) pass unchanged.
#pragma once

#include "capi/ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "capi/guard.hpp"
#include "capi/numpy_io.hpp"

namespace tamsel::python {

// A parameter list, parsed once from the text-signature line that opens a docstring:
// "name(a, b, c=1.0, *, d=False)". "$self" is skipped, "*" starts the keyword-only parameters.
class Signature {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // `qualname` names the callable in binding errors: "run", "Boltzmann.__new__",
  // "Bounds.contains". Panics on a malformed or unsupported signature line.
  Signature(std::string_view qualname, std::string_view doc);

  const std::string& qualname() const { return qualname_; }
  std::size_t size() const { return names_.size(); }
  std::size_t n_positional() const { return n_positional_; }
  const std::string& name(std::size_t i) const { return names_[i]; }
  bool has_default(std::size_t i) const { return has_default_[i]; }
  // Panics for a name that is not a parameter.
  std::size_t index_of(std::string_view name) const;

 private:
  std::string qualname_;
  std::vector<std::string> names_;
  std::vector<bool> has_default_;
  std::size_t n_positional_ = 0;
};

class Args {
 public:
  // Fast call with keywords: `args` holds nargs positional values, then one value per entry of
  // the tuple `kwnames` (which may be null).
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Classic call (type slots such as tp_new): a tuple and a dict that may be null.
  Args(const Signature& sig, PyObject* tuple, PyObject* dict);

  // callable kind: any object, borrowed for the call (adapters take their own references).
  PyObject* object(std::string_view name);
  // callable or None: null when missing or None.
  PyObject* object_or_none(std::string_view name);

  ArrayArg array(std::string_view name);
  std::optional<ArrayArg> array_or_none(std::string_view name);

  std::uint64_t u64(std::string_view name);
  std::uint64_t u64_or(std::string_view name, std::uint64_t fallback);
  std::optional<std::uint64_t> u64_or_none(std::string_view name);

  double f64(std::string_view name);
  double f64_or(std::string_view name, double fallback);
  std::optional<double> f64_or_none(std::string_view name);

  bool flag(std::string_view name);
  bool flag_or(std::string_view name, bool fallback);

  std::string text(std::string_view name);
  std::string text_or(std::string_view name, std::string_view fallback);

  // Any other kind (handle, preset, class instances): `convert(PyObject*)` raises its TypeError,
  // which gets the argument prefix.
  template <class F>
  auto convert(std::string_view name, F&& convert) {
    const std::size_t i = take(name, false);
    return convert_at(i, convert);
  }
  template <class F, class T>
  auto convert_or(std::string_view name, F&& convert, T fallback) {
    const std::size_t i = take(name, true);
    using R = decltype(convert(values_[i]));
    if (!values_[i]) return R(std::move(fallback));
    return convert_at(i, convert);
  }
  template <class F>
  auto convert_or_none(std::string_view name, F&& convert) {
    const std::size_t i = take(name, true);
    using R = std::optional<decltype(convert(values_[i]))>;
    if (!values_[i] || values_[i] == Py_None) return R();
    return R(convert_at(i, convert));
  }

 private:
  void bind_positional(PyObject* const* items, Py_ssize_t n);
  void bind_keyword(PyObject* key, PyObject* value);
  void finish_binding(Py_ssize_t nargs);
  // The index of `name`, checked against the declaration order and against the signature's
  // default (`optional` accessors need a parameter with a default, required ones one without).
  std::size_t take(std::string_view name, bool optional);
  template <class F>
  auto convert_at(std::size_t i, F& convert) {
    try {
      return convert(values_[i]);
    } catch (PyErrorSet& e) {
      e.prefix_type_error(sig_.name(i));
      throw;
    }
  }

  const Signature& sig_;
  std::array<PyObject*, Signature::kMaxParams> values_{};  // borrowed from the caller
  std::size_t next_ = 0;                                    // parameters before it are taken
};

// Converters of the parameter kinds; each raises (as PyErrorSet) without the argument prefix.
// float: the interpreter's float conversion (__float__, then __index__); OverflowError for an
// int too large for a double.
double to_f64(PyObject* obj);
// int: an int (bool included) or an object with __index__, in [0, 2^64 - 1]; OverflowError
// outside that range.
std::uint64_t to_u64(PyObject* obj);
// bool: True, False or NumPy's boolean scalar; ints are refused.
bool to_flag(PyObject* obj);
// str: its UTF-8 text; a str that cannot be encoded raises the interpreter's encoding error.
std::string to_text(PyObject* obj);

// Raises TypeError "'<type of obj>' object cannot be converted to '<target>'".
[[noreturn]] void raise_cannot_convert(PyObject* obj, std::string_view target);

// Runs one conversion outside Args (setters, re-checks), with the argument prefix on its TypeError.
template <class F>
auto convert_argument(std::string_view name, PyObject* obj, F&& convert) {
  try {
    return convert(obj);
  } catch (PyErrorSet& e) {
    e.prefix_type_error(name);
    throw;
  }
}

}  // namespace tamsel::python
