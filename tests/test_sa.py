"""run, run_qmc, run_hmc and osa_acceptance_rate: errors, counts, determinism, the callable
adapters as the runs see them, and quality on functions with known minima."""
import inspect
import math
import sys

import numpy as np
import pytest

from conftest import (KNOWN, KNOWN_MINIMA, Recorder, assert_raises_exactly, random_search_best,
                      sphere, sphere_grad)
from tamsel import _core

PANIC = "panic"  # stands for the module's panic exception class
ARRAY = "numpy.ndarray[float64, ndim=1]"
Z2, O2, Z3, O3 = np.zeros(2), np.ones(2), np.zeros(3), np.ones(3)
PRESETS = [_core.Boltzmann, _core.Fast, _core.Gsa]
PRESET_ERROR = (
    "argument 'preset': failed to extract enum Preset ('Boltzmann | Fast | Gsa')\n"
    "- variant Boltzmann (Boltzmann): TypeError: failed to extract field Preset::Boltzmann.0, "
    "caused by TypeError: 'int' object cannot be converted to 'Boltzmann'\n"
    "- variant Fast (Fast): TypeError: failed to extract field Preset::Fast.0, "
    "caused by TypeError: 'int' object cannot be converted to 'Fast'\n"
    "- variant Gsa (Gsa): TypeError: failed to extract field Preset::Gsa.0, "
    "caused by TypeError: 'int' object cannot be converted to 'Gsa'"
)


def snapshot(history):
    """Everything a History holds, as plain values that compare exactly."""
    lines = [(e.epoch, e.temp, e.accepted, e.rejected, e.best_val) for e in history.epochs]
    return lines, history.best_pos, history.best_val, history.total_accepted, history.total_rejected


def same_floats(a, b):
    """Bit-for-bit equality, NaN included."""
    return np.array_equal(np.asarray(a, float).view(np.uint64), np.asarray(b, float).view(np.uint64))


def log_cool(t0, k):
    return (math.log(2.0) * t0) / math.log(k + 2.0)


def run(fn=sphere, low=Z2, high=O2, preset=None, *args, **kwargs):
    return _core.run(fn, low, high, preset if preset is not None else _core.Boltzmann(), *args, **kwargs)


def run_qmc(fn=sphere, low=Z2, high=O2, preset=None, *args, **kwargs):
    return _core.run_qmc(fn, low, high, preset if preset is not None else _core.Boltzmann(), *args, **kwargs)


def hmc(fn=sphere, grad=sphere_grad, low=Z3, high=O3, **kwargs):
    return _core.run_hmc(fn, grad, low, high, **kwargs)


def osa(*args, **kwargs):
    return _core.osa_acceptance_rate(*args, **kwargs)


# --- registration ---------------------------------------------------------------------------

SIGNATURES = [
    (_core.run, "(obj_fn, low, high, preset, n_epochs=100, steps_per_epoch=200, seed=42)"),
    (_core.run_qmc, "(obj_fn, low, high, preset, n_starts=8, n_epochs=100, steps_per_epoch=200, seed=42)"),
    (_core.run_hmc, "(obj_fn, grad_fn, low, high, t_init=5.0, epsilon=0.05, l_steps=5, q=1.0, "
                    "n_epochs=100, steps_per_epoch=50, seed=42, x0=None)"),
    (_core.osa_acceptance_rate, "(delta, temp, sigma, trials=20000, c_star=0.0, seed=0)"),
]


@pytest.mark.parametrize("fn, text", SIGNATURES, ids=[fn.__name__ for fn, _ in SIGNATURES])
def test_signatures_and_module(fn, text):
    assert str(inspect.signature(fn)) == text
    assert fn.__module__ == "tamsel._core"


def test_registration_order():
    names = [n for n in _core.__all__ if n in ("osa_acceptance_rate", "run", "run_hmc", "run_qmc")]
    assert names == ["osa_acceptance_rate", "run", "run_hmc", "run_qmc"]
    assert _core.__all__.index("low_discrepancy_points") < _core.__all__.index("osa_acceptance_rate")


def test_docstrings():
    assert _core.run.__doc__.startswith("Runs the SA driver and returns a `History`.\n\nArgs:\n")
    for name in ("obj_fn", "low, high", "preset", "n_epochs, steps_per_epoch", "seed"):
        assert f"\n    {name}: " in _core.run.__doc__
    assert _core.run_qmc.__doc__ == "Runs the SA driver from a low-discrepancy multistart design."
    hmc_doc = _core.run_hmc.__doc__
    assert hmc_doc.startswith(
        "Runs HMC-driven SA with a user-supplied gradient and returns a `History`.\n\n"
        "The trajectory kernel uses the Omelyan minimum-norm integrator.\n"
        "q-Gaussian momentum follows the Tsallis/GSA construction.\n\nArgs:\n")
    for text in ("obj_fn: Python callable `f(numpy.ndarray) -> float`.",
                 "grad_fn: Python callable `g(numpy.ndarray) -> numpy.ndarray`.",
                 "low, high: numpy box bounds.",
                 "t_init: initial temperature for the log-cooling schedule.",
                 "epsilon: Omelyan integrator step size.",
                 "l_steps: number of Omelyan steps per HMC trajectory.",
                 "q: Tsallis momentum index. Default `1.0` (Gaussian).",
                 "For `dim=5`, `q < 1.4`; for `dim=10`, `q < 1.2`.",
                 "x0: optional deterministic starting position."):
        assert text in hmc_doc
    assert _core.osa_acceptance_rate.__doc__.startswith("Empirical OSA acceptance rate")
    assert "`noise_accept::OsaAccept`" in _core.osa_acceptance_rate.__doc__


# --- the error table ------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
ERRORS = [
    # run: extraction, copies and the one box check
    ("run-low-list", lambda: run(sphere, [0.0, 0.0]), TypeError,
     f"argument 'low': 'list' object cannot be converted to '{ARRAY}'"),
    ("run-preset-int", lambda: _core.run(sphere, Z2, O2, 3), TypeError, PRESET_ERROR),
    ("run-n_epochs-float", lambda: run(sphere, Z2, O2, None, 3.0), TypeError,
     "argument 'n_epochs': 'float' object cannot be interpreted as an integer"),
    ("run-seed-negative", lambda: run(seed=-1), OverflowError, "can't convert negative int to unsigned"),
    ("run-seed-2**64", lambda: run(seed=2**64), OverflowError, "int too big to convert"),
    ("run-low-strided", lambda: run(sphere, np.zeros(4)[::2]), TypeError, "The given array is not contiguous"),
    ("run-lengths", lambda: run(sphere, Z2, O3), ValueError, "low and high must have the same length"),
    ("run-lengths-and-bad-preset", lambda: run(sphere, Z2, O3, _core.Gsa(0.0, 5.0)), ValueError,
     "low and high must have the same length"),
    ("run-equal-bounds", lambda: run(sphere, O2, O2), PANIC, "low < high required for Uniform sampling"),
    ("run-crossed-bounds", lambda: run(sphere, O2, Z2), PANIC, "low < high required for Uniform sampling"),
    ("run-infinite-bound", lambda: run(sphere, np.array([0.0, -INF]), O2), PANIC,
     "low < high required for Uniform sampling"),
    # the presets are checked when the variant is built, cooling parameter first
    ("boltzmann-t_init", lambda: run(preset=_core.Boltzmann(0.0, 0.0)), PANIC, "t_init must be positive"),
    ("boltzmann-sigma", lambda: run(preset=_core.Boltzmann(1.0, -1.0)), PANIC, "sigma must be positive"),
    ("boltzmann-sigma-nan", lambda: run(preset=_core.Boltzmann(1.0, NAN)), PANIC, "sigma must be positive"),
    ("fast-t_init-nan", lambda: run(preset=_core.Fast(NAN, 0.5)), PANIC, "t_init must be positive"),
    ("fast-gamma", lambda: run(preset=_core.Fast(1.0, 0.0)), PANIC, "gamma must be positive"),
    ("gsa-t_init-before-q_v", lambda: run(preset=_core.Gsa(0.0, 5.0)), PANIC, "t_init must be positive"),
    ("gsa-q_v-3", lambda: run(preset=_core.Gsa(1.0, 3.0)), PANIC, "q_v must lie in (1, 3)"),
    ("gsa-q_v-1", lambda: run_qmc(preset=_core.Gsa(1.0, 1.0)), PANIC, "q_v must lie in (1, 3)"),
    # run_qmc: the design box checks
    ("qmc-lengths", lambda: run_qmc(sphere, Z3, O2), ValueError, "low and high must have the same length"),
    ("qmc-empty", lambda: run_qmc(sphere, np.zeros(0), np.zeros(0)), ValueError,
     "bounds must have at least one dimension"),
    ("qmc-crossed", lambda: run_qmc(sphere, np.array([0.0, 1.0]), np.array([1.0, 0.5])), ValueError,
     "each upper bound must be greater than or equal to the lower bound"),
    ("qmc-crossed-and-bad-preset", lambda: run_qmc(sphere, O2, Z2, _core.Gsa(0.0, 5.0)), ValueError,
     "each upper bound must be greater than or equal to the lower bound"),
    ("qmc-high-reversed", lambda: run_qmc(sphere, Z2, np.arange(2.0)[::-1]), TypeError,
     "The given array is not contiguous"),
    ("qmc-n_starts-str", lambda: run_qmc(sphere, Z2, O2, None, "8"), TypeError,
     "argument 'n_starts': 'str' object cannot be interpreted as an integer"),
    # run_hmc: box, momentum index, start point, then the sampler's own checks
    ("hmc-lengths", lambda: hmc(low=Z2, high=O3), ValueError, "low and high must have the same length"),
    ("hmc-empty", lambda: hmc(low=np.zeros(0), high=np.zeros(0)), ValueError,
     "bounds must have at least one dimension"),
    ("hmc-nan-bound", lambda: hmc(low=np.array([0.0, NAN]), high=O2), ValueError,
     "bounds must be finite at dimension 1"),
    ("hmc-equal-bounds", lambda: hmc(low=Z2, high=np.array([1.0, 0.0])), ValueError,
     "low[1] must be strictly less than high[1] (got 0 >= 0)"),
    ("hmc-q-dim-3", lambda: hmc(q=1.7), ValueError,
     "q-Gaussian momentum requires q < 1 + 2/dim = 1.6666666666666665 for dim = 3; got q = 1.7"),
    ("hmc-q-dim-2", lambda: hmc(low=Z2, high=O2, q=2.5), ValueError,
     "q-Gaussian momentum requires q < 1 + 2/dim = 2 for dim = 2; got q = 2.5"),
    ("hmc-q-equals-bound", lambda: hmc(low=np.zeros(5), high=np.ones(5), q=1.4), ValueError,
     "q-Gaussian momentum requires q < 1 + 2/dim = 1.4 for dim = 5; got q = 1.4"),
    ("hmc-q-inf", lambda: hmc(q=INF), ValueError,
     "q-Gaussian momentum requires q < 1 + 2/dim = 1.6666666666666665 for dim = 3; got q = inf"),
    ("hmc-q-nan", lambda: hmc(q=NAN), PANIC, "q-Gaussian requires q > 1; for q = 1 use GaussianMomentum"),
    ("hmc-q-nan-bad-epsilon", lambda: hmc(q=NAN, epsilon=0.0), PANIC, "epsilon must be positive"),
    ("hmc-box-before-x0", lambda: hmc(low=O3, high=Z3, x0=np.zeros(7)), ValueError,
     "low[0] must be strictly less than high[0] (got 1 >= 0)"),
    ("hmc-q-before-x0", lambda: hmc(q=2.0, x0=np.zeros(7)[::2]), ValueError,
     "q-Gaussian momentum requires q < 1 + 2/dim = 1.6666666666666665 for dim = 3; got q = 2"),
    ("hmc-x0-length", lambda: hmc(x0=np.zeros(2)), ValueError, "x0 must have the same length as low and high"),
    ("hmc-x0-length-bad-t_init", lambda: hmc(x0=np.zeros(2), t_init=0.0), ValueError,
     "x0 must have the same length as low and high"),
    ("hmc-x0-nan", lambda: hmc(x0=np.array([0.0, NAN, 0.0])), ValueError, "x0 must contain only finite values"),
    ("hmc-x0-inf-bad-t_init", lambda: hmc(x0=np.array([-INF, 0.0, 0.0]), t_init=0.0), ValueError,
     "x0 must contain only finite values"),
    ("hmc-x0-strided", lambda: hmc(x0=np.zeros(6)[::2]), TypeError, "The given array is not contiguous"),
    ("hmc-x0-list", lambda: hmc(x0=[0.0, 0.0, 0.0]), TypeError,
     f"argument 'x0': 'list' object cannot be converted to '{ARRAY}'"),
    ("hmc-x0-bad-t_init", lambda: hmc(x0=np.zeros(3), t_init=0.0), PANIC, "t_init must be positive"),
    ("hmc-t_init-nan", lambda: hmc(t_init=NAN), PANIC, "t_init must be positive"),
    ("hmc-l_steps-0", lambda: hmc(l_steps=0), PANIC, "l_steps must be at least 1"),
    ("hmc-epsilon-before-l_steps", lambda: hmc(l_steps=0, epsilon=0.0), PANIC, "epsilon must be positive"),
    ("hmc-t_init-str", lambda: hmc(t_init="5"), TypeError, "argument 't_init': must be real number, not str"),
    ("hmc-grad-strided", lambda: hmc(grad=lambda x: np.ones(6)[::2], n_epochs=1, steps_per_epoch=1),
     PANIC, "contiguous"),
    # osa_acceptance_rate
    ("osa-temp-zero", lambda: osa(0.1, 0.0, 0.5), ValueError, "temp must be positive"),
    ("osa-temp-nan-and-sigma-bad", lambda: osa(0.1, NAN, 0.0), ValueError, "temp must be positive"),
    ("osa-temp-before-trials-0", lambda: osa(0.1, -1.0, 0.5, trials=0), ValueError, "temp must be positive"),
    ("osa-sigma-zero", lambda: osa(0.1, 1.0, 0.0), ValueError, "sigma must be positive"),
    ("osa-sigma-nan", lambda: osa(0.1, 1.0, NAN), ValueError, "sigma must be positive"),
    ("osa-sigma-inf", lambda: osa(0.1, 1.0, INF), PANIC, "sigma > 0"),
    ("osa-sigma-inf-no-trials", lambda: osa(0.1, 1.0, INF, trials=0), PANIC, "sigma > 0"),
    ("osa-missing", lambda: osa(0.1, 1.0), TypeError,
     "osa_acceptance_rate() missing 1 required positional argument: 'sigma'"),
    ("osa-trials-negative", lambda: osa(0.1, 1.0, 0.5, -5), OverflowError,
     "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("call, exc_type, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_error_table(call, exc_type, text, panic_exc):
    assert_raises_exactly(call, exc_type, text, panic_exc)


def test_panics_are_base_exceptions_and_leave_the_interpreter_usable(panic_exc):
    assert not issubclass(panic_exc, Exception)
    for _ in range(3):
        with pytest.raises(panic_exc):
            run(sphere, O2, O2)
        with pytest.raises(panic_exc):
            hmc(l_steps=0)
        h = run(n_epochs=2, steps_per_epoch=3)
        assert h.total_accepted + h.total_rejected == 6


@pytest.mark.parametrize("call", [
    lambda f, g: _core.run(f, Z2, O3, _core.Gsa()),
    lambda f, g: _core.run_qmc(f, O2, Z2, _core.Gsa()),
    lambda f, g: _core.run_hmc(f, g, Z3, O3, q=1.9, x0=np.zeros(2)),
    lambda f, g: _core.run_hmc(f, g, Z3, O3, x0=np.zeros(2)),
    lambda f, g: _core.run_hmc(f, g, Z3, O3, x0=np.zeros(6)[::2]),
    lambda f, g: _core.run_hmc(f, g, Z3, O3, x0=np.array([0.0, 0.0, NAN])),
], ids=["run-box", "run_qmc-box", "hmc-q", "hmc-x0-length", "hmc-x0-strided", "hmc-x0-nan"])
def test_value_and_type_errors_come_before_any_evaluation(call):
    f, g = Recorder(sphere), Recorder(sphere_grad)
    with pytest.raises((ValueError, TypeError)):
        call(f, g)
    assert f.calls == 0 and g.calls == 0


# --- run and run_qmc: the record, its counts and determinism -----------------------------------

@pytest.mark.parametrize("preset", PRESETS, ids=lambda p: p.__name__)
def test_run_counts_and_lines(preset):
    f = Recorder(sphere)
    h = _core.run(f, -O3, O3, preset(), 7, 13, 5)
    assert f.calls == 1 + 7 * 13  # every proposal lies in R^n and is evaluated
    assert h.total_accepted + h.total_rejected == 7 * 13
    assert [e.epoch for e in h.epochs] == list(range(7))
    assert all(e.accepted + e.rejected == 13 for e in h.epochs)
    assert all(a.best_val >= b.best_val for a, b in zip(h.epochs, h.epochs[1:]))
    assert h.epochs[-1].best_val == h.best_val
    assert type(h.best_pos) is list and len(h.best_pos) == 3
    # a lower value is always accepted, so the best is the lowest value evaluated, at its point
    best = int(np.argmin(f.results))
    assert h.best_val == f.results[best]
    assert h.best_pos == f.points[best].tolist()
    assert np.all((f.points[0] >= -1.0) & (f.points[0] <= 1.0))  # a uniform start in the box


def test_run_lines_carry_the_schedule_temperatures():
    h = run(preset=_core.Boltzmann(2.5, 0.1), n_epochs=5, steps_per_epoch=1)
    assert [e.temp for e in h.epochs] == pytest.approx([log_cool(2.5, k) for k in range(5)], rel=1e-15)
    assert h.epochs[0].temp == 2.5
    h = run(preset=_core.Fast(3.0, 0.1), n_epochs=4, steps_per_epoch=1)
    assert [e.temp for e in h.epochs] == [3.0, 1.5, 1.0, 0.75]
    h = run(preset=_core.Gsa(2.0), n_epochs=3, steps_per_epoch=1)
    q_v = 2.62  # the Tsallis law: ((2^(q_v-1) - 1) t0) / ((k+1)^(q_v-1) - 1), t0 at k = 0 and 1
    expected = [2.0] + [((2.0 ** (q_v - 1) - 1) * 2.0) / ((k + 1.0) ** (q_v - 1) - 1) for k in (1, 2)]
    assert [e.temp for e in h.epochs] == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("preset", PRESETS, ids=lambda p: p.__name__)
def test_run_qmc_counts_and_starts(preset):
    f = Recorder(sphere)
    low, high = np.array([-1.0, 0.0]), np.array([1.0, 4.0])
    h = _core.run_qmc(f, low, high, preset(), 3, 4, 5, 9)
    per_start = 1 + 4 * 5
    assert f.calls == 3 * per_start
    assert h.total_accepted + h.total_rejected == 4 * 5
    # start i is the Halton point of index seed + 1 + i
    design = _core.low_discrepancy_points(low, high, 3, skip=10)
    assert [f.points[i * per_start].tolist() for i in range(3)] == design
    # the record is the chain with the lowest final best; that is the lowest value evaluated
    assert h.best_val == min(f.results)


def test_run_qmc_n_starts_zero_is_one_start():
    one, zero = Recorder(sphere), Recorder(sphere)
    assert snapshot(run_qmc(one, Z2, O2, None, 1, 3, 4, 7)) == snapshot(run_qmc(zero, Z2, O2, None, 0, 3, 4, 7))
    assert zero.calls == 1 + 3 * 4


def test_run_qmc_largest_seed_wraps_to_skip_one():
    f = Recorder(sphere)
    run_qmc(f, Z2, O2, None, 2, 0, 5, 2**64 - 1)
    assert [p.tolist() for p in f.points] == _core.low_discrepancy_points(Z2, O2, 2, skip=1)


def test_zero_epochs_and_zero_steps():
    f = Recorder(sphere)
    h = run(f, -O2, O2, None, 0, 50, 3)
    assert h.epochs == [] and h.total_accepted == h.total_rejected == 0
    assert f.calls == 1 and h.best_val == f.results[0] and h.best_pos == f.points[0].tolist()
    # run_qmc without epochs keeps the best design point, the earliest on ties
    f = Recorder(lambda x: float(round(x[0] * 4.0)))
    h = run_qmc(f, Z2, O2, None, 6, 0)
    assert h.best_val == min(f.results)
    assert h.best_pos == f.points[f.results.index(min(f.results))].tolist()
    h = run(sphere, -O2, O2, _core.Fast(2.0), 3, 0, 3)
    assert [(e.epoch, e.temp, e.accepted, e.rejected) for e in h.epochs] == [
        (0, 2.0, 0, 0), (1, 1.0, 0, 0), (2, 2.0 / 3.0, 0, 0)]
    assert all(e.best_val == h.best_val for e in h.epochs)


@pytest.mark.parametrize("preset", PRESETS, ids=lambda p: p.__name__)
def test_same_arguments_same_history(preset):
    f = KNOWN["rastrigin-2"]
    low, high = f.box()
    first = snapshot(_core.run(f.fn, low, high, preset(), 20, 30, 11))
    assert snapshot(_core.run(f.fn, low, high, preset(), 20, 30, 11)) == first
    assert snapshot(_core.run(f.fn, low, high, preset(), 20, 30, 12)) != first
    first = snapshot(_core.run_qmc(f.fn, low, high, preset(), 3, 10, 20, 11))
    assert snapshot(_core.run_qmc(f.fn, low, high, preset(), 3, 10, 20, 11)) == first


def test_gsa_acceptance_index_is_not_checked():
    h = run(preset=_core.Gsa(q_a=-7.0), n_epochs=3, steps_per_epoch=4)
    assert h.total_accepted + h.total_rejected == 12


def test_run_qmc_accepts_equal_bounds():
    f = Recorder(sphere)
    h = run_qmc(f, np.array([0.5, 0.0]), np.array([0.5, 1.0]), None, 2, 2, 3)
    assert f.points[0][0] == 0.5 and f.points[f.calls // 2][0] == 0.5
    assert h.total_accepted + h.total_rejected == 6


# --- what the callable sees and what it may do -------------------------------------------------

def test_each_call_gets_a_fresh_writable_copy():
    kept = []

    def keep(x):
        kept.append(x)
        assert type(x) is np.ndarray and x.dtype == np.float64 and x.shape == (2,)
        assert x.flags.writeable and x.flags.c_contiguous and x.flags.owndata
        return sphere(x)

    run(keep, Z2, O2, None, 2, 5)
    assert len({id(x) for x in kept}) == len(kept) == 11


def test_changing_the_argument_inside_the_callable_does_not_change_the_run():
    def vandal(x):
        value = sphere(x)
        x[:] = 1e300
        return value

    for call in (lambda f: run(f, -O2, O2, None, 5, 20), lambda f: run_qmc(f, -O2, O2, None, 3, 5, 20)):
        assert snapshot(call(vandal)) == snapshot(call(sphere))
    assert snapshot(hmc(vandal, n_epochs=5, steps_per_epoch=5)) == snapshot(hmc(n_epochs=5, steps_per_epoch=5))


def test_changing_the_preset_or_the_box_during_the_run_has_no_effect():
    preset, low, high = _core.Boltzmann(), -np.ones(2), np.ones(2)

    def meddle(x):
        preset.sigma = 50.0
        low[:] = 10.0
        return sphere(x)

    first = snapshot(_core.run(meddle, low, high, preset, 5, 20, 3))
    preset.sigma, low[:] = 0.5, -1.0
    assert snapshot(_core.run(sphere, low, high, preset, 5, 20, 3)) == first


@pytest.mark.parametrize("returned, best", [
    ("1.0", INF), (None, INF), (np.array([1.0, 2.0]), INF), ([1.0], INF),
    (np.float64(2.5), 2.5), (3, 3.0), (True, 1.0), (np.float32(0.25), 0.25), (NAN, NAN), (-INF, -INF),
], ids=["str", "None", "2-element-array", "list", "float64", "int", "bool", "float32", "nan", "-inf"])
def test_values_the_callable_returns(returned, best):
    for h in (run(lambda x: returned, n_epochs=2, steps_per_epoch=3),
              run_qmc(lambda x: returned, Z2, O2, None, 2, 2, 3),
              hmc(lambda x: returned, n_epochs=2, steps_per_epoch=3)):
        assert type(h.best_val) is float and same_floats(h.best_val, best)


def test_a_float_subclass_and_an_index_object_convert():
    class Weird(float):
        pass

    class Index:
        def __index__(self):
            return 4

    assert run(lambda x: Weird(1.5), n_epochs=1, steps_per_epoch=2).best_val == 1.5
    assert run(lambda x: Index(), n_epochs=1, steps_per_epoch=2).best_val == 4.0


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, SystemExit, MemoryError, StopIteration])
def test_exceptions_of_the_callable_are_discarded(error):
    def fail(x):
        raise error("inside the objective")

    for call in (lambda: run(fail, n_epochs=2, steps_per_epoch=3),
                 lambda: run_qmc(fail, Z2, O2, None, 2, 2, 3),
                 lambda: hmc(fail, n_epochs=2, steps_per_epoch=3),
                 lambda: hmc(sphere, fail, n_epochs=2, steps_per_epoch=3)):
        h = call()  # returns normally: nothing left pending (else a SystemError would follow)
        assert isinstance(h, _core.History)
    assert sys.exc_info() == (None, None, None)
    assert run(fail, n_epochs=1, steps_per_epoch=1).best_val == INF


def test_a_callable_that_fails_on_part_of_the_box_leaves_the_run_intact():
    def half(x):
        if x[0] > 0.0:
            raise ValueError("right half")
        return sphere(x)

    h = run(half, -O2, O2, _core.Boltzmann(1.0, 0.2), 20, 50, 1)
    assert h.best_val < 0.05 and h.best_pos[0] <= 0.0
    h = run_qmc(half, -O2, O2, _core.Gsa(), 4, 10, 50, 1)
    assert h.best_val < 0.05 and h.best_pos[0] <= 0.0


def test_a_panic_inside_the_callable_ends_the_run(panic_exc):
    calls = []

    def nested(x):
        calls.append(1)
        if len(calls) == 5:
            _core.Bounds(np.zeros(1), np.zeros(2))  # a nested call that panics
        return sphere(x)

    for call in (lambda: run(nested, n_epochs=3, steps_per_epoch=10),
                 lambda: hmc(nested, n_epochs=3, steps_per_epoch=10)):
        calls.clear()
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value) is panic_exc
        assert str(info.value) == "low and high have different shapes\n  left: 1\n right: 2"
        assert len(calls) == 5  # nothing was evaluated after it
    assert len(run(n_epochs=1, steps_per_epoch=1).epochs) == 1  # the interpreter goes on


def test_a_panic_the_callable_handles_itself_is_not_resumed(panic_exc):
    def careful(x):
        try:
            _core.Bounds(np.zeros(1), np.zeros(2))
        except panic_exc:
            pass
        return sphere(x)

    assert snapshot(run(careful, n_epochs=3, steps_per_epoch=5)) == snapshot(run(n_epochs=3, steps_per_epoch=5))


def test_a_nested_run_inside_the_objective():
    def inner(x):
        return run(sphere, -O2, O2, None, 1, 3, int(abs(x[0]) * 1000)).best_val + sphere(x)

    h = run(inner, -O2, O2, None, 2, 3)
    assert math.isfinite(h.best_val)


def test_references_are_released(panic_exc):
    fn, grad = (lambda x: float(x[0])), (lambda x: np.ones(3))
    preset, low, high = _core.Gsa(), np.zeros(3), np.ones(3)
    watched = (fn, grad, preset, low, high)
    calls = [
        lambda: _core.run(fn, low, high, preset, 2, 3),
        lambda: _core.run_qmc(fn, low, high, preset, 2, 2, 3),
        lambda: _core.run_hmc(fn, grad, low, high, n_epochs=2, steps_per_epoch=3, x0=low),
        lambda: _core.run(fn, low, high[:2], preset),
        lambda: _core.run(fn, low, low, preset),
        lambda: _core.run(fn, low, high, _core.Gsa(0.0)),
        lambda: _core.run_qmc(fn, high, low, preset),
        lambda: _core.run_hmc(fn, grad, low, high, q=5.0),
        lambda: _core.run_hmc(fn, grad, low, high, x0=low[:2]),
        lambda: _core.run_hmc(fn, grad, low, high, l_steps=0, x0=low),
        lambda: _core.run_hmc(fn, lambda x: np.ones(2), low, high, n_epochs=1, steps_per_epoch=1),
    ]
    for call in calls:  # warm up caches
        try:
            call()
        except BaseException:  # noqa: BLE001 - every failure channel is exercised
            pass
    counts = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        for call in calls:
            try:
                call()
            except BaseException:  # noqa: BLE001
                pass
    assert [sys.getrefcount(obj) for obj in watched] == counts


# --- run_hmc ------------------------------------------------------------------------------------

def test_hmc_counts():
    f, g = Recorder(sphere), Recorder(sphere_grad)
    h = _core.run_hmc(f, g, -O3, O3, l_steps=3, n_epochs=6, steps_per_epoch=7, seed=1)
    steps = 6 * 7
    assert h.total_accepted + h.total_rejected == steps
    assert g.calls == steps * (1 + 2 * 3)
    assert f.calls == 1 + steps + h.total_accepted  # the end point, and once more when accepted
    f, g = Recorder(sphere), Recorder(sphere_grad)
    h = _core.run_hmc(f, g, -O3, O3, l_steps=1, n_epochs=1, steps_per_epoch=1)
    assert g.calls == 3


def test_hmc_lines_and_determinism():
    h = hmc(t_init=2.0, n_epochs=6, steps_per_epoch=4, seed=8)
    assert [e.epoch for e in h.epochs] == list(range(6))
    assert [e.temp for e in h.epochs] == pytest.approx([log_cool(2.0, k) for k in range(6)], rel=1e-15)
    assert h.epochs[0].temp == 2.0
    assert all(e.accepted + e.rejected == 4 for e in h.epochs)
    assert h.epochs[-1].best_val == h.best_val
    assert snapshot(hmc(t_init=2.0, n_epochs=6, steps_per_epoch=4, seed=8)) == snapshot(h)
    assert snapshot(hmc(t_init=2.0, n_epochs=6, steps_per_epoch=4, seed=9)) != snapshot(h)
    assert snapshot(hmc(t_init=2.0, n_epochs=6, steps_per_epoch=4, seed=8, x0=None)) == snapshot(h)
    q = dict(q=1.5, n_epochs=6, steps_per_epoch=4, seed=8)
    assert snapshot(hmc(**q)) == snapshot(hmc(**q))


@pytest.mark.parametrize("q", [1.0000000005, 1.000000001, 0.5, -3.0, -INF])
def test_hmc_momentum_indices_that_give_gaussian_momentum(q):
    assert snapshot(hmc(q=q, n_epochs=4, steps_per_epoch=5)) == snapshot(hmc(q=1.0, n_epochs=4, steps_per_epoch=5))


def test_hmc_q_gaussian_momentum_changes_the_trajectories():
    low, high = np.zeros(5), np.ones(5)
    heavy = hmc(low=low, high=high, q=1.39, n_epochs=4, steps_per_epoch=5)
    assert snapshot(heavy) != snapshot(hmc(low=low, high=high, n_epochs=4, steps_per_epoch=5))


def test_hmc_starts_at_x0_even_outside_the_box():
    f = Recorder(sphere)
    start = np.array([3.0, -2.0, 0.5])
    h = _core.run_hmc(f, sphere_grad, Z3, O3, x0=start, n_epochs=0)
    assert f.points[0].tolist() == [3.0, -2.0, 0.5]
    assert h.best_pos == [3.0, -2.0, 0.5] and h.best_val == 13.25
    start[0] = 0.0  # the entry took a copy
    assert _core.run_hmc(sphere, sphere_grad, Z3, O3, x0=np.array([3.0, -2.0, 0.5]), n_epochs=3,
                         steps_per_epoch=4).best_val <= 13.25


def test_hmc_failing_gradient_and_objective():
    # a gradient that fails is zero: trajectories drift on momentum alone, the run goes on
    def no_grad(x):
        raise RuntimeError("no gradient")

    h = hmc(sphere, no_grad, -O3, O3, n_epochs=3, steps_per_epoch=5)
    assert h.total_accepted + h.total_rejected == 15 and math.isfinite(h.best_val)
    # an objective that always fails never gives a finite energy: nothing is accepted
    f = Recorder(lambda x: None)
    h = hmc(f, sphere_grad, n_epochs=3, steps_per_epoch=5)
    assert h.total_accepted == 0 and h.best_val == INF and f.calls == 1 + 15


def test_hmc_gradient_of_another_length():
    long_grad = Recorder(lambda x: np.ones(5))
    h = hmc(sphere, long_grad, n_epochs=2, steps_per_epoch=2)  # entries past the point are ignored
    assert h.total_accepted + h.total_rejected == 4


def test_hmc_short_gradient_panics(panic_exc):
    with pytest.raises(BaseException) as info:
        hmc(sphere, lambda x: np.ones(2), n_epochs=1, steps_per_epoch=1)
    assert type(info.value) is panic_exc
    assert str(info.value) == "grad_fn returned a gradient of length 2 for a point of dimension 3"


# --- osa_acceptance_rate ------------------------------------------------------------------------

def test_osa_result_and_determinism():
    pair = osa(0.05, 1.0, 0.5, 2000, seed=3)
    assert type(pair) is tuple and len(pair) == 2 and all(type(v) is float for v in pair)
    assert 0.0 < pair[0] < 1.0 and pair[1] >= 1.0
    assert osa(0.05, 1.0, 0.5, 2000, seed=3) == pair
    assert osa(0.05, 1.0, 0.5, 2000, 0.0, 4) != pair
    assert osa(0.05, 1.0, 0.5, 2000) == osa(0.05, 1.0, 0.5, 2000, 0.0, 0)  # the default seed is 0
    assert osa(0.05, 1.0, 0.5) == osa(0.05, 1.0, 0.5, trials=20000)


def test_osa_zero_trials_is_nan():
    rate, samples = osa(0.1, 1.0, 0.5, 0)
    assert math.isnan(rate) and math.isnan(samples)


@pytest.mark.parametrize("delta, c_star, expected", [
    (-1.0, 0.0, (1.0, 1.0)),      # every first difference lies below -mu: accepted at once
    (INF, 0.0, (0.0, 1.0)),       # a non-finite sum rejects at the first observation
    (NAN, 0.0, (0.0, 1.0)),
    (-INF, 0.0, (0.0, 1.0)),
    (50.0, 0.0, (0.0, 1.0)),      # far above c_star and never accepted: rejected at once
    (50.0, 75.0, (0.0, 2.0)),     # the running sum, not one difference, passes c_star: 100 > 75
    (50.0, 120.0, (0.0, 3.0)),    # 150 > 120 at the third
])
def test_osa_decisions_of_known_outcome(delta, c_star, expected):
    assert osa(delta, 1.0, 1e-3, 500, c_star) == expected


def test_osa_rate_falls_with_the_cost_difference():
    rates = [osa(delta, 1.0, 0.3, 4000, seed=1)[0] for delta in (-0.5, -0.1, 0.0, 0.5, 3.0)]
    assert rates == sorted(rates, reverse=True) and rates[0] > 0.9 and rates[-1] < 0.1
    # a higher threshold lets decisions run longer before rejecting
    assert osa(0.1, 1.0, 0.3, 2000, 5.0, 1)[1] > osa(0.1, 1.0, 0.3, 2000, 0.0, 1)[1]


@pytest.mark.parametrize("delta, temp", [(0.7, 1.0), (0.2, 0.5), (2.0, 4.0)])
def test_osa_with_little_noise_is_metropolis(delta, temp):
    # sigma -> 0: the first observation accepts with probability exp(-(delta + mu) / T), else
    # its sum lies above c_star = 0 and rejects; mu = sigma^2 / 2T is negligible here
    rate, samples = osa(delta, temp, 1e-4, 20000, seed=5)
    assert samples == 1.0
    assert rate == pytest.approx(math.exp(-delta / temp), abs=0.02)


# --- quality --------------------------------------------------------------------------------------

QUALITY = [(f, p) for f in KNOWN_MINIMA if f.name != "rastrigin-5" for p in PRESETS]
QUALITY.append((KNOWN["rastrigin-5"], _core.Gsa))


@pytest.mark.parametrize("fn, preset", QUALITY, ids=[f"{f}-{p.__name__}" for f, p in QUALITY])
def test_run_reaches_the_known_minimum(fn, preset):
    low, high = fn.box()
    n_epochs = 100 if fn.dim > 3 else 50
    h = _core.run(fn.fn, low, high, preset(), n_epochs, 200, 1)
    assert h.best_val <= fn.f_min + fn.tol
    assert h.best_val < random_search_best(fn.fn, low, high, 1 + n_epochs * 200)
    assert fn.fn(np.array(h.best_pos)) == h.best_val


@pytest.mark.parametrize("preset", [_core.Boltzmann(10.0, 0.3), _core.Fast(10.0, 0.3)], ids=repr)
def test_run_beats_random_search_on_rastrigin_5d(preset):
    fn = KNOWN["rastrigin-5"]
    low, high = fn.box()
    h = _core.run(fn.fn, low, high, preset, 100, 200, 1)
    assert h.best_val < random_search_best(fn.fn, low, high, 1 + 100 * 200)


@pytest.mark.parametrize("fn", [KNOWN["rastrigin-2"], KNOWN["rastrigin-5"]], ids=str)
def test_run_qmc_reaches_the_known_minimum(fn):
    low, high = fn.box()
    h = _core.run_qmc(fn.fn, low, high, _core.Gsa(), 4, 50, 100, 3)
    assert h.best_val <= fn.f_min + fn.tol
    assert h.best_val < random_search_best(fn.fn, low, high, 4 * (1 + 50 * 100))


@pytest.mark.parametrize("fn", [KNOWN["sphere-3"], KNOWN["rosenbrock-2"]], ids=str)
def test_run_hmc_converges_with_a_gradient(fn):
    low, high = fn.box()
    f = Recorder(fn.fn)
    h = _core.run_hmc(f, fn.grad, low, high, n_epochs=40, steps_per_epoch=25, seed=2)
    assert h.best_val <= fn.f_min + 5 * fn.tol
    assert np.allclose(h.best_pos, fn.x_min, atol=0.2)
    assert h.best_val < random_search_best(fn.fn, low, high, f.calls)


def test_run_hmc_keeps_no_nan_over_a_number_it_evaluated():
    # NaN at the start and on every second look at a point: the first look at each accepted end
    # point is a number, and that number must become the best.
    x0 = np.array([0.5, -0.5])
    seen = set()

    def f(x):
        key = x.tobytes()
        if key in seen or np.array_equal(x, x0):
            return math.nan
        seen.add(key)
        return float(np.sum(x * x))

    h = _core.run_hmc(f, lambda x: 2 * x, np.full(2, -1.0), np.full(2, 1.0), x0=x0, n_epochs=3,
                      steps_per_epoch=5, seed=3)
    assert h.total_accepted > 0
    assert math.isfinite(h.best_val)
    assert h.best_val == float(np.sum(np.square(h.best_pos)))
