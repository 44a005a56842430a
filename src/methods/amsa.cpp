#include "methods/amsa.hpp"

#include "base/check.hpp"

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
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) scatter(i, j) = delta[i] * delta_new[j] + scatter(i, j);
}

orvek::Matrix AmSaState::proposal_chol(const orvek::Bounds& box) const {
  check_shapes(*this);
  const std::size_t d = x.size();
  if (d == 0) return orvek::Matrix();
  const std::size_t axes = box.low.size() < box.high.size() ? box.low.size() : box.high.size();
  orvek::ensure_index(d - 1, axes);
  std::vector<double> w(d);
  for (std::size_t i = 0; i < d; ++i) w[i] = max_num(std::fabs(box.high[i] - box.low[i]), 1e-12);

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
        for (std::size_t i = 0; i < d; ++i) diag(i, i) = std::sqrt(c(i, i));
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
