#include "additive.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/check.hpp"
#include "base/cpu.hpp"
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

// The points to fit with their values: a Matrix of `cols` coordinates per row beside the values.
struct MatrixRows {
  const double* data;
  std::size_t rows;
  std::size_t cols;
  std::span<const double> y;
  std::span<const double> row(std::size_t i) const { return {data + i * cols, cols}; }
  double value(std::size_t i) const { return y[i]; }
};

// The same held in a table whose rows are the `cols` coordinates followed by the value.
struct TableRows {
  const RowBlocks& table;
  std::size_t rows;
  std::size_t cols;
  std::span<const double> row(std::size_t i) const { return table[i].first(cols); }
  double value(std::size_t i) const { return table[i][cols]; }
};

// Rows of the basis formed at a time: a block of degree-8 values stays in the first-level cache.
constexpr std::size_t kBlockRows = 128;

// The basis of `count` scaled coordinates, column by column: out[j * count + i] = T_{j+1}(u[i]),
// less mean[j] when `mean` is given, formed by the operations of cheb_basis so that every value is
// the one it gives.
void basis_block(const double* u, std::size_t count, std::size_t p, const double* mean,
                 double* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = u[i];
  if (p > 1)
    for (std::size_t i = 0; i < count; ++i) out[count + i] = (u[i] + u[i]) * u[i] - 1.0;
  for (std::size_t j = 2; j < p; ++j) {
    double* t = out + j * count;
    const double* t1 = t - count;
    const double* t2 = t1 - count;
    for (std::size_t i = 0; i < count; ++i) t[i] = (u[i] + u[i]) * t1[i] - t2[i];
  }
  if (mean == nullptr) return;
  for (std::size_t j = 0; j < p; ++j) {
    double* t = out + j * count;
    for (std::size_t i = 0; i < count; ++i) t[i] -= mean[j];
  }
}

// The sums of one backfitting step over an axis's centred basis B (n x p), taken from its scaled
// coordinates u instead of a stored B. Every sum runs over the rows in ascending order from 0.0
// and every basis value is formed by cheb_basis's operations, so the results are those of the
// stored form to the bit.
//   project: rhs[j] = sum over i of B(i, j) q_i, with q_i = r_i - (total_i - f_i);
//   update:  g_i = sum over j of B(i, j) c_j; then total_i = (total_i - f_i) + g_i and f_i = g_i.
// The degree the callers use (kFitDegree) has kernels whose basis never leaves the registers,
// compiled once per instruction set; any other degree forms the basis a block of rows at a time.

template <std::size_t P>
[[gnu::always_inline]] inline void project_fixed(const double* __restrict u, std::size_t n,
                                                 const double* __restrict mean,
                                                 const double* __restrict r,
                                                 const double* __restrict total,
                                                 const double* __restrict f,
                                                 double* __restrict rhs) {
  double acc[P] = {};
  double prod[P][kBlockRows];
  for (std::size_t b = 0; b < n; b += kBlockRows) {
    const std::size_t m = n - b < kBlockRows ? n - b : kBlockRows;
    for (std::size_t i = 0; i < m; ++i) {
      const double x = u[b + i];
      const double q = r[b + i] - (total[b + i] - f[b + i]);
      const double two = x + x;
      double prev = 1.0, cur = x;
      prod[0][i] = (cur - mean[0]) * q;
      for (std::size_t j = 1; j < P; ++j) {
        const double next = two * cur - prev;
        prod[j][i] = (next - mean[j]) * q;
        prev = cur;
        cur = next;
      }
    }
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < P; ++j) acc[j] += prod[j][i];
  }
  for (std::size_t j = 0; j < P; ++j) rhs[j] = acc[j];
}

template <std::size_t P>
[[gnu::always_inline]] inline void update_fixed(const double* __restrict u, std::size_t n,
                                                const double* __restrict mean,
                                                const double* __restrict c,
                                                double* __restrict total, double* __restrict f) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = u[i];
    const double two = x + x;
    double prev = 1.0, cur = x;
    double g = 0.0;
    g += (cur - mean[0]) * c[0];
    for (std::size_t j = 1; j < P; ++j) {
      const double next = two * cur - prev;
      g += (next - mean[j]) * c[j];
      prev = cur;
      cur = next;
    }
    total[i] = (total[i] - f[i]) + g;
    f[i] = g;
  }
}

// Four doubles as one value, for the kernels below that hold the basis of four rows at a time.
typedef double V4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

// Passed by reference only: a by-value vector of this width would change the calling convention.
[[gnu::always_inline]] inline void load4(const double* p, V4& v) { std::memcpy(&v, p, sizeof v); }

// c[j] holds column j of a 4 x 4 block (its lanes are the rows); row[i] receives row i.
[[gnu::always_inline]] inline void transpose4(const V4* c, V4* row) {
  const V4 t0 = __builtin_shuffle(c[0], c[1], M4{0, 4, 2, 6});
  const V4 t1 = __builtin_shuffle(c[0], c[1], M4{1, 5, 3, 7});
  const V4 t2 = __builtin_shuffle(c[2], c[3], M4{0, 4, 2, 6});
  const V4 t3 = __builtin_shuffle(c[2], c[3], M4{1, 5, 3, 7});
  row[0] = __builtin_shuffle(t0, t2, M4{0, 1, 4, 5});
  row[1] = __builtin_shuffle(t1, t3, M4{0, 1, 4, 5});
  row[2] = __builtin_shuffle(t0, t2, M4{2, 3, 6, 7});
  row[3] = __builtin_shuffle(t1, t3, M4{2, 3, 6, 7});
}

// The degree-8 basis of four rows, lo[i] = B(i, 0..3) and hi[i] = B(i, 4..7), less `mean` when
// given; the lanes are formed by cheb_basis's operations.
[[gnu::always_inline]] inline void basis_rows4(const double* u, const double* mean, V4* lo,
                                               V4* hi) {
  V4 x;
  load4(u, x);
  const V4 two = x + x;
  V4 col[8];
  V4 prev = {1.0, 1.0, 1.0, 1.0}, cur = x;
  col[0] = cur;
  for (std::size_t j = 1; j < 8; ++j) {
    const V4 next = two * cur - prev;
    col[j] = next;
    prev = cur;
    cur = next;
  }
  if (mean != nullptr)
    for (std::size_t j = 0; j < 8; ++j) col[j] -= mean[j];
  transpose4(col, lo);
  transpose4(col + 4, hi);
}

// The same for one row, in the lanes of lo and hi.
[[gnu::always_inline]] inline void basis_row(double x, const double* mean, V4& lo, V4& hi) {
  double t[8];
  const double two = x + x;
  double prev = 1.0, cur = x;
  t[0] = cur;
  for (std::size_t j = 1; j < 8; ++j) {
    const double next = two * cur - prev;
    t[j] = next;
    prev = cur;
    cur = next;
  }
  if (mean != nullptr)
    for (std::size_t j = 0; j < 8; ++j) t[j] -= mean[j];
  load4(t, lo);
  load4(t + 4, hi);
}

// sums[j] = sum over i of T_{j+1}(u_i) for degree 8, the uncentred basis.
[[gnu::always_inline]] inline void column_sums8(const double* u, std::size_t n, double* sums) {
  V4 a_lo = {}, a_hi = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 lo[4], hi[4];
    basis_rows4(u + i, nullptr, lo, hi);
    for (std::size_t k = 0; k < 4; ++k) {
      a_lo += lo[k];
      a_hi += hi[k];
    }
  }
  for (; i < n; ++i) {
    V4 lo, hi;
    basis_row(u[i], nullptr, lo, hi);
    a_lo += lo;
    a_hi += hi;
  }
  std::memcpy(sums, &a_lo, sizeof a_lo);
  std::memcpy(sums + 4, &a_hi, sizeof a_hi);
}

// The lower triangle of the Gram matrix of the centred degree-8 basis into g (8 x 8, row-major):
// lane l of accumulator j is the sum over the rows of B(i, j) B(i, l).
[[gnu::always_inline]] inline void gram8(const double* u, std::size_t n, const double* mean,
                                         double* g) {
  V4 a[12] = {};  // rows 0..3: lanes 0..3; rows 4..7: lanes 0..3 then 4..7
  auto add_row = [&a](const V4& lo, const V4& hi) {
    for (std::size_t j = 0; j < 4; ++j) a[j] += lo[j] * lo;
    for (std::size_t j = 0; j < 4; ++j) {
      a[4 + 2 * j] += hi[j] * lo;
      a[5 + 2 * j] += hi[j] * hi;
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    V4 lo[4], hi[4];
    basis_rows4(u + i, mean, lo, hi);
    for (std::size_t k = 0; k < 4; ++k) add_row(lo[k], hi[k]);
  }
  for (; i < n; ++i) {
    V4 lo, hi;
    basis_row(u[i], mean, lo, hi);
    add_row(lo, hi);
  }
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t l = 0; l <= j; ++l)
      g[j * 8 + l] = j < 4 ? a[j][l] : a[4 + 2 * (j - 4) + l / 4][l % 4];
}

constexpr std::size_t kFitDegree = 8;  // the degree the callers use

using SumsKernel = void (*)(const double*, std::size_t, double*);
using GramKernel = void (*)(const double*, std::size_t, const double*, double*);
using ProjectKernel = void (*)(const double*, std::size_t, const double*, const double*,
                               const double*, const double*, double*);
using UpdateKernel = void (*)(const double*, std::size_t, const double*, const double*, double*,
                              double*);

void project_baseline(const double* u, std::size_t n, const double* mean, const double* r,
                      const double* total, const double* f, double* rhs) {
  project_fixed<kFitDegree>(u, n, mean, r, total, f, rhs);
}
void update_baseline(const double* u, std::size_t n, const double* mean, const double* c,
                     double* total, double* f) {
  update_fixed<kFitDegree>(u, n, mean, c, total, f);
}
#ifdef ORVEK_ISA_CLONES
ORVEK_TARGET_AVX2 void sums_avx2(const double* u, std::size_t n, double* sums) {
  column_sums8(u, n, sums);
}
ORVEK_TARGET_AVX2 void gram_avx2(const double* u, std::size_t n, const double* mean, double* g) {
  gram8(u, n, mean, g);
}
ORVEK_TARGET_AVX2 void project_avx2(const double* u, std::size_t n, const double* mean,
                                    const double* r, const double* total, const double* f,
                                    double* rhs) {
  project_fixed<kFitDegree>(u, n, mean, r, total, f, rhs);
}
ORVEK_TARGET_AVX2 void update_avx2(const double* u, std::size_t n, const double* mean,
                                   const double* c, double* total, double* f) {
  update_fixed<kFitDegree>(u, n, mean, c, total, f);
}
ORVEK_TARGET_AVX512 void sums_avx512(const double* u, std::size_t n, double* sums) {
  column_sums8(u, n, sums);
}
ORVEK_TARGET_AVX512 void gram_avx512(const double* u, std::size_t n, const double* mean,
                                     double* g) {
  gram8(u, n, mean, g);
}
ORVEK_TARGET_AVX512 void project_avx512(const double* u, std::size_t n, const double* mean,
                                        const double* r, const double* total, const double* f,
                                        double* rhs) {
  project_fixed<kFitDegree>(u, n, mean, r, total, f, rhs);
}
ORVEK_TARGET_AVX512 void update_avx512(const double* u, std::size_t n, const double* mean,
                                       const double* c, double* total, double* f) {
  update_fixed<kFitDegree>(u, n, mean, c, total, f);
}
#else
constexpr SumsKernel sums_avx2 = nullptr, sums_avx512 = nullptr;
constexpr GramKernel gram_avx2 = nullptr, gram_avx512 = nullptr;
constexpr ProjectKernel project_avx2 = project_baseline, project_avx512 = project_baseline;
constexpr UpdateKernel update_avx2 = update_baseline, update_avx512 = update_baseline;
#endif

// The version of a kernel for the widest instruction set the processor offers.
template <class K>
K pick(K baseline, K avx2, K avx512) {
  switch (cpu::best_isa()) {
    case cpu::Isa::kAvx512:
      return avx512;
    case cpu::Isa::kAvx2:
      return avx2;
    case cpu::Isa::kBaseline:
      break;
  }
  return baseline;
}

// One axis of the fit: its scaled coordinates u (n of them), its degree p and a scratch block of
// p * kBlockRows values for the degrees without a fixed kernel.
struct AxisSums {
  const double* u;
  std::size_t n;
  std::size_t p;
  std::vector<double>& block;

  // The column sums of the uncentred basis.
  void column_sums(double* sums) const {
    // Without wide vectors the block form is the faster one.
    static const SumsKernel kernel = pick<SumsKernel>(nullptr, sums_avx2, sums_avx512);
    if (p == kFitDegree && kernel != nullptr) return kernel(u, n, sums);
    std::fill(sums, sums + p, 0.0);
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, nullptr, block.data());
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j) sums[j] += block[j * m + i];
    }
  }

  // The Gram matrix of the centred basis into g (p x p, zero on entry): its lower triangle
  // (g(j, l) for l <= j), or every entry.
  void gram(const double* mean, Matrix& g) const {
    static const GramKernel kernel = pick<GramKernel>(nullptr, gram_avx2, gram_avx512);
    if (p == kFitDegree && kernel != nullptr) return kernel(u, n, mean, g.data().data());
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, mean, block.data());
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j)
          for (std::size_t l = 0; l <= j; ++l) g(j, l) += block[j * m + i] * block[l * m + i];
    }
  }

  void project(const double* mean, const double* r, const double* total, const double* f,
               double* rhs) const {
    if (p == kFitDegree) {
      static const ProjectKernel kernel = pick(project_baseline, project_avx2, project_avx512);
      return kernel(u, n, mean, r, total, f, rhs);
    }
    std::fill(rhs, rhs + p, 0.0);
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, mean, block.data());
      for (std::size_t i = 0; i < m; ++i) {
        const double q = r[b + i] - (total[b + i] - f[b + i]);
        for (std::size_t j = 0; j < p; ++j) rhs[j] += block[j * m + i] * q;
      }
    }
  }

  void update(const double* mean, const double* c, double* total, double* f) const {
    if (p == kFitDegree) {
      static const UpdateKernel kernel = pick(update_baseline, update_avx2, update_avx512);
      return kernel(u, n, mean, c, total, f);
    }
    double g[kBlockRows];
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, mean, block.data());
      for (std::size_t i = 0; i < m; ++i) g[i] = 0.0;
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < m; ++i) g[i] += block[j * m + i] * c[j];
      for (std::size_t i = 0; i < m; ++i) {
        total[b + i] = (total[b + i] - f[b + i]) + g[i];
        f[b + i] = g[i];
      }
    }
  }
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

namespace {

// Backfitting (Gauss-Seidel over the axes) on the rows `rows` of x, into s.coefs and
// s.basis_means: per axis the centred basis B (n x p), the ridged Gram matrix B^T B and its floored
// Cholesky factor; then each sweep solves, axis by axis, for the coefficients c that fit B c to the
// residual q = r - (total - f_k) and moves the axis's fit f_k to B c. The basis is formed anew from
// the scaled coordinates wherever it is needed rather than held (n x p values per axis).
template <class Rows>
void backfit(const Rows& x, const std::vector<std::size_t>& rows, AdditiveSurrogate& s,
             std::size_t sweeps) {
  const Bounds& bounds = s.bounds;
  const std::size_t d = bounds.dims, p = s.degree, n = rows.size();
  const double nf = static_cast<double>(n);
  std::vector<double> block(checked_elements(p, kBlockRows));

  // Scaled coordinates, axis by axis: u[k * n + i] for row rows[i]. Read row by row, as stored.
  std::vector<double> u(checked_elements(d, n));
  std::vector<double> w(d);
  for (std::size_t k = 0; k < d; ++k) w[k] = fit_width(bounds.low[k], bounds.high[k]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const double> row = x.row(rows[i]);
    for (std::size_t k = 0; k < d; ++k) u[k * n + i] = scaled_coordinate(row[k], bounds.low[k], w[k]);
  }

  std::vector<Matrix> factors(d);
  for (std::size_t k = 0; k < d; ++k) {
    const AxisSums axis{u.data() + k * n, n, p, block};
    double* mean = &s.basis_means(k, 0);
    axis.column_sums(mean);
    for (std::size_t j = 0; j < p; ++j) mean[j] = mean[j] / nf;
    Matrix g(p, p);
    axis.gram(mean, g);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = max_num(largest, g(j, j));
    const double ridge = (largest + 1.0) * 1e-10;
    for (std::size_t j = 0; j < p; ++j) g(j, j) += ridge;
    factors[k] = floored_cholesky(g, ridge);
  }

  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = x.value(rows[i]) - s.intercept;
  std::vector<double> f(checked_elements(d, n), 0.0);
  std::vector<double> total(n, 0.0);
  std::vector<double> rhs(p);
  const std::size_t n_sweeps = sweeps == 0 ? 1 : sweeps;
  for (std::size_t sweep = 0; d > 0 && sweep < n_sweeps; ++sweep) {
    for (std::size_t k = 0; k < d; ++k) {
      const AxisSums axis{u.data() + k * n, n, p, block};
      const double* mean = &s.basis_means(k, 0);
      double* fk = f.data() + k * n;
      axis.project(mean, r.data(), total.data(), fk, rhs.data());
      const std::vector<double> c = cholesky_solve(factors[k], rhs);
      axis.update(mean, c.data(), total.data(), fk);
      for (std::size_t j = 0; j < p; ++j) s.coefs(k, j) = c[j];
    }
  }
}

// fit_backfit after its shape checks.
template <class Rows>
AdditiveSurrogate fit_rows(const Rows& x, Bounds bounds, std::size_t degree, std::size_t sweeps) {
  ensure(x.rows > degree, "need at least degree+1 pilot points");

  const std::size_t d = bounds.dims, p = degree;
  AdditiveSurrogate s;
  s.degree = p;
  s.coefs = Matrix(d, p);
  s.basis_means = Matrix(d, p);

  // A NaN or infinity would spread through the sums into every axis's coefficients, so only the
  // finite rows are fitted.
  std::vector<std::size_t> rows;
  rows.reserve(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i)
    if (row_is_finite(x.row(i), x.value(i))) rows.push_back(i);
  const std::size_t n = rows.size();
  s.n_fitted = n;

  double sum_y = 0.0;
  for (std::size_t i : rows) sum_y += x.value(i);
  s.intercept = n > 0 ? sum_y / static_cast<double>(n) : 0.0;
  s.bounds = std::move(bounds);
  if (n <= p) return s;

  backfit(x, rows, s, sweeps);

  // Finite data can still overflow (values near the f64 limit); such a solution is no model.
  bool finite = true;
  for (double c : s.coefs.data()) finite = finite && std::isfinite(c);
  if (finite) {
    s.has_model = true;
  } else {
    s.coefs = Matrix(d, p);
  }
  return s;
}

}  // namespace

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
  return fit_rows(MatrixRows{x.data().data(), x.rows(), x.cols(), y}, std::move(bounds), degree,
                  sweeps);
}

AdditiveSurrogate AdditiveSurrogate::fit(const RowBlocks& table, Bounds bounds,
                                         std::size_t degree) {
  ensure(degree != 0, "degree must be at least 1");
  ensure_eq(table.width(), sat_add(bounds.dims, 1), "table rows must hold the point and its value");
  const std::size_t dims = bounds.dims;
  return fit_rows(TableRows{table, table.size(), dims}, std::move(bounds), degree, kFitSweeps);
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
