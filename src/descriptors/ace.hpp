// Three-body (nu = 3) invariants of a harmonic expansion: for each admissible triple of degrees
// (l1, l2, l3), the Clebsch-Gordan contraction of three coefficient sets of one block, a
// rotation-invariant bispectrum (the cluster-expansion basis of Drautz, PRB 2019). A coefficient
// vector holds b blocks of (l_max + 1)^2 real coefficients each, harmonic index l^2 + l + m as in
// `soap.hpp`; block q starts at q (l_max + 1)^2. Real coefficients become complex ones of the
// Condon-Shortley convention; a factor (-1)^m on every coefficient cancels in each invariant.
// Pure functions; nothing is drawn.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::ace {

// Largest degree whose coupling coefficients stay exact enough in f64 (their factorials reach
// (3 l_max + 1)!). Evaluating invariants above it panics with `unsupported_l_max_text`.
inline constexpr std::size_t kMaxDegree = 12;
std::string unsupported_l_max_text(std::size_t l_max);

// (l1, l2, l3) with 0 <= l1 <= l2 <= l3 <= l_max, l3 <= l1 + l2 and l1 + l2 + l3 even; l1
// outermost, each ascending. 1, 2, 5, 8, 14, 20, 30 triples for l_max = 0 .. 6.
std::vector<std::array<std::size_t, 3>> triples(std::size_t l_max);

// b * T(l_max): the invariants of b blocks.
std::size_t dim(std::size_t b, std::size_t l_max);

// Clebsch-Gordan coefficient <l1 m1 l2 m2 | l3 m1+m2> by Racah's formula; zero outside the
// ranges of m, when the triangle rule fails, or when m1 = m2 = 0 and l1 + l2 + l3 is odd.
// Panics with `unsupported_l_max_text` when a degree exceeds kMaxDegree.
double clebsch_gordan(int l1, int m1, int l2, int m2, int l3);

// The b * T invariants, block-major (entry q * T + t is block q with triple t). Panics with an
// index-out-of-range text when c is shorter than b (l_max + 1)^2, and with
// `unsupported_l_max_text` when b > 0 and l_max > kMaxDegree.
std::vector<double> from_c(std::span<const double> c, std::size_t b, std::size_t l_max);

// d(from_c)/dc by central differences of step 1e-7: b * T rows by b (l_max + 1)^2 columns. A short
// c is padded with zeros; b = 0 gives the empty 0 x 0 matrix. Panics as `from_c` for l_max.
orvek::Matrix d_from_c(std::span<const double> c, std::size_t b, std::size_t l_max);

}  // namespace tamsel::ace
