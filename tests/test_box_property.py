"""The drivers that promise to evaluate only inside the box keep that promise when the objective
drives them hard against a corner: every point handed to the objective, its batch method or the
gradient lies in the box, within the slack (1e-9) of the boxes the entries build.

One table row per driver (and per pipeline where a gradient changes what a driver runs). The SA
runs (`run`, `run_qmc`, `run_hmc`) treat the box as their start region only; of them, only the
finiteness of what they hand over is checked here."""
import math

import numpy as np
import pytest

from conftest import assert_raises_exactly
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
    # Near the ends of the visiting index the step's scale leaves the doubles.
    "qmc_gsa_global_search_q_v_near_1": lambda f, g, x0: _core.qmc_gsa_global_search(
        f, LOW, HIGH, 300, seed=4, n_chains=10, q_v=1.001),
    "qmc_gsa_global_search_q_v_near_3": lambda f, g, x0: _core.qmc_gsa_global_search(
        f, LOW, HIGH, 300, seed=4, n_chains=10, q_v=2.999),
    "qmc_gsa_global_search_objective_q_v_near_1":
        lambda f, g, x0: _core.qmc_gsa_global_search_objective(
            _core.PyObjective(f, _core.Bounds(LOW, HIGH, SLACK)), 300, seed=5, q_v=1.001),
    "qmc_gsa_global_search_objective_q_v_near_3":
        lambda f, g, x0: _core.qmc_gsa_global_search_objective(
            _core.PyObjective(f, _core.Bounds(LOW, HIGH, SLACK)), 300, seed=5, q_v=2.999),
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


# The SA chains leave the box by design, but every point they hand over is a number, also where
# the visiting step's scale leaves the doubles (near either end of the index range).
CHAINS = {
    "run_gsa_q_v_near_1": lambda f: _core.run(f, LOW, HIGH, _core.Gsa(q_v=1.001), n_epochs=5,
                                              steps_per_epoch=20, seed=3),
    "run_gsa_q_v_near_3": lambda f: _core.run(f, LOW, HIGH, _core.Gsa(q_v=2.999), n_epochs=5,
                                              steps_per_epoch=20, seed=3),
    "run_qmc_gsa_q_v_near_1": lambda f: _core.run_qmc(f, LOW, HIGH, _core.Gsa(q_v=1.001),
                                                      n_starts=2, n_epochs=3, steps_per_epoch=20,
                                                      seed=3),
}


@pytest.mark.parametrize("name", list(CHAINS))
def test_every_point_a_chain_hands_over_is_finite(name):
    f = CornerPush(1.0)
    CHAINS[name](f)
    points = np.array(f.points)
    bad = ~np.isfinite(points).all(axis=1)
    assert points.shape[0] > 0 and not bad.any(), (
        f"{np.count_nonzero(bad)} of {len(points)} points not finite")


# Finite bounds whose width overflows the doubles (high - low = inf): the drivers that scale a unit
# design or uniform draws into the box still hand over only finite points inside it, and the
# point set holds only such points. Axis 2 is ordinary, and keeps its ordinary scaling.
WIDE_LOW = np.array([-1e308, -1.7e308, -1.0])
WIDE_HIGH = np.array([1e308, 1e308, 2.0])

WIDE_DRIVERS = {
    "additive_independence": lambda f, g: _core.additive_independence(
        f, WIDE_LOW, WIDE_HIGH, 400, seed=6, n_pilot=40, n_epochs=10, local_frac=0.5),
    "qmc_polish": lambda f, g: _core.qmc_polish(f, g, WIDE_LOW, WIDE_HIGH, 8, 25, seed=1),
    "shifted_qmc_polish": lambda f, g: _core.shifted_qmc_polish(f, g, WIDE_LOW, WIDE_HIGH, 6, 20,
                                                                seed=2, n_replicates=2),
    "qmc_best1bin_scout": lambda f, g: _core.qmc_best1bin_scout(f, WIDE_LOW, WIDE_HIGH, 300, seed=3,
                                                                population_size=10),
    # The chains mirror their proposals into the box, draw uniform starts in it and take their
    # step scales from its widths.
    "qmc_gsa_global_search": lambda f, g: _core.qmc_gsa_global_search(f, WIDE_LOW, WIDE_HIGH, 300,
                                                                      seed=4, n_chains=10),
    "qmc_trust_region_poll": lambda f, g: _core.qmc_trust_region_poll(
        f, WIDE_LOW, WIDE_HIGH, np.array([5e307, -1e308, 0.5]), 300, seed=5),
    "gpmd_optimize": lambda f, g: _core.gpmd_optimize(f, WIDE_LOW, WIDE_HIGH, 400, seed=12,
                                                      grad_fn=g),
    "gpmd_optimize_poll": lambda f, g: _core.gpmd_optimize(f, WIDE_LOW, WIDE_HIGH, 400, seed=13),
    "amsa_optimize": lambda f, g: _core.amsa_optimize(f, WIDE_LOW, WIDE_HIGH, 600, seed=14,
                                                      grad_fn=g),
    "amsa_optimize_no_gradient": lambda f, g: _core.amsa_optimize(f, WIDE_LOW, WIDE_HIGH, 600,
                                                                  seed=20),
    "bfwt_optimize": lambda f, g: _core.bfwt_optimize(f, WIDE_LOW, WIDE_HIGH, 400, seed=15,
                                                      grad_fn=g),
    "dmc_population_optimize": lambda f, g: _core.dmc_population_optimize(
        f, WIDE_LOW, WIDE_HIGH, 1500, seed=10, grad_fn=g),
    "dmc_population_optimize_no_gradient": lambda f, g: _core.dmc_population_optimize(
        f, WIDE_LOW, WIDE_HIGH, 1500, seed=11),
    "global_optimize": lambda f, g: _core.global_optimize(f, WIDE_LOW, WIDE_HIGH, 2000, seed=16,
                                                          grad_fn=g),
    "global_optimize_no_gradient": lambda f, g: _core.global_optimize(f, WIDE_LOW, WIDE_HIGH, 2000,
                                                                      seed=17),
    "global_optimize_legacy": lambda f, g: _core.global_optimize(f, WIDE_LOW, WIDE_HIGH, 2000,
                                                                 seed=18, grad_fn=g,
                                                                 policy="legacy"),
    "global_optimize_legacy_no_gradient": lambda f, g: _core.global_optimize(
        f, WIDE_LOW, WIDE_HIGH, 2000, seed=19, policy="legacy"),
}


class WideBowl:
    """A bowl scaled to the wide box, recording every point it is handed."""

    def __init__(self):
        self.points = []

    def __call__(self, x):
        self.points.append(np.array(x, copy=True))
        return float(np.sum((x / 1e308) ** 2))

    def grad(self, x):
        self.points.append(np.array(x, copy=True))
        return 2.0 * (x / 1e308) / 1e308


def assert_finite_inside(points):
    points = np.asarray(points)
    assert points.shape[0] > 0 and np.isfinite(points).all()
    assert ((points >= WIDE_LOW) & (points <= WIDE_HIGH + SLACK)).all()


@pytest.mark.parametrize("name", list(WIDE_DRIVERS))
def test_a_box_wider_than_the_doubles_gives_only_finite_points_inside(name):
    f = WideBowl()
    with np.errstate(over="ignore"):
        r = WIDE_DRIVERS[name](f, f.grad)
    assert_finite_inside(f.points)
    assert_finite_inside([r["best_pos"]])
    assert math.isfinite(r["best_val"])


# The edges of the doubles. On SUM_BOX the bounds' sum overflows (same sign, near the largest
# double), so a centre formed as (low + high) / 2 is inf; on FULL_BOX (the whole range) the
# difference of two far-apart points overflows. `sum_box_nan` rows answer NaN everywhere, so
# the driver returns its fallback centre.
MAX = np.finfo(float).max
SUM_LOW, SUM_HIGH = np.full(2, 1e308), np.full(2, MAX)
FULL_LOW, FULL_HIGH = np.full(5, -MAX), np.full(5, MAX)


def sum_box_handle(f, g):
    return _core.PyObjective(f, _core.Bounds(SUM_LOW, SUM_HIGH, SLACK), g)


# name -> (low, high, call(objective, gradient))
EDGE_DRIVERS = {
    "gle_langevin": (SUM_LOW, SUM_HIGH, lambda f, g: _core.gle_langevin(f, g, SUM_LOW, SUM_HIGH,
                                                                        20, omega0=0.05)),
    "gle_langevin_objective": (SUM_LOW, SUM_HIGH, lambda f, g: _core.gle_langevin_objective(
        sum_box_handle(f, g), 20, omega0=0.05)),
    "gle_langevin_estimated_omega0": (SUM_LOW, SUM_HIGH, lambda f, g: _core.gle_langevin(
        f, g, SUM_LOW, SUM_HIGH, 20)),
    "gle_langevin_preconditioned": (SUM_LOW, SUM_HIGH, lambda f, g: _core.gle_langevin_preconditioned(
        f, g, SUM_LOW, SUM_HIGH, 20, omega0=0.05)),
    "gle_langevin_preconditioned_objective": (
        SUM_LOW, SUM_HIGH, lambda f, g: _core.gle_langevin_preconditioned_objective(
            sum_box_handle(f, g), 20, omega0=0.05)),
    "global_optimize": (SUM_LOW, SUM_HIGH, lambda f, g: _core.global_optimize(
        f, SUM_LOW, SUM_HIGH, 100, seed=1, grad_fn=g)),
    "global_optimize_objective": (SUM_LOW, SUM_HIGH, lambda f, g: _core.global_optimize_objective(
        sum_box_handle(f, g), 100, seed=1)),
    "global_optimize_sum_box_nan": (SUM_LOW, SUM_HIGH, lambda f, g: _core.global_optimize(
        lambda x: f(x) * math.nan, SUM_LOW, SUM_HIGH, 30, seed=1)),
    "dmc_population_optimize_sum_box_nan": (SUM_LOW, SUM_HIGH, lambda f, g: _core.dmc_population_optimize(
        lambda x: f(x) * math.nan, SUM_LOW, SUM_HIGH, 30, seed=1)),
    "dmc_population_optimize_full_box": (FULL_LOW, FULL_HIGH, lambda f, g: _core.dmc_population_optimize(
        f, FULL_LOW, FULL_HIGH, 400, seed=0, target_n=6)),
    "dmc_population_optimize_full_box_gradient": (
        FULL_LOW, FULL_HIGH, lambda f, g: _core.dmc_population_optimize(
            f, FULL_LOW, FULL_HIGH, 400, seed=2, target_n=6, grad_fn=g)),
}


@pytest.mark.parametrize("name", list(EDGE_DRIVERS))
def test_at_the_edges_of_the_doubles_every_point_is_finite_and_inside(name):
    low, high, call = EDGE_DRIVERS[name]
    f = WideBowl()
    with np.errstate(over="ignore", invalid="ignore"):
        r = call(f, f.grad)
    for points in (f.points, [r["best_pos"]]):
        points = np.asarray(points)
        assert points.shape[0] > 0 and np.isfinite(points).all()
        assert ((points >= low) & (points <= high)).all()


def test_the_frequency_estimate_probes_around_a_centre_whose_sum_overflows():
    # Curvature 1e-300 on both axes: the estimate is its square root, from two gradient probes
    # per axis about the true centre, instead of the fallback without a call.
    points = []

    def grad(x):
        points.append(np.array(x, copy=True))
        return 1e-300 * x

    omega0 = _core.estimate_gle_omega0(WideBowl(), grad, SUM_LOW, SUM_HIGH)
    assert omega0 == pytest.approx(1e-150, rel=1e-6)
    points = np.array(points)
    assert points.shape == (4, 2) and ((points >= SUM_LOW) & (points <= SUM_HIGH)).all()


# Boxes so wide that a step scale times a gradient leaves the doubles: x @ x overflows on all of
# them and its gradient 2 x on the last. No method hands a point that is not finite to either
# callable; a trajectory or proposal that reaches one is a rejected proposal. Every entry that
# takes a gradient, run_hmc also at the extreme settings its checks accept, and the portfolio in
# both policies and both forms (its hmc arm's trajectories overflow here).
HUGE_SCALES = [1e160, 1e300, MAX]


class NonFiniteWatch:
    """x @ x and its gradient, keeping every point either is handed that is not finite."""

    def __init__(self):
        self.bad = []
        self.n_f = 0

    def __call__(self, x):
        self.n_f += 1
        if not np.isfinite(x).all():
            self.bad.append(("f", np.array(x, copy=True)))
        return float(x @ x)

    def grad(self, x):
        if not np.isfinite(x).all():
            self.bad.append(("g", np.array(x, copy=True)))
        return 2.0 * x


def watched_handle(f, g, low, high):
    return _core.PyObjective(f, _core.Bounds(low, high, SLACK), g)


# name -> call(objective, gradient, low, high)
GRADIENT_ENTRIES = {
    "polish": lambda f, g, lo, hi: _core.polish(f, g, lo, hi, hi / 2, max_fevals=100),
    "qmc_polish": lambda f, g, lo, hi: _core.qmc_polish(f, g, lo, hi, 8, 40, seed=1),
    "qmc_polish_objective": lambda f, g, lo, hi: _core.qmc_polish_objective(
        watched_handle(f, g, lo, hi), 8, 40, seed=1),
    "shifted_qmc_polish": lambda f, g, lo, hi: _core.shifted_qmc_polish(f, g, lo, hi, 6, 30,
                                                                        seed=2, n_replicates=2),
    "gpmd_optimize": lambda f, g, lo, hi: _core.gpmd_optimize(f, lo, hi, 400, seed=3, grad_fn=g),
    "amsa_optimize": lambda f, g, lo, hi: _core.amsa_optimize(f, lo, hi, 400, seed=3, grad_fn=g),
    "bfwt_optimize": lambda f, g, lo, hi: _core.bfwt_optimize(f, lo, hi, 400, seed=3, grad_fn=g),
    "dmc_population_optimize": lambda f, g, lo, hi: _core.dmc_population_optimize(
        f, lo, hi, 400, seed=4, grad_fn=g),
    "gle_langevin": lambda f, g, lo, hi: _core.gle_langevin(f, g, lo, hi, 100, seed=5),
    "gle_langevin_objective": lambda f, g, lo, hi: _core.gle_langevin_objective(
        watched_handle(f, g, lo, hi), 100, seed=5),
    "gle_langevin_preconditioned": lambda f, g, lo, hi: _core.gle_langevin_preconditioned(
        f, g, lo, hi, 100, seed=5),
    "gle_langevin_preconditioned_objective":
        lambda f, g, lo, hi: _core.gle_langevin_preconditioned_objective(
            watched_handle(f, g, lo, hi), 100, seed=5),
    "estimate_gle_omega0": lambda f, g, lo, hi: _core.estimate_gle_omega0(f, g, lo, hi),
    "run_hmc": lambda f, g, lo, hi: _core.run_hmc(f, g, lo, hi, n_epochs=2, steps_per_epoch=10,
                                                  seed=6),
    "run_hmc_epsilon_1e3": lambda f, g, lo, hi: _core.run_hmc(f, g, lo, hi, epsilon=1e3,
                                                              n_epochs=2, steps_per_epoch=10),
    "run_hmc_epsilon_1e100": lambda f, g, lo, hi: _core.run_hmc(f, g, lo, hi, epsilon=1e100,
                                                                n_epochs=2, steps_per_epoch=10),
    "run_hmc_t_init_inf": lambda f, g, lo, hi: _core.run_hmc(f, g, lo, hi, t_init=math.inf,
                                                             n_epochs=2, steps_per_epoch=10),
    "run_hmc_t_init_5e-324": lambda f, g, lo, hi: _core.run_hmc(f, g, lo, hi, t_init=5e-324,
                                                                n_epochs=2, steps_per_epoch=10),
    "global_optimize": lambda f, g, lo, hi: _core.global_optimize(f, lo, hi, 1500, grad_fn=g),
    "global_optimize_legacy": lambda f, g, lo, hi: _core.global_optimize(
        f, lo, hi, 1500, grad_fn=g, policy="legacy"),
    "global_optimize_objective": lambda f, g, lo, hi: _core.global_optimize_objective(
        watched_handle(f, g, lo, hi), 1500),
}


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("scale", HUGE_SCALES, ids=["1e160", "1e300", "max"])
@pytest.mark.parametrize("name", list(GRADIENT_ENTRIES))
def test_no_point_that_is_not_finite_reaches_either_callable(name, scale, dim):
    f = NonFiniteWatch()
    with np.errstate(over="ignore", invalid="ignore"):
        GRADIENT_ENTRIES[name](f, f.grad, np.full(dim, -scale), np.full(dim, scale))
    assert not f.bad, f"{len(f.bad)} points not finite; first: {f.bad[0]!r}"


# Finite boxes whose widths, or whose bounds' sums, lie near the top of the doubles. Every form of
# global_optimize runs to its end (the arms' step scales, sigmas and trial coordinates stay finite,
# so nothing panics), hands both callables only finite points inside the box, and reports exactly
# the calls it made: none of these rows is the centre-probe case, the one run the README names as
# counting a call it did not make. Each row panicked or miscounted before.
def edge_sin(x):
    return float(np.sum(np.sin(x * 1e-300)))


def edge_sin_grad(x):
    return np.cos(x * 1e-300) * 1e-300


def edge_bowl(x):
    return float(np.sum((x / MAX - 0.3) ** 2))


def edge_bowl_grad(x):
    return 2.0 * (x / MAX - 0.3) / MAX


class CallWatch:
    """Counts the calls of an objective and its gradient, keeping any point either is handed that
    is not finite or lies outside the box."""

    def __init__(self, fn, grad, low, high):
        self.fn, self.grad_fn, self.low, self.high = fn, grad, low, high
        self.n_f = self.n_g = 0
        self.bad = []

    def watch(self, x):
        if not (np.isfinite(x).all() and (x >= self.low).all() and (x <= self.high).all()):
            self.bad.append(np.array(x, copy=True))

    def __call__(self, x):
        self.n_f += 1
        self.watch(x)
        return self.fn(x)

    def grad(self, x):
        self.n_g += 1
        self.watch(x)
        return self.grad_fn(x)


# (form, gradient, low, high, dim, seed, budget, noise, objective)
EDGE_RUNS = [
    ("legacy", False, -MAX, 0.0, 2, 1, 3000, None, "sin"),            # panicked
    ("auto", True, 0.0, MAX, 2, 1, 3000, None, "bowl"),               # panicked
    ("handle", False, -MAX / 3, MAX / 3, 2, 2, 3000, None, "bowl"),  # panicked
    ("handle", True, 2.25e307, MAX, 2, 2, 3000, None, "sin"),         # panicked
    ("legacy", True, -1e307, 1e308, 2, 2, 3000, None, "bowl"),        # panicked
    ("auto", False, -MAX, MAX, 1, 1, 3000, None, "sin"),              # counted uncalled requests
    ("auto", True, -1e308, 1e308, 1, 1, 300, 0.1, "sin"),             # counted uncalled requests
    ("handle", False, -MAX, MAX, 3, 1, 3000, 0.1, "push"),            # counted uncalled requests
]
EDGE_OBJECTIVES = {"sin": (edge_sin, edge_sin_grad), "bowl": (edge_bowl, edge_bowl_grad),
                   "push": (lambda x: float(-np.sum(x * 1e-308)),
                            lambda x: np.full(x.size, -1e-308))}


@pytest.mark.parametrize("form, gradient, lo, hi, dim, seed, budget, noise, objective", EDGE_RUNS)
def test_at_the_edge_of_the_doubles_a_portfolio_run_ends_and_counts_the_calls_it_made(
        form, gradient, lo, hi, dim, seed, budget, noise, objective):
    low, high = np.full(dim, lo), np.full(dim, hi)
    w = CallWatch(*EDGE_OBJECTIVES[objective], low, high)
    g = w.grad if gradient else None
    with np.errstate(over="ignore", invalid="ignore"):
        if form == "handle":
            h = _core.PyObjective(w, _core.Bounds(low, high, 0.0), g)
            r = _core.global_optimize_objective(h, budget, seed, use_gradient=gradient,
                                                noise_sigma=noise)
        else:
            r = _core.global_optimize(w, low, high, budget, seed, grad_fn=g, noise_sigma=noise,
                                      policy=form)
    assert (r["n_evals"], r["n_grads"]) == (w.n_f, w.n_g)
    assert w.n_f > 0 and not w.bad, f"{len(w.bad)} points not finite or outside; {w.bad[:1]!r}"
    best = r["best_pos"]
    assert np.isfinite(best).all() and ((best >= low) & (best <= high)).all()
    assert math.isfinite(r["best_val"])


# On any box: a run_hmc trajectory that leaves the doubles (a step of 1e100 overflows within two
# drifts; an infinite temperature makes the step NaN; a temperature of 5e-324 makes the force
# overflow) is refused where it leaves them. Nothing past it is handed on, the end point is not
# evaluated, and the chain keeps its state: the start, evaluated once.
@pytest.mark.parametrize("settings", [dict(epsilon=1e100), dict(t_init=math.inf),
                                      dict(t_init=5e-324)], ids=str)
def test_a_run_hmc_trajectory_that_leaves_the_doubles_is_refused_and_the_chain_stays(settings):
    f = NonFiniteWatch()
    x0 = np.array([0.5, -0.25])
    with np.errstate(over="ignore", invalid="ignore"):
        h = _core.run_hmc(f, f.grad, -np.ones(2), np.ones(2), n_epochs=3, steps_per_epoch=4,
                          x0=x0, **settings)
    assert not f.bad
    assert (h.total_accepted, h.total_rejected, f.n_f) == (0, 12, 1)
    assert h.best_pos == x0.tolist() and h.best_val == 0.3125


# A box on whose both axes low + (high - low) rounds one ulp above high: a point mirrored or
# scaled onto the upper face would land past it. The slope pushes every driver there, and no
# slack is granted: every point handed over lies in the box to the last bit, and the best value
# returned is the value at the best point returned.
ULP_LOW = np.array([-1.0452210818317111, -2.912877637275396])
ULP_HIGH = np.array([2.3661700534065395, 0.6650749988191051])


class UpperPush:
    """f(x) = -sum(x), its gradient and a batch method, recording every point they are handed."""

    def __init__(self):
        self.points = []

    def value(self, x):
        return float(-(x[0] + x[1]))

    def __call__(self, x):
        self.points.append(np.array(x, copy=True))
        return self.value(x)

    def eval_batch(self, xs):
        self.points.extend(np.array(row, copy=True) for row in xs)
        return np.array([self.value(row) for row in xs])

    def grad(self, x):
        self.points.append(np.array(x, copy=True))
        return np.array([-1.0, -1.0])


ULP_DRIVERS = {
    "qmc_gsa_global_search": lambda f, g: _core.qmc_gsa_global_search(f, ULP_LOW, ULP_HIGH, 300,
                                                                      seed=4, n_chains=10),
    "dmc_population_optimize": lambda f, g: _core.dmc_population_optimize(
        f, ULP_LOW, ULP_HIGH, 500, seed=10, grad_fn=g),
    "global_optimize": lambda f, g: _core.global_optimize(f, ULP_LOW, ULP_HIGH, 500, seed=1,
                                                          grad_fn=g),
    "global_optimize_no_gradient": lambda f, g: _core.global_optimize(f, ULP_LOW, ULP_HIGH, 500,
                                                                      seed=2),
    "global_optimize_objective": lambda f, g: _core.global_optimize_objective(
        _core.PyObjective(f, _core.Bounds(ULP_LOW, ULP_HIGH, SLACK), g), 500, seed=3),
}


@pytest.mark.parametrize("name", list(ULP_DRIVERS))
def test_a_point_on_the_upper_face_is_handed_over_on_it_not_an_ulp_past(name):
    assert (ULP_LOW + (ULP_HIGH - ULP_LOW) > ULP_HIGH).all()
    f = UpperPush()
    r = ULP_DRIVERS[name](f, f.grad)
    points = np.array(f.points)
    outside = ~((points >= ULP_LOW) & (points <= ULP_HIGH)).all(axis=1)
    assert not outside.any(), f"{np.count_nonzero(outside)} of {len(points)} points past the box"
    best = np.asarray(r["best_pos"])
    assert ((best >= ULP_LOW) & (best <= ULP_HIGH)).all()
    assert r["best_val"] == f.value(best)


def test_the_point_set_of_a_box_wider_than_the_doubles_stays_finite_and_keeps_ordinary_axes():
    points = np.array(_core.low_discrepancy_points(WIDE_LOW, WIDE_HIGH, 64))
    assert_finite_inside(points)
    assert len(np.unique(points[:, 0])) == 64  # spread, not piled on a corner
    # The ordinary axis keeps the plain scaling, bit for bit.
    plain = np.array(_core.low_discrepancy_points(np.array([0.0, 0.0, -1.0]),
                                                  np.array([1.0, 1.0, 2.0]), 64))
    assert points[:, 2].tobytes() == plain[:, 2].tobytes()


# Entries whose Parts leave the box unchecked refuse a NaN or infinite box (and, where the result
# would have no meaning, a crossed one) with the shared box texts, before any evaluation.
NAN, INF = math.nan, math.inf
LO2, HI2 = np.array([0.0, 0.0]), np.array([1.0, 1.0])
BAD_BOXES = [
    ("additive_independence", [NAN, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("additive_independence", [0.0, 0.0], [1.0, INF], "bounds must be finite at dimension 1"),
    ("gle_langevin", [-INF, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("gle_langevin", [0.0, 0.0], [1.0, NAN], "bounds must be finite at dimension 1"),
    ("gle_langevin", [0.0, 2.0], [1.0, 1.0],
     "low[1] must be strictly less than high[1] (got 2 >= 1)"),
    ("gle_langevin_preconditioned", [0.0, -INF], [1.0, 1.0],
     "bounds must be finite at dimension 1"),
    ("gle_langevin_preconditioned", [3.0, 0.0], [1.0, 1.0],
     "low[0] must be strictly less than high[0] (got 3 >= 1)"),
    ("estimate_gle_omega0", [NAN, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("estimate_gle_omega0", [0.0, 0.0], [INF, 1.0], "bounds must be finite at dimension 0"),
    ("estimate_gle_omega0", [0.0, 2.0], [1.0, 1.0],
     "low[1] must be strictly less than high[1] (got 2 >= 1)"),
    # The drivers that draw from the box (the handle entries read the handle's box).
    ("qmc_polish", [NAN, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("qmc_polish_objective", [0.0, 0.0], [1.0, INF], "bounds must be finite at dimension 1"),
    ("shifted_qmc_polish", [-INF, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("qmc_best1bin_scout", [-INF, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("qmc_best1bin_scout_objective", [0.0, NAN], [1.0, 1.0],
     "bounds must be finite at dimension 1"),
    ("qmc_gsa_global_search", [0.0, 0.0], [INF, 1.0], "bounds must be finite at dimension 0"),
    ("qmc_gsa_global_search_objective", [0.0, -INF], [1.0, 1.0],
     "bounds must be finite at dimension 1"),
    ("qmc_trust_region_poll", [0.0, 0.0], [1.0, NAN], "bounds must be finite at dimension 1"),
    ("qmc_trust_region_poll_objective", [-INF, 0.0], [1.0, 1.0],
     "bounds must be finite at dimension 0"),
    ("run_qmc", [0.0, 0.0], [1.0, INF], "bounds must be finite at dimension 1"),
    ("run_qmc", [NAN, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    ("gle_langevin_objective", [0.0, 0.0], [INF, 1.0], "bounds must be finite at dimension 0"),
    ("gle_langevin_objective", [0.0, 2.0], [1.0, 1.0],
     "low[1] must be strictly less than high[1] (got 2 >= 1)"),
    ("gle_langevin_preconditioned_objective", [0.0, NAN], [1.0, 1.0],
     "bounds must be finite at dimension 1"),
    # The polish draws nothing: a NaN bound is refused, an infinite one only where the start
    # clipped into the box lies at infinity.
    ("polish", [0.0, NAN], [1.0, 1.0], "bounds must be finite at dimension 1"),
    ("polish_from_infinity", [0.0, 0.0], [1.0, INF], "bounds must be finite at dimension 1"),
    ("polish_from_nan", [-INF, 0.0], [1.0, 1.0], "bounds must be finite at dimension 0"),
    # A NaN bound is refused before a crossed axis is looked at, as in the multistarts.
    ("polish", [2.0, NAN], [1.0, 1.0], "bounds must be finite at dimension 1"),
]
# A crossed box keeps the drivers' own panic, now raised before the first evaluation.
CROSSED_BOXES = [
    ("additive_independence", [-1.0, 1.0, -1.0], [1.0, -1.0, 1.0],
     "clamp with crossed or NaN limits"),
    ("qmc_trust_region_poll", [0.0, 2.0], [1.0, 1.0], "bounds require high >= low on every axis"),
    ("qmc_trust_region_poll_objective", [0.0, 2.0], [1.0, 1.0],
     "bounds require high >= low on every axis"),
    ("polish", [0.0, 2.0], [1.0, 1.0], "bounds require high >= low on every axis"),
    ("polish", [-INF, 2.0], [1.0, 1.0], "bounds require high >= low on every axis"),
]


def handle(f, g, lo, hi):
    return _core.PyObjective(f, _core.Bounds(lo, hi, SLACK), g)


BOX_CALLS = {
    "additive_independence": lambda f, g, lo, hi: _core.additive_independence(f, lo, hi, 60,
                                                                              n_epochs=4),
    "gle_langevin": lambda f, g, lo, hi: _core.gle_langevin(f, g, lo, hi, 50),
    "gle_langevin_preconditioned": lambda f, g, lo, hi: _core.gle_langevin_preconditioned(
        f, g, lo, hi, 50),
    "estimate_gle_omega0": lambda f, g, lo, hi: _core.estimate_gle_omega0(f, g, lo, hi),
    "qmc_polish": lambda f, g, lo, hi: _core.qmc_polish(f, g, lo, hi, 8, 10),
    "qmc_polish_objective": lambda f, g, lo, hi: _core.qmc_polish_objective(handle(f, g, lo, hi),
                                                                            8, 10),
    "shifted_qmc_polish": lambda f, g, lo, hi: _core.shifted_qmc_polish(f, g, lo, hi, 8, 10),
    "qmc_best1bin_scout": lambda f, g, lo, hi: _core.qmc_best1bin_scout(f, lo, hi, 60,
                                                                        population_size=6),
    "qmc_best1bin_scout_objective": lambda f, g, lo, hi: _core.qmc_best1bin_scout_objective(
        handle(f, g, lo, hi), 60, population_size=6),
    "qmc_gsa_global_search": lambda f, g, lo, hi: _core.qmc_gsa_global_search(f, lo, hi, 60,
                                                                              n_chains=6),
    "qmc_gsa_global_search_objective": lambda f, g, lo, hi: _core.qmc_gsa_global_search_objective(
        handle(f, g, lo, hi), 60, n_chains=6),
    "qmc_trust_region_poll": lambda f, g, lo, hi: _core.qmc_trust_region_poll(
        f, lo, hi, np.full(lo.size, 0.5), 60),
    "qmc_trust_region_poll_objective": lambda f, g, lo, hi: _core.qmc_trust_region_poll_objective(
        handle(f, g, lo, hi), np.full(lo.size, 0.5), 60),
    "run_qmc": lambda f, g, lo, hi: _core.run_qmc(f, lo, hi, _core.Boltzmann(), n_starts=2,
                                                  n_epochs=2, steps_per_epoch=5),
    "gle_langevin_objective": lambda f, g, lo, hi: _core.gle_langevin_objective(
        handle(f, g, lo, hi), 50),
    "gle_langevin_preconditioned_objective":
        lambda f, g, lo, hi: _core.gle_langevin_preconditioned_objective(handle(f, g, lo, hi), 50),
    "polish": lambda f, g, lo, hi: _core.polish(f, g, lo, hi, np.full(lo.size, 0.5)),
    "polish_from_infinity": lambda f, g, lo, hi: _core.polish(f, g, lo, hi, np.full(lo.size, INF)),
    "polish_from_nan": lambda f, g, lo, hi: _core.polish(f, g, lo, hi, np.full(lo.size, NAN)),
}


@pytest.mark.parametrize("name, low, high, exc_type, text",
                         [(n, lo, hi, ValueError, t) for n, lo, hi, t in BAD_BOXES]
                         + [(n, lo, hi, "panic", t) for n, lo, hi, t in CROSSED_BOXES])
def test_a_non_finite_or_meaningless_box_is_refused_before_any_evaluation(name, low, high,
                                                                          exc_type, text,
                                                                          panic_exc):
    calls = []
    f = lambda x: calls.append(1) or 0.0  # noqa: E731
    g = lambda x: calls.append(1) or np.zeros(len(low))  # noqa: E731
    assert_raises_exactly(lambda: BOX_CALLS[name](f, g, np.array(low), np.array(high)), exc_type,
                          text, panic_exc)
    assert calls == []


def test_the_parts_own_checks_still_come_first_and_ordinary_edge_boxes_still_run(panic_exc):
    f = lambda x: float(np.sum(x * x))  # noqa: E731
    bad = np.array([NAN, 0.0])
    with pytest.raises(ValueError, match="^max_fevals must be positive$"):
        _core.additive_independence(f, bad, HI2, 0)
    with pytest.raises(ValueError, match="^omega0 must be positive$"):
        _core.gle_langevin(f, lambda x: 2 * x, bad, HI2, 10, omega0=0.0)
    with pytest.raises(ValueError, match="^omega0 must be positive$"):
        _core.gle_langevin_objective(handle(f, lambda x: 2 * x, bad, HI2), 10, omega0=0.0)
    with pytest.raises(ValueError, match="^n_starts must be positive$"):
        _core.qmc_polish(f, lambda x: 2 * x, bad, HI2, 0, 10)
    with pytest.raises(ValueError, match="^center dimension must match objective bounds$"):
        _core.qmc_trust_region_poll_objective(handle(f, None, bad, HI2), np.zeros(3), 10)
    with pytest.raises(ValueError, match="^max_fevals must be positive$"):
        _core.polish(f, lambda x: 2 * x, bad, HI2, np.zeros(2), max_fevals=0)
    with pytest.raises(panic_exc, match=r"^q_v must lie in \(1, 3\)$"):
        _core.run_qmc(f, bad, HI2, _core.Gsa(q_v=3.5))
    # An empty box keeps its 0.2; a fixed coordinate (low == high) still runs.
    assert _core.estimate_gle_omega0(f, lambda x: 2 * x, np.zeros(0), np.zeros(0)) == 0.2
    r = _core.additive_independence(f, np.array([0.0, 0.5]), np.array([1.0, 0.5]), 60, seed=1)
    assert r["best_pos"][1] == 0.5 and math.isfinite(r["best_val"])


def test_the_polish_keeps_an_infinite_side_and_moves_along_it():
    # The polish draws nothing from the box: from a finite start, an infinite bound is a side
    # without a wall.
    c = np.array([0.3, -3.0])
    r = _core.polish(lambda x: float(np.sum((x - c) ** 2)), lambda x: 2.0 * (x - c),
                     np.array([0.0, -INF]), np.array([1.0, 1.0]), np.array([0.5, 0.5]))
    np.testing.assert_allclose(r["best_pos"], c, rtol=0, atol=1e-12)
    assert r["projected_stationary"] and r["best_val"] < 1e-20
