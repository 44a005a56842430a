"""Every script in examples/ runs to its end, quietly, with the installed package."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = sorted((Path(__file__).resolve().parents[1] / "examples").glob("*.py"))


def test_the_families_have_their_examples():
    assert {p.name for p in EXAMPLES} >= {"optimise.py", "derivative_free.py", "gradient_polish.py",
                                          "global_optimize.py", "lennard_jones_cluster.py",
                                          "parallel_batch.py"}


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(path, tmp_path):
    # From an empty directory, so that the installed package is imported, not the source tree's.
    out = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert out.stdout.strip()


def test_readme_python_blocks_run(tmp_path):
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    blocks = [b.split("```", 1)[0] for b in readme.split("```python\n")[1:]]
    assert blocks
    for block in blocks:
        out = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0 and out.stderr == "", out.stderr


def test_readme_quick_start_prints_what_it_shows(tmp_path):
    # The output shown is the comment after each print(...) of the quick start's code block.
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    block = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = [m.group(1) for m in re.finditer(r"^print\(.*\)\s+# (.*?)\s*$", block, re.M)]
    assert shown and len(shown) == block.count("print(")
    out = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == shown


def test_ci_runs_the_readme_test_command_word_for_word():
    root = Path(__file__).resolve().parents[1]
    readme = (root / "README.md").read_text().splitlines()
    commands = [line.strip() for line in readme if line.startswith("    ") and "scripts/test.sh" in line]
    assert len(commands) == 1
    assert commands[0] in (root / ".ci" / "run").read_text().splitlines()
