/*
 * Implements the three cluster move kernels on flat 3n coordinate vectors, using shared helpers: a
 * length guard, point reads, distance, centroid, a random unit axis, Rodrigues rotation and a
 * store. Each propose first copies x and returns that copy untouched when there is nothing to do.
 * It checks the length before its first draw, works on points relative to the centroid, and writes
 * only into the copy, so later reads of x see the original positions.
 */
#include "engine/cluster_kernels.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::cluster_kernels {

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMinAxisNorm = 1e-12;

// Guards every coordinate read of the n points.
void check_length(std::span<const double> x, std::uint64_t n) {
  // needed is the coordinate count 3n. When the span is shorter, ensure_index receives the last
  // needed index, which lies outside it. Example: n = 4, size 10 gives ensure_index(11, 10).
  const std::uint64_t needed = orvek::sat_mul(n, 3);
  if (x.size() < needed) orvek::ensure_index(needed - 1, x.size());
}

// No bounds check of its own: each caller has passed check_length for this n.
Vec3 point(std::span<const double> x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

double distance(const Vec3& a, const Vec3& b) {
  const Vec3 d = sub(a, b);
  return std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
}

// Each axis summed in point order, then divided by n.
Vec3 centroid(std::span<const double> x, std::size_t n) {
  Vec3 c{};
  for (std::size_t a = 0; a < 3; ++a) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[3 * i + a];
    // Callers reach this only with n >= 2, so the divisor is never zero.
    c[a] = s / static_cast<double>(n);
  }
  return c;
}

Vec3 random_unit(orvek::Rng& rng) {
  // Three fresh normals are drawn on each try, and a near-zero vector is redrawn, so the division
  // below never blows up.
  for (;;) {
    const double a = orvek::standard_normal(rng);
    const double b = orvek::standard_normal(rng);
    const double c = orvek::standard_normal(rng);
    const double norm = std::sqrt((a * a + b * b) + c * c);
    if (norm > kMinAxisNorm) return {a / norm, b / norm, c / norm};
  }
}

// Rodrigues' rotation of v about the unit axis k by the angle whose cosine and sine are given.
Vec3 rotate(const Vec3& v, const Vec3& k, double cos_phi, double sin_phi) {
  // Computes v cos + (k x v) sin + k (k . v)(1 - cos), which is a true rotation only when k has
  // unit length.
  const double kv = (v[0] * k[0] + v[1] * k[1]) + v[2] * k[2];
  const Vec3 cross{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  Vec3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    out[i] = (k[i] * kv) * (1.0 - cos_phi) + (cross[i] * sin_phi + v[i] * cos_phi);
  return out;
}

void store(std::vector<double>& y, std::size_t i, const Vec3& p) {
  y[3 * i] = p[0];
  y[3 * i + 1] = p[1];
  y[3 * i + 2] = p[2];
}

}  // namespace

std::vector<double> Symmetrise::propose(std::span<const double> x, orvek::Rng& rng, double) const {
  std::vector<double> y(x.begin(), x.end());
  // Returns without any draw, so the generator is left exactly as it was.
  if (n < 2 || orders.empty()) return y;
  check_length(x, n);
  const std::size_t count = static_cast<std::size_t>(n);
  const Vec3 c = centroid(x, count);
  const Vec3 axis = random_unit(rng);
  const std::uint64_t order = orders[orvek::uniform_below(rng, orders.size())];
  // Order 0 is treated as 1, giving theta = 2*pi, a full turn. Example: order 4 gives theta =
  // pi/2.
  const double theta = kTwoPi / static_cast<double>(order < 1 ? 1 : order);
  // u is the blend weight toward the image, uniform in [0.3, 0.7).
  const double u = orvek::uniform01(rng) * 0.4 + 0.3;

  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  std::vector<Vec3> images(count);
  // Every image is built from the original x before any point moves, so a moved point never shifts
  // another point's target.
  for (std::size_t i = 0; i < count; ++i) images[i] = rotate(sub(point(x, i), c), axis, cos_t, sin_t);

  for (std::size_t j = 0; j < count; ++j) {
    const Vec3 d = sub(point(x, j), c);
    // Strict comparison: the lowest index wins ties and a NaN distance never wins.
    double best = std::numeric_limits<double>::infinity();
    std::size_t nearest = count;
    for (std::size_t i = 0; i < count; ++i) {
      const double dist = distance(d, images[i]);
      if (dist < best) {
        best = dist;
        nearest = i;
      }
    }
    // With a NaN capture the test fails for every point, so nothing moves.
    if (nearest == count || !(best < capture)) continue;
    const Vec3& g = images[nearest];
    Vec3 moved{};
    // c + (1 - u) d + u g, the fraction u of the way from the point to its image. With u = 0.5 the
    // point lands at the midpoint.
    for (std::size_t a = 0; a < 3; ++a) moved[a] = (d[a] * (1.0 - u) + c[a]) + g[a] * u;
    store(y, j, moved);
  }
  return y;
}

std::vector<double> ShellRotate::propose(std::span<const double> x, orvek::Rng& rng, double) const {
  std::vector<double> y(x.begin(), x.end());
  if (n < 2) return y;
  check_length(x, n);
  const std::size_t count = static_cast<std::size_t>(n);
  const Vec3 c = centroid(x, count);
  std::vector<double> radii(count), keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    radii[i] = distance(point(x, i), c);
    // A NaN of either sign sorts last, above every radius.
    keys[i] = std::isnan(radii[i]) ? std::numeric_limits<double>::quiet_NaN() : radii[i];
  }
  const std::vector<std::size_t> order = orvek::argsort_total(keys);
  // Index count / 2 of the ascending order is the upper median. Example: with 4 points it is the
  // third smallest radius.
  const double rho = radii[order[count / 2]];

  const Vec3 axis = random_unit(rng);
  // phi is uniform over the header's [0.3, pi) range.
  const double phi = orvek::uniform01(rng) * 2.8415926535897933 + 0.3;
  const double cos_p = std::cos(phi), sin_p = std::sin(phi);
  for (std::size_t i = 0; i < count; ++i) {
    // Only radii strictly above rho turn. A NaN radius fails this test and turns, and a NaN rho
    // makes every point turn.
    if (rho >= radii[i]) continue;
    const Vec3 r = rotate(sub(point(x, i), c), axis, cos_p, sin_p);
    store(y, i, {r[0] + c[0], r[1] + c[1], r[2] + c[2]});
  }
  return y;
}

std::vector<double> SurfaceRelocate::propose(std::span<const double> x, orvek::Rng& rng,
                                             double) const {
  std::vector<double> y(x.begin(), x.end());
  if (n < 2) return y;
  check_length(x, n);
  const std::size_t count = static_cast<std::size_t>(n);

  std::size_t loneliest = 0;
  // Starting at the maximum means point 0 is always taken first. The strict < below keeps the
  // lowest index on ties.
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 pi = point(x, i);
    std::size_t neighbours = 0;
    for (std::size_t j = 0; j < count; ++j)
      if (j != i && distance(pi, point(x, j)) < cutoff) ++neighbours;
    if (neighbours < fewest) {
      fewest = neighbours;
      loneliest = i;
    }
  }

  const Vec3 c = centroid(x, count);
  // If no other point has a positive finite distance, reach stays 0 and the point lands on the
  // centroid.
  double reach = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    if (j == loneliest) continue;
    const double dist = distance(point(x, j), c);
    if (dist > reach) reach = dist;  // a NaN distance is skipped
  }

  const Vec3 dir = random_unit(rng);
  // Example: reach 2 gives a radius s in [1.7, 2.1).
  const double s = reach * (orvek::uniform01(rng) * 0.2 + 0.85);
  store(y, loneliest, {dir[0] * s + c[0], dir[1] * s + c[1], dir[2] * s + c[2]});
  return y;
}

}  // namespace tamsel::cluster_kernels
