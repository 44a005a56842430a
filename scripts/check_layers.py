"""Checks that no source file includes a file of a higher layer.

The layers, lowest first: the objective core (orvek-core/src), then the engine and the models
(src/engine, src/models), the descriptors (src/descriptors), the methods (src/methods) and the
binding (src/python). A quoted include is resolved as the compiler does: beside the including
file first, then along the include path (src, orvek-core/src, src/python). An include that
resolves to nothing, or to the including file itself, is reported too.

    python3 scripts/check_layers.py      # prints each violation; exit status 1 when any
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = [  # (folder, rank); a file takes the rank of the first folder that holds it
    ("orvek-core/src", 0),
    ("src/engine", 1),
    ("src/models", 1),
    ("src/descriptors", 2),
    ("src/methods", 3),
    ("src/python", 4),
]
INCLUDE_PATH = [ROOT / "src", ROOT / "orvek-core/src", ROOT / "src/python"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def rank(path):
    rel = path.relative_to(ROOT).as_posix()
    for folder, r in LAYERS:
        if rel.startswith(folder + "/"):
            return r
    return None


def resolve(name, including):
    for base in [including.parent] + INCLUDE_PATH:
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def main():
    problems = []
    for folder, _ in LAYERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".hpp", ".cpp"):
                continue
            own = rank(path)
            rel = path.relative_to(ROOT).as_posix()
            for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
                target = resolve(name, path)
                if target is None:
                    problems.append(f"{rel}: \"{name}\" names no file of the tree")
                elif target == path.resolve():
                    problems.append(f"{rel}: \"{name}\" includes the file itself")
                elif rank(target) is not None and rank(target) > own:
                    problems.append(f"{rel}: \"{name}\" is a file of a higher layer "
                                    f"({target.relative_to(ROOT).as_posix()})")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
