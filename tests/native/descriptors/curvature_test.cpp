#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "descriptors/curvature.hpp"
#include "models/spectral.hpp"
#include "test_util.hpp"

using tamsel::curvature::curvature_features;
using tamsel::curvature::GradientSource;
using tamsel::curvature::project_rigid_with;
using tamsel::curvature::rigid_basis;
using tamsel::curvature::ritz;
using tamsel::curvature::soft_subspace;
using V = std::vector<double>;
using Basis = std::vector<V>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStep = 1e-4;

V random_state(std::size_t len, std::uint64_t seed) {
  orvek::Rng rng(seed);
  V x(len);
  for (double& v : x) v = orvek::standard_normal(rng);
  return x;
}

double dot(const V& a, const V& b) { return orvek::dot(a, b); }

// Largest |<b_i, b_j> - delta_ij| over the basis.
double orthonormality_error(const Basis& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      worst = std::fmax(worst, std::fabs(dot(b[i], b[j]) - (i == j ? 1.0 : 0.0)));
  return worst;
}

// The rotation field omega x (r_i - c) of a state.
V rotation_field(const V& x, std::array<double, 3> w) {
  const std::size_t n = x.size() / 3;
  double c[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) c[a] += x[3 * i + a] / static_cast<double>(n);
  V v(x.size(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double d[3] = {x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]};
    v[3 * i] = w[1] * d[2] - w[2] * d[1];
    v[3 * i + 1] = w[2] * d[0] - w[0] * d[2];
    v[3 * i + 2] = w[0] * d[1] - w[1] * d[0];
  }
  return v;
}

// A symmetric matrix M = sum_t values[t] v_t v_t^T over an orthonormal basis v_t of the
// complement of the rigid basis of x, the first vectors along `leading` (in order) when given.
struct LinearModel {
  orvek::Matrix m;
  Basis vectors;  // v_t, t = 0 .. dim - 7
  V values;
};

LinearModel linear_model(const V& x, const V& values, Basis leading = {}) {
  const std::size_t dim = x.size();
  Basis kept = rigid_basis(x);
  const std::size_t rigid = kept.size();
  Basis candidates = std::move(leading);
  for (std::uint64_t s = 0; candidates.size() < 4 * dim; ++s) candidates.push_back(random_state(dim, 100 + s));
  for (V& v : candidates) {
    if (kept.size() == dim) break;
    for (int pass = 0; pass < 2; ++pass)
      for (const V& b : kept) orvek::axpy(-dot(b, v), b, v);
    const double len = orvek::norm2(v);
    if (len < 1e-6) continue;
    for (double& e : v) e /= len;
    kept.push_back(v);
  }
  LinearModel out{orvek::Matrix(dim, dim, 0.0), Basis(kept.begin() + static_cast<std::ptrdiff_t>(rigid), kept.end()),
                  values};
  for (std::size_t t = 0; t < out.vectors.size(); ++t)
    for (std::size_t i = 0; i < dim; ++i)
      for (std::size_t j = 0; j < dim; ++j) out.m(i, j) += values[t] * out.vectors[t][i] * out.vectors[t][j];
  return out;
}

// g(y) = M y, with a count of requests and a ledger that refuses once `budget` units are spent.
struct LinearGradient {
  orvek::Matrix m;
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t requests = 0;
  std::size_t shorten = 0;  // entries dropped from every answer
  std::uint64_t infinite_at = 0;  // the request (counted from 1) whose answer has -inf first; 0: none
  bool non_finite_request = false;  // a request came at a point that is not finite

  GradientSource source() {
    return [this](std::span<const double> y) -> std::optional<V> {
      ++requests;
      if (!orvek::all_finite(y)) non_finite_request = true;
      if (requests > budget) return std::nullopt;
      V g = orvek::matvec(m, y);
      g.resize(g.size() - shorten);
      if (requests == infinite_at) g[0] = -std::numeric_limits<double>::infinity();
      return g;
    };
  }
};

// |<a, b>| for unit vectors: 1 when they agree up to sign.
double alignment(const V& a, const V& b) { return std::fabs(dot(a, b)); }

}  // namespace

// ---- rigid_basis and project_rigid_with ----

TEST(RigidBasis, TooShortStatesHaveNone) {
  for (std::size_t len : {0u, 1u, 2u}) EXPECT_TRUE(rigid_basis(V(len, 0.5)).empty()) << len;
}

TEST(RigidBasis, SinglePointHasTheThreeTranslations) {
  const Basis b = rigid_basis(V{0.3, -1.2, 4.0});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (V{1, 0, 0}));
  EXPECT_EQ(b[1], (V{0, 1, 0}));
  EXPECT_EQ(b[2], (V{0, 0, 1}));
}

TEST(RigidBasis, ModeCountsFollowTheGeometry) {
  // Two points, and four points on a slanted line: no rotation about the line.
  EXPECT_EQ(rigid_basis(V{0, 0, 0, 1, 2, 3}).size(), 5u);
  V line;
  for (double t : {-1.5, 0.25, 1.0, 2.0}) line.insert(line.end(), {1 + t, -2 + 2 * t, 0.5 + 3 * t});
  const Basis on_line = rigid_basis(line);
  EXPECT_EQ(on_line.size(), 5u);
  EXPECT_LT(orthonormality_error(on_line), 1e-12);
  // Three points not on one line, and a general state.
  EXPECT_EQ(rigid_basis(V{0, 0, 0, 1, 0, 0, 0, 1, 0}).size(), 6u);
  const Basis general = rigid_basis(random_state(15, 1));
  ASSERT_EQ(general.size(), 6u);
  EXPECT_LT(orthonormality_error(general), 1e-12);
  // A NaN y coordinate spoils the rotations about x and z (they read d_y); the others stay.
  V bad = random_state(12, 2);
  bad[4] = kNaN;
  const Basis spoiled = rigid_basis(bad);
  ASSERT_EQ(spoiled.size(), 4u);
  for (const V& v : spoiled)
    for (double e : v) EXPECT_FALSE(std::isnan(e));
}

TEST(RigidBasis, TrailingCoordinatesAreZeroAndTranslationChangesNothing) {
  V x = random_state(14, 3);  // four points and two trailing values
  const Basis b = rigid_basis(x);
  ASSERT_EQ(b.size(), 6u);
  for (const V& v : b) {
    EXPECT_EQ(v[12], 0.0);
    EXPECT_EQ(v[13], 0.0);
  }
  V moved = x;
  for (std::size_t i = 0; i < 12; ++i) moved[i] += (i % 3 == 0 ? 2.5 : i % 3 == 1 ? -1.0 : 0.75);
  moved[13] = 99.0;
  const Basis bm = rigid_basis(moved);
  ASSERT_EQ(bm.size(), 6u);
  for (std::size_t t = 0; t < 6; ++t)
    for (std::size_t i = 0; i < 14; ++i) EXPECT_NEAR(bm[t][i], b[t][i], 1e-12);
}

TEST(ProjectRigid, RemovesRigidMotionsAndIsIdempotent) {
  const V x = random_state(18, 4);
  const Basis b = rigid_basis(x);
  V shift(18);
  for (std::size_t i = 0; i < 18; ++i) shift[i] = (i % 3 == 0 ? 0.7 : i % 3 == 1 ? -0.2 : 1.1);
  for (V v : {shift, rotation_field(x, {0.3, -1.0, 0.5}), rotation_field(x, {0, 0, 2})}) {
    project_rigid_with(v, b);
    EXPECT_LT(orvek::norm2(v), 1e-12);
  }
  V v = random_state(18, 5);
  project_rigid_with(v, b);
  const V once = v;
  project_rigid_with(v, b);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], once[i], 1e-14);
  for (const V& e : b) EXPECT_NEAR(dot(e, v), 0.0, 1e-13);
}

TEST(ProjectRigid, EmptyInputsAndShortBasis) {
  V v{1.0, 2.0, 3.0};
  project_rigid_with(v, {});
  EXPECT_EQ(v, (V{1.0, 2.0, 3.0}));
  V empty;
  project_rigid_with(empty, Basis{V{1.0}});
  EXPECT_TRUE(empty.empty());
  // A longer basis vector is read over v's length only.
  project_rigid_with(v, Basis{V{1.0, 0.0, 0.0, 5.0}});
  EXPECT_EQ(v, (V{0.0, 2.0, 3.0}));
  EXPECT_PANIC(project_rigid_with(v, Basis{V{1.0, 0.0}}), "index out of range: the len is 2 but the index is 2");
}

// ---- ritz ----

TEST(Ritz, WorkedPairAndFailures) {
  EXPECT_FALSE(ritz(V{}, V{}));
  EXPECT_FALSE(ritz(V{2.0}, V{}));
  const auto r = ritz(V{2.0, 2.0}, V{1.0, 123.0});  // only the first k - 1 betas are read
  ASSERT_TRUE(r);
  ASSERT_EQ(r->values.size(), 2u);
  EXPECT_NEAR(r->values[0], 1.0, 1e-14);
  EXPECT_NEAR(r->values[1], 3.0, 1e-14);
  EXPECT_NEAR(r->vectors(0, 0), -r->vectors(1, 0), 1e-14);
  EXPECT_NEAR(std::fabs(r->vectors(0, 0)), std::sqrt(0.5), 1e-14);
  EXPECT_PANIC(ritz(V{1.0, 2.0, 3.0}, V{1.0}), "index out of range: the len is 1 but the index is 1");
  EXPECT_PANIC(ritz(V{kNaN, 2.0}, V{1.0}), std::string(tamsel::spectral::kNanEigenvalueText));
}

// ---- soft_subspace ----

TEST(SoftSubspace, StartVector) {
  EXPECT_EQ(tamsel::curvature::detail::lanczos_start(9), (V{-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5, -2.5, -1.5}));
}

TEST(SoftSubspace, PreconditionsSpendNothing) {
  LinearGradient g{orvek::Matrix::identity(12)};
  const GradientSource src = g.source();
  EXPECT_FALSE(soft_subspace(random_state(12, 1), src, 6, 0, kStep));
  EXPECT_FALSE(soft_subspace(random_state(12, 1), src, 1, 3, kStep));
  EXPECT_FALSE(soft_subspace(random_state(5, 1), src, 6, 3, kStep));
  EXPECT_EQ(g.requests, 0u);
}

class SoftSubspaceLinear : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SoftSubspaceLinear, RecoversTheSmallestEigenpairs) {
  // Four points: six non-rigid directions; a negative curvature included.
  const V x = random_state(12, 7);
  const V values{-0.4, 0.5, 1.0, 2.0, 3.5, 6.0};
  const LinearModel model = linear_model(x, values);
  LinearGradient g{model.m};
  const auto s = soft_subspace(x, g.source(), GetParam(), 5, kStep);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->modes.size(), 5u);
  ASSERT_EQ(s->curvatures.size(), 5u);
  const Basis rigid = rigid_basis(x);
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_NEAR(s->curvatures[t], values[t], 1e-7) << t;
    EXPECT_NEAR(alignment(s->modes[t], model.vectors[t]), 1.0, 1e-7) << t;
    EXPECT_NEAR(orvek::norm2(s->modes[t]), 1.0, 1e-12);
    for (const V& b : rigid) EXPECT_NEAR(dot(b, s->modes[t]), 0.0, 1e-12);
  }
  // Six products per run either way: the Krylov space is exhausted after six steps.
  EXPECT_EQ(s->grad_evals, 24u);
  EXPECT_EQ(g.requests, 24u);
}

// m = 6 runs exactly the six non-rigid steps; m = 9 ends each run by breakdown.
INSTANTIATE_TEST_SUITE_P(Steps, SoftSubspaceLinear, ::testing::Values(6u, 9u));

TEST(SoftSubspace, TwoStepsGiveOneMode) {
  const V x = random_state(12, 8);
  LinearGradient g{linear_model(x, {0.5, 1.0, 2.0, 3.5, 4.0, 6.0}).m};
  const auto s = soft_subspace(x, g.source(), 2, 4, kStep);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->modes.size(), 1u);
  EXPECT_EQ(s->grad_evals, 8u);
  EXPECT_EQ(g.requests, 8u);
}

TEST(SoftSubspace, StartEigenvectorBreaksDownAtOnce) {
  // Every non-rigid direction has curvature 2: phase one stops after one step.
  const V x = random_state(12, 9);
  LinearGradient g{linear_model(x, V(6, 2.0)).m};
  EXPECT_FALSE(soft_subspace(x, g.source(), 6, 3, kStep));
  EXPECT_EQ(g.requests, 2u);
}

class SoftSubspaceLedger : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SoftSubspaceLedger, SpentLedgerGivesNothing) {
  // Two runs of six products each take 24 gradients.
  const V x = random_state(12, 10);
  LinearGradient g{linear_model(x, {0.5, 1.0, 2.0, 3.5, 4.0, 6.0}).m, GetParam()};
  const auto s = soft_subspace(x, g.source(), 6, 3, kStep);
  if (GetParam() >= 24) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->grad_evals, 24u);
  } else {
    EXPECT_FALSE(s);
    EXPECT_EQ(g.requests, GetParam() + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, SoftSubspaceLedger, ::testing::Values(0u, 1u, 6u, 11u, 12u, 13u, 23u, 24u));

TEST(SoftSubspace, ShortGradientIsAnIndexFailure) {
  const V x = random_state(12, 11);
  LinearGradient g{orvek::Matrix::identity(12)};
  g.shorten = 1;
  EXPECT_PANIC(soft_subspace(x, g.source(), 4, 2, kStep), "index out of range: the len is 11 but the index is 11");
}

// ---- curvature_features ----

TEST(CurvatureFeatures, PreconditionsLeaveAttemptsAlone) {
  LinearGradient g{orvek::Matrix::identity(12)};
  std::uint64_t attempts = 7;
  EXPECT_FALSE(curvature_features(random_state(5, 1), attempts, g.source(), 6, kStep));
  EXPECT_FALSE(curvature_features(random_state(12, 1), attempts, g.source(), 1, kStep));
  EXPECT_EQ(attempts, 7u);
  EXPECT_EQ(g.requests, 0u);
}

TEST(CurvatureFeatures, LinearGradientGivesTheTwoSoftestCurvatures) {
  const V x = random_state(15, 12);  // five points: nine non-rigid directions
  const V values{0.3, 0.8, 1.0, 1.7, 2.0, 2.5, 3.0, 4.0, 5.5};
  const LinearModel model = linear_model(x, values);
  LinearGradient g{model.m};
  std::uint64_t attempts = 0;
  const auto f = curvature_features(x, attempts, g.source(), 9, kStep);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->lambda1, 0.3, 1e-7);
  EXPECT_NEAR(f->lambda2, 0.8, 1e-7);
  EXPECT_EQ(f->gap, f->lambda2 - f->lambda1);
  EXPECT_NEAR(alignment(f->mode, model.vectors[0]), 1.0, 1e-7);
  EXPECT_EQ(f->participation, tamsel::curvature::detail::participation(f->mode));
  EXPECT_GE(f->participation, 0.2 - 1e-12);
  EXPECT_LE(f->participation, 1.0);
  EXPECT_EQ(f->grad_evals, attempts);
  EXPECT_EQ(attempts, g.requests);
}

TEST(CurvatureFeatures, TwoStepsCountEightAttempts) {
  const V x = random_state(12, 13);
  LinearGradient g{linear_model(x, {0.5, 1.0, 2.0, 3.5, 4.0, 6.0}).m};
  std::uint64_t attempts = 100;
  const auto f = curvature_features(x, attempts, g.source(), 2, kStep);
  ASSERT_TRUE(f);
  EXPECT_EQ(attempts, 108u);
  EXPECT_EQ(f->grad_evals, 8u);
  EXPECT_GE(f->gap, 0.0);
}

TEST(CurvatureFeatures, RefusalCountsTheFailedRequest) {
  // Three units: the second product's second gradient is refused.
  const V x = random_state(12, 14);
  LinearGradient g{linear_model(x, {0.5, 1.0, 2.0, 3.5, 4.0, 6.0}).m, 3};
  std::uint64_t attempts = 0;
  EXPECT_FALSE(curvature_features(x, attempts, g.source(), 4, kStep));
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(g.requests, 4u);
}

TEST(CurvatureFeatures, BreathingModeInvolvesEveryPoint) {
  // An octahedron; its softest direction is the uniform breathing motion.
  const V x{1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
  const LinearModel model = linear_model(x, {0.2, 1.0, 1.5, 2.0, 2.2, 3.0, 3.3, 4.0, 4.4, 5.0, 6.0, 7.0}, {x});
  LinearGradient g{model.m};
  std::uint64_t attempts = 0;
  const auto f = curvature_features(x, attempts, g.source(), 12, kStep);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->lambda1, 0.2, 1e-7);
  EXPECT_NEAR(f->participation, 1.0, 1e-9);
}

TEST(CurvatureFeatures, ParticipationRatio) {
  using tamsel::curvature::detail::participation;
  EXPECT_EQ(participation(V{0, 0, 0, 0.6, 0.8, 0, 0, 0, 0, 0, 0, 0}), 0.25);  // one point of four
  const double e = 0.5;                                                          // |e|^2 per point = 1/4
  EXPECT_DOUBLE_EQ(participation(V{e, 0, 0, 0, e, 0, 0, 0, e, e, 0, 0}), 1.0);
  EXPECT_EQ(participation(V(12, 0.0)), 0.0);
  EXPECT_EQ(participation(V{kNaN, 0, 0, 1, 0, 0}), 0.0);
  EXPECT_EQ(participation(V{}), 0.0);
}

TEST(CurvatureFeatures, ShortGradientIsAnIndexFailure) {
  LinearGradient g{orvek::Matrix::identity(12)};
  g.shorten = 2;
  std::uint64_t attempts = 0;
  EXPECT_PANIC(curvature_features(random_state(12, 15), attempts, g.source(), 4, kStep),
               "index out of range: the len is 10 but the index is 11");
  EXPECT_EQ(attempts, 1u);
}

TEST(CurvatureFeatures, AnInfiniteGradientFailsTheAnalysis) {
  // A two-step analysis makes eight requests; one answer with an infinite entry, at each of them
  // in turn, fails it without a request at a point that is not finite.
  const V x = random_state(12, 16);
  const orvek::Matrix m = linear_model(x, {0.5, 1.0, 2.0, 3.5, 4.0, 6.0}).m;
  for (std::uint64_t k = 1; k <= 8; ++k) {
    LinearGradient g{m}, h{m};
    g.infinite_at = h.infinite_at = k;
    std::uint64_t attempts = 0;
    EXPECT_FALSE(curvature_features(x, attempts, g.source(), 2, kStep)) << k;
    EXPECT_FALSE(soft_subspace(x, h.source(), 2, 1, kStep)) << k;
    EXPECT_FALSE(g.non_finite_request || h.non_finite_request) << k;
  }
}
