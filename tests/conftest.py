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


# Test functions with known minima, as (f, grad) pairs over NumPy arrays.

def _rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def _rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


def _rastrigin(x):
    return float(10.0 * x.size + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x)))


@pytest.fixture
def rosenbrock():
    """Rosenbrock's valley and its gradient: minimum 0 at (1, ..., 1)."""
    return _rosenbrock, _rosenbrock_grad


@pytest.fixture
def rastrigin():
    """Rastrigin's function: minimum 0 at the origin, a local minimum near every integer point."""
    return _rastrigin
