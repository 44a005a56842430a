/*
 * Proposes a twinning move on the first n points. It measures the mean nearest-neighbour spacing,
 * collects the distinct short-bond directions, and along each direction groups the points whose
 * projections lie close together into planes of three or more. propose sorts the planes by
 * population and picks one of the eight fullest. With equal chance it then mirrors one side of
 * that plane onto the other or twists the points above it about the plane normal. Clusters of
 * fewer than four points, and clusters with no plane, come back unchanged.
 */
#include "methods/cluster_hopping/twin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::cluster_hopping::twin {

namespace {

using Vec3 = std::array<double, 3>;

// Two unit directions whose |dot| is above this count as one line, so a bond and its reverse share
// one entry.
constexpr double kSameDirection = 0.995;
// Bonds up to 1.35 times the mean spacing count: with a spacing of 2.0, that is 2.7.
constexpr double kBondFactor = 1.35;
constexpr double kTolFactor = 0.25;
constexpr double kShortestBond = 1e-9;
constexpr std::size_t kPlaneChoices = 8;

// Checks that x holds at least 3n coordinates, reporting index 3n - 1 against x's size if it does
// not.
void check_length(std::span<const double> x, std::uint64_t n) {
  const std::uint64_t need = orvek::sat_mul(3, n);
  if (need > x.size()) orvek::ensure_index(need - 1, x.size());
}

Vec3 point(std::span<const double> x, std::size_t j) { return {x[3 * j], x[3 * j + 1], x[3 * j + 2]}; }

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 centroid(std::span<const double> x, std::size_t n) {
  Vec3 c{0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < 3; ++k) c[k] += x[3 * j + k];
  for (double& v : c) v /= static_cast<double>(n);
  return c;
}

// (x_j - c).w - offset: the signed height of point j above the plane.
double height(std::span<const double> x, std::size_t j, const Vec3& c, const Plane& plane) {
  const Vec3 p = point(x, j);
  return dot3({p[0] - c[0], p[1] - c[1], p[2] - c[2]}, plane.w) - plane.offset;
}

}  // namespace

// Mean, over the points, of the distance to each point's nearest other point; squared distances
// are compared and only the minimum is rooted. With n < 2 there is no neighbour, so the result is
// 0.
double spacing(std::span<const double> x, std::uint64_t n) {
  check_length(x, n);
  if (n < 2) return 0.0;
  const std::size_t m = static_cast<std::size_t>(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m; ++j) {
      if (j == i) continue;
      const double dx = x[3 * i] - x[3 * j], dy = x[3 * i + 1] - x[3 * j + 1], dz = x[3 * i + 2] - x[3 * j + 2];
      nearest = orvek::min_num(nearest, dx * dx + dy * dy + dz * dz);
    }
    sum += std::sqrt(nearest);
  }
  return sum / static_cast<double>(m);
}

namespace detail {

// Ordered pairs are visited, so each bond is tested from both ends; the reverse is dropped because
// its |dot| with the first is 1.
std::vector<Vec3> bond_directions(std::span<const double> x, std::size_t n, double spacing) {
  const double longest = kBondFactor * spacing;
  std::vector<Vec3> dirs;
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == t) continue;
      const Vec3 d{x[3 * i] - x[3 * t], x[3 * i + 1] - x[3 * t + 1], x[3 * i + 2] - x[3 * t + 2]};
      const double v = std::sqrt(dot3(d, d));
      // Written so that a NaN length is skipped as well: no NaN direction can join the list.
      if (!(v <= longest && v >= kShortestBond)) continue;
      const Vec3 w{d[0] / v, d[1] / v, d[2] / v};
      const bool known = std::any_of(dirs.begin(), dirs.end(),
                                     [&](const Vec3& q) { return std::fabs(dot3(q, w)) > kSameDirection; });
      if (!known) dirs.push_back(w);
    }
  }
  return dirs;
}

// Along each direction the sorted projections are split greedily: a run takes every later value
// within tol of its first value. With tol 0.5, the values 0, 0.2, 0.4, 0.6 give a plane at mean
// 0.2 of count 3, and {0.6} is dropped.
std::vector<Plane> planes(std::span<const double> x, std::size_t n, const Vec3& c, const std::vector<Vec3>& directions,
                          double tol) {
  std::vector<Plane> out;
  std::vector<double> proj(n);
  for (const Vec3& w : directions) {
    for (std::size_t j = 0; j < n; ++j) {
      const Vec3 p = point(x, j);
      proj[j] = dot3({p[0] - c[0], p[1] - c[1], p[2] - c[2]}, w);
    }
    std::stable_sort(proj.begin(), proj.end(), orvek::total_less);
    std::size_t start = 0;
    while (start < n) {
      std::size_t end = start + 1;
      while (end < n && proj[end] - proj[start] <= tol) ++end;
      const std::size_t count = end - start;
      if (count >= 3) {
        const double mean = std::accumulate(proj.begin() + static_cast<std::ptrdiff_t>(start),
                                            proj.begin() + static_cast<std::ptrdiff_t>(end), 0.0) /
                            static_cast<double>(count);
        out.push_back({w, mean, count});
      }
      start = end;
    }
  }
  return out;
}

// The smaller side of the plane is overwritten with reflections of the source side's points
// nearest the plane: target i takes source i after sorting by |height|. Points within tol of the
// plane stay, and a plane with an empty side changes nothing.
std::vector<double> mirror(std::span<const double> x, std::size_t n, const Vec3& c, const Plane& plane, double tol) {
  std::vector<double> y(x.begin(), x.end());
  std::vector<double> s(n);
  std::vector<std::size_t> upper, lower;
  for (std::size_t j = 0; j < n; ++j) {
    s[j] = height(x, j, c, plane);
    if (s[j] > tol) upper.push_back(j);
    if (s[j] < -tol) lower.push_back(j);
  }
  if (upper.empty() || lower.empty()) return y;
  // On equal counts the lower side is the source.
  const bool lower_is_source = lower.size() >= upper.size();
  std::vector<std::size_t>& sources = lower_is_source ? lower : upper;
  const std::vector<std::size_t>& targets = lower_is_source ? upper : lower;
  std::stable_sort(sources.begin(), sources.end(),
                   [&](std::size_t a, std::size_t b) { return std::fabs(s[a]) < std::fabs(s[b]); });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::size_t src = sources[i], dst = targets[i];
    for (std::size_t k = 0; k < 3; ++k) y[3 * dst + k] = x[3 * src + k] - 2.0 * s[src] * plane.w[k];
  }
  return y;
}

// Turns each point more than tol above the plane about the axis through c along w, by the angle
// whose cosine is kCos72 and whose sine is kSin72; the height along w is kept.
std::vector<double> twist(std::span<const double> x, std::size_t n, const Vec3& c, const Plane& plane, double tol) {
  std::vector<double> y(x.begin(), x.end());
  const Vec3& w = plane.w;
  for (std::size_t j = 0; j < n; ++j) {
    // Written as a negation so that a NaN height leaves the point in place.
    if (!(height(x, j, c, plane) > tol)) continue;
    const Vec3 p = point(x, j);
    const Vec3 r{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double h = dot3(r, w);
    const Vec3 rp{r[0] - h * w[0], r[1] - h * w[1], r[2] - h * w[2]};
    const Vec3 wxr{w[1] * rp[2] - w[2] * rp[1], w[2] * rp[0] - w[0] * rp[2], w[0] * rp[1] - w[1] * rp[0]};
    for (std::size_t k = 0; k < 3; ++k) y[3 * j + k] = c[k] + kCos72 * rp[k] + kSin72 * wxr[k] + h * w[k];
  }
  return y;
}

}  // namespace detail

std::vector<double> propose(std::span<const double> x, std::uint64_t n, orvek::Rng& rng) {
  check_length(x, n);
  // Returns before any draw, so the rng is untouched, as it also is when no plane is found.
  if (n < 4) return std::vector<double>(x.begin(), x.end());
  const std::size_t m = static_cast<std::size_t>(n);
  const Vec3 c = centroid(x, m);
  const double u_spacing = spacing(x, n);
  const double tol = kTolFactor * u_spacing;

  std::vector<Plane> found = detail::planes(x, m, c, detail::bond_directions(x, m, u_spacing), tol);
  if (found.empty()) return std::vector<double>(x.begin(), x.end());
  // The stable sort keeps discovery order among planes of equal population, so the pick for a
  // given x and rng is reproducible.
  std::stable_sort(found.begin(), found.end(),
                   [](const Plane& a, const Plane& b) { return a.population > b.population; });
  const std::size_t choices = found.size() < kPlaneChoices ? found.size() : kPlaneChoices;
  const Plane& plane = found[static_cast<std::size_t>(orvek::uniform_below(rng, choices))];
  const double u = orvek::uniform01(rng);
  return u < 0.5 ? detail::mirror(x, m, c, plane, tol) : detail::twist(x, m, c, plane, tol);
}

}  // namespace tamsel::methods::cluster_hopping::twin
