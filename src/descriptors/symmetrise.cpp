/*
 * Snaps 3D point sets, stored flat as x, y, z triples, onto exact rotational or mirror symmetry.
 * generate_group builds a set of 3x3 matrices by closure from generator elements. symmetrise_group
 * replaces each matched orbit under such a set with its average. detect searches inertia axes and
 * point directions for the rotation order with the smallest RMS mismatch, and symmetrise_detected
 * averages the orbits of that rotation. All of them work on positions centred at the unweighted
 * centroid and add it back on output, and points whose images are not found within tol keep their
 * input coordinates.
 */
#include "descriptors/symmetrise.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "models/spectral.hpp"

namespace tamsel::symmetrise {

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kSameEntry = 1e-6;       // entries closer than this are the same group element
constexpr double kShortAxis = 1e-9;       // candidate axes shorter than this are dropped
constexpr std::size_t kInertiaSweeps = 64;

// The state must hold 3n values; the failure names the last index the call would read.
void check_state(std::span<const double> x, std::size_t n) {
  if (n > x.size() / 3) orvek::ensure_index(orvek::sat_sub(orvek::sat_mul(3, n), 1), x.size());
}

Vec3 point(std::span<const double> x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

// Sums the first n points and divides by divisor rather than n, so a caller with n == 0 can pass 1
// and get the origin instead of 0/0 = NaN.
Vec3 centroid(std::span<const double> x, std::size_t n, double divisor) {
  Vec3 c{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) c[a] += x[3 * i + a];
  for (double& v : c) v /= divisor;
  return c;
}

// Centred positions r_i - c of the n points of x.
std::vector<Vec3> centred(std::span<const double> x, std::size_t n, const Vec3& c) {
  std::vector<Vec3> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 r = point(x, i);
    d[i] = {r[0] - c[0], r[1] - c[1], r[2] - c[2]};
  }
  return d;
}

double squared_distance(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

struct Nearest {
  std::size_t index = 0;
  double distance = 0.0;  // Euclidean
};

// The point of `d` nearest to p: lowest index on equal distances, NaN distances passed over.
std::optional<Nearest> nearest(const std::vector<Vec3>& d, const Vec3& p) {
  std::optional<Nearest> best;
  for (std::size_t k = 0; k < d.size(); ++k) {
    const double dist = std::sqrt(squared_distance(p, d[k]));
    if (std::isnan(dist)) continue;
    if (!best || dist < best->distance) best = Nearest{k, dist};
  }
  return best;
}

// A match is kept only when its distance is at most tol; written this way a NaN tol keeps none.
bool within(const std::optional<Nearest>& m, double tol) { return m && m->distance <= tol; }

// Treats g as a row-major 3x3 matrix and returns g v.
Vec3 mul_vec(const Mat3& g, const Vec3& v) {
  return {g[0] * v[0] + g[1] * v[1] + g[2] * v[2], g[3] * v[0] + g[4] * v[1] + g[5] * v[2],
          g[6] * v[0] + g[7] * v[1] + g[8] * v[2]};
}

// Returns g^T v; for an orthogonal g this undoes mul_vec.
Vec3 mul_transposed(const Mat3& g, const Vec3& v) {
  return {g[0] * v[0] + g[3] * v[1] + g[6] * v[2], g[1] * v[0] + g[4] * v[1] + g[7] * v[2],
          g[2] * v[0] + g[5] * v[1] + g[8] * v[2]};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return r;
}

constexpr Mat3 kIdentity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// A mirror gives the reflection I - 2uu^T through the plane normal to the axis; otherwise it is
// the right-handed rotation by 2*pi/order, with orders 0 and 1 treated as 2. Both forms are
// orthogonal only for a unit axis.
Mat3 generator_matrix(const SymmetryElement& e) {
  const double x = e.axis[0], y = e.axis[1], z = e.axis[2];
  if (e.mirror)
    return {1.0 - 2.0 * x * x, -2.0 * x * y,      -2.0 * x * z,       //
            -2.0 * y * x,      1.0 - 2.0 * y * y, -2.0 * y * z,       //
            -2.0 * z * x,      -2.0 * z * y,      1.0 - 2.0 * z * z};
  const double order = static_cast<double>(e.order < 2 ? 2 : e.order);
  const double theta = 2.0 * std::numbers::pi / order;
  const double s = std::sin(theta), k = std::cos(theta), c = 1.0 - k;
  return {k + c * x * x,     c * x * y - s * z, c * x * z + s * y,  //
          c * x * y + s * z, k + c * y * y,     c * y * z - s * x,  //
          c * x * z - s * y, c * y * z + s * x, k + c * z * z};
}

bool same_element(const Mat3& a, const Mat3& b) {
  for (std::size_t i = 0; i < 9; ++i)
    if (!(std::fabs(a[i] - b[i]) < kSameEntry)) return false;
  return true;
}

bool listed(const std::vector<Mat3>& list, const Mat3& m) {
  for (const Mat3& e : list)
    if (same_element(e, m)) return true;
  return false;
}

// Right-handed rotation of d about the unit axis u by the angle whose cosine and sine are given
// (Rodrigues): d cos + (u x d) sin + u (u.d)(1 - cos).
Vec3 rotate(const Vec3& u, double cos_t, double sin_t, const Vec3& d) {
  const Vec3 cross{u[1] * d[2] - u[2] * d[1], u[2] * d[0] - u[0] * d[2], u[0] * d[1] - u[1] * d[0]};
  const double along = (u[0] * d[0] + u[1] * d[1] + u[2] * d[2]) * (1.0 - cos_t);
  return {d[0] * cos_t + cross[0] * sin_t + u[0] * along, d[1] * cos_t + cross[1] * sin_t + u[1] * along,
          d[2] * cos_t + cross[2] * sin_t + u[2] * along};
}

void store(std::vector<double>& y, std::size_t i, const Vec3& v) {
  y[3 * i] = v[0];
  y[3 * i + 1] = v[1];
  y[3 * i + 2] = v[2];
}

// Principal axes of the inertia tensor (ascending moment), then point directions.
std::vector<Vec3> candidate_axes(const std::vector<Vec3>& d) {
  // Inertia tensor with unit masses: the sum over centred points of |v|^2 I - v v^T.
  orvek::Matrix t(3, 3, 0.0);
  for (const Vec3& v : d) {
    const double r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) t(a, b) += (a == b ? r2 : 0.0) - v[a] * v[b];
  }
  const spectral::EigenDecomposition eig = spectral::symmetric_eigen(t, kInertiaSweeps);
  std::vector<Vec3> axes;
  axes.reserve(d.size() + 3);
  // Normalises each candidate and drops near-zero ones, such as a point lying on the centroid.
  const auto keep = [&axes](const Vec3& v) {
    const double len = length(v);
    if (len >= kShortAxis) axes.push_back({v[0] / len, v[1] / len, v[2] / len});
  };
  // Eigenvector columns come first, so on equal scores detect keeps them ahead of point
  // directions.
  for (std::size_t j = 0; j < 3; ++j) keep({eig.vectors(0, j), eig.vectors(1, j), eig.vectors(2, j)});
  for (const Vec3& v : d) keep(v);
  return axes;
}

// Root-mean-square distance from each point rotated by 2*pi/m about u to its nearest point.
double mismatch(const std::vector<Vec3>& d, const Vec3& u, std::uint64_t m) {
  const double theta = 2.0 * std::numbers::pi / static_cast<double>(m);
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  double sum = 0.0;
  for (const Vec3& di : d) {
    const Vec3 p = rotate(u, cos_t, sin_t, di);
    double e = std::numeric_limits<double>::infinity();
    for (const Vec3& dk : d) {
      const double s = squared_distance(p, dk);
      if (s < e) e = s;  // a NaN never wins
    }
    sum += e;
  }
  // Divides by d.size(); detect only calls this with n > 0.
  return std::sqrt(sum / static_cast<double>(d.size()));
}

}  // namespace

// Right-multiplies every element found so far by every generator, starting from the identity, and
// appends products not yet listed. Stops when a round adds nothing or the size reaches max_order,
// so a max_order of 0 or 1 yields just the identity. Example with one order-3 rotation g: {I},
// then {I, g}, then {I, g, g²}; g²·g matches I, so the next round adds nothing.
std::vector<Mat3> generate_group(std::span<const SymmetryElement> generators, std::uint64_t max_order) {
  std::vector<Mat3> gens;
  gens.reserve(generators.size());
  for (const SymmetryElement& e : generators) gens.push_back(generator_matrix(e));

  std::vector<Mat3> group{kIdentity};
  for (;;) {
    if (group.size() >= max_order) break;
    // Iterating a copy keeps this round off the elements it appends; those are multiplied in the
    // next round.
    const std::vector<Mat3> snapshot = group;
    bool grew = false;
    bool full = false;
    for (const Mat3& p : snapshot) {
      for (const Mat3& g : gens) {
        const Mat3 r = multiply(p, g);
        // listed compares within kSameEntry, so rounding error does not add near-duplicates of an
        // element.
        if (listed(group, r)) continue;
        group.push_back(r);
        grew = true;
        if (group.size() >= max_order) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
    if (!grew) break;
  }
  return group;
}

std::vector<double> symmetrise_group(std::span<const double> x, std::size_t n, std::span<const Mat3> group,
                                     double tol) {
  check_state(x, n);
  // y starts as a full copy of x, so entries past 3n and unmatched points are returned unchanged.
  std::vector<double> y(x.begin(), x.end());
  if (n == 0 || group.size() < 2) return y;

  const Vec3 c = centroid(x, n, static_cast<double>(n));
  const std::vector<Vec3> d = centred(x, n, c);
  std::vector<bool> done(n, false);
  // partner[j] is the index of the point nearest group[j] applied to the current start point,
  // refilled for each i.
  std::vector<std::size_t> partner(group.size());
  const double count = static_cast<double>(group.size());

  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    bool matched = true;
    for (std::size_t j = 0; j < group.size(); ++j) {
      // Every element, including the identity, must land on some point within tol; otherwise the
      // orbit of i is left alone.
      const std::optional<Nearest> m = nearest(d, mul_vec(group[j], d[i]));
      if (!within(m, tol)) {
        matched = false;
        break;
      }
      partner[j] = m->index;
    }
    if (matched) {
      // Pulls each partner back to the frame of i with g_j^T and averages. Example with a
      // half-turn about z: d_i = (1, 0.01, 0), its partner (-1, 0.01, 0) pulls back to (1, -0.01,
      // 0), so a = (1, 0, 0), and the two points become (1, 0, 0) and (-1, 0, 0).
      Vec3 a{0.0, 0.0, 0.0};
      for (std::size_t j = 0; j < group.size(); ++j) {
        const Vec3 back = mul_transposed(group[j], d[partner[j]]);
        for (std::size_t t = 0; t < 3; ++t) a[t] += back[t];
      }
      for (double& v : a) v /= count;
      for (std::size_t j = 0; j < group.size(); ++j) {
        const std::size_t k = partner[j];
        // A point rewritten by an earlier orbit keeps that value, and a point repeated in partner,
        // as on an axis, is written once.
        if (done[k]) continue;
        const Vec3 img = mul_vec(group[j], a);
        store(y, k, {img[0] + c[0], img[1] + c[1], img[2] + c[2]});
        done[k] = true;
      }
    }
    // Marked even when unmatched, so each point is tried at most once as a start.
    done[i] = true;
  }
  return y;
}

std::optional<SymmetryElement> detect(std::span<const double> x, std::size_t n,
                                      std::span<const std::uint64_t> orders, double tol) {
  check_state(x, n);
  // Divisor 1 for n == 0 avoids a NaN centroid; the empty case is rejected just below.
  const Vec3 c = centroid(x, n, static_cast<double>(n == 0 ? 1 : n));
  const std::vector<Vec3> d = centred(x, n, c);
  const std::vector<Vec3> axes = candidate_axes(d);
  if (axes.empty() || orders.empty() || n == 0) return std::nullopt;

  std::optional<SymmetryElement> best;
  for (const Vec3& u : axes)
    for (const std::uint64_t m : orders) {
      // Orders below 2 score infinity, which never passes s < tol, so they can never be chosen.
      const double s = m < 2 ? std::numeric_limits<double>::infinity() : mismatch(d, u, m);
      // tol is exclusive here, unlike within(). Strict < keeps the earliest candidate on equal
      // scores, with axes tried in candidate order and orders in the given order.
      if (s < tol && (!best || s < best->rms)) best = SymmetryElement{u, m, s, false};
    }
  return best;
}

std::optional<Symmetrised> symmetrise_detected(std::span<const double> x, std::size_t n,
                                               std::span<const std::uint64_t> orders, double detect_tol,
                                               double tol) {
  // detect_tol decides whether a symmetry is accepted; tol then bounds each chained match below.
  std::optional<SymmetryElement> found = detect(x, n, orders, detect_tol);
  if (!found) return std::nullopt;
  Symmetrised out{std::vector<double>(x.begin(), x.end()), *found};
  const std::uint64_t m = found->order;
  if (n == 0 || m < 2) return out;

  const Vec3& u = found->axis;
  // Recomputed exactly as in detect, so d is in the frame where the axis was found.
  const Vec3 c = centroid(x, n, static_cast<double>(n));
  const std::vector<Vec3> d = centred(x, n, c);
  const double theta = 2.0 * std::numbers::pi / static_cast<double>(m);
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  std::vector<bool> done(n, false);
  std::vector<std::size_t> orbit;

  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    // Builds an orbit by rotating the last member by 2*pi/m about u and taking the nearest point
    // within tol until there are m entries. A point on the axis maps to itself and repeats its
    // index.
    orbit.assign(1, i);
    bool chained = true;
    while (orbit.size() < m) {
      const std::optional<Nearest> k = nearest(d, rotate(u, cos_t, sin_t, d[orbit.back()]));
      if (!within(k, tol)) {
        chained = false;
        break;
      }
      orbit.push_back(k->index);
    }
    // A broken chain leaves i unchanged, but the points it reached remain available as later
    // starts.
    if (!chained) {
      done[i] = true;
      continue;
    }
    // An orbit that overlaps points already rewritten is skipped whole and its members marked, so
    // no point is written from two different averages.
    bool touches_done = false;
    for (const std::size_t k : orbit) touches_done = touches_done || done[k];
    if (touches_done) {
      for (const std::size_t k : orbit) done[k] = true;
      continue;
    }
    // Member t is rotated back by -t*theta, the results are averaged, and the mean is rotated
    // forward by t*theta for member t. Example with m = 4: members at 0, 91, 179 and 271 degrees
    // pull back to 0, 1, -1 and 1 degrees. Their mean, near 0.25 degrees, then lands at 0.25,
    // 90.25, 180.25 and 270.25 degrees.
    Vec3 a{0.0, 0.0, 0.0};
    for (std::size_t t = 0; t < m; ++t) {
      const double angle = -static_cast<double>(t) * theta;
      const Vec3 back = rotate(u, std::cos(angle), std::sin(angle), d[orbit[t]]);
      for (std::size_t q = 0; q < 3; ++q) a[q] += back[q];
    }
    for (double& v : a) v /= static_cast<double>(m);
    for (std::size_t t = 0; t < m; ++t) {
      const double angle = static_cast<double>(t) * theta;
      const Vec3 img = rotate(u, std::cos(angle), std::sin(angle), a);
      store(out.state, orbit[t], {img[0] + c[0], img[1] + c[1], img[2] + c[2]});
      done[orbit[t]] = true;
    }
  }
  return out;
}

}  // namespace tamsel::symmetrise
