"""dmc_population_optimize: the population-controlled diffusion search entry."""
import inspect
import math
import sys

import numpy as np
import pytest

from conftest import shifted_sphere, shifted_sphere_grad
from tamsel import _core

Z2, O2 = np.zeros(2), np.ones(2)
ARRAY = "numpy.ndarray[float64, ndim=1]"
KEYS = ["best_val", "best_pos", "n_evals", "n_grads", "final_population", "controls"]


def dmc(obj_fn=shifted_sphere, low=Z2, high=O2, budget=60, **kwargs):
    return _core.dmc_population_optimize(obj_fn, low, high, budget, **kwargs)


def assert_same_result(a, b):
    assert list(a) == list(b)
    for key in a:
        if key == "best_pos":
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key], key


@pytest.fixture
def rastrigin3(test_functions):
    """3-D Rastrigin on its usual cube: (callable of one point, low, high, row function)."""
    fn, half = test_functions["rastrigin"]
    return (lambda x: float(fn(x))), np.full(3, -half), np.full(3, half), fn


def rastrigin_grad(x):
    return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)


def test_signature_and_docstring():
    fn = _core.dmc_population_optimize
    assert str(inspect.signature(fn)) == (
        "(obj_fn, low, high, budget, seed=0, grad_fn=None, target_n=16, steps_per_control=4, x0=None)")
    assert [" ".join(p.split()) for p in fn.__doc__.split("\n\n")] == [
        "Classical population-controlled diffusion search (DMC-inspired arm).",
        "Walkers, diffusion proposals, weight-based branch/kill, and population control to a target "
        "size. Not quantum DMC.",
        "When `x0` is provided, walker 0 is seeded at that point (reflected into the box), matching the "
        "protocol anchor used by classical SA and dual annealing.",
    ]


def test_result_dict():
    r = dmc(budget=200, seed=4)
    assert list(r) == KEYS
    assert type(r["best_val"]) is float
    pos = r["best_pos"]
    assert type(pos) is np.ndarray and pos.dtype == np.float64 and pos.shape == (2,)
    assert pos.flags.writeable and pos.flags.owndata
    assert all(type(r[k]) is int for k in KEYS[2:])
    assert r["best_val"] == shifted_sphere(pos)
    assert np.all((Z2 <= pos) & (pos <= O2))
    assert r["n_grads"] == 0  # no gradient given, none evaluated


@pytest.mark.parametrize("with_grad", [False, True])
def test_same_seed_same_dict(with_grad, rastrigin3, counting):
    fn, low, high, _ = rastrigin3

    def grad(x):
        return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)

    def run(seed):
        f = counting(fn, batch=True)
        r = dmc(f, low, high, 500, seed=seed, grad_fn=grad if with_grad else None, target_n=8)
        return r, np.concatenate([np.ravel(p) for p in f.points + f.batches])

    (first, trace), (again, trace_again), (_, other_trace) = run(7), run(7), run(8)
    assert_same_result(first, again)
    np.testing.assert_array_equal(trace, trace_again)  # the same evaluations
    assert not np.array_equal(trace[:3], other_trace[:3])


# --- argument errors -------------------------------------------------------------------------

STRIDED = np.zeros(4)[::2]

ERRORS = [
    (dict(low=[0.0, 0.0]), TypeError, f"argument 'low': 'list' object cannot be converted to '{ARRAY}'"),
    (dict(budget=-1), OverflowError, None),
    (dict(target_n=-1), OverflowError, None),
    (dict(steps_per_control=0.5), TypeError, "argument 'steps_per_control'"),
    (dict(target_n=None), TypeError, "argument 'target_n'"),
    (dict(budget=0, x0=np.zeros((1, 2))), TypeError, "argument 'x0'"),
    (dict(high=STRIDED), TypeError, "The given array is not contiguous"),
    (dict(low=np.zeros(0), high=np.zeros(0)), ValueError, "bounds must have at least one dimension"),
    (dict(low=np.zeros(0), high=np.zeros(0), budget=0), ValueError,
     "bounds must have at least one dimension"),
    (dict(high=np.array([1.0, 2.0, 3.0])), ValueError, "low and high must have the same length"),
    (dict(low=np.array([np.nan, 0.0])), ValueError, "bounds must be finite at dimension 0"),
    (dict(low=np.array([0.0, 2.0])), ValueError, "low[1] must be strictly less than high[1] (got 2 >= 1)"),
    (dict(budget=0), ValueError, "budget must be positive"),
    (dict(budget=0, x0=np.zeros(3)), ValueError, "budget must be positive"),
    (dict(budget=0, x0=STRIDED), ValueError, "budget must be positive"),
    (dict(x0=np.zeros(3)), ValueError, "x0 length 3 does not match dimension 2"),
    (dict(x0=np.zeros(1)), ValueError, "x0 length 1 does not match dimension 2"),
    (dict(x0=np.zeros(8)[::2]), TypeError, "The given array is not contiguous"),
    # A non-finite start would be reflected into NaN coordinates and handed to obj_fn.
    (dict(x0=np.array([np.nan, 0.5])), ValueError, "x0 must contain only finite values"),
    (dict(x0=np.array([0.5, np.inf])), ValueError, "x0 must contain only finite values"),
    (dict(x0=np.array([-np.inf, 0.5])), ValueError, "x0 must contain only finite values"),
    (dict(x0=np.array([np.nan, 0.5, 1.0])), ValueError, "x0 length 3 does not match dimension 2"),
]


@pytest.mark.parametrize("kwargs, exc, text", ERRORS)
def test_argument_errors(kwargs, exc, text, counting):
    f = counting(shifted_sphere, batch=True)
    with pytest.raises(exc) as info:
        dmc(f, **kwargs)
    if text is not None:
        message = str(info.value)
        assert message == text or (text.startswith("argument '") and message.startswith(text))
    assert f.n_calls == 0


# --- budgets, batches and controls, counted by the callables -----------------------------------

@pytest.mark.parametrize("target_n, steps_per_control", [(16, 4), (0, 0), (2, 1)])
def test_budget_3_creates_three_walkers(target_n, steps_per_control, counting):
    f = counting(shifted_sphere, batch=True)
    r = dmc(f, budget=3, target_n=target_n, steps_per_control=steps_per_control)
    assert r["n_evals"] == 3 and r["n_grads"] == 0
    assert (r["final_population"], r["controls"]) == (3, 0)
    assert len(f.points) == 3 and f.batches == []


def test_budget_20_goes_from_the_walkers_to_the_final_phase(counting):
    # 16 walkers use 16 units, past the allowance of 10: no generation runs, and the final phase
    # refines with the 4 units left until fewer than 3 remain.
    f = counting(shifted_sphere, batch=True)
    r = dmc(f, budget=20, target_n=16)
    assert f.batches == []
    assert 18 <= r["n_evals"] <= 20 and len(f.points) == r["n_evals"]
    assert (r["n_grads"], r["final_population"], r["controls"]) == (0, 16, 0)


def test_leaving_out_target_n_runs_16_walkers(rastrigin3, counting):
    # The default lives in the running code as well as in the signature: the call without
    # target_n is the call with 16, point for point, and 15 or 17 would run other populations.
    fn, low, high, _ = rastrigin3

    def run(**kwargs):
        f = counting(fn, batch=True)
        r = dmc(f, low, high, 400, seed=3, **kwargs)
        return r, [p.tobytes() for p in f.points + f.batches]

    default, trace = run()
    same, same_trace = run(target_n=16)
    assert_same_result(default, same)
    assert same_trace == trace
    for other in (15, 17):
        assert run(target_n=other)[1] != trace


@pytest.mark.parametrize("budget, target_n, steps_per_control", [
    (400, 8, 0), (400, 8, 1), (400, 8, 4), (1000, 16, 4), (3000, 20, 3)])
def test_one_batch_per_generation_and_controls_counted(budget, target_n, steps_per_control,
                                                       rastrigin3, counting):
    fn, low, high, _ = rastrigin3
    f = counting(fn, batch=True)
    r = dmc(f, low, high, budget, seed=3, target_n=target_n, steps_per_control=steps_per_control)
    generations = len(f.batches)
    assert generations > 0
    for rows in f.batches:
        assert rows.ndim == 2 and rows.dtype == np.float64 and rows.shape[1] == 3
        assert 1 <= rows.shape[0] <= max(target_n, 8)
        assert np.all((low <= rows) & (rows <= high))
    every = max(steps_per_control, 1)
    assert r["controls"] == sum(1 for g in range(generations) if (g + 1) % every == 0)
    assert all(p.ndim == 1 for p in f.points)  # single evaluations never go through the batch
    assert r["n_evals"] == f.n_calls
    # the final phase spends the budget: it stops with fewer than 3 units left
    assert budget - 2 <= r["n_evals"] <= budget


def test_per_row_fallback_without_eval_batch(rastrigin3, counting):
    fn, low, high, _ = rastrigin3
    batched, plain = counting(fn, batch=True), counting(fn)
    a = dmc(batched, low, high, 600, seed=5, target_n=8)
    b = dmc(plain, low, high, 600, seed=5, target_n=8)
    assert_same_result(a, b)
    assert len(batched.batches) > 0 and plain.batches == []
    assert len(plain.points) == batched.n_calls == a["n_evals"]


def test_surplus_batch_values_are_ignored(rastrigin3, counting):
    fn, low, high, rows_fn = rastrigin3
    exact = counting(fn, batch=True)
    a = dmc(exact, low, high, 600, seed=5, target_n=8)

    class Longer:
        def __call__(self, x):
            return fn(x)

        def eval_batch(self, xs):
            return np.concatenate([rows_fn(xs), [-1e300, -1e300]])

    assert_same_result(a, dmc(Longer(), low, high, 600, seed=5, target_n=8))


def test_short_batch_array_ends_in_the_panic_exception(panic_exc, rastrigin3):
    fn, low, high, rows_fn = rastrigin3

    class Short:
        def __call__(self, x):
            return fn(x)

        def eval_batch(self, xs):
            return rows_fn(xs)[:-1]

    with pytest.raises(BaseException) as info:
        dmc(Short(), low, high, 600, seed=5, target_n=8)
    assert type(info.value) is panic_exc and not isinstance(info.value, Exception)
    assert str(info.value) == "eval_batch returned fewer values than rows: 7 for 8"
    assert dmc(budget=10)["n_evals"] == 10  # the interpreter goes on


def test_failing_batch_counts_every_row_as_inf(rastrigin3):
    fn, low, high, _ = rastrigin3
    calls = {"batch": 0}

    class Failing:
        def __call__(self, x):
            return fn(x)

        def eval_batch(self, xs):
            calls["batch"] += 1
            raise KeyboardInterrupt  # discarded like any other exception

    r = dmc(Failing(), low, high, 400, seed=1, target_n=8)
    assert calls["batch"] > 0
    assert math.isfinite(r["best_val"]) and r["best_val"] == fn(r["best_pos"])


def test_gradient_is_used_only_when_given(rastrigin3):
    fn, low, high, _ = rastrigin3
    grad_calls = []

    def grad(x):
        grad_calls.append(1)
        return rastrigin_grad(x)

    r = dmc(fn, low, high, 800, seed=2, grad_fn=grad, target_n=8)
    assert r["n_grads"] > 0 and len(grad_calls) >= r["n_grads"]
    assert r["n_evals"] + r["n_grads"] <= 800


# Runs in which a polish, counting its gradient calls, would reach past the budget.
@pytest.mark.parametrize("name, low, high, budget, seed, target_n", [
    ("sphere", np.full(2, -2.0), np.full(2, 3.0), 20, 0, 16),
    ("sphere", np.full(7, -2.0), np.full(7, 3.0), 20, 2, 16),
    ("rastrigin", np.full(2, -5.12), np.full(2, 5.12), 300, 1, 6),
])
def test_calls_with_a_gradient_stay_within_the_budget_and_are_counted(name, low, high, budget, seed,
                                                                      target_n, counting,
                                                                      test_functions):
    fn, grad = {"sphere": (shifted_sphere, shifted_sphere_grad),
                "rastrigin": (test_functions["rastrigin"][0], rastrigin_grad)}[name]
    f, grad_calls = counting(fn), []
    r = dmc(f, low, high, budget, seed=seed, target_n=target_n,
            grad_fn=lambda x: grad_calls.append(1) or grad(x))
    assert f.n_calls + len(grad_calls) <= budget
    assert (r["n_evals"], r["n_grads"]) == (f.n_calls, len(grad_calls))


# --- start point -----------------------------------------------------------------------------

def test_x0_outside_the_box_is_mirrored_into_it(counting):
    f = counting(shifted_sphere)
    dmc(f, x0=np.array([1.25, -0.125]), budget=10)
    np.testing.assert_allclose(f.points[0], [0.75, 0.125], rtol=0, atol=1e-15)


@pytest.mark.parametrize("budget", [16, 200])
def test_equal_values_keep_the_first_walker_as_the_best(budget):
    # On a level objective every walker ties: the best is walker 0 (x0 itself), whether the run
    # ends with its initial walkers or goes through generations and the final phase.
    x0 = np.array([0.3, 0.7])
    r = dmc(lambda x: 1.0, x0=x0, budget=budget)
    assert r["best_val"] == 1.0
    np.testing.assert_array_equal(r["best_pos"], x0)


def test_nan_start_still_finds_a_finite_best():
    def f(x):
        return math.nan if x[0] < 0.2 else shifted_sphere(x)

    for seed in range(3):
        r = dmc(f, budget=200, seed=seed, x0=np.zeros(2))
        assert math.isfinite(r["best_val"]) and r["best_val"] == f(r["best_pos"])


def test_references_are_released_on_every_path():
    class Batched:
        def __call__(self, x):
            return shifted_sphere(x)

        def eval_batch(self, xs):
            return np.sum((xs - 0.3) ** 2, axis=1)

    fn, grad = Batched(), (lambda x: 2.0 * (x - 0.3))
    low, high, x0, strided = np.zeros(3), np.ones(3), np.full(3, 0.5), np.zeros(6)[::2]
    calls = [
        lambda: dmc(fn, low, high, 60, grad_fn=grad, x0=x0),
        lambda: dmc(fn, low, high, 0, grad_fn=grad),
        lambda: dmc(fn, high, low, 60),
        lambda: dmc(fn, low, high, 60, x0=strided),
        lambda: dmc(fn, low, high, 60, x0=x0[:2]),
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


# --- quality against a uniform random search ---------------------------------------------------

def test_beats_uniform_random_search_on_rastrigin_10d(test_functions, random_search):
    fn, half = test_functions["rastrigin"]
    low, high = np.full(10, -half), np.full(10, half)
    budget = 20_000
    found, baseline = [], []
    for seed in range(5):
        r = dmc(lambda x: float(fn(x)), low, high, budget, seed=seed)
        assert r["n_evals"] + r["n_grads"] <= budget
        found.append(r["best_val"])
        baseline.append(random_search(fn, low, high, budget, seed))
    assert np.median(found) < np.median(baseline)
