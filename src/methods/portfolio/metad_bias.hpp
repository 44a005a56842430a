// The metadynamics arm's bias: a well-tempered grid bias over a two-dimensional collective variable
// learnt from the run's own evaluation archive (farthest-point landmarks, a sketch map fitted to
// them and linearised into a (d, 2) projector), or over the first two coordinates when the archive
// cannot give one. Deterministic; evaluates nothing and charges no budget.
#pragma once

#include <cstddef>

#include "models/bias.hpp"
#include "bounds.hpp"
#include "methods/portfolio/ledger.hpp"

namespace tamsel::methods::portfolio {

// With the ledger's lock held over the whole archive path: the finite rows that `bounds` contains
// (with its slack) are the candidates; with at least 6 of them, up to 24 farthest-point landmarks
// get a sketch map (35 steps of 0.04), linearised with the probe max(mean width, 0.001) * 0.001;
// the bias has that projector, centre and planar box, a 32 x 32 grid, hill width 0.12 times the
// narrower planar extent (each at least 0.001), height 0.05 * max(mean width, 1) and bias factor 8.
// Otherwise (fewer than 6 values or candidates, fewer than 4 landmarks, no map, a projector column
// of norm below 1e-12, a planar box that is not strictly ordered on both axes, or a lock left
// unusable by an earlier failure) the fallback: the collective variable (x_0, x_1) around the
// origin over the box's first two axes (a non-finite end replaced by -5 / 5 on axis 0 and by axis
// 0's end on axis 1), hill width 0.15 times the narrower of those two widths (each at least 0.001;
// a width beyond the doubles counting as the largest double), the same height, grid and factor.
// Panics "metad bias needs at least two dimensions" when dim < 2, and with equality assertions
// "metad bias dimension differs from the box" (dim, the box's) and "metad bias dimension differs
// from the ledger" (dim, the ledger's). The bias constructor's own panics (a crossed or NaN
// fallback rectangle) reach the caller; the scheduler's box checks rule them out.
bias::WellTemperedBias make_metad_bias(std::size_t dim, const orvek::Bounds& bounds,
                                       const BudgetLedger& ledger);

}  // namespace tamsel::methods::portfolio
