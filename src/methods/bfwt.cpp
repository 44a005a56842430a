/*
 * Computes the chain temperature and its mode for each proposal from the remaining chain units,
 * and checks barrier_hat for the entry.
 */
#include "methods/bfwt.hpp"

namespace tamsel::methods::bfwt {

WindowTemperature window_temperature(double gap, std::size_t dims, double barrier,
                                     std::uint64_t units_left) {
  const double dd = static_cast<double>(dims);
  const double t_des = (gap * 0.5) / dd;
  const double t_hi = (gap * 2.0) / dd;
  const double t_lo =
      barrier / std::log(orvek::max_num(static_cast<double>(units_left), 0.0) + 2.718281828459045);
  // The negated test also sends a NaN T_lo here.
  if (!(t_hi > t_lo)) return {t_lo, WindowMode::EscapeForced};
  if (t_lo > t_des) return {t_lo, WindowMode::EscapeFloor};
  // Example: gap 1, d 2 and b 0 give T_des 0.25, T_hi 1 and T_lo 0, so the result is Design at
  // 0.25.
  const double t = t_hi < t_des ? t_hi : t_des;
  return {t, t_des > t_hi ? WindowMode::DescentCap : WindowMode::Design};
}

std::string_view barrier_error(double barrier_hat) {
  if (!(std::isfinite(barrier_hat) && barrier_hat >= 0.0))
    return "barrier_hat must be a finite non-negative float";
  return {};
}

}  // namespace tamsel::methods::bfwt
