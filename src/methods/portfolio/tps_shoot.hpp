// Transition-path shooting helpers of the portfolio's tps arm: the choice of two archived points in
// distinct basins, the straight initial path between them, one shooting move (a Gaussian kick of an
// interior frame and the rebuild of one side on the straight segment to it) and the Euclidean
// distance of the arm's end-point tests. After the shooting moves of transition path sampling
// (Dellago, Bolhuis, Csajka and Chandler, J. Chem. Phys. 1998). Nothing here evaluates the
// objective.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/ledger.hpp"

namespace tamsel::methods::portfolio::tps_shoot {

// A path: n frames, each a point of the problem's dimension; frames 0 and n - 1 are its ends.
using Path = std::vector<std::vector<double>>;

struct BasinPair {
  std::vector<double> far_point;   // the archived point taken as the other basin
  std::vector<double> best_point;  // the archived point with the least value
  double far_value = 0.0;          // archived value of far_point
  double best_value = 0.0;         // archived value of best_point
};

// Under the ledger's lock: the best row (least finite value, earliest on ties) and, among the other
// finite rows at least 0.05 mean box widths from it, the one with the greatest value (earliest on
// ties). None for fewer than two rows, no finite value, no row far enough, or an end point that
// `bounds` does not contain (with its slack). Panics "ledger lock" when the lock is unusable.
std::optional<BasinPair> archive_basin_pair(const portfolio::BudgetLedger& ledger,
                                            const orvek::Bounds& bounds);

// n frames start (1 - t) + end t, t = k / (n - 1). Panics "path needs at least two frames" when
// n < 2, then "path end points differ in length" (an equality assertion: start's length, end's).
Path linear_path(std::span<const double> start, std::span<const double> end, std::size_t n);

// A copy of `path` with frame `shoot` kicked by sigma times one standard normal draw of `rng` per
// coordinate of frame 0 (in coordinate order) and reflected into `bounds` (a kick beyond the
// doubles by movekernel::reflect_step); then the frames on one
// side are rebuilt on the segment to the kicked frame x' and reflected into `bounds`: backward,
// frame k = start (R / shoot) + x' (1 - R / shoot) with R = shoot - k, so frame 0 becomes start;
// forward, frame shoot + Q = end (Q / L) + x' (1 - Q / L) with L = n - 1 - shoot. The other side is
// kept. Panics "assertion failed: shoot > 0 && shoot < n - 1" before drawing; an end point whose
// length differs from the frames' panics "shoot end point differs in length from the frames" (an
// equality assertion) after the kick.
Path apply_shoot(const Path& path, std::size_t shoot, bool backward, std::span<const double> start,
                 double sigma, std::span<const double> end, orvek::Rng& rng,
                 const orvek::Bounds& bounds);

}  // namespace tamsel::methods::portfolio::tps_shoot
