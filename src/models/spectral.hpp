// Spectral tools over small dense matrices and basin transitions: the cyclic Jacobi eigen-solver
// (Jacobi 1846; the tan-of-half-angle form of Rutishauser, Numer. Math. 1966), the undirected
// graph of basin transitions and its embedding by the eigenvectors of the normalised Laplacian
// (Shi and Malik, IEEE TPAMI 2000; Coifman and Lafon, ACHA 2006, for the random-walk scaling).
// The spectral bias deposits well-tempered hills (Barducci, Bussi and Parrinello, PRL 2008) in
// that embedding, a collective variable learned from the search's own basin transitions.
// Everything here is deterministic and draws nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numfmt.hpp"
#include "models/bias.hpp"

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
  MatrixView(const orvek::Matrix& m)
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

namespace detail {

// The newest of `basins` within `radius` of fp (distance over the common length), or none.
std::optional<std::size_t> newest_within(const std::vector<std::vector<double>>& basins,
                                         std::span<const double> fp, double radius);

// One rebuild of the spectral bias's coordinates from the graph: the active basins (at least
// max(min_nodes, 3), else TooFewNodes with their number) embedded in k coordinates, each column
// divided by its standard deviation over the basins (1 when that is not positive), not centred.
// Panics with an index-out-of-range text when k exceeds the embedding's columns.
std::variant<std::map<std::size_t, std::vector<double>>, EmbeddingFailure> rebuild_coordinates(
    const TransitionGraph& graph, std::uint64_t min_nodes, std::size_t k);

}  // namespace detail

// A well-tempered bias over a learned collective variable: states are assigned to basins by
// fingerprint (the newest stored basin within `merge_radius`, over the fingerprints' common
// length), transitions between consecutive basins feed a TransitionGraph, and every
// `rebuild_every` transitions (once the graph has `min_nodes` nodes) the active basins are
// embedded by laplacian_embedding. A state's cv is its basin's k embedding coordinates (k zeros
// before its basin has any); every `visit` deposits one Gaussian hill there. Basins, edges and
// hills are never removed; hills keep the centres they were given, across rebuilds.
template <bias::Fingerprint F>
class SpectralBias {
 public:
  struct Hill {
    std::vector<double> centre;  // k coordinates of the embedding in force at its deposit
    double height = 0.0;
  };

  // Panics "well-tempered gamma must exceed one, got {gamma}" unless gamma > 1 (NaN fails).
  // Nothing else is checked. The cluster search passes its configured merge radius, w0 and gamma,
  // sigma = 0.35, rebuild_every = max(its rebuild interval, 8), min_nodes = 8 and k = 2.
  SpectralBias(F fingerprint, double merge_radius, double w0, double gamma, double sigma,
               std::uint64_t rebuild_every, std::uint64_t min_nodes, std::size_t k)
      : fingerprint_(checked(std::move(fingerprint), gamma)),
        merge_radius_(merge_radius),
        w0_(w0),
        gamma_(gamma),
        sigma_(sigma),
        rebuild_every_(rebuild_every),
        min_nodes_(min_nodes),
        k_(k) {}

  // Assigns x to its basin (registering a new one), records the transition from the previous
  // visit's basin when it differs, rebuilds the embedding when due, and deposits one hill (as
  // `deposit`) at the basin's coordinates. An
  // embedding refusal is kept in last_failure() and the old coordinates stay; only a k larger
  // than the embedding's columns panics (index out of range).
  void visit(std::span<const double> x, double temperature) {
    std::vector<double> fp = fingerprint_.describe(x);
    const std::optional<std::size_t> found = detail::newest_within(basins_, fp, merge_radius_);
    const std::size_t id = found ? *found : basins_.size();
    if (!found) basins_.push_back(std::move(fp));
    if (previous_basin_ && *previous_basin_ != id) {
      graph_.record(*previous_basin_, id, 1.0);
      transitions_since_rebuild_ = orvek::sat_add(transitions_since_rebuild_, 1);
    }
    previous_basin_ = id;
    if (graph_.n_nodes() >= min_nodes_ && transitions_since_rebuild_ >= rebuild_every_) rebuild();
    deposit(coordinates_of(id), temperature);
  }

  // The k coordinates of x's basin; k zeros when no basin matches or it has no coordinates yet.
  std::vector<double> cv(std::span<const double> x) const {
    const std::vector<double> fp = fingerprint_.describe(x);
    const std::optional<std::size_t> found = detail::newest_within(basins_, fp, merge_radius_);
    return found ? coordinates_of(*found) : std::vector<double>(k_, 0.0);
  }

  // Sum over the hills of height * exp(-d^2 / (2 sigma^2)), d^2 over the common length; 0 with
  // no hills.
  double potential(std::span<const double> s) const {
    double v = 0.0;
    for (const Hill& h : hills_)
      v += h.height * std::exp(-orvek::squared_distance_common(h.centre, s) / (2.0 * (sigma_ * sigma_)));
    return v;
  }

  // The deposit step of `visit` alone: one hill at s of height w0 exp(-V / (T (gamma - 1))), V the
  // potential there. Where V is 0 the height is w0 whatever T, the formula's value for every
  // T > 0: a temperature of 0 would otherwise make 0/0 and a NaN hill that poisons every later
  // potential. T is not checked otherwise (T = 0 adds a zero hill where V > 0).
  void deposit(std::span<const double> s, double temperature) {
    const double v = potential(s);
    const double height = v == 0.0 ? w0_ : w0_ * std::exp(-v / (temperature * (gamma_ - 1.0)));
    hills_.push_back(Hill{std::vector<double>(s.begin(), s.end()), height});
  }

  std::size_t n_basins() const { return basins_.size(); }
  const std::vector<std::vector<double>>& basins() const { return basins_; }
  std::optional<std::size_t> previous_basin() const { return previous_basin_; }
  const TransitionGraph& graph() const { return graph_; }
  const std::map<std::size_t, std::vector<double>>& coords() const { return coords_; }
  // Outcome of the last rebuild attempt; none before any and after a success (diagnostic).
  const std::optional<EmbeddingFailure>& last_failure() const { return last_failure_; }
  const std::vector<Hill>& hills() const { return hills_; }
  std::uint64_t transitions_since_rebuild() const { return transitions_since_rebuild_; }
  std::uint64_t rebuilds() const { return rebuilds_; }  // successful rebuilds (diagnostic)

  const F& fingerprinter() const { return fingerprint_; }
  double merge_radius() const { return merge_radius_; }
  double w0() const { return w0_; }
  double gamma() const { return gamma_; }
  double sigma() const { return sigma_; }
  std::uint64_t rebuild_every() const { return rebuild_every_; }
  std::uint64_t min_nodes() const { return min_nodes_; }
  std::size_t k() const { return k_; }

 private:
  static F checked(F fingerprint, double gamma) {
    if (!(gamma > 1.0))
      orvek::panic("well-tempered gamma must exceed one, got " + orvek::format_message(gamma));
    return fingerprint;
  }

  std::vector<double> coordinates_of(std::size_t id) const {
    const auto it = coords_.find(id);
    return it != coords_.end() ? it->second : std::vector<double>(k_, 0.0);
  }

  void rebuild() {
    transitions_since_rebuild_ = 0;
    auto outcome = detail::rebuild_coordinates(graph_, min_nodes_, k_);
    if (auto* failure = std::get_if<EmbeddingFailure>(&outcome)) {
      last_failure_ = *failure;
      return;
    }
    coords_ = std::move(std::get<0>(outcome));
    rebuilds_ = orvek::sat_add(rebuilds_, 1);
    last_failure_.reset();
  }

  F fingerprint_;
  std::vector<std::vector<double>> basins_;  // stored fingerprints; a basin's id is its position
  std::optional<std::size_t> previous_basin_;
  TransitionGraph graph_;
  std::map<std::size_t, std::vector<double>> coords_;  // from the last successful rebuild
  std::optional<EmbeddingFailure> last_failure_;
  std::vector<Hill> hills_;  // in order of deposit
  double merge_radius_;
  double w0_;
  double gamma_;    // > 1
  double sigma_;    // Gaussian width
  std::uint64_t rebuild_every_;
  std::uint64_t min_nodes_;
  std::size_t k_;   // dimension of the collective variable
  std::uint64_t transitions_since_rebuild_ = 0;
  std::uint64_t rebuilds_ = 0;
};

static_assert(bias::Bias<SpectralBias<bias::SortedPairs>>);

}  // namespace tamsel::spectral
