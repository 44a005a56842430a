import pathlib
import re
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import tamsel
from tamsel import _core


def test_version_is_first_export():
    assert _core.__version__ == "0.9.0"
    assert tamsel.__version__ == "0.9.0"
    assert _core.__all__[0] == "__version__"


def test_package_metadata_carries_the_module_version():
    assert metadata.version("tamsel") == _core.__version__


SOURCE_INIT = pathlib.Path(__file__).resolve().parents[1] / "tamsel" / "__init__.py"


# A folder holding the package's sources without the compiled module (Python started in a clone
# finds it before the installed package), then one whose compiled module is there but fails to
# load: the first says what is missing and what to do, the second keeps the loader's own error.
@pytest.mark.parametrize("core_source, expected", [
    (None, r"ImportError: tamsel's compiled module _core is not in {folder}, the tamsel folder "
           r"Python found first .*Start Python from another folder, or use the editable install "
           r"that CONTRIBUTING\.md describes\."),
    ("raise ImportError('libfoo.so: cannot open shared object file')",
     r"ImportError: libfoo\.so: cannot open shared object file"),
])
def test_importing_a_folder_without_the_compiled_module_says_so(tmp_path, core_source, expected):
    package = tmp_path / "tamsel"
    package.mkdir()
    shutil.copy(SOURCE_INIT, package / "__init__.py")
    if core_source is not None:
        (package / "_core.py").write_text(core_source + "\n")
    # -S: no site-packages, so that neither an installed nor an editable tamsel is found first.
    out = subprocess.run([sys.executable, "-S", "-c", "import tamsel"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    last = out.stderr.strip().splitlines()[-1]
    assert out.returncode == 1 and "circular import" not in out.stderr, out.stderr
    assert re.fullmatch(expected.format(folder=re.escape(str(package))), last), last
