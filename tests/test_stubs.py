"""The type stubs: generated from the module (so they cannot drift), installed with the package,
true to every signature and result, and good enough for mypy to check a user's script."""
import ast
import importlib.util
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import tamsel
from conftest import lennard_jones
from tamsel import _core

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "tamsel" / "_core.pyi"
INIT = ROOT / "tamsel" / "__init__.py"


def load_generator():
    path = ROOT / "scripts" / "generate_stubs.py"
    spec = importlib.util.spec_from_file_location("generate_stubs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse(STUB.read_text())


def top_level(tree):
    return {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}


def has_mypy():
    return importlib.util.find_spec("mypy") is not None


def mypy_env():
    """The environment for mypy: an editable install imports tamsel from the source tree, which
    mypy finds only on MYPYPATH (which must never name site-packages)."""
    env = dict(os.environ)
    root = Path(tamsel.__file__).resolve().parents[1]
    if not {"site-packages", "dist-packages"} & set(root.parts):
        env["MYPYPATH"] = str(root)
    return env


# --- the file ---------------------------------------------------------------------------------

def test_committed_stubs_are_what_the_generator_writes_for_this_module():
    generator = load_generator()
    assert generator.render(_core) == STUB.read_text(), (
        "tamsel/_core.pyi is out of date: run scripts/generate_stubs.py")
    assert generator.render_init(INIT.read_text(), _core) == INIT.read_text(), (
        "the __all__ of tamsel/__init__.py is out of date: run scripts/generate_stubs.py")


def test_star_import_gives_every_name_of_the_module_and_the_panic_exception():
    names = {}
    exec("from tamsel import *", names)
    assert set(names) - {"__builtins__"} == set(_core.__all__) | {"PanicException"}
    assert all(names[n] is getattr(_core, n) for n in _core.__all__)


def test_the_installed_package_carries_the_stubs_and_the_typed_marker():
    installed = Path(tamsel.__file__).parent
    assert (installed / "py.typed").is_file()
    assert (installed / "_core.pyi").read_text() == STUB.read_text()


# --- signatures against the module ------------------------------------------------------------

KINDS = {"posonly": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "kwonly": inspect.Parameter.KEYWORD_ONLY}


def stub_params(fn: ast.FunctionDef, drop_first=False):
    """(name, kind, default) of a stub function's parameters, defaults as values."""
    a = fn.args
    out = []
    positional = [("posonly", p) for p in a.posonlyargs] + [("args", p) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    def value(d):
        return inspect.Parameter.empty if d is None else ast.literal_eval(d)

    for (kind, p), d in zip(positional, defaults):
        out.append((p.arg, KINDS[kind], value(d)))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, KINDS["kwonly"], value(d)))
    assert a.vararg is None and a.kwarg is None
    return out[1:] if drop_first else out


def runtime_params(sig, drop_first=False):
    out = [(p.name, p.kind, p.default) for p in sig.parameters.values()]
    return out[1:] if drop_first else out


def same_params(stub, runtime):
    assert [(n, k) for n, k, _ in stub] == [(n, k) for n, k, _ in runtime]
    for (name, _, a), (_, _, b) in zip(stub, runtime):
        assert type(a) is type(b) and a == b, f"default of {name}: stub {a!r}, module {b!r}"


def test_stubs_list_exactly_the_registered_names(stub_tree):
    assigned = [n for n in stub_tree.body if isinstance(n, ast.Assign)
                and any(isinstance(t, ast.Name) and t.id == "__all__" for t in n.targets)]
    assert len(assigned) == 1
    assert ast.literal_eval(assigned[0].value) == _core.__all__
    names = top_level(stub_tree)
    public = {n for n in names if not n.startswith("_")}
    assert public == set(_core.__all__[1:]) | {"PanicException"}


FUNCTIONS = [n for n in _core.__all__[1:] if not isinstance(getattr(_core, n), type)]
CLASSES = [n for n in _core.__all__[1:] if isinstance(getattr(_core, n), type)]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_parameters_match_the_module(name, stub_tree):
    fn = top_level(stub_tree)[name]
    same_params(stub_params(fn), runtime_params(inspect.signature(getattr(_core, name))))


@pytest.mark.parametrize("name", CLASSES)
def test_class_constructor_methods_and_properties_match_the_module(name, stub_tree):
    cls = getattr(_core, name)
    node = top_level(stub_tree)[name]
    members = {}
    for n in node.body:  # a property's setter comes after its getter, under the same name
        if isinstance(n, ast.FunctionDef):
            members.setdefault(n.name, n)
    if getattr(cls, "__text_signature__", None) is None:
        assert "__new__" not in members
    else:
        same_params(stub_params(members.pop("__new__"), drop_first=True),
                    runtime_params(inspect.signature(cls)))
    runtime_props, runtime_methods = set(), {}
    for key, value in vars(cls).items():
        if key.startswith("__"):
            continue
        if inspect.isgetsetdescriptor(value):
            runtime_props.add(key)
        else:
            runtime_methods[key] = getattr(cls, key)
    stub_props = {k for k, f in members.items()
                  if any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)}
    assert stub_props == runtime_props
    assert set(members) - stub_props == set(runtime_methods)
    for key, fn in runtime_methods.items():
        static = isinstance(vars(cls)[key], staticmethod)
        same_params(stub_params(members[key], drop_first=not static),
                    runtime_params(inspect.signature(fn), drop_first=not static))


def test_only_the_preset_fields_are_writable(stub_tree):
    samples = {"Boltzmann": _core.Boltzmann(), "Fast": _core.Fast(), "Gsa": _core.Gsa(),
               "Bounds": _core.Bounds(np.zeros(1), np.ones(1)), "Ledger": _core.Ledger(3),
               "Config": _core.Config.recommended(4), "BasinBias": _core.BasinBias(2)}
    for name, obj in samples.items():
        node = top_level(stub_tree)[name]
        setters = {f.name for f in node.body if isinstance(f, ast.FunctionDef) and any(
            isinstance(d, ast.Attribute) and d.attr == "setter" for d in f.decorator_list)}
        for key, value in vars(type(obj)).items():
            if inspect.isgetsetdescriptor(value):
                try:
                    setattr(obj, key, getattr(obj, key))
                    writable = True
                except AttributeError:
                    writable = False
                assert writable == (key in setters), f"{name}.{key}"


# --- results against the module ---------------------------------------------------------------

LOW, HIGH = np.full(2, -1.0), np.full(2, 1.0)
X0 = np.full(2, 0.25)


def sphere(x):
    return float(x @ x)


def sphere_grad(x):
    return 2.0 * x


def handle():
    return _core.PyObjective(sphere, _core.Bounds(LOW, HIGH), sphere_grad)


def lj4():
    return lennard_jones(4)


# One small call per function; every result must have exactly the stub's keys and value types.
CALLS = {
    "polish": lambda: _core.polish(sphere, sphere_grad, LOW, HIGH, X0, max_fevals=20),
    "qmc_polish": lambda: _core.qmc_polish(sphere, sphere_grad, LOW, HIGH, 4, 10),
    "qmc_polish_objective": lambda: _core.qmc_polish_objective(handle(), 4, 10),
    "shifted_qmc_polish": lambda: _core.shifted_qmc_polish(sphere, sphere_grad, LOW, HIGH, 4, 10),
    "qmc_best1bin_scout": lambda: _core.qmc_best1bin_scout(sphere, LOW, HIGH, 40, population_size=5),
    "qmc_best1bin_scout_objective": lambda: _core.qmc_best1bin_scout_objective(handle(), 40,
                                                                               population_size=5),
    "qmc_gsa_global_search": lambda: _core.qmc_gsa_global_search(sphere, LOW, HIGH, 40, n_chains=4),
    "qmc_gsa_global_search_objective": lambda: _core.qmc_gsa_global_search_objective(handle(), 40,
                                                                                     n_chains=4),
    "qmc_trust_region_poll": lambda: _core.qmc_trust_region_poll(sphere, LOW, HIGH, X0, 20),
    "qmc_trust_region_poll_objective": lambda: _core.qmc_trust_region_poll_objective(handle(), X0, 20),
    "additive_independence": lambda: _core.additive_independence(sphere, LOW, HIGH, 60, n_pilot=20),
    "gle_langevin": lambda: _core.gle_langevin(sphere, sphere_grad, LOW, HIGH, 30),
    "gle_langevin_objective": lambda: _core.gle_langevin_objective(handle(), 30),
    "gle_langevin_preconditioned": lambda: _core.gle_langevin_preconditioned(sphere, sphere_grad, LOW,
                                                                             HIGH, 30),
    "gle_langevin_preconditioned_objective": lambda: _core.gle_langevin_preconditioned_objective(
        handle(), 30),
    "dmc_population_optimize": lambda: _core.dmc_population_optimize(sphere, LOW, HIGH, 60),
    "gpmd_optimize": lambda: _core.gpmd_optimize(sphere, LOW, HIGH, 40),
    "amsa_optimize": lambda: _core.amsa_optimize(sphere, LOW, HIGH, 40),
    "bfwt_optimize": lambda: _core.bfwt_optimize(sphere, LOW, HIGH, 40),
    "global_optimize": lambda: _core.global_optimize(sphere, LOW, HIGH, 100, grad_fn=sphere_grad),
    "global_optimize_objective": lambda: _core.global_optimize_objective(handle(), 100),
    "cluster_search": lambda: _core.cluster_search(*lj4(), 4, 60, seed=1),
}


def conforms(value, annotation):
    if annotation == "NDArray[np.float64]":
        return isinstance(value, np.ndarray) and value.dtype == np.float64 and value.ndim == 1
    if annotation in ("int", "float", "str", "bool"):
        return type(value) is {"int": int, "float": float, "str": str, "bool": bool}[annotation]
    if annotation.startswith("list["):
        return isinstance(value, list) and all(conforms(v, annotation[5:-1]) for v in value)
    if annotation == "dict[str, int]":
        return isinstance(value, dict) and all(type(k) is str and type(v) is int for k, v in value.items())
    raise AssertionError(f"no check for {annotation}")


def test_every_dict_returning_function_has_a_call_here(stub_tree):
    typed = {name for name, node in top_level(stub_tree).items() if isinstance(node, ast.FunctionDef)
             and ast.unparse(node.returns).startswith("_")}
    assert typed == set(CALLS)


@pytest.mark.parametrize("name", list(CALLS))
def test_result_has_exactly_the_stub_keys_and_types(name, stub_tree):
    nodes = top_level(stub_tree)
    typed_dict = nodes[ast.unparse(nodes[name].returns)]
    fields = {f.target.id: ast.unparse(f.annotation)
              for f in typed_dict.body if isinstance(f, ast.AnnAssign)}
    result = CALLS[name]()
    assert set(result) == set(fields)
    for key, annotation in fields.items():
        assert conforms(result[key], annotation), f"{name}[{key!r}] = {result[key]!r} is no {annotation}"


def test_other_results_have_the_stub_types():
    history = _core.run(sphere, LOW, HIGH, _core.Fast(), n_epochs=2, steps_per_epoch=3)
    assert conforms(history.best_pos, "list[float]")
    assert all(type(e) is _core.EpochLine for e in history.epochs)
    assert conforms(_core.low_discrepancy_points(LOW, HIGH, 3)[0], "list[float]")
    rate = _core.osa_acceptance_rate(0.1, 1.0, 0.5, trials=50)
    assert type(rate) is tuple and len(rate) == 2 and all(type(v) is float for v in rate)
    draws = _core.pilot_draws_qmc(2)
    assert all(type(d) is tuple and len(d) == 3 and all(type(v) is float for v in d) for d in draws)
    assert type(_core.estimate_gle_omega0(sphere, sphere_grad, LOW, HIGH)) is float
    assert conforms(_core.Bounds(LOW, HIGH).clip(np.full(2, 3.0)), "NDArray[np.float64]")
    assert conforms(handle().grad(X0), "NDArray[np.float64]")


# --- mypy ---------------------------------------------------------------------------------------

GOOD_SCRIPT = '''
import numpy as np
import tamsel
from numpy.typing import NDArray


def f(x: NDArray[np.float64]) -> float:
    return float(np.sum(x * x))


def g(x: NDArray[np.float64]) -> NDArray[np.float64]:
    return 2.0 * x


low, high = np.full(3, -1.0), np.full(3, 1.0)
r = tamsel.global_optimize(f, low, high, 200, seed=1, grad_fn=g, policy="legacy")
best: float = r["best_val"]
point: NDArray[np.float64] = r["best_pos"]
pulls: dict[str, int] = r["arm_pulls"]
p = tamsel.polish(f, g, low, high, np.zeros(3), max_fevals=50)
stationary: bool = p["projected_stationary"]
h = tamsel.run_qmc(f, low, high, tamsel.Gsa(q_v=2.5), n_starts=2, n_epochs=3)
values: list[float] = h.best_pos
temps = [line.temp for line in h.epochs]
c = tamsel.cluster_search(f, g, 4, 100, ras=False)
energy: float = c["best_energy"]
cfg = tamsel.Config.recommended(13)
width: bool = cfg.burst_moves
try:
    tamsel.Bounds(low, high[:2])
except tamsel.PanicException as exc:
    text: str = str(exc)
'''

# The names a star import brings in must be known to mypy, not left undefined.
STAR_SCRIPT = '''
import numpy as np
from numpy.typing import NDArray
from tamsel import *


def f(x: NDArray[np.float64]) -> float:
    return float(x @ x)


low, high = np.full(2, -1.0), np.full(2, 1.0)
best: float = global_optimize(f, low, high, 100)["best_val"]
rows: list[list[float]] = low_discrepancy_points(low, high, 4)
box = Bounds(low, high)
inside: bool = box.contains(np.zeros(2))
history: History = run(f, low, high, Fast(), n_epochs=2)
version: str = __version__
try:
    Bounds(low, high[:1])
except PanicException as exc:
    text: str = str(exc)
'''

# Each line of BAD_SCRIPT past the imports must draw exactly one mypy error.
BAD_SCRIPT = '''
import numpy as np
import tamsel

low, high = np.full(2, -1.0), np.full(2, 1.0)
tamsel.global_optimize(lambda x: 0.0, [-1.0, -1.0], high, 100)
tamsel.global_optimize(lambda x: 0.0, low, high, 100, policy="fast")
tamsel.global_optimize(lambda x: 0.0, low, high, 100)["best_value"]
tamsel.run(lambda x: 0.0, low, high, tamsel.Gsa()).best_pos.shape
tamsel.polish(lambda x: 0.0, None, low, high, low)
'''


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy's errors on the scripts above, one run for all: {file name: error lines}."""
    if not has_mypy():
        pytest.skip("mypy is not installed")
    where = tmp_path_factory.mktemp("mypy")
    scripts = {"good.py": GOOD_SCRIPT, "star.py": STAR_SCRIPT, "bad.py": BAD_SCRIPT}
    for name, text in scripts.items():
        (where / name).write_text(textwrap.dedent(text))
    # From a directory of its own, so the installed package (with its stubs) is what mypy reads.
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict",
                          "--allow-untyped-calls", "--no-error-summary", *scripts],
                         cwd=where, capture_output=True, text=True, env=mypy_env())
    assert out.returncode in (0, 1), out.stdout + out.stderr
    errors = {name: [] for name in scripts}
    for line in out.stdout.splitlines():
        if ": error:" in line:
            errors[line.split(":")[0]].append(line)
    return errors


@pytest.mark.parametrize("script", ["good.py", "star.py"])
def test_mypy_accepts_a_user_script(script, mypy_report):
    assert mypy_report[script] == []


def test_mypy_flags_misuse(mypy_report):
    lines = textwrap.dedent(BAD_SCRIPT).splitlines()
    expected = {i + 1 for i, line in enumerate(lines) if line.startswith("tamsel.")}
    flagged = {int(line.split(":")[1]) for line in mypy_report["bad.py"]}
    assert flagged == expected, "\n".join(mypy_report["bad.py"])


@pytest.mark.skipif(not has_mypy(), reason="mypy is not installed")
def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tamsel"], cwd=tmp_path,
                         capture_output=True, text=True, env=mypy_env())
    assert out.returncode == 0, out.stdout + out.stderr
