/*
 * Tests the SOAP descriptor. The real spherical harmonics come from tesseral (closed forms at
 * l_max 3, recursion above) and ylm_real, and the two are compared up to a (−1)^m sign. Their
 * normalisation is checked with the addition theorem, along with pole handling and gradients
 * against finite differences. For the power spectra, the tests check channel lists and lengths,
 * one worked two-point value, zero rows for degenerate input, invariance under rotation and
 * renumbering, separation by species channel and index checks in atom_expand. Helpers build unit
 * directions, rotations and a seven-point cluster shared by the tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/soap.hpp"
#include "test_util.hpp"

using orvek::Matrix;
using tamsel::soap::SoapParams;

namespace {

// kC1 is √(3/(4π)), the degree-1 factor, and kY00 is 1/(2√π), the constant Y_00.
constexpr double kC1 = 0.4886025119029199;
constexpr double kY00 = 0.28209479177387814;
constexpr double kPi = 3.141592653589793;

using Vec3 = std::array<double, 3>;

Vec3 unit(Vec3 v) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / len, v[1] / len, v[2] / len};
}

// Six fixed directions, including three along the axes, plus six random ones from seed 7.
std::vector<Vec3> some_directions() {
  std::vector<Vec3> out = {unit({1, 0, 0}), unit({0, 1, 0}), unit({0, 0, -1}), unit({1, 2, 3}),
                           unit({-0.3, 0.8, -0.5}), unit({2, -1, 0.1})};
  orvek::Rng rng(7);
  for (int i = 0; i < 6; ++i)
    out.push_back(unit({orvek::standard_normal(rng), orvek::standard_normal(rng), orvek::standard_normal(rng)}));
  return out;
}

// Order m of harmonic index k.
int order_of(std::size_t k) {
  // l = floor(√k) and m = k − (l² + l). For example, k = 6 gives l = 2, m = 0, and k = 9 gives l =
  // 3, m = −3.
  const auto l = static_cast<std::size_t>(std::sqrt(static_cast<double>(k)));
  return static_cast<int>(k) - static_cast<int>(l * l + l);
}

// A rotation matrix about a unit axis.
std::array<Vec3, 3> rotation(Vec3 axis, double angle) {
  axis = unit(axis);
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
           {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
           {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// Rotates each full point; any trailing partial coordinates stay zero.
std::vector<double> rotated(const std::vector<double>& x, const std::array<Vec3, 3>& rot) {
  std::vector<double> out(x.size());
  for (std::size_t p = 0; p + 2 < x.size(); p += 3)
    for (int a = 0; a < 3; ++a)
      out[p + a] = rot[a][0] * x[p] + rot[a][1] * x[p + 1] + rot[a][2] * x[p + 2];
  return out;
}

// A compact 7-point cluster with unequal distances (every point sees several others at r_cut 2.5).
std::vector<double> small_cluster() {
  return {0.0, 0.0, 0.0,  1.1, 0.1, -0.2, -0.3, 1.0, 0.4, 0.2, -0.4, 1.05, -0.9, -0.5, 0.3,
          0.7, 0.9, 0.8, -0.2, 0.3, -1.0};
}

double max_abs_diff(const Matrix& a, const Matrix& b) {
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.cols(), b.cols());
  double worst = 0.0;
  for (std::size_t i = 0; i < a.data().size(); ++i)
    worst = std::fmax(worst, std::fabs(a.data()[i] - b.data()[i]));
  return worst;
}

// ---------------------------------------------------------------------------------------------
// Real spherical harmonics

TEST(SoapHarmonics, WorkedValuesAndSignConvention) {
  // At (1,0,0), index 3 (l = 1, m = 1) differs in sign between the closed form and the recursion.
  const auto closed = tamsel::soap::tesseral({1, 0, 0}, 3);
  const auto rec = tamsel::soap::ylm_real({1, 0, 0}, 3);
  EXPECT_DOUBLE_EQ(closed.values[3], kC1);
  EXPECT_DOUBLE_EQ(rec[3], -kC1);

  for (std::size_t l_max : {0u, 5u}) {
    SCOPED_TRACE(l_max);
    // Degree 0 alone from both functions, with a zero gradient.
    const auto t0 = tamsel::soap::tesseral(unit({0.3, -0.2, 0.9}), 0);
    ASSERT_EQ(t0.values.size(), 1u);
    EXPECT_EQ(t0.values[0], kY00);
    EXPECT_EQ(t0.gradients[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(tamsel::soap::ylm_real({0, 0, 1}, 0), std::vector<double>{kY00});
    // The harmonic count is (l_max+1)²: 1 for l_max 0 and 36 for l_max 5.
    EXPECT_EQ(tamsel::soap::tesseral({0, 0, 1}, l_max).values.size(), (l_max + 1) * (l_max + 1));
  }

  // Index 9 and index 6 gradients in closed form; index 2 on the z axis points along z.
  const Vec3 u = unit({0.6, -0.3, 0.5});
  const auto h = tamsel::soap::tesseral(u, 3);
  const double c = 0.5900435899266435, b = 0.31539156525252005;
  EXPECT_DOUBLE_EQ(h.gradients[9][0], 6 * c * u[0] * u[1]);
  EXPECT_DOUBLE_EQ(h.gradients[9][1], c * (3 * u[0] * u[0] - 3 * u[1] * u[1]));
  EXPECT_EQ(h.gradients[9][2], 0.0);
  EXPECT_DOUBLE_EQ(h.gradients[6][0], -2 * b * u[0]);
  EXPECT_DOUBLE_EQ(h.gradients[6][2], 1.2615662610100802 * u[2]);
  // On the z axis, the m = 0 degree-1 term z·kC1 has gradient kC1 along z.
  EXPECT_EQ(tamsel::soap::tesseral({0, 0, 1}, 2).gradients[2], (Vec3{0, 0, kC1}));

  // Y_40 on the z axis: 3 / (2 sqrt(pi)).
  EXPECT_NEAR(tamsel::soap::ylm_real({0, 0, 1}, 4)[20], 3.0 / (2.0 * std::sqrt(kPi)), 1e-14);
}

TEST(SoapHarmonics, RecursionMatchesClosedFormsUpToOddSign) {
  for (const Vec3& u : some_directions()) {
    const auto closed = tamsel::soap::tesseral(u, 3).values;
    const auto rec = tamsel::soap::ylm_real(u, 3);
    const auto high = tamsel::soap::tesseral(u, 6).values;
    for (std::size_t k = 0; k < 16; ++k) {
      // Odd orders flip sign between the two methods.
      const double sign = (order_of(k) % 2 == 0) ? 1.0 : -1.0;
      EXPECT_NEAR(rec[k], sign * closed[k], 1e-14) << "k=" << k;
      EXPECT_EQ(high[k], rec[k]) << "above degree 3 every degree comes from the recursion";
    }
  }
}

TEST(SoapHarmonics, AdditionTheoremFixesTheNormalisation) {
  // sum over m of Y_lm(u)^2 = (2l + 1) / (4 pi) for every unit u.
  for (const Vec3& u : some_directions()) {
    // Each degree l fills indices l² to l²+2l, and the squared sum must equal (2l+1)/(4π).
    const auto y = tamsel::soap::ylm_real(u, 10);
    for (std::size_t l = 0; l <= 10; ++l) {
      double s = 0.0;
      for (std::size_t k = l * l; k <= l * l + 2 * l; ++k) s += y[k] * y[k];
      EXPECT_NEAR(s, (2.0 * l + 1.0) / (4 * kPi), 1e-12) << "l=" << l;
    }
  }
}

TEST(SoapHarmonics, PoleGivesNoAzimuth) {
  // rho below 1e-14: cos m phi = 1, sin m phi = 0.
  for (const Vec3& u : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, Vec3{5e-15, -3e-15, 1}}) {
    const auto y = tamsel::soap::ylm_real(u, 6);
    for (std::size_t l = 1; l <= 6; ++l)
      for (std::size_t m = 1; m <= l; ++m) {
        // Negative-m entries are exactly zero at the pole. Positive-m entries vanish only to
        // within 1e-13.
        EXPECT_EQ(y[l * l + l - m], 0.0);
        EXPECT_LE(std::fabs(y[l * l + l + m]), 1e-13);
      }
  }
}

TEST(SoapHarmonics, GradientsMatchDifferencesOfTheirKind) {
  for (const Vec3& u : some_directions()) {
    // Closed forms: the gradient in space of the polynomials.
    const auto h = tamsel::soap::tesseral(u, 3);
    for (int a = 0; a < 3; ++a) {
      Vec3 up = u, dn = u;
      up[a] += 1e-6;
      dn[a] -= 1e-6;
      const auto vp = tamsel::soap::tesseral(up, 3).values, vm = tamsel::soap::tesseral(dn, 3).values;
      // The closed forms are polynomials in space, so plain central differences along x, y and z
      // match their gradients.
      for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(h.gradients[k][a], (vp[k] - vm[k]) / 2e-6, 1e-8);
    }
    // Recursion: along the sphere, so no radial part, and the tangential part agrees with the
    // closed forms up to the odd-m sign.
    const auto g = tamsel::soap::tesseral(u, 5);
    for (std::size_t k = 0; k < 36; ++k) {
      const auto& gk = g.gradients[k];
      // A gradient along the sphere has no part along u.
      const double radial = gk[0] * u[0] + gk[1] * u[1] + gk[2] * u[2];
      EXPECT_NEAR(radial, 0.0, 1e-6) << "k=" << k;
      if (k < 16) {
        const double sign = (order_of(k) % 2 == 0) ? 1.0 : -1.0;
        const auto& ck = h.gradients[k];
        const double cr = ck[0] * u[0] + ck[1] * u[1] + ck[2] * u[2];
        // The closed-form gradient, with its radial part cr·u taken out, must match the recursion
        // gradient up to the odd-m sign.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(gk[a], sign * (ck[a] - cr * u[a]), 1e-6) << "k=" << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Expansion and power spectra

TEST(SoapSpectra, ChannelsAndLengths) {
  // An empty label list yields a single channel 0. Labels {3,1,3} give the sorted distinct labels
  // {1,3}.
  EXPECT_EQ(tamsel::soap::neighbor_channels({}), std::vector<std::uint32_t>{0});
  const std::vector<std::uint32_t> labels = {3, 1, 3};
  EXPECT_EQ(tamsel::soap::neighbor_channels(labels), (std::vector<std::uint32_t>{1, 3}));
  // 3 radial functions give 6 pairs a <= b, times 7 degrees, for 42 values.
  EXPECT_EQ(tamsel::soap::spectrum_length(3, 6), 42u);

  const auto x = small_cluster();
  const SoapParams p{.n_max = 3, .l_max = 6, .r_cut = 2.5};
  // The arguments are positions, centre 0, 7 points, n_max 3, l_max 6 and cutoff 2.5. The 147
  // coefficients are 3 × 7².
  const auto e = tamsel::soap::atom_expand(x, 0, 7, 3, 6, 2.5);
  EXPECT_EQ(e.spectrum.size(), 42u);
  EXPECT_EQ(e.coefficients.size(), 147u);
  EXPECT_EQ(tamsel::soap::local_spectra_z(x, p).cols(), 42u);
  // With two channels each row holds two 42-wide blocks.
  EXPECT_EQ(tamsel::soap::local_spectra_z(x, p, labels).cols(), 84u);
}

TEST(SoapSpectra, TwoPointWorkedValue) {
  // One radial function and degree 0: p = (R_0(r) Y_00)^2.
  const double r = 0.8, rc = 2.0, sigma = rc / 3;
  // A Gaussian with σ = r_cut/3 times the cosine cutoff ½(cos(πr/r_cut)+1).
  const double radial = std::exp(-0.5 * (r / sigma) * (r / sigma)) * 0.5 * (std::cos(kPi * r / rc) + 1);
  const std::vector<double> x = {0, 0, 0, 0, r, 0};
  const Matrix s = tamsel::soap::local_spectra_z(x, {.n_max = 1, .l_max = 0, .r_cut = rc});
  ASSERT_EQ(s.rows(), 2u);
  ASSERT_EQ(s.cols(), 1u);
  EXPECT_NEAR(s(0, 0), radial * kY00 * radial * kY00, 1e-15);
  // Each point sees the other at the same distance, so the two rows match.
  EXPECT_EQ(s(0, 0), s(1, 0));
  // Radial function n carries (r / r_cut)^n.
  const auto e = tamsel::soap::atom_expand(x, 0, 2, 3, 1, rc);
  // Coefficients sit at n·(l_max+1)² + k. With l_max 1, index 4 is n = 1, k = 0 and index 8 is n =
  // 2, k = 0.
  EXPECT_NEAR(e.coefficients[4], e.coefficients[0] * (r / rc), 1e-15);
  EXPECT_NEAR(e.coefficients[8], e.coefficients[0] * (r / rc) * (r / rc), 1e-15);
  // Index 1 is l = 1, m = −1, which is nonzero only for a y offset.
  EXPECT_NEAR(e.coefficients[1], radial * kC1, 1e-15) << "the neighbour lies along +y";
}

TEST(SoapSpectra, DegenerateInputsGiveZeroRows) {
  const SoapParams p{.n_max = 2, .l_max = 3, .r_cut = 1.5};
  struct Case {
    const char* what;
    std::vector<double> x;
    SoapParams params;
    std::size_t rows;
  };
  // Every row must be zero in each case. The columns are 3 pairs × 4 degrees = 12. In the last
  // case the trailing 0.5 is dropped and the second point, at distance 3, lies outside 1.5.
  const std::vector<Case> cases = {
      {"one point", {0.1, 0.2, 0.3}, p, 1},
      {"no points", {}, p, 0},
      {"zero cutoff", small_cluster(), {2, 3, 0.0}, 7},
      {"negative cutoff", small_cluster(), {2, 3, -1.0}, 7},
      {"NaN cutoff", small_cluster(), {2, 3, std::nan("")}, 7},
      {"pair at exactly the cutoff", {0, 0, 0, 1.5, 0, 0}, p, 2},
      {"coincident pair", {1, 2, 3, 1, 2, 3}, p, 2},
      {"trailing coordinates ignored", {0, 0, 0, 3, 0, 0, 0.5}, p, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Matrix s = tamsel::soap::local_spectra_z(c.x, c.params);
    EXPECT_EQ(s.rows(), c.rows);
    EXPECT_EQ(s.cols(), 12u);
    for (double v : s.data()) EXPECT_EQ(v, 0.0);
  }
  // Just inside the cutoff the contribution is tiny: the cutoff function goes to zero smoothly.
  const Matrix near = tamsel::soap::local_spectra_z(std::vector<double>{0, 0, 0, 1.5 - 1e-4, 0, 0}, p);
  EXPECT_GT(near(0, 0), 0.0);
  EXPECT_LT(near(0, 0), 1e-12);
}

TEST(SoapSpectra, InvariantUnderRotationRenumberingAndHarmonicSign) {
  const auto x = small_cluster();
  const SoapParams p{.n_max = 3, .l_max = 6, .r_cut = 2.5};
  const Matrix s = tamsel::soap::local_spectra_z(x, p);
  // A rotation of 0.83 radians about an oblique axis.
  const Matrix sr = tamsel::soap::local_spectra_z(rotated(x, rotation({1, -2, 0.5}, 0.83)), p);
  EXPECT_LT(max_abs_diff(s, sr), 1e-12);

  // Swap points 2 and 5: their rows swap, the others stay.
  auto xp = x;
  // Points 2 and 5 start at offsets 6 and 15 in the flat array.
  for (int a = 0; a < 3; ++a) std::swap(xp[6 + a], xp[15 + a]);
  const Matrix sp = tamsel::soap::local_spectra_z(xp, p);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t src = i == 2 ? 5 : i == 5 ? 2 : i;
    for (std::size_t q = 0; q < s.cols(); ++q) EXPECT_NEAR(sp(i, q), s(src, q), 1e-13);
  }

  // Closed forms (l_max 3) and recursion (l_max 4) give the same degrees 0..3.
  const Matrix s3 = tamsel::soap::local_spectra_z(x, {.n_max = 2, .l_max = 3, .r_cut = 2.5});
  const Matrix s4 = tamsel::soap::local_spectra_z(x, {.n_max = 2, .l_max = 4, .r_cut = 2.5});
  for (std::size_t i = 0; i < 7; ++i)
    for (std::size_t pair = 0; pair < 3; ++pair)
      for (std::size_t l = 0; l <= 3; ++l) EXPECT_NEAR(s3(i, pair * 4 + l), s4(i, pair * 5 + l), 1e-14);
}

TEST(SoapSpectra, SpeciesChannelsSeparateNeighbours) {
  // Labels {3, 1, 3, 1, ...}: channel 0 is label 1, channel 1 is label 3. Point 0's channel-1
  // block is the spectrum of the cluster without the label-1 points.
  const auto x = small_cluster();
  const std::vector<std::uint32_t> labels = {3, 1, 3, 1, 3, 1, 3};
  const SoapParams p{.n_max = 2, .l_max = 4, .r_cut = 2.5};
  const Matrix s = tamsel::soap::local_spectra_z(x, p, labels);
  std::vector<double> threes;
  // The points at even indices are the ones labelled 3.
  for (std::size_t i = 0; i < 7; i += 2) threes.insert(threes.end(), x.begin() + 3 * i, x.begin() + 3 * i + 3);
  const Matrix only = tamsel::soap::local_spectra_z(threes, p);
  // Each channel block is 3 pairs × 5 degrees = 15 wide, so channel 1 starts at column 15.
  const std::size_t d = 15;
  for (std::size_t q = 0; q < d; ++q) EXPECT_NEAR(s(0, d + q), only(0, q), 1e-15);

  // A short list: the points beyond it have label 0, which is no channel here, so they join
  // channel 0 (label 1).
  const std::vector<std::uint32_t> short_labels = {3, 1};
  const Matrix ss = tamsel::soap::local_spectra_z(x, p, short_labels);
  std::vector<std::uint32_t> as_one(7, 1);
  // Points 2 to 6 get label 1, matching what the short list does to them.
  as_one[0] = 3;
  EXPECT_LT(max_abs_diff(ss, tamsel::soap::local_spectra_z(x, p, as_one)), 1e-15);
}

TEST(SoapSpectra, AtomExpandChecksItsIndices) {
  const std::vector<double> x = {0, 0, 0, 1, 0, 0};
  // Asking for 3 points when x holds 2 fails at index 8, the third point's z.
  EXPECT_PANIC(tamsel::soap::atom_expand(x, 0, 3, 2, 2, 1.5),
               "index out of range: the len is 6 but the index is 8");
  // Centre index 2 is out of range for 2 points.
  EXPECT_PANIC(tamsel::soap::atom_expand(x, 2, 2, 2, 2, 1.5),
               "index out of range: the len is 2 but the index is 2");
}

}  // namespace
