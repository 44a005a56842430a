"""global_optimize and global_optimize_objective: the portfolio optimiser's entries."""
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import (KNOWN_MINIMA, Recorder, assert_raises_exactly, assert_same, rastrigin,
                      rastrigin_grad, raise_interrupt, raise_value_error, shifted_sphere,
                      shifted_sphere_grad)
from tamsel import _core

KEYS = ["best_pos", "best_val", "n_evals", "n_grads", "arm_pulls", "arm_successes"]
Z2, O2 = np.zeros(2), np.ones(2)
TEXT_BOX = "bounds must be finite at dimension {}"
NOISE = "noise_sigma must be positive and finite"
POLICY = "policy must be 'auto' or 'legacy', got "


def run(obj_fn=shifted_sphere, low=Z2, high=O2, budget=400, **kwargs):
    return _core.global_optimize(obj_fn, low, high, budget, **kwargs)


def handle(fn=shifted_sphere, low=Z2, high=O2, grad_fn=shifted_sphere_grad):
    return _core.PyObjective(fn, _core.Bounds(np.asarray(low, float), np.asarray(high, float), 1e-9),
                             grad_fn)


def plain(result):
    """A result dict as plain Python values, for comparing runs across processes."""
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in result.items()}


# --- signatures, docstrings and the result dict -------------------------------------------------

def test_signatures_and_docstrings():
    assert str(inspect.signature(_core.global_optimize)) == (
        "(obj_fn, low, high, budget, seed=0, grad_fn=None, noise_sigma=None, policy='auto')")
    assert str(inspect.signature(_core.global_optimize_objective)) == (
        "(objective, budget, seed=0, use_gradient=True, noise_sigma=None)")
    paragraphs = _core.global_optimize.__doc__.split("\n\n")
    assert [" ".join(p.split()) for p in paragraphs[:2]] == [
        "Runs the Thompson-allocated portfolio global optimizer.",
        "One generic driver with a single budget knob: a discounted Beta-Bernoulli posterior over "
        "the library's building blocks (QMC restart descent, adaptive basin hopping, archive-fit "
        "additive-surrogate independence proposals, best/1/bin differential evolution, "
        "preconditioned GLE-Langevin, shifted-QMC trust-region polls, generalized simulated "
        "annealing, the Bayesian-pilot tuned classical point, parallel tempering, q-Gaussian HMC, "
        "and the active-subspace collapse) allocates budget slices by Thompson sampling under a "
        "decaying uniform floor. Objective and native-gradient evaluations share the budget at one "
        "unit each; all scheduler quantities derive from the budget, the dimension, and the arm "
        "count."]
    args = paragraphs[2].split("\n")
    assert args[0] == "Args:"
    assert [" ".join(line.split()) for line in args[1:5]] == [
        "obj_fn: Python callable `f(numpy.ndarray) -> float`.",
        "low, high: numpy box bounds.",
        "budget: combined objective + gradient evaluation budget.",
        "seed: RNG seed."]
    assert all(line.startswith("    ") and not line.startswith("     ") for line in args[1:6])
    # The last entry runs on to a second line aligned under its text.
    assert args[5] == "    grad_fn: optional gradient callable; enables the gradient arms and the"
    assert args[6] == " " * len("    grad_fn: ") + "final polish."
    assert len(args) == 7 and len(paragraphs) == 3
    assert _core.global_optimize_objective.__doc__ == (
        "Runs the portfolio global optimizer with a native objective handle.")


@pytest.mark.parametrize("call", [
    lambda: run(seed=3),
    lambda: run(seed=3, grad_fn=shifted_sphere_grad, policy="legacy"),
    lambda: _core.global_optimize_objective(handle(), 400, seed=3),
], ids=["callable", "callable_legacy_gradient", "handle"])
def test_result_dict(call):
    r = call()
    assert list(r) == KEYS
    pos = r["best_pos"]
    assert type(pos) is np.ndarray and pos.dtype == np.float64 and pos.shape == (2,)
    assert pos.flags.writeable and pos.flags.owndata
    assert type(r["best_val"]) is float and r["best_val"] == shifted_sphere(pos)
    assert type(r["n_evals"]) is int and type(r["n_grads"]) is int
    assert r["n_evals"] + r["n_grads"] <= 400
    pulls, successes = r["arm_pulls"], r["arm_successes"]
    assert list(pulls) == list(successes) and list(pulls)[0] == "explore"
    assert all(type(v) is int for v in [*pulls.values(), *successes.values()])
    assert all(successes[k] <= pulls[k] for k in pulls)


# --- the roster of each regime ----------------------------------------------------------------

ROSTERS = {
    # No gradient, dim 5, a compact box: DerivativeFree keeps six arms.
    "derivative_free": (dict(low=np.full(5, -2.0), high=np.full(5, 2.0), budget=10000),
                        ["explore", "dmc_pop", "de", "gsa", "am_sa", "variant"]),
    # A gradient in dim 8: General, 2 + 55 // 8 = 8 arms of its order.
    "gradient": (dict(low=np.full(8, -2.0), high=np.full(8, 2.0), budget=2000, grad=True),
                 ["explore", "shift", "hop", "am_sa", "dmc_pop", "metad", "tps", "gle"]),
    # Mean width 200: WideBox, at most eight arms.
    "wide_box": (dict(low=np.full(3, -100.0), high=np.full(3, 100.0), budget=3000),
                 ["explore", "gsa", "de", "dmc_pop", "metad", "tps", "am_sa", "variant"]),
    # noise_sigma given: Noisy, 2 + 62 // 8 = 9 arms.
    "noisy": (dict(low=np.full(3, -2.0), high=np.full(3, 2.0), budget=1000, noise_sigma=0.1),
              ["explore", "dmc_pop", "gsa", "de", "surrogate", "metad", "tps", "variant", "pt"]),
    # A gradient in dim 2: SmoothLowDim, 4 + 83 // 8 = 14 arms.
    "low_dim_gradient": (dict(low=np.full(2, -3.0), high=np.full(2, 3.0), budget=1000, grad=True),
                         ["explore", "shift", "am_sa", "hop", "dmc_pop", "metad", "tps", "gle",
                          "tr_poll", "surrogate", "de", "gsa", "variant", "pt"]),
}


@pytest.mark.parametrize("case", list(ROSTERS))
def test_arm_keys_are_the_roster_of_the_regime(case):
    args, roster = ROSTERS[case]
    args = dict(args)
    grad = args.pop("grad", False)
    r = _core.global_optimize(rastrigin, args.pop("low"), args.pop("high"), args.pop("budget"),
                              seed=1, grad_fn=rastrigin_grad if grad else None, **args)
    assert list(r["arm_pulls"]) == roster
    assert list(r["arm_successes"]) == roster


# --- checks, in order, with their texts --------------------------------------------------------

def _strided():
    return np.ones(4)[::2]


@pytest.fixture
def not_called():
    def fn(x):
        raise AssertionError("evaluated before the checks were done")
    return fn


CHECKS = [
    ("budget_zero", lambda f: run(f, budget=0), ValueError, "budget must be positive"),
    ("contiguity_before_budget", lambda f: run(f, high=_strided(), budget=0), TypeError,
     "The given array is not contiguous"),
    ("length_before_budget", lambda f: run(f, low=np.zeros(3), budget=0), ValueError,
     "low and high must have the same length"),
    ("empty_box", lambda f: run(f, low=np.zeros(0), high=np.zeros(0)), ValueError,
     "bounds must have at least one dimension"),
    ("equal_ends", lambda f: run(f, low=np.array([0.0, 5.0]), high=np.array([1.0, 5.0])),
     ValueError, "low[1] must be strictly less than high[1] (got 5 >= 5)"),
    ("infinite_end", lambda f: run(f, high=np.array([np.inf, 1.0])), ValueError,
     TEXT_BOX.format(0)),
    ("lowest_failing_coordinate", lambda f: run(f, low=np.array([0.0, 2.0, 0.0]),
                                                high=np.array([1.0, 1.0, np.nan])),
     ValueError, "low[1] must be strictly less than high[1] (got 2 >= 1)"),
    ("box_before_budget_and_noise", lambda f: run(f, high=np.array([np.inf, 1.0]), budget=0,
                                                  noise_sigma=0.0), ValueError, TEXT_BOX.format(0)),
    ("budget_before_noise", lambda f: run(f, budget=0, noise_sigma=-1.0), ValueError,
     "budget must be positive"),
    ("noise_zero", lambda f: run(f, noise_sigma=0.0), ValueError, NOISE),
    ("noise_negative_zero", lambda f: run(f, noise_sigma=-0.0), ValueError, NOISE),
    ("noise_negative", lambda f: run(f, noise_sigma=-1.0), ValueError, NOISE),
    ("noise_nan", lambda f: run(f, noise_sigma=float("nan")), ValueError, NOISE),
    ("noise_inf", lambda f: run(f, noise_sigma=float("inf")), ValueError, NOISE),
    ("noise_before_policy", lambda f: run(f, noise_sigma=0.0, policy="x"), ValueError, NOISE),
    ("policy_capitals", lambda f: run(f, policy="AUTO"), ValueError, POLICY + '"AUTO"'),
    ("policy_trailing_blank", lambda f: run(f, policy="auto "), ValueError, POLICY + '"auto "'),
    ("policy_escapes", lambda f: run(f, policy='le"ga\\cy\n\t\x01\'é'), ValueError,
     POLICY + '"le\\"ga\\\\cy\\n\\t\\u{1}\'é"'),
    ("policy_invisible", lambda f: run(f, policy="\r\x00\x7f\u200b\u00a0λ"), ValueError,
     POLICY + '"\\r\\0\\u{7f}\\u{200b}\\u{a0}λ"'),
    ("policy_not_text", lambda f: run(f, policy=1), TypeError, None),
    ("budget_negative", lambda f: run(f, budget=-1), OverflowError, None),
    ("objective_budget_zero", lambda f: _core.global_optimize_objective(handle(f), 0), ValueError,
     "budget must be positive"),
    ("objective_budget_before_noise",
     lambda f: _core.global_optimize_objective(handle(f), 0, noise_sigma=0.0), ValueError,
     "budget must be positive"),
    ("objective_noise", lambda f: _core.global_optimize_objective(handle(f), 10, noise_sigma=np.nan),
     ValueError, NOISE),
    ("objective_no_policy", lambda f: _core.global_optimize_objective(handle(f), 10, policy="auto"),
     TypeError, None),
    # The handle's box is the driver's to check.
    ("objective_empty_box", lambda f: _core.global_optimize_objective(handle(f, [], []), 10),
     "panic", "objective dimension must be positive"),
    ("objective_equal_ends",
     lambda f: _core.global_optimize_objective(handle(f, [0.0, 5.0], [1.0, 5.0]), 10),
     "panic", "low[1] must be strictly less than high[1]"),
    ("objective_infinite_end",
     lambda f: _core.global_optimize_objective(handle(f, [0.0, 0.0], [np.inf, 1.0]), 10),
     "panic", TEXT_BOX.format(0)),
    ("objective_lowest_failing_coordinate",
     lambda f: _core.global_optimize_objective(handle(f, [0.0, 2.0, 0.0], [1.0, 1.0, np.nan]), 10),
     "panic", "low[1] must be strictly less than high[1]"),
]


@pytest.mark.parametrize("call, exc_type, text", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_checks_in_order(call, exc_type, text, not_called, panic_exc):
    if text is None:
        with pytest.raises(exc_type):
            call(not_called)
    else:
        assert_raises_exactly(lambda: call(not_called), exc_type, text, panic_exc)


def test_policy_not_text_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'policy'"):
        run(policy=b"auto")


@pytest.mark.parametrize("noise_sigma", [5e-324, 0.25, 1])
def test_positive_noise_levels_pass(noise_sigma):
    r = run(noise_sigma=noise_sigma, budget=200)
    assert r["n_evals"] <= 200
    r = _core.global_optimize_objective(handle(), 200, noise_sigma=noise_sigma)
    assert r["n_evals"] + r["n_grads"] <= 200


# --- policies ----------------------------------------------------------------------------------

def test_policy_spellings_select_the_same_two_runs():
    kw = dict(obj_fn=rastrigin, low=np.full(3, -2.0), high=np.full(3, 2.0), budget=1500, seed=4,
              grad_fn=rastrigin_grad)
    auto = [run(**kw, policy=p) for p in ("auto", "", "Auto")]
    legacy = [run(**kw, policy=p) for p in ("legacy", "Legacy")]
    assert_same(auto[0], run(**kw))
    for r in auto[1:]:
        assert_same(auto[0], r)
    assert_same(legacy[0], legacy[1])
    assert plain(auto[0]) != plain(legacy[0])


def test_objective_entry_runs_the_auto_policy():
    kw = dict(low=np.full(3, -2.0), high=np.full(3, 2.0))
    by_handle = _core.global_optimize_objective(handle(rastrigin, grad_fn=rastrigin_grad, **kw),
                                                1500, seed=4)
    assert_same(by_handle, run(rastrigin, kw["low"], kw["high"], 1500, seed=4,
                               grad_fn=rastrigin_grad))
    no_grad = _core.global_optimize_objective(handle(rastrigin, grad_fn=rastrigin_grad, **kw),
                                              1500, seed=4, use_gradient=False)
    assert_same(no_grad, run(rastrigin, kw["low"], kw["high"], 1500, seed=4))
    assert no_grad["n_grads"] == 0


# --- the budget, counted by the callables ------------------------------------------------------

@pytest.mark.parametrize("dim, width, gradient, policy, budget", [
    (1, 2.0, True, "auto", 97),
    (2, 2.0, True, "auto", 800),
    (3, 40.0, True, "auto", 1200),
    (4, 200.0, True, "auto", 1500),
    (6, 4.0, False, "auto", 2000),
    (12, 4.0, True, "auto", 2500),
    (3, 4.0, True, "legacy", 1000),
    (2, 300.0, False, "legacy", 500),
])
def test_evaluations_never_exceed_the_budget(dim, width, gradient, policy, budget):
    f = Recorder(rastrigin)
    g = Recorder(rastrigin_grad)
    r = run(f, np.full(dim, -width / 2), np.full(dim, width / 2), budget, seed=9,
            grad_fn=g if gradient else None, policy=policy)
    assert f.calls + g.calls <= r["n_evals"] + r["n_grads"] <= budget
    assert f.calls <= r["n_evals"] and g.calls == r["n_grads"]
    if not gradient:
        assert f.calls == r["n_evals"] and r["n_grads"] == 0
    assert np.isfinite(r["best_val"])
    assert r["best_val"] == min(f.results)


@pytest.mark.parametrize("budget", [1, 3, 4, 7, 8, 31])
def test_tiny_budgets(budget):
    f = Recorder(rastrigin)
    r = run(f, np.full(2, -1.0), np.full(2, 1.0), budget, grad_fn=rastrigin_grad)
    assert f.calls <= r["n_evals"] and r["n_evals"] + r["n_grads"] <= budget
    if budget < 12:  # less than one slice (4 * dim + 4): no pull at all
        assert sum(r["arm_pulls"].values()) == 0


# --- same seed, same dict -----------------------------------------------------------------------

def _determinism_script():
    return textwrap.dedent("""
        import numpy as np
        from tamsel import _core
        def f(x):
            return float(10 * len(x) + np.sum(x * x - 10 * np.cos(2 * np.pi * x)))
        def g(x):
            return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)
        for grad in (g, None):
            r = _core.global_optimize(f, np.full(3, -5.12), np.full(3, 5.12), 1500, seed=2024,
                                      grad_fn=grad)
            print(repr({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in r.items()}))
    """)


def test_same_seed_same_dict_also_in_another_process():
    here = []
    for grad in (rastrigin_grad, None):
        a = run(rastrigin, np.full(3, -5.12), np.full(3, 5.12), 1500, seed=2024, grad_fn=grad)
        b = run(rastrigin, np.full(3, -5.12), np.full(3, 5.12), 1500, seed=2024, grad_fn=grad)
        assert_same(a, b)
        here.append(repr(plain(a)))
    out = subprocess.run([sys.executable, "-c", _determinism_script()], capture_output=True,
                         text=True, check=True)
    assert out.stdout.splitlines() == here
    other = run(rastrigin, np.full(3, -5.12), np.full(3, 5.12), 1500, seed=2025,
                grad_fn=rastrigin_grad)
    assert repr(plain(other)) != here[0]


# --- user callables that fail ------------------------------------------------------------------

def _raise_on_right_half(x):
    if x[0] > 0.0:
        raise ValueError("right half")
    return rastrigin(x)


def _nan_on_right_half(x):
    return float("nan") if x[0] > 0.0 else rastrigin(x)


def _junk_on_right_half(x):
    if x[0] > 0.0:
        return ["junk", None, "1.0", np.zeros(3), object()][int(abs(x[1]) * 10) % 5]
    return rastrigin(x)


def _interrupt_on_right_half(x):
    if x[0] > 0.0:
        raise KeyboardInterrupt
    return rastrigin(x)


def _junk_gradient(x):
    return "junk" if x[1] > 0.0 else rastrigin_grad(x)


@pytest.mark.parametrize("fn", [_raise_on_right_half, _nan_on_right_half, _junk_on_right_half,
                                _interrupt_on_right_half])
@pytest.mark.parametrize("grad_fn", [None, rastrigin_grad, raise_value_error, _junk_gradient],
                         ids=["no_gradient", "gradient", "raising_gradient", "junk_gradient"])
def test_failing_objectives_still_give_a_finite_best(fn, grad_fn):
    r = run(fn, np.full(3, -3.0), np.full(3, 3.0), 1200, seed=6, grad_fn=grad_fn)
    assert np.isfinite(r["best_val"])
    assert r["best_pos"][0] <= 0.0
    assert r["best_val"] == rastrigin(r["best_pos"])


@pytest.mark.parametrize("fn", [raise_value_error, raise_interrupt, None, lambda x: float("nan")])
def test_nothing_finite_gives_infinity_at_the_centre(fn):
    r = run(fn, np.array([0.0, 2.0]), np.array([1.0, 4.0]), 300, grad_fn=shifted_sphere_grad)
    assert r["best_val"] == float("inf")
    assert r["best_pos"].tolist() == [0.5, 3.0]


def test_a_failing_handle_ends_the_call_with_the_panic(panic_exc):
    with pytest.raises(BaseException) as info:
        _core.global_optimize_objective(handle(raise_value_error), 300)
    assert type(info.value) is panic_exc
    assert str(info.value) == "PyObjective callable raised: ValueError: boom"
    # With use_gradient, a handle made without a gradient fails at the first gradient request.
    with pytest.raises(BaseException) as info:
        _core.global_optimize_objective(handle(grad_fn=None), 300)
    assert type(info.value) is panic_exc
    assert str(info.value).startswith("this PyObjective has no native gradient")
    r = _core.global_optimize_objective(handle(grad_fn=None), 300, use_gradient=False)
    assert r["n_grads"] == 0 and np.isfinite(r["best_val"])


@pytest.mark.parametrize("dim, length", [(2, 1), (2, 3), (5, 4), (8, 9)])
def test_a_gradient_of_another_length_ends_the_call_at_its_first_call(panic_exc, dim, length):
    # Whichever arm a seed pulls first, the run's first gradient call ends it, with one text.
    text = f"grad_fn returned a gradient of length {length} for a point of dimension {dim}"
    low, high = np.full(dim, -3.0), np.full(dim, 3.0)
    for seed in range(4):
        g = Recorder(lambda x: np.ones(length))
        with pytest.raises(BaseException) as info:
            run(rastrigin, low, high, 1000, seed=seed, grad_fn=g)
        assert type(info.value) is panic_exc and str(info.value) == text
        assert g.calls == 1
    with pytest.raises(BaseException) as info:
        _core.global_optimize_objective(handle(rastrigin, low, high, lambda x: np.ones(length)), 1000)
    assert type(info.value) is panic_exc and str(info.value) == text


# --- quality ------------------------------------------------------------------------------------

@pytest.mark.parametrize("fm", KNOWN_MINIMA, ids=str)
@pytest.mark.parametrize("gradient", [True, False], ids=["gradient", "no_gradient"])
def test_known_minima_within_their_tolerance(fm, gradient):
    low, high = fm.box()
    budget = 4000 if gradient else 10000
    r = run(fm.fn, low, high, budget, seed=1, grad_fn=fm.grad if gradient else None)
    assert r["best_val"] - fm.f_min <= fm.tol
