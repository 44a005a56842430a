"""The additive-surrogate independence sampler entry."""
import inspect
import math
import sys

import numpy as np
import pytest
from conftest import assert_raises_exactly, memory_error_text

from tamsel import _core

ARRAY = "numpy.ndarray[float64, ndim=1]"
PANIC = "panic"  # stands for the module's panic exception class
D20 = 20
LOW20, HIGH20 = np.full(D20, -5.0), np.full(D20, 5.0)
Z2, O2 = np.zeros(2), np.ones(2)


def styblinski_tang(x):
    """Separable and multimodal: one local and one global minimum per axis, at about -2.9."""
    return 0.5 * float(np.sum(x ** 4 - 16.0 * x ** 2 + 5.0 * x))


class Recorder:
    """An objective that records every point it is called with."""

    def __init__(self, fn=styblinski_tang):
        self.fn = fn
        self.points = []

    def __call__(self, x):
        self.points.append(x.copy())
        return self.fn(x)


def random_search(fn, low, high, n, seed):
    rng = np.random.default_rng(seed)
    return min(fn(x) for x in rng.uniform(low, high, size=(n, len(low))))


def ai(fn, low, high, max_fevals, **kwargs):
    return _core.additive_independence(fn, low, high, max_fevals, **kwargs)


def test_signature_and_docstring():
    fn = _core.additive_independence
    assert str(inspect.signature(fn)) == (
        "(obj_fn, low, high, max_fevals, seed=0, degree=8, grid_m=65, local_frac=0.2, n_epochs=40, "
        "n_pilot=0)")
    assert fn.__doc__ == (
        "Rank-1 (mean-field) independence-sampler SA: fit a separable additive\n"
        "surrogate, then spend the budget on tempered per-coordinate independence\n"
        "proposals accepted by Metropolis on the true objective. Values only -- no\n"
        "gradient. Returns `{best_pos, best_val, n_evals}`.")


# --- errors ---------------------------------------------------------------------------------

REC = Recorder()  # shared by the table; it must never be called

ERRORS = [
    ("lengths-before-fevals", lambda: ai(REC, Z2, np.ones(3), 0), ValueError,
     "low and high must have the same length"),
    ("fevals", lambda: ai(REC, Z2, O2, 0), ValueError, "max_fevals must be positive"),
    ("fevals-before-degree", lambda: ai(REC, Z2, O2, 0, degree=0), ValueError,
     "max_fevals must be positive"),
    ("degree", lambda: ai(REC, Z2, O2, 100, degree=0), ValueError, "degree must be positive"),
    ("degree-with-n_pilot", lambda: ai(REC, Z2, O2, 100, degree=0, n_pilot=10), ValueError,
     "degree must be positive"),
    ("low-list", lambda: ai(REC, [0.0, 0.0], O2, 100), TypeError,
     f"argument 'low': 'list' object cannot be converted to '{ARRAY}'"),
    ("high-float32", lambda: ai(REC, Z2, O2.astype(np.float32), 100), TypeError,
     f"argument 'high': 'ndarray' object cannot be converted to '{ARRAY}'"),
    ("high-strided", lambda: ai(REC, Z2, np.ones(4)[::2], 100), TypeError,
     "The given array is not contiguous"),
    ("local_frac-str", lambda: ai(REC, Z2, O2, 100, local_frac="0.2"), TypeError,
     "argument 'local_frac': must be real number, not str"),
    ("local_frac-none", lambda: ai(REC, Z2, O2, 100, local_frac=None), TypeError,
     "argument 'local_frac': must be real number, not NoneType"),
    ("n_pilot-negative", lambda: ai(REC, Z2, O2, 100, n_pilot=-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("degree-float", lambda: ai(REC, Z2, O2, 100, degree=8.0), TypeError,
     "argument 'degree': 'float' object cannot be interpreted as an integer"),
    ("missing-budget", lambda: _core.additive_independence(REC, Z2, O2), TypeError,
     "additive_independence() missing 1 required positional argument: 'max_fevals'"),
    # Named with the value passed, not the pilot the budget cuts it to (2**63 - 1).
    ("pilot-beyond-memory", lambda: ai(REC, Z2, O2, 2**64 - 1, n_pilot=2**63), MemoryError,
     memory_error_text("n_pilot", 2**63)),
]


@pytest.mark.parametrize("call, exc_type, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_table(call, exc_type, text, panic_exc):
    assert_raises_exactly(call, exc_type, text, panic_exc)
    assert REC.points == []  # nothing is evaluated before the checks pass


def test_surrogate_grid_beyond_memory_is_a_memory_error():
    # The pilot is evaluated; the grid of 2**62 points per axis cannot even be sized.
    with pytest.raises(MemoryError):
        ai(lambda x: float(x @ x), Z2, O2, 300, grid_m=2**62)


def test_references_are_released_on_every_path(panic_exc):
    fn = styblinski_tang
    low, high, strided = np.full(3, -5.0), np.full(3, 5.0), np.zeros(6)[::2]
    calls = [
        lambda: ai(fn, low, high, 300, n_pilot=40),
        lambda: ai(fn, low, high, 0),
        lambda: ai(fn, strided, high, 300),
        lambda: ai(fn, high, low, 300, n_pilot=10),  # the crossed box panics
    ]
    watched = (fn, low, high, strided)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        for c in calls:
            try:
                c()
            except (TypeError, ValueError, panic_exc):
                pass
    assert [sys.getrefcount(obj) for obj in watched] == before


# --- the pilot design ---------------------------------------------------------------------------

def run_points(**kwargs):
    rec = Recorder()
    result = ai(rec, LOW20, HIGH20, 1200, seed=9, **kwargs)
    return result, np.array(rec.points)


@pytest.mark.parametrize("degree, size", [(8, 256), (1, 256), (9, 288), (10, 320)])
def test_default_pilot_size(degree, size):
    default, points = run_points(degree=degree)
    explicit, explicit_points = run_points(degree=degree, n_pilot=size)
    assert np.array_equal(points, explicit_points)
    assert default["best_val"] == explicit["best_val"]
    _, shorter = run_points(degree=degree, n_pilot=size - 1)
    assert np.array_equal(shorter[: size - 1], points[: size - 1])  # the same uniform rows ...
    assert not np.array_equal(shorter[size - 1], points[size - 1])  # ... until the pilot ends


@pytest.mark.parametrize("max_fevals, degree", [(1, 8), (10, 8), (4, 2), (50, 2**64 - 1)])
def test_pilot_only_budgets(max_fevals, degree):
    rec = Recorder()
    r = ai(rec, LOW20, HIGH20, max_fevals, seed=1, degree=degree)
    assert r["n_evals"] == max_fevals == len(rec.points)
    values = [styblinski_tang(p) for p in rec.points]
    assert r["best_val"] == min(values)
    assert np.array_equal(r["best_pos"], rec.points[int(np.argmin(values))])
    points = np.array(rec.points)
    assert np.all((points >= LOW20) & (points <= HIGH20))


@pytest.mark.parametrize("kwargs", [{"grid_m": 0}, {"n_epochs": 0}, {"local_frac": math.nan},
                                    {"local_frac": 5.0}, {"n_pilot": 5}, {"n_pilot": 2**64 - 1}])
def test_unchecked_arguments_pass_through(kwargs):
    rec = Recorder()
    r = ai(rec, LOW20[:3], HIGH20[:3], 300, seed=2, **kwargs)
    assert r["n_evals"] == len(rec.points) <= 300
    assert math.isfinite(r["best_val"])


def test_empty_box_passes_the_entry():
    r = ai(lambda x: float(len(x)), np.zeros(0), np.zeros(0), 40)
    assert r["best_pos"].shape == (0,) and r["best_val"] == 0.0 and r["n_evals"] <= 40


# --- results ------------------------------------------------------------------------------------

def test_result_layout_and_count():
    rec = Recorder()
    r = ai(rec, LOW20[:4], HIGH20[:4], 700, seed=3)
    assert list(r) == ["best_pos", "best_val", "n_evals"]
    assert type(r["best_pos"]) is np.ndarray and r["best_pos"].dtype == np.float64
    assert r["best_pos"].shape == (4,) and r["best_pos"].flags.writeable
    assert type(r["best_val"]) is float and type(r["n_evals"]) is int
    assert r["n_evals"] == len(rec.points) <= 700
    assert r["best_val"] == min(styblinski_tang(p) for p in rec.points)


def test_same_seed_same_dict():
    first = ai(styblinski_tang, LOW20[:5], HIGH20[:5], 800, seed=7)
    again = ai(styblinski_tang, LOW20[:5], HIGH20[:5], 800, seed=7)
    other = ai(styblinski_tang, LOW20[:5], HIGH20[:5], 800, seed=8)
    assert np.array_equal(first["best_pos"], again["best_pos"])
    assert (first["best_val"], first["n_evals"]) == (again["best_val"], again["n_evals"])
    assert not np.array_equal(first["best_pos"], other["best_pos"])


# --- quality and failing values -----------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1])
def test_beats_uniform_random_search_on_a_separable_function(seed):
    r = ai(styblinski_tang, LOW20, HIGH20, 5000, seed=seed)
    assert r["n_evals"] <= 5000
    assert r["best_val"] < random_search(styblinski_tang, LOW20, HIGH20, 5000, seed)


def first_call_fails(how):
    calls = [0]

    def fn(x):
        calls[0] += 1
        if calls[0] == 1:
            if how == "raise":
                raise RuntimeError("first pilot point fails")
            return how
        return styblinski_tang(x)

    return fn


@pytest.mark.parametrize("how", [math.nan, math.inf, "raise"], ids=["nan", "inf", "raise"])
def test_one_non_finite_pilot_value_keeps_the_surrogate(how):
    clean = ai(styblinski_tang, LOW20, HIGH20, 5000, seed=4)["best_val"]
    r = ai(first_call_fails(how), LOW20, HIGH20, 5000, seed=4)
    assert math.isfinite(r["best_val"])
    # Without the surrogate the chain draws uniformly and ends roughly 100 above the clean run.
    assert r["best_val"] <= clean + 0.02 * abs(clean)
    assert r["best_val"] < random_search(styblinski_tang, LOW20, HIGH20, 5000, 4)
