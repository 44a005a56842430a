"""Writes tamsel/_core.pyi, the type stubs of the compiled module, from the installed module itself.

Names, parameters, their order, kinds and defaults come from each function's and class's text
signature (`inspect.signature`), docstrings from the objects, properties from the classes' getset
descriptors; only the types come from the tables below. So a parameter added, removed or renamed in
the module shows up in the stubs at the next run, and tests/test_stubs.py fails until the stubs are
regenerated. A new parameter whose name the tables do not know takes the type of its default
(bool, int, float or str); a new function, class, property or a parameter without such a default
stops the script with the name to add. The result dicts are TypedDicts written out in HEADER;
the test calls every function and checks their keys and value types against what it returns.
The script also rewrites the literal `__all__` of tamsel/__init__.py (the module's names and
PanicException), which static tools read to resolve `from tamsel import *`.

    python3 scripts/generate_stubs.py           # rewrite tamsel/_core.pyi and tamsel's __all__
    python3 scripts/generate_stubs.py --check   # exit 1 when either is out of date

Run it against an installed package built from the same sources (`pip install .` first).
"""
import argparse
import inspect
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STUB_PATH = ROOT / "tamsel" / "_core.pyi"
INIT_PATH = ROOT / "tamsel" / "__init__.py"

ARRAY = "NDArray[np.float64]"

# Parameter name -> type, wherever the name appears. A parameter whose default is None gets
# "| None" added.
PARAM_TYPES = {
    # callables and handles
    "obj_fn": "_Objective",
    "fn_": "_Objective",
    "grad_fn": "_Gradient",
    "objective": "PyObjective",
    "bounds": "Bounds",
    "preset": "Boltzmann | Fast | Gsa",
    # arrays
    "low": ARRAY,
    "high": ARRAY,
    "x0": ARRAY,
    "center": ARRAY,
    "x": ARRAY,
    # counts and budgets
    "budget": "int",
    "max_evals": "int",
    "max_fevals": "int",
    "max_fevals_per_start": "int",
    "n": "int",
    "n_points": "int",
    "n_starts": "int",
    "n_epochs": "int",
    "steps_per_epoch": "int",
    "l_steps": "int",
    "top_k": "int",
    "n_replicates": "int",
    "population_size": "int",
    "n_chains": "int",
    "n_levels": "int",
    "points_per_level": "int",
    "degree": "int",
    "grid_m": "int",
    "n_pilot": "int",
    "target_n": "int",
    "steps_per_control": "int",
    "trials": "int",
    "skip": "int",
    "preconditioner_probes": "int",
    "seed": "int",
    # reals
    "t_init": "float",
    "sigma": "float",
    "gamma": "float",
    "q_v": "float",
    "q_a": "float",
    "slack": "float",
    "merge_radius": "float",
    "w0": "float",
    "epsilon": "float",
    "q": "float",
    "step0": "float",
    "grad_tol": "float",
    "weight_min": "float",
    "weight_span": "float",
    "crossover_rate": "float",
    "radius_fraction": "float",
    "local_frac": "float",
    "omega0": "float",
    "dt": "float",
    "barrier_hat": "float",
    "noise_sigma": "float",
    "delta": "float",
    "temp": "float",
    "c_star": "float",
    # switches and choices
    "recommended": "bool",
    "derived": "bool",
    "ras": "bool",
    "use_gradient": "bool",
    "policy": 'Literal["auto", "legacy"]',
}

# Function -> return type.
RETURNS = {
    "cluster_search": "_ClusterSearchResult",
    "low_discrepancy_points": "list[list[float]]",
    "osa_acceptance_rate": "tuple[float, float]",
    "pilot_draws_qmc": "list[tuple[float, float, float]]",
    "run": "History",
    "run_qmc": "History",
    "run_hmc": "History",
    "polish": "_PolishResult",
    "qmc_polish": "_MultistartResult",
    "qmc_polish_objective": "_MultistartResult",
    "shifted_qmc_polish": "_MultistartResult",
    "qmc_best1bin_scout": "_MultistartResult",
    "qmc_best1bin_scout_objective": "_MultistartResult",
    "qmc_gsa_global_search": "_MultistartResult",
    "qmc_gsa_global_search_objective": "_MultistartResult",
    "qmc_trust_region_poll": "_MultistartResult",
    "qmc_trust_region_poll_objective": "_MultistartResult",
    "additive_independence": "_AdditiveResult",
    "estimate_gle_omega0": "float",
    "gle_langevin": "_GleLangevinResult",
    "gle_langevin_objective": "_GleLangevinResult",
    "gle_langevin_preconditioned": "_GleLangevinResult",
    "gle_langevin_preconditioned_objective": "_GleLangevinResult",
    "dmc_population_optimize": "_PopulationResult",
    "gpmd_optimize": "_GpmdResult",
    "amsa_optimize": "_AmsaResult",
    "bfwt_optimize": "_BfwtResult",
    "global_optimize": "_PortfolioResult",
    "global_optimize_objective": "_PortfolioResult",
}

# (class, method) -> return type, and (class, method, parameter) -> type where the parameter's
# name alone does not say it.
METHOD_RETURNS = {
    ("BasinBias", "deposit"): "None",
    ("BasinBias", "potential"): "float",
    ("Bounds", "contains"): "bool",
    ("Bounds", "clip"): ARRAY,
    ("PyObjective", "eval"): "float",
    ("PyObjective", "grad"): ARRAY,
    ("Config", "recommended"): "Config",
    ("Config", "derived"): "Config",
    ("Config", "for_cluster"): "Config",
}
METHOD_PARAM_TYPES = {}

# (class, property) -> type. Properties in WRITABLE can be assigned; the rest are read-only.
PROPERTIES = {
    ("BasinBias", "n_basins"): "int",
    ("BasinBias", "deepest"): "float",
    ("BasinBias", "missing_mass"): "float",
    ("Boltzmann", "t_init"): "float",
    ("Boltzmann", "sigma"): "float",
    ("Fast", "t_init"): "float",
    ("Fast", "gamma"): "float",
    ("Gsa", "t_init"): "float",
    ("Gsa", "q_v"): "float",
    ("Gsa", "q_a"): "float",
    ("EpochLine", "epoch"): "int",
    ("EpochLine", "temp"): "float",
    ("EpochLine", "accepted"): "int",
    ("EpochLine", "rejected"): "int",
    ("EpochLine", "best_val"): "float",
    ("History", "epochs"): "list[EpochLine]",
    ("History", "best_pos"): "list[float]",
    ("History", "best_val"): "float",
    ("History", "total_accepted"): "int",
    ("History", "total_rejected"): "int",
    ("Config", "n_points"): "int",
    ("Config", "burst_moves"): "bool",
    ("Config", "allocate_moves"): "bool",
    ("Config", "depth_reward"): "bool",
    ("Config", "tabu_on_stall"): "bool",
    ("Config", "bayes_threshold"): "float",
    ("Config", "budget_window"): "bool",
    ("Ledger", "budget"): "int",
    ("Ledger", "spent"): "int",
    ("Ledger", "remaining"): "int",
    ("Ledger", "best"): "float",
    ("Bounds", "dims"): "int",
    ("Bounds", "slack"): "float",
    ("PyObjective", "dim"): "int",
    ("PyObjective", "bounds"): "Bounds",
}
WRITABLE = {
    ("Boltzmann", "t_init"), ("Boltzmann", "sigma"),
    ("Fast", "t_init"), ("Fast", "gamma"),
    ("Gsa", "t_init"), ("Gsa", "q_v"), ("Gsa", "q_a"),
}

HEADER = '''\
# Type stubs of tamsel._core, generated by scripts/generate_stubs.py from the installed module.
# Do not edit by hand: change the module or the script's tables and run the script again.
from typing import Callable, Literal, SupportsFloat, TypedDict, final

import numpy as np
from numpy.typing import NDArray

# An objective takes a point (a new one-dimensional float64 array) and returns its value. An
# object that also has an `eval_batch(rows)` method returning one value per row of a
# two-dimensional float64 array is evaluated in batches by the functions that support it.
_Objective = Callable[[NDArray[np.float64]], SupportsFloat]
# A gradient takes a point and returns a one-dimensional float64 array of the point's length.
_Gradient = Callable[[NDArray[np.float64]], NDArray[np.float64]]

class _PolishResult(TypedDict):
    best_pos: NDArray[np.float64]  # best point the polish accepted; the clipped start if none
    best_val: float  # its value
    n_evals: int  # objective calls, the start included
    n_grads: int  # gradient calls
    projected_grad_norm: float  # norm of the projected gradient at the end; inf if unusable
    projected_stationary: bool  # that norm fell to grad_tol

class _MultistartResult(TypedDict):
    best_pos: NDArray[np.float64]  # best point over every start
    best_val: float  # its value
    n_evals: int  # objective calls
    n_grads: int  # gradient calls
    n_starts: int  # starting points evaluated
    n_polished: int  # starts polished
    polished_values: list[float]  # per polished start, its final value
    polished_projected_grad_norms: list[float]  # per polished start, its projected-gradient norm
    polished_stationary: list[bool]  # per polished start, whether it ended stationary

class _AdditiveResult(TypedDict):
    best_pos: NDArray[np.float64]
    best_val: float
    n_evals: int  # objective calls

class _GleLangevinResult(TypedDict):
    best_pos: NDArray[np.float64]
    best_val: float
    n_evals: int  # objective calls plus preconditioner probe gradients; other gradients uncounted
    omega0: float  # characteristic frequency used (given or estimated)
    dt: float  # time step used
    preconditioner_diag: NDArray[np.float64]  # diagonal preconditioner (ones without one)
    n_preconditioner_grads: int  # gradients spent on the preconditioner probes

class _PopulationResult(TypedDict):
    best_val: float
    best_pos: NDArray[np.float64]
    n_evals: int
    n_grads: int
    final_population: int  # walkers alive at the end
    controls: int  # population-control steps made

class _GpmdResult(TypedDict):
    best_val: float
    best_pos: NDArray[np.float64]
    n_evals: int
    n_grads: int
    n_accept: int  # proposals accepted
    n_propose: int  # proposals made

class _AmsaResult(TypedDict):
    best_val: float
    best_pos: NDArray[np.float64]
    n_evals: int
    n_grads: int
    n_reseeds: int  # restarts after stagnation

class _BfwtResult(TypedDict):
    best_val: float
    best_pos: NDArray[np.float64]
    n_evals: int
    n_grads: int
    n_accept: int  # proposals accepted
    last_mode: str  # temperature law in force at the end

class _PortfolioResult(TypedDict):
    best_pos: NDArray[np.float64]
    best_val: float
    n_evals: int  # objective calls
    n_grads: int  # gradient calls
    arm_pulls: dict[str, int]  # per building block, budget slices it was given
    arm_successes: dict[str, int]  # per building block, slices that improved the best

class _ClusterSearchResult(TypedDict):
    best: NDArray[np.float64]  # lowest-energy state found, 3n coordinates (point i at 3i..3i+2)
    best_energy: float  # its energy
    hops: int  # basin-hopping steps made

class PanicException(BaseException):
    """{panic_doc}"""

__version__: str
'''


_TPFLAGS_BASETYPE = 1 << 10  # CPython's flag of a type that may be subclassed


class StubError(Exception):
    pass


def quote_doc(text, indent):
    """A docstring as a triple-quoted literal, indented to sit in the body at `indent`."""
    text = inspect.cleandoc(text or "")
    if not text:
        return None
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.splitlines()
    pad = " " * indent
    body = "\n".join((pad + line) if line else "" for line in lines[1:])
    if body:
        return f'{pad}"""{lines[0]}\n{body}\n{pad}"""'
    return f'{pad}"""{lines[0]}"""'


def param_type(name, param, owner):
    key = (owner, name) if owner else None
    if key in METHOD_PARAM_TYPES:
        t = METHOD_PARAM_TYPES[key]
    elif name in PARAM_TYPES:
        t = PARAM_TYPES[name]
    elif param.default is not inspect.Parameter.empty and type(param.default) in (bool, int, float, str):
        t = type(param.default).__name__
    else:
        where = f"{owner}." if owner else ""
        raise StubError(f"no type for parameter {name!r} of {where}...: add it to PARAM_TYPES")
    if param.default is None:
        t = f"{t} | None"
    return t


def render_params(sig, owner=None, self_name=None):
    """The parameter list of a stub from a signature, keeping names, kinds and defaults. With
    `self_name`, the method's own first parameter is written untyped under that name (and added
    when the signature leaves it out, as a class's does)."""
    params = list(sig.parameters.values())
    if self_name and (not params or params[0].name != "self"):
        params.insert(0, inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD))
    last_positional_only = max(
        (i for i, p in enumerate(params) if p.kind == inspect.Parameter.POSITIONAL_ONLY), default=-1)
    out = []
    star_done = False
    for i, p in enumerate(params):
        if p.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            raise StubError(f"variadic parameter {p.name!r} is not supported")
        if p.kind == inspect.Parameter.KEYWORD_ONLY and not star_done:
            out.append("*")
            star_done = True
        if self_name and i == 0:
            text = self_name
        else:
            text = f"{p.name}: {param_type(p.name, p, owner)}"
            if p.default is not inspect.Parameter.empty:
                text += f" = {p.default!r}"
        out.append(text)
        if i == last_positional_only:
            out.append("/")
    return ", ".join(out)


def text_signature(obj):
    """The object's signature from its text signature, or None when it has none."""
    if getattr(obj, "__text_signature__", None) is None:
        return None
    return inspect.signature(obj)


def render_function(name, fn):
    if name not in RETURNS:
        raise StubError(f"no return type for function {name!r}: add it to RETURNS")
    sig = text_signature(fn)
    if sig is None:
        raise StubError(f"function {name!r} has no text signature")
    lines = [f"def {name}({render_params(sig)}) -> {RETURNS[name]}:"]
    doc = quote_doc(fn.__doc__, 4)
    lines.append(doc if doc else "    ...")
    return "\n".join(lines)


def class_members(cls):
    """(methods, static methods, properties) in definition order, dunder names left out."""
    methods, statics, props = [], [], []
    for key, value in vars(cls).items():
        if key.startswith("__"):
            continue
        if isinstance(value, staticmethod):
            statics.append((key, getattr(cls, key)))
        elif inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value):
            props.append((key, value))
        elif inspect.ismethoddescriptor(value) or callable(value):
            methods.append((key, value))
    return methods, statics, props


def render_class(name, cls):
    instantiable = getattr(cls, "__text_signature__", None) is not None
    subclassable = bool(cls.__flags__ & _TPFLAGS_BASETYPE)
    lines = ([] if subclassable else ["@final"]) + [f"class {name}:"]
    doc = quote_doc(cls.__doc__, 4)
    if doc:
        lines.append(doc)
    if instantiable:
        # The native types take their arguments in __new__ (their __init__ is object's).
        params = render_params(inspect.signature(cls), name, "cls")
        lines.append(f"    def __new__({params}) -> {name}: ...")
    methods, statics, props = class_members(cls)
    for key, prop in props:
        if (name, key) not in PROPERTIES:
            raise StubError(f"no type for property {name}.{key}: add it to PROPERTIES")
        t = PROPERTIES[(name, key)]
        pdoc = quote_doc(prop.__doc__, 8)
        if (name, key) in WRITABLE:
            lines.append(f"    @property\n    def {key}(self) -> {t}:")
            lines.append(pdoc if pdoc else "        ...")
            lines.append(f"    @{key}.setter\n    def {key}(self, value: {t}) -> None: ...")
        else:
            lines.append(f"    @property\n    def {key}(self) -> {t}:")
            lines.append(pdoc if pdoc else "        ...")
    for key, fn in statics:
        sig = text_signature(fn)
        if sig is None or (name, key) not in METHOD_RETURNS:
            raise StubError(f"static method {name}.{key} needs a text signature and a return type")
        returns = METHOD_RETURNS[(name, key)]
        lines.append(f"    @staticmethod\n    def {key}({render_params(sig, name)}) -> {returns}:")
        mdoc = quote_doc(fn.__doc__, 8)
        lines.append(mdoc if mdoc else "        ...")
    for key, fn in methods:
        sig = text_signature(fn)
        if sig is None or (name, key) not in METHOD_RETURNS:
            raise StubError(f"method {name}.{key} needs a text signature and a return type")
        params = render_params(sig, name, "self")
        lines.append(f"    def {key}({params}) -> {METHOD_RETURNS[(name, key)]}:")
        mdoc = quote_doc(fn.__doc__, 8)
        lines.append(mdoc if mdoc else "        ...")
    return "\n".join(lines)


def render(core=None):
    """The text of tamsel/_core.pyi for the given (by default the installed) module."""
    if core is None:
        from tamsel import _core as core
    panic_doc = inspect.cleandoc(core.PanicException.__doc__ or "").replace("\\", "\\\\")
    parts = [HEADER.replace("{panic_doc}", panic_doc.replace("\n", "\n    "))]
    names = [n for n in core.__all__ if n != "__version__"]
    for name in names:
        obj = getattr(core, name)
        parts.append(render_class(name, obj) if isinstance(obj, type) else render_function(name, obj))
    parts.append(all_list(core.__all__))
    return "\n\n".join(parts) + "\n"


def all_list(names):
    items = "".join(f"    {n!r},\n" for n in names)
    return f"__all__ = [\n{items}]"


def render_init(text, core=None):
    """`text`, the source of tamsel/__init__.py, with its `__all__` list rewritten to the module's
    names and PanicException."""
    if core is None:
        from tamsel import _core as core
    names = all_list([*core.__all__, "PanicException"])
    new, count = re.subn(r"^__all__ = \[$.*?^\]$", lambda _: names, text,
                         flags=re.DOTALL | re.MULTILINE)
    if count != 1:
        raise StubError("tamsel/__init__.py needs one literal `__all__ = [` ... `]` block")
    return new


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true", help="only compare with the committed stubs")
    args = ap.parse_args()
    try:
        texts = {STUB_PATH: render(), INIT_PATH: render_init(INIT_PATH.read_text())}
    except StubError as exc:
        sys.exit(f"generate_stubs: {exc}")
    for path, text in texts.items():
        current = path.read_text() if path.exists() else ""
        if current == text:
            print(f"{path.relative_to(ROOT)} is up to date")
        elif args.check:
            sys.exit(f"{path.relative_to(ROOT)} is out of date: run scripts/generate_stubs.py")
        else:
            path.write_text(text)
            print(f"wrote {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
