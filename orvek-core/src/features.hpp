// Box geometry features: the usable width of every coordinate, the dimension, the mean width and
// the aspect ratio. The portfolio optimiser reads them once per run to choose its regime.
#pragma once

#include <cstddef>
#include <vector>

#include "bounds.hpp"

namespace orvek::features {

struct BoxGeometry {
  std::vector<double> widths;  // per coordinate: high - low when finite and > 0, else 1.0
  std::size_t dims = 0;        // the box dimension
  double mean_width = 1.0;     // arithmetic mean of `widths`; 1.0 for a box without coordinates
  double aspect = 1.0;         // largest width over smallest, at least 1 (+inf only on overflow)
};

// Never panics: a zero, reversed, infinite or NaN width counts as 1.0.
BoxGeometry box_geometry(const Bounds& bounds);

}  // namespace orvek::features
