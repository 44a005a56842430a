/*
 * Implements the numeric rules behind the metad and tps arms: the metad walk's cooling
 * temperature, how many frames and shooting moves a tps pull gets from its slice, and the
 * end-point tests that decide whether a shot path replaces the current one.
 */
#include "methods/portfolio/arms_paths.hpp"

#include <cmath>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio::detail {

double metad_temperature(double t0, std::uint64_t cooling_pulls) {
  // Cooling starts at t0: with zero pulls ln 2 / ln 2 = 1, and after two pulls ln 2 / ln 4 halves
  // it.
  return orvek::max_num(t0 * kMetadLn2 / std::log(static_cast<double>(cooling_pulls) + 2.0),
                        kMetadMinTemperature);
}

std::uint64_t tps_frame_count(std::uint64_t slice) {
  const std::uint64_t m = slice / 4;
  const std::uint64_t n = m < 6 ? kTpsMinFrames : (m < kTpsMaxFrames ? m : kTpsMaxFrames);
  // The result always lies in [5, 17], because 5 and 17 are already odd and 16 | 1 is 17, so the
  // tps arm's uniform_below(n - 2) has at least 3 frames to work with. Example: slice 40 gives m
  // 10, then 11; slice 100 gives m 25, capped at 17.
  return n | 1;
}

std::uint64_t tps_shot_count(std::uint64_t slice, std::uint64_t n_frames) {
  const std::uint64_t k = slice / n_frames;
  // Example: slice 40 with 11 frames gives 3 shots.
  return k > 1 ? k : 1;
}

TpsTests tps_tests(double f_a, double f_b, double mean_width) {
  const double gap = orvek::max_num(std::fabs(f_a - f_b), kTpsMinGap);
  TpsTests t;
  t.radius = kTpsEndRadius * mean_width;
  t.kick = kTpsKick * mean_width;
  // h_mid - h_b reduces to 0.5 (f_a - f_b), so the energy test can pass only when f_a > f_b.
  // Example: f_a 3 and f_b 1 give gap 2, h_mid 2.5 and h_b 1.5. Equal values make the two
  // thresholds equal, which leaves only the geometric test.
  t.h_mid = 0.5 * (f_a + f_b) + 0.25 * gap;
  t.h_b = f_b + 0.25 * gap;
  return t;
}

bool TpsTests::accepts(const tps_shoot::Path& path, double e_0, double e_last,
                       std::span<const double> a, std::span<const double> b) const {
  orvek::ensure(!path.empty(), "a path needs at least one frame");
  const bool energy = h_mid > h_b && std::isfinite(e_0) && std::isfinite(e_last) && e_0 >= h_mid &&
                      e_last <= h_b;
  if (energy) return true;
  return orvek::distance_common(path.front(), a) <= radius &&
         orvek::distance_common(path.back(), b) <= radius;
}

}  // namespace tamsel::methods::portfolio::detail
