import gc
import math
import re
import sys
import tracemalloc
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest


@pytest.fixture
def unit_box():
    """A two-dimensional unit box as the (low, high) arrays the module takes."""
    return np.zeros(2), np.ones(2)


@pytest.fixture(scope="session")
def panic_exc():
    """The module's panic exception class, taken from a call that panics."""
    from tamsel import _core

    try:
        _core.Bounds(np.zeros(1), np.zeros(2))
    except BaseException as exc:  # noqa: BLE001 - the class is what we are after
        return type(exc)
    raise AssertionError("Bounds with unequal lengths did not panic")


# --- test functions with known minima (value 0 at the origin) --------------------------------

def rastrigin(x):
    """Rastrigin's function of one point (a float) or of the rows of a matrix (an array)."""
    x = np.asarray(x)
    value = 10.0 * x.shape[-1] + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x), axis=-1)
    return float(value) if x.ndim == 1 else value


def _ackley(x):
    x = np.asarray(x)
    n = x.shape[-1]
    return (-20.0 * np.exp(-0.2 * np.sqrt(np.sum(x * x, axis=-1) / n))
            - np.exp(np.sum(np.cos(2.0 * np.pi * x), axis=-1) / n) + 20.0 + np.e)


# name -> (function of one point or of rows, half-width of the usual cube)
TEST_FUNCTIONS = {"rastrigin": (rastrigin, 5.12), "ackley": (_ackley, 32.768)}


def lennard_jones(n):
    """Energy and gradient of n Lennard-Jones points (unit depth and length) over a flat 3n state.
    The published global minimum of 13 points, the Mackay icosahedron, is -44.326801.

    The arithmetic gives the same bits under every NumPy: elementwise operations only (correctly
    rounded everywhere), and every sum in an order written here, never a library reduction whose
    order may change between versions. The cluster search is chaotic, so a last-bit difference in
    an energy would send it along another path."""
    iu, ju = np.triu_indices(n, 1)

    def pairs(x):
        p = x.reshape(-1, 3)
        d = p[iu] - p[ju]
        r2 = d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2]
        return d, r2, 1.0 / (r2 * r2 * r2)

    def energy(x):
        _, _, ir6 = pairs(x)
        return 4.0 * math.fsum((ir6 * ir6 - ir6).tolist())

    def gradient(x):
        d, r2, ir6 = pairs(x)
        force = np.zeros((n, n, 3))  # force[i, j]: the pair's term in point i's gradient
        force[iu, ju] = ((-48.0 * ir6 * ir6 + 24.0 * ir6) / r2)[:, None] * d
        force[ju, iu] = -force[iu, ju]
        g = np.zeros((n, 3))
        for j in range(n):
            g += force[:, j]
        return g.ravel()

    return energy, gradient


@pytest.fixture(scope="session")
def test_functions():
    """Functions with a known minimum of 0 at the origin, each with its usual cube's half-width.
    Each takes one point (returns a float) or a matrix of rows (returns one value per row)."""
    return TEST_FUNCTIONS


@pytest.fixture(scope="session")
def random_search():
    """best value of a uniform random search: random_search(fn, low, high, budget, seed)."""

    def search(fn, low, high, budget, seed):
        rng = np.random.default_rng(seed)
        return float(np.min(fn(rng.uniform(low, high, size=(budget, len(low))))))

    return search


class Counting:
    """An objective that records a copy of every point it is called with. With `batch=True` it
    also has an `eval_batch` method that records each batch (a copy) and answers row by row."""

    def __init__(self, fn, batch=False):
        self.fn = fn
        self.points = []
        self.batches = []
        if batch:
            self.eval_batch = self._eval_batch

    def __call__(self, x):
        self.points.append(np.array(x, copy=True))
        return float(self.fn(x))

    def _eval_batch(self, xs):
        self.batches.append(np.array(xs, copy=True))
        return np.array([float(self.fn(row)) for row in xs])

    @property
    def n_calls(self):
        return len(self.points) + sum(len(b) for b in self.batches)


@pytest.fixture(scope="session")
def counting():
    """The Counting class: counting(fn) or counting(fn, batch=True)."""
    return Counting
# --- shared objectives ----------------------------------------------------------------------

class Recorder:
    """Wraps an objective (or a gradient) and records every call: a copy of the point it was
    given and what it returned."""

    def __init__(self, fn):
        self.fn = fn
        self.points = []
        self.results = []

    def __call__(self, x):
        self.points.append(np.array(x, copy=True))
        result = self.fn(x)
        self.results.append(result)
        return result

    @property
    def calls(self):
        return len(self.points)


def sphere(x):
    return float(x @ x)


def sphere_grad(x):
    return 2.0 * x


# Rosenbrock's valley in any dimension (its minimum 0 is at (1, ..., 1), not at the origin).

def rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


def rastrigin_grad(x):
    return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)


@dataclass(frozen=True)
class KnownMinimum:
    """A test function with its box, its global minimum and the distance to it (in value) that
    a working global method reaches within a modest budget."""

    name: str
    fn: Callable
    grad: Callable
    low: tuple
    high: tuple
    f_min: float
    x_min: tuple
    tol: float

    @property
    def dim(self):
        return len(self.low)

    def box(self):
        return np.array(self.low, dtype=float), np.array(self.high, dtype=float)

    def __str__(self):
        return self.name


KNOWN_MINIMA = [
    KnownMinimum("sphere-3", sphere, sphere_grad, (-5.0,) * 3, (5.0,) * 3, 0.0, (0.0,) * 3, 1e-2),
    KnownMinimum("rosenbrock-2", rosenbrock, rosenbrock_grad, (-2.0, -2.0), (2.0, 2.0), 0.0,
                 (1.0, 1.0), 1e-2),
    KnownMinimum("rastrigin-2", rastrigin, rastrigin_grad, (-5.12,) * 2, (5.12,) * 2, 0.0,
                 (0.0,) * 2, 1e-1),
    KnownMinimum("rastrigin-5", rastrigin, rastrigin_grad, (-5.12,) * 5, (5.12,) * 5, 0.0,
                 (0.0,) * 5, 1e-1),
]
KNOWN = {f.name: f for f in KNOWN_MINIMA}


def random_search_best(fn, low, high, n, seed=0):
    """The baseline: the best of n uniform draws in the box (numpy's seeded generator)."""
    rng = np.random.default_rng(seed)
    return min(fn(x) for x in rng.uniform(low, high, size=(n, len(low))))



@pytest.fixture(scope="session")
def rosenbrock_pair():
    """Rosenbrock's valley and its gradient, as (f, grad) of one point."""
    return rosenbrock, rosenbrock_grad


# --- helpers of the entry tests ----------------------------------------------------------------

def shifted_sphere(x):
    """A sphere whose minimum 0 lies at (0.3, ..., 0.3): inside the unit box, off its centre."""
    return float(np.sum((x - 0.3) ** 2))


def shifted_sphere_grad(x):
    return 2.0 * (x - 0.3)


def raise_value_error(x):
    raise ValueError("boom")


def raise_interrupt(x):
    raise KeyboardInterrupt


def assert_same(a, b):
    """Two result dicts hold the same keys in the same order and equal values: arrays also of the
    same dtype, NaN equal to NaN."""
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key], equal_nan=True)
        else:
            assert a[key] == b[key] or (a[key] != a[key] and b[key] != b[key])


def assert_raises_exactly(call, exc_type, text, panic_exc):
    """`call()` raises exactly `exc_type` (the string "panic": the module's panic exception, which a
    handler for Exception does not catch) whose message is exactly `text`, or matches it whole
    when `text` is a compiled pattern (for texts the interpreter writes and extends by version)."""
    expected = panic_exc if exc_type == "panic" else exc_type
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is expected
    if isinstance(text, re.Pattern):
        assert text.fullmatch(str(info.value)), f"{info.value}: does not match {text.pattern!r}"
    else:
        assert str(info.value) == text


def no_attribute_text(type_name, attribute):
    """The interpreter's text for setting an unknown attribute on an instance without __dict__:
    the type and the attribute named, then whatever clause the interpreter version appends."""
    stable = f"'{type_name}' object has no attribute '{attribute}'"
    return re.compile(re.escape(stable) + r"( and .+)?")


class MemoryErrorText:
    """Equal to the MemoryError text of a size refused at once. The bytes the process could still
    use when the call was refused change as it runs, so any count matches there."""

    def __init__(self, argument, value, asked):
        self.head = f"{argument} = {value} asks for {asked} bytes of memory, more than the "
        self.tail = " bytes this process can use"

    def __eq__(self, text):
        if not isinstance(text, str) or not (text.startswith(self.head) and text.endswith(self.tail)):
            return False
        room = text[len(self.head):len(text) - len(self.tail)]
        return room.isdigit() and room.isascii()

    __hash__ = None

    def __repr__(self):
        return repr(self.head + "<bytes>" + self.tail)


def memory_error_text(argument, value, asked=None):
    """The MemoryError text of a size refused at once; `asked` None: a byte count beyond 2^64."""
    asked = "more than 18446744073709551614" if asked is None else str(asked)
    return MemoryErrorText(argument, value, asked)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def measure_growth(one_round, watched, warmup, traced_rounds, long_rounds):
    """Runs `one_round` `warmup` times, then measures: the reference counts of `watched` before and
    after, the traced Python memory grown over `traced_rounds` rounds, and the process's resident
    memory grown over those and `long_rounds` more. Returns (counts_before, counts_after,
    traced_growth, rss_growth)."""
    for _ in range(warmup):
        one_round()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    rss = rss_bytes()
    tracemalloc.start()
    traced = tracemalloc.get_traced_memory()[0]
    for _ in range(traced_rounds):
        one_round()
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    for _ in range(long_rounds):
        one_round()
    gc.collect()
    return counts, [sys.getrefcount(obj) for obj in watched], traced_growth, rss_bytes() - rss
