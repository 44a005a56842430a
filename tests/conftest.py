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


def rosenbrock(x):
    return float(100.0 * (x[1] - x[0] ** 2) ** 2 + (1.0 - x[0]) ** 2)


def rosenbrock_grad(x):
    return np.array([-400.0 * x[0] * (x[1] - x[0] ** 2) - 2.0 * (1.0 - x[0]),
                     200.0 * (x[1] - x[0] ** 2)])


def rastrigin(x):
    return float(10.0 * len(x) + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x)))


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
