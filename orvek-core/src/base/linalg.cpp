#include "base/linalg.hpp"

#include <cmath>
#include <new>

#include "base/cpu.hpp"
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

namespace {

// C (zeroed, n x p) += A (n x m) B (m x p), all row-major; with `lower`, row i of A is read only up
// to column i. Entry (i, j) is 0 + a(i,0) b(0,j) + a(i,1) b(1,j) + ..., added in k order exactly
// as a dot product per entry would; running k outside j makes the inner loop a contiguous,
// independent update of row i that the compiler vectorises.
[[gnu::always_inline]] inline void matmul_rows(const double* pa, const double* pb, double* pc,
                                               std::size_t n, std::size_t m, std::size_t p,
                                               bool lower) {
  for (std::size_t i = 0; i < n; ++i) {
    double* __restrict ci = pc + i * p;
    const std::size_t k_end = lower && i + 1 < m ? i + 1 : m;
    for (std::size_t k = 0; k < k_end; ++k) {
      const double aik = pa[i * m + k];
      const double* __restrict bk = pb + k * p;
      for (std::size_t j = 0; j < p; ++j) ci[j] += aik * bk[j];
    }
  }
}

using MatmulKernel = void (*)(const double*, const double*, double*, std::size_t, std::size_t,
                              std::size_t, bool);

void matmul_baseline(const double* pa, const double* pb, double* pc, std::size_t n, std::size_t m,
                     std::size_t p, bool lower) {
  matmul_rows(pa, pb, pc, n, m, p, lower);
}

#ifdef ORVEK_ISA_CLONES
ORVEK_TARGET_AVX2 void matmul_avx2(const double* pa, const double* pb, double* pc, std::size_t n,
                                   std::size_t m, std::size_t p, bool lower) {
  matmul_rows(pa, pb, pc, n, m, p, lower);
}

ORVEK_TARGET_AVX512 void matmul_avx512(const double* pa, const double* pb, double* pc,
                                       std::size_t n, std::size_t m, std::size_t p, bool lower) {
  matmul_rows(pa, pb, pc, n, m, p, lower);
}
#endif

MatmulKernel matmul_kernel(cpu::Isa isa) {
#ifdef ORVEK_ISA_CLONES
  switch (isa) {
    case cpu::Isa::kAvx512:
      return matmul_avx512;
    case cpu::Isa::kAvx2:
      return matmul_avx2;
    case cpu::Isa::kBaseline:
      break;
  }
#else
  (void)isa;
#endif
  return matmul_baseline;
}

Matrix product(MatmulKernel kernel, const Matrix& a, const Matrix& b, bool lower) {
  ensure_eq(a.cols(), b.rows(), "matrix-matrix shape mismatch");
  Matrix c(a.rows(), b.cols(), 0.0);
  kernel(a.data().data(), b.data().data(), c.data().data(), a.rows(), a.cols(), b.cols(), lower);
  return c;
}

Matrix product(const Matrix& a, const Matrix& b, bool lower) {
  static const MatmulKernel kernel = matmul_kernel(cpu::best_isa());
  return product(kernel, a, b, lower);
}

}  // namespace

Matrix matmul(const Matrix& a, const Matrix& b) { return product(a, b, false); }

Matrix matmul_lower(const Matrix& l, const Matrix& b) { return product(l, b, true); }

namespace detail {

Matrix matmul_with(cpu::Isa isa, const Matrix& a, const Matrix& b, bool lower) {
  ensure(cpu::supports(isa), "instruction set not supported on this machine");
  return product(matmul_kernel(isa), a, b, lower);
}

}  // namespace detail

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
