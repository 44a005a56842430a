/*
 * Builds and applies the generalised-Langevin thermostat. optimal_sampling_drift scales the fixed
 * table by omega0. The constructor turns drift and covariance into the propagator T with
 * matrix_exp and the noise factor S with ldl_sqrt, and step applies both. step and
 * sample_stationary draw all their normals first, row by row through standard_normals, so the
 * generator's draw order follows the matrix layout.
 */
#include "gle.hpp"

#include <cmath>
#include <string>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace orvek::gle {

namespace {

struct AuxPair {
  double a;  // coupling of the momentum to the pair's first auxiliary momentum
  double d;  // the pair's diagonal friction
  double e;  // the pair's antisymmetric coupling
};

constexpr double kMomentumFriction = 0.664421;
constexpr AuxPair kAuxPairs[6] = {
    {0.833024, 90.290099, 4.008052},    {40.162773, 37.509324, 93.560269},
    {13.008423, 16.82208, 49.838463},   {6.977272, 281.450678, 0.664421},
    {0.552854, 79.29686, 148.046748},   {0.567559, 323.666216, 5.859307},
};

std::string shape_text(const Matrix& m) {
  return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

Matrix scaled(const Matrix& m, double factor) {
  Matrix out = m;
  for (double& v : out.data()) v *= factor;
  return out;
}

// Fills rows x cols standard normals, row by row.
Matrix normals(std::size_t rows, std::size_t cols, Rng& rng) {
  Matrix z(rows, cols);
  standard_normals(rng, z.data());
  return z;
}

}  // namespace

Matrix optimal_sampling_drift(double omega0) {
  ensure(omega0 > 0.0, "omega0 must be positive");
  Matrix a(13, 13);
  a(0, 0) = kMomentumFriction * omega0;
  for (std::size_t k = 1; k <= 6; ++k) {
    const AuxPair& p = kAuxPairs[k - 1];
    // Pair k holds indices i = 2k - 1 and j = 2k, so k = 1..6 fills indices 1..12 and index 0
    // stays the momentum.
    const std::size_t i = 2 * k - 1, j = 2 * k;
    a(0, i) = p.a * omega0;
    a(i, 0) = -p.a * omega0;
    a(i, i) = p.d * omega0;
    a(j, j) = p.d * omega0;
    // The pair block is antisymmetric off its diagonal, as is the momentum coupling (+a in row 0,
    // -a in column 0).
    a(i, j) = -p.e * omega0;
    a(j, i) = p.e * omega0;
  }
  return a;
}

Matrix matrix_exp(const Matrix& m, std::size_t order, std::size_t squarings) {
  ensure_eq(m.rows(), m.cols(), "matrix_exp needs a square matrix");
  const std::size_t n = m.rows();
  std::vector<double> c(order + 1);
  c[0] = 1.0;
  // c[k] = 1/k! by successive division, e.g. c[3] = c[2] / 3 = 1/6.
  for (std::size_t k = 1; k <= order; ++k) c[k] = c[k - 1] / static_cast<double>(k);

  // 2^squarings as an exact power of two; beyond the exponent range it is +inf, as repeated
  // doubling would give.
  const double divisor = squarings > 2000 ? std::ldexp(1.0, 2000)
                                          : std::ldexp(1.0, static_cast<int>(squarings));
  Matrix b = m;
  // Dividing by a power of two changes only exponents, so B is M scaled exactly unless entries
  // underflow.
  for (double& v : b.data()) v /= divisor;

  const Matrix identity = Matrix::identity(n);
  Matrix r = scaled(identity, c[order]);
  for (std::size_t k = order; k-- > 0;) {
    Matrix br = matmul(b, r);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) br(i, j) = br(i, j) + c[k] * identity(i, j);
    r = std::move(br);
  }
  // Squaring s times undoes the scaling, since exp(B)^(2^s) = exp(2^s B) = exp(M).
  for (std::size_t s = 0; s < squarings; ++s) r = matmul(r, r);
  return r;
}

Matrix ldl_sqrt(const Matrix& q) {
  ensure_eq(q.rows(), q.cols(), "ldl_sqrt needs a square matrix");
  const std::size_t n = q.rows();
  Matrix l(n, n);
  std::vector<double> d(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    l(j, j) = 1.0;
    for (std::size_t k = 0; k < j; ++k) {
      // q(j,k) minus the terms from earlier columns equals l(j,k) d[k].
      double v = q(j, k);
      for (std::size_t i = 0; i < k; ++i) v -= (l(j, i) * l(k, i)) * d[i];
      // A zero pivot leaves the entry undivided rather than producing inf or NaN.
      l(j, k) = d[k] == 0.0 ? v : v / d[k];
    }
    // d[j] is what remains of q(j,j) after the earlier columns; e.g. q = [[4, 2], [2, 5]] gives d
    // = {4, 4} and l(1,0) = 0.5.
    double dj = q(j, j);
    for (std::size_t i = 0; i < j; ++i) dj -= (l(j, i) * l(j, i)) * d[i];
    d[j] = dj;
  }
  Matrix r(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double root = d[i] > 0.0 ? std::sqrt(d[i]) : 0.0;
    for (std::size_t j = i; j < n; ++j) r(j, i) = root * l(j, i);
  }
  return r;
}

GleThermostat::GleThermostat(const Matrix& drift, const Matrix& covariance, double dt, double scale) {
  ensure_eq(drift.rows(), drift.cols(), "drift matrix must be square");
  if (covariance.rows() != drift.rows() || covariance.cols() != drift.cols())
    panic(equality_message("covariance must match drift shape", shape_text(covariance),
                           shape_text(drift)));
  const std::size_t n = drift.rows();
  Matrix t = matrix_exp(scaled(drift, -dt), 20, 10);
  // P = T C T^T is the covariance left after one step from covariance C, so C - P is what the
  // noise must add back.
  const Matrix p = matmul(matmul(t, covariance), t.transposed());
  Matrix q(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) q(i, j) = (covariance(i, j) - p(i, j)) * scale;
  // Symmetrising evens out rounding differences between q(i,j) and q(j,i), since ldl_sqrt reads
  // only the lower half.
  Matrix sym(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) sym(i, j) = (q(i, j) + q(j, i)) * 0.5;
  noise_factor_ = ldl_sqrt(sym);
  propagator_ = std::move(t);
  n_aux_ = n - 1;
}

GleThermostat GleThermostat::canonical(const Matrix& drift, double dt, double temperature,
                                       double scale) {
  return GleThermostat(drift, scaled(Matrix::identity(drift.rows()), temperature), dt, scale);
}

Matrix GleThermostat::sample_stationary(const Matrix& covariance, std::size_t m, double scale,
                                        Rng& rng) const {
  const Matrix l = ldl_sqrt(scaled(covariance, scale));
  const Matrix z = normals(n_aux_ + 1, m, rng);
  return matmul(l, z);
}

void GleThermostat::step(Matrix& state, Rng& rng) const {
  const Matrix xi = normals(n_aux_ + 1, state.cols(), rng);
  // Both products read the old state and land in new matrices, so the in-place write below cannot
  // feed back into them.
  const Matrix drift_part = matmul(propagator_, state);
  // S is lower triangular by construction and the normals are finite.
  const Matrix noise_part = matmul_lower(noise_factor_, xi);
  for (std::size_t i = 0; i < state.rows(); ++i)
    for (std::size_t j = 0; j < state.cols(); ++j)
      state(i, j) = drift_part(i, j) + noise_part(i, j);
}

}  // namespace orvek::gle
