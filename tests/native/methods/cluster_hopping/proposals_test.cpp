#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "engine/cluster_kernels.hpp"
#include "methods/cluster_hopping/lattice.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/moves.hpp"
#include "engine/movekernel.hpp"
#include "descriptors/soap.hpp"
#include "descriptors/soap_push.hpp"
#include "test_util.hpp"
#include "methods/cluster_hopping/twin.hpp"

namespace {

using tamsel::methods::cluster_hopping::config::Config;
using tamsel::methods::cluster_hopping::moves::ClusterMove;
using tamsel::methods::cluster_hopping::moves::Groups;
using tamsel::methods::cluster_hopping::moves::group_relocate;
using tamsel::methods::cluster_hopping::moves::pair_energies_scaled;
using tamsel::methods::cluster_hopping::moves::worst_bound_scaled;
using Vec = std::vector<double>;
using Vec3 = std::array<double, 3>;

constexpr double kTwoPi = 6.283185307179586;

// A slightly irregular 13-point cluster around the origin, bonds about 1.1 long.
Vec cluster13() {
  orvek::Rng rng(99);
  Vec x;
  const double lattice[13][3] = {{0, 0, 0},   {1, 1, 0},  {1, -1, 0}, {-1, 1, 0}, {-1, -1, 0},
                                 {1, 0, 1},   {1, 0, -1}, {-1, 0, 1}, {-1, 0, -1}, {0, 1, 1},
                                 {0, 1, -1},  {0, -1, 1}, {0, -1, -1}};
  for (const auto& p : lattice)
    for (double v : p) x.push_back(0.78 * v + 0.05 * (orvek::uniform01(rng) - 0.5));
  return x;
}

Vec3 at(const Vec& x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

double dist(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Both generators have consumed the same outputs.
void expect_in_step(orvek::Rng& a, orvek::Rng& b) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.next_u64(), b.next_u64());
}

Vec propose(const ClusterMove& move, const Vec& x, std::uint64_t seed, double temperature = 1.0,
            double scale = 1.0) {
  orvek::Rng rng(seed);
  return move.propose_scaled(x, rng, temperature, scale);
}

// The direction rule of the group moves: three uniforms to [-1, 1) until the squared norm lies
// in (1e-6, 1], normalised.
Vec3 replay_direction(orvek::Rng& rng) {
  for (;;) {
    const double a = 2.0 * orvek::uniform01(rng) - 1.0, b = 2.0 * orvek::uniform01(rng) - 1.0,
                 c = 2.0 * orvek::uniform01(rng) - 1.0;
    const double r2 = a * a + b * b + c * c;
    if (r2 > 1e-6 && r2 <= 1.0) return {a / std::sqrt(r2), b / std::sqrt(r2), c / std::sqrt(r2)};
  }
}

// d turned about the unit axis k by `angle` (right-handed), through the rotation matrix
// cos a I + sin a [k]x + (1 - cos a) k k^T.
Vec3 turned(const Vec3& d, const Vec3& k, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  const double m[3][3] = {{c + t * k[0] * k[0], t * k[0] * k[1] - s * k[2], t * k[0] * k[2] + s * k[1]},
                          {t * k[1] * k[0] + s * k[2], c + t * k[1] * k[1], t * k[1] * k[2] - s * k[0]},
                          {t * k[2] * k[0] - s * k[1], t * k[2] * k[1] + s * k[0], c + t * k[2] * k[2]}};
  return {m[0][0] * d[0] + m[0][1] * d[1] + m[0][2] * d[2], m[1][0] * d[0] + m[1][1] * d[1] + m[1][2] * d[2],
          m[2][0] * d[0] + m[2][1] * d[1] + m[2][2] * d[2]};
}

// The mean of the listed points.
Vec3 mean_of(const Vec& x, const std::vector<std::size_t>& points) {
  Vec3 c{};
  for (std::size_t i : points)
    for (std::size_t a = 0; a < 3; ++a) c[a] += x[3 * i + a] / static_cast<double>(points.size());
  return c;
}

// Draws left by a burst after its relocations: returns the number of relocations it makes.
int replay_continuations(orvek::Rng& rng) {
  int k = 1;
  while (k < 8 && orvek::uniform01(rng) < 2.0 / 3.0) ++k;
  return k;
}

TEST(ClusterProposals, AllAndSingleDrawScaledUniforms) {
  const Vec x = cluster13();
  for (double scale : {1.0, 2.0}) {
    orvek::Rng rng(5), twin(5);
    const Vec y = ClusterMove(ClusterMove::All{0.38}).propose_scaled(x, rng, 7.0, scale);
    const double g = scale * 0.38;
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double u = orvek::uniform01(twin);
      EXPECT_EQ(y[i], x[i] + (-g + 2.0 * g * u));
      EXPECT_LT(std::abs(y[i] - x[i]), g + 1e-15);
    }
    expect_in_step(rng, twin);

    orvek::Rng rng2(6), twin2(6);
    const Vec z = ClusterMove(ClusterMove::Single{13, 1.0}).propose_scaled(x, rng2, 7.0, scale);
    const std::size_t i = orvek::uniform_below(twin2, 13);
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (k / 3 != i) {
        EXPECT_EQ(z[k], x[k]);
        continue;
      }
      const double u = orvek::uniform01(twin2);
      EXPECT_EQ(z[k], x[k] + (-scale + 2.0 * scale * u));
    }
    expect_in_step(rng2, twin2);
  }
}

// Every arm but "all" and "single" ignores the scale; only "visit" reads the temperature.
TEST(ClusterProposals, ScaleAndTemperatureReachOnlyTheirArms) {
  const Vec x = cluster13();
  const std::vector<ClusterMove> unscaled{
      ClusterMove::Burst{13, 1.6},       ClusterMove::Surface{13, 1.6},
      ClusterMove::Shell{13},            ClusterMove::Sym{{2, 3, 4, 5, 6}, 13, 2.5},
      ClusterMove::Angular{13, 1.0, 1.0}, ClusterMove::GShake{{{0, 1}, {2, 3}}, 0.3},
      ClusterMove::GSurface{{{0, 1}, {2, 3}}, 3.4}, ClusterMove::GBurst{{{0, 1}, {2, 3}}, 3.4},
      ClusterMove::Soap{std::nullopt, std::nullopt, std::nullopt, 0.35, 3.5, false},
      ClusterMove::Soap{std::nullopt, std::nullopt, std::nullopt, 0.35, 3.5, true},
      ClusterMove::Twin{13}};
  for (const auto& move : unscaled) {
    SCOPED_TRACE(move.name());
    EXPECT_EQ(propose(move, x, 11, 1.0, 1.0), propose(move, x, 11, 9.0, 2.5));
  }
  const ClusterMove visit = ClusterMove::Visit{2.7};
  EXPECT_EQ(propose(visit, x, 11, 1.0, 1.0), propose(visit, x, 11, 1.0, 3.0));
  EXPECT_NE(propose(visit, x, 11, 1.0, 1.0), propose(visit, x, 11, 4.0, 1.0));
}

TEST(ClusterProposals, KernelArmsHandTheirDataToTheKernels) {
  const Vec x = cluster13();
  struct Case {
    ClusterMove move;
    std::function<Vec(orvek::Rng&)> kernel;
  };
  const std::vector<Case> cases{
      {ClusterMove::Visit{2.7},
       [&](orvek::Rng& r) { return tamsel::movekernel::TsallisVisit(2.7).propose(x, r, 0.8); }},
      {ClusterMove::Surface{13, 1.6},
       [&](orvek::Rng& r) { return tamsel::cluster_kernels::SurfaceRelocate{13, 1.6}.propose(x, r, 0.8); }},
      {ClusterMove::Shell{13}, [&](orvek::Rng& r) { return tamsel::cluster_kernels::ShellRotate{13}.propose(x, r, 0.8); }},
      {ClusterMove::Sym{{2, 5}, 13, 2.5},
       [&](orvek::Rng& r) { return tamsel::cluster_kernels::Symmetrise{{2, 5}, 13, 2.5}.propose(x, r, 0.8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move.name());
    orvek::Rng rng(21), twin(21);
    EXPECT_EQ(c.move.propose_scaled(x, rng, 0.8, 1.0), c.kernel(twin));
    expect_in_step(rng, twin);
  }
}

// A burst relocates, then continues while a fresh uniform lies below 2/3, at most eight times.
TEST(ClusterProposals, BurstRepeatsSurfaceRelocation) {
  const Vec x = cluster13();
  const tamsel::cluster_kernels::SurfaceRelocate surface{13, 1.6};
  std::vector<int> seen(9, 0);
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    orvek::Rng rng(seed), twin(seed);
    const Vec y = ClusterMove(ClusterMove::Burst{13, 1.6}).propose_scaled(x, rng, 1.0, 1.0);
    Vec z = surface.propose(x, twin, 1.0);
    int k = 1;
    while (k < 8 && orvek::uniform01(twin) < 2.0 / 3.0) {
      z = surface.propose(z, twin, 1.0);
      ++k;
    }
    ++seen[k];
    EXPECT_EQ(y, z);
    expect_in_step(rng, twin);
  }
  EXPECT_GT(seen[1], 0);  // stopped by the first continuation draw
  EXPECT_GT(seen[2] + seen[3], 0);
}

TEST(ClusterProposals, GroupRelocateCarriesTheLeastConnectedGroup) {
  // Two groups far apart: neither has a contact, so the first one moves, rigidly, to the
  // largest group-centroid distance in the drawn direction.
  Vec x{0, 0, 0, 1, 0, 0, 10, 0, 0, 10, 1, 0, 5, 5, 5};  // point 4 in no group
  const Groups groups{{0, 1}, {2, 3}};
  orvek::Rng rng(3), twin(3);
  const Vec y = group_relocate(x, groups, rng, 2.0);
  const Vec3 k = replay_direction(twin);
  orvek::uniform01(twin);  // the turn about k
  expect_in_step(rng, twin);

  const Vec3 c{(0 + 1 + 10 + 10 + 5) / 5.0, (0 + 0 + 0 + 1 + 5) / 5.0, 5 / 5.0};
  const Vec3 c0{0.5, 0, 0}, c1{10, 0.5, 0};
  const double reach = std::max(dist(c0, c), dist(c1, c));
  const Vec3 moved_centre{(at(y, 0)[0] + at(y, 1)[0]) / 2, (at(y, 0)[1] + at(y, 1)[1]) / 2,
                          (at(y, 0)[2] + at(y, 1)[2]) / 2};
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(moved_centre[a], c[a] + reach * k[a], 1e-12);
  EXPECT_NEAR(dist(at(y, 0), at(y, 1)), 1.0, 1e-12);
  for (std::size_t i = 6; i < x.size(); ++i) EXPECT_EQ(y[i], x[i]);

  // {0} and {1, 2} touch once (points 0 and 1), {3} nowhere: the last group moves.
  const Vec touching{0, 0, 0, 1, 0, 0, 1.5, 0, 0, 9, 9, 9};
  const Groups three{{0}, {1, 2}, {3}};
  orvek::Rng r2(4);
  const Vec t = group_relocate(touching, three, r2, 1.2);
  EXPECT_EQ(std::vector<double>(t.begin(), t.begin() + 9), std::vector<double>(touching.begin(), touching.begin() + 9));
  EXPECT_NE(at(t, 3), at(touching, 3));
}

// Each group in order claims its points, so a point listed twice belongs to the later group and
// its contacts count for that one; the moved group still carries every point it lists. Points 0
// and 2 touch nothing, point 1 touches point 3 only (radius 1.2): whichever group owns point 1
// has a contact, so the other listing of it moves.
TEST(ClusterProposals, GroupRelocateGivesASharedPointToTheLaterGroup) {
  const Vec x{-3, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 0};
  struct Case {
    Groups groups;
    std::size_t moved;  // the group carried to the surface
  };
  for (const Case& c : {Case{{{0, 1}, {1, 2}, {3}}, 0}, Case{{{3}, {1, 2}, {0, 1}}, 1}}) {
    orvek::Rng rng(7), twin(7);
    const Vec y = group_relocate(x, c.groups, rng, 1.2);
    const Vec3 k = replay_direction(twin);
    const double psi = kTwoPi * orvek::uniform01(twin);
    expect_in_step(rng, twin);

    const Vec3 centre = mean_of(x, {0, 1, 2, 3});
    double reach = 0.0;
    for (const auto& g : c.groups) reach = std::max(reach, dist(mean_of(x, g), centre));
    const auto& moved = c.groups[c.moved];
    const Vec3 cv = mean_of(x, moved);
    for (std::size_t i = 0; i < 4; ++i) {
      const bool moves = std::find(moved.begin(), moved.end(), i) != moved.end();
      if (!moves) {
        EXPECT_EQ(at(y, i), at(x, i)) << i;
        continue;
      }
      const Vec3 r = turned({x[3 * i] - cv[0], x[3 * i + 1] - cv[1], x[3 * i + 2] - cv[2]}, k, psi);
      for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(y[3 * i + a], centre[a] + reach * k[a] + r[a], 1e-12) << i;
    }
  }
}

TEST(ClusterProposals, GroupMovesWithoutEnoughGroupsDrawNothing) {
  const Vec x = cluster13();
  for (const Groups& groups : {Groups{}, Groups{{0, 1, 2}}}) {
    orvek::Rng rng(8), twin(8);
    EXPECT_EQ(group_relocate(x, groups, rng, 3.4), x);
    expect_in_step(rng, twin);
    orvek::Rng rng2(8), twin2(8);
    EXPECT_EQ(ClusterMove(ClusterMove::GSurface{groups, 3.4}).propose_scaled(x, rng2, 1.0, 1.0), x);
    expect_in_step(rng2, twin2);
  }
  // gshake draws nothing without groups; gburst still draws its continuation uniforms.
  orvek::Rng rng(8), twin(8);
  EXPECT_EQ(ClusterMove(ClusterMove::GShake{{}, 0.3}).propose_scaled(x, rng, 1.0, 1.0), x);
  expect_in_step(rng, twin);
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    orvek::Rng r(seed), t(seed);
    EXPECT_EQ(ClusterMove(ClusterMove::GBurst{{}, 3.4}).propose_scaled(x, r, 1.0, 1.0), x);
    replay_continuations(t);
    expect_in_step(r, t);
  }
}

TEST(ClusterProposals, GBurstRelocatesGroupsRepeatedly) {
  const Vec x = cluster13();
  const Groups groups{{0, 1, 2}, {3, 4}, {5, 6, 7, 8}};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    orvek::Rng rng(seed), twin(seed);
    const Vec y = ClusterMove(ClusterMove::GBurst{groups, 1.2}).propose_scaled(x, rng, 1.0, 1.0);
    Vec z = group_relocate(x, groups, twin, 1.2);
    int k = 1;
    while (k < 8 && orvek::uniform01(twin) < 2.0 / 3.0) {
      z = group_relocate(z, groups, twin, 1.2);
      ++k;
    }
    EXPECT_EQ(y, z);
    expect_in_step(rng, twin);
  }
}

TEST(ClusterProposals, GShakeMovesOneGroupRigidly) {
  const Vec x = cluster13();
  const Groups groups{{0, 1, 2, 40}, {5, 6, 7}};  // index 40 lies beyond the state
  orvek::Rng rng(12), twin(12);
  const Vec y = ClusterMove(ClusterMove::GShake{groups, 0.3}).propose_scaled(x, rng, 1.0, 1.0);
  const std::size_t g = orvek::uniform_below(twin, 2);
  Vec3 t{};
  for (double& v : t) v = 0.3 * orvek::box_muller_cos(twin, 1e-12);
  const Vec3 k = replay_direction(twin);
  const double theta = orvek::uniform01(twin) - 0.5;
  expect_in_step(rng, twin);

  std::vector<std::size_t> members;
  for (std::size_t i : groups[g])
    if (i < 13) members.push_back(i);
  Vec3 before{}, after{};
  for (std::size_t i : members)
    for (std::size_t a = 0; a < 3; ++a) {
      before[a] += x[3 * i + a] / static_cast<double>(members.size());
      after[a] += y[3 * i + a] / static_cast<double>(members.size());
    }
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(after[a], before[a] + t[a], 1e-12);
  for (std::size_t i : members)
    for (std::size_t j : members)
      EXPECT_NEAR(dist(at(y, i), at(y, j)), dist(at(x, i), at(x, j)), 1e-12);
  // The turn about k by theta: the component along k of each offset is kept.
  for (std::size_t i : members) {
    double along_before = 0, along_after = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      along_before += (x[3 * i + a] - before[a]) * k[a];
      along_after += (y[3 * i + a] - after[a]) * k[a];
    }
    EXPECT_NEAR(along_after, along_before, 1e-12);
  }
  EXPECT_LT(std::abs(theta), 0.5 + 1e-15);
  for (std::size_t i = 0; i < 13; ++i)
    if (std::find(members.begin(), members.end(), i) == members.end()) {
      EXPECT_EQ(at(y, i), at(x, i));
    }

  // A group whose indices all lie beyond the state moves nothing but spends its draws.
  orvek::Rng r(13), tw(13);
  EXPECT_EQ(ClusterMove(ClusterMove::GShake{{{20, 21}}, 0.3}).propose_scaled(x, r, 1.0, 1.0), x);
  orvek::uniform_below(tw, 1);
  for (int i = 0; i < 6; ++i) orvek::uniform01(tw);
  replay_direction(tw);
  orvek::uniform01(tw);
  expect_in_step(r, tw);
}

// The shake turns the group by u - 0.5 radians, so both ways: every member lands where the
// rigid turn about the drawn axis through the group's centroid and the Gaussian kick put it.
TEST(ClusterProposals, GShakeTurnsBothWaysByACentredAngle) {
  const Vec x = cluster13();
  const Groups groups{{0, 1, 2}, {3, 4, 9, 12}};
  int negative = 0, positive = 0;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    orvek::Rng rng(seed), twin(seed);
    const Vec y = ClusterMove(ClusterMove::GShake{groups, 0.3}).propose_scaled(x, rng, 1.0, 1.0);
    const auto& group = groups[orvek::uniform_below(twin, groups.size())];
    Vec3 t{};
    for (double& v : t) {
      const double ua = orvek::uniform01(twin), ub = orvek::uniform01(twin);
      v = 0.3 * std::sqrt(-2.0 * std::log(std::max(ua, 1e-12))) * std::cos(kTwoPi * ub);
    }
    const Vec3 k = replay_direction(twin);
    const double theta = orvek::uniform01(twin) - 0.5;
    expect_in_step(rng, twin);
    (theta < 0 ? negative : positive) += 1;

    const Vec3 c = mean_of(x, group);
    for (std::size_t i = 0; i < 13; ++i) {
      if (std::find(group.begin(), group.end(), i) == group.end()) {
        EXPECT_EQ(at(y, i), at(x, i));
        continue;
      }
      const Vec3 r = turned({x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]}, k, theta);
      for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(y[3 * i + a], c[a] + t[a] + r[a], 1e-12) << seed << " " << i;
    }
  }
  EXPECT_GT(negative, 0);
  EXPECT_GT(positive, 0);
}

TEST(ClusterProposals, PairEnergies) {
  const double sigma = 0.7, eps = 2.5;
  const double r_min = std::pow(2.0, 1.0 / 6.0) * sigma;
  const Vec at_sigma{0, 0, 0, sigma, 0, 0};
  EXPECT_NEAR(pair_energies_scaled(at_sigma, 2, sigma, eps)[0], 0.0, 1e-12);
  const Vec at_min{0, 0, 0, 0, r_min, 0};
  const Vec e = pair_energies_scaled(at_min, 2, sigma, eps);
  EXPECT_NEAR(e[0], -eps, 1e-12);
  EXPECT_NEAR(e[1], -eps, 1e-12);
  // Coincident points contribute nothing; a third point beyond n is not read.
  const Vec coincident{1, 2, 3, 1, 2, 3, 0, 0, 0};
  EXPECT_EQ(pair_energies_scaled(coincident, 2, sigma, eps), (Vec{0.0, 0.0}));
  EXPECT_EQ(pair_energies_scaled(coincident, 0, sigma, eps), Vec{});
  // A NaN distance passes the coincidence test and makes both energies NaN.
  const Vec broken{0, 0, 0, std::nan(""), 0, 0};
  const Vec nan_e = pair_energies_scaled(broken, 2, sigma, eps);
  EXPECT_TRUE(std::isnan(nan_e[0]) && std::isnan(nan_e[1]));
}

TEST(ClusterProposals, WorstBoundAtom) {
  // A bound dimer and a loose third point: the loose one stands out.
  const double r_min = std::pow(2.0, 1.0 / 6.0);
  const Vec loose{0, 0, 0, r_min, 0, 0, 0, 0, 2.5};
  const auto wb = worst_bound_scaled(loose, 3, 0.42, 1.0, 1.0);
  EXPECT_TRUE(wb.stands_out);
  EXPECT_EQ(wb.atom, 2u);
  // An equilateral trimer at the minimum: all energies equal, the first wins and nothing stands out.
  const Vec trimer{0, 0, 0, r_min, 0, 0, r_min / 2, r_min * std::sqrt(3.0) / 2, 0};
  const auto even = worst_bound_scaled(trimer, 3, 0.42, 1.0, 1.0);
  EXPECT_FALSE(even.stands_out);
  // Points so far apart that every energy is exactly zero never stand out; atom 0 is reported.
  const Vec far{0, 0, 0, 1e60, 0, 0, 0, 1e60, 0};
  EXPECT_EQ(pair_energies_scaled(far, 3, 1.0, 1.0), (Vec{0.0, 0.0, 0.0}));
  const auto none = worst_bound_scaled(far, 3, 0.42, 1.0, 1.0);
  EXPECT_FALSE(none.stands_out);
  EXPECT_EQ(none.atom, 0u);
  EXPECT_FALSE(worst_bound_scaled(far, 0, 0.42, 1.0, 1.0).stands_out);
}

TEST(ClusterProposals, AngularMovesTheWorstBoundAtomOntoTheBoundingSphere) {
  const double r_min = std::pow(2.0, 1.0 / 6.0);
  struct Case {
    Vec x;
    std::size_t atom;
  };
  const std::vector<Case> cases{{{0, 0, 0, r_min, 0, 0, 0, 0, 2.5}, 2},
                                {{0, 0, 0, 1e60, 0, 0, 0, 1e60, 0}, 0}};  // all energies zero
  for (const auto& c : cases) {
    orvek::Rng rng(17), twin(17);
    const Vec y = ClusterMove(ClusterMove::Angular{3, 1.0, 1.0}).propose_scaled(c.x, rng, 1.0, 1.0);
    const double cos_phi = -1.0 + 2.0 * orvek::uniform01(twin);
    const double psi = kTwoPi * orvek::uniform01(twin);
    expect_in_step(rng, twin);
    Vec3 centre{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t a = 0; a < 3; ++a) centre[a] += c.x[3 * i + a];
    for (double& v : centre) v /= 3.0;
    double reach = 0;
    for (std::size_t i = 0; i < 3; ++i) reach = std::max(reach, dist(at(c.x, i), centre));
    const double s = std::sqrt(1.0 - cos_phi * cos_phi);
    const Vec3 want{centre[0] + reach * s * std::cos(psi), centre[1] + reach * s * std::sin(psi),
                    centre[2] + reach * cos_phi};
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(at(y, c.atom)[a], want[a], 1e-9 * (1 + reach));
    for (std::size_t i = 0; i < 3; ++i)
      if (i != c.atom) {
        EXPECT_EQ(at(y, i), at(c.x, i));
      }
  }
}

TEST(ClusterProposals, SoapArmTakesItsDescriptorPush) {
  const Vec x = cluster13();
  const tamsel::soap::SoapParams settings{3, 6, 3.5};

  const Config rec = Config::recommended(13);
  const ClusterMove soap_arm = rec.moves.kernels(rec).back();
  ASSERT_EQ(soap_arm.name(), "soap");
  {
    orvek::Rng rng(31), twin(31);
    const Vec y = soap_arm.propose_scaled(x, rng, 1.0, 3.0);
    EXPECT_EQ(y, tamsel::soap_push::step_away_cloud(x, settings, std::nullopt, std::nullopt, 0.35, std::nullopt, twin));
    expect_in_step(rng, twin);
    EXPECT_NE(y, x);
  }
  {
    const ClusterMove proto = ClusterMove::Soap{std::nullopt, std::nullopt, std::nullopt, 0.35, 3.5, true};
    orvek::Rng rng(31), twin(31);
    const Vec y = proto.propose_scaled(x, rng, 1.0, 1.0);
    EXPECT_EQ(y, tamsel::soap_push::step_away(x, std::span<const std::size_t>(), settings, twin, 0.35));
    expect_in_step(rng, twin);
  }
  {
    // Species, a mobile list and groups reach the cloud push; the prototype flag is then not read.
    const std::vector<std::uint32_t> species{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2};
    const std::vector<std::size_t> mobile{0, 1, 2, 3, 4, 5, 6, 7};
    const Groups groups{{0, 1}, {2, 3}};
    const ClusterMove cloud = ClusterMove::Soap{species, mobile, groups, 0.2, 3.0, true};
    orvek::Rng rng(32), twin(32);
    const Vec y = cloud.propose_scaled(x, rng, 1.0, 1.0);
    const tamsel::soap::SoapParams s3{3, 6, 3.0};
    EXPECT_EQ(y, tamsel::soap_push::step_away_cloud(x, s3, tamsel::soap::Species(species),
                                               std::span<const std::size_t>(mobile), 0.2,
                                               tamsel::soap_push::IndexGroups(groups), twin));
    expect_in_step(rng, twin);
  }
}

TEST(ClusterProposals, TwinArmIsTheTwinMove) {
  const Vec x = cluster13();
  const ClusterMove twin_arm = ClusterMove::Twin{13};
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    orvek::Rng rng(seed), twin(seed);
    const Vec y = twin_arm.propose_scaled(x, rng, 5.0, 2.0);
    EXPECT_EQ(y, tamsel::methods::cluster_hopping::twin::propose(x, 13, twin));
    expect_in_step(rng, twin);
  }
  EXPECT_NE(propose(twin_arm, x, 0), x);
  // Too few points to find a plane: an unchanged copy and no draws.
  orvek::Rng rng(1), twin(1);
  EXPECT_EQ(ClusterMove(ClusterMove::Twin{3}).propose_scaled(x, rng, 1.0, 1.0), x);
  expect_in_step(rng, twin);
}

TEST(ClusterProposals, GrowArmsSeedAFreshLattice) {
  using tamsel::structure::Template;
  const Vec x = cluster13();
  for (Template t : {Template::Observed, Template::Fcc, Template::Hcp, Template::Ico, Template::Sc}) {
    const ClusterMove grow = ClusterMove::Grow{13, t};
    SCOPED_TRACE(grow.name());
    orvek::Rng rng(41), twin(41);
    const Vec y = grow.propose_scaled(x, rng, 3.0, 2.0);
    EXPECT_EQ(y, tamsel::methods::cluster_hopping::lattice::candidate_keeping(t, x, 13, twin, 0.0));
    expect_in_step(rng, twin);
    EXPECT_EQ(y.size(), x.size());
    EXPECT_NE(y, x);
    EXPECT_EQ(y, propose(grow, x, 41, 1.0, 1.0));
  }
  // The observed motif comes from the state itself: a different state gives a different lattice.
  Vec stretched = x;
  for (double& v : stretched) v *= 1.3;
  const ClusterMove observed = ClusterMove::Grow{13, Template::Observed};
  EXPECT_NE(propose(observed, stretched, 41), propose(observed, x, 41));
  // The "other" template has no offsets: an unchanged copy.
  EXPECT_EQ(propose(ClusterMove::Grow{13, Template::Other}, x, 41), x);
}

struct PanicCase {
  const char* name;
  ClusterMove move;
  Vec x;
  double scale;
  std::string text;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

class ProposalPanics : public ::testing::TestWithParam<PanicCase> {};

TEST_P(ProposalPanics, Text) {
  const auto& c = GetParam();
  orvek::Rng rng(1);
  EXPECT_PANIC(c.move.propose_scaled(c.x, rng, 1.0, c.scale), c.text);
}

const Vec kThree{0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::string kIndex12 = "index out of range: the len is 9 but the index is 11";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    ClusterProposals, ProposalPanics,
    ::testing::Values(PanicCase{"visit_q1", ClusterMove::Visit{1.0}, kThree, 1.0, "q_v must lie in (1, 3)"},
                      PanicCase{"visit_q3", ClusterMove::Visit{3.0}, kThree, 1.0, "q_v must lie in (1, 3)"},
                      PanicCase{"visit_nan", ClusterMove::Visit{kNaN}, kThree, 1.0, "q_v must lie in (1, 3)"},
                      PanicCase{"single_beyond", ClusterMove::Single{4, 1.0}, kThree, 1.0, kIndex12},
                      PanicCase{"single_none", ClusterMove::Single{0, 1.0}, kThree, 1.0, "empty range"},
                      PanicCase{"single_zero_step", ClusterMove::Single{3, 0.0}, kThree, 1.0, "empty range"},
                      PanicCase{"all_zero_scale", ClusterMove::All{0.38}, kThree, 0.0, "empty range"},
                      PanicCase{"all_nan_scale", ClusterMove::All{0.38}, kThree, kNaN, "empty range"},
                      PanicCase{"all_infinite_step", ClusterMove::All{INFINITY}, kThree, 1.0, "empty range"},
                      PanicCase{"burst_beyond", ClusterMove::Burst{4, 1.6}, kThree, 1.0, kIndex12},
                      PanicCase{"surface_beyond", ClusterMove::Surface{4, 1.6}, kThree, 1.0, kIndex12},
                      PanicCase{"angular_beyond", ClusterMove::Angular{4, 1.0, 1.0}, kThree, 1.0, kIndex12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterProposals, PairEnergiesBeyondTheStatePanic) {
  EXPECT_PANIC(pair_energies_scaled(kThree, 4, 1.0, 1.0), kIndex12);
  EXPECT_PANIC(worst_bound_scaled(kThree, 4, 0.42, 1.0, 1.0), kIndex12);
}

}  // namespace
