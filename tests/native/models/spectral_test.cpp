#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "methods/cluster_hopping/fingerprint.hpp"
#include "models/spectral.hpp"
#include "test_util.hpp"

using orvek::Matrix;
using tamsel::spectral::Adjacency;
using tamsel::spectral::EigenDecomposition;
using tamsel::spectral::Embedding;
using tamsel::spectral::EmbeddingFailure;
using tamsel::spectral::kNanEigenvalueText;
using tamsel::spectral::kNotSquareText;
using tamsel::spectral::laplacian_embedding;
using tamsel::spectral::MatrixView;
using tamsel::spectral::symmetric_eigen;
using tamsel::spectral::TransitionGraph;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An n-row matrix from its entries in row order.
Matrix rows(std::size_t n, std::vector<double> data) {
  const std::size_t cols = data.size() / n;
  return Matrix(n, cols, std::move(data));
}

// max |A v_j - lambda_j v_j| and max |V^T V - I|.
double residual(const Matrix& a, const EigenDecomposition& e) {
  const std::size_t n = a.rows();
  double worst = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      double av = 0.0;
      for (std::size_t k = 0; k < n; ++k) av += a(i, k) * e.vectors(k, j);
      worst = std::fmax(worst, std::fabs(av - e.values[j] * e.vectors(i, j)));
    }
  return worst;
}

double orthonormality_error(const Matrix& v) {
  const std::size_t n = v.rows();
  double worst = 0.0;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      double d = 0.0;
      for (std::size_t i = 0; i < n; ++i) d += v(i, a) * v(i, b);
      worst = std::fmax(worst, std::fabs(d - (a == b ? 1.0 : 0.0)));
    }
  return worst;
}

Embedding embedding(const tamsel::spectral::EmbeddingOutcome& r) {
  EXPECT_TRUE(std::holds_alternative<Embedding>(r));
  return std::get<Embedding>(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// symmetric_eigen

struct EigenCase {
  const char* name;
  std::size_t n;
  std::vector<double> a;         // row-major
  std::vector<double> expected;  // eigenvalues ascending (independent reference)
};

class SymmetricEigenKnown : public ::testing::TestWithParam<EigenCase> {};

TEST_P(SymmetricEigenKnown, MatchesReferenceWithOrthonormalVectors) {
  const EigenCase& c = GetParam();
  const Matrix a = rows(c.n, c.a);
  const EigenDecomposition e = symmetric_eigen(a, 64);
  ASSERT_EQ(e.values.size(), c.n);
  ASSERT_EQ(e.vectors.rows(), c.n);
  ASSERT_EQ(e.vectors.cols(), c.n);
  for (std::size_t j = 0; j < c.n; ++j) EXPECT_NEAR(e.values[j], c.expected[j], 1e-12) << j;
  for (std::size_t j = 1; j < c.n; ++j) EXPECT_LE(e.values[j - 1], e.values[j]);
  EXPECT_LT(residual(a, e), 1e-12);
  EXPECT_LT(orthonormality_error(e.vectors), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymmetricEigenKnown,
    ::testing::Values(
        EigenCase{"two_by_two", 2, {2, 1, 1, 2}, {1, 3}},
        // Eigenvalues from a dense LAPACK solve.
        EigenCase{"four_by_four",
                  4,
                  {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1},
                  {-2.197516977439427, 1.0843644637732177, 2.2685314064312423, 6.844621107234966}},
        // Path graph Laplacian D - W on 4 nodes: 2 - 2 cos(k pi / 4).
        EigenCase{"path_laplacian",
                  4,
                  {1, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 1},
                  {0.0, 2.0 - std::sqrt(2.0), 2.0, 2.0 + std::sqrt(2.0)}},
        // A repeated eigenvalue: J - I on 3 nodes has -1, -1, 2.
        EigenCase{"repeated", 3, {0, 1, 1, 1, 0, 1, 1, 1, 0}, {-1, -1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SymmetricEigen, TwoByTwoVectors) {
  const EigenDecomposition e = symmetric_eigen(rows(2, {2, 1, 1, 2}), 64);
  const double r = 1.0 / std::sqrt(2.0);
  // Eigenvector of 1 is +-(1, -1)/sqrt2, of 3 is +-(1, 1)/sqrt2.
  EXPECT_NEAR(std::fabs(e.vectors(0, 0)), r, 1e-15);
  EXPECT_NEAR(e.vectors(0, 0), -e.vectors(1, 0), 1e-15);
  EXPECT_NEAR(std::fabs(e.vectors(0, 1)), r, 1e-15);
  EXPECT_NEAR(e.vectors(0, 1), e.vectors(1, 1), 1e-15);
}

TEST(SymmetricEigen, EmptyAndOneByOne) {
  const EigenDecomposition empty = symmetric_eigen(Matrix(0, 0), 64);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.vectors.rows(), 0u);
  EXPECT_EQ(empty.vectors.cols(), 0u);

  const EigenDecomposition one = symmetric_eigen(rows(1, {-3.5}), 64);
  ASSERT_EQ(one.values.size(), 1u);
  EXPECT_EQ(one.values[0], -3.5);
  EXPECT_EQ(one.vectors(0, 0), 1.0);

  // A single NaN is returned, not refused: there is nothing to order.
  const EigenDecomposition nan = symmetric_eigen(rows(1, {kNaN}), 64);
  EXPECT_TRUE(std::isnan(nan.values[0]));
}

// A diagonal input stops at the first test: sorted diagonal, a permutation of the identity, and
// ties (including -0 against +0) in diagonal order.
TEST(SymmetricEigen, DiagonalIsSortedStablyWithoutRotation) {
  const Matrix a = rows(5, {3, 0, 0, 0, 0,   //
                            0, 1, 0, 0, 0,   //
                            0, 0, 0.0, 0, 0,  //
                            0, 0, 0, -0.0, 0,  //
                            0, 0, 0, 0, 1});
  const EigenDecomposition e = symmetric_eigen(a, 64);
  const std::size_t from[] = {2, 3, 1, 4, 0};
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(e.values[j], a(from[j], from[j])) << j;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(e.vectors(i, j), i == from[j] ? 1.0 : 0.0) << i << "," << j;
  }
  EXPECT_FALSE(std::signbit(e.values[0]));  // +0 sat first on the diagonal
  EXPECT_TRUE(std::signbit(e.values[1]));
}

TEST(SymmetricEigen, ZeroSweepsReturnsTheSortedDiagonal) {
  const EigenDecomposition e = symmetric_eigen(rows(3, {5, 1, 2, 1, -1, 3, 2, 3, 0}), 0);
  EXPECT_EQ(e.values, (std::vector<double>{-1, 0, 5}));
  const std::size_t from[] = {1, 2, 0};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e.vectors(i, j), i == from[j] ? 1.0 : 0.0);
}

// Pivots below 1e-300 are skipped: with equal diagonal entries the pair (0, 1) would otherwise
// turn by 45 degrees. The other block converges around it.
TEST(SymmetricEigen, TinyPivotIsNeverRotated) {
  const Matrix a = rows(4, {1, 1e-301, 0, 0,  //
                            1e-301, 1, 0, 0,  //
                            0, 0, 2, 1,       //
                            0, 0, 1, 5});
  const EigenDecomposition e = symmetric_eigen(a, 64);
  EXPECT_EQ(e.values[0], 1.0);
  EXPECT_EQ(e.values[1], 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.vectors(i, 0), i == 0 ? 1.0 : 0.0);
    EXPECT_EQ(e.vectors(i, 1), i == 1 ? 1.0 : 0.0);
  }
  EXPECT_NEAR(e.values[2], 3.5 - std::sqrt(3.25), 1e-14);
  EXPECT_NEAR(e.values[3], 3.5 + std::sqrt(3.25), 1e-14);
}

// Row-major, column-major and a strided window into a larger buffer give identical bits.
TEST(SymmetricEigen, AnyLayoutGivesTheSameBits) {
  const std::vector<double> rm = {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1};
  const EigenDecomposition ref = symmetric_eigen(rows(4, rm), 64);

  std::vector<double> cm(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) cm[j * 4 + i] = rm[i * 4 + j];
  // Every second element of every second row of an 8 x 8 buffer.
  std::vector<double> big(64, kNaN);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) big[(2 * i) * 8 + 2 * j] = rm[i * 4 + j];

  for (const MatrixView& v : {MatrixView::column_major(cm.data(), 4, 4), MatrixView(big.data(), 4, 4, 16, 2)}) {
    const EigenDecomposition e = symmetric_eigen(v, 64);
    EXPECT_EQ(e.values, ref.values);
    EXPECT_EQ(e.vectors.data(), ref.vectors.data());
  }
}

TEST(SymmetricEigen, InputIsNotModifiedAndRunsRepeat) {
  const Matrix a = rows(3, {2, -1, 0, -1, 2, -1, 0, -1, 2});
  const Matrix copy = a;
  const EigenDecomposition e1 = symmetric_eigen(a, 64);
  const EigenDecomposition e2 = symmetric_eigen(a, 64);
  EXPECT_EQ(a.data(), copy.data());
  EXPECT_EQ(e1.values, e2.values);
  EXPECT_EQ(e1.vectors.data(), e2.vectors.data());
}

// One sweep leaves the 3 x 3 matrix unconverged; no error, and the rotations keep V orthonormal.
TEST(SymmetricEigen, RunningOutOfSweepsIsNoError) {
  const Matrix a = rows(3, {2, -1, 0.5, -1, 2, -1, 0.5, -1, 2});
  const EigenDecomposition one = symmetric_eigen(a, 1);
  const EigenDecomposition full = symmetric_eigen(a, 64);
  EXPECT_LT(orthonormality_error(one.vectors), 1e-14);
  EXPECT_GT(residual(a, one), 1e-10);
  EXPECT_LT(residual(a, full), 1e-13);
}

TEST(SymmetricEigen, Panics) {
  EXPECT_PANIC(symmetric_eigen(Matrix(2, 3), 64), std::string(kNotSquareText) + "\n  left: 2\n right: 3");
  EXPECT_PANIC(symmetric_eigen(Matrix(3, 0), 0), std::string(kNotSquareText) + "\n  left: 3\n right: 0");
  // A NaN on the diagonal with nothing rotated, and a NaN pivot that spreads through the sweeps.
  EXPECT_PANIC(symmetric_eigen(rows(2, {kNaN, 0, 0, 1}), 0), kNanEigenvalueText);
  EXPECT_PANIC(symmetric_eigen(rows(2, {1, kNaN, kNaN, 1}), 3), kNanEigenvalueText);
}

// ---------------------------------------------------------------------------------------------
// TransitionGraph

TEST(TransitionGraph, EmptyGraphHasNoActiveBasins) {
  const TransitionGraph g;
  const Adjacency adj = g.adjacency();
  EXPECT_TRUE(adj.ids.empty());
  EXPECT_EQ(adj.weights.rows(), 0u);
  EXPECT_EQ(adj.weights.cols(), 0u);
}

TEST(TransitionGraph, SelfAndNonPositiveTransitionsAddNodesOnly) {
  TransitionGraph g;
  g.record(3, 3, 1.0);
  g.record(1, 2, -1.0);
  g.record(4, 2, 0.0);
  g.record(4, 1, kNaN);
  EXPECT_EQ(g.nodes(), (std::set<std::size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(g.edges().empty());
  EXPECT_TRUE(g.adjacency().ids.empty());
}

TEST(TransitionGraph, WeightsAccumulateOnTheUnorderedPair) {
  TransitionGraph g;
  g.record(5, 2, 1.0);
  g.record(5, 2, 1.0);
  g.record(2, 5, 0.5);
  ASSERT_EQ(g.edges().size(), 1u);
  EXPECT_EQ(g.edges().at({2, 5}), 2.5);
  const Adjacency adj = g.adjacency();
  EXPECT_EQ(adj.ids, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(adj.weights.data(), (std::vector<double>{0, 2.5, 2.5, 0}));
}

// Inactive ids between active ones are left out; rows follow id order.
TEST(TransitionGraph, AdjacencySkipsInactiveNodes) {
  TransitionGraph g;
  g.record(9, 9, 1.0);
  g.record(7, 0, 2.0);
  g.record(4, 4, 1.0);
  g.record(0, 12, 3.0);
  g.record(12, 7, 0.25);
  g.record(20, 1, -1.0);
  EXPECT_EQ(g.n_nodes(), 7u);
  const Adjacency adj = g.adjacency();
  EXPECT_EQ(adj.ids, (std::vector<std::size_t>{0, 7, 12}));
  EXPECT_EQ(adj.weights.data(), (std::vector<double>{0, 2, 3,  //
                                                     2, 0, 0.25,  //
                                                     3, 0.25, 0}));
}

// ---------------------------------------------------------------------------------------------
// laplacian_embedding

TEST(LaplacianEmbedding, Refusals) {
  using F = EmbeddingFailure;
  const auto failure = [](const tamsel::spectral::EmbeddingOutcome& r) {
    EXPECT_TRUE(std::holds_alternative<F>(r));
    return std::get<F>(r);
  };
  EXPECT_EQ(failure(laplacian_embedding(Matrix(0, 0), 1)), F::too_few_nodes(0));
  EXPECT_EQ(failure(laplacian_embedding(rows(2, {0, 1, 1, 0}), 1)), F::too_few_nodes(2));
  EXPECT_EQ(failure(laplacian_embedding(rows(3, {0, 1, 0, 1, 0, 0, 0, 0, 0}), 1)), F::non_positive_degrees(1));
  EXPECT_EQ(failure(laplacian_embedding(Matrix(4, 4), 2)), F::non_positive_degrees(4));
  // A negative row sum counts as well; the NaN row does not.
  EXPECT_EQ(failure(laplacian_embedding(rows(3, {0, -1, 0, -1, 0, kNaN, 0, kNaN, 1}), 1)), F::non_positive_degrees(1));
}

TEST(LaplacianEmbedding, PathGraphOfThree) {
  const Embedding e = embedding(laplacian_embedding(rows(3, {0, 1, 0, 1, 0, 1, 0, 1, 0}), 1));
  ASSERT_EQ(e.values.size(), 1u);
  ASSERT_EQ(e.coordinates.rows(), 3u);
  ASSERT_EQ(e.coordinates.cols(), 1u);
  EXPECT_NEAR(e.values[0], 1.0, 1e-14);
  EXPECT_NEAR(e.coordinates(1, 0), 0.0, 1e-14);
  EXPECT_LT(e.coordinates(0, 0) * e.coordinates(2, 0), 0.0);
  // Unit eigenvector (1, 0, -1)/sqrt2 scaled by 1/sqrt(degree 1).
  EXPECT_NEAR(std::fabs(e.coordinates(0, 0)), 1.0 / std::sqrt(2.0), 1e-14);
}

// k >= n gives n - 1 columns; every column solves (D - W) u = lambda D u.
TEST(LaplacianEmbedding, ColumnsSolveTheRandomWalkProblem) {
  const Matrix w = rows(5, {0, 2, 1, 0, 0,  //
                            2, 0, 3, 0.5, 0,  //
                            1, 3, 0, 0, 1,  //
                            0, 0.5, 0, 0, 4,  //
                            0, 0, 1, 4, 0});
  for (std::size_t k : {5u, 9u}) {
    const Embedding e = embedding(laplacian_embedding(w, k));
    ASSERT_EQ(e.values.size(), 4u);
    ASSERT_EQ(e.coordinates.cols(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      if (j > 0) {
        EXPECT_LE(e.values[j - 1], e.values[j]);
      }
      EXPECT_GT(e.values[j], 1e-8);  // the trivial eigenvalue 0 is dropped
      for (std::size_t i = 0; i < 5; ++i) {
        double d = 0.0, wu = 0.0;
        for (std::size_t l = 0; l < 5; ++l) {
          d += w(i, l);
          wu += w(i, l) * e.coordinates(l, j);
        }
        EXPECT_NEAR(d * e.coordinates(i, j) - wu, e.values[j] * d * e.coordinates(i, j), 1e-12);
      }
    }
  }
  const Embedding none = embedding(laplacian_embedding(w, 0));
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.coordinates.rows(), 5u);
  EXPECT_EQ(none.coordinates.cols(), 0u);
}

TEST(LaplacianEmbedding, Panics) {
  // Fewer columns than rows: the Laplacian would read past each row.
  EXPECT_PANIC(laplacian_embedding(rows(3, {1, 1, 1, 1, 1, 1}), 1), "index out of range: the len is 2 but the index is 2");
  // An infinite weight makes NaN entries that reach the diagonal.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_PANIC(laplacian_embedding(rows(3, {0, inf, 1, inf, 0, 1, 1, 1, 0}), 1), kNanEigenvalueText);
}

// ---------------------------------------------------------------------------------------------
// SpectralBias

namespace {

using tamsel::spectral::SpectralBias;

// The state is its own fingerprint, so basins are placed by hand.
struct Identity {
  std::vector<double> describe(std::span<const double> x) const { return {x.begin(), x.end()}; }
};

using Bias = SpectralBias<Identity>;

constexpr double kW0 = 0.25;
constexpr double kGamma = 5.0;
constexpr double kT = 0.8;

Bias make_bias(std::uint64_t rebuild_every, std::uint64_t min_nodes, std::size_t k, double sigma = 0.35) {
  return Bias(Identity{}, 0.5, kW0, kGamma, sigma, rebuild_every, min_nodes, k);
}

void visit(Bias& b, double where) {
  const double x[] = {where};
  b.visit(x, kT);
}

std::vector<double> cv_at(const Bias& b, double where) {
  const double x[] = {where};
  return b.cv(x);
}

}  // namespace

TEST(SpectralBias, GammaMustExceedOne) {
  for (const auto& [gamma, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "well-tempered gamma must exceed one, got 1"},
           {0.5, "well-tempered gamma must exceed one, got 0.5"},
           {-std::numeric_limits<double>::infinity(), "well-tempered gamma must exceed one, got -inf"},
           {kNaN, "well-tempered gamma must exceed one, got NaN"}}) {
    EXPECT_PANIC(Bias(Identity{}, 0.5, kW0, gamma, 0.35, 8, 8, 1), text);
  }
  EXPECT_EQ(Bias(Identity{}, 0.5, kW0, std::nextafter(1.0, 2.0), 0.35, 8, 8, 1).hills().size(), 0u);
}

TEST(SpectralBias, EmptyBiasIsFlatAtTheOrigin) {
  const Bias b = make_bias(8, 8, 2);
  const double s[] = {0.0, 0.0};
  EXPECT_EQ(b.potential(s), 0.0);
  EXPECT_EQ(cv_at(b, 3.0), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(b.n_basins(), 0u);
  EXPECT_FALSE(b.previous_basin().has_value());
  EXPECT_FALSE(b.last_failure().has_value());
}

// Until a rebuild every hill sits at the k-zero vector: one growing well-tempered hill.
TEST(SpectralBias, VisitsInOneBasinGrowOneWellTemperedHill) {
  Bias b = make_bias(8, 8, 2);
  visit(b, 1.0);
  EXPECT_EQ(b.n_basins(), 1u);
  EXPECT_EQ(b.previous_basin(), std::optional<std::size_t>(0));
  EXPECT_EQ(b.graph().n_nodes(), 0u);
  ASSERT_EQ(b.hills().size(), 1u);
  EXPECT_EQ(b.hills()[0].centre, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(b.hills()[0].height, kW0);

  visit(b, 1.2);  // within the merge radius: the same basin, no transition
  EXPECT_EQ(b.n_basins(), 1u);
  EXPECT_EQ(b.graph().n_nodes(), 0u);
  EXPECT_EQ(b.transitions_since_rebuild(), 0u);
  ASSERT_EQ(b.hills().size(), 2u);
  EXPECT_EQ(b.hills()[1].centre, (std::vector<double>{0.0, 0.0}));
  EXPECT_DOUBLE_EQ(b.hills()[1].height, kW0 * std::exp(-kW0 / (kT * (kGamma - 1.0))));
  const double origin[] = {0.0, 0.0};
  EXPECT_DOUBLE_EQ(b.potential(origin), b.hills()[0].height + b.hills()[1].height);
  EXPECT_EQ(cv_at(b, 1.0), (std::vector<double>{0.0, 0.0}));
}

TEST(SpectralBias, SwitchesAddOneTransitionEach) {
  Bias b = make_bias(100, 100, 1);
  for (int i = 0; i < 7; ++i) visit(b, i % 2 == 0 ? 0.0 : 5.0);
  visit(b, 0.1);  // no switch
  EXPECT_EQ(b.n_basins(), 2u);
  EXPECT_EQ(b.transitions_since_rebuild(), 6u);
  ASSERT_EQ(b.graph().edges().size(), 1u);
  EXPECT_EQ(b.graph().edges().at({0, 1}), 6.0);
  EXPECT_EQ(b.hills().size(), 8u);
}

// A state joins the newest basin within the radius, not the nearest; distances run over the
// common length of the two fingerprints.
TEST(SpectralBias, MatchingPrefersTheNewestBasin) {
  Bias b = make_bias(100, 100, 1);
  visit(b, 0.0);
  visit(b, 0.45);  // 0.45 from basin 0: inside the radius, so still basin 0
  EXPECT_EQ(b.n_basins(), 1u);
  visit(b, 0.6);   // basin 1
  visit(b, 0.2);   // 0.2 from basin 0 and 0.4 from basin 1: the newer one wins
  EXPECT_EQ(b.n_basins(), 2u);
  EXPECT_EQ(b.previous_basin(), std::optional<std::size_t>(1));
  const double longer[] = {0.6, 100.0};
  b.visit(longer, kT);  // compared over the first coordinate only
  EXPECT_EQ(b.previous_basin(), std::optional<std::size_t>(1));
  visit(b, kNaN);  // a NaN distance matches nothing
  EXPECT_EQ(b.n_basins(), 3u);
}

// A stored basin matches a fingerprint exactly merge_radius away; one ulp further it does not.
struct RadiusCase {
  const char* name;
  std::vector<double> stored, query;
  double radius;
  bool matches;
};

class SpectralBiasRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(SpectralBiasRadius, TheMergeRadiusIsInclusive) {
  const RadiusCase& c = GetParam();
  Bias b(Identity{}, c.radius, kW0, kGamma, 0.35, 100, 100, 1);
  b.visit(c.stored, kT);
  b.visit(c.query, kT);
  EXPECT_EQ(b.n_basins(), c.matches ? 1u : 2u);
  EXPECT_EQ(b.previous_basin(), std::optional<std::size_t>(c.matches ? 0 : 1));
}

const double kRoot14 = std::sqrt(14.0);  // {3, 5, 8} against {0, 7, 7}: squared distance 14

INSTANTIATE_TEST_SUITE_P(
    Cases, SpectralBiasRadius,
    ::testing::Values(
        RadiusCase{"Above", {1.0}, {1.25}, 0.25, true},
        RadiusCase{"AboveOneUlpBeyond", {1.0}, {std::nextafter(1.25, 2.0)}, 0.25, false},
        RadiusCase{"Below", {1.0}, {0.75}, 0.25, true},
        RadiusCase{"BelowOneUlpBeyond", {1.0}, {std::nextafter(0.75, 0.0)}, 0.25, false},
        RadiusCase{"ThreeCoordinates", {3.0, 5.0, 8.0}, {0.0, 7.0, 7.0}, kRoot14, true},
        RadiusCase{"ThreeCoordinatesOneUlpBeyond", {3.0, 5.0, 8.0}, {0.0, 7.0, 7.0}, std::nextafter(kRoot14, 0.0),
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The newest basin exactly at the radius is taken, though an older one lies nearer.
TEST(SpectralBias, NewestBasinAtTheRadiusWins) {
  Bias b = make_bias(100, 100, 1);  // merge radius 0.5
  visit(b, 0.0);
  visit(b, 0.75);
  ASSERT_EQ(b.n_basins(), 2u);
  visit(b, 0.25);  // 0.25 from basin 0, exactly 0.5 from basin 1
  EXPECT_EQ(b.n_basins(), 2u);
  EXPECT_EQ(b.previous_basin(), std::optional<std::size_t>(1));
}

TEST(SpectralBias, RebuildWithTooFewActiveBasinsKeepsCoordinates) {
  Bias b = make_bias(1, 2, 1);
  visit(b, 0.0);
  visit(b, 5.0);  // two nodes and one transition: an attempt is due, but 2 < max(2, 3)
  EXPECT_EQ(b.last_failure(), std::optional<EmbeddingFailure>(EmbeddingFailure::too_few_nodes(2)));
  EXPECT_EQ(b.transitions_since_rebuild(), 0u);
  EXPECT_EQ(b.rebuilds(), 0u);
  EXPECT_TRUE(b.coords().empty());


  // No attempt at all before the graph holds min_nodes nodes: the counter keeps running.
  Bias c = make_bias(1, 4, 1);
  for (double x : {0.0, 5.0, 10.0}) visit(c, x);
  EXPECT_EQ(c.transitions_since_rebuild(), 2u);
  EXPECT_FALSE(c.last_failure().has_value());
  visit(c, 15.0);
  EXPECT_EQ(c.rebuilds(), 1u);
  EXPECT_EQ(c.coords().size(), 4u);
}

// Basins A = 0, B = 5, C = 10 visited A B C B A: edges A-B and B-C of weight 2, a path graph.
// The Fiedler coordinates (1/2, 0, -1/2) (up to sign) over their deviation sqrt(1/6) give
// +-sqrt(6)/2 at the ends and 0 in the middle.
TEST(SpectralBias, RebuildEmbedsBasinsAndLaterHillsUseTheEmbedding) {
  Bias b = make_bias(4, 3, 1);
  for (double x : {0.0, 5.0, 10.0, 5.0}) visit(b, x);
  EXPECT_EQ(b.rebuilds(), 0u);
  EXPECT_EQ(b.transitions_since_rebuild(), 3u);
  visit(b, 0.0);  // the fourth transition: rebuild, then deposit at A's new coordinate
  ASSERT_EQ(b.rebuilds(), 1u);
  EXPECT_FALSE(b.last_failure().has_value());
  EXPECT_EQ(b.transitions_since_rebuild(), 0u);
  ASSERT_EQ(b.coords().size(), 3u);
  const double a = b.coords().at(0)[0];
  EXPECT_NEAR(std::fabs(a), std::sqrt(6.0) / 2.0, 1e-12);
  EXPECT_NEAR(b.coords().at(2)[0], -a, 1e-12);
  EXPECT_NEAR(b.coords().at(1)[0], 0.0, 1e-12);

  ASSERT_EQ(b.hills().size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(b.hills()[i].centre, std::vector<double>{0.0});
  EXPECT_EQ(b.hills()[4].centre, std::vector<double>{a});
  // The new hill is tempered by the four hills at the origin, seen from distance |a|.
  double v = 0.0;
  for (std::size_t i = 0; i < 4; ++i) v += b.hills()[i].height * std::exp(-a * a / (2.0 * 0.35 * 0.35));
  EXPECT_DOUBLE_EQ(b.hills()[4].height, kW0 * std::exp(-v / (kT * (kGamma - 1.0))));

  EXPECT_EQ(cv_at(b, 10.1), std::vector<double>{b.coords().at(2)[0]});
  visit(b, 20.0);  // a basin found after the rebuild has no coordinate yet
  EXPECT_EQ(cv_at(b, 20.0), std::vector<double>{0.0});
  EXPECT_EQ(b.hills().back().centre, std::vector<double>{0.0});
}

TEST(SpectralBias, PotentialSumsGaussiansOverTheCommonLength) {
  Bias b = make_bias(100, 100, 2, 0.5);
  const double p[] = {1.0, 2.0};
  const double q[] = {-1.0, 0.5};
  b.deposit(p, 1.0);
  b.deposit(q, 1.0);
  const double h1 = kW0;
  const double h2 = kW0 * std::exp(-(h1 * std::exp(-(4.0 + 2.25) / 0.5)) / (kGamma - 1.0));
  EXPECT_DOUBLE_EQ(b.hills()[1].height, h2);
  const double s[] = {0.0, 1.0};
  EXPECT_DOUBLE_EQ(b.potential(s), h1 * std::exp(-2.0 / 0.5) + h2 * std::exp(-1.25 / 0.5));
  const double prefix[] = {1.0};  // only the first coordinate of each centre counts
  EXPECT_DOUBLE_EQ(b.potential(prefix), h1 + h2 * std::exp(-4.0 / 0.5));
}

// A zero temperature must not turn the first hill into 0/0: where the bias is still zero the
// height is w0; where it is positive the hill adds nothing.
TEST(SpectralBias, ZeroTemperatureLeavesNoNanHill) {
  Bias b = make_bias(100, 100, 1);
  const double x[] = {0.0};
  b.visit(x, 0.0);
  b.visit(x, 0.0);
  ASSERT_EQ(b.hills().size(), 2u);
  EXPECT_EQ(b.hills()[0].height, kW0);
  EXPECT_EQ(b.hills()[1].height, 0.0);
  const double s[] = {0.0};
  EXPECT_EQ(b.potential(s), kW0);
}

// k above the embedding's columns (3 active basins give 2) cannot be honoured.
TEST(SpectralBias, RebuildPanicsWhenKExceedsTheEmbedding) {
  Bias b = make_bias(2, 3, 3);
  visit(b, 0.0);
  visit(b, 5.0);
  EXPECT_PANIC(visit(b, 10.0), "index out of range: the len is 2 but the index is 2");
}

// Over the cluster search's fingerprint: two points whose distance (1, 2 or 3) names the basin,
// whatever the translation; the cycle 1 -> 2 -> 3 -> 1 is a triangle of transitions.
TEST(SpectralBias, OverSortedPairDistancesOfClusters) {
  using tamsel::methods::cluster_hopping::ClusterFingerprint;
  using tamsel::methods::cluster_hopping::FingerprintKind;
  SpectralBias<ClusterFingerprint> b(ClusterFingerprint(FingerprintKind::SortedPairs, 2), 0.1, kW0, kGamma, 0.35,
                                     3, 3, 1);
  for (int hop = 0; hop < 4; ++hop) {
    const double r = 1.0 + hop % 3;
    const double shift = 0.5 * hop;
    const std::vector<double> x = {shift, 0, 0, shift + r, 0, 0};
    b.visit(x, kT);
  }
  EXPECT_EQ(b.n_basins(), 3u);
  EXPECT_EQ(b.rebuilds(), 1u);
  EXPECT_EQ(b.graph().edges().size(), 3u);
  const std::vector<double> far = {7, 7, 7, 7, 9, 7};
  EXPECT_EQ(b.cv(far), std::vector<double>{b.coords().at(1)[0]});
  // A short state is the fingerprint's refusal.
  EXPECT_PANIC(b.cv(std::vector<double>{0, 0, 0}), "index out of range: the len is 3 but the index is 5");
}
