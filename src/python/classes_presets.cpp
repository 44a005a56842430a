#include "classes_presets.hpp"

#include <array>
#include <string>

#include "base/numfmt.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "docstrings.hpp"
#include "results.hpp"

namespace tamsel::python {
namespace {

template <class T>
struct Field {
  const char* name;
  double T::*member;
  const char* doc;
};

// Per class: its name, docstring (signature first) and fields in declaration order. The defaults
// are the record's member initialisers, which the docstrings repeat.
template <class T>
struct Traits;

template <>
struct Traits<PyBoltzmann> {
  static constexpr const char* kName = "Boltzmann";
  static constexpr const char* kQualNew = "Boltzmann.__new__";
  static constexpr const char* kSpecName = "builtins.Boltzmann";
  static constexpr const char* kDoc = doc::kBoltzmann;
  static constexpr std::array<Field<PyBoltzmann>, 2> kFields{{
      {"t_init", &PyBoltzmann::t_init, doc::kTInit},
      {"sigma", &PyBoltzmann::sigma, doc::kSigma},
  }};
};

template <>
struct Traits<PyFast> {
  static constexpr const char* kName = "Fast";
  static constexpr const char* kQualNew = "Fast.__new__";
  static constexpr const char* kSpecName = "builtins.Fast";
  static constexpr const char* kDoc = doc::kFast;
  static constexpr std::array<Field<PyFast>, 2> kFields{{
      {"t_init", &PyFast::t_init, doc::kTInit},
      {"gamma", &PyFast::gamma, doc::kGamma},
  }};
};

template <>
struct Traits<PyGsa> {
  static constexpr const char* kName = "Gsa";
  static constexpr const char* kQualNew = "Gsa.__new__";
  static constexpr const char* kSpecName = "builtins.Gsa";
  static constexpr const char* kDoc = doc::kGsa;
  static constexpr std::array<Field<PyGsa>, 3> kFields{{
      {"t_init", &PyGsa::t_init, doc::kTInit},
      {"q_v", &PyGsa::q_v, doc::kQV},
      {"q_a", &PyGsa::q_a, doc::kQA},
  }};
};

template <class T>
PyObject* preset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const Signature sig(Traits<T>::kQualNew, Traits<T>::kDoc);
    Args a(sig, args, kwargs);
    const T defaults{};
    T value{};
    for (const Field<T>& f : Traits<T>::kFields) value.*f.member = a.f64_or(f.name, defaults.*f.member);
    return new_instance(type, value);
  });
}

template <class T>
PyObject* preset_repr(PyObject* self) {
  return read_instance<T>(self, [](const T& value) {
    std::string text = std::string(Traits<T>::kName) + "(";
    bool first = true;
    for (const Field<T>& f : Traits<T>::kFields) {
      if (!first) text += ", ";
      first = false;
      text += f.name;
      text += '=';
      text += orvek::format_repr(value.*f.member);
    }
    text += ')';
    return py_str(text);
  });
}

template <class T>
PyObject* get_field(PyObject* self, void* closure) {
  const auto* f = static_cast<const Field<T>*>(closure);
  return read_instance<T>(self, [f](const T& value) { return py_float(value.*(f->member)); });
}

template <class T>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guarded([&] {
    const auto* f = static_cast<const Field<T>*>(closure);
    refuse_deletion(value);
    const double v = convert_argument(f->name, value, to_f64);
    ExclusiveBorrow borrow(instance<T>(self)->flag);
    instance<T>(self)->value.*(f->member) = v;
    return 0;
  });
}

template <class T>
PyTypeObject* preset_type() {
  static PyTypeObject* cell = nullptr;
  static std::array<PyGetSetDef, Traits<T>::kFields.size() + 1> getset = [] {
    std::array<PyGetSetDef, Traits<T>::kFields.size() + 1> defs{};
    for (std::size_t i = 0; i < Traits<T>::kFields.size(); ++i) {
      const Field<T>& f = Traits<T>::kFields[i];
      defs[i] = {f.name, &get_field<T>, &set_field<T>, f.doc,
                 const_cast<void*>(static_cast<const void*>(&f))};
    }
    return defs;
  }();
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(Traits<T>::kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&preset_new<T>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(&preset_repr<T>)},
      {Py_tp_getset, getset.data()},
      {0, nullptr},
  };
  static PyType_Spec spec = {Traits<T>::kSpecName, static_cast<int>(sizeof(Instance<T>)), 0,
                             static_cast<unsigned int>(kClassFlags), slots};
  return build_type_once(cell, spec);
}

// The part of the preset TypeError that explains why one alternative failed.
template <class T>
std::string alternative_failure(PyObject* obj) {
  const std::string name = Traits<T>::kName;
  return "\n- variant " + name + " (" + name + "): TypeError: failed to extract field Preset::" +
         name + ".0, caused by TypeError: '" + std::string(type_name(obj)) +
         "' object cannot be converted to '" + name + "'";
}

template <class T>
bool try_copy(PyObject* obj, PyTypeObject* type, Preset& out) {
  if (!PyObject_TypeCheck(obj, type)) return false;
  SharedBorrow borrow(instance<T>(obj)->flag);
  out = instance<T>(obj)->value;
  return true;
}

}  // namespace

PyTypeObject* boltzmann_type() { return preset_type<PyBoltzmann>(); }
PyTypeObject* fast_type() { return preset_type<PyFast>(); }
PyTypeObject* gsa_type() { return preset_type<PyGsa>(); }

Preset to_preset(PyObject* obj) {
  Preset out;
  if (try_copy<PyBoltzmann>(obj, boltzmann_type(), out)) return out;
  if (try_copy<PyFast>(obj, fast_type(), out)) return out;
  if (try_copy<PyGsa>(obj, gsa_type(), out)) return out;
  raise_type_error("failed to extract enum Preset ('Boltzmann | Fast | Gsa')" +
                   alternative_failure<PyBoltzmann>(obj) + alternative_failure<PyFast>(obj) +
                   alternative_failure<PyGsa>(obj));
}

}  // namespace tamsel::python
