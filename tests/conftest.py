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
