/*
 * Holds the geometry of path shooting between two archived basins. archive_basin_pair reads the
 * ledger inside its read callback and returns the best row and a distant, higher-valued row as
 * path ends. linear_path builds the straight path between two points. apply_shoot returns a new
 * path with one interior frame kicked and one side rebuilt through blend_reflected, leaving the
 * input path unchanged. None of these functions keeps state; randomness comes only from the
 * generator passed to apply_shoot.
 */
#include "methods/portfolio/tps_shoot.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "methods/portfolio/arms.hpp"
#include "engine/movekernel.hpp"

namespace tamsel::methods::portfolio::tps_shoot {

namespace {

// Frame = a * wa + b * wb coordinate by coordinate, reflected into the box.
std::vector<double> blend_reflected(std::span<const double> a, double wa, std::span<const double> b,
                                    double wb, const orvek::Bounds& box) {
  std::vector<double> f(a.size());
  for (std::size_t j = 0; j < a.size(); ++j) f[j] = a[j] * wa + b[j] * wb;
  return movekernel::reflect_into_box(f, box);
}

}  // namespace

std::optional<BasinPair> archive_basin_pair(const portfolio::BudgetLedger& ledger,
                                            const orvek::Bounds& bounds) {
  return ledger.read([&](const portfolio::LedgerInner& in) -> std::optional<BasinPair> {
    const std::size_t rows = in.rows();
    if (rows < 2) return std::nullopt;

    const std::optional<std::size_t> best = in.best_row;
    if (!best) return std::nullopt;
    std::vector<double> best_point = in.point(*best);

    // Example: a mean usable width of 4 gives tau 0.2.
    const double tau = 0.05 * portfolio::mean_usable_width(bounds);
    std::optional<std::size_t> far;
    std::vector<double> point(in.dim());
    for (std::size_t r = 0; r < rows; ++r) {
      if (r == *best || !std::isfinite(in.value(r))) continue;
      // A row that would not replace the one found needs no distance.
      if (far && !(in.value(r) > in.value(*far))) continue;
      in.copy_point(r, point);
      // Rows closer than tau count as the best's own basin.
      if (orvek::distance_common(point, best_point) < tau) continue;
      far = r;
    }
    if (!far) return std::nullopt;
    std::vector<double> far_point = in.point(*far);
    // Both ends must lie in the box, or no pair is returned.
    if (!bounds.contains(far_point) || !bounds.contains(best_point)) return std::nullopt;

    BasinPair pair;
    pair.far_point = std::move(far_point);
    pair.best_point = std::move(best_point);
    pair.far_value = in.value(*far);
    pair.best_value = in.value(*best);
    return pair;
  });
}

Path linear_path(std::span<const double> start, std::span<const double> end, std::size_t n) {
  orvek::ensure(n >= 2, "path needs at least two frames");
  orvek::ensure_eq(start.size(), end.size(), "path end points differ in length");
  Path path(n, std::vector<double>(start.size()));
  const double last = static_cast<double>(n - 1);
  for (std::size_t k = 0; k < n; ++k) {
    // Example: n = 5 gives t = 0, 0.25, 0.5, 0.75, 1, so the first and last frames are start and
    // end.
    const double t = static_cast<double>(k) / last;
    for (std::size_t j = 0; j < start.size(); ++j) path[k][j] = start[j] * (1.0 - t) + end[j] * t;
  }
  return path;
}

Path apply_shoot(const Path& path, std::size_t shoot, bool backward, std::span<const double> start,
                 double sigma, std::span<const double> end, orvek::Rng& rng,
                 const orvek::Bounds& bounds) {
  const std::size_t n = path.size();
  // Written as shoot + 1 < n so that a path of no frames cannot wrap n - 1.
  orvek::ensure(shoot > 0 && shoot + 1 < n, "assertion failed: shoot > 0 && shoot < n - 1");
  Path out = path;

  std::vector<double> x = out[shoot];
  // Loops over frame 0's dimension, so ensure_index checks that the shot frame is at least as
  // long.
  for (std::size_t j = 0; j < out[0].size(); ++j) {
    orvek::ensure_index(j, x.size());
    const double z = orvek::standard_normal(rng);
    // One normal draw per coordinate, in coordinate order, so each shot takes as many draws as
    // there are coordinates.
    x[j] = movekernel::step_within_doubles(x[j] + sigma * z, x[j], sigma, z, bounds, j);
  }
  x = movekernel::reflect_into_box(x, bounds);

  const std::span<const double> anchor = backward ? start : end;
  orvek::ensure_eq(anchor.size(), x.size(), "shoot end point differs in length from the frames");
  if (backward) {
    const double span_len = static_cast<double>(shoot);
    for (std::size_t r = 1; r <= shoot; ++r) {
      const double w = static_cast<double>(r) / span_len;
      // Example with shoot 4: r = 1 sets frame 3 at w 0.25; r = 4 sets frame 0 at w 1, which is
      // start reflected into the box.
      out[shoot - r] = blend_reflected(start, w, x, 1.0 - w, bounds);
    }
  } else {
    const std::size_t len = n - 1 - shoot;
    const double span_len = static_cast<double>(len);
    for (std::size_t q = 1; q <= len; ++q) {
      const double w = static_cast<double>(q) / span_len;
      // q = len gives w 1, so the last frame becomes end reflected into the box.
      out[shoot + q] = blend_reflected(end, w, x, 1.0 - w, bounds);
    }
  }
  // Stored last because the blends above read x before it is moved.
  out[shoot] = std::move(x);
  return out;
}

}  // namespace tamsel::methods::portfolio::tps_shoot
