"""low_discrepancy_points: Halton designs scaled into a box."""
import numpy as np
import pytest

from tamsel import _core


def points(low, high, n, **kwargs):
    return _core.low_discrepancy_points(np.asarray(low, float), np.asarray(high, float), n, **kwargs)


def test_first_points_of_the_unit_interval():
    assert points([0.0], [1.0], 3) == [[0.5], [0.25], [0.75]]
    assert points([0.0], [1.0], 2, skip=0) == [[0.0], [0.5]]  # index 0 is the low corner


def test_result_is_a_list_of_lists_of_floats():
    rows = points([0.0, -2.0], [1.0, 2.0], 4)
    assert type(rows) is list and len(rows) == 4
    assert all(type(row) is list and len(row) == 2 for row in rows)
    assert all(type(v) is float for row in rows for v in row)
    assert rows[0] == [0.5, -2.0 + 4.0 / 3.0]  # bases 2 and 3 at index 1


def test_edge_sizes_and_equal_bounds():
    assert points([0.0], [1.0], 0) == []
    assert [row[1] for row in points([0.0, 3.0], [1.0, 3.0], 5)] == [3.0] * 5


def test_halton_oracle_in_three_dimensions():
    def radical_inverse(i, base):
        value, weight = 0.0, 1.0 / base
        while i:
            value += (i % base) * weight
            i //= base
            weight /= base
        return value

    low, high = np.array([-1.0, 0.0, 10.0]), np.array([1.0, 0.5, 20.0])
    rows = points(low, high, 20, skip=7)
    for i, row in enumerate(rows):
        unit = [radical_inverse(7 + i, b) for b in (2, 3, 5)]
        expected = (high - low) * np.array(unit) + low
        assert row == pytest.approx(expected.tolist(), rel=0, abs=1e-12)


def test_deterministic_and_independent_of_the_parallel_fill():
    low, high = np.zeros(3), np.array([1.0, 2.0, 3.0])
    assert points(low, high, 64, skip=11) == points(low, high, 64, skip=11)
    assert points(low, high, 64, skip=11)[:63] == points(low, high, 63, skip=11)


def test_skip_wraps_at_two_to_the_64():
    assert points([0.0], [1.0], 2, skip=2**64 - 1)[1] == points([0.0], [1.0], 1, skip=0)[0]
