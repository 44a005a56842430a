"""Box-constrained global optimisation of black-box Python objectives.

Every class and function of the compiled core `tamsel._core` is re-exported here, together with
`PanicException`, the exception a failed internal check raises. It derives from BaseException,
so `except Exception` does not catch it; catch it by name.
"""
try:
    from tamsel import _core
except ImportError:
    # Python started in the source tree finds the sources' tamsel/ first, which holds no compiled
    # module; without this the interpreter reports it as a circular import.
    import importlib.util

    if importlib.util.find_spec("tamsel._core") is not None:
        raise
    raise ImportError(
        f"tamsel's compiled module _core is not in {__path__[0]}, the tamsel folder Python "
        "found first (a clone's source folder, when Python starts in the clone). Start Python "
        "from another folder, or use the editable install that CONTRIBUTING.md describes.",
        name="tamsel._core", path=__path__[0]) from None
from tamsel._core import *  # noqa: F401,F403
from tamsel._core import PanicException

__version__ = _core.__version__
# Written out so that static tools can read it; scripts/generate_stubs.py keeps it equal to the
# compiled module's names and PanicException.
__all__ = [
    '__version__',
    'BasinBias',
    'Boltzmann',
    'Fast',
    'Gsa',
    'EpochLine',
    'History',
    'Config',
    'Ledger',
    'Bounds',
    'PyObjective',
    'cluster_search',
    'low_discrepancy_points',
    'osa_acceptance_rate',
    'pilot_draws_qmc',
    'run',
    'run_hmc',
    'polish',
    'qmc_polish',
    'qmc_polish_objective',
    'qmc_best1bin_scout',
    'qmc_best1bin_scout_objective',
    'qmc_gsa_global_search',
    'qmc_gsa_global_search_objective',
    'qmc_trust_region_poll',
    'qmc_trust_region_poll_objective',
    'shifted_qmc_polish',
    'additive_independence',
    'estimate_gle_omega0',
    'gle_langevin',
    'gle_langevin_objective',
    'gle_langevin_preconditioned',
    'gle_langevin_preconditioned_objective',
    'run_qmc',
    'dmc_population_optimize',
    'gpmd_optimize',
    'amsa_optimize',
    'bfwt_optimize',
    'global_optimize',
    'global_optimize_objective',
    'PanicException',
]
