/*
 * Scores how close a cluster comes to fivefold symmetry about candidate axes, reading positions as
 * consecutive triples and ignoring trailing values. candidate_axes gathers the six fixed axes plus
 * directions toward the outermost points. residual_about rotates the centred points by 72 degrees
 * about one axis, pairs each point greedily with an unused image, and returns the mismatch field
 * and its RMS. fivefold_axis_table scores every candidate this way and sorts them. pentagon_break
 * builds a one-point tangential kick, and ih_dominated counts bonds with the (5, 5, 5) signature
 * from the structure graph.
 */
#include "descriptors/fivefold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/check.hpp"

namespace tamsel::fivefold {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Vec3 point(std::span<const double> x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

// Mean of the first n points. Every caller returns before reaching here when n is 0, which would
// otherwise divide by zero.
Vec3 centroid(std::span<const double> x, std::size_t n) {
  Vec3 c{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) c[a] += x[3 * i + a];
  for (double& v : c) v /= static_cast<double>(n);
  return c;
}

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 unit(const Vec3& a) {
  const double len = std::sqrt(dot3(a, a));
  return {a[0] / len, a[1] / len, a[2] / len};
}

// Stable order of `keys` by the ordinary less-than (descending when asked), refusing NaN.
std::vector<std::size_t> stable_order(const std::vector<double>& keys, bool descending,
                                      const char* nan_text) {
  // NaN keys are refused before sorting because NaN under less-than breaks the strict weak order
  // std::stable_sort needs. Stability keeps equal keys in index order, so ties resolve to the
  // lower index.
  for (double k : keys) orvek::ensure(!std::isnan(k), nan_text);
  std::vector<std::size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return descending ? keys[b] < keys[a] : keys[a] < keys[b];
  });
  return idx;
}

}  // namespace

std::vector<Vec3> candidate_axes(std::span<const double> x) {
  constexpr double a = 0.5257311121191336, b = 0.85065080835204;
  std::vector<Vec3> axes{{0, a, b}, {0, a, -b}, {a, b, 0}, {-a, b, 0}, {b, 0, a}, {b, 0, -a}};
  const std::size_t n = x.size() / 3;
  // Without a whole point there is no direction to add, so only the six fixed axes come back.
  if (n == 0) return axes;
  const Vec3 c = centroid(x, n);
  std::vector<Vec3> r(n);
  std::vector<double> r2(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 p = point(x, i);
    r[i] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    r2[i] = dot3(r[i], r[i]);
  }
  // Farthest points first, so the at most 12 examined below are the outermost ones.
  const auto order = stable_order(r2, true, "a distance that is not a number cannot be ordered");
  const std::size_t m = n < 12 ? n : 12;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = order[k];
    const double len = std::sqrt(r2[i]);
    // A point at the centroid has no direction. It is skipped but still uses up one of the 12
    // slots.
    if (len < 1e-12) continue;
    const Vec3 u{r[i][0] / len, r[i][1] / len, r[i][2] / len};
    bool near = false;
    // The test covers every axis kept so far, including directions added earlier in this loop. Two
    // nearly parallel or antiparallel point directions therefore give only one axis.
    for (const Vec3& v : axes)
      if (std::fabs(dot3(u, v)) > 0.97) {
        near = true;
        break;
      }
    if (!near) axes.push_back(u);
  }
  return axes;
}

FivefoldResidual residual_about(std::span<const double> x, const Vec3& axis) {
  const std::size_t n = x.size() / 3;
  FivefoldResidual out{0.0, std::vector<double>(x.size(), 0.0)};
  if (n == 0) return out;
  const Vec3 c = centroid(x, n);
  const Vec3 u = unit(axis);
  // Rodrigues' rotation by 72 degrees about u, with these constants as its cosine, sine and one
  // minus cosine. rot is row-major.
  constexpr double kCos = 0.30901699437494745, kSin = 0.9510565162951535, kOneMinusCos = 0.6909830056250525;
  const double rot[9] = {
      kCos + kOneMinusCos * u[0] * u[0],        -kSin * u[2] + kOneMinusCos * u[0] * u[1],
      kSin * u[1] + kOneMinusCos * u[0] * u[2], kSin * u[2] + kOneMinusCos * u[1] * u[0],
      kCos + kOneMinusCos * u[1] * u[1],        -kSin * u[0] + kOneMinusCos * u[1] * u[2],
      -kSin * u[1] + kOneMinusCos * u[2] * u[0], kSin * u[0] + kOneMinusCos * u[2] * u[1],
      kCos + kOneMinusCos * u[2] * u[2]};
  std::vector<Vec3> y(n), z(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 p = point(x, i);
    y[i] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    for (int r = 0; r < 3; ++r)
      z[i][r] = rot[3 * r] * y[i][0] + rot[3 * r + 1] * y[i][1] + rot[3 * r + 2] * y[i][2];
  }
  std::vector<bool> taken(n, false);
  double total = 0.0;
  // Greedy matching: points claim images in index order, so the pairing can depend on how the
  // points are numbered.
  for (std::size_t k = 0; k < n; ++k) {
    double best = kInf;
    std::size_t pick = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (taken[j]) continue;
      const double dx = y[k][0] - z[j][0], dy = y[k][1] - z[j][1], dz = y[k][2] - z[j][2];
      const double d = dx * dx + dy * dy + dz * dz;
      // The second clause lets an infinite distance still claim an image when nothing finite is
      // free, since inf < inf is false.
      if (d < best || (pick == n && d == kInf)) {
        best = d;
        pick = j;
      }
    }
    // Only NaN distances remain: take the first free image so every point has one.
    if (pick == n)
      for (std::size_t j = 0; j < n && pick == n; ++j)
        if (!taken[j]) pick = j;
    // Each image is taken once, so the n points use all n images.
    taken[pick] = true;
    for (int a = 0; a < 3; ++a) {
      const double e = x[3 * k + a] - (z[pick][a] + c[a]);
      out.field[3 * k + a] = e;
      total += e * e;
    }
  }
  // Root mean square per point. For example, 3 points whose squared errors sum to 12 give a
  // residual of 2.
  out.residual = std::sqrt(total / static_cast<double>(n));
  return out;
}

std::vector<AxisEntry> fivefold_axis_table(std::span<const double> x) {
  const std::vector<Vec3> axes = candidate_axes(x);
  std::vector<double> values(axes.size());
  // Each candidate is scored independently, and the residual field is dropped here.
  for (std::size_t i = 0; i < axes.size(); ++i) values[i] = residual_about(x, axes[i]).residual;
  const auto order = stable_order(values, false, "a residual that is not a number cannot be ordered");
  std::vector<AxisEntry> table;
  table.reserve(axes.size());
  for (std::size_t i : order) table.push_back({axes[i], values[i]});
  return table;
}

std::vector<double> pentagon_break(std::span<const double> x, const Vec3& axis) {
  std::vector<double> out(x.size(), 0.0);
  const std::size_t n = x.size() / 3;
  if (n == 0) return out;
  const Vec3 u = unit(axis);
  // Starting below any squared distance makes the first point the pick even when every point lies
  // on the axis. Strict > keeps the first among equals.
  double best = -1.0;
  std::size_t pick = 0;
  Vec3 dir{1.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    // With u of unit length, |p x u|^2 is the squared distance of p from the line through the
    // origin along the axis, not from a line through the centroid.
    const Vec3 t = cross(point(x, i), u);
    const double v = dot3(t, t);
    if (v > best) {
      best = v;
      pick = i;
    }
  }
  // u x p points along a positive rotation of p about the axis; it is the opposite sign of the
  // product used for the distance.
  const Vec3 t = cross(u, point(x, pick));
  const double len = std::sqrt(dot3(t, t));
  // A point on the axis keeps the (1, 0, 0) fallback.
  if (!(len < 1e-15)) dir = {t[0] / len, t[1] / len, t[2] / len};
  for (int a = 0; a < 3; ++a) out[3 * pick + a] = dir[a];
  return out;
}

bool ih_dominated(std::span<const double> x) {
  const std::size_t n = x.size() / 3;
  if (n == 0) return false;
  const structure::Graph g = structure::adjacency(x, n);
  std::size_t bonded = 0, icosahedral = 0;
  // Each unordered pair is visited once, so `bonded` counts bonds, not ordered pairs.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!g[i][j]) continue;
      ++bonded;
      if (structure::pair_signature(g, i, j) == structure::Signature{5, 5, 5}) ++icosahedral;
    }
  // The bonded > 0 test avoids 0/0. For example, 13 icosahedral bonds out of 100 gives 0.13 and
  // true, while 12 out of 100 gives false.
  return bonded > 0 && static_cast<double>(icosahedral) / static_cast<double>(bonded) > 0.12;
}

}  // namespace tamsel::fivefold
