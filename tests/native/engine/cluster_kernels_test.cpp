/*
 * Tests for three cluster proposal kernels, Symmetrise, ShellRotate and SurfaceRelocate, each
 * called as propose(state, generator, value) and returning a new state. One part checks behaviour:
 * degenerate sizes copy the input without drawing, each kernel draws a fixed sequence of random
 * numbers, and results follow the geometric rules of each kernel. The last test rebuilds every
 * proposal from written arithmetic on a twin generator seeded the same way and requires
 * bit-for-bit equality. Both the results and the twin generator's next value are compared, so the
 * count and order of draws are part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "engine/cluster_kernels.hpp"
#include "test_util.hpp"

using orvek::Rng;
using tamsel::cluster_kernels::ShellRotate;
using tamsel::cluster_kernels::SurfaceRelocate;
using tamsel::cluster_kernels::Symmetrise;
using V = std::vector<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Three standard normals per point from a seeded generator, so each seed gives a fixed cluster.
V random_cluster(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  V x(3 * n);
  for (double& v : x) v = orvek::standard_normal(rng);
  return x;
}

std::array<double, 3> centroid(const V& x, std::size_t n) {
  std::array<double, 3> c{};
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < n; ++i) c[a] += x[3 * i + a];
    c[a] /= static_cast<double>(n);
  }
  return c;
}

double radius(const V& x, std::size_t i, const std::array<double, 3>& c) {
  const double dx = x[3 * i] - c[0], dy = x[3 * i + 1] - c[1], dz = x[3 * i + 2] - c[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Exact comparison of one point's three coordinates, used to tell moved points from untouched
// ones.
bool point_equal(const V& a, const V& b, std::size_t i) {
  return a[3 * i] == b[3 * i] && a[3 * i + 1] == b[3 * i + 1] && a[3 * i + 2] == b[3 * i + 2];
}

using Propose = std::function<V(const V&, Rng&)>;

// len is the number of values passed, which need not be a multiple of 3: surface_n1 passes one
// point and one extra value.
struct DegenerateCase {
  const char* name;
  Propose propose;
  std::size_t len;
};

class KernelsThatCannotMove : public testing::TestWithParam<DegenerateCase> {};

TEST_P(KernelsThatCannotMove, CopyWithoutDraws) {
  // Builds len / 3 + 1 points so there are always at least len values, then keeps only the first
  // len.
  const V x = random_cluster(GetParam().len / 3 + 1, 1);
  const V in(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(GetParam().len));
  Rng rng(4), twin(4);
  EXPECT_EQ(GetParam().propose(in, rng), in);
  // Matching next values show that the kernel drew nothing from rng.
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

INSTANTIATE_TEST_SUITE_P(
    ClusterKernels, KernelsThatCannotMove,
    testing::Values(
        DegenerateCase{"symmetrise_n0", [](const V& x, Rng& r) { return Symmetrise{{3}, 0, 9.0}.propose(x, r, 1.0); }, 0},
        DegenerateCase{"symmetrise_n1", [](const V& x, Rng& r) { return Symmetrise{{3}, 1, 9.0}.propose(x, r, 1.0); }, 3},
        DegenerateCase{"symmetrise_no_orders", [](const V& x, Rng& r) { return Symmetrise{{}, 4, 9.0}.propose(x, r, 1.0); }, 12},
        DegenerateCase{"shell_n0", [](const V& x, Rng& r) { return ShellRotate{0}.propose(x, r, 1.0); }, 6},
        DegenerateCase{"shell_n1", [](const V& x, Rng& r) { return ShellRotate{1}.propose(x, r, 1.0); }, 3},
        DegenerateCase{"surface_n0", [](const V& x, Rng& r) { return SurfaceRelocate{0, 2.0}.propose(x, r, 1.0); }, 0},
        DegenerateCase{"surface_n1", [](const V& x, Rng& r) { return SurfaceRelocate{1, 2.0}.propose(x, r, 1.0); }, 4}),
    [](const testing::TestParamInfo<DegenerateCase>& info) { return std::string(info.param.name); });

// The twin replays the documented draws: three normals for the axis, then the kernel's extras.
void replay_axis(Rng& twin) {
  for (int i = 0; i < 3; ++i) orvek::standard_normal(twin);
}

TEST(ClusterKernels, DrawOrderAndCounts) {
  const V x = random_cluster(6, 2);
  {
    Rng rng(21), twin(21);
    // Symmetrise draws the axis, an index into its three orders, and one uniform value, in that
    // order.
    Symmetrise{{2, 3, 5}, 6, 0.7}.propose(x, rng, 123.0);
    replay_axis(twin);
    orvek::uniform_below(twin, 3);
    orvek::uniform01(twin);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  {
    Rng rng(22), twin(22);
    ShellRotate{6}.propose(x, rng, -1.0);
    replay_axis(twin);
    orvek::uniform01(twin);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
  {
    Rng rng(23), twin(23);
    // SurfaceRelocate draws the axis and one uniform value, which scales the new radius.
    SurfaceRelocate{6, 1.0}.propose(x, rng, 0.0);
    replay_axis(twin);
    orvek::uniform01(twin);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

TEST(ClusterKernels, ShellRotateTurnsTheOuterHalfRigidly) {
  const std::size_t n = 7;
  const V x = random_cluster(n, 3);
  Rng rng(5);
  const V y = ShellRotate{n}.propose(x, rng, 1.0);
  ASSERT_EQ(y.size(), x.size());
  const auto c = centroid(x, n);
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = radius(x, i, c);
  std::vector<double> sorted = r;
  std::sort(sorted.begin(), sorted.end());
  std::size_t turned = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only radii strictly above sorted[n / 2] turn; for n = 7 that is the three points above the
    // median.
    if (r[i] > sorted[n / 2]) {
      ++turned;
      EXPECT_FALSE(point_equal(x, y, i));
      EXPECT_NEAR(radius(y, i, c), r[i], 1e-12);  // a rotation about the centroid
    } else {
      EXPECT_TRUE(point_equal(x, y, i));
    }
  }
  EXPECT_EQ(turned, (n - 1) / 2);
}

TEST(ClusterKernels, ShellRotateWithTwoPointsMovesNothingButDraws) {
  const V x{0, 0, 0, 1, 2, 3};
  Rng rng(6), twin(6);
  // With two points the centroid is their midpoint, so both radii are equal and neither is above
  // the threshold, yet the kernel still makes its four draws.
  EXPECT_EQ(ShellRotate{2}.propose(x, rng, 1.0), x);
  replay_axis(twin);
  orvek::uniform01(twin);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(ClusterKernels, ShellRotateSortsNanRadiiLast) {
  // The infinite point's radius is NaN (inf - inf), the other's +inf. With NaN sorted last the
  // threshold is NaN, so both points count as outer and turn.
  const V x{kInf, 0, 0, 0, 0, 0};
  Rng rng(7);
  const V y = ShellRotate{2}.propose(x, rng, 1.0);
  EXPECT_FALSE(point_equal(x, y, 0));
  EXPECT_FALSE(point_equal(x, y, 1));
}

TEST(ClusterKernels, SymmetriseByAFullTurnMovesOnlyByRounding) {
  for (std::uint64_t order : {0u, 1u}) {
    const V x = random_cluster(8, 4);
    Rng rng(8);
    // An order of 0 or 1 is treated as 1, a full turn, so each image is the point itself up to
    // rounding.
    const V y = Symmetrise{{order}, 8, 1e9}.propose(x, rng, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-12);
  }
}

TEST(ClusterKernels, SymmetrisePullsTowardImagesWithinCapture) {
  const std::size_t n = 6;
  const V x = random_cluster(n, 9);
  // Three generators with one seed, so the three proposals use identical draws and differ only in
  // capture.
  Rng r1(10), r2(10), r3(10);
  const V all = Symmetrise{{3}, n, 1e9}.propose(x, r1, 1.0);
  const V none = Symmetrise{{3}, n, -1.0}.propose(x, r2, 1.0);
  const V nan = Symmetrise{{3}, n, std::numeric_limits<double>::quiet_NaN()}.propose(x, r3, 1.0);
  // A point moves only when its nearest image is strictly within capture; with -1 or NaN no
  // distance passes.
  EXPECT_EQ(none, x);
  EXPECT_EQ(nan, x);
  // A capture beyond every distance moves every point; a negative or NaN one moves none.
  for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(point_equal(x, all, i));
}

TEST(ClusterKernels, SurfaceRelocateMovesTheLoneliestPoint) {
  // Points on a line at 0, 1 and 3: the neighbour counts depend on the strict cutoff.
  const V x{0, 0, 0, 1, 0, 0, 3, 0, 0};
  auto moved = [&](double cutoff) {
    Rng rng(11);
    const V y = SurfaceRelocate{3, cutoff}.propose(x, rng, 1.0);
    // which starts at 3 as a marker for no point moved, and count must end at exactly one.
    std::size_t which = 3, count = 0;
    for (std::size_t i = 0; i < 3; ++i)
      if (!point_equal(x, y, i)) {
        which = i;
        ++count;
      }
    EXPECT_EQ(count, 1u);
    return std::make_pair(which, y);
  };
  EXPECT_EQ(moved(0.0).first, 0u);  // no neighbours anywhere: the lowest index
  EXPECT_EQ(moved(1.0).first, 0u);  // distance exactly 1 does not count
  EXPECT_EQ(moved(2.0).first, 2u);  // counts 1, 1, 0
  EXPECT_EQ(moved(2.5).first, 0u);  // counts 1, 2, 1

  // The new place is on a sphere about the centroid of all three points, of radius in
  // [0.85 R, 1.05 R) with R the farthest other point's distance from it.
  const auto [which, y] = moved(2.0);
  const auto c = centroid(x, 3);
  // For moved(2.0) the point at 3 moves; the centroid is (4/3, 0, 0), so the other points lie at
  // 4/3 and 1/3 and R is 4/3.
  const double reach = std::fmax(radius(x, 0, c), radius(x, 1, c));
  const double s = radius(y, which, c);
  EXPECT_GE(s, 0.85 * reach - 1e-12);
  EXPECT_LT(s, 1.05 * reach + 1e-12);
}

TEST(ClusterKernels, SameSeedSameProposal) {
  const V x = random_cluster(9, 12);
  // a and b advance in lockstep, so each repeat starts from the same, already advanced, state on
  // both sides.
  for (int k = 0; k < 3; ++k) {
    Rng a(100), b(100);
    const Symmetrise sym{{2, 3, 4, 5}, 9, 0.8};
    EXPECT_EQ(sym.propose(x, a, 1.0), sym.propose(x, b, 1.0));
    EXPECT_EQ(ShellRotate{9}.propose(x, a, 1.0), ShellRotate{9}.propose(x, b, 1.0));
    EXPECT_EQ((SurfaceRelocate{9, 1.1}.propose(x, a, 1.0)), (SurfaceRelocate{9, 1.1}.propose(x, b, 1.0)));
  }
}

TEST(ClusterKernels, LongerStatesKeepTheirTail) {
  V x = random_cluster(4, 13);
  x.push_back(42.0);
  Rng rng(14);
  // ShellRotate reads only the first 12 values; the thirteenth is copied through.
  const V y = ShellRotate{4}.propose(x, rng, 1.0);
  ASSERT_EQ(y.size(), 13u);
  EXPECT_EQ(y[12], 42.0);
}

struct PanicCase {
  const char* name;
  std::function<void()> call;
  std::string text;
};

class ClusterKernelPanics : public testing::TestWithParam<PanicCase> {};

TEST_P(ClusterKernelPanics, ExactText) { EXPECT_PANIC(GetParam().call(), GetParam().text); }

// Five values for two points: each kernel reads index 5 and panics with the same text.
void short_state(const std::function<V(const V&, Rng&)>& propose) {
  Rng rng(0);
  propose(V{0, 0, 0, 1, 1}, rng);
}

INSTANTIATE_TEST_SUITE_P(
    ClusterKernels, ClusterKernelPanics,
    testing::Values(
        PanicCase{"symmetrise_short_state",
                  [] { short_state([](const V& x, Rng& r) { return Symmetrise{{2}, 2, 1.0}.propose(x, r, 1.0); }); },
                  "index out of range: the len is 5 but the index is 5"},
        PanicCase{"shell_short_state",
                  [] { short_state([](const V& x, Rng& r) { return ShellRotate{2}.propose(x, r, 1.0); }); },
                  "index out of range: the len is 5 but the index is 5"},
        PanicCase{"surface_short_state",
                  [] { short_state([](const V& x, Rng& r) { return SurfaceRelocate{2, 1.0}.propose(x, r, 1.0); }); },
                  "index out of range: the len is 5 but the index is 5"}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The written geometry, in its operation order, for replaying proposals by hand.
using P3 = std::array<double, 3>;

// Sums in point order and divides once per axis, matching the kernels' rounding.
P3 written_centroid(const V& x, std::size_t n) {
  P3 c{};
  for (std::size_t a = 0; a < 3; ++a) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + x[3 * i + a];
    c[a] = s / static_cast<double>(n);
  }
  return c;
}

double written_distance(const P3& a, const P3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  // The grouping (dx² + dy²) + dz² is kept so results round exactly as in the kernels.
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

P3 at(const V& x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

// Redraws three normals while their norm is at most 1e-12, then normalises; replay_axis assumes
// the first try succeeds.
P3 written_axis(Rng& twin) {
  for (;;) {
    const double a = orvek::standard_normal(twin), b = orvek::standard_normal(twin),
                 c = orvek::standard_normal(twin);
    const double norm = std::sqrt((a * a + b * b) + c * c);
    if (norm > 1e-12) return {a / norm, b / norm, c / norm};
  }
}

// Rodrigues' formula for a vector: k(k·v)(1 - cos φ) + (k × v) sin φ + v cos φ, grouped as the
// kernels group it.
P3 written_rotation(const P3& v, const P3& k, double phi) {
  const double kv = (v[0] * k[0] + v[1] * k[1]) + v[2] * k[2];
  const P3 cross{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  P3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    out[i] = (k[i] * kv) * (1.0 - std::cos(phi)) + (cross[i] * std::sin(phi) + v[i] * std::cos(phi));
  return out;
}

}  // namespace

// Each kernel's proposal, rebuilt from the written steps on a twin generator, bit for bit.
TEST(ClusterKernels, ProposalsFollowTheWrittenStepsBitForBit) {
  const std::size_t n = 7;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const V x = random_cluster(n, 100 + seed);
    const P3 c = written_centroid(x, n);
    {  // Symmetrise
      // Order 0 is among the choices; it falls back to 1 and gives a full turn.
      const std::vector<std::uint64_t> orders{2, 0, 5};
      const double capture = 0.9;
      Rng rng(seed), twin(seed);
      const V got = Symmetrise{orders, n, capture}.propose(x, rng, 1.0);
      const P3 k = written_axis(twin);
      const std::uint64_t m = orders[orvek::uniform_below(twin, orders.size())];
      // A full turn of 2π divided by m, with m below 1 raised to 1.
      const double theta = 6.283185307179586 / static_cast<double>(m < 1 ? 1 : m);
      // The pull fraction u lies in [0.3, 0.7).
      const double u = orvek::uniform01(twin) * 0.4 + 0.3;
      std::vector<P3> images(n);
      for (std::size_t i = 0; i < n; ++i) {
        const P3 p = at(x, i);
        images[i] = written_rotation({p[0] - c[0], p[1] - c[1], p[2] - c[2]}, k, theta);
      }
      V want = x;
      // Every image is computed from the original points before any point is changed, so moves do
      // not feed into later matches.
      for (std::size_t j = 0; j < n; ++j) {
        const P3 p = at(x, j);
        const P3 d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        std::size_t best = 0;
        // The strict < keeps the lowest index on ties between images.
        for (std::size_t i = 1; i < n; ++i)
          if (written_distance(d, images[i]) < written_distance(d, images[best])) best = i;
        // The negated test also skips a NaN distance.
        if (!(written_distance(d, images[best]) < capture)) continue;
        // The new point is (1 - u) of its offset plus u of the nearest image, moved back by c.
        for (std::size_t a = 0; a < 3; ++a) want[3 * j + a] = (d[a] * (1.0 - u) + c[a]) + images[best][a] * u;
      }
      EXPECT_EQ(got, want) << "seed " << seed;
      EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
    {  // ShellRotate
      Rng rng(seed), twin(seed);
      const V got = ShellRotate{n}.propose(x, rng, 1.0);
      std::vector<double> r(n);
      for (std::size_t i = 0; i < n; ++i) r[i] = written_distance(at(x, i), c);
      std::vector<double> sorted = r;
      std::sort(sorted.begin(), sorted.end());
      // The median radius; for n = 7 it is sorted[3].
      const double rho = sorted[n / 2];
      const P3 k = written_axis(twin);
      // The turn angle lies in [0.3, 0.3 + 2.8415926535897933).
      const double phi = orvek::uniform01(twin) * 2.8415926535897933 + 0.3;
      V want = x;
      for (std::size_t i = 0; i < n; ++i) {
        // Points with radius at or below rho stay; a NaN radius fails this test and so turns.
        if (rho >= r[i]) continue;
        const P3 p = at(x, i);
        const P3 t = written_rotation({p[0] - c[0], p[1] - c[1], p[2] - c[2]}, k, phi);
        for (std::size_t a = 0; a < 3; ++a) want[3 * i + a] = t[a] + c[a];
      }
      EXPECT_EQ(got, want) << "seed " << seed;
      EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
    {  // SurfaceRelocate
      const double cutoff = 1.2;
      Rng rng(seed), twin(seed);
      const V got = SurfaceRelocate{n, cutoff}.propose(x, rng, 1.0);
      // fewest starts at n, above any possible count of n - 1, so some point is always chosen.
      std::size_t m = 0, fewest = n;
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t q = 0;
        for (std::size_t j = 0; j < n; ++j) q += j != i && written_distance(at(x, i), at(x, j)) < cutoff;
        // The strict < keeps the lowest index among points with equally few neighbours.
        if (q < fewest) {
          fewest = q;
          m = i;
        }
      }
      // reach is the largest distance from the centroid among the other points; the moving point
      // is left out.
      double reach = 0.0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != m) reach = std::fmax(reach, written_distance(at(x, j), c));
      const P3 k = written_axis(twin);
      // The new radius lies in [0.85, 1.05) times reach.
      const double s = reach * (orvek::uniform01(twin) * 0.2 + 0.85);
      V want = x;
      // The chosen point goes to c + s k, on the sphere of radius s about the centroid of all
      // points.
      for (std::size_t a = 0; a < 3; ++a) want[3 * m + a] = k[a] * s + c[a];
      EXPECT_EQ(got, want) << "seed " << seed;
      EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
  }
}
