// The gradient interface and the differentiable objective, bound at compile time.
//
// A Gradient G offers  std::vector<double> G::grad(std::span<const double> x) const  (a new vector;
// its length is the implementor's business: adapters return what the user's callable returned).
// A DifferentiableObjective is an Objective that is also a Gradient; orvek::value_and_gradient
// uses a member value_and_gradient when the type has one, and otherwise evaluates the value and
// then the gradient at the same point.
#pragma once

#include <concepts>
#include <span>
#include <utility>
#include <vector>

#include "objective.hpp"

namespace orvek {

template <class G>
concept Gradient = requires(const G& g, std::span<const double> x) {
  { g.grad(x) } -> std::same_as<std::vector<double>>;
};

template <class F>
concept DifferentiableObjective = Objective<F> && Gradient<F>;

template <DifferentiableObjective F>
std::pair<double, std::vector<double>> value_and_gradient(const F& f, std::span<const double> x) {
  if constexpr (requires { { f.value_and_gradient(x) } -> std::same_as<std::pair<double, std::vector<double>>>; }) {
    return f.value_and_gradient(x);
  } else {
    // The value call completes (Python call included) before the gradient call starts.
    double v = f.eval(x);
    return {v, f.grad(x)};
  }
}

}  // namespace orvek
