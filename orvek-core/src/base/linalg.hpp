// A small row-major matrix and the few dense operations the drivers need. Every entry of a result
// is formed in a fixed order of operations, so results are bit-reproducible; the matrix products
// use wider vectors where the processor has them, with the same operations in the same order.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/cpu.hpp"

namespace orvek {

// rows * cols as a count of f64 elements. A product that overflows or exceeds what a
// std::vector<double> can hold throws std::bad_alloc, so an oversized request from user input
// ends the call as an allocation failure instead of wrapping into a short buffer.
std::size_t checked_elements(std::size_t rows, std::size_t cols);

class Matrix {
 public:
  Matrix() = default;
  // A rows * cols that overflows is an allocation failure, never a wrapped, short buffer.
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), data_(checked_elements(rows, cols), fill) {}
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
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> data_;
};

// y = A x; panics "matrix-vector shape mismatch" when A.cols() != x.size().
std::vector<double> matvec(const Matrix& a, std::span<const double> x);
// C = A B; panics "matrix-matrix shape mismatch" when A.cols() != B.rows().
Matrix matmul(const Matrix& a, const Matrix& b);
// C = L B reading only the lower triangle of L (row i up to column i); the same panic. Equal to
// matmul(L, B) bit for bit when L's other entries are zeros and B is finite: each entry's sum
// starts at +0 and never becomes -0, so the zero products it skips would leave it unchanged.
Matrix matmul_lower(const Matrix& l, const Matrix& b);

namespace detail {
// matmul (lower false) or matmul_lower (true) through the kernel compiled for `isa`, as the tests
// need to reach every version. Panics "instruction set not supported on this machine" when `isa`
// is not supported.
Matrix matmul_with(cpu::Isa isa, const Matrix& a, const Matrix& b, bool lower);
}  // namespace detail

// Sum of x_i * y_i in index order; panics "dot shape mismatch" on unequal lengths.
double dot(std::span<const double> x, std::span<const double> y);
// Euclidean norm: sqrt(dot(x, x)).
double norm2(std::span<const double> x);
// y += alpha * x (alpha * x_i rounded, then added); panics "axpy shape mismatch".
void axpy(double alpha, std::span<const double> x, std::span<double> y);

// Sum of (x_i - y_i)^2 in index order over the length x and y have in common (the longer one's
// surplus is ignored); 0 when either is empty, NaN when a compared entry is NaN.
double squared_distance_common(std::span<const double> x, std::span<const double> y);
// Its square root: the Euclidean distance over the common length.
double distance_common(std::span<const double> x, std::span<const double> y);

}  // namespace orvek
