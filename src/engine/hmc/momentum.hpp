// Momentum distributions of the HMC sampler: standard normal, or the q-Gaussian, a heavy-tailed
// Gamma scale mixture of normals (the Tsallis construction used by generalized SA) whose tails let
// a trajectory climb out of narrow local wells. Each kind gives its draw, its kinetic energy K(p)
// and its velocity v(p) = dK/dp.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/rng.hpp"

namespace tamsel::hmc::momentum {

// |p|^2, summed in index order.
double squared_norm(std::span<const double> p);

// What the sampler needs of a momentum kind.
template <class M>
concept Momentum = requires(const M& m, std::size_t dim, orvek::Rng& rng, std::span<const double> p,
                            std::span<double> v) {
  { m.sample(dim, rng) } -> std::same_as<std::vector<double>>;
  { m.kinetic_energy(p) } -> std::same_as<double>;
  m.velocity(p, v);
};

// p ~ N(0, I); K = |p|^2 / 2, v = p.
struct GaussianMomentum {
  // dim standard normal draws, in index order.
  std::vector<double> sample(std::size_t dim, orvek::Rng& rng) const;
  double kinetic_energy(std::span<const double> p) const { return 0.5 * squared_norm(p); }
  // v must be as long as p.
  void velocity(std::span<const double> p, std::span<double> v) const;
};

// K = ln(1 + (q - 1)/2 * |p|^2) / (q - 1), v = p / (1 + (q - 1)/2 * |p|^2).
class QGaussianMomentum {
 public:
  // Panics "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum" unless q > 1.
  explicit QGaussianMomentum(double q);

  double q() const { return q_; }

  // alpha = -dim/2 + 1/(q - 1) must be positive (panics otherwise, naming q, dim and alpha);
  // draws one Gamma(alpha, 1) variate G, then dim standard normals N_i in index order, and returns
  // N_i * sqrt(1 / ((q - 1) * max(G, 1e-300))).
  std::vector<double> sample(std::size_t dim, orvek::Rng& rng) const;
  double kinetic_energy(std::span<const double> p) const;
  void velocity(std::span<const double> p, std::span<double> v) const;

 private:
  double q_;
};

// The entry's check of the momentum index against the dimension: q-Gaussian momentum needs the
// Gamma shape -dim/2 + 1/(q - 1) > 0, that is q < 1 + 2/dim. For q > 1 at or above that bound the
// text "q-Gaussian momentum requires q < 1 + 2/dim = {bound} for dim = {dim}; got q = {q}";
// otherwise empty (q <= 1 means Gaussian momentum; NaN passes, and the sampler refuses it).
std::string index_error(double q, std::size_t dim);

}  // namespace tamsel::hmc::momentum
