#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "descriptors/ace.hpp"
#include "descriptors/soap.hpp"
#include "test_util.hpp"

using orvek::Matrix;
using tamsel::soap::SoapParams;

namespace {

std::vector<double> small_cluster() {
  return {0.0, 0.0, 0.0,  1.1, 0.1, -0.2, -0.3, 1.0, 0.4, 0.2, -0.4, 1.05, -0.9, -0.5, 0.3,
          0.7, 0.9, 0.8, -0.2, 0.3, -1.0};
}

// Central differences of a descriptor matrix (flattened row-major) with respect to every
// coordinate: (rows * cols) x 3n.
Matrix numeric_jacobian(const std::function<Matrix(const std::vector<double>&)>& f, const std::vector<double>& x,
                        double h) {
  const Matrix base = f(x);
  Matrix out(base.data().size(), x.size());
  for (std::size_t c = 0; c < x.size(); ++c) {
    auto up = x, dn = x;
    up[c] += h;
    dn[c] -= h;
    const Matrix fu = f(up), fd = f(dn);
    for (std::size_t r = 0; r < out.rows(); ++r) out(r, c) = (fu.data()[r] - fd.data()[r]) / (2 * h);
  }
  return out;
}

struct Tolerance {
  double abs_err = 0.0;
  double scale = 0.0;
};

Tolerance compare(const Matrix& analytic, const Matrix& numeric) {
  EXPECT_EQ(analytic.rows(), numeric.rows());
  EXPECT_EQ(analytic.cols(), numeric.cols());
  Tolerance t;
  for (std::size_t i = 0; i < analytic.data().size(); ++i) {
    t.abs_err = std::fmax(t.abs_err, std::fabs(analytic.data()[i] - numeric.data()[i]));
    t.scale = std::fmax(t.scale, std::fabs(numeric.data()[i]));
  }
  return t;
}

// Each row sums to zero over the x columns of all points, and over the y and z columns.
double translation_residual(const Matrix& j) {
  double worst = 0.0, scale = 0.0;
  for (std::size_t r = 0; r < j.rows(); ++r)
    for (std::size_t a = 0; a < 3; ++a) {
      double s = 0.0;
      for (std::size_t c = a; c < j.cols(); c += 3) {
        s += j(r, c);
        scale = std::fmax(scale, std::fabs(j(r, c)));
      }
      worst = std::fmax(worst, std::fabs(s));
    }
  return scale > 0 ? worst / scale : worst;
}

struct JacobianCase {
  const char* name;
  SoapParams params;
  std::vector<std::uint32_t> species;
  double rel_tol;  // l_max >= 4 takes harmonic gradients by differences
};

const std::vector<JacobianCase>& jacobian_cases() {
  static const std::vector<JacobianCase> cases = {
      {"closed_forms", {.n_max = 3, .l_max = 3, .r_cut = 2.2}, {}, 1e-7},
      {"move_settings", {.n_max = 3, .l_max = 6, .r_cut = 2.2}, {}, 1e-5},
      {"two_channels", {.n_max = 2, .l_max = 4, .r_cut = 2.2}, {2, 7, 7, 2, 7, 2, 2}, 1e-5},
  };
  return cases;
}

class SoapJacobian : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(SoapJacobian, Nu3MatchesCentralDifferences) {
  const auto& c = GetParam();
  const auto x = small_cluster();
  const Matrix j = tamsel::soap::jacobian_nu3_z(x, c.params, c.species);
  const std::size_t n_ch = tamsel::soap::neighbor_channels(c.species).size();
  const std::size_t d = n_ch * tamsel::soap::spectrum_length(c.params.n_max, c.params.l_max);
  const std::size_t per_atom = n_ch * tamsel::ace::dim(c.params.n_max, c.params.l_max);
  ASSERT_EQ(j.rows(), 7 * per_atom);
  ASSERT_EQ(j.cols(), 21u);
  // The invariant block of local_nu3_z, row i holding point i's channels one after another.
  const auto invariants = [&](const std::vector<double>& p) {
    const Matrix z = tamsel::soap::local_nu3_z(p, c.params, c.species);
    Matrix out(z.rows(), per_atom);
    for (std::size_t i = 0; i < z.rows(); ++i)
      for (std::size_t q = 0; q < per_atom; ++q) out(i, q) = z(i, d + q);
    return out;
  };
  const Tolerance t = compare(j, numeric_jacobian(invariants, x, 1e-5));
  EXPECT_GT(t.scale, 1e-3);
  EXPECT_LT(t.abs_err, c.rel_tol * t.scale) << "scale " << t.scale;
  EXPECT_LT(translation_residual(j), 1e-12);
}

TEST_P(SoapJacobian, SpectraMatchCentralDifferences) {
  const auto& c = GetParam();
  const auto x = small_cluster();
  const Matrix j = tamsel::soap::jacobian_z(x, c.params, c.species);
  const std::size_t width = tamsel::soap::local_spectra_z(x, c.params, c.species).cols();
  ASSERT_EQ(j.rows(), 7 * width);
  ASSERT_EQ(j.cols(), 21u);
  const auto spectra = [&](const std::vector<double>& p) { return tamsel::soap::local_spectra_z(p, c.params, c.species); };
  const Tolerance t = compare(j, numeric_jacobian(spectra, x, 1e-5));
  EXPECT_GT(t.scale, 1e-3);
  EXPECT_LT(t.abs_err, c.rel_tol * t.scale) << "scale " << t.scale;
  EXPECT_LT(translation_residual(j), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoapJacobian, ::testing::ValuesIn(jacobian_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SoapJacobianEdges, DegenerateInputsGiveZeroMatricesOfTheStatedShape) {
  const SoapParams p{.n_max = 3, .l_max = 6, .r_cut = 1.5};
  struct Case {
    const char* what;
    std::vector<double> x;
    double r_cut;
  };
  const std::vector<Case> cases = {
      {"one point", {0.5, 0.1, 0.2}, 1.5},
      {"empty state", {}, 1.5},
      {"zero cutoff", small_cluster(), 0.0},
      {"pair at exactly the cutoff", {0, 0, 0, 0, 1.5, 0}, 1.5},
      {"pair beyond the cutoff", {0, 0, 0, 0, 2.5, 0}, 1.5},
      {"coincident pair", {1, 1, 1, 1, 1, 1 + 1e-13}, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoapParams q = p;
    q.r_cut = c.r_cut;
    const std::size_t n = c.x.size() / 3;
    const Matrix jz = tamsel::soap::jacobian_z(c.x, q);
    const Matrix jn = tamsel::soap::jacobian_nu3_z(c.x, q);
    EXPECT_EQ(jz.rows(), n * 42);
    EXPECT_EQ(jn.rows(), n * 90);
    EXPECT_EQ(jz.cols(), 3 * n);
    EXPECT_EQ(jn.cols(), 3 * n);
    for (double v : jz.data()) EXPECT_EQ(v, 0.0);
    for (double v : jn.data()) EXPECT_EQ(v, 0.0);
  }
}

TEST(SoapJacobianEdges, TwoPointsHoldEqualAndOppositeEntries) {
  const std::vector<double> x = {0, 0, 0, 0.3, 0.5, -0.4};
  const SoapParams p{.n_max = 2, .l_max = 6, .r_cut = 1.5};
  for (const Matrix& j : {tamsel::soap::jacobian_nu3_z(x, p), tamsel::soap::jacobian_z(x, p)}) {
    double scale = 0.0;
    for (std::size_t r = 0; r < j.rows() / 2; ++r)
      for (std::size_t a = 0; a < 3; ++a) {
        EXPECT_EQ(j(r, 3 + a), -j(r, a));
        scale = std::fmax(scale, std::fabs(j(r, a)));
      }
    EXPECT_GT(scale, 0.0);
  }
}

TEST(SoapJacobianEdges, UnknownSpeciesFeedChannelZero) {
  // Labels {4, 9} for points 0 and 1; the rest lie beyond the list (label 0, no channel) and so
  // feed channel 0, exactly as if they carried label 4.
  const auto x = small_cluster();
  const SoapParams p{.n_max = 2, .l_max = 3, .r_cut = 2.2};
  const std::vector<std::uint32_t> short_list = {4, 9};
  const std::vector<std::uint32_t> full = {4, 9, 4, 4, 4, 4, 4};
  EXPECT_EQ(tamsel::soap::jacobian_nu3_z(x, p, short_list).data(), tamsel::soap::jacobian_nu3_z(x, p, full).data());
  EXPECT_EQ(tamsel::soap::jacobian_z(x, p, short_list).data(), tamsel::soap::jacobian_z(x, p, full).data());
}

}  // namespace
