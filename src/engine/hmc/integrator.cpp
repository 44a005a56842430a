/*
 * Only the constructor is defined here: it stores both settings, then panics on a non-positive or
 * NaN epsilon and on zero steps.
 */
#include "engine/hmc/integrator.hpp"

namespace tamsel::hmc::integrator {

OmelyanIntegrator::OmelyanIntegrator(double epsilon, std::uint64_t l_steps)
    : epsilon_(epsilon), l_steps_(l_steps) {
  orvek::ensure(epsilon > 0.0, "epsilon must be positive");
  orvek::ensure(l_steps != 0, "l_steps must be at least 1");
}

}  // namespace tamsel::hmc::integrator
