#include "additive.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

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
[[gnu::always_inline]] inline double scaled_coordinate(double x, double low, double w) {
  const double t = x - low;
  double u = (t + t) / w - 1.0;
  if (u < -1.0) u = -1.0;
  if (u > 1.0) u = 1.0;
  return u;
}

// Rows of the basis formed at a time: a block of degree-8 values stays in the first-level cache.
constexpr std::size_t kBlockRows = 128;

// The points to fit with their values: a Matrix of `cols` coordinates per row beside the values.
struct MatrixRows {
  const double* data;
  std::size_t rows;
  std::size_t cols;
  std::span<const double> y;

  bool all_rows_finite() const {
    return all_finite(std::span<const double>(data, rows * cols)) && all_finite(y.first(rows));
  }
  bool row_is_finite(std::size_t i) const {
    return std::isfinite(y[i]) && all_finite(std::span<const double>(data + i * cols, cols));
  }

  // Calls fn(xs, first, m) over the fitted rows 0 .. n - 1 in order (rows index[0 .. n) or,
  // without an index, rows 0 .. n - 1), xs holding coordinate k (k = cols: the value) of fitted
  // rows first .. first + m - 1 one after another.
  template <class Fn>
  void runs(std::size_t k, const std::size_t* index, std::size_t n, Fn&& fn) const {
    double buf[kBlockRows];
    for (std::size_t first = 0; first < n; first += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - first);
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = index != nullptr ? index[first + i] : first + i;
        buf[i] = k == cols ? y[r] : data[r * cols + k];
      }
      fn(static_cast<const double*>(buf), first, m);
    }
  }
};

// The same held in a table whose rows are the `cols` coordinates followed by the value, read in
// place: without an index a column's runs are the table's own blocks, consecutive memory (the
// rows still in the table's tile come as one more short run).
struct TableRows {
  const ColumnBlocks& table;
  std::size_t rows;
  std::size_t cols;

  bool all_rows_finite() const {
    for (std::size_t c = 0; c <= cols; ++c) {
      bool finite = true;
      runs(c, nullptr, rows, [&finite](const double* xs, std::size_t, std::size_t m) {
        finite = finite && all_finite(std::span<const double>(xs, m));
      });
      if (!finite) return false;
    }
    return true;
  }
  bool row_is_finite(std::size_t i) const {
    for (std::size_t c = 0; c <= cols; ++c)
      if (!std::isfinite(table.at(i, c))) return false;
    return true;
  }

  // As MatrixRows::runs.
  template <class Fn>
  void runs(std::size_t k, const std::size_t* index, std::size_t n, Fn&& fn) const {
    if (index != nullptr) {
      double buf[kBlockRows];
      for (std::size_t first = 0; first < n; first += kBlockRows) {
        const std::size_t m = std::min(kBlockRows, n - first);
        for (std::size_t i = 0; i < m; ++i) buf[i] = table.at(index[first + i], k);
        fn(static_cast<const double*>(buf), first, m);
      }
      return;
    }
    double spill[ColumnBlocks::kMaxTileRows];
    table.for_each_run(n, [&](std::size_t first, std::size_t m) {
      fn(table.column_run(k, first, m, spill), first, m);
    });
  }
};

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

// One axis's raw coordinates x (n of them) with the scaling of its axis: the kernels below form
// the scaled coordinates a block at a time as they go, so nothing of n values is held for them.
// With `scaled`, x already holds the scaled coordinates (a held fit forms them once).
struct AxisRun {
  const double* x;
  std::size_t n;
  double low;
  double w;
  bool scaled = false;

  // Calls body(u, b, m) for the blocks of at most kBlockRows rows, u holding the scaled
  // coordinates of rows b .. b + m - 1.
  template <class Body>
  [[gnu::always_inline]] inline void blocks(Body&& body) const {
    double u[kBlockRows];
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = n - b < kBlockRows ? n - b : kBlockRows;
      if (scaled) {
        body(x + b, b, m);
        continue;
      }
      for (std::size_t i = 0; i < m; ++i) u[i] = scaled_coordinate(x[b + i], low, w);
      body(static_cast<const double*>(u), b, m);
    }
  }
};

// The sweeps of backfitting over an axis's centred basis B (n x p), taken from its raw
// coordinates instead of a stored B, and with the axis's current fit f = B c_old formed again
// from the coefficients of its previous sweep instead of being held (n values per axis). Every
// sum runs over the rows in ascending order from 0.0 and every basis value is formed by
// cheb_basis's operations, so the results are those of the stored form to the bit; the caller
// may hand the rows over in runs and carry the accumulators from run to run.
//   project(k): with c_old (from the second sweep on) f_i = sum over j of B_k(i, j) c_old_j and
//               total_i becomes total_i - f_i (without c_old, f_i = 0 and total_i stays); then
//               rhs[j] += B_k(i, j) q_i with q_i = r_i - total_i;
//   update(k):  g_i = sum over j of B_k(i, j) c_j, and total_i becomes total_i + g_i.
// Between the two, total_i holds the fit of every other axis. Each pass over the rows makes the
// update of the axis solved last and the projection of the next, row by row: the update's scaled
// coordinates come from `u_held`, where the pass leaves the next axis's for its own update.
// The degree the callers use (kFitDegree) has kernels whose basis never leaves the registers,
// compiled once per instruction set; any other degree forms the basis a block of rows at a time.

// The axis whose update is due in a pass: its means and its new coefficients.
struct Pending {
  const double* mean;
  const double* c;
};

// sum over j of (T_{j+1}(x) - mean[j]) c[j], from 0.0 in ascending j, the basis by cheb_basis's
// operations: one row's fit on an axis.
template <std::size_t P>
[[gnu::always_inline]] inline double basis_dot(double x, const double* __restrict mean,
                                               const double* __restrict c) {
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
  return g;
}

template <std::size_t P, bool kUpdate, bool kHasOld>
[[gnu::always_inline]] inline void sweep_block(const double* __restrict x, std::size_t m,
                                               double low, double w, double* __restrict u_held,
                                               const double* __restrict mean_prev,
                                               const double* __restrict c_prev,
                                               const double* __restrict mean,
                                               const double* __restrict c_old,
                                               const double* __restrict r,
                                               double* __restrict total,
                                               double* __restrict acc) {
  double prod[P][kBlockRows];
  for (std::size_t i = 0; i < m; ++i) {
    double rest = total[i];
    if constexpr (kUpdate) rest = rest + basis_dot<P>(u_held[i], mean_prev, c_prev);
    const double xu = scaled_coordinate(x[i], low, w);
    u_held[i] = xu;
    const double two = xu + xu;
    double t[P];
    double prev = 1.0, cur = xu;
    t[0] = cur - mean[0];
    for (std::size_t j = 1; j < P; ++j) {
      const double next = two * cur - prev;
      t[j] = next - mean[j];
      prev = cur;
      cur = next;
    }
    if constexpr (kHasOld) {
      double f = 0.0;
      for (std::size_t j = 0; j < P; ++j) f += t[j] * c_old[j];
      rest = rest - f;
    }
    total[i] = rest;
    const double q = r[i] - rest;
    for (std::size_t j = 0; j < P; ++j) prod[j][i] = t[j] * q;
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < P; ++j) acc[j] += prod[j][i];
}

// One pass over a run of n rows: update(prev) when `prev` is given, then project(k) from the
// axis's raw coordinates x, adding to rhs; u_held, r and total hold the run's rows.
struct SweepRun {
  const double* x;
  std::size_t n;
  double low;
  double w;
  double* u_held;
  const double* r;
  double* total;
};

template <std::size_t P>
[[gnu::always_inline]] inline void sweep_fixed(const SweepRun& s, const Pending* prev,
                                               const double* mean, const double* c_old,
                                               double* rhs) {
  double acc[P];
  for (std::size_t j = 0; j < P; ++j) acc[j] = rhs[j];
  const double* mp = prev != nullptr ? prev->mean : nullptr;
  const double* cp = prev != nullptr ? prev->c : nullptr;
  for (std::size_t b = 0; b < s.n; b += kBlockRows) {
    const std::size_t m = s.n - b < kBlockRows ? s.n - b : kBlockRows;
    const double* x = s.x + b;
    double* u = s.u_held + b;
    const double* r = s.r + b;
    double* total = s.total + b;
    if (prev != nullptr && c_old != nullptr)
      sweep_block<P, true, true>(x, m, s.low, s.w, u, mp, cp, mean, c_old, r, total, acc);
    else if (prev != nullptr)
      sweep_block<P, true, false>(x, m, s.low, s.w, u, mp, cp, mean, c_old, r, total, acc);
    else if (c_old != nullptr)
      sweep_block<P, false, true>(x, m, s.low, s.w, u, mp, cp, mean, c_old, r, total, acc);
    else
      sweep_block<P, false, false>(x, m, s.low, s.w, u, mp, cp, mean, c_old, r, total, acc);
  }
  for (std::size_t j = 0; j < P; ++j) rhs[j] = acc[j];
}

// update over n rows whose scaled coordinates are u.
template <std::size_t P>
[[gnu::always_inline]] inline void update_fixed(const double* __restrict u, std::size_t n,
                                                const double* __restrict mean,
                                                const double* __restrict c,
                                                double* __restrict total) {
  for (std::size_t i = 0; i < n; ++i) total[i] = total[i] + basis_dot<P>(u[i], mean, c);
}

// The same sums with the scaled coordinates u and the fits f of every axis held (d n values
// each), for fits small enough that holding them costs little: the basis is formed once a pass
// and f is read rather than formed again.
//   project: rhs[j] = sum over i of B(i, j) q_i, with q_i = r_i - (total_i - f_i);
//   update:  g_i = sum over j of B(i, j) c_j; then total_i = (total_i - f_i) + g_i and f_i = g_i.
// The values are those of the passes above to the bit: (total_i - f_i) is the total they leave
// between project and update, and f_i the g of the axis's previous update.

template <std::size_t P>
[[gnu::always_inline]] inline void project_held(const double* __restrict u, std::size_t n,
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
[[gnu::always_inline]] inline void update_held(const double* __restrict u, std::size_t n,
                                               const double* __restrict mean,
                                               const double* __restrict c,
                                               double* __restrict total, double* __restrict f) {
  for (std::size_t i = 0; i < n; ++i) {
    const double g = basis_dot<P>(u[i], mean, c);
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

// sums[j] += sum over i of T_{j+1}(u_i) for degree 8, the uncentred basis; each lane adds its
// rows in order, so sums carried from run to run give the sums over all rows.
[[gnu::always_inline]] inline void column_sums8(const AxisRun& a, double* sums) {
  V4 a_lo, a_hi;
  load4(sums, a_lo);
  load4(sums + 4, a_hi);
  a.blocks([&](const double* u, std::size_t, std::size_t m) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      V4 lo[4], hi[4];
      basis_rows4(u + i, nullptr, lo, hi);
      for (std::size_t k = 0; k < 4; ++k) {
        a_lo += lo[k];
        a_hi += hi[k];
      }
    }
    for (; i < m; ++i) {
      V4 lo, hi;
      basis_row(u[i], nullptr, lo, hi);
      a_lo += lo;
      a_hi += hi;
    }
  });
  std::memcpy(sums, &a_lo, sizeof a_lo);
  std::memcpy(sums + 4, &a_hi, sizeof a_hi);
}

// The Gram matrix of the centred degree-8 basis, accumulated into `acc`, twelve vectors of four
// carried from run to run (zero before the first): lane l of vector j (j < 4) is the sum of
// B(i, j) B(i, l); vectors 4 + 2 j' and 5 + 2 j' hold row 4 + j' against columns 0..3 and 4..7.
[[gnu::always_inline]] inline void gram8(const AxisRun& ax, const double* mean, double* acc) {
  V4 a[12];
  for (std::size_t j = 0; j < 12; ++j) load4(acc + 4 * j, a[j]);
  auto add_row = [&a](const V4& lo, const V4& hi) {
    for (std::size_t j = 0; j < 4; ++j) a[j] += lo[j] * lo;
    for (std::size_t j = 0; j < 4; ++j) {
      a[4 + 2 * j] += hi[j] * lo;
      a[5 + 2 * j] += hi[j] * hi;
    }
  };
  ax.blocks([&](const double* u, std::size_t, std::size_t m) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      V4 lo[4], hi[4];
      basis_rows4(u + i, mean, lo, hi);
      for (std::size_t k = 0; k < 4; ++k) add_row(lo[k], hi[k]);
    }
    for (; i < m; ++i) {
      V4 lo, hi;
      basis_row(u[i], mean, lo, hi);
      add_row(lo, hi);
    }
  });
  std::memcpy(acc, a, sizeof a);
}

constexpr std::size_t kFitDegree = 8;  // the degree the callers use
constexpr std::size_t kGramAccumulators = 48;  // gram8's twelve vectors of four

// The lower triangle of the Gram matrix (8 x 8, row-major) from gram8's accumulators.
void gram8_lower(const double* acc, double* g) {
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t l = 0; l <= j; ++l)
      g[j * 8 + l] = j < 4 ? acc[4 * j + l] : acc[4 * (4 + 2 * (j - 4) + l / 4) + l % 4];
}

using SumsKernel = void (*)(const AxisRun&, double*);
using GramKernel = void (*)(const AxisRun&, const double*, double*);
using SweepKernel = void (*)(const SweepRun&, const Pending*, const double*, const double*,
                             double*);
using UpdateKernel = void (*)(const double*, std::size_t, const double*, const double*, double*);
using ProjectHeldKernel = void (*)(const double*, std::size_t, const double*, const double*,
                                   const double*, const double*, double*);
using UpdateHeldKernel = void (*)(const double*, std::size_t, const double*, const double*, double*,
                                  double*);

void sweep_baseline(const SweepRun& s, const Pending* prev, const double* mean,
                    const double* c_old, double* rhs) {
  sweep_fixed<kFitDegree>(s, prev, mean, c_old, rhs);
}
void update_baseline(const double* u, std::size_t n, const double* mean, const double* c,
                     double* total) {
  update_fixed<kFitDegree>(u, n, mean, c, total);
}
void project_held_baseline(const double* u, std::size_t n, const double* mean, const double* r,
                           const double* total, const double* f, double* rhs) {
  project_held<kFitDegree>(u, n, mean, r, total, f, rhs);
}
void update_held_baseline(const double* u, std::size_t n, const double* mean, const double* c,
                          double* total, double* f) {
  update_held<kFitDegree>(u, n, mean, c, total, f);
}
#ifdef ORVEK_ISA_CLONES
ORVEK_TARGET_AVX2 void sums_avx2(const AxisRun& a, double* sums) { column_sums8(a, sums); }
ORVEK_TARGET_AVX2 void gram_avx2(const AxisRun& a, const double* mean, double* acc) {
  gram8(a, mean, acc);
}
ORVEK_TARGET_AVX2 void sweep_avx2(const SweepRun& s, const Pending* prev, const double* mean,
                                  const double* c_old, double* rhs) {
  sweep_fixed<kFitDegree>(s, prev, mean, c_old, rhs);
}
ORVEK_TARGET_AVX2 void update_avx2(const double* u, std::size_t n, const double* mean,
                                   const double* c, double* total) {
  update_fixed<kFitDegree>(u, n, mean, c, total);
}
ORVEK_TARGET_AVX2 void project_held_avx2(const double* u, std::size_t n, const double* mean,
                                         const double* r, const double* total, const double* f,
                                         double* rhs) {
  project_held<kFitDegree>(u, n, mean, r, total, f, rhs);
}
ORVEK_TARGET_AVX2 void update_held_avx2(const double* u, std::size_t n, const double* mean,
                                        const double* c, double* total, double* f) {
  update_held<kFitDegree>(u, n, mean, c, total, f);
}
ORVEK_TARGET_AVX512 void sums_avx512(const AxisRun& a, double* sums) { column_sums8(a, sums); }
ORVEK_TARGET_AVX512 void gram_avx512(const AxisRun& a, const double* mean, double* acc) {
  gram8(a, mean, acc);
}
ORVEK_TARGET_AVX512 void sweep_avx512(const SweepRun& s, const Pending* prev, const double* mean,
                                      const double* c_old, double* rhs) {
  sweep_fixed<kFitDegree>(s, prev, mean, c_old, rhs);
}
ORVEK_TARGET_AVX512 void update_avx512(const double* u, std::size_t n, const double* mean,
                                       const double* c, double* total) {
  update_fixed<kFitDegree>(u, n, mean, c, total);
}
ORVEK_TARGET_AVX512 void project_held_avx512(const double* u, std::size_t n, const double* mean,
                                             const double* r, const double* total, const double* f, double* rhs) {
  project_held<kFitDegree>(u, n, mean, r, total, f, rhs);
}
ORVEK_TARGET_AVX512 void update_held_avx512(const double* u, std::size_t n, const double* mean,
                                            const double* c, double* total, double* f) {
  update_held<kFitDegree>(u, n, mean, c, total, f);
}
#else
constexpr SumsKernel sums_avx2 = nullptr, sums_avx512 = nullptr;
constexpr GramKernel gram_avx2 = nullptr, gram_avx512 = nullptr;
constexpr SweepKernel sweep_avx2 = sweep_baseline, sweep_avx512 = sweep_baseline;
constexpr UpdateKernel update_avx2 = update_baseline, update_avx512 = update_baseline;
constexpr ProjectHeldKernel project_held_avx2 = project_held_baseline,
                            project_held_avx512 = project_held_baseline;
constexpr UpdateHeldKernel update_held_avx2 = update_held_baseline,
                           update_held_avx512 = update_held_baseline;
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

// The backfitting sums of one axis of degree p over a run of its rows; every call adds to
// accumulators that the caller carries from run to run. `scratch` holds p * kBlockRows values for
// the degrees without a fixed kernel.
struct AxisSums {
  AxisRun run;
  std::size_t p;
  std::vector<double>& scratch;

  // The column sums of the uncentred basis, added to sums[0..p).
  void column_sums(double* sums) const {
    // Without wide vectors the block form is the faster one.
    static const SumsKernel kernel = pick<SumsKernel>(nullptr, sums_avx2, sums_avx512);
    if (p == kFitDegree && kernel != nullptr) return kernel(run, sums);
    run.blocks([&](const double* u, std::size_t, std::size_t m) {
      basis_block(u, m, p, nullptr, scratch.data());
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j) sums[j] += scratch[j * m + i];
    });
  }

  // The Gram matrix of the centred basis: with the fixed kernel of degree p (fixed_gram, none
  // without wide vectors), into its kGramAccumulators accumulators `acc`; otherwise into the
  // lower triangle of g (g(j, l) for l <= j).
  static GramKernel fixed_gram(std::size_t p) {
    static const GramKernel kernel = pick<GramKernel>(nullptr, gram_avx2, gram_avx512);
    return p == kFitDegree ? kernel : nullptr;
  }
  void gram(const double* mean, double* acc, Matrix& g) const {
    if (const GramKernel kernel = fixed_gram(p)) return kernel(run, mean, acc);
    run.blocks([&](const double* u, std::size_t, std::size_t m) {
      basis_block(u, m, p, mean, scratch.data());
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j)
          for (std::size_t l = 0; l <= j; ++l) g(j, l) += scratch[j * m + i] * scratch[l * m + i];
    });
  }
};

// The passes of the sweeps for degree p; `scratch` holds p * kBlockRows values for the degrees
// without a fixed kernel.
struct Sweeps {
  std::size_t p;
  std::vector<double>& scratch;

  // update(prev) when given, then project(k) with its means and c_old (null in the first sweep),
  // over the run `s`, adding to rhs[0..p).
  void pass(const SweepRun& s, const Pending* prev, const double* mean, const double* c_old,
            double* rhs) const {
    if (p == kFitDegree) {
      static const SweepKernel kernel = pick(sweep_baseline, sweep_avx2, sweep_avx512);
      return kernel(s, prev, mean, c_old, rhs);
    }
    double* basis = scratch.data();
    for (std::size_t b = 0; b < s.n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, s.n - b);
      double* u = s.u_held + b;
      double* total = s.total + b;
      // The block's update before its coordinates make way for the next axis's.
      if (prev != nullptr) update(u, m, *prev, total);
      for (std::size_t i = 0; i < m; ++i) u[i] = scaled_coordinate(s.x[b + i], s.low, s.w);
      basis_block(u, m, p, mean, basis);
      for (std::size_t i = 0; i < m; ++i) {
        double rest = total[i];
        if (c_old != nullptr) {
          double f = 0.0;
          for (std::size_t j = 0; j < p; ++j) f += basis[j * m + i] * c_old[j];
          rest = rest - f;
          total[i] = rest;
        }
        const double q = s.r[b + i] - rest;
        for (std::size_t j = 0; j < p; ++j) rhs[j] += basis[j * m + i] * q;
      }
    }
  }

  // project and update with everything held, over an axis's n scaled coordinates u and fits f.
  void project_held(const double* u, std::size_t n, const double* mean, const double* r,
                    const double* total, const double* f, double* rhs) const {
    if (p == kFitDegree) {
      static const ProjectHeldKernel kernel =
          pick(project_held_baseline, project_held_avx2, project_held_avx512);
      return kernel(u, n, mean, r, total, f, rhs);
    }
    std::fill(rhs, rhs + p, 0.0);
    double* basis = scratch.data();
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, mean, basis);
      for (std::size_t i = 0; i < m; ++i) {
        const double q = r[b + i] - (total[b + i] - f[b + i]);
        for (std::size_t j = 0; j < p; ++j) rhs[j] += basis[j * m + i] * q;
      }
    }
  }
  void update_held(const double* u, std::size_t n, const double* mean, const double* c,
                   double* total, double* f) const {
    if (p == kFitDegree) {
      static const UpdateHeldKernel kernel =
          pick(update_held_baseline, update_held_avx2, update_held_avx512);
      return kernel(u, n, mean, c, total, f);
    }
    double* basis = scratch.data();
    double g[kBlockRows];
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, mean, basis);
      for (std::size_t i = 0; i < m; ++i) g[i] = 0.0;
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < m; ++i) g[i] += basis[j * m + i] * c[j];
      for (std::size_t i = 0; i < m; ++i) {
        total[b + i] = (total[b + i] - f[b + i]) + g[i];
        f[b + i] = g[i];
      }
    }
  }

  // update(axis) over n rows whose scaled coordinates are u.
  void update(const double* u, std::size_t n, const Pending& axis, double* total) const {
    if (p == kFitDegree) {
      static const UpdateKernel kernel = pick(update_baseline, update_avx2, update_avx512);
      return kernel(u, n, axis.mean, axis.c, total);
    }
    double* basis = scratch.data();
    for (std::size_t b = 0; b < n; b += kBlockRows) {
      const std::size_t m = std::min(kBlockRows, n - b);
      basis_block(u + b, m, p, axis.mean, basis);
      for (std::size_t i = 0; i < m; ++i) {
        double g = 0.0;
        for (std::size_t j = 0; j < p; ++j) g += basis[j * m + i] * axis.c[j];
        total[b + i] = total[b + i] + g;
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

std::uint64_t held_fit_bytes(std::uint64_t dims, std::uint64_t rows) {
  return sat_mul(sat_mul(dims, rows), 16);
}

std::uint64_t fit_bytes(std::uint64_t dims, std::uint64_t rows, std::uint64_t degree) {
  const std::uint64_t per_axis = sat_add(sat_mul(sat_mul(degree, sat_add(degree, 2)), 8), 104);
  const std::uint64_t held = held_fit_bytes(dims, rows);
  return sat_add(sat_add(sat_mul(dims, per_axis), sat_mul(rows, 32)),
                 held < kHeldFitBytes ? held : kHeldFitBytes);
}

namespace {

// Backfitting (Gauss-Seidel over the axes) on the fitted rows of x (rows index[0..n) or, without
// an index, rows 0..n), into s.coefs and s.basis_means: per axis the centred basis B (n x p), the
// ridged Gram matrix B^T B and its floored Cholesky factor; then each sweep solves, axis by axis,
// for the coefficients c that fit B c to the residual q = r - (total - f_k) and moves the axis's
// fit f_k to B c. The points are read in place, a run of rows at a time, and neither the basis
// nor the scaled coordinates nor the per-axis fits are held: a fit over n rows holds two n-vectors
// (the residuals and the running total) besides the rows, whatever the dimension.
template <class Rows>
void backfit(const Rows& x, const std::size_t* index, std::size_t n, AdditiveSurrogate& s,
             std::size_t sweeps, std::uint64_t held_limit) {
  const Bounds& bounds = s.bounds;
  const std::size_t d = bounds.dims, p = s.degree;
  const double nf = static_cast<double>(n);
  std::vector<double> scratch(checked_elements(p, kBlockRows));
  std::vector<double> w(d);
  for (std::size_t k = 0; k < d; ++k) w[k] = fit_width(bounds.low[k], bounds.high[k]);

  // A fit small enough holds every axis's scaled coordinates (and, below, its fit), formed once
  // here for the sums and the sweeps alike.
  const bool held = held_fit_bytes(d, n) <= held_limit;
  std::vector<double> u;
  if (held) {
    u.resize(checked_elements(d, n));
    for (std::size_t k = 0; k < d; ++k) {
      const double low = bounds.low[k], width = w[k];
      x.runs(k, index, n, [&](const double* xs, std::size_t first, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i)
          u[k * n + first + i] = scaled_coordinate(xs[i], low, width);
      });
    }
  }

  // Calls fn(sums, first) for the runs of axis k's fitted rows, first the index of the run's
  // first row among them.
  const auto each_run = [&](std::size_t k, auto&& fn) {
    if (held) return fn(AxisSums{{u.data() + k * n, n, 0.0, 1.0, true}, p, scratch}, 0);
    x.runs(k, index, n, [&](const double* xs, std::size_t first, std::size_t m) {
      fn(AxisSums{{xs, m, bounds.low[k], w[k]}, p, scratch}, first);
    });
  };

  std::vector<Matrix> factors(d);
  std::vector<double> gram_acc(kGramAccumulators);
  for (std::size_t k = 0; k < d; ++k) {
    double* mean = &s.basis_means(k, 0);  // zero on entry: the sums start there
    each_run(k, [&](const AxisSums& a, std::size_t) { a.column_sums(mean); });
    for (std::size_t j = 0; j < p; ++j) mean[j] = mean[j] / nf;
    Matrix g(p, p);
    std::fill(gram_acc.begin(), gram_acc.end(), 0.0);
    each_run(k, [&](const AxisSums& a, std::size_t) { a.gram(mean, gram_acc.data(), g); });
    if (AxisSums::fixed_gram(p)) gram8_lower(gram_acc.data(), g.data().data());
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = max_num(largest, g(j, j));
    const double ridge = (largest + 1.0) * 1e-10;
    for (std::size_t j = 0; j < p; ++j) g(j, j) += ridge;
    factors[k] = floored_cholesky(g, ridge);
  }

  std::vector<double> r(n);
  x.runs(d, index, n, [&](const double* ys, std::size_t first, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) r[first + i] = ys[i] - s.intercept;
  });
  std::vector<double> total(n, 0.0);
  std::vector<double> rhs(p);
  const Sweeps sweep_passes{p, scratch};
  const std::size_t n_sweeps = sweeps == 0 ? 1 : sweeps;
  if (d == 0) return;

  if (held) {
    std::vector<double> f(checked_elements(d, n), 0.0);
    for (std::size_t sweep = 0; sweep < n_sweeps; ++sweep) {
      for (std::size_t k = 0; k < d; ++k) {
        const double* mean = &s.basis_means(k, 0);
        double* fk = f.data() + k * n;
        sweep_passes.project_held(u.data() + k * n, n, mean, r.data(), total.data(), fk,
                                  rhs.data());
        const std::vector<double> c = cholesky_solve(factors[k], rhs);
        sweep_passes.update_held(u.data() + k * n, n, mean, c.data(), total.data(), fk);
        for (std::size_t j = 0; j < p; ++j) s.coefs(k, j) = c[j];
      }
    }
    return;
  }

  std::vector<double> u_held(n);  // the scaled coordinates of the axis whose update is due
  std::vector<double> c_due;      // that axis's new coefficients
  std::optional<std::size_t> due;
  for (std::size_t sweep = 0; sweep < n_sweeps; ++sweep) {
    for (std::size_t k = 0; k < d; ++k) {
      const double* mean = &s.basis_means(k, 0);
      // The axis's fit so far is B times its previous coefficients, none before the first sweep;
      // with one axis those are the due ones.
      const double* c_old = sweep == 0 ? nullptr : due == k ? c_due.data() : &s.coefs(k, 0);
      const Pending prev{due ? &s.basis_means(*due, 0) : nullptr, c_due.data()};
      std::fill(rhs.begin(), rhs.end(), 0.0);
      x.runs(k, index, n, [&](const double* xs, std::size_t first, std::size_t m) {
        sweep_passes.pass({xs, m, bounds.low[k], w[k], u_held.data() + first, r.data() + first,
                           total.data() + first},
                          due ? &prev : nullptr, mean, c_old, rhs.data());
      });
      // The due axis's coefficients become its fit only now: its c_old was read above.
      if (due) std::copy(c_due.begin(), c_due.end(), &s.coefs(*due, 0));
      c_due = cholesky_solve(factors[k], rhs);
      due = k;
    }
  }
  sweep_passes.update(u_held.data(), n, {&s.basis_means(*due, 0), c_due.data()}, total.data());
  std::copy(c_due.begin(), c_due.end(), &s.coefs(*due, 0));
}

// fit_backfit after its shape checks.
template <class Rows>
AdditiveSurrogate fit_rows(const Rows& x, Bounds bounds, std::size_t degree, std::size_t sweeps,
                           std::uint64_t held_limit) {
  ensure(x.rows > degree, "need at least degree+1 pilot points");

  const std::size_t d = bounds.dims, p = degree;
  AdditiveSurrogate s;
  s.degree = p;
  s.coefs = Matrix(d, p);
  s.basis_means = Matrix(d, p);

  // A NaN or infinity would spread through the sums into every axis's coefficients, so only the
  // finite rows are fitted; their indices are held only when some row is left out.
  std::vector<std::size_t> rows;
  std::size_t n = x.rows;
  if (!x.all_rows_finite()) {
    for (std::size_t i = 0; i < x.rows; ++i)
      if (x.row_is_finite(i)) rows.push_back(i);
    n = rows.size();
  }
  const std::size_t* index = n != x.rows ? rows.data() : nullptr;
  s.n_fitted = n;

  double sum_y = 0.0;
  x.runs(d, index, n, [&sum_y](const double* ys, std::size_t, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) sum_y += ys[i];
  });
  s.intercept = n > 0 ? sum_y / static_cast<double>(n) : 0.0;
  s.bounds = std::move(bounds);
  if (n <= p) return s;

  backfit(x, index, n, s, sweeps, held_limit);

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
                                                 std::size_t sweeps, std::uint64_t held_limit) {
  ensure(degree != 0, "degree must be at least 1");
  ensure_eq(x.rows(), y.size(), "x rows must match y length");
  ensure_eq(x.cols(), bounds.dims, "x cols must match bounds dims");
  return fit_rows(MatrixRows{x.data().data(), x.rows(), x.cols(), y}, std::move(bounds), degree,
                  sweeps, held_limit);
}

AdditiveSurrogate AdditiveSurrogate::fit(const ColumnBlocks& table, Bounds bounds,
                                         std::size_t degree, std::uint64_t held_limit) {
  ensure(degree != 0, "degree must be at least 1");
  ensure_eq(table.width(), sat_add(bounds.dims, 1), "table rows must hold the point and its value");
  const std::size_t dims = bounds.dims;
  return fit_rows(TableRows{table, table.size(), dims}, std::move(bounds), degree, kFitSweeps,
                  held_limit);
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
