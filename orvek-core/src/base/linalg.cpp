#include "base/linalg.hpp"

#include <cmath>
#include <new>

#include "base/numeric.hpp"

namespace orvek {

std::size_t checked_elements(std::size_t rows, std::size_t cols) {
  // An overflowing product saturates to the maximum, which no vector can hold.
  const std::size_t n = sat_mul(rows, cols);
  if (n > std::vector<double>().max_size()) throw std::bad_alloc();
  return n;
}

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<double> data)
    : rows_(rows), cols_(cols), data_(std::move(data)) {
  // Saturated, so a wrapped product can never match a short buffer.
  ensure_eq(data_.size(), sat_mul(rows, cols), "matrix shape");
}

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

double& Matrix::at(std::size_t i, std::size_t j) {
  ensure_index(i, rows_);
  ensure_index(j, cols_);
  return (*this)(i, j);
}

double Matrix::at(std::size_t i, std::size_t j) const {
  ensure_index(i, rows_);
  ensure_index(j, cols_);
  return (*this)(i, j);
}

Matrix Matrix::transposed() const {
  Matrix t(cols_, rows_);
  for (std::size_t i = 0; i < rows_; ++i)
    for (std::size_t j = 0; j < cols_; ++j) t(j, i) = (*this)(i, j);
  return t;
}

std::vector<double> matvec(const Matrix& a, std::span<const double> x) {
  ensure_eq(a.cols(), x.size(), "matrix-vector shape mismatch");
  std::vector<double> y(a.rows(), 0.0);
  for (std::size_t i = 0; i < a.rows(); ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.cols(); ++j) s += a(i, j) * x[j];
    y[i] = s;
  }
  return y;
}

Matrix matmul(const Matrix& a, const Matrix& b) {
  ensure_eq(a.cols(), b.rows(), "matrix-matrix shape mismatch");
  Matrix c(a.rows(), b.cols());
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < b.cols(); ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < a.cols(); ++k) s += a(i, k) * b(k, j);
      c(i, j) = s;
    }
  return c;
}

double dot(std::span<const double> x, std::span<const double> y) {
  ensure_eq(x.size(), y.size(), "dot shape mismatch");
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

double norm2(std::span<const double> x) { return std::sqrt(dot(x, x)); }

void axpy(double alpha, std::span<const double> x, std::span<double> y) {
  ensure_eq(x.size(), y.size(), "axpy shape mismatch");
  for (std::size_t i = 0; i < x.size(); ++i) y[i] += alpha * x[i];
}

double clamp_checked(double x, double lo, double hi) {
  ensure(lo <= hi, "clamp with crossed or NaN limits");
  return min_num(max_num(x, lo), hi);
}

double squared_distance_common(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size() < y.size() ? x.size() : y.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = x[i] - y[i];
    sum += d * d;
  }
  return sum;
}

double distance_common(std::span<const double> x, std::span<const double> y) {
  return std::sqrt(squared_distance_common(x, y));
}

}  // namespace orvek
