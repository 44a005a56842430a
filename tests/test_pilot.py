import inspect
import math

import numpy as np
import pytest
from conftest import memory_error_text

from tamsel import _core

Q_LO, Q_HI = 1.0500000000010001, 2.949999999999
MAX_SEED = 2**64 - 1


def radical_inverse(i, base):
    value, weight = 0.0, 1.0 / base
    while i:
        value += (i % base) * weight
        i //= base
        weight /= base
    return value


def unit_coordinates(draws):
    """The shifted Halton coordinates behind the draws, undone from the default prior's maps."""
    d = np.array(draws)
    phi_t = (np.log(d[:, 0]) - 0.0) / 1.0
    phi_s = (np.log(d[:, 1]) + 0.693) / 0.7
    return np.column_stack([(phi_t + 3.0) / 6.0, (phi_s + 3.0) / 6.0, (d[:, 2] - Q_LO) / (Q_HI - Q_LO)])


def test_signature_and_docstring():
    sig = inspect.signature(_core.pilot_draws_qmc)
    assert list(sig.parameters) == ["n", "seed"]
    assert sig.parameters["n"].default is inspect.Parameter.empty
    assert sig.parameters["seed"].default == 42
    assert _core.pilot_draws_qmc.__doc__ == "Low-discrepancy BGSA pilot draws `(T_0, sigma, q_v)`."


def test_shape_types_and_determinism():
    assert _core.pilot_draws_qmc(0) == []
    draws = _core.pilot_draws_qmc(6, seed=5)
    assert isinstance(draws, list) and len(draws) == 6
    for row in draws:
        assert isinstance(row, tuple) and len(row) == 3
        assert all(type(v) is float for v in row)
    assert _core.pilot_draws_qmc(6, 5) == draws
    assert _core.pilot_draws_qmc(n=6, seed=5) == draws
    assert _core.pilot_draws_qmc(6, seed=6) != draws
    assert _core.pilot_draws_qmc(9) == _core.pilot_draws_qmc(9, 42)


@pytest.mark.parametrize("seed", [0, 42, 12345, MAX_SEED])
def test_prefix_of_a_longer_call(seed):
    long = _core.pilot_draws_qmc(50, seed)
    assert _core.pilot_draws_qmc(7, seed) == long[:7]


@pytest.mark.parametrize("seed", [0, 42, 2**40 + 3])
def test_draws_stay_in_their_windows(seed):
    d = np.array(_core.pilot_draws_qmc(400, seed))
    assert np.all(d[:, 0] >= math.exp(-3.0)) and np.all(d[:, 0] < math.exp(3.0))
    assert np.all(d[:, 1] >= math.exp(-0.693 - 2.1)) and np.all(d[:, 1] < math.exp(-0.693 + 2.1))
    assert np.all(d[:, 2] >= Q_LO) and np.all(d[:, 2] < Q_HI)


@pytest.mark.parametrize("seed, first_index", [(MAX_SEED, 1), (0, 1), (41, 42)])
def test_draws_follow_a_shifted_halton_sequence(seed, first_index):
    # One shift per call: consecutive draws differ, modulo 1, as the Halton points of indices
    # seed + 1, seed + 2, ... in bases 2, 3 and 5 do.
    u = unit_coordinates(_core.pilot_draws_qmc(30, seed))
    for k, base in enumerate((2, 3, 5)):
        h = np.array([radical_inverse(first_index + i, base) for i in range(30)])
        got = (u[:, k] - u[0, k]) % 1.0
        want = (h - h[0]) % 1.0
        dist = np.minimum(np.abs(got - want), 1.0 - np.abs(got - want))
        assert np.all(dist < 1e-9), (k, dist.max())


@pytest.mark.parametrize("name, call, exc, text", [
    ("n-missing", lambda: _core.pilot_draws_qmc(), TypeError,
     "pilot_draws_qmc() missing 1 required positional argument: 'n'"),
    ("too-many", lambda: _core.pilot_draws_qmc(1, 2, 3), TypeError,
     "pilot_draws_qmc() takes from 1 to 2 positional arguments but 3 were given"),
    ("unknown-keyword", lambda: _core.pilot_draws_qmc(1, prior=2), TypeError,
     "pilot_draws_qmc() got an unexpected keyword argument 'prior'"),
    ("n-negative", lambda: _core.pilot_draws_qmc(-1), OverflowError, "can't convert negative int to unsigned"),
    ("seed-negative", lambda: _core.pilot_draws_qmc(1, -1), OverflowError,
     "can't convert negative int to unsigned"),
    ("seed-2**64", lambda: _core.pilot_draws_qmc(1, 2**64), OverflowError, "int too big to convert"),
    ("n-float", lambda: _core.pilot_draws_qmc(2.0), TypeError,
     "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("seed-None", lambda: _core.pilot_draws_qmc(2, None), TypeError,
     "argument 'seed': 'NoneType' object cannot be interpreted as an integer"),
    ("n-beyond-memory", lambda: _core.pilot_draws_qmc(2**62), MemoryError,
     memory_error_text("n", 2**62)),
    ("n-largest", lambda: _core.pilot_draws_qmc(MAX_SEED), MemoryError,
     memory_error_text("n", MAX_SEED)),
])
def test_errors(name, call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert _core.pilot_draws_qmc(1, 0) == _core.pilot_draws_qmc(1, 0)  # the interpreter carries on
