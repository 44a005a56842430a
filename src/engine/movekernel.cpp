#include "engine/movekernel.hpp"

#include <array>
#include <cmath>

#include "base/check.hpp"
#include "base/cpu.hpp"
#include "base/numeric.hpp"

namespace tamsel::movekernel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kStepLimit = 1e8;

constexpr double kLanczos0 = 0.9999999999998099;
constexpr std::array<double, 8> kLanczos{
    676.5203681218851,     -1259.1392167224028,  771.3234287776531,      -176.6150291621406,
    12.507343278686905,    -0.13857109526572012, 9.984369578019572e-06, 1.5056327351493116e-07};

// y_i = x_i + (y_i * sigma + 0): the Gaussian step from its normals, in place. The steps never
// alias the point, so the loop vectorises.
[[gnu::always_inline]] inline void gaussian_step(const double* x, double* y, std::size_t n,
                                                 double sigma) {
  const double* __restrict xs = x;
  double* __restrict ys = y;
  for (std::size_t i = 0; i < n; ++i) ys[i] = xs[i] + (ys[i] * sigma + 0.0);
}

using StepKernel = void (*)(const double*, double*, std::size_t, double);

void gaussian_step_baseline(const double* x, double* y, std::size_t n, double sigma) {
  gaussian_step(x, y, n, sigma);
}

#ifdef ORVEK_ISA_CLONES
ORVEK_TARGET_AVX512 void gaussian_step_avx512(const double* x, double* y, std::size_t n,
                                              double sigma) {
  gaussian_step(x, y, n, sigma);
}
#endif

StepKernel step_kernel() {
#ifdef ORVEK_ISA_CLONES
  if (orvek::cpu::best_isa() == orvek::cpu::Isa::kAvx512) return gaussian_step_avx512;
#endif
  return gaussian_step_baseline;
}

// The mirror of a point that is infinite, or whose distance from lo or period 2 * (hi - lo)
// overflows, between finite bounds lo < hi: an infinite v lands on the bound it passed; a finite
// one is mirrored in quarters, where nothing overflows (reflect_scaled).
double mirror_far(double v, double lo, double hi) {
  if (std::isinf(v)) return v > 0.0 ? hi : lo;
  return reflect_scaled(v * 0.25, 2, lo, hi);
}

}  // namespace

double gamma_fn(double x) {
  // Written as 0.5 > x so that NaN takes the Lanczos branch (and comes out NaN) instead of
  // recursing. The reflection recurses once at most: 1 - x >= 0.5 there.
  if (0.5 > x) return kPi / (gamma_fn(1.0 - x) * std::sin(x * kPi));
  x = x + (-1.0);
  double s = kLanczos0;
  for (std::size_t i = 0; i < kLanczos.size(); ++i)
    s = s + kLanczos[i] / (x + static_cast<double>(i + 1));
  const double t = (x + 7.0) + 0.5;
  return (std::exp(-t) * (std::pow(t, x + 0.5) * kSqrtTwoPi)) * s;
}

std::vector<double> reflect_into_box(std::span<const double> x, const orvek::Bounds& box) {
  std::vector<double> y(x.begin(), x.end());
  reflect_into_box_in_place(y, box);
  return y;
}

void reflect_into_box_in_place(std::span<double> y, const orvek::Bounds& box) {
  // The coordinates the box covers, then the index panic (low's length checked before high's) at
  // the first one it does not.
  std::size_t covered = y.size();
  if (box.low.size() < covered) covered = box.low.size();
  if (box.high.size() < covered) covered = box.high.size();
  for (std::size_t i = 0; i < covered; ++i) {
    const double lo = box.low[i];
    const double hi = box.high[i];
    const double w = hi - lo;
    if (w > 0.0) {
      const double two_w = w * 2.0;
      const double d = y[i] - lo;
      if (!(std::isfinite(d) && std::isfinite(two_w)) && std::isfinite(lo) && std::isfinite(hi) &&
          !std::isnan(y[i])) {
        y[i] = mirror_far(y[i], lo, hi);
        continue;
      }
      // fmod keeps the sign of the dividend and returns a dividend already below the divisor in
      // magnitude exactly as it is, so the call is needed only a period or more away.
      double r = std::fabs(d) < two_w ? d : orvek::fmod_positive(d, two_w);
      if (r < 0.0) r = two_w + r;
      // lo + (hi - lo) can round above hi; a NaN coordinate stays NaN.
      const double v = lo + (w < r ? two_w - r : r);
      y[i] = v > hi ? hi : v;
    } else {
      y[i] = lo;
    }
  }
  if (covered < y.size()) {
    orvek::ensure_index(covered, box.low.size());
    orvek::ensure_index(covered, box.high.size());
  }
}

double reflect_scaled(double v, int k, double lo, double hi) {
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi && std::isfinite(v))) {
    std::vector<double> y{std::ldexp(v, k)};
    reflect_into_box_in_place(y, orvek::Bounds({lo}, {hi}, 0.0));
    return y[0];
  }
  // Below a scale of 4 the box's period could overflow: the same value at that scale.
  if (k < 2) {
    v = std::ldexp(v, k - 2);
    k = 2;
  }
  const double q_lo = std::ldexp(lo, -k);
  const double q_w = std::ldexp(hi, -k) - q_lo;
  if (!(q_w > 0.0)) return lo;
  const double q_period = q_w * 2.0;
  const double d = v - q_lo;
  double r = std::fabs(d) < q_period ? d : std::fmod(d, q_period);
  if (r < 0.0) r = q_period + r;
  const double off = q_w < r ? q_period - r : r;
  return orvek::max_num(orvek::min_num(std::ldexp(q_lo + off, k), hi), lo);
}

double reflect_step(double x, double a, double b, double lo, double hi) {
  const orvek::ScaledValue s = orvek::scaled_sum_of_product(x, a, b);
  return reflect_scaled(s.v, s.exp, lo, hi);
}

double reflect_slope(double x, double lo, double hi) {
  double w = hi - lo;
  if (!(w > 0.0)) return 0.0;
  double d = x - lo;
  if (!(std::isfinite(d) && std::isfinite(w * 2.0)) && std::isfinite(lo) && std::isfinite(hi) &&
      std::isfinite(x)) {
    // The fold in quarters, as mirror_far forms it.
    w = hi * 0.25 - lo * 0.25;
    d = x * 0.25 - lo * 0.25;
  }
  const double two_w = w * 2.0;
  double r = std::fmod(d, two_w);
  if (r < 0.0) r = two_w + r;
  return w < r ? -1.0 : 1.0;
}

VisitScale tsallis_visit_scale(double q_v, double temp) {
  const double a = q_v + (-1.0);
  const double p = std::pow(a, 4.0 - q_v);
  const double e2 = std::exp2((2.0 - q_v) / a);
  const double big_a = (p * kSqrtPi) / (e2 * (3.0 - q_v));
  const double g = gamma_fn(1.0 / a + (-0.5));
  const double sigma = std::pow((std::pow(temp, 1.0 / a) * big_a) / g, a / (3.0 - q_v));
  return {sigma, a / (3.0 - q_v)};
}

std::vector<double> tsallis_visit_step(std::span<const double> x, double mean, double sd,
                                       orvek::Rng& rng, double scale, double exponent) {
  std::vector<double> y;
  detail::tsallis_visit_step_into(x, mean, sd, rng, scale, exponent, y);
  return y;
}

double tsallis_visit_coordinate(double x, double mean, double sd, orvek::Rng& rng, double scale,
                                double exponent) {
  const double xi = orvek::standard_normal(rng);
  const double eta = orvek::standard_normal(rng);
  double t = ((mean + sd * xi) * scale) / std::pow(std::fabs(mean + sd * eta), exponent);
  if (t > kStepLimit) {
    t = kStepLimit * orvek::uniform01(rng);
  } else if (t < -kStepLimit) {
    t = -kStepLimit * orvek::uniform01(rng);
  }
  // Near either end of the index range the scale or the power leaves the doubles and the step
  // comes out 0 / 0 or inf / inf; such a step would hand NaN on, so it moves nothing.
  return std::isnan(t) ? x : x + t;
}

namespace detail {

void tsallis_visit_step_into(std::span<const double> x, double mean, double sd, orvek::Rng& rng,
                             double scale, double exponent, std::vector<double>& y) {
  y.resize(x.size());
  for (std::size_t j = 0; j < x.size(); ++j)
    y[j] = tsallis_visit_coordinate(x[j], mean, sd, rng, scale, exponent);
}

}  // namespace detail

Gaussian::Gaussian(double sigma, const orvek::Bounds* fold) : sigma_(sigma), fold_(fold) {
  orvek::ensure(sigma > 0.0, "sigma must be positive");
}

std::vector<double> Gaussian::propose(std::span<const double> x, orvek::Rng& rng,
                                      double temp) const {
  std::vector<double> y;
  propose_into(x, rng, temp, y);
  return y;
}

void Gaussian::propose_into(std::span<const double> x, orvek::Rng& rng, double,
                            std::vector<double>& out) const {
  orvek::ensure(std::isfinite(sigma_), "sigma > 0");
  out.resize(x.size());
  // All the normals first (the same draws in the same order), then one vectorised pass.
  orvek::standard_normals(rng, out);
  if (fold_ != nullptr) {
    // The plain step coordinate by coordinate (the same bits as the vectorised pass), mirrored in
    // scaled form where it leaves the doubles.
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double z = out[i];
      out[i] = step_within_doubles(x[i] + (z * sigma_ + 0.0), x[i], sigma_, z, *fold_, i);
    }
    return;
  }
  static const StepKernel kernel = step_kernel();
  kernel(x.data(), out.data(), x.size(), sigma_);
}

Cauchy::Cauchy(double gamma) : gamma_(gamma) {
  orvek::ensure(gamma > 0.0, "gamma must be positive");
}

std::vector<double> Cauchy::propose(std::span<const double> x, orvek::Rng& rng,
                                    double temp) const {
  std::vector<double> y;
  propose_into(x, rng, temp, y);
  return y;
}

void Cauchy::propose_into(std::span<const double> x, orvek::Rng& rng, double,
                          std::vector<double>& out) const {
  orvek::ensure(gamma_ > 0.0, "gamma > 0");
  out.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    out[i] = x[i] + (std::tan(orvek::uniform01(rng) * kPi) * gamma_ + 0.0);
}

TsallisVisit::TsallisVisit(double q_v) : q_v_(q_v) {
  orvek::ensure(1.0 < q_v && q_v < 3.0, "q_v must lie in (1, 3)");
}

std::vector<double> TsallisVisit::propose(std::span<const double> x, orvek::Rng& rng,
                                          double temp) const {
  std::vector<double> y;
  propose_into(x, rng, temp, y);
  return y;
}

void TsallisVisit::propose_into(std::span<const double> x, orvek::Rng& rng, double temp,
                                std::vector<double>& out) const {
  const VisitScale s = tsallis_visit_scale(q_v_, temp);
  detail::tsallis_visit_step_into(x, 0.0, 1.0, rng, s.sigma, s.exponent, out);
}

}  // namespace tamsel::movekernel
