#include "methods/amsa.hpp"

#include "base/check.hpp"
#include "base/cpu.hpp"

namespace tamsel::methods::amsa {

using orvek::max_num;
using orvek::min_num;

namespace {

// The fields are open to the portfolio, so their shapes are checked before they are indexed.
void check_shapes(const AmSaState& s) {
  const std::size_t d = s.x.size();
  orvek::ensure(s.mean.size() == d && s.scatter.rows() == d && s.scatter.cols() == d,
                "chain state shapes disagree");
}

// scatter(i, j) = delta_i * delta_new_j + scatter(i, j), row by row through raw pointers: the
// rows never alias the deviations, which lets the compiler vectorise the d x d update.
[[gnu::always_inline]] inline void scatter_update(const double* delta, const double* delta_new,
                                                  double* scatter, std::size_t d) {
  const double* __restrict dn = delta_new;
  for (std::size_t i = 0; i < d; ++i) {
    const double di = delta[i];
    double* __restrict row = scatter + i * d;
    for (std::size_t j = 0; j < d; ++j) row[j] = di * dn[j] + row[j];
  }
}

// y_i <- (sum over k <= i of l_ik z_k)·a + y_i with l given transposed (lt[k * d + i] = l_ik); the
// sum of row i is l_i0 z_0 (0 + l_i0 z_0 when `from_zero`), then k ascending, as a row-by-row loop
// forms it. Sixteen rows advance together so that their sums run side by side; the triangle's
// zeros are skipped, never added.
[[gnu::always_inline]] inline void correlated_step(const double* lt, const double* z, double a,
                                                   double* y, std::size_t d, bool from_zero) {
  constexpr std::size_t kRows = 16;
  for (std::size_t i0 = 0; i0 < d; i0 += kRows) {
    const std::size_t nb = d - i0 < kRows ? d - i0 : kRows;
    double t[kRows];
    for (std::size_t r = 0; r < nb; ++r) t[r] = lt[i0 + r] * z[0];
    if (from_zero)
      for (std::size_t r = 0; r < nb; ++r) t[r] = 0.0 + t[r];
    // Columns 1 .. i0 reach every row of the block, the block's own columns only rows at or
    // below them.
    for (std::size_t k = 1; k <= i0; ++k) {
      const double zk = z[k];
      const double* col = lt + k * d + i0;
      for (std::size_t r = 0; r < nb; ++r) t[r] += col[r] * zk;
    }
    for (std::size_t k = i0 + 1; k < i0 + nb; ++k) {
      const double zk = z[k];
      const double* col = lt + k * d + i0;
      for (std::size_t r = k - i0; r < nb; ++r) t[r] += col[r] * zk;
    }
    for (std::size_t r = 0; r < nb; ++r) y[i0 + r] = t[r] * a + y[i0 + r];
  }
}

using ScatterKernel = void (*)(const double*, const double*, double*, std::size_t);
using StepKernel = void (*)(const double*, const double*, double, double*, std::size_t, bool);

void scatter_baseline(const double* delta, const double* delta_new, double* scatter,
                      std::size_t d) {
  scatter_update(delta, delta_new, scatter, d);
}
void step_baseline(const double* lt, const double* z, double a, double* y, std::size_t d,
                   bool from_zero) {
  correlated_step(lt, z, a, y, d, from_zero);
}

#ifdef ORVEK_ISA_CLONES
ORVEK_TARGET_AVX2 void scatter_avx2(const double* delta, const double* delta_new, double* scatter,
                                    std::size_t d) {
  scatter_update(delta, delta_new, scatter, d);
}
ORVEK_TARGET_AVX512 void scatter_avx512(const double* delta, const double* delta_new,
                                        double* scatter, std::size_t d) {
  scatter_update(delta, delta_new, scatter, d);
}
ORVEK_TARGET_AVX2 void step_avx2(const double* lt, const double* z, double a, double* y,
                                 std::size_t d, bool from_zero) {
  correlated_step(lt, z, a, y, d, from_zero);
}
ORVEK_TARGET_AVX512 void step_avx512(const double* lt, const double* z, double a, double* y,
                                     std::size_t d, bool from_zero) {
  correlated_step(lt, z, a, y, d, from_zero);
}
#else
constexpr ScatterKernel scatter_avx2 = scatter_baseline, scatter_avx512 = scatter_baseline;
constexpr StepKernel step_avx2 = step_baseline, step_avx512 = step_baseline;
#endif

// The version of a kernel for the widest instruction set the processor offers.
template <class K>
K pick(K baseline, K avx2, K avx512) {
  switch (orvek::cpu::best_isa()) {
    case orvek::cpu::Isa::kAvx512:
      return avx512;
    case orvek::cpu::Isa::kAvx2:
      return avx2;
    case orvek::cpu::Isa::kBaseline:
      break;
  }
  return baseline;
}

}  // namespace

AmSaState::AmSaState(std::vector<double> start, double f)
    : x(std::move(start)), mean(x), scatter(x.size(), x.size(), 0.0), f_cur(f) {}

void AmSaState::observe(std::span<const double> point) {
  check_shapes(*this);
  const std::size_t d = mean.size();
  orvek::ensure(point.size() == d || point.size() == 1,
                "observed point does not match the chain dimension");
  const bool broadcast = point.size() != d;
  auto at = [&](std::size_t i) { return broadcast ? point[0] : point[i]; };
  n_obs = orvek::sat_add(n_obs, 1);
  const double n = static_cast<double>(n_obs);
  std::vector<double> delta(d), delta_new(d);
  for (std::size_t i = 0; i < d; ++i) delta[i] = at(i) - mean[i];
  for (std::size_t i = 0; i < d; ++i) mean[i] = mean[i] + delta[i] / n;
  for (std::size_t i = 0; i < d; ++i) delta_new[i] = at(i) - mean[i];
  static const ScatterKernel kernel = pick(scatter_baseline, scatter_avx2, scatter_avx512);
  kernel(delta.data(), delta_new.data(), scatter.data().data(), d);
}

orvek::Matrix AmSaState::proposal_chol(const orvek::Bounds& box) const {
  check_shapes(*this);
  const std::size_t d = x.size();
  if (d == 0) return orvek::Matrix();
  const std::size_t axes = box.low.size() < box.high.size() ? box.low.size() : box.high.size();
  orvek::ensure_index(d - 1, axes);
  std::vector<double> w(d);
  for (std::size_t i = 0; i < d; ++i)
    w[i] = max_num(std::fabs(orvek::finite_width(box.low[i], box.high[i])), 1e-12);

  orvek::Matrix l(d, d, 0.0);
  if (n_obs < orvek::sat_mul(2, d)) {
    for (std::size_t i = 0; i < d; ++i) l(i, i) = 0.1 * w[i];
    return l;
  }

  const double m = max_num(static_cast<double>(n_obs) - 1.0, 1.0);
  orvek::Matrix c(d, d);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) c(i, j) = scatter(i, j) / m;
  for (std::size_t i = 0; i < d; ++i) c(i, i) = (1e-6 * w[i]) * w[i] + 1e-12 + c(i, i);

  // Cholesky–Banachiewicz, row by row; a pivot that is not finite and positive drops the factor.
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      double v = c(j, k);
      for (std::size_t p = 0; p < k; ++p) v -= l(j, p) * l(k, p);
      if (k < j) {
        l(j, k) = v / l(k, k);
      } else if (std::isfinite(v) && v > 0.0) {
        l(j, j) = std::sqrt(v);
      } else {
        orvek::Matrix diag(d, d, 0.0);
        for (std::size_t i = 0; i < d; ++i) {
          // A variance that overflowed (points spread over a box wider than the doubles reach)
          // falls back to the first steps' tenth of the width, so no step is inf or NaN.
          const double sd = std::sqrt(c(i, i));
          diag(i, i) = std::isfinite(sd) ? sd : 0.1 * w[i];
        }
        return diag;
      }
    }
  }
  return l;
}

void AmSaState::reseed(std::vector<double> start, double f) {
  x = std::move(start);
  mean = x;
  scatter = orvek::Matrix(x.size(), x.size(), 0.0);
  n_obs = 1;
  f_cur = f;
  log_scale = 0.0;
  rm_count = 0;
  stall = 0;
  n_reseeds = orvek::sat_add(n_reseeds, 1);
  b_hat = max_num(1.5 * b_hat, 1e-6);
}

namespace detail {

void add_correlated_step(const orvek::Matrix& lt, std::span<const double> z, double a,
                         std::span<double> y, bool from_zero) {
  const std::size_t d = y.size();
  orvek::ensure(lt.rows() == d && lt.cols() == d && z.size() == d, "chain state shapes disagree");
  static const StepKernel kernel = pick(step_baseline, step_avx2, step_avx512);
  kernel(lt.data().data(), z.data(), a, y.data(), d, from_zero);
}

std::uint64_t segment_length(std::size_t dims) {
  const std::uint64_t s = orvek::sat_add(orvek::sat_mul(8, dims), 8);
  return s < 32 ? 32 : (s > 256 ? 256 : s);
}

double widening(std::uint64_t n_reseeds) {
  double w = 1.0;
  for (std::uint64_t i = 0; i < n_reseeds && i < 6; ++i) w *= 1.5;
  return w;
}

bool judge(AmSaState& state, double f_new, double temperature, orvek::Rng& rng) {
  const double delta = f_new - state.f_cur;
  bool accepted = delta <= 0.0;
  if (!accepted && temperature > 0.0) {
    const double u = orvek::uniform01(rng);
    accepted = std::exp(-delta / temperature) > u;
  }
  state.rm_count = orvek::sat_add(state.rm_count, 1);
  // 0.6799999999999999 is 1 - 0.32 in f64; the Robbins–Monro step settles at acceptance 0.32.
  const double r = accepted ? 0.6799999999999999 : -0.32;
  state.log_scale = r / std::sqrt(static_cast<double>(state.rm_count)) + state.log_scale;
  state.log_scale = min_num(6.0, max_num(-12.0, state.log_scale));
  if (!accepted && delta > 0.0)
    state.b_hat = state.b_hat <= 0.0 ? delta : 0.15 * delta + 0.85 * state.b_hat;
  return accepted;
}

}  // namespace detail

}  // namespace tamsel::methods::amsa
