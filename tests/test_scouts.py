"""Scout entries: the best/1/bin DE scout, QMC-seeded GSA and the trust-region poll, each over a
Python callable and over a native objective handle."""
import inspect
import sys
from fractions import Fraction

import numpy as np
import pytest

from conftest import Recorder, assert_same, raise_value_error
from conftest import shifted_sphere as sphere
from tamsel import _core

QMC_KEYS = ["best_pos", "best_val", "n_evals", "n_grads", "n_starts", "n_polished",
            "polished_values", "polished_projected_grad_norms", "polished_stationary"]
ARRAY = "numpy.ndarray[float64, ndim=1]"
PANIC = "panic"  # stands for the module's panic exception class
NAN, INF = float("nan"), float("inf")
Z2, O2 = np.zeros(2), np.ones(2)
LOW3, HIGH3 = np.array([-1.0, 0.0, 2.0]), np.array([1.0, 2.0, 5.0])
CENTER3 = np.array([0.0, 1.0, 3.0])


def handle_of(fn, low=LOW3, high=HIGH3):
    return _core.PyObjective(fn, _core.Bounds(low, high))


# --- signatures ------------------------------------------------------------------------------

SIGNATURES = [
    (_core.qmc_best1bin_scout, "(obj_fn, low, high, max_evals, seed=0, population_size=30, "
     "weight_min=0.5, weight_span=0.5, crossover_rate=0.7)",
     "Runs a QMC best/1/bin differential-evolution scout."),
    (_core.qmc_best1bin_scout_objective, "(objective, max_evals, seed=0, population_size=30, "
     "weight_min=0.5, weight_span=0.5, crossover_rate=0.7)",
     "Runs a QMC best/1/bin scout using an `orvek` native objective handle."),
    (_core.qmc_gsa_global_search, "(obj_fn, low, high, max_evals, seed=0, n_chains=30, t_init=1.0, "
     "q_v=2.62, q_a=1.7)",
     "Runs bounded QMC-initialized generalized simulated annealing."),
    (_core.qmc_gsa_global_search_objective, "(objective, max_evals, seed=0, n_chains=30, "
     "t_init=1.0, q_v=2.62, q_a=1.7)",
     "Runs bounded QMC-initialized GSA using a native objective handle."),
    (_core.qmc_trust_region_poll, "(obj_fn, low, high, center, max_evals, seed=0, "
     "radius_fraction=0.0, n_levels=3, points_per_level=0)",
     "Runs a local shifted-QMC trust-region poll."),
    (_core.qmc_trust_region_poll_objective, "(objective, center, max_evals, seed=0, "
     "radius_fraction=0.0, n_levels=3, points_per_level=0)",
     "Runs a local shifted-QMC trust-region poll using a native objective handle."),
]


@pytest.mark.parametrize("fn, text, summary", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_signature_and_docstring(fn, text, summary):
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__ == summary
    assert fn.__module__ == "tamsel._core"


# --- error table -----------------------------------------------------------------------------

F = Recorder(sphere)
HANDLE = handle_of(F, Z2, O2)
EMPTY_HANDLE = handle_of(F, np.zeros(0), np.zeros(0))


def de(**kw):
    args = dict(obj_fn=F, low=Z2, high=O2, max_evals=40) | kw
    return lambda: _core.qmc_best1bin_scout(**args)


def de_handle(**kw):
    args = dict(objective=HANDLE, max_evals=40) | kw
    return lambda: _core.qmc_best1bin_scout_objective(**args)


def gsa(**kw):
    args = dict(obj_fn=F, low=Z2, high=O2, max_evals=40) | kw
    return lambda: _core.qmc_gsa_global_search(**args)


def gsa_handle(**kw):
    args = dict(objective=HANDLE, max_evals=40) | kw
    return lambda: _core.qmc_gsa_global_search_objective(**args)


def poll(**kw):
    args = dict(obj_fn=F, low=Z2, high=O2, center=Z2, max_evals=20) | kw
    return lambda: _core.qmc_trust_region_poll(**args)


def poll_handle(**kw):
    args = dict(objective=HANDLE, center=Z2, max_evals=20) | kw
    return lambda: _core.qmc_trust_region_poll_objective(**args)


LENGTHS = "low and high must have the same length"
NO_DIMS = "bounds must have at least one dimension"
MAX_EVALS = "max_evals must be positive"
POPULATION = "population_size must be at least 4"
COVER = "max_evals must cover the initial population"
WEIGHT_MIN = "weight_min must be finite and non-negative"
WEIGHT_SPAN = "weight_span must be finite and non-negative"
CROSSOVER = "crossover_rate must be in [0, 1]"
N_CHAINS = "n_chains must be positive"
T_INIT = "t_init must be finite and positive"
Q_V = "q_v must lie in (1, 3)"
Q_A = "q_a must be finite"
RADIUS = "radius_fraction must be finite and non-negative"
N_LEVELS = "n_levels must be positive"
CENTER_LENGTHS = "low, high, and center must have the same length"
CENTER_DIMS = "center dimension must match objective bounds"
OBJECTIVE_DIMS = "objective dimension must be positive"

# (id, call, raised, text); nothing is ever evaluated before these failures.
ERRORS = [
    ("de-lengths", de(high=np.ones(3)), ValueError, LENGTHS),
    ("de-lengths-first", de(high=np.ones(3), max_evals=0), ValueError, LENGTHS),
    ("de-empty", de(low=np.zeros(0), high=np.zeros(0)), ValueError, NO_DIMS),
    ("de-empty-before-max_evals", de(low=np.zeros(0), high=np.zeros(0), max_evals=0), ValueError,
     NO_DIMS),
    ("de-max_evals-0", de(max_evals=0), ValueError, MAX_EVALS),
    ("de-population-3", de(population_size=3), ValueError, POPULATION),
    ("de-population-before-cover", de(population_size=3, max_evals=2), ValueError, POPULATION),
    ("de-cover", de(max_evals=10), ValueError, COVER),
    ("de-cover-before-weights", de(max_evals=29, weight_min=-1.0), ValueError, COVER),
    ("de-weight_min-negative", de(weight_min=-1e-300), ValueError, WEIGHT_MIN),
    ("de-weight_min-nan", de(weight_min=NAN), ValueError, WEIGHT_MIN),
    ("de-weight_min-inf", de(weight_min=INF), ValueError, WEIGHT_MIN),
    ("de-weight_min-before-span", de(weight_min=NAN, weight_span=NAN), ValueError, WEIGHT_MIN),
    ("de-weight_span-inf", de(weight_span=INF), ValueError, WEIGHT_SPAN),
    ("de-weight_span-negative", de(weight_span=-0.5), ValueError, WEIGHT_SPAN),
    ("de-crossover-above", de(crossover_rate=1.01), ValueError, CROSSOVER),
    ("de-crossover-below", de(crossover_rate=-1e-300), ValueError, CROSSOVER),
    ("de-crossover-nan", de(crossover_rate=NAN), ValueError, CROSSOVER),
    # The entry leaves the box's order to the driver, whose design refuses it.
    ("de-crossed-box", de(low=np.array([0.0, 1.0]), high=np.array([1.0, 0.0])), PANIC,
     "bounds require high >= low on every axis"),
    ("de-low-strided", de(low=np.zeros(4)[::2]), TypeError, "The given array is not contiguous"),
    ("de-population-negative", de(population_size=-4), OverflowError,
     "can't convert negative int to unsigned"),
    ("de-weight_min-str", de(weight_min="0.5"), TypeError,
     "argument 'weight_min': must be real number, not str"),

    ("de-handle-function", de_handle(objective=sphere), TypeError,
     "argument 'objective': 'function' object cannot be converted to 'PyObjective'"),
    ("de-handle-max_evals-0", de_handle(max_evals=0), ValueError, MAX_EVALS),
    ("de-handle-population-3", de_handle(population_size=3), ValueError, POPULATION),
    ("de-handle-cover", de_handle(max_evals=10), ValueError, COVER),
    ("de-handle-weight_min", de_handle(weight_min=-1.0), ValueError, WEIGHT_MIN),
    ("de-handle-weight_span", de_handle(weight_span=NAN), ValueError, WEIGHT_SPAN),
    ("de-handle-crossover", de_handle(crossover_rate=2.0), ValueError, CROSSOVER),
    ("de-handle-empty-box", de_handle(objective=EMPTY_HANDLE), PANIC, OBJECTIVE_DIMS),

    ("gsa-lengths-first", gsa(low=np.zeros(2), high=np.ones(3), max_evals=0), ValueError, LENGTHS),
    ("gsa-empty", gsa(low=np.zeros(0), high=np.zeros(0), max_evals=0), ValueError, NO_DIMS),
    ("gsa-max_evals-0", gsa(max_evals=0), ValueError, MAX_EVALS),
    ("gsa-n_chains-0", gsa(n_chains=0), ValueError, N_CHAINS),
    ("gsa-n_chains-before-t_init", gsa(n_chains=0, t_init=0.0), ValueError, N_CHAINS),
    ("gsa-t_init-0", gsa(t_init=0.0), ValueError, T_INIT),
    ("gsa-t_init-negative", gsa(t_init=-1.0), ValueError, T_INIT),
    ("gsa-t_init-inf", gsa(t_init=INF), ValueError, T_INIT),
    ("gsa-t_init-nan", gsa(t_init=NAN), ValueError, T_INIT),
    ("gsa-q_v-1", gsa(q_v=1.0), ValueError, Q_V),
    ("gsa-q_v-3", gsa(q_v=3.0), ValueError, Q_V),
    ("gsa-q_v-nan", gsa(q_v=NAN), ValueError, Q_V),
    ("gsa-q_v-before-q_a", gsa(q_v=NAN, q_a=NAN), ValueError, Q_V),
    ("gsa-q_a-inf", gsa(q_a=INF), ValueError, Q_A),
    ("gsa-q_a-nan", gsa(q_a=NAN), ValueError, Q_A),
    ("gsa-high-list", gsa(high=[1.0, 1.0]), TypeError,
     f"argument 'high': 'list' object cannot be converted to '{ARRAY}'"),

    ("gsa-handle-bounds", gsa_handle(objective=_core.Bounds(Z2, O2)), TypeError,
     "argument 'objective': 'Bounds' object cannot be converted to 'PyObjective'"),
    ("gsa-handle-max_evals-0", gsa_handle(max_evals=0), ValueError, MAX_EVALS),
    ("gsa-handle-n_chains-0", gsa_handle(n_chains=0), ValueError, N_CHAINS),
    ("gsa-handle-t_init", gsa_handle(t_init=-0.0), ValueError, T_INIT),
    ("gsa-handle-q_v", gsa_handle(q_v=0.5), ValueError, Q_V),
    ("gsa-handle-q_a", gsa_handle(q_a=-INF), ValueError, Q_A),
    ("gsa-handle-empty-box", gsa_handle(objective=EMPTY_HANDLE), PANIC, OBJECTIVE_DIMS),

    ("poll-center-longer", poll(center=np.zeros(3)), ValueError, CENTER_LENGTHS),
    ("poll-high-shorter", poll(high=np.ones(1), max_evals=0), ValueError, CENTER_LENGTHS),
    ("poll-empty", poll(low=np.zeros(0), high=np.zeros(0), center=np.zeros(0)), ValueError, NO_DIMS),
    ("poll-max_evals-0", poll(max_evals=0), ValueError, MAX_EVALS),
    ("poll-max_evals-before-radius", poll(max_evals=0, radius_fraction=-1.0), ValueError, MAX_EVALS),
    ("poll-radius-negative", poll(radius_fraction=-1e-300), ValueError, RADIUS),
    ("poll-radius-inf", poll(radius_fraction=INF), ValueError, RADIUS),
    ("poll-radius-nan", poll(radius_fraction=NAN), ValueError, RADIUS),
    ("poll-radius-before-levels", poll(radius_fraction=NAN, n_levels=0), ValueError, RADIUS),
    ("poll-n_levels-0", poll(n_levels=0), ValueError, N_LEVELS),
    ("poll-center-strided", poll(center=np.zeros(4)[::2]), TypeError,
     "The given array is not contiguous"),

    ("poll-handle-center-first", poll_handle(center=np.zeros(3), max_evals=0), ValueError,
     CENTER_DIMS),
    ("poll-handle-max_evals-0", poll_handle(max_evals=0), ValueError, MAX_EVALS),
    ("poll-handle-radius", poll_handle(radius_fraction=-1.0), ValueError, RADIUS),
    ("poll-handle-n_levels-0", poll_handle(n_levels=0), ValueError, N_LEVELS),
    ("poll-handle-center-list", poll_handle(center=[0.0, 0.0]), TypeError,
     f"argument 'center': 'list' object cannot be converted to '{ARRAY}'"),
]


@pytest.mark.parametrize("call, exc_type, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_table(call, exc_type, text, panic_exc):
    F.points.clear()
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is (panic_exc if exc_type == PANIC else exc_type)
    assert str(info.value) == text
    assert F.calls == 0


ACCEPTED = [
    ("de-defaults-at-the-population", de(max_evals=30)),
    ("de-crossover-0", de(crossover_rate=0.0)),
    ("de-crossover-1", de(crossover_rate=1.0)),
    ("de-weight_min-minus-0", de(weight_min=-0.0)),
    ("de-zero-weights", de(weight_min=0.0, weight_span=0.0)),
    ("gsa-q_v-1.5", gsa(q_v=1.5)),
    ("gsa-q_v-2.99", gsa(q_v=2.99)),
    ("gsa-t_init-subnormal", gsa(t_init=5e-324)),
    ("gsa-q_a-negative", gsa(q_a=-5.0)),
    ("gsa-one-evaluation", gsa(max_evals=1)),
    ("poll-automatic", poll(radius_fraction=0.0, points_per_level=0)),
    ("poll-one-evaluation", poll(max_evals=1)),
    ("poll-wide-radius", poll(radius_fraction=1e300)),
    ("poll-handle-empty-box", poll_handle(objective=EMPTY_HANDLE, center=np.zeros(0))),
]


@pytest.mark.parametrize("call", [a[1] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted_edge_values(call):
    r = call()
    assert list(r) == QMC_KEYS
    assert r["n_evals"] > 0


# --- result dictionaries and counts ------------------------------------------------------------

SCOUTS = {
    "de": lambda f, **kw: _core.qmc_best1bin_scout(f, LOW3, HIGH3, **kw),
    "de-handle": lambda f, **kw: _core.qmc_best1bin_scout_objective(handle_of(f), **kw),
    "gsa": lambda f, **kw: _core.qmc_gsa_global_search(f, LOW3, HIGH3, **kw),
    "gsa-handle": lambda f, **kw: _core.qmc_gsa_global_search_objective(handle_of(f), **kw),
    "poll": lambda f, **kw: _core.qmc_trust_region_poll(f, LOW3, HIGH3, CENTER3, **kw),
    "poll-handle": lambda f, **kw: _core.qmc_trust_region_poll_objective(handle_of(f), CENTER3, **kw),
}


@pytest.mark.parametrize("form", SCOUTS)
def test_dicts_and_counts(form):
    f = Recorder(sphere)
    r = SCOUTS[form](f, max_evals=100, seed=5)
    assert list(r) == QMC_KEYS
    assert r["best_pos"].dtype == np.float64 and r["best_pos"].shape == (3,)
    assert [type(r[k]) for k in QMC_KEYS[1:6]] == [float, int, int, int, int]
    assert r["n_grads"] == 0 and r["n_polished"] == 0
    assert r["polished_values"] == r["polished_projected_grad_norms"] == r["polished_stationary"] == []
    assert r["n_evals"] == f.calls <= 100
    assert np.all((r["best_pos"] >= LOW3) & (r["best_pos"] <= HIGH3))
    assert r["best_val"] == min(sphere(x) for x in f.points)
    assert r["best_val"] == sphere(r["best_pos"])
    kind = form.split("-")[0]
    expected_starts = {"de": 30, "gsa": 30, "poll": r["n_evals"]}[kind]
    assert r["n_starts"] == expected_starts
    if kind == "de":
        assert r["n_evals"] == 100  # the scout spends its whole budget
    if kind == "poll":
        assert f.points[0].tolist() == CENTER3.tolist()  # the centre is evaluated first


def test_chains_are_capped_by_the_budget():
    assert _core.qmc_gsa_global_search(sphere, LOW3, HIGH3, 10)["n_starts"] == 10
    assert _core.qmc_gsa_global_search(sphere, LOW3, HIGH3, 200, n_chains=7)["n_starts"] == 7
    assert _core.qmc_best1bin_scout(sphere, LOW3, HIGH3, 200, population_size=4)["n_starts"] == 4


def test_poll_clips_its_centre():
    f = Recorder(sphere)
    _core.qmc_trust_region_poll(f, LOW3, HIGH3, np.array([-5.0, 1.0, 9.0]), 5)
    assert f.points[0].tolist() == [-1.0, 1.0, 5.0]


def test_poll_keeps_an_optimal_centre_and_improves_a_poor_one():
    low, high = np.full(3, -1.0), np.full(3, 1.0)
    at_min = _core.qmc_trust_region_poll(sphere, low, high, np.full(3, 0.3), 60)
    assert at_min["best_val"] == 0.0 and at_min["best_pos"].tolist() == [0.3] * 3
    off = _core.qmc_trust_region_poll(sphere, low, high, np.full(3, 0.5), 60)
    assert off["best_val"] < sphere(np.full(3, 0.5))


# The box phase hands over each box point p and then its reflection through the centre c: the
# true 2 c - p, rounded once, clipped into the box. A flat objective keeps the centre where it
# starts; the axis trials keep every coordinate but one at the centre, so the box points and
# their reflections are the calls that leave every coordinate, in pairs. On the boxes reaching
# the top or the bottom of the doubles 2 c overflows on every axis, and the reflection is formed
# without it: still the true 2 c - p rounded once, also where p lies below c / 2 (`top-far`), so
# that c + (c - p) would round twice. On `top-clipped` the local box reaches the top of the box,
# and the reflections of the points below c leave it.
BIG = np.finfo(float).max
# (id, low, high, centre, radius_fraction, some reflection leaves the box)
REFLECTIONS = [
    ("plain", LOW3, HIGH3, CENTER3, 0.0, False),
    ("top", np.array([0.0, -BIG]), np.array([BIG, BIG]), np.array([0.75, 0.6]) * BIG, 0.05, False),
    ("bottom", np.array([-BIG, -BIG]), np.array([0.0, BIG]), np.array([-0.75, -0.6]) * BIG, 0.05,
     False),
    ("top-far", np.zeros(2), np.full(2, BIG), np.full(2, 0.51 * BIG), 0.45, False),
    ("top-clipped", np.array([0.0, 1e308]), np.array([1.7e308, BIG]),
     np.array([1.65e308, 0.95 * BIG]), 0.05, True),
]


@pytest.mark.parametrize("low, high, center, radius, leaves", [r[1:] for r in REFLECTIONS],
                         ids=[r[0] for r in REFLECTIONS])
def test_poll_box_points_are_followed_by_their_reflections_through_the_centre(low, high, center,
                                                                               radius, leaves):
    f = Recorder(lambda x: 1.0)
    _core.qmc_trust_region_poll(f, low, high, center, 200, seed=7, radius_fraction=radius)
    pairs = [x for x in f.points if (x != center).all()]
    assert len(pairs) >= 40
    clipped = 0
    for p, m in zip(pairs[0::2], pairs[1::2]):
        true = [min(max(2 * Fraction(c) - Fraction(q), Fraction(lo)), Fraction(hi))
                for c, q, lo, hi in zip(center, p, low, high)]
        assert m.tolist() == [float(t) for t in true], p.tolist()
        clipped += any(t == hi for t, hi in zip(true, high))
    assert (clipped > 0) == leaves


# Without points_per_level each level of the poll is allowed ceil((max_evals - 1) / n_levels)
# points: the run is the one given that allowance, call for call, not the one given a point fewer
# (the division rounded down). Every row leaves a remainder, from 1 to n_levels - 1.
@pytest.mark.parametrize("dims, max_evals, n_levels", [(2, 101, 3), (2, 102, 3), (1, 40, 4),
                                                       (3, 200, 3)])
def test_poll_allowance_per_level_rounds_up(dims, max_evals, n_levels):
    low, high, center = np.full(dims, -1.0), np.full(dims, 2.0), np.full(dims, 0.7)
    runs = []
    for points in (0, -(-(max_evals - 1) // n_levels), (max_evals - 1) // n_levels):
        f = Recorder(sphere)
        r = _core.qmc_trust_region_poll(f, low, high, center, max_evals, seed=3, n_levels=n_levels,
                                        points_per_level=points)
        runs.append((r, [x.tolist() for x in f.points]))
    assert runs[0][1] == runs[1][1] and runs[0][1] != runs[2][1]
    assert_same(runs[0][0], runs[1][0])


@pytest.mark.parametrize("form", ["de", "gsa", "poll"])
def test_callable_and_handle_forms_agree(form):
    a = SCOUTS[form](sphere, max_evals=80, seed=11)
    b = SCOUTS[form + "-handle"](sphere, max_evals=80, seed=11)
    assert_same(a, b)


@pytest.mark.parametrize("form", ["de", "gsa", "poll"])
def test_the_same_seed_repeats_the_run(form, test_functions):
    rastrigin = test_functions["rastrigin"][0]
    runs = []
    for seed in (3, 3, 4):
        f = Recorder(rastrigin)
        runs.append((SCOUTS[form](f, max_evals=120, seed=seed), f.points))
    assert_same(runs[0][0], runs[1][0])
    assert len(runs[0][1]) == len(runs[1][1])
    assert all(np.array_equal(a, b) for a, b in zip(runs[0][1], runs[1][1]))
    assert not all(np.array_equal(a, b) for a, b in zip(runs[0][1], runs[2][1]))


@pytest.mark.parametrize("obj_fn", [None, raise_value_error, lambda x: NAN],
                         ids=["none", "raises", "nan"])
@pytest.mark.parametrize("form", ["de", "gsa", "poll"])
def test_failing_objectives_leave_an_infinite_best(form, obj_fn):
    r = SCOUTS[form](obj_fn, max_evals=40)
    assert not np.isfinite(r["best_val"]) and r["n_evals"] <= 40
    assert np.all((r["best_pos"] >= LOW3) & (r["best_pos"] <= HIGH3))


@pytest.mark.parametrize("form", ["de", "gsa", "poll"])
def test_nan_never_sticks_as_the_best(form):
    # NaN on a slab through the centre (and the middle of the design), finite elsewhere.
    def nan_near_the_middle(x):
        return NAN if abs(x[0]) < 0.05 else sphere(x)

    r = SCOUTS[form](nan_near_the_middle, max_evals=60)
    assert np.isfinite(r["best_val"]) and r["best_val"] == sphere(r["best_pos"])


@pytest.mark.parametrize("call", [
    lambda f: _core.qmc_best1bin_scout(f, np.zeros(10), np.ones(10), 2**63, population_size=2**62),
    lambda f: _core.qmc_gsa_global_search(f, np.zeros(10), np.ones(10), 2**63, n_chains=2**62),
], ids=["de", "gsa"])
def test_unaddressable_population_is_a_memory_error(call):
    f = Recorder(sphere)
    with pytest.raises(MemoryError):
        call(f)
    assert f.calls == 0


# --- the handle forms ------------------------------------------------------------------------

HANDLE_FORMS = {
    "de": lambda h, **kw: _core.qmc_best1bin_scout_objective(h, 40, **kw),
    "gsa": lambda h, **kw: _core.qmc_gsa_global_search_objective(h, 40, **kw),
    "poll": lambda h, **kw: _core.qmc_trust_region_poll_objective(h, Z2, 40, **kw),
}


@pytest.mark.parametrize("fn, text", [
    (raise_value_error, "PyObjective callable raised: ValueError: boom"),
    (lambda x: "x", "PyObjective callable returned non-float"),
], ids=["raises", "not-float"])
@pytest.mark.parametrize("form", HANDLE_FORMS)
def test_failing_handle_ends_the_call_and_releases_it(form, fn, text, panic_exc):
    handle = handle_of(fn, Z2, O2)
    before = sys.getrefcount(handle)
    with pytest.raises(BaseException) as info:
        HANDLE_FORMS[form](handle)
    assert type(info.value) is panic_exc and not isinstance(info.value, Exception)
    assert str(info.value) == text
    del info
    assert sys.getrefcount(handle) == before
    assert HANDLE_FORMS[form](HANDLE)["n_evals"] > 0  # the interpreter goes on


@pytest.mark.parametrize("form", HANDLE_FORMS)
def test_handle_is_released_on_success_and_on_value_errors(form):
    handle = handle_of(sphere, Z2, O2)
    before = sys.getrefcount(handle)
    HANDLE_FORMS[form](handle)
    bad = {"de": {"population_size": 3}, "gsa": {"n_chains": 0}, "poll": {"n_levels": 0}}[form]
    with pytest.raises(ValueError):
        HANDLE_FORMS[form](handle, **bad)
    with pytest.raises(OverflowError):
        HANDLE_FORMS[form](handle, seed=-1)
    assert sys.getrefcount(handle) == before


# --- quality ---------------------------------------------------------------------------------

@pytest.mark.parametrize("scout", [_core.qmc_gsa_global_search, _core.qmc_best1bin_scout],
                         ids=["gsa", "de"])
def test_rastrigin_10d_beats_uniform_random_search(scout, test_functions, random_search):
    rastrigin, half_width = test_functions["rastrigin"]
    d, budget = 10, 2000
    low, high = np.full(d, -half_width), np.full(d, half_width)
    ours, uniform = [], []
    for seed in range(5):
        r = scout(rastrigin, low, high, budget, seed=seed)
        assert r["n_evals"] <= budget
        ours.append(r["best_val"])
        uniform.append(random_search(rastrigin, low, high, budget, seed))
    assert np.median(ours) < np.median(uniform)
