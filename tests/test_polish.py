"""Polish entries: the bounded projected-gradient polish and the QMC and shifted-QMC multistarts."""
import inspect
import sys

import numpy as np
import pytest

from conftest import Recorder, assert_same, raise_interrupt, raise_value_error
from conftest import shifted_sphere as sphere, shifted_sphere_grad as sphere_grad
from tamsel import _core

POLISH_KEYS = ["best_pos", "best_val", "n_evals", "n_grads", "projected_grad_norm",
               "projected_stationary"]
QMC_KEYS = ["best_pos", "best_val", "n_evals", "n_grads", "n_starts", "n_polished",
            "polished_values", "polished_projected_grad_norms", "polished_stationary"]
ARRAY = "numpy.ndarray[float64, ndim=1]"
PANIC = "panic"  # stands for the module's panic exception class
NAN, INF = float("nan"), float("inf")
Z2, O2 = np.zeros(2), np.ones(2)
LOW3, HIGH3 = np.array([-1.0, 0.0, 2.0]), np.array([1.0, 2.0, 5.0])


# --- signatures ------------------------------------------------------------------------------

SIGNATURES = [
    (_core.polish, "(obj_fn, grad_fn, low, high, x0, max_fevals=200, step0=1.0, grad_tol=1e-08)",
     "Refines a supplied starting point with bounded projected-gradient polish."),
    (_core.qmc_polish, "(obj_fn, grad_fn, low, high, n_starts, max_fevals_per_start, seed=0, "
     "step0=1.0, grad_tol=1e-08, top_k=0)",
     "Refines QMC starts with bounded projected-gradient polish."),
    (_core.qmc_polish_objective, "(objective, n_starts, max_fevals_per_start, seed=0, step0=1.0, "
     "grad_tol=1e-08, top_k=0)",
     "Refines QMC starts using an `orvek` native objective/gradient handle."),
    (_core.shifted_qmc_polish, "(obj_fn, grad_fn, low, high, n_starts, max_fevals_per_start, "
     "seed=0, n_replicates=1, step0=1.0, grad_tol=1e-08, top_k=0)",
     "Refines shifted QMC starts with bounded projected-gradient polish."),
]


@pytest.mark.parametrize("fn, text, summary", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_signature_and_docstring(fn, text, summary):
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__ == summary
    assert fn.__module__ == "tamsel._core"


# --- error table -----------------------------------------------------------------------------

F = Recorder(sphere)
G = Recorder(sphere_grad)
HANDLE = _core.PyObjective(F, _core.Bounds(Z2, O2), G)
HANDLE_WITHOUT_GRADIENT = _core.PyObjective(F, _core.Bounds(Z2, O2))


def polish(**kw):
    args = dict(obj_fn=F, grad_fn=G, low=Z2, high=O2, x0=Z2) | kw
    return lambda: _core.polish(**args)


def qmc(**kw):
    args = dict(obj_fn=F, grad_fn=G, low=Z2, high=O2, n_starts=4, max_fevals_per_start=10) | kw
    return lambda: _core.qmc_polish(**args)


def qmc_handle(**kw):
    args = dict(objective=HANDLE, n_starts=4, max_fevals_per_start=10) | kw
    return lambda: _core.qmc_polish_objective(**args)


def shifted(**kw):
    args = dict(obj_fn=F, grad_fn=G, low=Z2, high=O2, n_starts=4, max_fevals_per_start=10) | kw
    return lambda: _core.shifted_qmc_polish(**args)


LENGTHS_X0 = "low, high, and x0 must have the same length"
LENGTHS = "low and high must have the same length"
STEP0 = "step0 must be positive"
GRAD_TOL = "grad_tol must be non-negative"
N_STARTS = "n_starts must be positive"
FEVALS = "max_fevals_per_start must be positive"
NO_GRADIENT = ("this PyObjective has no native gradient (constructed without grad_fn); use "
               "FiniteDiffGradient, or supply a gradient at construction")

# (id, call, raised, text, whether obj_fn was called before the failure)
ERRORS = [
    ("polish-x0-longer", polish(x0=np.zeros(3)), ValueError, LENGTHS_X0, False),
    ("polish-high-shorter", polish(high=np.ones(1)), ValueError, LENGTHS_X0, False),
    ("polish-lengths-first", polish(x0=np.zeros(3), max_fevals=0), ValueError, LENGTHS_X0, False),
    ("polish-max_fevals-0", polish(max_fevals=0), ValueError, "max_fevals must be positive", False),
    ("polish-max_fevals-before-step0", polish(max_fevals=0, step0=0.0), ValueError,
     "max_fevals must be positive", False),
    ("polish-step0-0", polish(step0=0.0), ValueError, STEP0, False),
    ("polish-step0-minus-0", polish(step0=-0.0), ValueError, STEP0, False),
    ("polish-step0-negative", polish(step0=-1.0), ValueError, STEP0, False),
    ("polish-step0-before-grad_tol", polish(step0=-1.0, grad_tol=-1.0), ValueError, STEP0, False),
    ("polish-grad_tol-negative", polish(grad_tol=-1e-12), ValueError, GRAD_TOL, False),
    ("polish-grad_tol-minus-inf", polish(grad_tol=-INF), ValueError, GRAD_TOL, False),
    ("polish-step0-nan", polish(step0=NAN), PANIC, STEP0, False),
    ("polish-grad_tol-nan", polish(grad_tol=NAN), PANIC, GRAD_TOL, False),
    ("polish-low-list", polish(low=[0.0, 0.0]), TypeError,
     f"argument 'low': 'list' object cannot be converted to '{ARRAY}'", False),
    ("polish-x0-float32", polish(x0=Z2.astype(np.float32)), TypeError,
     f"argument 'x0': 'ndarray' object cannot be converted to '{ARRAY}'", False),
    ("polish-x0-strided", polish(x0=np.zeros(4)[::2]), TypeError,
     "The given array is not contiguous", False),
    ("polish-copy-before-checks", polish(x0=np.zeros(6)[::2], max_fevals=0), TypeError,
     "The given array is not contiguous", False),
    ("polish-conversions-before-copy", polish(x0=np.zeros(4)[::2], max_fevals=-1), OverflowError,
     "can't convert negative int to unsigned", False),
    ("polish-max_fevals-float", polish(max_fevals=1.5), TypeError,
     "argument 'max_fevals': 'float' object cannot be interpreted as an integer", False),
    ("polish-step0-str", polish(step0="x"), TypeError,
     "argument 'step0': must be real number, not str", False),

    ("qmc-lengths", qmc(high=np.ones(3)), ValueError, LENGTHS, False),
    ("qmc-lengths-first", qmc(high=np.ones(3), n_starts=0), ValueError, LENGTHS, False),
    ("qmc-n_starts-0", qmc(n_starts=0), ValueError, N_STARTS, False),
    ("qmc-n_starts-first", qmc(n_starts=0, max_fevals_per_start=0), ValueError, N_STARTS, False),
    ("qmc-fevals-0", qmc(max_fevals_per_start=0), ValueError, FEVALS, False),
    ("qmc-fevals-before-step0", qmc(max_fevals_per_start=0, step0=0.0), ValueError, FEVALS, False),
    ("qmc-step0-0", qmc(step0=0.0), ValueError, STEP0, False),
    ("qmc-grad_tol-negative", qmc(grad_tol=-1.0), ValueError, GRAD_TOL, False),
    # NaN passes the entry; the first polish refuses it once the design has been evaluated.
    ("qmc-step0-nan", qmc(step0=NAN), PANIC, STEP0, True),
    ("qmc-grad_tol-nan", qmc(grad_tol=NAN), PANIC, GRAD_TOL, True),
    ("qmc-seed-2**64", qmc(seed=2**64), OverflowError, "int too big to convert", False),
    ("qmc-top_k-negative", qmc(top_k=-1), OverflowError, "can't convert negative int to unsigned",
     False),
    ("qmc-n_starts-none", qmc(n_starts=None), TypeError,
     "argument 'n_starts': 'NoneType' object cannot be interpreted as an integer", False),

    ("qmc-handle-function", qmc_handle(objective=sphere), TypeError,
     "argument 'objective': 'function' object cannot be converted to 'PyObjective'", False),
    ("qmc-handle-bounds", qmc_handle(objective=_core.Bounds(Z2, O2)), TypeError,
     "argument 'objective': 'Bounds' object cannot be converted to 'PyObjective'", False),
    ("qmc-handle-n_starts-0", qmc_handle(n_starts=0), ValueError, N_STARTS, False),
    ("qmc-handle-fevals-0", qmc_handle(max_fevals_per_start=0), ValueError, FEVALS, False),
    ("qmc-handle-step0-negative", qmc_handle(step0=-1.0), ValueError, STEP0, False),
    ("qmc-handle-grad_tol-negative", qmc_handle(grad_tol=-1.0), ValueError, GRAD_TOL, False),
    ("qmc-handle-step0-nan", qmc_handle(step0=NAN), PANIC, STEP0, True),
    ("qmc-handle-without-gradient", qmc_handle(objective=HANDLE_WITHOUT_GRADIENT), PANIC,
     NO_GRADIENT, True),

    ("shifted-lengths", shifted(low=np.zeros(1)), ValueError, LENGTHS, False),
    ("shifted-n_starts-0", shifted(n_starts=0), ValueError, N_STARTS, False),
    ("shifted-n_starts-before-replicates", shifted(n_starts=0, n_replicates=0), ValueError,
     N_STARTS, False),
    ("shifted-fevals-0", shifted(max_fevals_per_start=0), ValueError, FEVALS, False),
    ("shifted-replicates-0", shifted(n_replicates=0), ValueError, "n_replicates must be positive",
     False),
    ("shifted-replicates-before-step0", shifted(n_replicates=0, step0=0.0), ValueError,
     "n_replicates must be positive", False),
    ("shifted-step0-negative", shifted(step0=-1.0), ValueError, STEP0, False),
    ("shifted-grad_tol-negative", shifted(grad_tol=-1e-300), ValueError, GRAD_TOL, False),
    ("shifted-step0-nan", shifted(step0=NAN, n_replicates=3), PANIC, STEP0, True),
]


@pytest.mark.parametrize("call, exc_type, text, evaluates", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_error_table(call, exc_type, text, evaluates, panic_exc):
    F.points.clear()
    G.points.clear()
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is (panic_exc if exc_type == PANIC else exc_type)
    assert str(info.value) == text
    assert (F.calls > 0) == evaluates
    assert G.calls == 0


def test_nan_step_passes_when_no_start_is_finite():
    # No finite start, so no polish begins and nothing refuses the NaN.
    r = _core.qmc_polish(lambda x: INF, sphere_grad, Z2, O2, 4, 10, step0=NAN)
    assert r["best_val"] == INF and r["n_polished"] == 0 and r["n_evals"] == 4


def test_zero_grad_tol_runs():
    r = _core.polish(sphere, sphere_grad, Z2, O2, np.full(2, 0.9), grad_tol=0.0)
    assert r["best_val"] < 1e-20


# --- result dictionaries and counts ------------------------------------------------------------

def test_polish_dict_and_counts():
    f, g = Recorder(sphere), Recorder(sphere_grad)
    r = _core.polish(f, g, LOW3, HIGH3, np.array([0.9, 1.5, 4.0]), 50)
    assert list(r) == POLISH_KEYS
    assert r["best_pos"].dtype == np.float64 and r["best_pos"].shape == (3,)
    assert r["best_pos"].flags.writeable and r["best_pos"].flags.owndata
    assert [type(r[k]) for k in POLISH_KEYS[1:]] == [float, int, int, float, bool]
    assert r["n_evals"] == f.calls <= 50
    assert r["n_grads"] == g.calls
    assert f.points[0].tolist() == [0.9, 1.5, 4.0]  # the start is evaluated first
    np.testing.assert_allclose(r["best_pos"], [0.3, 0.3, 2.0], atol=1e-8)  # x2 held at its bound
    assert r["projected_stationary"] and r["projected_grad_norm"] <= 1e-8


def test_polish_clips_its_start_and_spends_at_most_its_budget():
    f = Recorder(lambda x: float(np.sum(x)))  # descends into the low corner
    r = _core.polish(f, lambda x: np.ones_like(x), LOW3, HIGH3, np.array([-9.0, 0.5, 9.0]), 1)
    assert f.points[0].tolist() == [-1.0, 0.5, 5.0]
    assert r["n_evals"] == f.calls == 1
    r = _core.polish(f, lambda x: np.ones_like(x), LOW3, HIGH3, np.array([-9.0, 0.5, 9.0]), 30)
    assert r["best_pos"].tolist() == LOW3.tolist() and r["projected_stationary"]


QMC_FORMS = {
    "qmc_polish": lambda f, g, **kw: _core.qmc_polish(f, g, LOW3, HIGH3, **kw),
    "qmc_polish_objective": lambda f, g, **kw: _core.qmc_polish_objective(
        _core.PyObjective(f, _core.Bounds(LOW3, HIGH3), g), **kw),
    "shifted_qmc_polish": lambda f, g, **kw: _core.shifted_qmc_polish(f, g, LOW3, HIGH3, **kw),
}


@pytest.mark.parametrize("form", QMC_FORMS)
def test_qmc_dicts_and_counts(form):
    f, g = Recorder(sphere), Recorder(sphere_grad)
    r = QMC_FORMS[form](f, g, n_starts=6, max_fevals_per_start=15, top_k=2)
    assert list(r) == QMC_KEYS
    assert r["best_pos"].dtype == np.float64 and r["best_pos"].shape == (3,)
    assert [type(r[k]) for k in QMC_KEYS[1:6]] == [float, int, int, int, int]
    assert r["n_polished"] == 2
    for key, kind in [("polished_values", float), ("polished_projected_grad_norms", float),
                      ("polished_stationary", bool)]:
        assert len(r[key]) == 2 and all(type(v) is kind for v in r[key])
    assert r["n_starts"] == 6
    assert r["n_evals"] == f.calls <= 6 + 2 * 15
    assert r["n_grads"] == g.calls
    design = [sphere(x) for x in f.points[:6]]
    assert r["best_val"] == min(design + r["polished_values"])
    assert r["polished_values"][0] <= sorted(design)[0]  # the best start is polished first


def wavy(x):
    return float(np.sum((x - 0.3) ** 2 + 0.4 * np.sin(5.0 * x)))


def wavy_grad(x):
    return 2.0 * (x - 0.3) + 2.0 * np.cos(5.0 * x)


@pytest.mark.parametrize("replicates", [0, 2], ids=["qmc", "shifted_two_replicates"])
def test_every_field_holds_what_its_name_says(replicates):
    # Each polished start polished again on its own, with the same limits, gives that start's
    # value, projected-gradient norm and flag, in rank order; the counts and the best add up.
    n_starts, fevals, top_k, grad_tol = 7, 12, 3, 1e-2
    f = Recorder(wavy)
    if replicates:
        r = _core.shifted_qmc_polish(f, wavy_grad, LOW3, HIGH3, n_starts, fevals, seed=4,
                                     n_replicates=replicates, grad_tol=grad_tol, top_k=top_k)
    else:
        r = _core.qmc_polish(f, wavy_grad, LOW3, HIGH3, n_starts, fevals, seed=4,
                             grad_tol=grad_tol, top_k=top_k)
    alone, design, cursor = [], [], 0
    for _ in range(max(replicates, 1)):
        starts = f.points[cursor:cursor + n_starts]
        cursor += n_starts
        design += [wavy(x) for x in starts]
        for i in sorted(range(n_starts), key=lambda i: wavy(starts[i]))[:top_k]:
            p = _core.polish(wavy, wavy_grad, LOW3, HIGH3, starts[i], fevals, grad_tol=grad_tol)
            alone.append(p)
            cursor += p["n_evals"]
    assert cursor == len(f.points) == r["n_evals"]
    assert r["n_starts"] == n_starts * max(replicates, 1)
    assert r["n_polished"] == len(alone)
    assert r["polished_values"] == [p["best_val"] for p in alone]
    assert r["polished_projected_grad_norms"] == [p["projected_grad_norm"] for p in alone]
    assert r["polished_stationary"] == [p["projected_stationary"] for p in alone]
    assert 0 < sum(r["polished_stationary"]) < len(alone)  # both kinds of start are polished
    assert r["n_grads"] == sum(p["n_grads"] for p in alone)
    assert r["best_val"] == min(design + r["polished_values"]) == wavy(r["best_pos"])


def test_shifted_replicates_multiply_the_starts():
    f, g = Recorder(sphere), Recorder(sphere_grad)
    r = _core.shifted_qmc_polish(f, g, LOW3, HIGH3, 5, 12, n_replicates=3, top_k=1)
    assert r["n_starts"] == 15
    assert r["n_polished"] == 3  # each replicate polishes its own best start
    assert r["n_evals"] == f.calls and r["n_grads"] == g.calls


def test_top_k_zero_polishes_every_finite_start_in_rank_order():
    def half_finite(x):
        return sphere(x) if x[0] <= 0.0 else (NAN if x[1] < 1.0 else INF)

    f = Recorder(half_finite)
    r = _core.qmc_polish(f, sphere_grad, LOW3, HIGH3, 9, 10)
    design = [half_finite(x) for x in f.points[:9]]
    finite = sorted(v for v in design if np.isfinite(v))
    assert 0 < len(finite) < 9
    assert r["n_polished"] == len(finite)
    assert all(p <= v for p, v in zip(r["polished_values"], finite))
    assert np.isfinite(r["best_val"])


def test_the_same_seed_repeats_the_run(rosenbrock_pair):
    f, g = rosenbrock_pair
    low, high = np.full(4, -2.0), np.full(4, 2.0)
    for fn in (_core.qmc_polish, _core.shifted_qmc_polish):
        runs = []
        for seed in (7, 7, 8):
            counted = Recorder(f)
            runs.append((fn(counted, g, low, high, 5, 40, seed=seed, top_k=2), counted.points))
        assert_same(runs[0][0], runs[1][0])
        assert all(np.array_equal(a, b) for a, b in zip(runs[0][1], runs[1][1]))
        # the seed moves the design (the boundary-anchored one keeps its corners and centre)
        assert not all(np.array_equal(a, b) for a, b in zip(runs[0][1][:5], runs[2][1][:5]))


def test_callable_and_handle_forms_agree():
    a = _core.qmc_polish(sphere, sphere_grad, LOW3, HIGH3, 6, 20, seed=3, top_k=3)
    b = _core.qmc_polish_objective(_core.PyObjective(sphere, _core.Bounds(LOW3, HIGH3), sphere_grad),
                                   6, 20, seed=3, top_k=3)
    assert_same(a, b)


# --- the batch request -----------------------------------------------------------------------

class Batched:
    """An objective with eval_batch; `answer` shapes the batch result from the true values."""

    def __init__(self, answer=lambda values: values):
        self.answer = answer
        self.events = []

    def __call__(self, x):
        self.events.append("call")
        return sphere(x)

    def eval_batch(self, xs):
        self.events.append(("batch", xs.shape, xs.dtype, xs.ndim))
        self.rows = np.array(xs)
        return self.answer(np.array([sphere(x) for x in xs]))


def test_eval_batch_is_called_once_with_the_whole_design_first():
    f = Batched()
    r = _core.qmc_polish(f, sphere_grad, LOW3, HIGH3, 7, 20, top_k=2)
    assert f.events[0] == ("batch", (7, 3), np.float64, 2)
    assert f.events[1:] == ["call"] * (len(f.events) - 1)
    assert r["n_evals"] == 7 + len(f.events) - 1
    assert np.all((f.rows >= LOW3) & (f.rows <= HIGH3))
    assert_same(r, _core.qmc_polish(sphere, sphere_grad, LOW3, HIGH3, 7, 20, top_k=2))


def test_shifted_form_makes_no_batch_request():
    f = Batched()
    _core.shifted_qmc_polish(f, sphere_grad, LOW3, HIGH3, 5, 10)
    assert "batch" not in [e[0] for e in f.events if isinstance(e, tuple)]


def test_surplus_batch_values_are_ignored():
    plain = _core.qmc_polish(Batched(), sphere_grad, LOW3, HIGH3, 6, 10)
    surplus = Batched(lambda v: np.concatenate([v, np.full(5, -1e300)]))
    assert_same(plain, _core.qmc_polish(surplus, sphere_grad, LOW3, HIGH3, 6, 10))


def test_short_batch_leaves_the_missing_starts_unranked():
    f = Batched(lambda v: v[:2])
    r = _core.qmc_polish(f, sphere_grad, LOW3, HIGH3, 6, 10)
    assert r["n_starts"] == 6 and r["n_polished"] == 2
    assert r["polished_values"][0] <= min(sphere(x) for x in f.rows[:2])


def test_raising_eval_batch_leaves_nothing_to_polish():
    def failing(values):
        raise RuntimeError("no batch")

    r = _core.qmc_polish(Batched(failing), sphere_grad, LOW3, HIGH3, 4, 10)
    assert r["best_val"] == INF and r["n_polished"] == 0 and r["n_evals"] == 4


# --- failing and odd callables ----------------------------------------------------------------

@pytest.mark.parametrize("obj_fn", [None, raise_value_error, raise_interrupt, lambda x: "1.0"],
                         ids=["none", "raises", "interrupt", "str"])
def test_failing_objectives_are_infinite_and_the_run_returns(obj_fn):
    r = _core.polish(obj_fn, sphere_grad, Z2, O2, np.full(2, 0.5), 20)
    assert r["best_val"] == INF and r["best_pos"].tolist() == [0.5, 0.5]
    q = _core.qmc_polish(obj_fn, sphere_grad, Z2, O2, 4, 20)
    assert q["best_val"] == INF and q["n_polished"] == 0 and q["n_evals"] == 4
    s = _core.shifted_qmc_polish(obj_fn, sphere_grad, Z2, O2, 4, 20, n_replicates=2)
    assert s["best_val"] == INF and s["n_polished"] == 0 and s["n_evals"] == 8


# A failing gradient reads as zeros, which looks stationary; a usable-looking one of the wrong
# length cannot be used, and the closing gradient at the start then reports an infinite norm.
@pytest.mark.parametrize("grad_fn, n_grads, stationary", [
    (None, 1, True),
    (raise_value_error, 1, True),
    (lambda x: [1.0, 1.0], 1, True),
    (lambda x: np.ones(5), 2, False),
    (lambda x: np.array([np.nan, 1.0]), 2, False),
], ids=["none", "raises", "list", "wrong-length", "nan"])
def test_failing_gradients_leave_the_polish_at_its_start(grad_fn, n_grads, stationary):
    r = _core.polish(sphere, grad_fn, Z2, O2, np.full(2, 0.9), 20)
    assert r["n_evals"] == 1 and r["best_pos"].tolist() == [0.9, 0.9]
    assert (r["n_grads"], r["projected_stationary"]) == (n_grads, stationary)
    if not stationary:
        assert r["projected_grad_norm"] == INF


def test_empty_box_passes_the_multistart_entries():
    empty = np.zeros(0)
    for r in (_core.qmc_polish(lambda x: 1.0, lambda x: np.zeros(0), empty, empty, 3, 5),
              _core.shifted_qmc_polish(lambda x: 1.0, lambda x: np.zeros(0), empty, empty, 3, 5),
              _core.polish(lambda x: 1.0, lambda x: np.zeros(0), empty, empty, empty)):
        assert r["best_pos"].shape == (0,) and r["best_val"] == 1.0


# --- faults that must not come back ----------------------------------------------------------

@pytest.mark.parametrize("step0", [INF, 1e308])
def test_huge_first_step_ends_the_polish(step0):
    f = Recorder(sphere)
    r = _core.polish(f, sphere_grad, Z2, O2, np.full(2, 0.9), 200, step0=step0)
    assert r["n_evals"] == f.calls <= 200
    assert r["best_val"] <= sphere(np.full(2, 0.9))
    q = _core.qmc_polish(sphere, sphere_grad, Z2, O2, 4, 200, step0=step0)
    assert q["n_polished"] == 4 and q["n_evals"] <= 4 + 4 * 200


def test_a_fixed_axis_is_polished_on_its_bound_while_a_crossed_one_is_refused(panic_exc):
    f = Recorder(sphere)
    with pytest.raises(panic_exc, match="^bounds require high >= low on every axis$"):
        _core.polish(f, sphere_grad, np.array([0.0, 1.0]), np.array([1.0, 0.0]),  # axis 1 crossed
                     np.array([0.9, 0.5]), 50)
    assert f.calls == 0
    low, high = np.array([0.0, 0.5]), np.array([1.0, 0.5])  # axis 1 fixed (low == high)
    r = _core.polish(f, sphere_grad, low, high, np.array([0.9, 0.1]), 50)
    assert r["best_pos"][1] == 0.5  # clipping onto a fixed axis lands on it
    assert abs(r["best_pos"][0] - 0.3) < 1e-8


@pytest.mark.parametrize("fn", [_core.qmc_polish, _core.shifted_qmc_polish])
def test_unaddressable_design_is_a_memory_error(fn):
    f = Recorder(sphere)
    with pytest.raises(MemoryError):
        fn(f, sphere_grad, np.zeros(10), np.ones(10), 2**62, 1)
    assert f.calls == 0


# --- the handle form -------------------------------------------------------------------------

@pytest.mark.parametrize("fn, grad_fn, text", [
    (raise_value_error, sphere_grad, "PyObjective callable raised: ValueError: boom"),
    (lambda x: "x", sphere_grad, "PyObjective callable returned non-float"),
    (sphere, raise_value_error, "PyObjective grad callable raised"),
], ids=["value-raises", "value-not-float", "grad-raises"])
def test_failing_handle_ends_the_call_and_releases_it(fn, grad_fn, text, panic_exc):
    handle = _core.PyObjective(fn, _core.Bounds(Z2, O2), grad_fn)
    before = sys.getrefcount(handle)
    with pytest.raises(BaseException) as info:
        _core.qmc_polish_objective(handle, 4, 10)
    assert type(info.value) is panic_exc and not isinstance(info.value, Exception)
    assert str(info.value) == text
    del info
    assert sys.getrefcount(handle) == before
    assert _core.qmc_polish_objective(HANDLE, 2, 5)["n_starts"] == 2  # the interpreter goes on


def test_handle_is_released_on_success_and_on_value_errors():
    handle = _core.PyObjective(sphere, _core.Bounds(Z2, O2), sphere_grad)
    before = sys.getrefcount(handle)
    _core.qmc_polish_objective(handle, 4, 10)
    with pytest.raises(ValueError):
        _core.qmc_polish_objective(handle, 0, 10)
    with pytest.raises(OverflowError):
        _core.qmc_polish_objective(handle, 4, -1)
    assert sys.getrefcount(handle) == before


def test_callables_and_arrays_are_released_on_every_path(panic_exc):
    fn, grad_fn = Recorder(sphere), Recorder(sphere_grad)
    low, high, x0 = np.zeros(3), np.ones(3), np.full(3, 0.9)
    calls = [
        lambda: _core.polish(fn, grad_fn, low, high, x0, 20),
        lambda: _core.polish(fn, grad_fn, low, high, x0, 0),
        lambda: _core.polish(fn, grad_fn, low, high, x0, step0=NAN),
        lambda: _core.qmc_polish(fn, grad_fn, low, high, 4, 10),
        lambda: _core.qmc_polish(fn, grad_fn, low, high, 4, 10, grad_tol=NAN),
        lambda: _core.shifted_qmc_polish(fn, grad_fn, low, high, 4, 10, n_replicates=2),
        lambda: _core.shifted_qmc_polish(fn, grad_fn, low, high, 4, 10, n_replicates=0),
    ]
    watched = (fn, grad_fn, low, high, x0)
    before = [sys.getrefcount(obj) for obj in watched]
    for call in calls:
        try:
            call()
        except (ValueError, panic_exc):
            pass
    assert [sys.getrefcount(obj) for obj in watched] == before


# --- quality ---------------------------------------------------------------------------------

def test_rosenbrock_10d(rosenbrock_pair):
    f, g = rosenbrock_pair
    low, high = np.full(10, -5.0), np.full(10, 10.0)
    r = _core.polish(f, g, low, high, np.zeros(10), max_fevals=3000)
    assert r["best_val"] < 1e-6 and r["n_evals"] <= 3000
    q = _core.qmc_polish(f, g, low, high, 16, 1000, seed=1, top_k=2)
    assert q["best_val"] < 1e-6 and q["n_evals"] <= 16 + 2 * 1000
    np.testing.assert_allclose(q["best_pos"], np.ones(10), atol=1e-3)
    s = _core.shifted_qmc_polish(f, g, low, high, 8, 1000, seed=1, n_replicates=2, top_k=1)
    assert s["best_val"] < 1e-6 and s["n_evals"] <= 16 + 2 * 1000
