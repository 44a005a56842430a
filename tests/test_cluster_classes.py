"""Config and Ledger: read-only views of the cluster search's settings and work ledger."""
import inspect
import math

import pytest
from conftest import memory_error_text

from tamsel import _core

Config, Ledger = _core.Config, _core.Ledger

ATTRIBUTES = ["n_points", "burst_moves", "allocate_moves", "depth_reward", "tabu_on_stall",
              "bayes_threshold", "budget_window"]

# (factory, n) -> attribute values in ATTRIBUTES order and the repr.
PRESETS = [
    (Config.for_cluster, 13, (13, False, False, False, False, 0.05, False), "Config.for_cluster(13)"),
    (Config.recommended, 13, (13, True, True, True, True, 0.05, False), "Config.recommended(13)"),
    (Config.derived, 13, (13, True, True, True, True, 7 / 15, True), "Config.derived(13)"),
    (Config.recommended, 2, (2, True, True, True, True, 0.05, False), "Config.recommended(2)"),
    (Config.for_cluster, 10**6, (10**6, False, False, False, False, 0.05, False),
     "Config.for_cluster(1000000)"),
]


@pytest.mark.parametrize("factory", [Config.for_cluster, Config.recommended, Config.derived])
@pytest.mark.parametrize("n", [2**62, 2**64 - 1])
def test_a_point_count_that_cannot_be_held_is_refused(factory, n):
    # 3n coordinates cannot be addressed or held: refused before any size arithmetic wraps.
    with pytest.raises(MemoryError) as info:
        factory(n)
    assert str(info.value) == memory_error_text("n", n)


@pytest.mark.parametrize("factory, n, values, text", PRESETS,
                         ids=[f"{f.__name__}-{n}" for f, n, _, _ in PRESETS])
def test_presets_show_their_settings(factory, n, values, text):
    config = factory(n)
    got = tuple(getattr(config, name) for name in ATTRIBUTES)
    assert got == values
    assert [type(v) for v in got] == [int, bool, bool, bool, bool, float, bool]
    assert repr(config) == text
    assert factory(n=n).n_points == n


def test_derived_threshold_prints_as_seven_fifteenths():
    assert repr(Config.derived(5).bayes_threshold) == "0.4666666666666667"


def test_ledger_from_python():
    ledger = Ledger(0)
    assert (ledger.budget, ledger.spent, ledger.remaining) == (0, 0, 0)
    assert ledger.best == math.inf
    assert repr(ledger) == "Ledger(budget=0, spent=0, best=inf)"
    ledger = Ledger(budget=10)
    assert (ledger.budget, ledger.spent, ledger.remaining) == (10, 0, 10)
    assert repr(Ledger(2**64 - 1)) == "Ledger(budget=18446744073709551615, spent=0, best=inf)"
    assert all(type(getattr(ledger, a)) is int for a in ("budget", "spent", "remaining"))


# (id, call, exception, text, whether the text is the whole message or a part of it)
ERRORS = [
    ("config-call", lambda: Config(), TypeError, "cannot create 'builtins.Config' instances", True),
    ("config-call-n", lambda: Config(3), TypeError, "cannot create 'builtins.Config' instances", True),
    ("for-cluster-1", lambda: Config.for_cluster(1), ValueError, "n must be at least 2", True),
    ("recommended-0", lambda: Config.recommended(0), ValueError, "n must be at least 2", True),
    ("derived-1", lambda: Config.derived(n=1), ValueError, "n must be at least 2", True),
    ("negative-n", lambda: Config.recommended(-1), OverflowError, "", False),
    ("huge-n", lambda: Config.derived(2**64), OverflowError, "", False),
    ("float-n", lambda: Config.for_cluster(2.0), TypeError, "argument 'n': ", False),
    ("missing-n", lambda: Config.recommended(), TypeError, "Config.recommended() missing 1 required", False),
    ("surplus-n", lambda: Config.derived(2, 3), TypeError, "Config.derived() takes 1 positional", False),
    ("ledger-missing", lambda: Ledger(), TypeError, "missing 1 required positional argument: 'budget'",
     False),
    ("ledger-negative", lambda: Ledger(-1), OverflowError, "", False),
    ("ledger-huge", lambda: Ledger(2**64), OverflowError, "", False),
    ("ledger-str", lambda: Ledger("3"), TypeError, "argument 'budget': ", False),
    ("ledger-keyword", lambda: Ledger(units=3), TypeError, "unexpected keyword argument 'units'", False),
]


@pytest.mark.parametrize("call, exc, text, whole", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(call, exc, text, whole):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text if whole else text in str(info.value)


@pytest.mark.parametrize("obj, attribute", [(Config.derived(4), a) for a in ATTRIBUTES] +
                         [(Ledger(3), a) for a in ("budget", "spent", "remaining", "best")])
def test_attributes_are_read_only(obj, attribute):
    before = getattr(obj, attribute)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, before)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)
    assert getattr(obj, attribute) == before


def test_no_other_surface():
    assert not hasattr(Config.recommended(3), "__dict__")
    with pytest.raises(AttributeError):
        Config.recommended(3).moves = 1
    public = {n for n in dir(Config) if not n.startswith("_")}
    assert public == set(ATTRIBUTES) | {"recommended", "derived", "for_cluster"}
    assert {n for n in dir(Ledger) if not n.startswith("_")} == {"budget", "spent", "remaining", "best"}


def test_static_methods_and_docstrings():
    assert Config.__doc__ == (
        "Driver settings for the cluster-search layer.\n\n"
        "Construct with [`Config.recommended`], [`Config.derived`], or\n"
        "[`Config.for_cluster`]. The recommended stack is the measured\n"
        "default: composed surface relocations, depth-rewarded move\n"
        "allocation, and tabu on stall.")
    assert Config.recommended.__doc__ == "Measured configuration for `n` points."
    assert Config.derived.__doc__ == (
        "Recommended flags with the cost-asymmetric screen and budget-window\n"
        "temperature. Not the measured configuration.")
    assert Config.for_cluster.__doc__ == "Plain Wales-Doye protocol for `n` points (comparison baseline)."
    for name in ("recommended", "derived", "for_cluster"):
        assert str(inspect.signature(getattr(Config, name))) == "(n)"
        assert isinstance(inspect.getattr_static(Config, name), staticmethod)
        assert getattr(Config.recommended(2), name)(3).n_points == 3  # callable on an instance
    assert Ledger.__doc__ == "Work ledger: every objective or gradient evaluation is one charged unit."
    assert str(inspect.signature(Ledger)) == "(budget)"
    docs = {
        "n_points": "Points in a state; the state length is `3 * n_points`.",
        "burst_moves": "Composed surface-relocation burst arm.",
        "allocate_moves": "Discounted Thompson allocation over move arms.",
        "depth_reward": "Reward move arms by the depth they reach.",
        "tabu_on_stall": "Quarantine the stalled funnel.",
        "bayes_threshold": "Cost-asymmetric Bayes-screen threshold, if that screen is on.",
        "budget_window": "Budget-window temperature rather than fixed \\(T=0.8\\).",
    }
    assert {name: getattr(Config, name).__doc__ for name in docs} == docs
    assert Ledger.budget.__doc__ == "Charged evaluations the ledger was created with."
    assert Ledger.spent.__doc__ == "Charged evaluations spent."
    assert Ledger.remaining.__doc__ == "Charged evaluations remaining."
    assert Ledger.best.__doc__ == "Lowest objective value seen, or `+inf` if none."


def test_objects_are_independent():
    a, b = Config.recommended(3), Config.recommended(3)
    assert a is not b and repr(a) == repr(b)
    assert Config.derived(3).n_points == 3 and a.n_points == 3
