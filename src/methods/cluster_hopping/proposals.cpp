// The proposals of the move arms. Most arms are small rules of their own or hand the work to the
// cluster kernels; twin, grow and soap hand the whole proposal to the twin move, lattice seeding
// and the descriptor pushes. Every proposal is a new vector: x is never changed.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "engine/cluster_kernels.hpp"
#include "methods/cluster_hopping/lattice.hpp"
#include "methods/cluster_hopping/moves.hpp"
#include "engine/movekernel.hpp"
#include "descriptors/soap.hpp"
#include "descriptors/soap_push.hpp"
#include "methods/cluster_hopping/twin.hpp"

namespace tamsel::methods::cluster_hopping::moves {

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kTwoPi = 6.283185307179586;
// Continuation chance of a burst after each relocation, and its most relocations.
constexpr double kBurstContinue = 2.0 / 3.0;
constexpr int kBurstMost = 8;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Guards every coordinate read of the first n points, before any draw.
void check_points(std::span<const double> x, std::uint64_t n) {
  const std::uint64_t needed = orvek::sat_mul(n, 3);
  if (needed > x.size()) orvek::ensure_index(static_cast<std::size_t>(needed - 1), x.size());
}

Vec3 point(std::span<const double> x, std::size_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

void store(std::vector<double>& y, std::size_t i, const Vec3& p) {
  y[3 * i] = p[0];
  y[3 * i + 1] = p[1];
  y[3 * i + 2] = p[2];
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The first n points' centroid, each axis summed in point order.
Vec3 centroid(std::span<const double> x, std::size_t n) {
  Vec3 c{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) c[a] += x[3 * i + a];
  for (double& v : c) v /= static_cast<double>(n);
  return c;
}

// Uniform in [lo, hi): an empty, crossed or unbounded range (NaN included) has no uniform.
double uniform_in(orvek::Rng& rng, double lo, double hi) {
  orvek::ensure(lo < hi && std::isfinite(hi - lo), "empty range");
  return lo + (hi - lo) * orvek::uniform01(rng);
}

// Three uniforms per try, each mapped to [-1, 1), until the squared norm lies in (1e-6, 1];
// the accepted vector normalised.
Vec3 ball_direction(orvek::Rng& rng) {
  for (;;) {
    const double a = 2.0 * orvek::uniform01(rng) - 1.0;
    const double b = 2.0 * orvek::uniform01(rng) - 1.0;
    const double c = 2.0 * orvek::uniform01(rng) - 1.0;
    const double r2 = a * a + b * b + c * c;
    if (r2 > 1e-6 && r2 <= 1.0) {
      const double r = std::sqrt(r2);
      return {a / r, b / r, c / r};
    }
  }
}

// Rodrigues: d cos t + (k x d) sin t + k (k . d)(1 - cos t), k a unit axis.
Vec3 rotate(const Vec3& d, const Vec3& k, double theta) {
  const double ct = std::cos(theta), st = std::sin(theta);
  const Vec3 cross{k[1] * d[2] - k[2] * d[1], k[2] * d[0] - k[0] * d[2], k[0] * d[1] - k[1] * d[0]};
  const double kd = k[0] * d[0] + k[1] * d[1] + k[2] * d[2];
  Vec3 out{};
  for (std::size_t a = 0; a < 3; ++a) out[a] = d[a] * ct + cross[a] * st + k[a] * kd * (1.0 - ct);
  return out;
}

// One relocation followed by up to seven more, each after a uniform below 2/3; a uniform is drawn
// after each of the first seven relocations made.
template <class Relocate>
std::vector<double> burst(std::span<const double> x, orvek::Rng& rng, const Relocate& relocate) {
  std::vector<double> y = relocate(x);
  for (int k = 1; k < kBurstMost; ++k) {
    if (!(orvek::uniform01(rng) < kBurstContinue)) break;
    y = relocate(std::span<const double>(y));
  }
  return y;
}

// A random group turned by a small random angle about its own centroid and translated by a
// Gaussian kick of the given amplitude.
std::vector<double> group_shake(std::span<const double> x, const Groups& groups, orvek::Rng& rng,
                                double amplitude) {
  std::vector<double> y(x.begin(), x.end());
  if (groups.empty()) return y;
  const std::vector<std::size_t>& group = groups[orvek::uniform_below(rng, groups.size())];
  const std::size_t m = x.size() / 3;
  Vec3 c{};
  std::size_t count = 0;
  for (std::size_t i : group) {
    if (i >= m) continue;
    for (std::size_t a = 0; a < 3; ++a) c[a] += x[3 * i + a];
    ++count;
  }
  for (double& v : c) v /= static_cast<double>(count == 0 ? 1 : count);

  Vec3 t{};
  for (double& v : t) v = amplitude * orvek::box_muller_cos(rng, 1e-12);
  const Vec3 axis = ball_direction(rng);
  const double theta = orvek::uniform01(rng) - 0.5;

  for (std::size_t i : group) {
    if (i >= m) continue;
    const Vec3 r = rotate(sub(point(x, i), c), axis, theta);
    store(y, i, {c[0] + t[0] + r[0], c[1] + t[1] + r[1], c[2] + t[2] + r[2]});
  }
  return y;
}

// The worst-bound point moved to a uniformly random point of the sphere around the centroid that
// passes through the farthest point.
std::vector<double> angular_relocate(std::span<const double> x, const ClusterMove::Angular& move,
                                     orvek::Rng& rng) {
  std::vector<double> y(x.begin(), x.end());
  check_points(x, move.n);
  if (move.n == 0) return y;
  const std::size_t n = static_cast<std::size_t>(move.n);
  const Vec3 c = centroid(x, n);
  double reach = 0.0;
  for (std::size_t i = 0; i < n; ++i) reach = orvek::max_num(reach, norm(sub(point(x, i), c)));
  const std::size_t atom = worst_bound_scaled(x, move.n, 0.42, move.sigma, move.epsilon).atom;

  const double cos_phi = uniform_in(rng, -1.0, 1.0);
  const double psi = uniform_in(rng, 0.0, kTwoPi);
  const double sin_phi = std::sqrt(orvek::max_num(1.0 - cos_phi * cos_phi, 0.0));
  store(y, atom,
        {c[0] + reach * (sin_phi * std::cos(psi)), c[1] + reach * (sin_phi * std::sin(psi)),
         c[2] + reach * cos_phi});
  return y;
}

// The descriptor-space push: away from the prototype on a plain cluster when the arm asks for it,
// else the species-cloud / fivefold push.
std::vector<double> soap_push(std::span<const double> x, const ClusterMove::Soap& move, orvek::Rng& rng) {
  const soap::SoapParams settings{3, 6, move.cutoff};
  if (!move.species && !move.mobile && move.prototype)
    return soap_push::step_away(x, std::span<const std::size_t>(), settings, rng, move.cap);
  std::optional<soap::Species> species;
  if (move.species) species = soap::Species(*move.species);
  std::optional<std::span<const std::size_t>> mobile;
  if (move.mobile) mobile = std::span<const std::size_t>(*move.mobile);
  std::optional<soap_push::IndexGroups> groups;
  if (move.groups) groups = soap_push::IndexGroups(*move.groups);
  return soap_push::step_away_cloud(x, settings, species, mobile, move.cap, groups, rng);
}

// A fresh lattice cluster of n points from the arm's template, nothing of x kept.
std::vector<double> grow(std::span<const double> x, const ClusterMove::Grow& move, orvek::Rng& rng) {
  return lattice::candidate_keeping(move.templ, x, static_cast<std::size_t>(move.n), rng, 0.0);
}

}  // namespace

std::vector<double> ClusterMove::propose_scaled(std::span<const double> x, orvek::Rng& rng, double temperature,
                                                double scale) const {
  return std::visit(
      Overloaded{
          [&](const All& m) {
            const double g = scale * m.step;
            std::vector<double> y(x.begin(), x.end());
            for (double& v : y) v += uniform_in(rng, -g, g);
            return y;
          },
          [&](const Single& m) {
            check_points(x, m.n);
            const std::size_t i = static_cast<std::size_t>(orvek::uniform_below(rng, m.n));
            const double g = scale * m.step;
            std::vector<double> y(x.begin(), x.end());
            for (std::size_t a = 0; a < 3; ++a) y[3 * i + a] += uniform_in(rng, -g, g);
            return y;
          },
          [&](const Visit& m) { return movekernel::TsallisVisit(m.q_v).propose(x, rng, temperature); },
          [&](const Burst& m) {
            const cluster_kernels::SurfaceRelocate kernel{m.n, m.radius};
            return burst(x, rng, [&](std::span<const double> s) { return kernel.propose(s, rng, temperature); });
          },
          [&](const GSurface& m) { return group_relocate(x, m.groups, rng, m.radius); },
          [&](const GBurst& m) {
            return burst(x, rng,
                         [&](std::span<const double> s) { return group_relocate(s, m.groups, rng, m.radius); });
          },
          [&](const GShake& m) { return group_shake(x, m.groups, rng, m.amplitude); },
          [&](const Surface& m) {
            return cluster_kernels::SurfaceRelocate{m.n, m.radius}.propose(x, rng, temperature);
          },
          [&](const Shell& m) { return cluster_kernels::ShellRotate{m.n}.propose(x, rng, temperature); },
          [&](const Sym& m) {
            return cluster_kernels::Symmetrise{m.orders, m.n, m.radius}.propose(x, rng, temperature);
          },
          [&](const Twin& m) { return twin::propose(x, m.n, rng); },
          [&](const Grow& m) { return grow(x, m, rng); },
          [&](const Angular& m) { return angular_relocate(x, m, rng); },
          [&](const Soap& m) { return soap_push(x, m, rng); },
      },
      move_);
}

std::vector<double> group_relocate(std::span<const double> x, const Groups& groups, orvek::Rng& rng,
                                   double radius) {
  std::vector<double> y(x.begin(), x.end());
  if (groups.size() < 2) return y;
  const std::size_t m = x.size() / 3;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::vector<std::size_t> owner(m, kNone);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t i : groups[g])
      if (i < m) owner[i] = g;

  std::vector<std::uint64_t> contacts(groups.size(), 0);
  const double r2 = radius * radius;
  for (std::size_t i = 0; i < m; ++i) {
    if (owner[i] == kNone) continue;
    const Vec3 pi = point(x, i);
    for (std::size_t j = i + 1; j < m; ++j) {
      if (owner[j] == kNone || owner[j] == owner[i]) continue;
      const Vec3 d = sub(pi, point(x, j));
      if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < r2) {
        ++contacts[owner[i]];
        ++contacts[owner[j]];
      }
    }
  }
  std::size_t moved = 0;
  for (std::size_t g = 1; g < groups.size(); ++g)
    if (contacts[g] < contacts[moved]) moved = g;

  const Vec3 c = centroid(x, m);
  std::vector<Vec3> centres(groups.size(), Vec3{});
  double reach = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::size_t count = 0;
    for (std::size_t i : groups[g]) {
      if (i >= m) continue;
      for (std::size_t a = 0; a < 3; ++a) centres[g][a] += x[3 * i + a];
      ++count;
    }
    if (count > 0)
      for (double& v : centres[g]) v /= static_cast<double>(count);
    reach = orvek::max_num(reach, norm(sub(centres[g], c)));
  }

  const Vec3 k = ball_direction(rng);
  const double psi = kTwoPi * orvek::uniform01(rng);
  const Vec3& cv = centres[moved];
  for (std::size_t i : groups[moved]) {
    if (i >= m) continue;
    const Vec3 r = rotate(sub(point(x, i), cv), k, psi);
    store(y, i, {c[0] + reach * k[0] + r[0], c[1] + reach * k[1] + r[1], c[2] + reach * k[2] + r[2]});
  }
  return y;
}

std::vector<double> pair_energies_scaled(std::span<const double> x, std::uint64_t n, double sigma,
                                         double epsilon) {
  check_points(x, n);
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<double> e(count, 0.0);
  const double sigma2 = sigma * sigma;
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 pi = point(x, i);
    for (std::size_t j = i + 1; j < count; ++j) {
      const Vec3 d = sub(pi, point(x, j));
      const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (r2 <= 0.0) continue;  // coincident points; a NaN distance still contributes
      const double t = sigma2 / r2;
      const double s = t * t * t;
      const double v = 4.0 * epsilon * (s * s - s);
      e[i] += v;
      e[j] += v;
    }
  }
  return e;
}

WorstBound worst_bound_scaled(std::span<const double> x, std::uint64_t n, double ratio, double sigma,
                              double epsilon) {
  const std::vector<double> e = pair_energies_scaled(x, n, sigma, epsilon);
  if (e.empty()) return {};
  std::size_t hi = 0, lo = 0;
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (e[i] > e[hi]) hi = i;
    if (e[i] < e[lo]) lo = i;
  }
  const bool low_bound = e[lo] < 0.0 || std::isnan(e[lo]);
  return {low_bound && e[hi] > ratio * e[lo], hi};
}

}  // namespace tamsel::methods::cluster_hopping::moves
