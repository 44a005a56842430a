// The preset classes Boltzmann, Fast and Gsa: plain mutable holders of the parameters of the
// three SA variants. Nothing is validated here; a run checks the values when it builds its
// sampler.
#pragma once

#include "capi/ref.hpp"

#include <variant>

namespace tamsel::python {

struct PyBoltzmann {
  double t_init = 1.0;  // initial temperature
  double sigma = 0.5;   // Gaussian per-component standard deviation
};

struct PyFast {
  double t_init = 1.0;  // initial temperature
  double gamma = 0.5;   // Cauchy per-component scale
};

struct PyGsa {
  double t_init = 1.0;  // initial temperature
  double q_v = 2.62;    // visiting index, meaningful in (1, 3)
  double q_a = 1.7;     // acceptance index; 1.0 collapses to Metropolis
};

// What an entry's `preset` parameter holds: a copy taken when the call starts.
using Preset = std::variant<PyBoltzmann, PyFast, PyGsa>;

PyTypeObject* boltzmann_type();
PyTypeObject* fast_type();
PyTypeObject* gsa_type();

// The preset kind (for Args::convert): a copy of the parameters of a Boltzmann, Fast or Gsa
// instance, read under a shared borrow; otherwise a TypeError that lists why each alternative
// failed.
Preset to_preset(PyObject* obj);

}  // namespace tamsel::python
