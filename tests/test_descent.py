"""gpmd_optimize, amsa_optimize and bfwt_optimize: the single-chain tempered descent entries."""
import inspect
import math
import sys

import numpy as np
import pytest

from conftest import shifted_sphere, shifted_sphere_grad
from tamsel import _core

NAMES = ["gpmd_optimize", "amsa_optimize", "bfwt_optimize"]
Z2, O2 = np.zeros(2), np.ones(2)
ARRAY = "numpy.ndarray[float64, ndim=1]"
MODES = {"design", "escape_floor", "descent_cap", "escape_forced"}
KEYS = {
    "gpmd_optimize": ["best_val", "best_pos", "n_evals", "n_grads", "n_accept", "n_propose"],
    "amsa_optimize": ["best_val", "best_pos", "n_evals", "n_grads", "n_reseeds"],
    "bfwt_optimize": ["best_val", "best_pos", "n_evals", "n_grads", "n_accept", "last_mode"],
}


def call(name, obj_fn=shifted_sphere, low=Z2, high=O2, budget=40, **kwargs):
    return getattr(_core, name)(obj_fn, low, high, budget, **kwargs)


def assert_same_result(a, b):
    assert list(a) == list(b)
    for key in a:
        if key == "best_pos":
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key] or (a[key] != a[key] and b[key] != b[key]), key


# --- signatures and docstrings ---------------------------------------------------------------

DOCS = {
    "gpmd_optimize": (
        "(obj_fn, low, high, budget, seed=0, grad_fn=None, x0=None)",
        ["Gap-Proportional Metropolis Descent (GPMD).",
         "Derived operating law: T = (1/2)·(f−f_best)/d so that the dimensionless temperature "
         "θ = T d / gap equals θ⋆ = 1/2, inside the positive state-gain window θ ∈ (0, 2) of the "
         "ES-sphere Metropolis model."]),
    "amsa_optimize": (
        "(obj_fn, low, high, budget, seed=0, grad_fn=None, x0=None)",
        ["Standalone whitened BFWT annealed descent (AmSa).",
         "One adaptive Metropolis chain with BFWT temperature (D11), Haario covariance whitening "
         "(anisotropic critical-temperature result), Robbins--Monro scale control toward the design "
         "acceptance 0.32, an online barrier estimate from rejected uphill moves, IPOP-style reseeds "
         "on stagnation, and a stall-recovering projected quasi-Newton polish tail on the final "
         "quarter of the budget when a gradient is available."]),
    "bfwt_optimize": (
        "(obj_fn, low, high, budget, seed=0, barrier_hat=0.0, grad_fn=None, x0=None)",
        ["Budget-Feasible Window Temperature (BFWT / D11).",
         "Clamps design temperature T_des = (1/2)·gap/d into the D6∩D7 window "
         "[b_hat/log(B+e), 2·gap/d]. When `barrier_hat` is 0, the temperature is GPMD's. Local law "
         "under the stated models only — not a dual-annealing field-SOTA claim."]),
}


@pytest.mark.parametrize("name", NAMES)
def test_signature_and_docstring(name):
    fn = getattr(_core, name)
    signature, paragraphs = DOCS[name]
    assert str(inspect.signature(fn)) == signature
    assert [" ".join(p.split()) for p in fn.__doc__.split("\n\n")] == paragraphs


# --- result dict -----------------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_result_dict(name):
    r = call(name, budget=60, seed=5)
    assert list(r) == KEYS[name]
    assert type(r["best_val"]) is float
    pos = r["best_pos"]
    assert type(pos) is np.ndarray and pos.dtype == np.float64 and pos.shape == (2,)
    assert pos.flags.writeable and pos.flags.owndata
    assert all(type(r[k]) is int for k in KEYS[name][2:] if k != "last_mode")
    assert r["best_val"] == shifted_sphere(pos)
    assert np.all((Z2 <= pos) & (pos <= O2))
    assert r["n_evals"] + r["n_grads"] <= 60
    if name == "bfwt_optimize":
        assert r["last_mode"] in MODES
    if name == "gpmd_optimize":
        assert r["n_accept"] <= r["n_propose"]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("with_grad", [False, True])
def test_same_seed_same_dict(name, with_grad, test_functions):
    fn, half = test_functions["rastrigin"]
    low, high = np.full(3, -half), np.full(3, half)

    def grad(x):
        return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)

    def run(seed):
        return call(name, obj_fn=lambda x: float(fn(x)), low=low, high=high, budget=300, seed=seed,
                    grad_fn=grad if with_grad else None)

    first = run(11)
    assert_same_result(first, run(11))
    assert not np.array_equal(first["best_pos"], run(12)["best_pos"])


# --- argument errors -------------------------------------------------------------------------

STRIDED = np.zeros(4)[::2]
BAD_X0 = np.array([0.5, 0.5, 0.5])

ERRORS = [
    # conversions, before any check of the body
    (dict(low=[0.0, 0.0]), TypeError, f"argument 'low': 'list' object cannot be converted to '{ARRAY}'"),
    (dict(high=np.ones(2, np.float32)), TypeError,
     f"argument 'high': 'ndarray' object cannot be converted to '{ARRAY}'"),
    (dict(budget=-1), OverflowError, None),
    (dict(budget=1.5), TypeError, "argument 'budget'"),
    (dict(seed=2**64), OverflowError, None),
    (dict(budget=0, x0=np.zeros(2, np.float32)), TypeError, "argument 'x0'"),
    # copies and checks, in order
    (dict(low=STRIDED), TypeError, "The given array is not contiguous"),
    (dict(low=np.zeros(3)), ValueError, "low and high must have the same length"),
    (dict(low=np.zeros(0), high=np.zeros(0)), ValueError, "bounds must have at least one dimension"),
    (dict(high=np.array([1.0, np.inf])), ValueError, "bounds must be finite at dimension 1"),
    (dict(high=np.array([1.0, 0.0])), ValueError, "low[1] must be strictly less than high[1] (got 0 >= 0)"),
    (dict(high=np.array([1.0, 0.0]), budget=0), ValueError,
     "low[1] must be strictly less than high[1] (got 0 >= 0)"),
    (dict(budget=0), ValueError, "budget must be positive"),
    (dict(budget=0, x0=BAD_X0), ValueError, "budget must be positive"),
    (dict(budget=0, x0=STRIDED), ValueError, "budget must be positive"),
    (dict(x0=BAD_X0), ValueError, "x0 length 3 does not match dimension 2"),
    (dict(x0=np.zeros(8)[::2]), TypeError, "The given array is not contiguous"),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("kwargs, exc, text", ERRORS)
def test_argument_errors(name, kwargs, exc, text, counting):
    f = counting(shifted_sphere)
    with pytest.raises(exc) as info:
        call(name, obj_fn=f, **kwargs)
    if text is not None:
        message = str(info.value)
        assert message == text or (text.startswith("argument '") and message.startswith(text))
    assert f.n_calls == 0


BFWT_ERRORS = [
    (dict(barrier_hat=-1e-300), ValueError, "barrier_hat must be a finite non-negative float"),
    (dict(barrier_hat=math.inf), ValueError, "barrier_hat must be a finite non-negative float"),
    (dict(barrier_hat=math.nan), ValueError, "barrier_hat must be a finite non-negative float"),
    (dict(barrier_hat=None), TypeError, "argument 'barrier_hat'"),
    (dict(barrier_hat="1"), TypeError, "argument 'barrier_hat'"),
    (dict(barrier_hat=math.nan, budget=0), ValueError, "budget must be positive"),
    (dict(barrier_hat=-1.0, x0=BAD_X0), ValueError, "barrier_hat must be a finite non-negative float"),
    (dict(barrier_hat=-1.0, x0=STRIDED), ValueError, "barrier_hat must be a finite non-negative float"),
]


@pytest.mark.parametrize("kwargs, exc, text", BFWT_ERRORS)
def test_bfwt_barrier_errors(kwargs, exc, text, counting):
    f = counting(shifted_sphere)
    with pytest.raises(exc) as info:
        call("bfwt_optimize", obj_fn=f, **kwargs)
    assert str(info.value) == text or (text.startswith("argument '") and str(info.value).startswith(text))
    assert f.n_calls == 0


@pytest.mark.parametrize("barrier_hat", [-0.0, 0.0, 5e-324, 1, 40.0])
def test_bfwt_accepts_finite_non_negative_barriers(barrier_hat):
    assert call("bfwt_optimize", barrier_hat=barrier_hat)["n_evals"] == 30


# A constant objective keeps the gap at its floor of 1e-12: in two dimensions T_des = 0.25e-12 and
# T_hi = 1e-12. The lower edge b / ln(units_left + e) counts the units still open to the chain, so
# at its last proposal (units_left = 1, ln(1 + e) = 1.3133) 1.4e-12 forces the escape, while one
# unit earlier (ln(2 + e) = 1.5514) it stays inside the window.
@pytest.mark.parametrize("barrier_hat, mode", [
    (0.0, "design"),
    (0.3e-12, "design"),          # T_lo = 0.228e-12 < T_des
    (1.3e-12, "escape_floor"),    # T_des < T_lo = 0.990e-12 < T_hi
    (1.4e-12, "escape_forced"),   # T_lo = 1.066e-12 >= T_hi
])
def test_bfwt_last_mode_is_set_by_the_chains_last_unit(barrier_hat, mode):
    r = call("bfwt_optimize", obj_fn=lambda x: 1.0, budget=40, barrier_hat=barrier_hat)
    assert r["last_mode"] == mode


@pytest.mark.parametrize("name", NAMES)
def test_integer_kinds_and_extreme_seed(name):
    a = call(name, budget=np.int64(30), seed=2**64 - 1)
    assert_same_result(a, call(name, budget=30, seed=2**64 - 1))
    assert call(name, budget=True)["n_evals"] == call(name, budget=1)["n_evals"]


# --- budget split, counted by the callables --------------------------------------------------

class CountingGrad:
    def __init__(self):
        self.n_calls = 0

    def __call__(self, x):
        self.n_calls += 1
        return shifted_sphere_grad(x)


# (function, budgets, with a gradient, n_evals). B = max(budget, 4); the reserve R = floor(B/4)
# (amsa without a gradient: 0) closes the run only when R >= 4: gpmd polls it without a gradient,
# bfwt leaves it unspent.
SPLITS = [
    ("gpmd_optimize", [1, 2, 3, 4], False, 3),
    ("bfwt_optimize", [1, 2, 3, 4], True, 3),
    ("amsa_optimize", [1, 4], False, 4),
    ("amsa_optimize", [1, 4], True, 3),
    ("gpmd_optimize", [15], True, 12),
    ("bfwt_optimize", [15], True, 12),
    ("amsa_optimize", [15], True, 12),
    ("amsa_optimize", [15], False, 15),
    ("gpmd_optimize", [16], False, 16),
    ("bfwt_optimize", [16], False, 12),
    ("gpmd_optimize", [100], False, 100),
    ("bfwt_optimize", [100], False, 75),
    ("amsa_optimize", [100], False, 100),
]


@pytest.mark.parametrize("name, budgets, with_grad, n_evals", SPLITS)
def test_budget_split(name, budgets, with_grad, n_evals, counting):
    for budget in budgets:
        f, g = counting(shifted_sphere), CountingGrad()
        r = call(name, obj_fn=f, budget=budget, seed=1, grad_fn=g if with_grad else None)
        assert (r["n_evals"], r["n_grads"]) == (n_evals, 0), budget
        assert f.n_calls == n_evals and g.n_calls == 0


@pytest.mark.parametrize("name", NAMES)
def test_budget_16_with_a_gradient_polishes_the_reserve(name, counting):
    # The chain stops at 12 units; a polish of at most 4 evaluations follows. Its gradient calls
    # are not bounded by the budget, but the reported pair never sums past it.
    f, g = counting(shifted_sphere), CountingGrad()
    r = call(name, obj_fn=f, budget=16, seed=1, grad_fn=g)
    assert 12 < r["n_evals"] <= 16 and r["n_grads"] >= 1
    assert r["n_evals"] + r["n_grads"] <= 16
    assert f.n_calls == r["n_evals"] and g.n_calls >= r["n_grads"]


# --- start point -----------------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("x0, start", [
    ([2.0, -1.0], [1.0, 0.0]),        # outside the box: its clipped image
    ([np.nan, 0.25], [0.0, 0.25]),    # a NaN coordinate becomes the lower bound
    ([0.5, 0.75], [0.5, 0.75]),
])
def test_x0_is_clipped_into_the_box(name, x0, start, counting):
    f = counting(shifted_sphere)
    call(name, obj_fn=f, budget=20, x0=np.array(x0))
    np.testing.assert_array_equal(f.points[0], start)


@pytest.mark.parametrize("name", NAMES)
def test_nan_start_still_finds_a_finite_best(name):
    # NaN on a slab around the start corner, finite elsewhere.
    def f(x):
        return math.nan if x[0] < 0.2 else shifted_sphere(x)

    for seed in range(4):
        r = call(name, obj_fn=f, budget=200, seed=seed, x0=np.zeros(2))
        assert math.isfinite(r["best_val"]) and r["best_val"] == f(r["best_pos"])


@pytest.mark.parametrize("name", NAMES)
def test_objective_infinite_everywhere(name, counting):
    f = counting(lambda x: math.inf)
    r = call(name, obj_fn=f, budget=40, x0=np.full(2, 0.5))
    assert r["best_val"] == math.inf
    np.testing.assert_array_equal(r["best_pos"], [0.5, 0.5])  # the first start stays the best
    assert f.n_calls == r["n_evals"]
    if name == "gpmd_optimize":
        # B = 40, R = 10, C = 30: nine start evaluations, 21 discarded proposals, a 10-trial poll.
        assert (r["n_evals"], r["n_accept"], r["n_propose"]) == (40, 0, 21)


# --- failing callables -----------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_failing_callables_never_stop_the_run(name):
    calls = []

    def obj(x):
        calls.append(1)
        if len(calls) % 3 == 0:
            raise KeyboardInterrupt  # discarded like any other exception
        if len(calls) % 3 == 1:
            return "not a float"
        return shifted_sphere(x)

    def grad(x):
        raise RuntimeError("boom")

    r = call(name, obj_fn=obj, budget=120, seed=2, grad_fn=grad)
    assert math.isfinite(r["best_val"])
    assert r["n_evals"] == len(calls)


@pytest.mark.parametrize("name", NAMES)
def test_non_contiguous_gradient_ends_in_the_panic_exception(name, panic_exc):
    with pytest.raises(BaseException) as info:
        call(name, budget=64, grad_fn=lambda x: np.zeros(4)[::2])
    assert type(info.value) is panic_exc and not isinstance(info.value, Exception)
    assert str(info.value).startswith("contiguous")
    assert call(name, budget=8)["n_evals"] > 0  # the interpreter goes on


# --- quality against a uniform random search ---------------------------------------------------

# (driver, function, barrier_hat, statistic over the seeds). Gap-proportional descent sits at its
# best at almost zero temperature, so on Ackley's outer ripples a run either reaches the central
# funnel or stays: it wins on the mean over the seeds, not on the median. Window-temperature
# descent is given a barrier estimate of the ridges, which is what its lower window edge is for.
QUALITY = [
    ("gpmd_optimize", "rastrigin", None, np.median),
    ("gpmd_optimize", "ackley", None, np.mean),
    ("amsa_optimize", "rastrigin", None, np.median),
    ("amsa_optimize", "ackley", None, np.median),
    ("bfwt_optimize", "rastrigin", 40.0, np.median),
    ("bfwt_optimize", "ackley", 1.0, np.median),
]


@pytest.mark.parametrize("name", NAMES)
def test_references_are_released_on_every_path(name):
    fn, grad = shifted_sphere, shifted_sphere_grad
    low, high, x0, strided = np.zeros(3), np.ones(3), np.full(3, 0.5), np.zeros(6)[::2]
    calls = [
        lambda: call(name, fn, low, high, 40, grad_fn=grad, x0=x0),
        lambda: call(name, fn, low, high, 40),
        lambda: call(name, fn, low, high, 0, grad_fn=grad),
        lambda: call(name, fn, high, low, 40, grad_fn=grad),
        lambda: call(name, fn, low, high, 40, grad_fn=grad, x0=strided),
        lambda: call(name, fn, low, high, 40, grad_fn=grad, x0=x0[:2]),
        lambda: call(name, fn, strided, high, 40, grad_fn=grad),
    ]
    watched = (fn, grad, low, high, x0, strided)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        for c in calls:
            try:
                c()
            except (TypeError, ValueError):
                pass
    assert [sys.getrefcount(obj) for obj in watched] == before


@pytest.mark.parametrize("name, function, barrier_hat, statistic", QUALITY,
                         ids=[f"{q[0]}-{q[1]}" for q in QUALITY])
def test_beats_uniform_random_search_in_10d(name, function, barrier_hat, statistic, test_functions,
                                            random_search):
    fn, half = test_functions[function]
    low, high = np.full(10, -half), np.full(10, half)
    budget = 20_000
    kwargs = {} if barrier_hat is None else {"barrier_hat": barrier_hat}
    found, baseline = [], []
    for seed in range(1, 6):
        r = call(name, obj_fn=lambda x: float(fn(x)), low=low, high=high, budget=budget, seed=seed,
                 **kwargs)
        assert r["n_evals"] + r["n_grads"] <= budget
        found.append(r["best_val"])
        baseline.append(random_search(fn, low, high, budget, seed))
    assert statistic(found) < statistic(baseline)
