// Neighbourhoods: which proposals a sampler may evaluate.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

namespace tamsel::neigh {

// A neighbourhood N offers  bool N::contains(std::span<const double> x) const.
template <class N>
concept Neighborhood = requires(const N& n, std::span<const double> x) {
  { n.contains(x) } -> std::same_as<bool>;
};

// All of R^dim: a point belongs exactly when it has dim coordinates. Nothing bounds it, so a
// chain may leave the box and its objective is then evaluated outside it.
struct ContinuousR_n {
  std::uint64_t dim = 0;

  bool contains(std::span<const double> x) const { return x.size() == dim; }
};

}  // namespace tamsel::neigh
