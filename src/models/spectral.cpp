/*
 * Implements the Jacobi eigen-solver, the normalised-Laplacian embedding built on it, the
 * compaction of a transition graph to its active basins, and the rebuild of the spectral bias's
 * coordinates. symmetric_eigen copies the view, runs rotation sweeps until the off-diagonal part
 * is small or the sweeps run out, then orders the eigenpairs ascending. laplacian_embedding passes
 * I − SWS to it and drops the first eigenpair. rebuild_coordinates chains adjacency, then the
 * embedding, then a per-column rescale, and keys the rows by basin id. No state is kept between
 * calls.
 */
#include "models/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/check.hpp"

namespace tamsel::spectral {

namespace {

constexpr double kOffTolerance = 1e-14;
// Pivots below this size are skipped, so a zero entry never puts 2·apq = 0 into the denominator of
// theta.
constexpr double kSkipPivot = 1e-300;
constexpr std::size_t kEmbeddingSweeps = 64;

// Norm of the strict upper triangle and the sum of |diagonal|, the convergence measure.
bool is_diagonal_enough(const orvek::Matrix& a) {
  const std::size_t n = a.rows();
  double off2 = 0.0;
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = p + 1; q < n; ++q) off2 += a(p, q) * a(p, q);
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale += std::fabs(a(i, i));
  // NaN never passes, so a NaN entry runs every sweep.
  return std::sqrt(off2) <= kOffTolerance * (scale + 1.0);
}

// Right-multiplies by the rotation J, touching only columns p and q. Applied to v, it accumulates
// the product of all rotations, so v's columns end as the eigenvectors.
void rotate_columns(orvek::Matrix& m, std::size_t p, std::size_t q, double c, double s) {
  for (std::size_t k = 0; k < m.rows(); ++k) {
    const double mp = m(k, p);
    const double mq = m(k, q);
    m(k, p) = c * mp - s * mq;
    m(k, q) = s * mp + c * mq;
  }
}

// Left-multiplies by J transposed. Together with rotate_columns this forms JᵀAJ, which zeroes
// A[p][q] and keeps A symmetric.
void rotate_rows(orvek::Matrix& m, std::size_t p, std::size_t q, double c, double s) {
  for (std::size_t k = 0; k < m.cols(); ++k) {
    const double mp = m(p, k);
    const double mq = m(q, k);
    m(p, k) = c * mp - s * mq;
    m(q, k) = s * mp + c * mq;
  }
}

// One cyclic sweep over the upper triangle in row order. The rotation annihilates A[p][q] with
// t = tan(phi) the smaller root of t^2 + 2 theta t - 1 = 0, which keeps |phi| <= pi/4.
void sweep(orvek::Matrix& a, orvek::Matrix& v) {
  const std::size_t n = a.rows();
  for (std::size_t p = 0; p + 1 < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      const double apq = a(p, q);
      if (std::fabs(apq) < kSkipPivot) continue;
      // Example: a(p,p)=1, a(q,q)=3, apq=1 gives theta=1, t=1/(1+√2)≈0.414, c≈0.924, s≈0.383.
      const double theta = (a(q, q) - a(p, p)) / (2.0 * apq);
      // sign(+0) = +1 and sign(-0) = -1; a NaN theta keeps NaN.
      const double sign = std::isnan(theta) ? theta : std::copysign(1.0, theta);
      // This form avoids cancellation: for a large theta, t is close to 1/(2·theta) rather than a
      // difference of near-equal values.
      const double t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      rotate_columns(a, p, q, c, s);
      rotate_rows(a, p, q, c, s);
      rotate_columns(v, p, q, c, s);
    }
  }
}

}  // namespace

EigenDecomposition symmetric_eigen(MatrixView input, std::size_t max_sweeps) {
  orvek::ensure_eq(input.rows, input.cols, kNotSquareText);
  const std::size_t n = input.rows;
  orvek::Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = input(i, j);
  orvek::Matrix v = orvek::Matrix::identity(n);

  for (std::size_t s = 0; s < max_sweeps; ++s) {
    // The test runs before each sweep, so a diagonal input, or n ≤ 1, runs no sweep and v stays
    // the identity.
    if (is_diagonal_enough(a)) break;
    sweep(a, v);
  }

  std::vector<double> diag(n);
  for (std::size_t i = 0; i < n; ++i) diag[i] = a(i, i);
  // With n = 1 a NaN value is returned unchecked, since there is nothing to order.
  if (n >= 2)
    for (double d : diag) orvek::ensure(!std::isnan(d), kNanEigenvalueText);
  // Ordinary < on NaN-free values: -0 and +0 tie and keep their diagonal order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return diag[x] < diag[y]; });

  EigenDecomposition out{std::vector<double>(n), orvek::Matrix(n, n)};
  for (std::size_t j = 0; j < n; ++j) {
    out.values[j] = diag[order[j]];
    for (std::size_t i = 0; i < n; ++i) out.vectors(i, j) = v(i, order[j]);
  }
  return out;
}

EmbeddingOutcome laplacian_embedding(MatrixView w, std::size_t k) {
  const std::size_t n = w.rows;
  if (n < 3) return EmbeddingFailure::too_few_nodes(n);

  std::vector<double> degree(n, 0.0);
  std::size_t non_positive = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < w.cols; ++j) degree[i] += w(i, j);
    if (degree[i] <= 0.0) ++non_positive;
  }
  if (non_positive > 0) return EmbeddingFailure::non_positive_degrees(non_positive);

  // The Laplacian reads columns 0 .. n-1; a narrower matrix is a caller's fault.
  if (w.cols < n) orvek::ensure_index(w.cols, w.cols);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 1.0 / std::sqrt(degree[i]);
  orvek::Matrix lap(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) lap(i, j) = (i == j ? 1.0 : 0.0) - w(i, j) * s[i] * s[j];

  const EigenDecomposition eig = symmetric_eigen(lap, kEmbeddingSweeps);
  // Index j + 1 skips the smallest eigenvalue, the trivial pair. Multiplying by s[i] turns a
  // normalised eigenvector into random-walk coordinates.
  const std::size_t m = std::min(k, n - 1);
  Embedding out{std::vector<double>(m), orvek::Matrix(n, m)};
  for (std::size_t j = 0; j < m; ++j) {
    out.values[j] = eig.values[j + 1];
    for (std::size_t i = 0; i < n; ++i) out.coordinates(i, j) = eig.vectors(i, j + 1) * s[i];
  }
  return out;
}

void TransitionGraph::record(std::size_t a, std::size_t b, double w) {
  nodes_.insert(a);
  nodes_.insert(b);
  // Self-loops and non-positive weights still register their nodes, so n_nodes counts them even
  // though they add no edge.
  if (a == b || !(w > 0.0)) return;
  // The key is (lower, higher), so record(3, 1) and record(1, 3) add to the same edge.
  edges_[{std::min(a, b), std::max(a, b)}] += w;
}

Adjacency TransitionGraph::adjacency() const {
  // Every stored weight is > 0, so a node's row sum is > 0 exactly when it has an edge: the
  // active basins are the edges' ends, and the dense matrix over all nodes is never needed.
  std::set<std::size_t> active;
  for (const auto& [pair, weight] : edges_) {
    active.insert(pair.first);
    active.insert(pair.second);
  }
  Adjacency out{std::vector<std::size_t>(active.begin(), active.end()), orvek::Matrix(active.size(), active.size())};
  auto position = [&](std::size_t id) {
    // ids come sorted from the set, so lower_bound finds each edge end's row by binary search.
    return static_cast<std::size_t>(std::lower_bound(out.ids.begin(), out.ids.end(), id) - out.ids.begin());
  };
  for (const auto& [pair, weight] : edges_) {
    const std::size_t pa = position(pair.first);
    const std::size_t pb = position(pair.second);
    out.weights(pa, pb) = weight;
    out.weights(pb, pa) = weight;
  }
  return out;
}

namespace detail {

std::optional<std::size_t> newest_within(const std::vector<std::vector<double>>& basins,
                                         std::span<const double> fp, double radius) {
  // Scanning backwards makes the newest basin win when several lie within the radius; `b-- > 0`
  // stops after index 0 without wrapping.
  for (std::size_t b = basins.size(); b-- > 0;)
    if (orvek::distance_common(basins[b], fp) <= radius) return b;
  return std::nullopt;
}

std::variant<std::map<std::size_t, std::vector<double>>, EmbeddingFailure> rebuild_coordinates(
    const TransitionGraph& graph, std::uint64_t min_nodes, std::size_t k) {
  const Adjacency adj = graph.adjacency();
  const std::size_t n = adj.ids.size();
  // The floor of 3 matches laplacian_embedding's own minimum.
  const std::uint64_t needed = min_nodes < 3 ? 3 : min_nodes;
  if (n < needed) return EmbeddingFailure::too_few_nodes(n);
  EmbeddingOutcome outcome = laplacian_embedding(adj.weights, k);
  if (const auto* failure = std::get_if<EmbeddingFailure>(&outcome)) return *failure;
  const orvek::Matrix& c = std::get<Embedding>(outcome).coordinates;
  // The embedding has min(k, n − 1) columns, so any k ≥ n reaches this panic.
  if (k > c.cols()) orvek::ensure_index(c.cols(), c.cols());

  std::vector<double> scale(k, 1.0);
  const double count = static_cast<double>(n);
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += c(i, j);
    const double mean = sum / count;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += (c(i, j) - mean) * (c(i, j) - mean);
    const double var = ss / count;
    // This is the population variance. A zero-variance column keeps a scale of 1 rather than
    // dividing by 0. Example: 2, 0, −2 has variance 8/3 and becomes about 1.22, 0, −1.22.
    if (var > 0.0) scale[j] = std::sqrt(var);
  }
  std::map<std::size_t, std::vector<double>> coords;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row(k);
    for (std::size_t j = 0; j < k; ++j) row[j] = c(i, j) / scale[j];
    // ids ascend, so hinting at the end makes each insertion amortised constant.
    coords.emplace_hint(coords.end(), adj.ids[i], std::move(row));
  }
  return coords;
}

}  // namespace detail

}  // namespace tamsel::spectral
