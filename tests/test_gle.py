"""GLE-Langevin entries: the frequency estimate, the plain and preconditioned runs and their
native-handle twins."""
import inspect
import math
import sys

import numpy as np
import pytest

from conftest import raise_interrupt, raise_value_error, assert_raises_exactly
from tamsel import _core

ARRAY = "numpy.ndarray[float64, ndim=1]"
PANIC = "panic"  # stands for the module's panic exception class
KEYS = ["best_pos", "best_val", "n_evals", "omega0", "dt", "preconditioner_diag",
        "n_preconditioner_grads"]
Z2, O2 = np.zeros(2), np.ones(2)
NOT_CONTIGUOUS = "The given array is not contiguous"


class Quadratic:
    """f(x) = 1/2 sum a_k (x_k - c_k)^2 with its gradient; counts the calls of each."""

    def __init__(self, a, centre=None):
        self.a = np.asarray(a, dtype=float)
        self.c = np.zeros_like(self.a) if centre is None else np.asarray(centre, dtype=float)
        self.n_f = 0
        self.n_g = 0
        self.grad_points = []

    def f(self, x):
        self.n_f += 1
        return 0.5 * float(np.sum(self.a * (x - self.c) ** 2))

    def g(self, x):
        self.n_g += 1
        self.grad_points.append(x.copy())
        return self.a * (x - self.c)


def box(d, half=5.0):
    return np.full(d, -half), np.full(d, half)


def handle(q, low, high, with_grad=True):
    return _core.PyObjective(q.f, _core.Bounds(low, high), q.g if with_grad else None)


# --- signatures and docstrings --------------------------------------------------------------

SIGNATURES = [
    (_core.estimate_gle_omega0, "(obj_fn, grad_fn, low, high)",
     "Estimate the characteristic frequency used to scale the GLE drift."),
    (_core.gle_langevin,
     "(obj_fn, grad_fn, low, high, max_fevals, seed=0, omega0=None, dt=0.2, n_epochs=40, x0=None)",
     "GLE-thermostatted Langevin annealing: gradient-driven BAB dynamics with a colored-noise "
     "(generalized Langevin) thermostat that flattens the sampling efficiency across the curvature "
     "band. Returns `{best_pos, best_val, n_evals, omega0, dt, preconditioner_diag, "
     "n_preconditioner_grads}`: `omega0` and `dt` as used, `preconditioner_diag` all ones and "
     "`n_preconditioner_grads` 0 (no preconditioner in this form)."),
    (_core.gle_langevin_objective,
     "(objective, max_fevals, seed=0, omega0=None, dt=0.2, n_epochs=40, x0=None)",
     "GLE-Langevin annealing using an `orvek` native objective/gradient handle."),
    (_core.gle_langevin_preconditioned,
     "(obj_fn, grad_fn, low, high, max_fevals, seed=0, omega0=None, dt=0.2, n_epochs=40, x0=None, "
     "preconditioner_probes=None)",
     "GLE-Langevin annealing with a diagonal adaptive coordinate preconditioner."),
    (_core.gle_langevin_preconditioned_objective,
     "(objective, max_fevals, seed=0, omega0=None, dt=0.2, n_epochs=40, x0=None, "
     "preconditioner_probes=None)",
     "Preconditioned GLE-Langevin annealing using a native objective/gradient handle."),
]


@pytest.mark.parametrize("fn, signature, doc", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_signature_and_docstring(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "tamsel._core"


# --- errors ---------------------------------------------------------------------------------

Q = Quadratic([1.0, 1.0])  # shared by the table; its counters must stay at zero
H = handle(Q, Z2, O2)
STRIDED = np.zeros(4)[::2]


def gle(*args, **kwargs):
    return _core.gle_langevin(Q.f, Q.g, *args, **kwargs)


def pre(*args, **kwargs):
    return _core.gle_langevin_preconditioned(Q.f, Q.g, *args, **kwargs)


def gle_h(*args, **kwargs):
    return _core.gle_langevin_objective(H, *args, **kwargs)


def pre_h(*args, **kwargs):
    return _core.gle_langevin_preconditioned_objective(H, *args, **kwargs)


RUNS = {"gle": gle, "pre": pre}
HANDLE_RUNS = {"gle_h": gle_h, "pre_h": pre_h}
SAME_LENGTH = "low and high must have the same length"
FEVALS = "max_fevals must be positive"
OMEGA = "omega0 must be positive"
X0_LENGTH = "x0 must have the same length as the bounds"
X0_FINITE = "x0 must contain only finite values"

ERRORS = [
    ("estimate-lengths", lambda: _core.estimate_gle_omega0(Q.f, Q.g, Z2, np.ones(3)), ValueError,
     SAME_LENGTH),
    ("estimate-low-list", lambda: _core.estimate_gle_omega0(Q.f, Q.g, [0.0, 0.0], O2), TypeError,
     f"argument 'low': 'list' object cannot be converted to '{ARRAY}'"),
    ("estimate-high-strided", lambda: _core.estimate_gle_omega0(Q.f, Q.g, Z2, STRIDED), TypeError,
     NOT_CONTIGUOUS),
    ("estimate-missing", lambda: _core.estimate_gle_omega0(Q.f, Q.g, Z2), TypeError,
     "estimate_gle_omega0() missing 1 required positional argument: 'high'"),
]
for name, run in RUNS.items():
    ERRORS += [
        (f"{name}-lengths-before-fevals", lambda run=run: run(Z2, np.ones(3), 0), ValueError, SAME_LENGTH),
        (f"{name}-fevals-before-omega0", lambda run=run: run(Z2, O2, 0, omega0=0.0), ValueError, FEVALS),
        (f"{name}-omega0-zero", lambda run=run: run(Z2, O2, 5, omega0=0.0), ValueError, OMEGA),
        (f"{name}-omega0-negative-zero", lambda run=run: run(Z2, O2, 5, omega0=-0.0), ValueError, OMEGA),
        (f"{name}-omega0-negative", lambda run=run: run(Z2, O2, 5, omega0=-1.0), ValueError, OMEGA),
        (f"{name}-omega0-inf", lambda run=run: run(Z2, O2, 5, omega0=math.inf), ValueError, OMEGA),
        (f"{name}-omega0-nan", lambda run=run: run(Z2, O2, 5, omega0=math.nan), ValueError, OMEGA),
        (f"{name}-omega0-before-x0", lambda run=run: run(Z2, O2, 5, omega0=-1.0, x0=np.zeros(3)),
         ValueError, OMEGA),
        (f"{name}-x0-length-over-nan", lambda run=run: run(Z2, O2, 5, x0=np.array([math.nan] * 3)),
         ValueError, X0_LENGTH),
        (f"{name}-x0-nan", lambda run=run: run(Z2, O2, 5, x0=np.array([0.5, math.nan])), ValueError,
         X0_FINITE),
        (f"{name}-x0-inf", lambda run=run: run(Z2, O2, 5, x0=np.array([-math.inf, 0.5])), ValueError,
         X0_FINITE),
        (f"{name}-x0-strided", lambda run=run: run(Z2, O2, 5, x0=STRIDED), TypeError, NOT_CONTIGUOUS),
        (f"{name}-x0-strided-after-fevals", lambda run=run: run(Z2, O2, 0, x0=STRIDED), ValueError,
         FEVALS),
        (f"{name}-x0-strided-after-omega0", lambda run=run: run(Z2, O2, 5, omega0=0.0, x0=STRIDED),
         ValueError, OMEGA),
        (f"{name}-x0-strided-after-lengths", lambda run=run: run(Z2, np.ones(3), 5, x0=STRIDED),
         ValueError, SAME_LENGTH),
        (f"{name}-low-strided", lambda run=run: run(STRIDED, O2, 5), TypeError, NOT_CONTIGUOUS),
        (f"{name}-x0-list", lambda run=run: run(Z2, O2, 5, x0=[0.0, 0.0]), TypeError,
         f"argument 'x0': 'list' object cannot be converted to '{ARRAY}'"),
        (f"{name}-dt-none", lambda run=run: run(Z2, O2, 5, dt=None), TypeError,
         "argument 'dt': must be real number, not NoneType"),
        (f"{name}-fevals-float", lambda run=run: run(Z2, O2, 1.5), TypeError,
         "argument 'max_fevals': 'float' object cannot be interpreted as an integer"),
        (f"{name}-fevals-negative", lambda run=run: run(Z2, O2, -1), OverflowError,
         "can't convert negative int to unsigned"),
        (f"{name}-seed-too-large", lambda run=run: run(Z2, O2, 5, seed=2**64), OverflowError,
         "int too big to convert"),
    ]
for name, run in HANDLE_RUNS.items():
    ERRORS += [
        (f"{name}-fevals", lambda run=run: run(0, omega0=-1.0), ValueError, FEVALS),
        (f"{name}-omega0", lambda run=run: run(5, omega0=0.0, x0=np.zeros(3)), ValueError, OMEGA),
        (f"{name}-x0-length", lambda run=run: run(5, x0=np.zeros(3)), ValueError, X0_LENGTH),
        (f"{name}-x0-nan", lambda run=run: run(5, x0=np.array([math.nan, 0.0])), ValueError, X0_FINITE),
        (f"{name}-x0-strided", lambda run=run: run(5, x0=STRIDED), TypeError, NOT_CONTIGUOUS),
    ]
ERRORS += [
    ("gle_h-not-a-handle", lambda: _core.gle_langevin_objective(Q.f, 5), TypeError,
     "argument 'objective': 'method' object cannot be converted to 'PyObjective'"),
    ("pre_h-probes-negative", lambda: pre_h(5, preconditioner_probes=-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("pre-probes-float", lambda: pre(Z2, O2, 5, preconditioner_probes=2.0), TypeError,
     "argument 'preconditioner_probes': 'float' object cannot be interpreted as an integer"),
    ("gle-unknown-keyword", lambda: gle(Z2, O2, 5, probes=1), TypeError,
     "gle_langevin() got an unexpected keyword argument 'probes'"),
]


@pytest.mark.parametrize("call, exc_type, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_table(call, exc_type, text, panic_exc):
    assert_raises_exactly(call, exc_type, text, panic_exc)
    assert (Q.n_f, Q.n_g) == (0, 0)  # nothing is evaluated before the checks pass


def test_accepted_edge_values():
    q = Quadratic([1.0, 1.0])
    tiny = _core.gle_langevin(q.f, q.g, Z2, O2, 3, omega0=5e-324)
    assert tiny["omega0"] == 5e-324
    one = np.arange(6.0)[::3][:1]  # a one-element view of any stride is contiguous
    r = _core.gle_langevin(q.f, q.g, one, one + 1.0, 1, x0=one + 0.25)
    assert r["best_pos"].tolist() == [0.25]
    # obj_fn and grad_fn are not tested for callability: every value is +inf, every gradient 0
    r = _core.gle_langevin(None, None, Z2, O2, 4, omega0=1.0)
    assert r["n_evals"] == 4 and r["best_val"] == math.inf


# --- the frequency estimate -----------------------------------------------------------------

@pytest.mark.parametrize("a, expected", [
    ([1.0, 4.0, 16.0], 1.0),
    ([9.0, 4.0, 25.0], 2.0),
    ([0.0, 9.0, 16.0], 3.0),   # zero curvature is skipped
    ([-4.0, 9.0], 2.0),        # a negative curvature counts with its magnitude
    ([2.25], 1.5),
])
def test_estimate_on_separable_quadratics(a, expected):
    q = Quadratic(a)
    low, high = box(len(a))
    assert _core.estimate_gle_omega0(q.f, q.g, low, high) == pytest.approx(expected, rel=1e-6)
    assert q.n_f == 0                      # values are never asked for
    assert q.n_g == 2 * len(a)             # two probes per usable coordinate


def test_estimate_probes_the_centre_along_each_axis():
    q = Quadratic([1.0, 1.0])
    low, high = np.array([0.0, 2.0]), np.array([4.0, 6.0])
    _core.estimate_gle_omega0(q.f, q.g, low, high)
    h = 4.0 * np.cbrt(2.0 ** -52)
    expected = [[2.0 + h, 4.0], [2.0 - h, 4.0], [2.0, 4.0 + h], [2.0, 4.0 - h]]
    assert np.array_equal(np.array(q.grad_points), np.array(expected))


@pytest.mark.parametrize("low, high, grad, n_grads, expected", [
    ([], [], None, 0, 0.2),                                            # empty box
    ([1.0, 1.0], [1.0, 1.0], None, 0, 0.2),                            # every width zero
    ([0.0, 0.0], [3.0, 4.0], lambda x: np.array([1.0, 1.0]), 4, 0.2),  # linear: 1 / |(3, 4)|
    ([0.0, 0.0], [1.0, 1.0], lambda x: np.array([x[0], math.nan]), 4, 1 / math.sqrt(2.0)),
    ([0.0, 0.0], [1.0, 1.0], lambda x: np.array([2.0 * x[0]]), 4, 1 / math.sqrt(2.0)),  # length 1
    ([0.0, 0.0], [2.0 ** -27, 1.0], lambda x: 4.0 * x, 2, 2.0),         # too narrow to probe
])
def test_estimate_fallbacks(low, high, grad, n_grads, expected):
    calls = []

    def g(x):
        calls.append(x.copy())
        return grad(x)

    low, high = np.array(low, dtype=float), np.array(high, dtype=float)
    value = _core.estimate_gle_omega0(raise_value_error, g, low, high)
    assert value == pytest.approx(expected, rel=1e-12)
    assert len(calls) == n_grads


def test_estimate_with_failing_gradient_falls_back_to_the_box_diagonal():
    value = _core.estimate_gle_omega0(None, raise_value_error, Z2, np.array([3.0, 4.0]))
    assert value == pytest.approx(0.2)  # 1 / |(3, 4)|


# --- the runs: counts, routing and results ----------------------------------------------------

@pytest.mark.parametrize("max_fevals, n_epochs, n_evals", [
    (1, 40, 1),       # the start only (its gradient is still taken)
    (2, 40, 2),       # one step in the first epoch
    (10, 40, 10),     # ten epochs of one step; the last never runs
    (1000, 40, 1000),
    (1000, 7, 995),   # 7 epochs of 142 steps: budget left over
    (50, 0, 50),      # one epoch
])
def test_plain_run_counts(max_fevals, n_epochs, n_evals):
    q = Quadratic([1.0, 2.0, 3.0], centre=[0.5, -0.5, 1.0])
    low, high = box(3)
    r = _core.gle_langevin(q.f, q.g, low, high, max_fevals, omega0=0.5, n_epochs=n_epochs)
    assert r["n_evals"] == n_evals
    assert q.n_f == n_evals and q.n_g == n_evals
    assert r["n_preconditioner_grads"] == 0
    assert r["preconditioner_diag"].tolist() == [1.0, 1.0, 1.0]


def test_plain_run_without_omega0_uses_the_estimate_uncounted():
    a = [1.0, 4.0, 16.0]
    low, high = box(3)
    estimate = _core.estimate_gle_omega0(Quadratic(a).f, Quadratic(a).g, low, high)
    q = Quadratic(a)
    r = _core.gle_langevin(q.f, q.g, low, high, 80, seed=3)
    assert r["omega0"] == estimate
    assert r["n_evals"] == 80 and q.n_f == 80
    assert q.n_g == 80 + 2 * 3  # the estimate's probes are not charged
    same = _core.gle_langevin(Quadratic(a).f, Quadratic(a).g, low, high, 80, seed=3, omega0=estimate)
    assert_same_result(r, same)


@pytest.mark.parametrize("max_fevals, dims, probes, n_pre, n_evals", [
    (1, 3, None, 0, 1),
    (2, 3, None, 0, 2),
    (3, 3, None, 2, 3),          # one probe; the engine starts with its budget spent
    (1000, 30, None, 44, 965),   # floor(sqrt(499)) = 22 probes
    (1000, 5, None, 10, 971),    # capped by the dimension; 40 epochs of 24 steps
    (1000, 5, 0, 0, 1000),       # no probe: unit outcome
    (1000, 5, 99, 10, 971),      # more than the dimension: one per coordinate
    (40, 30, 2**64 - 1, 38, 40),  # capped by (max_fevals - 1) / 2
])
def test_preconditioned_run_counts(max_fevals, dims, probes, n_pre, n_evals):
    q = Quadratic(np.linspace(1.0, 4.0, dims))
    low, high = box(dims)
    r = _core.gle_langevin_preconditioned(q.f, q.g, low, high, max_fevals, preconditioner_probes=probes)
    assert r["n_preconditioner_grads"] == n_pre
    assert r["n_evals"] == n_evals
    assert q.n_f == n_evals - n_pre
    assert q.n_g == n_evals
    if n_pre == 0:
        assert r["preconditioner_diag"].tolist() == [1.0] * dims
        assert r["omega0"] == pytest.approx(1.0 / math.sqrt(dims * 100.0))


@pytest.mark.parametrize("a, diag, omega0", [
    ([1.0, 4.0, 16.0], [4.0, 1.0, 0.25], 0.2),
    ([1.0, 4.0, 9.0, 16.0], [9.0, 2.25, 1.0, 0.5625], 0.3),   # the upper median
    ([-4.0, 1.0, 1.0], [0.25, 1.0, 1.0], 0.1),                # magnitude of the curvature
    ([0.0, 4.0, 4.0], [1.0, 1.0, 1.0], 0.2),                  # a flat axis keeps scale 1
])
def test_preconditioner_on_separable_quadratics(a, diag, omega0):
    q = Quadratic(a)
    low, high = box(len(a))
    r = _core.gle_langevin_preconditioned(q.f, q.g, low, high, 200, preconditioner_probes=len(a))
    assert r["preconditioner_diag"].tolist() == pytest.approx(diag, rel=1e-6)
    assert r["omega0"] == pytest.approx(omega0, rel=1e-6)
    assert r["n_preconditioner_grads"] == 2 * len(a)


def test_given_omega0_never_runs_the_preconditioner():
    q = Quadratic([1.0, 4.0, 16.0])
    low, high = box(3)
    r = _core.gle_langevin_preconditioned(q.f, q.g, low, high, 280, omega0=0.7, preconditioner_probes=3)
    assert r["omega0"] == 0.7
    assert r["preconditioner_diag"].tolist() == [1.0, 1.0, 1.0]
    assert r["n_preconditioner_grads"] == 0
    assert r["n_evals"] == 280 and q.n_g == 280  # no probe gradient
    plain = _core.gle_langevin(Quadratic([1.0, 4.0, 16.0]).f, Quadratic([1.0, 4.0, 16.0]).g, low, high,
                               280, omega0=0.7)
    assert_same_result(r, plain)


def test_preconditioner_dropping_every_probe_reports_nothing():
    calls = []

    def g(x):
        calls.append(1)
        return np.array([math.inf, 0.0])

    r = _core.gle_langevin_preconditioned(lambda x: 0.0, g, Z2, np.array([3.0, 4.0]), 80,
                                          preconditioner_probes=2)
    assert r["n_preconditioner_grads"] == 0 and r["n_evals"] == 80
    assert r["preconditioner_diag"].tolist() == [1.0, 1.0]
    assert r["omega0"] == pytest.approx(0.2)
    assert len(calls) == 4 + 80  # the dropped probes' gradients were still made


@pytest.mark.parametrize("omega0, dt, expected", [
    (1.0, 0.2, 0.002),            # capped by the frequency
    (0.001, 0.2, 0.2),            # the requested step
    (1.0, math.nan, 0.002),       # NaN takes the cap
    (1.0, 0.0, 1e-6),             # floored
    (1.0, -3.0, 1e-6),
    (5000.0, 0.2, 1e-6),          # the floor wins over the cap
])
def test_reported_step(omega0, dt, expected):
    q = Quadratic([1.0])
    r = _core.gle_langevin(q.f, q.g, np.array([-1.0]), np.array([1.0]), 3, omega0=omega0, dt=dt)
    assert r["dt"] == pytest.approx(expected, rel=1e-12)


def test_result_dict_layout():
    q = Quadratic([1.0, 2.0])
    r = _core.gle_langevin_preconditioned(q.f, q.g, *box(2), 50, seed=1)
    assert list(r) == KEYS
    for key in ("best_pos", "preconditioner_diag"):
        assert type(r[key]) is np.ndarray
        assert r[key].dtype == np.float64 and r[key].shape == (2,)
        assert r[key].flags.writeable and r[key].flags.owndata
    assert [type(r[k]) for k in KEYS[1:5]] == [float, int, float, float]
    assert type(r["n_preconditioner_grads"]) is int


def test_start_point_is_x0_clamped_into_the_box():
    q = Quadratic([1.0, 1.0])
    x0 = np.array([7.0, -0.25])
    r = _core.gle_langevin(q.f, q.g, np.array([-1.0, -1.0]), np.array([1.0, 1.0]), 1, omega0=1.0, x0=x0)
    assert r["best_pos"].tolist() == [1.0, -0.25]
    assert x0.tolist() == [7.0, -0.25]  # the caller's array is only read
    r = _core.gle_langevin(q.f, q.g, np.array([-1.0, 0.0]), np.array([1.0, 4.0]), 1, omega0=1.0)
    assert r["best_pos"].tolist() == [0.0, 2.0]  # no x0: the box centre


def assert_same_result(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert np.array_equal(a[key], b[key]), key
        else:
            assert a[key] == b[key] or (a[key] != a[key] and b[key] != b[key]), key


RUN_CALLS = [
    ("gle", lambda q, s: _core.gle_langevin(q.f, q.g, *box(3), 300, seed=s)),
    ("gle-x0", lambda q, s: _core.gle_langevin(q.f, q.g, *box(3), 300, seed=s, omega0=0.3,
                                               x0=np.array([4.0, -4.0, 1.0]))),
    ("pre", lambda q, s: _core.gle_langevin_preconditioned(q.f, q.g, *box(3), 300, seed=s)),
    ("gle_h", lambda q, s: _core.gle_langevin_objective(handle(q, *box(3)), 300, seed=s)),
    ("pre_h", lambda q, s: _core.gle_langevin_preconditioned_objective(handle(q, *box(3)), 300, seed=s)),
]


@pytest.mark.parametrize("run", [r[1] for r in RUN_CALLS], ids=[r[0] for r in RUN_CALLS])
def test_same_seed_same_dict(run):
    a = [1.0, 3.0, 0.5]
    first = run(Quadratic(a, centre=[1.0, -2.0, 3.0]), 11)
    assert_same_result(first, run(Quadratic(a, centre=[1.0, -2.0, 3.0]), 11))
    other = run(Quadratic(a, centre=[1.0, -2.0, 3.0]), 12)
    assert not np.array_equal(first["best_pos"], other["best_pos"])


@pytest.mark.parametrize("kwargs", [{}, {"omega0": 0.4}, {"x0": np.array([1.0, 2.0, -3.0])},
                                    {"preconditioner_probes": 1}, {"n_epochs": 3, "dt": 0.05}])
def test_handle_twins_match_the_callable_runs(kwargs):
    a, centre = [2.0, 0.5, 1.0], [1.0, -1.0, 0.5]
    low, high = box(3)
    probes = kwargs.pop("preconditioner_probes", None)
    plain = _core.gle_langevin(Quadratic(a, centre).f, Quadratic(a, centre).g, low, high, 200, 5, **kwargs)
    twin = _core.gle_langevin_objective(handle(Quadratic(a, centre), low, high), 200, 5, **kwargs)
    assert_same_result(plain, twin)
    pre = _core.gle_langevin_preconditioned(Quadratic(a, centre).f, Quadratic(a, centre).g, low, high,
                                            200, 5, preconditioner_probes=probes, **kwargs)
    twin = _core.gle_langevin_preconditioned_objective(handle(Quadratic(a, centre), low, high), 200, 5,
                                                       preconditioner_probes=probes, **kwargs)
    assert_same_result(pre, twin)


# --- failures of the user's functions ---------------------------------------------------------

def centre_raises(x):
    if np.all(x == 0.0):
        raise RuntimeError("no value at the centre")
    return float(np.sum((x - 1.0) ** 2))


@pytest.mark.parametrize("bad", [
    centre_raises,
    lambda x: math.nan if np.all(x == 0.0) else float(np.sum((x - 1.0) ** 2)),
    lambda x: "junk" if np.all(x == 0.0) else float(np.sum((x - 1.0) ** 2)),
], ids=["raises", "nan", "not-a-float"])
@pytest.mark.parametrize("entry", [_core.gle_langevin, _core.gle_langevin_preconditioned])
def test_objective_failing_at_the_centre_still_finds_a_finite_best(entry, bad):
    r = entry(bad, lambda x: 2.0 * (x - 1.0), *box(2), 200, seed=2)
    assert math.isfinite(r["best_val"])
    assert not np.all(r["best_pos"] == 0.0)
    assert r["best_val"] == pytest.approx(float(np.sum((r["best_pos"] - 1.0) ** 2)))


def test_failing_gradient_leaves_the_run_intact():
    r = _core.gle_langevin(lambda x: float(x @ x), raise_value_error, *box(2), 80, omega0=0.5)
    assert r["n_evals"] == 80 and math.isfinite(r["best_val"])
    interrupt = _core.gle_langevin(lambda x: float(x @ x), raise_interrupt, *box(2), 80, omega0=0.5)
    assert interrupt["n_evals"] == 80


def test_a_wrong_gradient_length_ends_the_run(panic_exc):
    with pytest.raises(panic_exc) as info:
        _core.gle_langevin(lambda x: 0.0, lambda x: np.zeros(3), *box(2), 10, omega0=1.0)
    assert str(info.value).startswith("gradient length must match dimension")


@pytest.mark.parametrize("run", [
    lambda h: _core.gle_langevin_objective(h, 20),
    lambda h: _core.gle_langevin_objective(h, 20, omega0=1.0),
    lambda h: _core.gle_langevin_preconditioned_objective(h, 20),
    lambda h: _core.gle_langevin_preconditioned_objective(h, 20, omega0=1.0),
], ids=["gle_h", "gle_h-omega0", "pre_h", "pre_h-omega0"])
def test_handle_failures_end_in_the_panic_exception(run, panic_exc):
    failing_value = _core.PyObjective(raise_value_error, _core.Bounds(Z2, O2), lambda x: np.zeros(2))
    failing_grad = _core.PyObjective(lambda x: 0.0, _core.Bounds(Z2, O2), raise_value_error)
    no_grad = _core.PyObjective(lambda x: 0.0, _core.Bounds(Z2, O2))
    for h, text in [(failing_value, "PyObjective callable raised: ValueError: boom"),
                    (failing_grad, "PyObjective grad callable raised"),
                    (no_grad, "this PyObjective has no native gradient")]:
        with pytest.raises(BaseException) as info:
            run(h)
        assert type(info.value) is panic_exc
        assert type(info.value).__name__ == "PanicException"
        assert not isinstance(info.value, Exception)
        assert str(info.value).startswith(text)
    q = Quadratic([1.0, 1.0])  # the interpreter and the module are still usable
    assert run(handle(q, Z2, O2))["n_evals"] == 20


def test_references_and_borrows_are_released_on_every_path(panic_exc):
    fn, grad = (lambda x: float(x @ x)), (lambda x: 2.0 * x)
    low, high, x0, strided = np.zeros(3), np.ones(3), np.full(3, 0.5), np.zeros(6)[::2]
    good = _core.PyObjective(fn, _core.Bounds(low, high), grad)
    failing = _core.PyObjective(raise_value_error, _core.Bounds(low, high), grad)
    calls = [
        lambda: _core.estimate_gle_omega0(fn, grad, low, high),
        lambda: _core.estimate_gle_omega0(fn, grad, low, high[:2]),
        lambda: _core.gle_langevin(fn, grad, low, high, 20, x0=x0),
        lambda: _core.gle_langevin(fn, grad, low, high, 20, omega0=1.0, x0=strided),
        lambda: _core.gle_langevin(fn, grad, low, high, 20, x0=np.array([np.nan, 0.0, 0.0])),
        lambda: _core.gle_langevin_preconditioned(fn, grad, low, high, 20, x0=x0,
                                                  preconditioner_probes=2),
        lambda: _core.gle_langevin_preconditioned(fn, grad, low, high, 0),
        lambda: _core.gle_langevin_objective(good, 20, x0=x0),
        lambda: _core.gle_langevin_objective(good, 20, omega0=0.0),
        lambda: _core.gle_langevin_objective(good, 20, x0=strided),
        lambda: _core.gle_langevin_objective(failing, 20),
        lambda: _core.gle_langevin_preconditioned_objective(good, 20, x0=x0),
        lambda: _core.gle_langevin_preconditioned_objective(failing, 20, omega0=1.0),
    ]
    watched = (fn, grad, low, high, x0, strided, good, failing)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        for call in calls:
            try:
                call()
            except (TypeError, ValueError, panic_exc):
                pass
    assert [sys.getrefcount(obj) for obj in watched] == before
    assert _core.gle_langevin_objective(good, 20)["n_evals"] == 20  # no borrow left behind


# --- quality ------------------------------------------------------------------------------------

def test_the_gradient_drives_the_preconditioned_run_downhill():
    q = Quadratic([1.0, 2.0, 4.0, 8.0, 1.0], centre=np.ones(5))
    low, high = box(5, 3.0)
    x0 = np.full(5, -2.5)
    start = q.f(x0)
    for seed in range(3):
        r = _core.gle_langevin_preconditioned(q.f, q.g, low, high, 1000, seed=seed, x0=x0)
        assert r["best_val"] < 0.05 * start
