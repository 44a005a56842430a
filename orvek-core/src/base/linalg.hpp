// A small row-major matrix and the few dense operations the drivers need. Matrices here are
// small (a few hundred entries), so plain loops in a fixed order keep results bit-reproducible.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "base/check.hpp"

namespace orvek {

class Matrix {
 public:
  Matrix() = default;
  // A rows * cols that overflows is an allocation failure, never a wrapped, short buffer.
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), data_(checked_size(rows, cols), fill) {}
  // Takes `data` as rows * cols entries in row order; panics "matrix shape" otherwise.
  Matrix(std::size_t rows, std::size_t cols, std::vector<double> data);
  static Matrix identity(std::size_t n);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }

  double& operator()(std::size_t i, std::size_t j) { return data_[i * cols_ + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data_[i * cols_ + j]; }
  // Checked access: an index-out-of-range panic instead of a stray read.
  double& at(std::size_t i, std::size_t j);
  double at(std::size_t i, std::size_t j) const;

  std::span<double> row(std::size_t i) { return {data_.data() + i * cols_, cols_}; }
  std::span<const double> row(std::size_t i) const { return {data_.data() + i * cols_, cols_}; }

  std::vector<double>& data() { return data_; }
  const std::vector<double>& data() const { return data_; }

  Matrix transposed() const;

 private:
  static std::size_t checked_size(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > static_cast<std::size_t>(-1) / sizeof(double) / cols) throw std::bad_alloc();
    return rows * cols;
  }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> data_;
};

// y = A x; panics "matrix-vector shape mismatch" when A.cols() != x.size().
std::vector<double> matvec(const Matrix& a, std::span<const double> x);
// C = A B; panics "matrix-matrix shape mismatch" when A.cols() != B.rows().
Matrix matmul(const Matrix& a, const Matrix& b);

// Sum of x_i * y_i in index order; panics "dot shape mismatch" on unequal lengths.
double dot(std::span<const double> x, std::span<const double> y);
// Euclidean norm: sqrt(dot(x, x)).
double norm2(std::span<const double> x);
// y += alpha * x (alpha * x_i rounded, then added); panics "axpy shape mismatch".
void axpy(double alpha, std::span<const double> x, std::span<double> y);

}  // namespace orvek
