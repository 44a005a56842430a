// Generalised-Langevin (coloured-noise) thermostat: an exact Ornstein-Uhlenbeck update of an
// extended momentum state (row 0 the momentum, rows 1..n_aux the auxiliary momenta, one column per
// coordinate). For a drift A, covariance C and step dt it precomputes T = exp(-dt A) and a lower
// triangular S with S S^T = scale (C - T C T^T), symmetrised, so that C stays stationary. After the
// coloured-noise thermostats of Ceriotti, Bussi and Parrinello (J. Chem. Theory Comput., 2010); the
// optimal-sampling drift is a fixed 13 x 13 table scaled by a characteristic frequency omega0.
// Formulas follow a fixed order of operations so that runs repeat bit for bit; draws come only from
// the caller's generator.
#pragma once

#include <cstddef>

#include "base/linalg.hpp"
#include "base/rng.hpp"

namespace orvek::gle {

// The 13 x 13 optimal-sampling drift: each of its 37 non-zero entries is the tabulated constant
// times omega0 (one rounded product). Panics "omega0 must be positive" unless omega0 > 0.
Matrix optimal_sampling_drift(double omega0);

// exp(M) by the degree-`order` Taylor polynomial of M / 2^squarings (Horner form, B on the left),
// squared `squarings` times. Panics "matrix_exp needs a square matrix" (an equality assertion).
Matrix matrix_exp(const Matrix& m, std::size_t order, std::size_t squarings);

// Square root of a symmetric matrix through LDL^T without pivoting, reading only the diagonal and
// below: R = L diag(sqrt(max(D, 0))) is lower triangular with R R^T = L diag(max(D, 0)) L^T. A zero
// pivot leaves the entries below it undivided; a negative or NaN pivot gives a zero column.
// Panics "ldl_sqrt needs a square matrix" (an equality assertion).
Matrix ldl_sqrt(const Matrix& q);

class GleThermostat {
 public:
  // T = matrix_exp(-dt A, 20, 10); S = ldl_sqrt(0.5 (Q + Q^T)) with Q = scale (C - (T C) T^T).
  // Equality assertions: "drift matrix must be square" (rows vs. columns of A) and "covariance must
  // match drift shape" (C's shape vs. A's). A covariance increment that is not positive
  // semi-definite is not an error: its non-positive pivots give zero columns of S.
  GleThermostat(const Matrix& drift, const Matrix& covariance, double dt, double scale);

  // The thermostat for C = temperature I (every entry of the identity times temperature).
  static GleThermostat canonical(const Matrix& drift, double dt, double temperature, double scale);

  // An initial extended state, (n_aux + 1) x m: ldl_sqrt(scale C) Z with Z filled row by row with
  // standard normals ((n_aux + 1) m draws, all before the product). Only n_aux of the thermostat is
  // used; the covariance is the caller's. A covariance of another size panics with the
  // matrix-matrix shape mismatch after the draws.
  Matrix sample_stationary(const Matrix& covariance, std::size_t m, double scale, Rng& rng) const;

  // state <- T state + S Xi, both products formed from the state before the update; Xi has the
  // state's shape and is filled row by row with standard normals before any product. A state with
  // another row count than n_aux + 1 panics with the matrix-matrix shape mismatch.
  void step(Matrix& state, Rng& rng) const;

  const Matrix& propagator() const { return propagator_; }
  const Matrix& noise_factor() const { return noise_factor_; }
  std::size_t n_aux() const { return n_aux_; }

 private:
  Matrix propagator_;    // T, n x n
  Matrix noise_factor_;  // S, n x n, lower triangular
  std::size_t n_aux_ = 0;  // n - 1
};

}  // namespace orvek::gle
