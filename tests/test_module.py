from importlib import metadata

import tamsel
from tamsel import _core


def test_version_is_first_export():
    assert _core.__version__ == "0.9.0"
    assert tamsel.__version__ == "0.9.0"
    assert _core.__all__[0] == "__version__"


def test_package_metadata_carries_the_module_version():
    assert metadata.version("tamsel") == _core.__version__
