// BasinBias: Python access to the well-tempered bias keyed on basin identity, over states of
// n_points points in 3-D fingerprinted by their sorted pairwise distances.
#pragma once

#include "capi/ref.hpp"

#include "models/bias.hpp"

namespace tamsel::python {

struct PyBasinBias {
  bias::BasinBias<bias::SortedPairs> bias;  // changed only by deposit
};

PyTypeObject* basin_bias_type();

}  // namespace tamsel::python
