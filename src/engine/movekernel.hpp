// Continuous move kernels (the proposal parts of the SA presets), the Tsallis visiting step and
// its scale (generalized SA: Tsallis and Stariolo, Physica A, 1996), the gamma function it needs,
// and mirror reflection of a point into a box. Kernels are small value records without random
// state: every draw comes from the caller's generator, coordinate by coordinate in index order.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"

namespace tamsel::movekernel {

// A kernel K offers
//   std::vector<double> K::propose(std::span<const double> x, orvek::Rng& rng, double temp) const
// returning a new point of x's length; x is not changed.
template <class K>
concept MoveKernel = requires(const K& k, std::span<const double> x, orvek::Rng& rng, double temp) {
  { k.propose(x, rng, temp) } -> std::same_as<std::vector<double>>;
};

// A kernel that can also write its proposal into a vector the caller keeps between steps:
//   void K::propose_into(std::span<const double> x, orvek::Rng& rng, double temp,
//                        std::vector<double>& out) const
// gives out the value propose would return, with the same draws; out must not be x's storage.
template <class K>
concept MoveKernelInto = MoveKernel<K> && requires(const K& k, std::span<const double> x,
                                                   orvek::Rng& rng, double temp,
                                                   std::vector<double>& out) {
  { k.propose_into(x, rng, temp, out) } -> std::same_as<void>;
};

// Gamma(x) by the Lanczos approximation (g = 7, nine coefficients); below 0.5 by the reflection
// pi / (Gamma(1 - x) * sin(x * pi)). Follows the formula in floating point: Gamma(0) = +inf, the
// power overflows to +inf from about x = 142 and the result is NaN from about x = 739.
double gamma_fn(double x);

// Each coordinate of x mirrored into [low_i, high_i] with period 2 * (high_i - low_i): a point past
// high by d comes back to high - d, below low by d to low + d; high itself stays. An axis of zero,
// negative or NaN width gives low_i. Between finite bounds an infinite coordinate lands on the
// bound it passed, and a coordinate whose distance or period overflows the doubles is mirrored
// without overflow; elsewhere an infinite or NaN coordinate on a proper axis gives NaN. A result
// that rounds past high is clamped onto it, so every finite result lies in [low_i, high_i]. The
// slack is ignored. A point longer than the box panics with the index-out-of-range text; a shorter
// one is mapped coordinate by coordinate and stays shorter.
std::vector<double> reflect_into_box(std::span<const double> x, const orvek::Bounds& box);
// The same, in place (a point longer than the box panics after its first len(box) coordinates
// have been mapped).
void reflect_into_box_in_place(std::span<double> y, const orvek::Bounds& box);

// The value v 2^k (finite v) mirrored into finite [lo, hi], lo < hi, as reflect_into_box mirrors a
// coordinate, formed at the scale 2^-max(k, 2): the box scaled so has a period within the doubles,
// so a value beyond them is mirrored as the value it stands for. Scaling by a power of two is exact
// (but for bounds so small that they turn subnormal at the scale), so this is the plain mirror of
// v 2^k wherever that is finite. A result that rounds past a bound is clamped onto it, and a box
// that vanishes at the scale gives lo. Other arguments: reflect_into_box of v 2^k on that axis.
double reflect_scaled(double v, int k, double lo, double hi);

// The trial coordinate x + a b mirrored into [lo, hi] as reflect_into_box mirrors a coordinate,
// for finite x, a, b and finite lo < hi, with the sum formed at a power-of-two scale
// (orvek::scaled_sum_of_product) so that a product or sum beyond the doubles is mirrored as the
// value it stands for instead of landing on a bound. For the trial coordinates whose plain form
// leaves the doubles; the result lies in [lo, hi]. Operands that are not all finite, or another
// axis: reflect_into_box of the plain sum on that axis.
double reflect_step(double x, double a, double b, double lo, double hi);

// A step's trial coordinate: `plain`, x + a b as the caller forms it (so it keeps its bits wherever
// it is finite), or where that left the doubles from a finite x on axis i of `box`, its mirror
// image formed scaled (reflect_step). An axis beyond the box keeps `plain`.
inline double step_within_doubles(double plain, double x, double a, double b,
                                  const orvek::Bounds& box, std::size_t i) {
  if (std::isfinite(plain) || !std::isfinite(x) || i >= box.dims) return plain;
  return reflect_step(x, a, b, box.low[i], box.high[i]);
}

// The slope, -1 or +1, of reflect_into_box's mirror on [lo, hi] at a finite x (-1 where the fold
// runs backwards), 0 on an axis without positive width; formed in quarters where the distance
// from lo or the period overflows, as the mirror itself is.
double reflect_slope(double x, double lo, double hi);

// The visiting distribution's scale sigma and exponent e at temperature T for index q_v:
//   a = q_v - 1, P = a^(4 - q_v), E = 2^((2 - q_v) / a), A = (P * sqrt(pi)) / (E * (3 - q_v)),
//   G = gamma_fn(1 / a - 0.5), sigma = ((T^(1 / a) * A) / G)^(a / (3 - q_v)), e = a / (3 - q_v).
// Unguarded: near q_v = 1 sigma degenerates to 0 and then to NaN through gamma_fn, and near
// q_v = 3 the large exponent takes it to 0 or +inf; the visiting step below absorbs either.
struct VisitScale {
  double sigma;
  double exponent;
};
VisitScale tsallis_visit_scale(double q_v, double temp);

// One coordinate x moved by a visiting step: draws two standard normals xi then eta and forms
// t = ((mean + sd * xi) * scale) / |mean + sd * eta|^exponent; a t beyond +1e8 (below -1e8)
// draws one uniform u and becomes 1e8 * u (-1e8 * u). Returns x + t, or x itself when t is NaN
// (0 / 0 or inf / inf, as a scale that under- or overflows near q_v = 1 or 3 gives), so a step
// never hands NaN on. Every user of the visiting distribution moves its coordinates through here.
double tsallis_visit_coordinate(double x, double mean, double sd, orvek::Rng& rng, double scale,
                                double exponent);

// One visiting step from x, not reflected: tsallis_visit_coordinate for each coordinate j in
// order.
std::vector<double> tsallis_visit_step(std::span<const double> x, double mean, double sd,
                                       orvek::Rng& rng, double scale, double exponent);

namespace detail {
// tsallis_visit_step written into y (resized to x's length; not x's storage).
void tsallis_visit_step_into(std::span<const double> x, double mean, double sd, orvek::Rng& rng,
                             double scale, double exponent, std::vector<double>& y);
}  // namespace detail

// Gaussian steps: y_i = x_i + (Z_i * sigma + 0) with one standard normal Z_i per coordinate.
// With a fold box (a chain whose objective sees its points mirrored into that box), a coordinate
// whose step leaves the doubles is the mirror image reflect_step(x_i, sigma, Z_i) instead, which
// that objective values alike; every other coordinate keeps its bits.
class Gaussian {
 public:
  // Panics "sigma must be positive" unless sigma > 0. An infinite sigma passes here and panics
  // "sigma > 0" at the first proposal. The fold box, when given, must outlive the kernel.
  explicit Gaussian(double sigma, const orvek::Bounds* fold = nullptr);
  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temp) const;
  void propose_into(std::span<const double> x, orvek::Rng& rng, double temp,
                    std::vector<double>& out) const;
  double sigma() const { return sigma_; }

 private:
  double sigma_;
  const orvek::Bounds* fold_;
};

// Cauchy steps: y_i = x_i + (tan(U_i * pi) * gamma + 0) with one uniform U_i per coordinate.
class Cauchy {
 public:
  // Panics "gamma must be positive" unless gamma > 0.
  explicit Cauchy(double gamma);
  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temp) const;
  void propose_into(std::span<const double> x, orvek::Rng& rng, double temp,
                    std::vector<double>& out) const;
  double gamma() const { return gamma_; }

 private:
  double gamma_;
};

// Tsallis visiting steps at the proposal's temperature: tsallis_visit_step with mean 0, sd 1 and
// the scale of tsallis_visit_scale(q_v, temp), so two normals per coordinate plus one uniform for
// each coordinate whose step was clamped.
class TsallisVisit {
 public:
  // Panics "q_v must lie in (1, 3)" unless 1 < q_v < 3.
  explicit TsallisVisit(double q_v);
  std::vector<double> propose(std::span<const double> x, orvek::Rng& rng, double temp) const;
  void propose_into(std::span<const double> x, orvek::Rng& rng, double temp,
                    std::vector<double>& out) const;
  double q_v() const { return q_v_; }

 private:
  double q_v_;
};

}  // namespace tamsel::movekernel
