"""The classes: presets, Bounds, PyObjective (the Python surface; History and EpochLine instances
come only from runs)."""
import gc
import math
import sys
import threading

import numpy as np
import pytest

from tamsel import _core

UNSENDABLE = "orvek_core::py_objective::PyObjective is unsendable, but sent to another thread"


# --- presets --------------------------------------------------------------------------------

REPRS = [
    (lambda: _core.Boltzmann(), "Boltzmann(t_init=1.0, sigma=0.5)"),
    (lambda: _core.Fast(), "Fast(t_init=1.0, gamma=0.5)"),
    (lambda: _core.Gsa(), "Gsa(t_init=1.0, q_v=2.62, q_a=1.7)"),
    (lambda: _core.Gsa(1e-5, float("nan"), 1e16), "Gsa(t_init=1e-5, q_v=NaN, q_a=1e16)"),
    (lambda: _core.Boltzmann(2), "Boltzmann(t_init=2.0, sigma=0.5)"),
    (lambda: _core.Boltzmann(-1), "Boltzmann(t_init=-1.0, sigma=0.5)"),
    (lambda: _core.Fast(gamma=-0.0, t_init=float("-inf")), "Fast(t_init=-inf, gamma=-0.0)"),
    (lambda: _core.Boltzmann(1.5e-7, 2.5e20), "Boltzmann(t_init=1.5e-7, sigma=2.5e20)"),
    (lambda: _core.Gsa(0.25, 1e-4, 123456.5), "Gsa(t_init=0.25, q_v=0.0001, q_a=123456.5)"),
]


@pytest.mark.parametrize("make, text", REPRS, ids=[text for _, text in REPRS])
def test_preset_reprs(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize("cls", [_core.Boltzmann, _core.Fast, _core.Gsa], ids=lambda c: c.__name__)
def test_preset_fields_are_mutable_floats(cls):
    import inspect

    obj = cls()
    names = list(inspect.signature(cls).parameters)
    for name, param in inspect.signature(cls).parameters.items():
        assert getattr(obj, name) == param.default  # the signature's defaults are the real ones
    for i, name in enumerate(names):
        setattr(obj, name, i + 2)
        value = getattr(obj, name)
        assert type(value) is float and value == i + 2
    setattr(obj, names[0], True)
    assert getattr(obj, names[0]) == 1.0
    assert repr(obj).startswith(f"{cls.__name__}(t_init=1.0, ")


def test_preset_attribute_docstrings():
    assert _core.Boltzmann.t_init.__doc__ == "Initial temperature `T_0`."
    assert _core.Boltzmann.sigma.__doc__ == "Gaussian per-component standard deviation."
    assert _core.Fast.gamma.__doc__ == "Cauchy per-component scale."
    assert _core.Gsa.q_v.__doc__ == "Visiting index `q_v in (1, 3)`."
    assert _core.Gsa.q_a.__doc__ == "Acceptance index `q_a` (`1.0` collapses to Metropolis)."
    assert _core.History.epochs.__doc__ == "Per-epoch summary lines, in epoch order."
    assert _core.EpochLine.best_val.__doc__ == "Best objective value seen up to and including this epoch."


def test_presets_compare_by_identity():
    assert _core.Fast() != _core.Fast()
    a = _core.Fast()
    assert a == a


# --- Bounds ---------------------------------------------------------------------------------

def test_bounds_attributes():
    box = _core.Bounds(np.zeros(3), np.ones(3))
    assert box.dims == 3 and box.slack == 1e-6
    assert _core.Bounds(np.zeros(0), np.zeros(0), slack=-2).dims == 0
    assert _core.Bounds(np.zeros(1), np.ones(1), 0.5).slack == 0.5


def test_bounds_contains_and_clip():
    box = _core.Bounds(np.array([0.0, -1.0]), np.array([1.0, 1.0]), slack=0.1)
    assert box.contains(np.array([1.05, -1.1]))
    assert not box.contains(np.array([1.2, 0.0]))
    assert not box.contains(np.array([np.nan, 0.0]))
    assert box.contains(np.zeros(0))
    clipped = box.clip(np.array([5.0, -5.0]))
    assert clipped.dtype == np.float64 and clipped.tolist() == [1.0, -1.0]
    assert box.clip(np.array([0.5])).tolist() == [0.5]  # as long as x


def test_bounds_accepts_crossed_and_odd_bounds():
    crossed = _core.Bounds(np.array([2.0, 3.0]), np.array([0.0, 1.0]))
    assert crossed.clip(np.array([-9.0, 9.0])).tolist() == [0.0, 1.0]  # the upper bounds
    odd = _core.Bounds(np.array([np.nan, -np.inf]), np.array([np.inf, 0.0]), slack=float("nan"))
    assert math.isnan(odd.slack) and odd.dims == 2


# --- PyObjective ----------------------------------------------------------------------------

@pytest.fixture
def box():
    return _core.Bounds(np.array([0.0, -1.0]), np.array([1.0, 1.0]))


def test_objective_attributes(box):
    handle = _core.PyObjective(lambda x: 0.0, box)
    assert handle.dim == box.dims == 2
    first, second = handle.bounds, handle.bounds
    assert first is not second and type(first) is _core.Bounds
    for b in (first, second):
        assert b.dims == 2 and b.slack == box.slack
        assert b.clip(np.array([-5.0, 5.0])).tolist() == [0.0, 1.0]


def test_objective_eval_passes_a_fresh_copy(box):
    seen = []

    def fn(x):
        seen.append(x)
        x[:] = 100.0  # the callable may change its argument
        return np.float64(2.5)

    handle = _core.PyObjective(fn, box)
    point = np.array([0.25, 0.5])
    assert handle.eval(point) == 2.5
    assert handle.eval(point) == 2.5
    assert point.tolist() == [0.25, 0.5]
    assert seen[0] is not seen[1] and seen[0] is not point
    assert seen[1].dtype == np.float64 and seen[1].shape == (2,)
    assert _core.PyObjective(lambda x: 3, box).eval(point) == 3.0
    assert math.isnan(_core.PyObjective(lambda x: float("nan"), box).eval(point))


def test_objective_grad_returns_the_callables_array(box):
    returned = np.arange(5.0)
    handle = _core.PyObjective(len, box, grad_fn=lambda x: returned)
    assert handle.grad(np.zeros(2)) is returned  # not a copy; its length is not checked
    strided = np.arange(6.0)[::2]
    assert _core.PyObjective(len, box, lambda x: strided).grad(np.zeros(2)) is strided


def test_objective_callable_exceptions_propagate_unchanged(box):
    class Custom(Exception):
        pass

    def fn(x):
        raise Custom("from fn")

    with pytest.raises(Custom, match="from fn"):
        _core.PyObjective(fn, box).eval(np.zeros(2))
    def interrupted(x):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _core.PyObjective(len, box, grad_fn=interrupted).grad(np.zeros(2))


def test_objective_is_bound_to_its_thread(box, panic_exc):
    handle = _core.PyObjective(lambda x: 1.0, box)
    caught = []

    def use():
        for touch in (lambda: handle.eval(np.zeros(2)), lambda: handle.grad(np.zeros(2)),
                      lambda: handle.dim, lambda: handle.bounds):
            try:
                touch()
            except BaseException as exc:  # noqa: BLE001 - recorded for the assertions
                caught.append(exc)

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert [type(exc) for exc in caught] == [panic_exc] * 4
    first_line, left, right = str(caught[0]).split("\n")
    assert first_line == UNSENDABLE
    assert left.startswith("  left: ") and right.startswith(" right: ") and left[8:] != right[8:]
    assert handle.eval(np.zeros(2)) == 1.0  # still usable on its own thread


def test_objective_dropped_on_another_thread_is_reported_and_leaked(box):
    made = []
    worker = threading.Thread(target=lambda: made.append(_core.PyObjective(lambda x: 0.0, box)))
    worker.start()
    worker.join()
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        made.clear()
    finally:
        sys.unraisablehook = previous
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert str(reports[0].exc_value) == (
        "orvek_core::py_objective::PyObjective is unsendable, but is being dropped on another thread")


def test_objective_in_a_reference_cycle_is_collected(box):
    finalised = []

    class Model:
        def value(self, x):
            return 0.0

        def __del__(self):
            finalised.append(True)

    model = Model()
    model.handle = _core.PyObjective(model.value, box, grad_fn=model.value)
    del model
    gc.collect()
    assert finalised == [True]
