/*
 * Builds a new n-point cluster on a lattice motif derived from the current one. The scale s is the
 * mean nearest-neighbour distance, and all work is done in units of s. Seeds are the
 * best-coordinated points of the centred cluster. Offsets come either from a template or from the
 * point with the most neighbours. The sites grow breadth-first to an oversized set, which is
 * peeled to n by lowest degree around a random centre, then rotated at random, scaled back by s
 * and jittered. Whenever the scale, the offsets or the growth fall short, the input comes back
 * unchanged.
 */
#include "methods/cluster_hopping/lattice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping::lattice {

namespace {

using structure::Vec3;

constexpr double kObservedRadius = 1.35;  // neighbour radius of the observed motif, lattice units
constexpr double kMinSiteSq = 0.25;       // two sites never closer than 0.5
constexpr double kBondLowSq = 1e-9;       // a site's neighbours: 1e-9 < d^2 < 1.2^2
constexpr double kBondHighSq = 1.44;
constexpr double kJitter = 0.02;          // in the units of the state, not scaled

double dist_sq(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Point i occupies x[3i], x[3i+1] and x[3i+2].
Vec3 point(std::span<const double> x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

bool bonded(const Vec3& a, const Vec3& b) {
  const double d2 = dist_sq(a, b);
  // The lower bound keeps a site, or an exact copy of it, from counting as its own neighbour.
  return d2 > kBondLowSq && d2 < kBondHighSq;
}

// Breadth-first growth from the seeds by the offsets until `target` sites or no site is left to
// take; a new site must keep 0.5 from every site already placed.
void grow(std::vector<Vec3>& sites, const std::vector<Vec3>& offsets, std::size_t target) {
  // The index taken walks the list while it grows, which gives breadth-first order. The loop stops
  // when the target is met or every site has been expanded.
  for (std::size_t taken = 0; taken < sites.size() && sites.size() < target; ++taken) {
    for (const Vec3& off : offsets) {
      const Vec3 base = sites[taken];
      const Vec3 p{base[0] + off[0], base[1] + off[1], base[2] + off[2]};
      const bool crowded =
          std::any_of(sites.begin(), sites.end(), [&](const Vec3& w) { return dist_sq(w, p) < kMinSiteSq; });
      if (crowded) continue;
      sites.push_back(p);
      if (sites.size() >= target) return;
    }
  }
}

// Removes sites until n remain: each time the alive site of smallest degree, the one farther from
// `centre` among equal degrees (the earlier index on an exact tie). Returns the survivors in index
// order.
std::vector<Vec3> peel(const std::vector<Vec3>& sites, std::size_t n, const Vec3& centre) {
  const std::size_t w = sites.size();
  std::vector<std::vector<std::size_t>> adj(w);
  for (std::size_t i = 0; i < w; ++i)
    for (std::size_t j = i + 1; j < w; ++j)
      if (bonded(sites[i], sites[j])) {
        adj[i].push_back(j);
        adj[j].push_back(i);
      }
  std::vector<std::size_t> degree(w);
  std::vector<double> far(w);
  for (std::size_t i = 0; i < w; ++i) {
    degree[i] = adj[i].size();
    far[i] = dist_sq(sites[i], centre);
  }
  std::vector<bool> alive(w, true);
  for (std::size_t left = w; left > n; --left) {
    std::size_t pick = w;
    for (std::size_t i = 0; i < w; ++i) {
      if (!alive[i]) continue;
      // The smallest degree goes first. Among equal degrees the farther site goes, and on an exact
      // tie the earlier one is kept because of the strict comparisons.
      if (pick == w || degree[i] < degree[pick] || (degree[i] == degree[pick] && far[i] > far[pick])) pick = i;
    }
    alive[pick] = false;
    // Removing a site lowers its live neighbours' degrees, so peeling works inward from the
    // surface.
    for (std::size_t j : adj[pick])
      if (alive[j]) --degree[j];
  }
  std::vector<Vec3> out;
  out.reserve(n);
  for (std::size_t i = 0; i < w; ++i)
    if (alive[i]) out.push_back(sites[i]);
  return out;
}

// Uniform random rotation from a uniform unit quaternion (Shoemake, Graphics Gems III, 1992).
std::array<Vec3, 3> random_rotation(orvek::Rng& rng) {
  const double u1 = orvek::uniform01(rng), u2 = orvek::uniform01(rng), u3 = orvek::uniform01(rng);
  const double t1 = 2.0 * std::numbers::pi * u2, t2 = 2.0 * std::numbers::pi * u3;
  const double a = std::sqrt(1.0 - u1), b = std::sqrt(u1);
  const double qx = a * std::sin(t1), qy = a * std::cos(t1), qz = b * std::sin(t2), qw = b * std::cos(t2);
  // This is the rotation matrix of the unit quaternion (qx, qy, qz, qw).
  return {Vec3{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
          Vec3{2 * (qx * qy + qz * qw), 1 - 2 * (qz * qz + qx * qx), 2 * (qy * qz - qw * qx)},
          Vec3{2 * (qx * qz - qy * qw), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy)}};
}

}  // namespace

double nearest_neighbour_scale(std::span<const double> x) {
  // With fewer than two whole points there is no neighbour distance, so the scale is 1.
  if (x.size() < 6) return 1.0;
  const std::size_t m = x.size() / 3;
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const Vec3 pi = point(x, i);
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m; ++j) {
      if (j == i) continue;
      const double d2 = dist_sq(pi, point(x, j));
      if (d2 < best) best = d2;  // a NaN never wins
    }
    // If every distance of a point is NaN, best stays infinite, and the sum, and so the scale,
    // becomes infinite.
    sum += std::sqrt(best);
  }
  // For example, points at 0, 1 and 3 on a line have nearest distances 1, 1 and 2, which gives a
  // scale of 4/3.
  return sum / static_cast<double>(m);
}

std::vector<Vec3> observed_offsets(std::span<const double> x, double s) {
  const std::size_t m = x.size() / 3;
  std::vector<Vec3> best;
  bool have = false;
  for (std::size_t t = 0; t < m; ++t) {
    const Vec3 pt = point(x, t);
    std::vector<Vec3> mine;
    for (std::size_t i = 0; i < m; ++i) {
      if (i == t) continue;
      const Vec3 pi = point(x, i);
      if (std::sqrt(dist_sq(pi, pt)) <= kObservedRadius * s)
        mine.push_back({(pi[0] - pt[0]) / s, (pi[1] - pt[1]) / s, (pi[2] - pt[2]) / s});
    }
    // The first point's list is taken even when it is empty. A strictly larger list is needed to
    // replace it, so the earliest point with the most neighbours wins.
    if (!have || mine.size() > best.size()) {
      best = std::move(mine);
      have = true;
    }
  }
  return best;
}

std::vector<Vec3> seed_sites(std::span<const double> x, double s, std::size_t kept) {
  const std::size_t m = x.size() / 3;
  orvek::ensure(kept <= m, "cannot keep more points than the cluster holds");
  // With nothing kept, growth starts from a single site at the origin.
  if (kept == 0) return {Vec3{0.0, 0.0, 0.0}};
  Vec3 c{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) c[k] += x[3 * i + k];
  for (double& v : c) v /= static_cast<double>(m);
  std::vector<Vec3> y(m);
  for (std::size_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) y[i][k] = (x[3 * i + k] - c[k]) / s;
  std::vector<std::size_t> coordination(m, 0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      if (bonded(y[i], y[j])) ++coordination[i];
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps index order among points with equal coordination.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return coordination[a] > coordination[b]; });
  std::vector<Vec3> seeds;
  seeds.reserve(kept);
  for (std::size_t r = 0; r < kept; ++r) seeds.push_back(y[order[r]]);
  return seeds;
}

std::vector<double> candidate_keeping(structure::Template motif, std::span<const double> x,
                                      std::size_t n, orvek::Rng& rng, double keep_fraction) {
  const std::vector<double> unchanged(x.begin(), x.end());
  const std::size_t m = x.size() / 3;
  const double s = nearest_neighbour_scale(x);
  // Coincident points (s = 0) or a non-finite coordinate (s = inf) would put NaN into every site.
  if (!(s > 0.0) || !std::isfinite(s)) return unchanged;

  std::vector<Vec3> offsets;
  if (motif == structure::Template::Observed) {
    // An observed motif needs at least two points. With fewer, the offsets stay empty and the
    // input is returned.
    if (x.size() >= 6) offsets = observed_offsets(x, s);
  } else {
    offsets = structure::template_points(motif);
  }
  if (n == 0 || offsets.empty()) return unchanged;

  // The share is clamped to [0, 1]. A NaN fails the comparison and becomes 0.
  double share = keep_fraction > 0.0 ? keep_fraction : 0.0;  // NaN counts as 0
  if (share > 1.0) share = 1.0;
  // For example, n = 13 with share 0.5 gives 6.5, which rounds to 7 kept seeds, provided n and m
  // allow it.
  const std::uint64_t wanted = orvek::to_u64_sat(orvek::round_half_away(static_cast<double>(n) * share));
  const std::size_t kept = std::min<std::uint64_t>({static_cast<std::uint64_t>(n), m, wanted});

  std::vector<Vec3> sites = seed_sites(x, s, kept);
  // The set is grown past n so that peeling has room to choose. For example, n = 13 gives max(78,
  // 45) = 78, and n = 3 gives max(18, 35) = 35. Saturating arithmetic keeps a huge n from
  // wrapping.
  const std::size_t target = std::max(orvek::sat_mul(6, n), orvek::sat_add(n, 32));
  grow(sites, offsets, target);
  // If growth could not reach n sites, the input is returned unchanged.
  if (sites.size() < n) return unchanged;

  Vec3 centre;
  // The centre lies within half a lattice unit of the origin on each axis. Since farther sites are
  // peeled first among equal degrees, it decides which surface survives. This takes three draws.
  for (double& v : centre) v = orvek::uniform01(rng) - 0.5;
  const std::vector<Vec3> alive = peel(sites, n, centre);

  const std::array<Vec3, 3> rot = random_rotation(rng);
  std::vector<double> out;
  out.reserve(3 * n);
  for (const Vec3& p : alive)
    for (int k = 0; k < 3; ++k) {
      const double r = rot[k][0] * p[0] + rot[k][1] * p[1] + rot[k][2] * p[2];
      // Each coordinate is rotated and scaled back by s, then shifted by at most 0.01 in state
      // units. Together with the three draws for the centre and three for the rotation, the jitter
      // makes 3n further draws.
      out.push_back(s * r + kJitter * (orvek::uniform01(rng) - 0.5));
    }
  return out;
}

}  // namespace tamsel::methods::cluster_hopping::lattice
