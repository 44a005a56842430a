// The gradient interface and the differentiable objective, bound at compile time.
//
// A Gradient G offers  std::vector<double> G::grad(std::span<const double> x) const  (a new vector;
// its length is the implementor's business: adapters return what the user's callable returned).
// A DifferentiableObjective is an Objective that is also a Gradient; orvek::value_and_gradient
// uses a member value_and_gradient when the type has one, and otherwise evaluates the value and
// then the gradient at the same point.
#pragma once

#include <concepts>
#include <cstddef>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/check.hpp"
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

// Ends the call where a user gradient answered `returned` components for a point of `dim`
// coordinates, with a text that names the user's argument.
[[noreturn]] inline void gradient_length_panic(std::size_t returned, std::size_t dim,
                                               std::source_location where = std::source_location::current()) {
  panic("grad_fn returned a gradient of length " + std::to_string(returned) + " for a point of dimension " +
            std::to_string(dim),
        where);
}

}  // namespace orvek
