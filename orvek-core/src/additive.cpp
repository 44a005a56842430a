#include "additive.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace orvek::additive {

namespace {

constexpr std::size_t kFitSweeps = 12;
constexpr double kMinTemperature = 1e-12;
constexpr double kMaxExponent = 700.0;

// Axis width used by the fit: the plain difference when positive, else 1.
double fit_width(double low, double high) {
  const double w = high - low;
  return w > 0.0 ? w : 1.0;
}

// Scaled coordinate in [-1, 1]; a NaN stays NaN.
double scaled_coordinate(double x, double low, double w) {
  const double t = x - low;
  double u = (t + t) / w - 1.0;
  if (u < -1.0) u = -1.0;
  if (u > 1.0) u = 1.0;
  return u;
}

bool row_is_finite(std::span<const double> row, double value) {
  return std::isfinite(value) && all_finite(row);
}

// One axis's least-squares system, built once before the sweeps.
struct AxisSystem {
  Matrix basis;   // n x p, centred
  Matrix factor;  // p x p, lower triangular Cholesky factor of the ridged Gram matrix
};

// Cholesky factor of g with every pivot floored at `ridge` (a NaN pivot candidate included), so
// the triangular solves never divide by zero.
Matrix floored_cholesky(const Matrix& g, double ridge) {
  const std::size_t p = g.rows();
  Matrix l(p, p);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = g(i, j);
      for (std::size_t m = 0; m < j; ++m) s -= l(i, m) * l(j, m);
      if (j == i)
        l(i, i) = std::sqrt(max_num(s, ridge));
      else
        l(i, j) = s / l(j, j);
    }
  return l;
}

// Solves L L^T c = b: forward substitution, then back substitution; each sum is formed in
// ascending index order and then subtracted.
std::vector<double> cholesky_solve(const Matrix& l, const std::vector<double>& b) {
  const std::size_t p = l.rows();
  std::vector<double> z(p), c(p);
  for (std::size_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (std::size_t m = 0; m < j; ++m) s += l(j, m) * z[m];
    z[j] = (b[j] - s) / l(j, j);
  }
  for (std::size_t j = p; j-- > 0;) {
    double s = 0.0;
    for (std::size_t m = j + 1; m < p; ++m) s += l(m, j) * c[m];
    c[j] = (z[j] - s) / l(j, j);
  }
  return c;
}

// Grid index whose cumulative weight first exceeds t: a halving search over the non-decreasing W
// in the IEEE total order, ending at the insertion point of t (never past the last cell).
std::size_t pick_cell(const std::vector<double>& w, double t) {
  std::size_t base = 0, size = w.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!total_less(t, w[mid])) base = mid;
    size -= half;
  }
  std::size_t idx = base;
  if (total_less(w[base], t)) idx = base + 1;
  return idx < w.size() ? idx : w.size() - 1;
}

}  // namespace

std::vector<double> cheb_basis(double u, std::size_t p) {
  std::vector<double> out(p);
  if (p == 0) return out;
  const double two_u = u + u;
  double prev = 1.0, cur = u;
  out[0] = cur;
  for (std::size_t j = 1; j < p; ++j) {
    const double next = two_u * cur - prev;
    out[j] = next;
    prev = cur;
    cur = next;
  }
  return out;
}

AdditiveSurrogate AdditiveSurrogate::fit(const Matrix& x, std::span<const double> y, Bounds bounds,
                                         std::size_t degree) {
  return fit_backfit(x, y, std::move(bounds), degree, kFitSweeps);
}

AdditiveSurrogate AdditiveSurrogate::fit_backfit(const Matrix& x, std::span<const double> y,
                                                 Bounds bounds, std::size_t degree,
                                                 std::size_t sweeps) {
  ensure(degree != 0, "degree must be at least 1");
  ensure_eq(x.rows(), y.size(), "x rows must match y length");
  ensure_eq(x.cols(), bounds.dims, "x cols must match bounds dims");
  ensure(x.rows() > degree, "need at least degree+1 pilot points");

  const std::size_t d = bounds.dims, p = degree;
  AdditiveSurrogate s;
  s.degree = p;
  s.coefs = Matrix(d, p);
  s.basis_means = Matrix(d, p);

  // A NaN or infinity would spread through the sums into every axis's coefficients, so only the
  // finite rows are fitted.
  std::vector<std::size_t> rows;
  rows.reserve(x.rows());
  for (std::size_t i = 0; i < x.rows(); ++i)
    if (row_is_finite(x.row(i), y[i])) rows.push_back(i);
  const std::size_t n = rows.size();
  s.n_fitted = n;

  double sum_y = 0.0;
  for (std::size_t i : rows) sum_y += y[i];
  s.intercept = n > 0 ? sum_y / static_cast<double>(n) : 0.0;
  if (n <= p) {
    s.bounds = std::move(bounds);
    return s;
  }
  const double nf = static_cast<double>(n);

  std::vector<AxisSystem> axes(d);
  for (std::size_t k = 0; k < d; ++k) {
    const double low = bounds.low[k];
    const double w = fit_width(low, bounds.high[k]);
    Matrix b(n, p);
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> t = cheb_basis(scaled_coordinate(x(rows[i], k), low, w), p);
      for (std::size_t j = 0; j < p; ++j) b(i, j) = t[j];
    }
    for (std::size_t j = 0; j < p; ++j) {
      double col = 0.0;
      for (std::size_t i = 0; i < n; ++i) col += b(i, j);
      const double mean = col / nf;
      s.basis_means(k, j) = mean;
      for (std::size_t i = 0; i < n; ++i) b(i, j) -= mean;
    }
    Matrix g = matmul(b.transposed(), b);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = max_num(largest, g(j, j));
    const double ridge = (largest + 1.0) * 1e-10;
    for (std::size_t j = 0; j < p; ++j) g(j, j) += ridge;
    axes[k].factor = floored_cholesky(g, ridge);
    axes[k].basis = std::move(b);
  }

  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = y[rows[i]] - s.intercept;
  std::vector<std::vector<double>> f(d, std::vector<double>(n, 0.0));
  std::vector<double> total(n, 0.0);
  std::vector<double> q(n);
  const std::size_t n_sweeps = sweeps == 0 ? 1 : sweeps;
  for (std::size_t sweep = 0; d > 0 && sweep < n_sweeps; ++sweep) {
    for (std::size_t k = 0; k < d; ++k) {
      for (std::size_t i = 0; i < n; ++i) q[i] = r[i] - (total[i] - f[k][i]);
      const Matrix& b = axes[k].basis;
      std::vector<double> rhs(p, 0.0);
      for (std::size_t j = 0; j < p; ++j) {
        double acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) acc += b(i, j) * q[i];
        rhs[j] = acc;
      }
      const std::vector<double> c = cholesky_solve(axes[k].factor, rhs);
      const std::vector<double> g = matvec(b, c);
      for (std::size_t i = 0; i < n; ++i) total[i] = (total[i] - f[k][i]) + g[i];
      f[k] = g;
      for (std::size_t j = 0; j < p; ++j) s.coefs(k, j) = c[j];
    }
  }

  // Finite data can still overflow (values near the f64 limit); such a solution is no model.
  bool finite = true;
  for (double c : s.coefs.data()) finite = finite && std::isfinite(c);
  if (finite) {
    s.has_model = true;
  } else {
    s.coefs = Matrix(d, p);
  }
  s.bounds = std::move(bounds);
  return s;
}

Matrix AdditiveSurrogate::sample(std::size_t n, std::size_t grid_m, Rng& rng,
                                 double temperature) const {
  return sample_block(n, 0, n, grid_m, rng, temperature);
}

Matrix AdditiveSurrogate::sample_head(std::size_t n, std::size_t keep, std::size_t grid_m, Rng& rng,
                                      double temperature) const {
  return sample_block(n, 0, keep, grid_m, rng, temperature);
}

Matrix AdditiveSurrogate::sample_block(std::size_t n, std::size_t first, std::size_t count,
                                       std::size_t grid_m, Rng& rng, double temperature) const {
  const std::size_t d = bounds.dims;
  const std::size_t begin = first < n ? first : n;
  const std::size_t end = count < n - begin ? begin + count : n;
  Matrix out(end - begin, d);
  if (d == 0) return out;
  const std::size_t m = grid_m < 2 ? 2 : grid_m;
  const double temp = max_num(temperature, kMinTemperature);
  const double last = static_cast<double>(m - 1);
  const double floor_weight = std::exp(-kMaxExponent);

  // Every point takes the same number of uniforms on an axis (two words each), so the rows
  // outside [begin, end) are skipped in the stream rather than drawn.
  const auto skip = [&](std::size_t rows, std::uint64_t uniforms_per_row) {
    rng.discard(2 * uniforms_per_row * static_cast<std::uint64_t>(rows));
  };
  std::vector<double> energy(m), cumulative(m);
  for (std::size_t k = 0; k < d; ++k) {
    const double lo = bounds.low[k], hi = bounds.high[k];
    const double w = hi - lo;
    auto uniform_axis = [&] {
      skip(begin, 1);
      for (std::size_t i = begin; i < end; ++i) out(i - begin, k) = scale_unit(uniform01(rng), lo, hi, w);
      skip(n - end, 1);
    };
    if (!has_model) {
      uniform_axis();
      continue;
    }

    ensure_index(k, coefs.rows());
    double e_min = std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < m; ++g) {
      const double step = static_cast<double>(g) / last;
      energy[g] = dot(cheb_basis((step + step) - 1.0, degree), coefs.row(k));
      if (std::isfinite(energy[g]) && energy[g] < e_min) e_min = energy[g];
    }
    if (!std::isfinite(e_min)) {
      uniform_axis();
      continue;
    }

    double acc = 0.0;
    for (std::size_t g = 0; g < m; ++g) {
      if (std::isfinite(energy[g])) {
        double z = (energy[g] - e_min) / temp;
        if (z < 0.0) z = 0.0;
        // Floored so that every finite energy keeps some weight even at tiny temperatures.
        const double weight = z > kMaxExponent ? floor_weight : std::exp(-z);
        if (std::isfinite(weight)) acc += weight;
      }
      cumulative[g] = acc;
    }
    if (!(std::isfinite(acc) && acc > 0.0)) {
      uniform_axis();
      continue;
    }

    const double cell = w / last;
    // Between finite bounds whose width overflows, the cell centre and the jitter are placed as
    // one fraction of the box instead.
    const bool overflowed = !std::isfinite(w) && std::isfinite(lo) && std::isfinite(hi);
    skip(begin, 2);
    for (std::size_t i = begin; i < end; ++i) {
      const double target = uniform01(rng) * acc;
      const double jitter = uniform01(rng);
      const double idx = static_cast<double>(pick_cell(cumulative, target));
      const double x = overflowed ? scale_unit((idx + (jitter - 0.5)) / last, lo, hi, w)
                                  : ((jitter - 0.5) * cell) + (((idx / last) * w) + lo);
      out(i - begin, k) = clamp_checked(x, lo, hi);
    }
    skip(n - end, 2);
  }
  return out;
}

double AdditiveSurrogate::predict(std::span<const double> x) const {
  ensure_eq(x.size(), bounds.dims, "point length must match bounds dims");
  if (!has_model) return intercept;
  double value = intercept;
  for (std::size_t k = 0; k < bounds.dims; ++k) {
    const double w = fit_width(bounds.low[k], bounds.high[k]);
    const std::vector<double> t = cheb_basis(scaled_coordinate(x[k], bounds.low[k], w), degree);
    for (std::size_t j = 0; j < degree; ++j) value += coefs(k, j) * (t[j] - basis_means(k, j));
  }
  return value;
}

}  // namespace orvek::additive
