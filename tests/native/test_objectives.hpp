// Objectives and gradients for driver tests: closures over a box that record every call.
#pragma once

#include <cmath>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/linalg.hpp"
#include "bounds.hpp"

namespace test_objectives {

using V = std::vector<double>;

struct FnObjective {
  orvek::Bounds box;
  std::function<double(const V&)> fn;
  mutable std::vector<V> calls;  // every point passed to eval, in call order

  FnObjective(orvek::Bounds b, std::function<double(const V&)> f) : box(std::move(b)), fn(std::move(f)) {}
  double eval(std::span<const double> x) const {
    calls.emplace_back(x.begin(), x.end());
    return fn(calls.back());
  }
  const orvek::Bounds& bounds() const { return box; }
};

// An objective with its own batch evaluation, answering whatever `batch_fn` returns.
struct BatchObjective : FnObjective {
  std::function<V(const orvek::Matrix&)> batch_fn;
  mutable std::vector<orvek::Matrix> batches;

  BatchObjective(orvek::Bounds b, std::function<double(const V&)> f,
                 std::function<V(const orvek::Matrix&)> batch)
      : FnObjective(std::move(b), std::move(f)), batch_fn(std::move(batch)) {}
  V eval_batch(const orvek::Matrix& xs) const {
    batches.push_back(xs);
    return batch_fn(xs);
  }
};

struct FnGradient {
  std::function<V(const V&)> fn;
  mutable std::vector<V> calls;

  explicit FnGradient(std::function<V(const V&)> f) : fn(std::move(f)) {}
  V grad(std::span<const double> x) const {
    calls.emplace_back(x.begin(), x.end());
    return fn(calls.back());
  }
};

inline double sphere(const V& x) {
  double s = 0.0;
  for (double e : x) s += e * e;
  return s;
}

inline V sphere_grad(const V& x) {
  V g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * x[i];
  return g;
}

inline double rosenbrock(const V& x) {
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
    s += 100.0 * a * a + b * b;
  }
  return s;
}

inline V rosenbrock_grad(const V& x) {
  V g(x.size(), 0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] += -400.0 * x[i] * a - 2.0 * (1.0 - x[i]);
    g[i + 1] += 200.0 * a;
  }
  return g;
}

// A tilted bowl with ripples: distinct values everywhere, so acceptance and selection matter.
inline double bumpy(const V& x) {
  double s = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double c = 0.3 * static_cast<double>(j) - 0.2;
    s += (x[j] - c) * (x[j] - c) + 0.3 * std::sin(7.0 * x[j] + static_cast<double>(j));
  }
  return s;
}

inline V bumpy_grad(const V& x) {
  V g(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double c = 0.3 * static_cast<double>(j) - 0.2;
    g[j] = 2.0 * (x[j] - c) + 2.1 * std::cos(7.0 * x[j] + static_cast<double>(j));
  }
  return g;
}

inline orvek::Bounds cube(std::size_t dims, double lo, double hi) {
  return orvek::Bounds(V(dims, lo), V(dims, hi), 0.0);
}

}  // namespace test_objectives
