#include "bias.hpp"

#include <algorithm>
#include <limits>
#include <string>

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

}  // namespace tamsel::bias
