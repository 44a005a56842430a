// The Omelyan minimum-norm integrator (second order, kick-drift-kick-drift-kick with the
// coefficient lambda ~ 0.1932), which has a smaller energy error than leapfrog at two gradients
// per step. After Omelyan, Mryglod & Folk, Phys. Rev. E 65 (2002) 056706.
// Potential U(x)/T with the momentum kind's velocity; points are never confined to a box.
// Gradient work: 1 + 2 * l_steps calls per trajectory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "gradient.hpp"
#include "engine/hmc/momentum.hpp"

namespace tamsel::hmc::integrator {

inline constexpr double kOmelyanLambda = 0.1931833275037836;

class OmelyanIntegrator {
 public:
  // Panics "epsilon must be positive" unless epsilon > 0, then "l_steps must be at least 1".
  OmelyanIntegrator(double epsilon, std::uint64_t l_steps);

  double epsilon() const { return epsilon_; }        // base step size
  std::uint64_t l_steps() const { return l_steps_; }  // Omelyan steps per trajectory

  // Moves (x, p) along one trajectory of l_steps steps of size h at temperature `temp`.
  // Gradient calls: one at the start, then two per step; the last one of a step serves the first
  // kick of the next. A gradient shorter than x ends the call with the gradient-length panic at
  // the first kick that reads it; extra entries are ignored. False, with no further gradient
  // call, once x is not finite (at the start or after a drift: an overflowing step or force, a
  // NaN step size), so a point that is not finite is never handed to the gradient; (x, p) then
  // hold the state at that drift. True when the trajectory ran to its end.
  template <orvek::Gradient G, momentum::Momentum M>
  bool trajectory(const G& gradient, const M& momentum, std::vector<double>& x,
                  std::vector<double>& p, double h, double temp, double lambda) const;

 private:
  double epsilon_;
  std::uint64_t l_steps_;
};

namespace detail {

inline void require_length(const std::vector<double>& g, std::size_t n) {
  if (g.size() < n) orvek::gradient_length_panic(g.size(), n);
}

// p_j <- p_j - (g_j * c) / T
inline void kick(std::vector<double>& p, const std::vector<double>& g, double c, double temp) {
  require_length(g, p.size());
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = p[j] - (g[j] * c) / temp;
}

// x_j <- v_j * c + x_j with v the velocity of the current momentum.
template <class M>
void drift(std::vector<double>& x, const std::vector<double>& p, std::vector<double>& v,
           const M& momentum, double c) {
  momentum.velocity(p, v);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = v[j] * c + x[j];
}

}  // namespace detail

template <orvek::Gradient G, momentum::Momentum M>
bool OmelyanIntegrator::trajectory(const G& gradient, const M& momentum, std::vector<double>& x,
                                   std::vector<double>& p, double h, double temp,
                                   double lambda) const {
  if (!orvek::all_finite(x)) return false;
  const double c1 = h * lambda;
  const double c2 = (1.0 - (lambda + lambda)) * h;
  const double c3 = 0.5 * h;
  std::vector<double> v(x.size());
  std::vector<double> g = gradient.grad(x);
  for (std::uint64_t step = 0; step < l_steps_; ++step) {
    detail::kick(p, g, c1, temp);
    detail::drift(x, p, v, momentum, c3);
    if (!orvek::all_finite(x)) return false;
    g = gradient.grad(x);
    detail::kick(p, g, c2, temp);
    detail::drift(x, p, v, momentum, c3);
    if (!orvek::all_finite(x)) return false;
    g = gradient.grad(x);
    // Not merged with the next step's first kick: the sum c1 + c1 would round differently.
    detail::kick(p, g, c1, temp);
  }
  return true;
}

}  // namespace tamsel::hmc::integrator
