"""The drivers that promise to evaluate only inside the box keep that promise when the objective
drives them hard against a corner: every point handed to the objective, its batch method or the
gradient lies in the box, within the slack (1e-9) of the boxes the entries build.

One table row per driver (and per pipeline where a gradient changes what a driver runs). The SA
runs (`run`, `run_qmc`, `run_hmc`) treat the box as their start region only and are not here."""
import numpy as np
import pytest

from tamsel import _core

SLACK = 1e-9
# Unequal widths and offsets per axis, and one axis narrower than the smallest probe step of the
# gradient-probing drivers (2^-26), so that a probe, a line search or a momentum that is not
# brought back overshoots on every axis.
LOW = np.array([-1.0, 0.5, -3.0, 0.25])
HIGH = np.array([2.0, 1.5, -1.0, 0.25 + 1e-9])
# The corner the slope pushes toward: high on the axes with +1, low on those with -1 (times the
# sign of the case).
DIRECTION = np.array([1.0, -1.0, 1.0, -1.0])
STEEPNESS = 1e3


class CornerPush:
    """f(x) = -STEEPNESS * s.x with s = sign * DIRECTION, its gradient and a batch method, all
    recording a copy of every point they are handed."""

    def __init__(self, sign):
        self.s = sign * DIRECTION
        self.points = []

    def __call__(self, x):
        self.points.append(np.array(x, copy=True))
        return float(-STEEPNESS * (self.s @ x))

    def eval_batch(self, xs):
        self.points.extend(np.array(row, copy=True) for row in xs)
        return np.array([float(-STEEPNESS * (self.s @ row)) for row in xs])

    def grad(self, x):
        self.points.append(np.array(x, copy=True))
        return -STEEPNESS * self.s


def start_outside(sign):
    """A start beyond the corner the slope pushes away from, so the start's own clamp counts."""
    return np.where(sign * DIRECTION > 0, LOW - 2.0, HIGH + 2.0)


# name -> call(objective, gradient, start). Budgets are small; the push does the work.
DRIVERS = {
    "polish": lambda f, g, x0: _core.polish(f, g, LOW, HIGH, x0, max_fevals=80),
    "qmc_polish": lambda f, g, x0: _core.qmc_polish(f, g, LOW, HIGH, 8, 25, seed=1),
    "shifted_qmc_polish": lambda f, g, x0: _core.shifted_qmc_polish(f, g, LOW, HIGH, 6, 20, seed=2,
                                                                    n_replicates=2),
    "qmc_best1bin_scout": lambda f, g, x0: _core.qmc_best1bin_scout(f, LOW, HIGH, 300, seed=3,
                                                                    population_size=10),
    "qmc_gsa_global_search": lambda f, g, x0: _core.qmc_gsa_global_search(f, LOW, HIGH, 300, seed=4,
                                                                          n_chains=10),
    "qmc_trust_region_poll": lambda f, g, x0: _core.qmc_trust_region_poll(
        f, LOW, HIGH, x0, 300, seed=5, radius_fraction=0.5),
    "additive_independence": lambda f, g, x0: _core.additive_independence(
        f, LOW, HIGH, 400, seed=6, n_pilot=40, n_epochs=10, local_frac=0.5),
    "estimate_gle_omega0": lambda f, g, x0: _core.estimate_gle_omega0(f, g, LOW, HIGH),
    "gle_langevin": lambda f, g, x0: _core.gle_langevin(f, g, LOW, HIGH, 300, seed=7, omega0=0.05,
                                                        x0=x0),
    "gle_langevin_estimated_omega0": lambda f, g, x0: _core.gle_langevin(f, g, LOW, HIGH, 300,
                                                                         seed=8, x0=x0),
    "gle_langevin_preconditioned": lambda f, g, x0: _core.gle_langevin_preconditioned(
        f, g, LOW, HIGH, 300, seed=9, x0=x0, preconditioner_probes=4),
    # Long enough for the rarer moves (elite jumps, hops, reinjections) to meet the walls too.
    "dmc_population_optimize": lambda f, g, x0: _core.dmc_population_optimize(
        f, LOW, HIGH, 1500, seed=10, grad_fn=g, x0=x0),
    "dmc_population_optimize_no_gradient": lambda f, g, x0: _core.dmc_population_optimize(
        f, LOW, HIGH, 1500, seed=11, x0=x0),
    "gpmd_optimize": lambda f, g, x0: _core.gpmd_optimize(f, LOW, HIGH, 300, seed=12, grad_fn=g,
                                                          x0=x0),
    "gpmd_optimize_poll": lambda f, g, x0: _core.gpmd_optimize(f, LOW, HIGH, 300, seed=13),
    "amsa_optimize": lambda f, g, x0: _core.amsa_optimize(f, LOW, HIGH, 400, seed=14, grad_fn=g,
                                                          x0=x0),
    "bfwt_optimize": lambda f, g, x0: _core.bfwt_optimize(f, LOW, HIGH, 300, seed=15,
                                                          barrier_hat=5.0, grad_fn=g, x0=x0),
    "global_optimize": lambda f, g, x0: _core.global_optimize(f, LOW, HIGH, 2000, seed=16,
                                                              grad_fn=g),
    "global_optimize_no_gradient": lambda f, g, x0: _core.global_optimize(f, LOW, HIGH, 2000,
                                                                          seed=17),
    "global_optimize_legacy": lambda f, g, x0: _core.global_optimize(f, LOW, HIGH, 2000, seed=18,
                                                                     grad_fn=g, policy="legacy"),
    "global_optimize_objective": lambda f, g, x0: _core.global_optimize_objective(
        _core.PyObjective(f, _core.Bounds(LOW, HIGH, SLACK), g), 2000, seed=19),
}


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["push_up", "push_down"])
@pytest.mark.parametrize("name", list(DRIVERS))
def test_every_point_handed_over_lies_in_the_box(name, sign):
    f = CornerPush(sign)
    DRIVERS[name](f, f.grad, start_outside(sign))
    points = np.array(f.points)
    assert points.shape[0] > 0 and points.shape[1] == LOW.size
    inside = (points >= LOW - SLACK) & (points <= HIGH + SLACK)
    bad = ~inside.all(axis=1)
    assert not bad.any(), (f"{np.count_nonzero(bad)} of {len(points)} points outside the box; "
                           f"first: {points[bad][0]!r}")
