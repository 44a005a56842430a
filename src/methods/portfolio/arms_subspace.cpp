#include "methods/portfolio/arms_subspace.hpp"

#include <cmath>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio {

namespace {

constexpr int kSubspaceIterations = 30;
constexpr double kRefillNorm = 1e-300;  // a column at most this long is refilled

// xorshift64* (Vigna, 2016) mapped to [-0.5, 0.5); the state is never zero.
class CentredXorshift {
 public:
  explicit CentredXorshift(std::uint64_t seed) : s_(seed | 1) {}

  double next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return static_cast<double>((s_ * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53 - 0.5;
  }

 private:
  std::uint64_t s_;
};

// Z += g (Q^T g)^T, column by column.
void add_outer_product(const orvek::Matrix& q, std::span<const double> g, orvek::Matrix& z) {
  const std::size_t d = q.rows();
  double v[kReducedDim];
  for (std::size_t j = 0; j < kReducedDim; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < d; ++i) s += q(i, j) * g[i];
    v[j] = s;
  }
  for (std::size_t j = 0; j < kReducedDim; ++j)
    for (std::size_t i = 0; i < d; ++i) z(i, j) = g[i] * v[j] + z(i, j);
}

// Modified Gram-Schmidt over the columns in order; a collapsed column is refilled at random and
// left as drawn, so that later columns are still projected against it.
void orthonormalise(orvek::Matrix& z, CentredXorshift& draws) {
  const std::size_t d = z.rows();
  for (std::size_t j = 0; j < kReducedDim; ++j) {
    for (std::size_t p = 0; p < j; ++p) {
      double c = -0.0;
      for (std::size_t i = 0; i < d; ++i) c += z(i, j) * z(i, p);
      for (std::size_t i = 0; i < d; ++i) z(i, j) = z(i, j) - c * z(i, p);
    }
    double ss = -0.0;
    for (std::size_t i = 0; i < d; ++i) ss += z(i, j) * z(i, j);
    const double norm = std::sqrt(ss);
    if (norm > kRefillNorm) {
      for (std::size_t i = 0; i < d; ++i) z(i, j) = z(i, j) / norm;
    } else {
      for (std::size_t i = 0; i < d; ++i) z(i, j) = draws.next();
    }
  }
}

}  // namespace

orvek::Matrix active_subspace_basis(std::span<const std::vector<double>> gradients,
                                    std::size_t count, std::size_t d, std::uint64_t seed) {
  orvek::ensure(count <= gradients.size(), "gradient count exceeds the gradients given");
  for (std::size_t k = 0; k < count; ++k)
    orvek::ensure_eq(gradients[k].size(), d, "gradient length must match the dimension");

  CentredXorshift draws(seed);
  orvek::Matrix q(d, kReducedDim);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < kReducedDim; ++j) q(i, j) = draws.next();

  for (int it = 0; it < kSubspaceIterations; ++it) {
    orvek::Matrix z(d, kReducedDim);
    for (std::size_t k = 0; k < count; ++k) add_outer_product(q, gradients[k], z);
    orthonormalise(z, draws);
    q = std::move(z);
  }
  return q;
}

namespace detail {

std::uint64_t reduced_gradient_count(std::uint64_t slice) {
  const std::uint64_t half = slice / 2;
  if (half < kReducedMinGradients) return kReducedMinGradients;
  return half < kReducedMaxGradients ? half : kReducedMaxGradients;
}

std::uint64_t reduced_chain_count(std::uint64_t rem) {
  const std::uint64_t k = rem / kReducedUnitsPerChain;
  if (k < kReducedMinChains) return kReducedMinChains;
  return k < kReducedMaxChains ? k : kReducedMaxChains;
}

orvek::Bounds reduced_box(const orvek::Bounds& bounds) {
  double r = 0.5 * std::sqrt(sum_sq_diff(bounds.dims, bounds.low, bounds.high));
  if (!(r <= kReducedMaxRadius)) {
    // Widths beyond about 1e154 overflow the squares: the half diagonal formed over the largest
    // width, then capped so that no sum of the four reduced coordinates' moves overflows.
    double m = 0.0;
    for (std::size_t k = 0; k < bounds.dims; ++k)
      m = orvek::max_num(m, usable_width(bounds.low[k], bounds.high[k]));
    double s = 0.0;
    for (std::size_t k = 0; k < bounds.dims; ++k) {
      const double q = usable_width(bounds.low[k], bounds.high[k]) / m;
      s += q * q;
    }
    r = orvek::min_num(0.5 * m * std::sqrt(s), kReducedMaxRadius);
  }
  return orvek::Bounds(std::vector<double>(kReducedDim, -r), std::vector<double>(kReducedDim, r),
                       kReducedBoxSlack);
}

bool usable_gradient(std::span<const double> g, std::size_t d) {
  return g.size() == d && orvek::all_finite(g);
}

}  // namespace detail

}  // namespace tamsel::methods::portfolio
