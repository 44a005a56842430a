// Smooth local descriptors of point clusters: real spherical harmonics, the neighbour expansion
// in radial Gaussians times harmonics and its rotation-invariant power spectrum (Bartok, Kondor
// and Csanyi, PRB 2013), the three-body invariants of that expansion (the cluster-expansion
// triples of `ace.hpp`; Drautz, PRB 2019), the analytic Jacobians of both with respect to the
// coordinates, and the small linear-algebra steps that descriptor-space moves are built from.
// A cluster state is a flat vector of 3n f64, point i at coordinates 3i, 3i + 1, 3i + 2.
// Everything here is a pure function of its arguments (three helpers change the vector they are
// given) and draws nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::soap {

// ---------------------------------------------------------------------------------------------
// Real spherical harmonics. A harmonic vector holds (l_max + 1)^2 values, degree l and order m
// at index l^2 + l + m; for m > 0 entry (l, m) carries sqrt(2) cos(m phi) and (l, -m) carries
// sqrt(2) sin(m phi). Neither function normalises its direction: a longer vector gives the solid
// harmonics r^l Y instead.

// All harmonics up to degree l_max by the associated Legendre recursion. These carry the
// Condon-Shortley phase, so entries of odd m are the negatives of the closed forms of
// `tesseral`; every invariant built from them is unchanged by that sign.
std::vector<double> ylm_real(std::array<double, 3> r, std::size_t l_max);

struct Harmonics {
  std::vector<double> values;                   // (l_max + 1)^2 harmonic values
  std::vector<std::array<double, 3>> gradients; // d/dx, d/dy, d/dz of each value
};

// Harmonics with their gradients. Up to degree 3: closed-form polynomials (no Condon-Shortley
// phase) with their Cartesian gradients in space, which keep a component along u. From degree 4:
// the values of `ylm_real` for every degree and gradients along the sphere by central differences
// (step 1e-7 along each axis, both ends renormalised). Callers project the gradients onto the
// plane normal to u, where both kinds agree.
Harmonics tesseral(std::array<double, 3> u, std::size_t l_max);

// ---------------------------------------------------------------------------------------------
// Neighbour expansion and local power spectra.

// Descriptor settings. The soap move uses n_max = 3, l_max = 6.
struct SoapParams {
  std::size_t n_max = 3;  // radial functions n = 0 .. n_max - 1
  std::size_t l_max = 6;  // largest harmonic degree
  double r_cut = 0.0;     // cutoff radius in the coordinates' unit; <= 0 gives zero descriptors
};

// Species labels, one per point; a point beyond the end of the list has label 0. An empty span
// stands for "no species list": one channel, label 0.
using Species = std::span<const std::uint32_t>;

// The distinct labels ascending; {0} for an empty list. Never empty.
std::vector<std::uint32_t> neighbor_channels(Species species);

// Spectrum entries per channel: n_max (n_max + 1) / 2 * (l_max + 1).
std::size_t spectrum_length(std::size_t n_max, std::size_t l_max);

struct Expansion {
  // channels * spectrum_length entries: per channel, n ascending, n' = n .. n_max - 1, l = 0 ..
  // l_max (last fastest) of sum over m of c(ch, n, lm) c(ch, n', lm).
  std::vector<double> spectrum;
  // channels * n_max * (l_max + 1)^2 entries: (ch, n, k) at (ch * n_max + n) * (l_max + 1)^2 + k.
  std::vector<double> coefficients;
};

// The expansion around point i of the first n points of `positions`: every other point j with
// 1e-12 <= |x_j - x_i| < r_cut adds R_n(r) Y(u) to its channel, where R_n(r) =
// t^n exp(-r^2 / (2 sigma^2)) f_c(r), sigma = r_cut / 3, t = r / r_cut capped to [0, 1] and
// f_c(r) = (cos(pi r / r_cut) + 1) / 2. Panics with an index-out-of-range text when positions
// hold fewer than 3n values or i >= n.
Expansion atom_expand(std::span<const double> positions, std::size_t i, std::size_t n,
                      std::size_t n_max, std::size_t l_max, double r_cut, Species species = {});

// n x (channels * spectrum_length) matrix whose row i is the power spectrum of point i,
// n = len(positions) / 3 rounded down. All zero with fewer than two points or r_cut not > 0.
orvek::Matrix local_spectra_z(std::span<const double> positions, const SoapParams& params,
                              Species species = {});

// The power spectra followed by each channel's three-body invariants (`ace::from_c` of the
// channel's n_max coefficient blocks): n x (D + channels * n_max * T) with D the width of
// `local_spectra_z` and T = `ace::triples(l_max).size()`. All zero with fewer than two points
// or r_cut not > 0. Panics as `ace::from_c` does for an l_max it does not support.
orvek::Matrix local_nu3_z(std::span<const double> positions, const SoapParams& params,
                          Species species = {});

// ---------------------------------------------------------------------------------------------
// Jacobians.

// d(local_spectra_z)/dx: n * P rows (row i * P + q is entry q of point i's spectrum) by 3n
// columns (column 3j + a is coordinate a of point j), P the width of `local_spectra_z`. All zero
// with fewer than two points or r_cut not > 0.
orvek::Matrix jacobian_z(std::span<const double> positions, const SoapParams& params,
                         Species species = {});

// Product rule for one coefficient derivative: coefficient (s, k) of the block's channel changed
// by `delta` with respect to column `col`, so every spectrum row of degree floor(sqrt(k)) that
// involves radial index s gains its derivative in that column. `row0` is the first row of the
// (centre, channel) spectrum block; `coefficients` are the centre's n_max * block coefficients of
// that channel; block = (l_max + 1)^2. Panics with an index-out-of-range text when the block's
// rows, the column, s, k or the coefficients do not fit.
void accumulate_dp(orvek::Matrix& jacobian, std::size_t row0, std::size_t n_max,
                   std::size_t l_max, std::size_t block, std::span<const double> coefficients,
                   double delta, std::size_t s, std::size_t k, std::size_t col);

// d(three-body invariants)/dx: n * C * dim rows (row i * C * dim + k * dim + q is invariant q of
// channel k of point i; dim = ace::dim(n_max, l_max), C the channel count) by 3n columns. The
// coefficient derivatives are analytic, chained through `ace::d_from_c`. All zero with fewer than
// two points, no triples or r_cut not > 0; otherwise panics as `ace::d_from_c` does for an l_max
// it does not support.
orvek::Matrix jacobian_nu3_z(std::span<const double> positions, const SoapParams& params,
                             Species species = {});

// ---------------------------------------------------------------------------------------------
// Step algebra for descriptor-space moves.

// Ridge least squares: the x minimising |J x - r|^2 + 0.001 |x|^2, by Cholesky factorisation of
// J^T J + 0.001 I. A pivot that is not positive (NaN included) gives the zero vector. Panics with
// an index-out-of-range text when r is shorter than J has rows.
std::vector<double> tikhonov_jtj(const orvek::Matrix& j, std::span<const double> r);

// Removes the rigid translation and rotation from displacement d about the points of x (their
// centroid and inertia tensor, 1e-9 added on its diagonal): first the mean displacement, then the
// rotation omega solving I omega = sum r_i x d_i, unless |det I| < 1e-18. Does nothing with fewer
// than three positions. Panics with an index-out-of-range text when d is shorter than x.
void strip_rigid(std::span<const double> x, std::span<double> d);

// n flags: all true without a list; otherwise exactly the listed indices below n.
std::vector<bool> mobile_mask(std::size_t n,
                              std::optional<std::span<const std::size_t>> indices = std::nullopt);

struct WeightedMean {
  std::vector<double> mean;  // w entries
  double weight_sum = 0.0;   // sum of the positive weights used
};

// Weighted mean of the first w entries of the rows of S whose weight is > 0 (rows of a
// non-positive or NaN weight are skipped); when the weight sum
// is not above 1e-12 the unnormalised sum is returned. Panics with an index-out-of-range text
// when the weights are fewer than the rows or w exceeds the columns (with any row weighted).
WeightedMean mu_weighted(const orvek::Matrix& s, std::span<const double> weights, std::size_t w);

// x + d * max(cap, 1e-6) / rho, rho the root mean square of the per-point displacement lengths
// over all points; a copy of x when rho < 1e-15. Panics with kScaleLengthText when d and x differ
// in length.
std::vector<double> scale_to_cap(std::span<const double> x, std::vector<double> d, double cap);

// As `scale_to_cap`, with rho taken over the support only (points with |d_i|^2 > 1e-24); a copy
// of x without support, with fewer than three values in d or with rho < 1e-15.
std::vector<double> scale_support_to_cap(std::span<const double> x, std::vector<double> d,
                                         double cap);

// With six or more points, keeps the displacement of the five points that move most (ties: lower
// index first) and zeroes the rest. Panics with kConcentrateNanText on a NaN length.
void concentrate_residual(std::span<double> d);

inline constexpr std::string_view kScaleLengthText =
    "a displacement must have as many coordinates as the positions";
inline constexpr std::string_view kConcentrateNanText =
    "concentrate_residual cannot order a NaN displacement";

}  // namespace tamsel::soap
