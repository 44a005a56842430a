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

def _rastrigin(x):
    x = np.asarray(x)
    return 10.0 * x.shape[-1] + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x), axis=-1)


def _ackley(x):
    x = np.asarray(x)
    n = x.shape[-1]
    return (-20.0 * np.exp(-0.2 * np.sqrt(np.sum(x * x, axis=-1) / n))
            - np.exp(np.sum(np.cos(2.0 * np.pi * x), axis=-1) / n) + 20.0 + np.e)


# name -> (function of one point or of rows, half-width of the usual cube)
TEST_FUNCTIONS = {"rastrigin": (_rastrigin, 5.12), "ackley": (_ackley, 32.768)}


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


# Rosenbrock's valley with its gradient (its minimum 0 is at (1, ..., 1), not at the origin).

def _rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def _rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


@pytest.fixture(scope="session")
def rosenbrock():
    """Rosenbrock's valley and its gradient, as (f, grad) of one point."""
    return _rosenbrock, _rosenbrock_grad
