// Spectral tools over small dense matrices and basin transitions: the cyclic Jacobi eigen-solver
// (Jacobi 1846; the tan-of-half-angle form of Rutishauser, Numer. Math. 1966), the undirected
// graph of basin transitions and its embedding by the eigenvectors of the normalised Laplacian
// (Shi and Malik, IEEE TPAMI 2000; Coifman and Lafon, ACHA 2006, for the random-walk scaling).
// Everything here is deterministic and draws nothing.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/linalg.hpp"

namespace tamsel::spectral {

// A read-only (rows, cols) matrix of f64 in any layout: element (i, j) is
// data[i * row_stride + j * col_stride]. The viewed storage must outlive the view.
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t row_stride = 0;  // elements between (i, j) and (i + 1, j)
  std::size_t col_stride = 0;  // elements between (i, j) and (i, j + 1)

  MatrixView() = default;
  MatrixView(const double* data, std::size_t rows, std::size_t cols, std::size_t row_stride,
             std::size_t col_stride)
      : data(data), rows(rows), cols(cols), row_stride(row_stride), col_stride(col_stride) {}
  // The row-major matrix itself (implicit, so an orvek::Matrix can be passed directly).
  MatrixView(const orvek::Matrix& m)  // NOLINT(google-explicit-constructor)
      : data(m.data().data()), rows(m.rows()), cols(m.cols()), row_stride(m.cols()), col_stride(1) {}

  // `data` holds the matrix column after column.
  static MatrixView column_major(const double* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, 1, rows};
  }

  double operator()(std::size_t i, std::size_t j) const { return data[i * row_stride + j * col_stride]; }
};

// Eigenvalues ascending; column j of `vectors` is the unit eigenvector of values[j].
struct EigenDecomposition {
  std::vector<double> values;
  orvek::Matrix vectors;
};

inline constexpr std::string_view kNotSquareText = "symmetric_eigen needs a square matrix";
inline constexpr std::string_view kNanEigenvalueText = "symmetric_eigen cannot order a NaN eigenvalue";

// All eigenpairs of a small symmetric matrix by cyclic Jacobi rotations, at most `max_sweeps`
// sweeps (0 runs none); the input is copied, never modified. A sweep starts only while the strict
// upper triangle's norm exceeds 1e-14 * (sum of |diagonal| + 1); stopping at `max_sweeps` without
// converging is no error. Symmetry is not tested: pivots and the convergence test read the upper
// triangle, the rotations act on the whole copy. Equal eigenvalues keep their diagonal order.
// Panics with kNotSquareText (an equality failure showing rows, then columns) for a non-square
// input, and with kNanEigenvalueText when n >= 2 and a rotated diagonal entry is NaN.
EigenDecomposition symmetric_eigen(MatrixView a, std::size_t max_sweeps);

// Why the Laplacian embedding refused a weight matrix.
struct EmbeddingFailure {
  enum class Kind {
    TooFewNodes,         // count = the node count, below 3
    NonPositiveDegrees,  // count = how many rows sum to <= 0
  };
  Kind kind = Kind::TooFewNodes;
  std::size_t count = 0;

  static EmbeddingFailure too_few_nodes(std::size_t n) { return {Kind::TooFewNodes, n}; }
  static EmbeddingFailure non_positive_degrees(std::size_t n) { return {Kind::NonPositiveDegrees, n}; }
  friend bool operator==(const EmbeddingFailure&, const EmbeddingFailure&) = default;
};

// The non-trivial eigenpairs of the normalised Laplacian: values[j] = lambda_(j+1) (ascending);
// coordinates is (n, m), column j the eigenvector of values[j] scaled row by row by
// 1 / sqrt(degree). Each column's sign is whatever the eigen-solver gives.
struct Embedding {
  std::vector<double> values;
  orvek::Matrix coordinates;
};

using EmbeddingOutcome = std::variant<Embedding, EmbeddingFailure>;

// Embeds the nodes of the weight matrix `w` ((n, n), symmetric, entries >= 0; none of this is
// tested) in m = min(k, n - 1) coordinates: L = I - S W S with S = diag(1 / sqrt(row sums)),
// solved by symmetric_eigen with 64 sweeps, the trivial eigenpair dropped. Refuses, as a value,
// fewer than 3 rows (TooFewNodes) and rows summing to <= 0 (NonPositiveDegrees; a NaN sum is not
// counted). Panics with an index-out-of-range text when `w` has fewer columns than rows, and as
// symmetric_eigen does when NaN reaches the diagonal.
EmbeddingOutcome laplacian_embedding(MatrixView w, std::size_t k);

// Active basins and the weights among them.
struct Adjacency {
  std::vector<std::size_t> ids;  // ids of the basins with at least one edge, ascending
  orvek::Matrix weights;         // (m, m), symmetric; row i belongs to ids[i]
};

// The undirected, weighted graph of observed transitions between basins (ids assigned by the
// owner). It only grows; walks over it follow id order, so everything built from it is
// deterministic.
class TransitionGraph {
 public:
  // Inserts a and b as nodes; when a != b and w > 0 (NaN is not) adds w to their edge.
  void record(std::size_t a, std::size_t b, double w);

  // The dense weights among the active basins (those with an edge). Pure.
  Adjacency adjacency() const;

  std::size_t n_nodes() const { return nodes_.size(); }
  const std::set<std::size_t>& nodes() const { return nodes_; }
  // Keyed by (lower id, higher id); every weight is > 0.
  const std::map<std::pair<std::size_t, std::size_t>, double>& edges() const { return edges_; }

 private:
  std::map<std::pair<std::size_t, std::size_t>, double> edges_;
  std::set<std::size_t> nodes_;
};

}  // namespace tamsel::spectral
