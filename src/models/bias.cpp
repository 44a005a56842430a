#include "models/bias.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/numeric.hpp"
#include "base/numfmt.hpp"

namespace tamsel::bias {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kBlock = 32;  // coordinates between early-exit tests of distance_bounded

}  // namespace

std::vector<double> SortedPairs::describe(std::span<const double> x) const {
  // Checked before allocating: the pair count of a large n_points must not be reached unless the
  // state really holds that many points.
  const std::uint64_t need = orvek::sat_mul(3, n_points);
  if (need > x.size()) orvek::ensure_index(orvek::sat_sub(need, 1), x.size());
  const std::size_t n = static_cast<std::size_t>(n_points);
  std::vector<double> out;
  out.reserve(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = x[3 * i] - x[3 * j];
      const double dy = x[3 * i + 1] - x[3 * j + 1];
      const double dz = x[3 * i + 2] - x[3 * j + 2];
      out.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  // Ordinary less-than is no strict weak order once a NaN appears; the IEEE total order is.
  std::stable_sort(out.begin(), out.end(), orvek::total_less);
  return out;
}

double EuclideanMetric::distance(std::span<const double> a, std::span<const double> b) const {
  if (a.size() != b.size()) return kInf;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

std::optional<double> EuclideanMetric::key(std::span<const double> a) const {
  double sum = 0.0;
  for (double v : a) sum += v * v;
  return std::sqrt(sum);
}

double EuclideanMetric::distance_bounded(std::span<const double> a, std::span<const double> b,
                                         double bound) const {
  if (a.size() != b.size()) return kInf;
  const double bound_sq = bound * bound;
  double sum = 0.0;
  for (std::size_t start = 0; start < a.size(); start += kBlock) {
    const std::size_t end = std::min(a.size(), start + kBlock);
    for (std::size_t i = start; i < end; ++i) {
      const double d = a[i] - b[i];
      sum += d * d;
    }
    if (sum > bound_sq) return kInf;
  }
  return std::sqrt(sum);
}

RevisitCalibrator::RevisitCalibrator(double w0, double revisits)
    : w0_(w0), revisits_(revisits), mean_(w0 * revisits), q_(w0 * revisits) {
  orvek::ensure(revisits > 0.0, "revisits must be positive, got " + orvek::format_message(revisits));
}

void RevisitCalibrator::observe(double drop) {
  if (!(std::isfinite(drop) && drop > 0.0)) return;
  count_ = orvek::sat_add(count_, 1);
  const double n = static_cast<double>(count_);
  mean_ += (drop - mean_) / n;
  const double step = orvek::max_num(mean_, 1e-12) / std::sqrt(n);
  // Up by 0.1 step above q, down by 0.9 below: at rest P(drop <= q) = 0.1.
  if (drop > q_) {
    q_ += 0.1 * step;
  } else {
    q_ -= 0.9 * step;
  }
  q_ = orvek::max_num(q_, 0.0);
}

double RevisitCalibrator::height() const {
  if (count_ < kWarmup) return w0_;
  return orvek::max_num(q_ / revisits_, 1e-12);
}

double RevisitCalibrator::ceiling() const { return w0_ * orvek::max_num(revisits_, 1.0); }

WellTemperedBias::WellTemperedBias(orvek::Matrix projector, std::vector<double> mu,
                                   std::array<double, 2> low, std::array<double, 2> high,
                                   std::size_t grid_n, double sigma, double w0, double gamma)
    : projector_(std::move(projector)),
      mu_(std::move(mu)),
      low_(low),
      high_(high),
      sigma_(sigma),
      w0_(w0),
      gamma_(gamma),
      grid_n_(grid_n) {
  orvek::ensure(gamma > 1.0, "gamma must be > 1");
  orvek::ensure(sigma > 0.0, "sigma must be > 0");
  orvek::ensure(grid_n >= 2, "grid_n must be >= 2");
  orvek::ensure(high[0] > low[0] && high[1] > low[1], "low < high required");
  orvek::ensure_eq(projector_.cols(), std::size_t{2}, "projector must be (dim, 2)");
  orvek::ensure_eq(projector_.rows(), mu_.size(), "mu / projector dim mismatch");
  grid_ = orvek::Matrix(grid_n, grid_n, 0.0);
}

std::vector<double> WellTemperedBias::cv(std::span<const double> x) const {
  const std::size_t d = mu_.size();
  if (x.size() > d) orvek::ensure_index(d, d);
  orvek::ensure(x.size() == d, "cv needs a point of the bias dimension");
  double s0 = 0.0, s1 = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double r = x[k] - mu_[k];
    s0 += projector_(k, 0) * r;
    s1 += projector_(k, 1) * r;
  }
  return {s0, s1};
}

double WellTemperedBias::potential(std::span<const double> s) const {
  orvek::ensure_index(1, s.size());
  const double top = static_cast<double>(grid_n_ - 1);
  std::array<std::size_t, 2> cell{};
  std::array<double, 2> frac{};
  for (std::size_t c = 0; c < 2; ++c) {
    // Written out so that a NaN stays NaN (std::clamp would be undefined on it).
    const double v = s[c] < low_[c] ? low_[c] : (s[c] > high_[c] ? high_[c] : s[c]);
    const double span = high_[c] - low_[c];
    // A rectangle wider than the doubles: the same fraction, in halves.
    const double u = std::isfinite(span) || !std::isfinite(low_[c]) || !std::isfinite(high_[c])
                         ? top * (v - low_[c]) / span
                         : top * ((v * 0.5 - low_[c] * 0.5) / (high_[c] * 0.5 - low_[c] * 0.5));
    const std::uint64_t i = std::min<std::uint64_t>(orvek::to_u64_sat(std::floor(u)), grid_n_ - 2);
    cell[c] = static_cast<std::size_t>(i);
    frac[c] = u - static_cast<double>(i);
  }
  const std::size_t i0 = cell[0], i1 = cell[1];
  const double f0 = frac[0], f1 = frac[1];
  return (1.0 - f0) * (1.0 - f1) * grid_(i0, i1) + f0 * (1.0 - f1) * grid_(i0 + 1, i1) +
         (1.0 - f0) * f1 * grid_(i0, i1 + 1) + f0 * f1 * grid_(i0 + 1, i1 + 1);
}

void WellTemperedBias::deposit(std::span<const double> s, double temperature) {
  orvek::ensure_index(1, s.size());
  // A zero or negative temperature would give a 0/0 or an exponentially growing hill and poison
  // the grid for the rest of the run.
  orvek::ensure(temperature > 0.0, "temperature must be > 0");
  const double v = potential(s);
  const double h = w0_ * std::exp(-v / ((gamma_ - 1.0) * temperature));
  // A NaN centre reads a NaN bias; its hill would turn every node NaN for the rest of the run.
  if (!std::isfinite(h)) return;
  const double last = static_cast<double>(grid_n_ - 1);
  const double d0 = (high_[0] - low_[0]) / last;
  const double d1 = (high_[1] - low_[1]) / last;
  // On a rectangle wider than the doubles a node is the blend of the corners, and where 2 sigma^2
  // overflows the exponent is formed from the distances over sigma: neither then turns a finite
  // hill into NaN or into a flat one.
  const auto node = [&](std::size_t c, std::size_t i, double step) {
    const double k = static_cast<double>(i);
    return std::isfinite(step) ? k * step + low_[c]
                               : orvek::unit_lerp(k / last, low_[c], high_[c], step);
  };
  const double two_sigma_sq = 2.0 * (sigma_ * sigma_);
  const bool wide_hill = !std::isfinite(two_sigma_sq);
  for (std::size_t i = 0; i < grid_n_; ++i) {
    const double dx = node(0, i, d0) - s[0];
    for (std::size_t j = 0; j < grid_n_; ++j) {
      const double dy = node(1, j, d1) - s[1];
      double e = (dx * dx + dy * dy) / two_sigma_sq;
      if (wide_hill) {
        const double qx = dx / sigma_, qy = dy / sigma_;
        e = 0.5 * (qx * qx + qy * qy);
      }
      grid_(i, j) += h * std::exp(-e);
    }
  }
}

}  // namespace tamsel::bias
