// Fivefold analysis of a cluster: candidate axes (the six fivefold axes of the reference
// icosahedron and the directions of the outermost points), the mismatch of the cluster with its
// image rotated by 72 degrees about an axis through the centroid, the axes ranked by that
// mismatch, a one-point kick that breaks an exact pentagon, and the icosahedral-dominance test by
// common-neighbour signatures. Positions are flat vectors of 3n f64. Pure; draws nothing.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "descriptors/structure.hpp"

namespace tamsel::fivefold {

using structure::Vec3;

// The six fixed icosahedral axes, then the directions from the centroid of the (at most 12)
// farthest points, each kept only when |u . v| <= 0.97 for every axis listed before it: 6 to 18
// unit axes. Panics with "a distance that is not a number cannot be ordered" when a coordinate
// is NaN.
std::vector<Vec3> candidate_axes(std::span<const double> x);

// Fivefold mismatch about `axis` (normalised here; must not be zero): with y_i = x_i - c about
// the centroid c and z_j the images R(72 degrees) y_j, each point in order takes the nearest
// image not yet taken. The field holds x_k - (z_matched + c) per point (x.size() values, zero
// past the last whole point); the residual is sqrt(|field|^2 / max(n, 1)).
struct FivefoldResidual {
  double residual = 0.0;
  std::vector<double> field;
};
FivefoldResidual residual_about(std::span<const double> x, const Vec3& axis);

struct AxisEntry {
  Vec3 axis;
  double residual;
};

// Every candidate axis with its residual, ascending by residual (stable). Panics with "a residual
// that is not a number cannot be ordered" when a residual is NaN, and as `candidate_axes` does.
std::vector<AxisEntry> fivefold_axis_table(std::span<const double> x);

// A zero vector of x.size() values except the point farthest from the line through the origin
// along `axis` (the first among equals), which gets the unit direction of a positive rotation
// about the axis, or (1, 0, 0) when it lies on the axis.
std::vector<double> pentagon_break(std::span<const double> x, const Vec3& axis);

// Whether more than 12% of the bonded pairs have the icosahedral signature (5, 5, 5); false
// without a bond.
bool ih_dominated(std::span<const double> x);

}  // namespace tamsel::fivefold
