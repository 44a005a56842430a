"""Box-constrained global optimisation of black-box Python objectives.

Every class and function of the compiled core `tamsel._core` is re-exported here, together with
`PanicException`, the exception a failed internal check raises. It derives from BaseException,
so `except Exception` does not catch it; catch it by name.
"""
from tamsel import _core
from tamsel._core import *  # noqa: F401,F403
from tamsel._core import PanicException

__version__ = _core.__version__
__all__ = [*_core.__all__, "PanicException"]
