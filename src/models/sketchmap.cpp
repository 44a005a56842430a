/*
 * Builds a two-dimensional sketch-map of landmark points. Pairwise distances pass through a
 * sigmoid switching function, and classical scaling of the switched values gives starting
 * coordinates. Gradient descent then pulls the sigmoid of map distances toward those targets. A
 * new point is placed by the same descent against fixed landmark coordinates, starting at its
 * nearest landmark. linearize_projector replaces that placement with a finite-difference Jacobian
 * at the landmark centroid plus a bounding box of the map.
 */
#include "models/sketchmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "models/spectral.hpp"

namespace tamsel::sketchmap {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kEigenSweeps = 64;

// A NaN fails every comparison here. When this is false, project leaves the targets or the map
// sigmoid at zero.
bool valid_sigmoid(double sigma, double a, double b) {
  return sigma > 0.0 && std::isfinite(sigma) && a > 0.0 && b > 0.0;
}

bool positive_normal(double r) { return r > 0.0 && std::isnormal(r); }

double norm2d(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace

double switching(double r, double sigma, double a, double b) {
  // k makes the switch pass through one half at r = sigma, since (1 + k)^(−b/a) = 2^(−1). Example
  // with a = 4, b = 2: k = 3, and r = sigma gives 1 − 4^(−0.5) = 0.5.
  const double k = std::pow(2.0, a / b) - 1.0;
  return 1.0 - std::pow(1.0 + k * std::pow(r / sigma, a), -b / a);
}

std::vector<std::size_t> farthest_point_landmarks(std::span<const std::vector<double>> points,
                                                  std::size_t k) {
  return farthest_point_landmarks_by(points.size(), k, [points](std::size_t q, auto&& fn) {
    for (std::size_t i = 0; i < points.size(); ++i)
      fn(i, orvek::distance_common(points[i], points[q]));
  });
}

void center_rows_2d(orvek::Matrix& y) {
  orvek::ensure_index(1, y.cols());
  const std::size_t n = y.rows();
  if (n == 0) return;
  for (std::size_t c = 0; c < 2; ++c) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += y(i, c);
    const double mean = s / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) y(i, c) -= mean;
  }
}

std::optional<SketchMap2d> SketchMap2d::fit(const orvek::Matrix& landmarks, std::size_t n_iter,
                                            double step) {
  const std::size_t n = landmarks.rows();
  if (n < 3 || landmarks.cols() == 0) return std::nullopt;
  const double nd = static_cast<double>(n);

  orvek::Matrix dist(n, n);
  std::vector<double> usable;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = orvek::distance_common(landmarks.row(i), landmarks.row(j));
      dist(i, j) = dist(j, i) = d;
      if (d > 0.0 && std::isfinite(d)) usable.push_back(d);
    }
  double sigma = 1.0;
  if (!usable.empty()) {
    std::sort(usable.begin(), usable.end());
    // The median positive finite distance sets the switching scale, which stays 1 when there is
    // none. Example: distances 1, 2 and 5 give sigma 2.
    sigma = orvek::max_num(usable[usable.size() / 2], 1e-9);
  }

  orvek::Matrix target(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = dist(i, j);
      // A zero or non-finite distance leaves its target at 0, the switch's value at r = 0.
      if (d > 0.0 && std::isfinite(d)) target(i, j) = target(j, i) = switching(d, sigma, 4.0, 2.0);
    }

  // Classical scaling on the squared targets: B = −½·J·Q·J, J the centring matrix.
  orvek::Matrix q(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) q(i, j) = target(i, j) * target(i, j);
  std::vector<double> row_mean(n, 0.0), col_mean(n, 0.0);
  double grand = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      row_mean[i] += q(i, j);
      col_mean[j] += q(i, j);
      grand += q(i, j);
    }
  for (double& v : row_mean) v /= nd;
  for (double& v : col_mean) v /= nd;
  grand /= nd * nd;
  // Double centring subtracts row and column means and adds back the grand mean, giving the Gram
  // matrix that classical scaling factorises.
  orvek::Matrix b(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b(i, j) = -0.5 * (q(i, j) - row_mean[i] - col_mean[j] + grand);

  // B annihilates the uniform vector, so a power iteration started there would find nothing but
  // rounding noise (and nothing at all for symmetric landmark sets); the eigenpairs come from the
  // Jacobi solver instead, the two largest eigenvalues last in its ascending order.
  const spectral::EigenDecomposition eig = spectral::symmetric_eigen(b, kEigenSweeps);
  orvek::Matrix y(n, 2);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::size_t col = n - 1 - c;
    // Each axis is an eigenvector scaled by the square root of its eigenvalue. A negative
    // eigenvalue, possible because the switched targets need not be Euclidean, collapses that axis
    // to zero.
    const double scale = std::sqrt(orvek::max_num(eig.values[col], 0.0));
    for (std::size_t i = 0; i < n; ++i) y(i, c) = scale * eig.vectors(i, col);
  }
  center_rows_2d(y);

  // Plain gradient descent on Σ_{i<j} (s_low(ρ_ij) − F_ij)² with s_low(ρ) = 1 − 1/(1 + (ρ/σ)²), whose
  // derivative is (2/σ)·t·(1 + t²)^−2 at t = ρ/σ.
  const double eta = orvek::max_num(step, 1e-8);
  orvek::Matrix grad(n, 2);
  for (std::size_t it = 0; it < n_iter; ++it) {
    // The gradient is rebuilt from zero each iteration and applied only after all pairs are
    // summed, so every pair sees the same configuration.
    std::fill(grad.data().begin(), grad.data().end(), 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double dx = y(i, 0) - y(j, 0);
        const double dy = y(i, 1) - y(j, 1);
        // The 1e-12 floor keeps the later division by rho finite when two map points coincide.
        const double rho = orvek::max_num(norm2d(dx, dy), 1e-12);
        const double t = rho / sigma;
        const double t2p1 = t * t + 1.0;
        // This equals switching(rho, sigma, 2, 2), since k = 2^(2/2) − 1 = 1.
        const double s = positive_normal(rho) ? 1.0 - 1.0 / t2p1 : 0.0;
        const double e = s - target(i, j);
        // g is ∂(e²)/∂rho divided by rho, so g·dx and g·dy form the gradient for point i, and
        // point j takes the opposite.
        const double g = 2.0 * e * ((2.0 / sigma) * t / (t2p1 * t2p1)) / rho;
        grad(i, 0) += g * dx;
        grad(i, 1) += g * dy;
        grad(j, 0) -= g * dx;
        grad(j, 1) -= g * dy;
      }
    for (std::size_t i = 0; i < n; ++i) {
      y(i, 0) -= eta * grad(i, 0);
      y(i, 1) -= eta * grad(i, 1);
    }
    center_rows_2d(y);
  }

  SketchMap2d map;
  map.landmarks = landmarks;
  map.coords = std::move(y);
  map.sigma_high = sigma;
  map.sigma_low = sigma;
  return map;
}

std::array<double, 2> SketchMap2d::project(std::span<const double> x, std::size_t n_iter) const {
  const std::size_t n = landmarks.rows();
  orvek::ensure_eq(x.size(), landmarks.cols(), "projected point does not match the landmark dimension");
  orvek::ensure_index(1, coords.cols());
  // Requires a coordinate row for the last landmark and a second coordinate column.
  orvek::ensure_index(n == 0 ? 0 : n - 1, coords.rows());

  const bool high_ok = valid_sigmoid(sigma_high, a_high, b_high);
  std::vector<double> target(n, 0.0);
  std::size_t nearest = 0;
  double nearest_d = kInf;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = orvek::distance_common(x, landmarks.row(i));
    if (high_ok && positive_normal(d))
      target[i] = switching(d, sigma_high, a_high, b_high);
    // Strict < keeps the first of tied landmarks, and a NaN distance never becomes the nearest.
    if (d < nearest_d) {
      nearest_d = d;
      nearest = i;
    }
  }

  std::array<double, 2> y{coords(nearest, 0), coords(nearest, 1)};
  // The step is fixed at 5% of the low-dimensional scale with no line search, so n_iter alone
  // bounds the work.
  const double h = 0.05 * orvek::max_num(sigma_low, 1e-6);
  const bool low_ok = valid_sigmoid(sigma_low, a_low, b_low);
  const double k = std::pow(2.0, a_low / b_low) - 1.0;
  for (std::size_t it = 0; it < n_iter; ++it) {
    double gx = 0.0, gy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = y[0] - coords(i, 0);
      const double dy = y[1] - coords(i, 1);
      const double rho = orvek::max_num(norm2d(dx, dy), 1e-12);
      const double t = rho / sigma_low;
      const double base = 1.0 + k * std::pow(t, a_low);
      const double s = (low_ok && rho > 0.0 && std::isfinite(rho)) ? 1.0 - std::pow(base, -b_low / a_low) : 0.0;
      const double e = s - target[i];
      // slope is the derivative of 1 − base^(−b/a) with respect to rho:
      // (b·k/σ)·t^(a−1)·base^(−1−b/a).
      const double slope =
          (b_low * k / sigma_low) * std::pow(t, a_low - 1.0) * std::pow(base, -1.0 - b_low / a_low);
      const double c = 2.0 * e * slope / rho;
      gx += dx * c;
      gy += dy * c;
    }
    y[0] -= h * gx;
    y[1] -= h * gy;
  }
  return y;
}

LinearProjector SketchMap2d::linearize_projector(double eps) const {
  const std::size_t n = landmarks.rows();
  const std::size_t d = landmarks.cols();
  LinearProjector lp;
  lp.mu.assign(d, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < d; ++k) lp.mu[k] += landmarks(i, k);
  for (double& v : lp.mu) v /= static_cast<double>(n);

  // base serves only the fallback box used when the coordinates have no finite, nonzero extent.
  const std::array<double, 2> base = project(lp.mu, 20);
  const double h = orvek::max_num(eps, 1e-8);
  lp.projector = orvek::Matrix(d, 2);
  std::vector<double> probe = lp.mu;
  // Each input dimension takes a central difference from two 12-iteration projections. probe is
  // restored afterwards, so every column perturbs one coordinate only.
  for (std::size_t k = 0; k < d; ++k) {
    probe[k] = lp.mu[k] + h;
    const std::array<double, 2> up = project(probe, 12);
    probe[k] = lp.mu[k] - h;
    const std::array<double, 2> down = project(probe, 12);
    probe[k] = lp.mu[k];
    lp.projector(k, 0) = (up[0] - down[0]) / (2.0 * h);
    lp.projector(k, 1) = (up[1] - down[1]) / (2.0 * h);
  }

  for (std::size_t c = 0; c < 2; ++c) {
    double lo = kInf, hi = -kInf;
    for (std::size_t i = 0; i < coords.rows(); ++i) {
      lo = orvek::min_num(lo, coords(i, c));
      hi = orvek::max_num(hi, coords(i, c));
    }
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo >= hi) {
      lp.low[c] = base[c] - 1.0;
      lp.high[c] = base[c] + 1.0;
    } else {
      // Example: coordinates spanning −2 to 3 give a margin of 0.75 and the box [−2.75, 3.75].
      const double margin = 0.15 * orvek::max_num(hi - lo, 0.001);
      lp.low[c] = lo - margin;
      lp.high[c] = hi + margin;
    }
  }
  return lp;
}

}  // namespace tamsel::sketchmap
