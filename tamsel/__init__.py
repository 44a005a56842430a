"""Box-constrained global optimisation of black-box Python objectives."""
from tamsel import _core
from tamsel._core import *  # noqa: F401,F403

__version__ = _core.__version__
__all__ = list(_core.__all__)
