"""BasinBias: the well-tempered bias keyed on basin identity, fed and queried from Python."""
import inspect
import math
import weakref

import numpy as np
import pytest
from conftest import assert_raises_exactly, measure_growth, memory_error_text, no_attribute_text

from tamsel import _core

BasinBias = _core.BasinBias
ARRAY = "numpy.ndarray[float64, ndim=1]"
PANIC = "panic"  # stands for the module's panic exception class
RADIUS_TEXT = "require gamma > 1, w0 > 0, merge_radius > 0"
NAN, INF = float("nan"), float("inf")


def cluster(n, seed):
    """A flattened cluster of n points spread well apart."""
    return np.random.default_rng(seed).uniform(-2.0, 2.0, size=3 * n)


def moved(x, seed):
    """x permuted, rotated and translated: the same sorted pair distances."""
    rng = np.random.default_rng(seed)
    points = x.reshape(-1, 3)[rng.permutation(len(x) // 3)]
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return np.ascontiguousarray((points @ q.T + rng.normal(size=3)).ravel())


@pytest.fixture
def state():
    return cluster(4, 1)


# --- construction, attributes and repr ------------------------------------------------------

def test_new_instance_is_empty():
    b = BasinBias(4)
    assert (b.n_basins, b.deepest, b.missing_mass) == (0, 0.0, 1.0)
    assert type(b.n_basins) is int and type(b.deepest) is float and type(b.missing_mass) is float
    assert repr(b) == "BasinBias(n_basins=0, deepest=0.0, missing_mass=1.0)"


def test_well_tempered_deposits_at_one_basin(state):
    b = BasinBias(4)
    assert b.deposit(state, 1.0) is None
    assert (b.n_basins, b.deepest, b.missing_mass) == (1, 0.25, 1.0)
    assert b.potential(state) == 0.25
    assert repr(b) == "BasinBias(n_basins=1, deepest=0.25, missing_mass=1.0)"

    v2 = 0.25 + 0.25 * math.exp(-0.25 / 4.0)
    b.deposit(state, 1.0)
    assert (b.n_basins, b.missing_mass) == (1, 0.0)  # one basin, two visits
    assert b.potential(state) == v2 and b.deepest == v2
    b.deposit(state, 1.0)
    v3 = v2 + 0.25 * math.exp(-v2 / 4.0)
    assert b.potential(state) == v3
    assert v3 - v2 < v2 - 0.25  # each rise smaller than the one before
    assert repr(b) == f"BasinBias(n_basins=1, deepest={v3!r}, missing_mass=0.0)"


def test_constructor_values_reach_the_bias(state):
    b = BasinBias(merge_radius=0.5, gamma=2.0, w0=1.5, n_points=np.uint8(4))
    b.deposit(state, 0.5)
    b.deposit(state, 0.5)
    assert b.potential(state) == 1.5 + 1.5 * math.exp(-1.5 / 0.5)
    near = state + 0.01  # pair distances unchanged: translation
    near[0] += 0.1       # moves some pair distances by at most 0.1
    assert b.potential(near) == b.potential(state)  # within merge_radius 0.5
    tight = BasinBias(4)
    tight.deposit(state, 1.0)
    assert tight.potential(near) == 0.0  # beyond the default merge_radius 1e-2


def on_a_line(*xs):
    """Points on the x axis: their pair distances are exact differences."""
    return np.array([[x, 0.0, 0.0] for x in xs]).ravel()


ULP_ABOVE_1_25 = math.nextafter(1.25, INF)
ULP_BELOW_0_75 = math.nextafter(0.75, 0.0)
ROOT14 = math.sqrt(14.0)  # [3, 5, 8] against [0, 7, 7]: equal norms, squared distance 14


# A stored basin matches a fingerprint exactly merge_radius away; one ulp further it does not,
# whether the norms already tell them apart or only the distance does.
@pytest.mark.parametrize("stored, query, radius, matches", [
    (on_a_line(0.0, 1.0), on_a_line(0.0, 1.25), 0.25, True),
    (on_a_line(0.0, 1.0), on_a_line(0.0, ULP_ABOVE_1_25), 0.25, False),
    (on_a_line(0.0, 1.0), on_a_line(0.0, 0.75), 0.25, True),
    (on_a_line(0.0, 1.0), on_a_line(0.0, ULP_BELOW_0_75), 0.25, False),
    (on_a_line(0.0, 3.0, 8.0), on_a_line(0.0, 7.0, 7.0), ROOT14, True),
    (on_a_line(0.0, 3.0, 8.0), on_a_line(0.0, 7.0, 7.0), math.nextafter(ROOT14, 0.0), False),
], ids=["longer", "longer-one-ulp-beyond", "shorter", "shorter-one-ulp-beyond",
        "equal-norms", "equal-norms-one-ulp-beyond"])
def test_the_merge_radius_is_inclusive(stored, query, radius, matches):
    b = BasinBias(len(stored) // 3, merge_radius=radius)
    b.deposit(stored, 1.0)
    assert b.potential(query) == (0.25 if matches else 0.0)
    b.deposit(query, 1.0)
    assert b.n_basins == (1 if matches else 2)


def test_moved_copies_share_the_basin_and_unseen_states_register_nothing(state):
    b = BasinBias(4)
    b.deposit(state, 1.0)
    b.deposit(state, 2.0)
    for seed in range(3):
        assert b.potential(moved(state, seed)) == b.potential(state)
    assert b.potential(cluster(4, 7)) == 0.0
    assert b.n_basins == 1 and b.missing_mass == 0.0
    b.deposit(moved(state, 5), 1.0)
    assert b.n_basins == 1


def test_missing_mass_counts_singletons_over_visits():
    b = BasinBias(3)
    states = [cluster(3, seed) for seed in range(4)]
    for x in states:
        b.deposit(x, 1.0)
    assert (b.n_basins, b.missing_mass) == (4, 1.0)
    b.deposit(states[0], 1.0)
    b.deposit(states[0], 1.0)
    assert b.missing_mass == 3 / 6
    b.deposit(states[1], 1.0)
    assert b.missing_mass == 2 / 7
    assert repr(b) == f"BasinBias(n_basins=4, deepest={b.deepest!r}, missing_mass={2 / 7!r})"


def test_only_the_first_n_points_are_read(state):
    b = BasinBias(4)
    b.deposit(np.concatenate([state, [99.0, -5.0, 3.0, 7.0]]), 1.0)
    assert b.potential(state) == 0.25
    fortran = np.asfortranarray(state)  # contiguous either way for one dimension
    assert b.potential(fortran) == 0.25


def test_infinite_temperature_adds_the_full_height(state):
    b = BasinBias(4)
    for _ in range(3):
        b.deposit(state, INF)
    assert b.potential(state) == 0.75


MAX = np.finfo(float).max


# At the top of the doubles a sum that overflows saturates at the largest double, and the bias
# stays there (an infinite one would turn the next deposit at an infinite temperature into
# inf / inf); a sum that fits is added as ever.
@pytest.mark.parametrize("w0, temps, potential, text", [
    (1e308, (INF, INF), MAX, "1.7976931348623157e308"),
    (MAX, (MAX, MAX), MAX, "1.7976931348623157e308"),
    (1e308, (INF, INF, INF, 1.0, MAX), MAX, "1.7976931348623157e308"),
    (5e307, (INF, INF), 1e308, "1e308"),
], ids=["1e308-infinite-temperature", "max-max-temperature", "further-deposits", "fits"])
def test_a_potential_at_the_top_of_the_doubles_stays_finite(w0, temps, potential, text):
    x = np.array([0, 0, 0, 1, 0, 0, 0, 1.1, 0.])
    b = BasinBias(3, w0=w0)
    for temp in temps:
        b.deposit(x, temp)
    assert b.potential(x) == potential and b.deepest == potential
    assert repr(b) == f"BasinBias(n_basins=1, deepest={text}, missing_mass=0.0)"


@pytest.mark.parametrize("value, text", [(1e-5, "1e-5"), (2.5e16, "2.5e16"), (1e-4, "0.0001"), (3.0, "3.0")])
def test_repr_number_forms(state, value, text):
    b = BasinBias(4, w0=value)
    b.deposit(state, 1.0)
    assert repr(b) == f"BasinBias(n_basins=1, deepest={text}, missing_mass=1.0)"


@pytest.mark.parametrize("x", [
    np.array([0.0, 0.0, 0.0, NAN, 0.0, 0.0, 1.0, 0.0, 0.0]),
    np.array([0.0, 0.0, 0.0, INF, 0.0, 0.0, 1.0, 0.0, 0.0]),
    np.arange(9.0) * 1e307,  # finite points whose pair distances overflow
], ids=["nan", "inf", "edge_of_the_doubles"])
def test_a_state_with_a_fingerprint_that_is_not_finite_adds_nothing(x, state):
    b = BasinBias(3)
    for _ in range(3):
        b.deposit(x, 1.0)
    assert (b.n_basins, b.deepest, b.missing_mass) == (0, 0.0, 1.0)
    assert b.potential(x) == 0.0
    b.deposit(state[:9], 1.0)  # and the bias goes on as before
    assert (b.n_basins, b.potential(state[:9])) == (1, 0.25)


# --- signature, docstrings and the type object ----------------------------------------------

def test_signatures_and_docstrings():
    assert str(inspect.signature(BasinBias)) == "(n_points, merge_radius=0.01, w0=0.25, gamma=5.0)"
    assert str(inspect.signature(BasinBias.deposit)) == "(self, /, x, temp)"
    assert str(inspect.signature(BasinBias.potential)) == "(self, /, x)"
    assert BasinBias.__text_signature__ == "(n_points, merge_radius=1e-2, w0=0.25, gamma=5.0)"
    assert BasinBias.__doc__ == (
        "Well-tempered bias keyed on basin identity rather than a collective\nvariable.\n\n"
        "A grid bias must be told which projection to watch, and fails silently when\n"
        "the competing structures do not separate along it. Keying on identity\n"
        "removes the choice: two states are the same basin when their fingerprints\n"
        "lie within `merge_radius`.\n\n"
        "States are flattened `(n_points, 3)` point sets, fingerprinted by sorted\n"
        "pairwise distances, which is invariant to permutation, translation and\n"
        "rotation.")
    assert BasinBias.deposit.__doc__ == "Raise the bias on the basin containing `x`, registering it if unseen."
    assert BasinBias.potential.__doc__.startswith(
        "Accumulated bias at the basin containing `x`; zero for an unseen basin.\n\n")
    assert BasinBias.n_basins.__doc__ == "Distinct basins registered so far."
    assert BasinBias.deepest.__doc__ == "Deepest accumulated bias over all basins."
    assert BasinBias.missing_mass.__doc__ == (
        "Good-Turing missing mass: share of basins seen exactly once, estimating\n"
        "the chance the next visit opens a new one.")


def test_type_object():
    assert _core.__all__[1] == "BasinBias"
    assert BasinBias.__module__ == "builtins" and BasinBias.__qualname__ == "BasinBias"
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (BasinBias,), {})
    with pytest.raises(TypeError, match="cannot create weak reference to 'builtins.BasinBias' object"):
        weakref.ref(BasinBias(2))
    assert not hasattr(BasinBias(2), "__dict__")


# --- errors ---------------------------------------------------------------------------------

STRIDED = np.zeros(24)[::2]
S12 = cluster(4, 1)


def _set(obj, name, value):
    setattr(obj, name, value)


ERRORS = [
    # construction, checks in order
    ("n_points-1-with-bad-rest", lambda: BasinBias(1, NAN, -1.0, 0.5), ValueError, "n_points must be at least 2"),
    ("n_points-0", lambda: BasinBias(0), ValueError, "n_points must be at least 2"),
    ("radius-nan", lambda: BasinBias(2, NAN), ValueError, RADIUS_TEXT),
    ("radius-zero", lambda: BasinBias(2, 0.0), ValueError, RADIUS_TEXT),
    ("w0-negative", lambda: BasinBias(2, w0=-0.25), ValueError, RADIUS_TEXT),
    ("w0-nan", lambda: BasinBias(2, w0=NAN), ValueError, RADIUS_TEXT),
    ("w0-minus-inf", lambda: BasinBias(2, w0=-INF), ValueError, RADIUS_TEXT),
    ("w0-inf", lambda: BasinBias(2, w0=INF), ValueError, "w0 must be finite"),
    ("w0-inf-after-radius", lambda: BasinBias(2, 0.0, INF), ValueError, RADIUS_TEXT),
    ("gamma-one", lambda: BasinBias(2, gamma=1.0), ValueError, RADIUS_TEXT),
    ("gamma-nan", lambda: BasinBias(2, gamma=NAN), ValueError, RADIUS_TEXT),
    # construction, binding and kinds
    ("new-missing", lambda: BasinBias(), TypeError,
     "BasinBias.__new__() missing 1 required positional argument: 'n_points'"),
    ("new-surplus", lambda: BasinBias(2, 0.1, 0.2, 3.0, 5), TypeError,
     "BasinBias.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    ("new-unexpected", lambda: BasinBias(2, radius=0.1), TypeError,
     "BasinBias.__new__() got an unexpected keyword argument 'radius'"),
    ("n_points-float", lambda: BasinBias(2.0), TypeError,
     "argument 'n_points': 'float' object cannot be interpreted as an integer"),
    ("n_points-negative", lambda: BasinBias(-2), OverflowError, "can't convert negative int to unsigned"),
    ("gamma-str", lambda: BasinBias(2, gamma="5"), TypeError, "argument 'gamma': must be real number, not str"),
    ("w0-None", lambda: BasinBias(2, w0=None), TypeError, "argument 'w0': must be real number, not NoneType"),
    ("conversion-before-checks", lambda: BasinBias(1, gamma="x"), TypeError,
     "argument 'gamma': must be real number, not str"),
    # deposit
    ("temp-nan", lambda: BasinBias(4).deposit(S12, NAN), ValueError, "temp must be > 0"),
    ("temp-zero", lambda: BasinBias(4).deposit(S12, 0.0), ValueError, "temp must be > 0"),
    ("temp-negative", lambda: BasinBias(4).deposit(S12, -1.0), ValueError, "temp must be > 0"),
    ("deposit-strided", lambda: BasinBias(4).deposit(STRIDED, 1.0), ValueError, "x must be contiguous"),
    ("deposit-reversed", lambda: BasinBias(4).deposit(S12[::-1], 1.0), ValueError, "x must be contiguous"),
    ("temp-before-strided", lambda: BasinBias(4).deposit(STRIDED, NAN), ValueError, "temp must be > 0"),
    ("deposit-list", lambda: BasinBias(4).deposit(list(S12), 1.0), TypeError,
     f"argument 'x': 'list' object cannot be converted to '{ARRAY}'"),
    ("deposit-float32", lambda: BasinBias(4).deposit(S12.astype(np.float32), 1.0), TypeError,
     f"argument 'x': 'ndarray' object cannot be converted to '{ARRAY}'"),
    ("deposit-2d", lambda: BasinBias(4).deposit(S12.reshape(4, 3), 1.0), TypeError,
     f"argument 'x': 'ndarray' object cannot be converted to '{ARRAY}'"),
    ("temp-str", lambda: BasinBias(4).deposit(S12, "1"), TypeError, "argument 'temp': must be real number, not str"),
    ("deposit-missing", lambda: BasinBias(4).deposit(S12), TypeError,
     "BasinBias.deposit() missing 1 required positional argument: 'temp'"),
    ("deposit-short", lambda: BasinBias(4).deposit(S12[:11], 1.0), PANIC,
     "index out of range: the len is 11 but the index is 11"),
    ("deposit-empty", lambda: BasinBias(2).deposit(np.zeros(0), 1.0), PANIC,
     "index out of range: the len is 0 but the index is 5"),
    # potential
    ("potential-strided", lambda: BasinBias(4).potential(STRIDED), ValueError, "x must be contiguous"),
    ("potential-list", lambda: BasinBias(4).potential([0.0] * 12), TypeError,
     f"argument 'x': 'list' object cannot be converted to '{ARRAY}'"),
    ("potential-surplus", lambda: BasinBias(4).potential(S12, 1.0), TypeError,
     "BasinBias.potential() takes 1 positional argument but 2 were given"),
    ("potential-short", lambda: BasinBias(4).potential(S12[:3]), PANIC,
     "index out of range: the len is 3 but the index is 11"),
    # read-only attributes and foreign selves
    ("n_basins-read-only", lambda: _set(BasinBias(2), "n_basins", 3), AttributeError,
     "attribute 'n_basins' of 'builtins.BasinBias' objects is not writable"),
    ("deepest-read-only", lambda: _set(BasinBias(2), "deepest", 1.0), AttributeError,
     "attribute 'deepest' of 'builtins.BasinBias' objects is not writable"),
    ("no-instance-dict", lambda: _set(BasinBias(2), "w0", 1.0), AttributeError,
     no_attribute_text("builtins.BasinBias", "w0")),
    ("method-foreign-self", lambda: BasinBias.potential(_core.Fast(), S12), TypeError,
     "descriptor 'potential' for 'builtins.BasinBias' objects doesn't apply to a 'builtins.Fast' object"),
]


@pytest.mark.parametrize("call, exc_type, text", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_error_table(call, exc_type, text, panic_exc):
    assert_raises_exactly(call, exc_type, text, panic_exc)


def test_rejected_calls_change_nothing(state, panic_exc):
    b = BasinBias(4)
    b.deposit(state, 1.0)
    before = repr(b), b.potential(state)
    for bad in [lambda: b.deposit(state, NAN), lambda: b.deposit(np.zeros(24)[::2], 1.0),
                lambda: b.deposit(state[:6], 1.0), lambda: b.deposit(state, "x")]:
        with pytest.raises(BaseException):
            bad()
    assert (repr(b), b.potential(state)) == before
    b.deposit(state, 1.0)  # the instance stays usable after a panic
    assert b.missing_mass == 0.0


def test_conversion_may_read_the_instance(state):
    b = BasinBias(4)

    class Temp:
        def __float__(self):
            return float(b.n_basins + 1)  # reads the instance while deposit converts

    b.deposit(state, Temp())
    assert b.potential(state) == 0.25


# --- references and memory ------------------------------------------------------------------

def test_repeated_calls_leak_neither_references_nor_memory(panic_exc):
    n = 64
    points = [cluster(n, seed) for seed in range(3)]
    strided = np.zeros(6 * n)[::2]
    short = points[0][:5]
    b = BasinBias(n)
    failing = [
        lambda: b.deposit(points[0], NAN),
        lambda: b.deposit(strided, 1.0),
        lambda: b.deposit(short, 1.0),
        lambda: b.potential(strided),
        lambda: b.potential(short),
        lambda: b.potential([0.0]),
        lambda: BasinBias(1),
        lambda: BasinBias(n, gamma="x"),
        lambda: setattr(b, "deepest", 1.0),
    ]

    def one_round():
        for x in points:
            b.deposit(x, 1.0)
            b.potential(x)
        repr(b)
        b.n_basins, b.deepest, b.missing_mass
        BasinBias(n, 0.1)
        for call in failing:
            try:
                call()
            except BaseException:  # noqa: BLE001 - every failure channel is exercised
                pass

    watched = (*points, strided, short, b)
    before, after, traced_growth, rss_growth = measure_growth(one_round, watched, 20, 300, 1000)
    assert after == before
    assert traced_growth < 64 * 1024          # one leaked small object per call would be ~0.5 MiB
    assert rss_growth < 8 * 2**20    # one leaked state copy per call would be ~17 MiB
    assert b.n_basins == 3  # repeated deposits of the same states register nothing new


@pytest.mark.parametrize("n_points", [2**32, 2**63, 2**64 - 1])
def test_a_point_count_whose_pairs_cannot_be_held_is_refused(n_points):
    # The bias keys on n (n - 1) / 2 pair distances; such counts would wrap its index arithmetic.
    with pytest.raises(MemoryError) as info:
        BasinBias(n_points)
    assert str(info.value) == memory_error_text("n_points", n_points)
