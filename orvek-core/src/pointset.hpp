// Halton point sets scaled into a box: plain, randomly shifted and boundary-anchored designs.
// Row i of a set built with skip s is the Halton point of index s + i (wrapping); axis k uses the
// k-th prime as its base. From 64 rows up the rows are filled on the worker pool; the result is
// identical, bit for bit, to the sequential fill.
#pragma once

#include <cstdint>
#include <vector>

#include "base/linalg.hpp"
#include "bounds.hpp"

namespace orvek::pointset {

// Radical inverse of i in base b, digits least significant first, weights by repeated
// multiplication by 1/b. Panics "radical inverse base must be at least 2" for b < 2.
double radical_inverse(std::uint64_t i, std::uint64_t b);

// The k-th prime counted from 0. The first 32 come from a fixed table without locking; beyond it
// a process-wide cache grown by trial division, behind a mutex (a panic while it is held poisons
// it: every later call with k >= 32 panics "prime cache poisoned").
std::uint64_t nth_prime(std::uint64_t k);

// The Halton point of `index` in the unit cube of `dims` axes.
std::vector<double> halton_unit(std::uint64_t index, std::size_t dims);

// n x dims: coordinate k of row i is w_k * u_k + low_k with u the Halton point of skip + i.
// Panics "bounds require high >= low on every axis" on a negative or NaN width.
Matrix halton_points(const Bounds& bounds, std::size_t n, std::uint64_t skip);

// As halton_points with each unit coordinate moved by shift_k modulo 1. Panics
// "shift dimension must match bounds dimension" (an equality assertion) on a wrong-length shift.
Matrix shifted_halton_points(const Bounds& bounds, std::size_t n, std::uint64_t skip,
                             const std::vector<double>& shift);

Matrix low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip);

// The shift comes from a generator seeded by `seed`: one uniform per axis, in axis order.
Matrix shifted_low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip,
                                      std::uint64_t seed);

// The Halton design with its leading rows replaced: all 2^dims corners (then the midpoint) when
// dims < 64 and n >= 2^dims, else low, high, midpoint.
Matrix boundary_anchored_low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip);

// Rows first .. first + count - 1 of that design of n rows (cut at n), the same to the bit, for
// callers that make a large design a block at a time.
Matrix boundary_anchored_low_discrepancy_rows(const Bounds& bounds, std::size_t n,
                                              std::uint64_t skip, std::size_t first,
                                              std::size_t count);

}  // namespace orvek::pointset
