/*
 * Implements the Gaussian and q-Gaussian momentum kinds and the entry's index check. Both
 * q-Gaussian formulas use the factor 1 + (q - 1)/2 |p|^2, computed through squared_norm, so the
 * velocity is the derivative of the kinetic energy.
 */
#include "engine/hmc/momentum.hpp"

#include <cmath>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/numfmt.hpp"

namespace tamsel::hmc::momentum {

double squared_norm(std::span<const double> p) {
  double s = 0.0;
  for (double pj : p) s += pj * pj;
  return s;
}

std::vector<double> GaussianMomentum::sample(std::size_t dim, orvek::Rng& rng) const {
  std::vector<double> p(dim);
  orvek::standard_normals(rng, p);
  return p;
}

void GaussianMomentum::velocity(std::span<const double> p, std::span<double> v) const {
  for (std::size_t j = 0; j < p.size(); ++j) v[j] = p[j];
}

QGaussianMomentum::QGaussianMomentum(double q) : q_(q) {
  orvek::ensure(q > 1.0, "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum");
}

std::vector<double> QGaussianMomentum::sample(std::size_t dim, orvek::Rng& rng) const {
  // Example: q = 1.5 and dim = 2 give alpha = -1 + 2 = 1, which passes. With dim = 4, alpha = 0
  // and the call panics.
  const double alpha = (-0.5 * static_cast<double>(dim)) + 1.0 / (q_ - 1.0);
  if (!(alpha > 0.0))
    orvek::panic("q-Gaussian requires q < 1 + 2/dim; got q=" + orvek::format_message(q_) +
                 ", dim=" + std::to_string(dim) + ", alpha=" + orvek::format_message(alpha));
  const double g = orvek::gamma(rng, alpha);
  // The floor keeps a Gamma draw that underflows to 0 from giving an infinite scale.
  const double scale = std::sqrt(1.0 / ((q_ - 1.0) * orvek::max_num(g, 1e-300)));
  std::vector<double> p(dim);
  orvek::standard_normals(rng, p);
  for (double& pj : p) pj = pj * scale;
  return p;
}

double QGaussianMomentum::kinetic_energy(std::span<const double> p) const {
  const double s = squared_norm(p);
  // Example: q = 3 and |p|^2 = 1 give ln(2) / 2.
  return std::log(1.0 + (0.5 * (q_ - 1.0)) * s) * (1.0 / (q_ - 1.0));
}

void QGaussianMomentum::velocity(std::span<const double> p, std::span<double> v) const {
  // For q > 1 the denominator is at least 1, so each velocity component is never larger in size
  // than its momentum component.
  const double denom = 1.0 + (0.5 * (q_ - 1.0)) * squared_norm(p);
  for (std::size_t j = 0; j < p.size(); ++j) v[j] = p[j] / denom;
}

std::string index_error(double q, std::size_t dim) {
  const double bound = 2.0 / static_cast<double>(dim) + 1.0;
  // Example: dim = 4 gives a bound of 1.5, so q = 1.5 returns the text. A NaN q fails q > 1 and
  // returns empty.
  if (q > 1.0 && q >= bound)
    return "q-Gaussian momentum requires q < 1 + 2/dim = " + orvek::format_message(bound) +
           " for dim = " + std::to_string(dim) + "; got q = " + orvek::format_message(q);
  return {};
}

}  // namespace tamsel::hmc::momentum
