// Objectives and comparisons shared by the sampler-engine tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "bounds.hpp"
#include "engine/history.hpp"

namespace sa_test {

using V = std::vector<double>;

// An objective over `box` that counts its calls (the count is shared by copies, so it survives
// being moved into a variant) and remembers every point it was asked about.
struct CountingObjective {
  orvek::Bounds box;
  std::function<double(std::span<const double>)> fn;
  std::shared_ptr<std::vector<V>> calls = std::make_shared<std::vector<V>>();

  double eval(std::span<const double> x) const {
    calls->emplace_back(x.begin(), x.end());
    return fn(x);
  }
  const orvek::Bounds& bounds() const { return box; }
  std::size_t n_evals() const { return calls->size(); }
};

inline double sphere(std::span<const double> x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return s;
}

inline CountingObjective sphere_objective(std::size_t dim, double lo = -2.0, double hi = 2.0) {
  return {orvek::Bounds(V(dim, lo), V(dim, hi), 1e-9), sphere};
}

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool same_bits(const V& a, const V& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// Two records equal line by line and bit for bit.
inline void expect_same_history(const tamsel::history::History& a, const tamsel::history::History& b) {
  ASSERT_EQ(a.epochs.size(), b.epochs.size());
  for (std::size_t i = 0; i < a.epochs.size(); ++i) {
    const auto& p = a.epochs[i];
    const auto& q = b.epochs[i];
    EXPECT_EQ(p.epoch, q.epoch) << "line " << i;
    EXPECT_TRUE(same_bits(p.temp, q.temp)) << "line " << i;
    EXPECT_EQ(p.accepted, q.accepted) << "line " << i;
    EXPECT_EQ(p.rejected, q.rejected) << "line " << i;
    EXPECT_TRUE(same_bits(p.best_val, q.best_val)) << "line " << i;
  }
  EXPECT_TRUE(same_bits(a.best_pos, b.best_pos));
  EXPECT_TRUE(same_bits(a.best_val, b.best_val));
}

}  // namespace sa_test
