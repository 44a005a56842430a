"""The documented defaults of the Python entries: a call that leaves a parameter out is the call
with the documented value, in its result and in every point it hands to the callables."""
import hashlib
import inspect
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest

from conftest import lennard_jones, rastrigin, rastrigin_grad
from tamsel import _core

LOW, HIGH = np.array([-5.12, -3.0, -4.0]), np.array([4.0, 5.12, 3.0])
CENTER = np.array([1.5, -0.5, 2.0])
CUBE = np.full(3, -2.0), np.full(3, 2.0)
NEAR = np.array([0.5, 0.2, 0.45])  # near the minimum of the two functions below
WEIGHTS = np.array([1.0, 2.0, 3.0])


def quartic(x):
    """Polish converges on it linearly, its gradient passing every power of ten down to grad_tol."""
    return float(np.sum(WEIGHTS * (x - 0.3) ** 4))


def quartic_grad(x):
    return 4.0 * WEIGHTS * (x - 0.3) ** 3


def cusp(x):
    """Polish creeps toward its minimum and spends its whole max_fevals."""
    return float(np.sum(WEIGHTS * np.abs(x - 0.3) ** 1.3))


def cusp_grad(x):
    return 1.3 * WEIGHTS * np.sign(x - 0.3) * np.abs(x - 0.3) ** 0.3


def scaled(factor):
    return (lambda x: factor * rastrigin(x)), (lambda x: factor * rastrigin_grad(x))


def on_a_line(*xs):
    return np.array([[x, 0.0, 0.0] for x in xs]).ravel()


# Fingerprints 0.0095 and 0.0105 from the first state's: only the first lies within 0.01.
BASIN_STATES = [on_a_line(0.0, 1.0), on_a_line(0.0, 1.0095), on_a_line(0.0, 1.0105)]


def basin_bias(trace, **kwargs):
    b = _core.BasinBias(2, **kwargs)
    for x in BASIN_STATES:
        b.deposit(x, 1.0)
    return b.n_basins, b.deepest, b.missing_mass, [b.potential(x) for x in BASIN_STATES]


class Trace:
    """Objective and gradient that digest, in order, every point the module hands them."""

    def __init__(self, fn, grad):
        self.fn, self.grad = fn, grad
        self.digest = hashlib.sha256()

    def f(self, x):
        self.digest.update(b"f" + x.tobytes())
        return self.fn(x)

    def g(self, x):
        self.digest.update(b"g" + x.tobytes())
        return self.grad(x)

    def handle(self, low=LOW, high=HIGH):
        return _core.PyObjective(self.f, _core.Bounds(low, high), self.g)


def bits(v):
    """A result in a form that == compares bit for bit: floats by their hex form (NaN equals NaN,
    -0.0 differs from 0.0), every container with its type."""
    if isinstance(v, float):
        return v.hex()
    if isinstance(v, np.ndarray):
        return v.dtype.str, v.shape, [x.hex() for x in v.ravel().tolist()]
    if isinstance(v, dict):
        return [(key, bits(x)) for key, x in v.items()]
    if isinstance(v, (list, tuple)):
        return type(v).__name__, [bits(x) for x in v]
    if isinstance(v, _core.History):
        return (bits(v.best_pos), bits(v.best_val), v.total_accepted, v.total_rejected,
                [(e.epoch, bits(e.temp), e.accepted, e.rejected, bits(e.best_val))
                 for e in v.epochs])
    assert type(v) in (bool, int, str), type(v)
    return type(v).__name__, v


@dataclass(frozen=True)
class Entry:
    name: str
    call: Callable  # call(trace, **kwargs): one run of the entry on the trace's callables
    defaults: dict  # parameter -> (documented default, another value that changes the run)
    small: dict = field(default_factory=dict)  # values that keep the run short in the other rows
    functions: tuple = (rastrigin, rastrigin_grad)  # the objective and gradient the trace wraps


def multistart(name, call, **more):
    return Entry(name, call, {"seed": (0, 1), **more, "step0": (1.0, 0.5),
                             "grad_tol": (1e-8, 1e-9), "top_k": (0, 3)},
                functions=(quartic, quartic_grad))


def scout(name, call):
    return Entry(name, call, {"seed": (0, 1), "population_size": (30, 29), "weight_min": (0.5, 0.4),
                             "weight_span": (0.5, 0.4), "crossover_rate": (0.7, 0.6)},
                {"population_size": 8})


def gsa(name, call):
    # A tenth of Rastrigin: uphill steps near the temperature, where q_a moves the acceptance.
    return Entry(name, call, {"seed": (0, 1), "n_chains": (30, 29), "t_init": (1.0, 0.9),
                             "q_v": (2.62, 2.6), "q_a": (1.7, 1.6)},
                {"n_chains": 8}, scaled(0.1))


def poll(name, call):
    return Entry(name, call, {"seed": (0, 1), "radius_fraction": (0.0, 0.1), "n_levels": (3, 2),
                             "points_per_level": (0, 5)})


def langevin(name, call):
    # Rastrigin scaled down until its frequency leaves dt under the cap 0.2 / (100 omega0).
    return Entry(name, call, {"seed": (0, 1), "dt": (0.2, 0.25), "n_epochs": (40, 39)},
                functions=scaled(1e-7))


def seeded(name, call, **more):
    return Entry(name, call, {"seed": (0, 1), **more})


ENTRIES = [
    Entry("BasinBias", basin_bias, {"merge_radius": (0.01, 0.011)}),
    Entry("cluster_search", lambda t, **kw: _core.cluster_search(t.f, t.g, 5, 200, **kw),
          {"seed": (0, 1), "recommended": (True, False), "derived": (False, True),
            "ras": (False, True)},
          functions=lennard_jones(5)),
    Entry("low_discrepancy_points",
          lambda t, **kw: _core.low_discrepancy_points(LOW, HIGH, 5, **kw), {"skip": (1, 2)}),
    Entry("run", lambda t, **kw: _core.run(t.f, LOW, HIGH, _core.Fast(), **kw),
          {"n_epochs": (100, 99), "steps_per_epoch": (200, 199), "seed": (42, 41)},
          {"n_epochs": 2, "steps_per_epoch": 2, "seed": 5}),
    Entry("run_qmc", lambda t, **kw: _core.run_qmc(t.f, LOW, HIGH, _core.Fast(), **kw),
          {"n_starts": (8, 7), "n_epochs": (100, 99), "steps_per_epoch": (200, 199),
            "seed": (42, 41)},
          {"n_starts": 2, "n_epochs": 1, "steps_per_epoch": 2, "seed": 5}),
    Entry("run_hmc", lambda t, **kw: _core.run_hmc(t.f, t.g, LOW, HIGH, **kw),
          {"t_init": (5.0, 4.0), "epsilon": (0.05, 0.06), "l_steps": (5, 4), "q": (1.0, 1.2),
            "n_epochs": (100, 99), "steps_per_epoch": (50, 49), "seed": (42, 41)},
          {"l_steps": 2, "n_epochs": 2, "steps_per_epoch": 2, "seed": 5}),
    Entry("polish", lambda t, **kw: _core.polish(t.f, t.g, *CUBE, NEAR, **kw),
          {"step0": (1.0, 0.5), "grad_tol": (1e-8, 1e-9)}, functions=(quartic, quartic_grad)),
    Entry("polish", lambda t, **kw: _core.polish(t.f, t.g, *CUBE, NEAR, **kw),
          {"max_fevals": (200, 199)}, functions=(cusp, cusp_grad)),
    multistart("qmc_polish", lambda t, **kw: _core.qmc_polish(t.f, t.g, *CUBE, 4, 30, **kw)),
    multistart("qmc_polish_objective",
              lambda t, **kw: _core.qmc_polish_objective(t.handle(*CUBE), 4, 30, **kw)),
    multistart("shifted_qmc_polish",
              lambda t, **kw: _core.shifted_qmc_polish(t.f, t.g, *CUBE, 4, 30, **kw),
              n_replicates=(1, 2)),
    scout("qmc_best1bin_scout",
          lambda t, **kw: _core.qmc_best1bin_scout(t.f, LOW, HIGH, 100, **kw)),
    scout("qmc_best1bin_scout_objective",
          lambda t, **kw: _core.qmc_best1bin_scout_objective(t.handle(), 100, **kw)),
    gsa("qmc_gsa_global_search",
        lambda t, **kw: _core.qmc_gsa_global_search(t.f, LOW, HIGH, 100, **kw)),
    gsa("qmc_gsa_global_search_objective",
        lambda t, **kw: _core.qmc_gsa_global_search_objective(t.handle(), 100, **kw)),
    poll("qmc_trust_region_poll",
         lambda t, **kw: _core.qmc_trust_region_poll(t.f, LOW, HIGH, CENTER, 60, **kw)),
    poll("qmc_trust_region_poll_objective",
         lambda t, **kw: _core.qmc_trust_region_poll_objective(t.handle(), CENTER, 60, **kw)),
    # Ten proposals an epoch, so that local_frac sets how many of them are local.
    Entry("additive_independence",
          lambda t, **kw: _core.additive_independence(t.f, LOW, HIGH, 420, n_pilot=20, **kw),
          {"seed": (0, 1), "degree": (8, 7), "grid_m": (65, 64), "local_frac": (0.2, 0.3),
            "n_epochs": (40, 39)}),
    langevin("gle_langevin", lambda t, **kw: _core.gle_langevin(t.f, t.g, LOW, HIGH, 60, **kw)),
    langevin("gle_langevin_objective",
            lambda t, **kw: _core.gle_langevin_objective(t.handle(), 60, **kw)),
    langevin("gle_langevin_preconditioned",
            lambda t, **kw: _core.gle_langevin_preconditioned(t.f, t.g, LOW, HIGH, 60, **kw)),
    langevin("gle_langevin_preconditioned_objective",
            lambda t, **kw: _core.gle_langevin_preconditioned_objective(t.handle(), 60, **kw)),
    seeded("dmc_population_optimize",
           lambda t, **kw: _core.dmc_population_optimize(t.f, LOW, HIGH, 300, **kw),
           steps_per_control=(4, 5)),
    seeded("gpmd_optimize", lambda t, **kw: _core.gpmd_optimize(t.f, LOW, HIGH, 60, **kw)),
    seeded("amsa_optimize", lambda t, **kw: _core.amsa_optimize(t.f, LOW, HIGH, 60, **kw)),
    seeded("bfwt_optimize", lambda t, **kw: _core.bfwt_optimize(t.f, LOW, HIGH, 60, **kw),
           barrier_hat=(0.0, 0.1)),
    seeded("global_optimize",
           lambda t, **kw: _core.global_optimize(t.f, LOW, HIGH, 200, grad_fn=t.g, **kw),
           policy=("auto", "legacy")),
    seeded("global_optimize_objective",
           lambda t, **kw: _core.global_optimize_objective(t.handle(), 200, **kw),
           use_gradient=(True, False)),
]

# Defaults compared with their documented values elsewhere.
COMPARED_ELSEWHERE = {
    ("BasinBias", "w0"), ("BasinBias", "gamma"),  # test_basin_bias: the deposits' exact heights
    ("Boltzmann", "t_init"), ("Boltzmann", "sigma"), ("Fast", "t_init"), ("Fast", "gamma"),
    ("Gsa", "t_init"), ("Gsa", "q_v"), ("Gsa", "q_a"),  # test_classes: a bare preset's fields
    ("Bounds", "slack"),  # test_classes
    ("osa_acceptance_rate", "trials"), ("osa_acceptance_rate", "c_star"),
    ("osa_acceptance_rate", "seed"),  # test_sa
    ("pilot_draws_qmc", "seed"),  # test_pilot
    ("additive_independence", "n_pilot"),  # test_additive: the pilot size it computes
    ("dmc_population_optimize", "target_n"),  # test_population
}

ROWS = [(entry, param, documented, other) for entry in ENTRIES
        for param, (documented, other) in entry.defaults.items()]


def outcome(entry, **kwargs):
    """The whole result of one call (or the exception it raised) and the digest of its points."""
    trace = Trace(*entry.functions)
    try:
        result = bits(entry.call(trace, **kwargs))
    except Exception as exc:  # noqa: BLE001 - a refused value is an outcome like any other
        result = type(exc).__name__, str(exc)
    return result, trace.digest.hexdigest()


@pytest.mark.parametrize("entry, param, documented, other", ROWS,
                         ids=[f"{entry.name}-{param}" for entry, param, _, _ in ROWS])
def test_leaving_a_parameter_out_runs_its_documented_default(entry, param, documented, other):
    kwargs = {key: value for key, value in entry.small.items() if key != param}
    left_out = outcome(entry, **kwargs)
    assert outcome(entry, **kwargs, **{param: documented}) == left_out
    # The run depends on the parameter, so a default built with another value would show.
    assert outcome(entry, **kwargs, **{param: other}) != left_out


def defaulted_parameters():
    """(callable, parameter, default) of every parameter of the module's functions, constructors
    and methods whose default is a value. A None default means absent (or computed), and the
    binding reads an explicit None as it reads a parameter left out."""
    for name in _core.__all__:
        obj = getattr(_core, name)
        if not callable(obj):
            continue
        callables = [(name, obj)]
        if inspect.isclass(obj):
            callables += [(f"{name}.{key}", getattr(obj, key)) for key, member in vars(obj).items()
                          if callable(member) and not key.startswith("_")]
        for qualname, fn in callables:
            for p in inspect.signature(fn).parameters.values():
                if p.default is not inspect.Parameter.empty and p.default is not None:
                    yield qualname, p.name, p.default


def test_every_concrete_default_has_its_documented_value_in_a_row_or_elsewhere():
    signature = {(name, param): default for name, param, default in defaulted_parameters()}
    table = {(entry.name, param): documented for entry, param, documented, _ in ROWS}
    assert len(table) == len(ROWS) and not set(table) & COMPARED_ELSEWHERE
    assert set(table) | COMPARED_ELSEWHERE == set(signature)
    for key, documented in table.items():
        assert type(signature[key]) is type(documented) and signature[key] == documented, key
