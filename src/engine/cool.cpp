#include "engine/cool.hpp"

#include <cmath>

#include "base/check.hpp"

namespace tamsel::cool {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kLn2 = 0.6931471805599453;

void check_t_init(double t0) { orvek::ensure(t0 > 0.0, "t_init must be positive"); }

// Indices above 2^53 round to nearest, as the conversion does.
double as_f64(std::uint64_t k) { return static_cast<double>(k); }

}  // namespace

LogCool::LogCool(double t0, double k0) : t0_(t0), k0_(k0) {
  check_t_init(t0);
  orvek::ensure(k0 > 1.0, "k0 must be greater than 1");
}

double LogCool::temperature(std::uint64_t k) const {
  return (std::log(k0_) * t0_) / std::log(as_f64(k) + k0_);
}

ReciprocalCool::ReciprocalCool(double t0) : t0_(t0) { check_t_init(t0); }

double ReciprocalCool::temperature(std::uint64_t k) const { return t0_ / (as_f64(k) + 1.0); }

TsallisCool::TsallisCool(double t0, double q_v) : t0_(t0), q_v_(q_v) { check_t_init(t0); }

double TsallisCool::temperature(std::uint64_t k) const {
  // Index 0 is answered before any logarithm or power: the general law is 0/0 there.
  if (k == 0) return t0_;
  const double a = q_v_ + (-1.0);
  const double kp1 = as_f64(k) + 1.0;
  if (std::fabs(a) < kEpsilon) return (t0_ * kLn2) / std::log(kp1);
  return ((std::exp2(a) + (-1.0)) * t0_) / (std::pow(kp1, a) + (-1.0));
}

}  // namespace tamsel::cool
