"""The cluster search on Lennard-Jones clusters against SciPy's basin hopping with L-BFGS-B.

For each cluster size, budget and seed, cluster_search runs with its three settings side by side
(the baseline, the recommended and the derived configuration); SciPy's basinhopping then gets
exactly as many energy and gradient calls as the baseline made (a call of its combined
energy-and-gradient function counts as one of each). Calls are counted in the callables
themselves. A run succeeds when it evaluates an energy within 1e-3 of the published global
minimum; "calls to hit" is the median number of calls made up to and including that evaluation.
Prints a table; asserts nothing.

    python3 benchmarks/bench_clusters.py [--seeds 4] [--scale 1.0] [--sizes 13,19,26,38,55] [--large]

--large adds 75 points at a large budget: its global minimum is a Marks decahedron, which plain
basin hopping rarely finds (an hour or more on a busy machine).
"""
import argparse
import math
import os
import statistics
import sys
import time

# One BLAS thread: L-BFGS-B's small dense updates only lose time to thread hand-offs, badly so on
# a busy machine.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
try:
    from scipy.optimize import basinhopping  # noqa: E402
except ModuleNotFoundError:  # --help still works; main() says what is missing
    basinhopping = None

from tamsel import _core  # noqa: E402

# Published global minima of Lennard-Jones clusters (unit depth and length).
GLOBAL_MINIMA = {13: -44.326801, 19: -72.659782, 26: -108.315616, 38: -173.928427, 55: -279.248470,
                 75: -397.492331}
# Ledger units of the searches per size, before --scale.
BUDGETS = {13: 5000, 19: 10000, 26: 20000, 38: 40000, 55: 30000, 75: 300000}
# The settings compared, as keyword arguments of cluster_search.
PRESETS = [("cluster_search base", dict(recommended=False)),
           ("cluster_search rec.", dict(recommended=True)),
           ("cluster_search der.", dict(derived=True))]
HIT_TOLERANCE = 1e-3


class Counted:
    """Vectorised Lennard-Jones energy and gradient of n points that count their calls and note
    the call count at which an energy first came within HIT_TOLERANCE of the global minimum."""

    def __init__(self, n, limit=None):
        self.n = n
        self.i, self.j = np.triu_indices(n, 1)
        self.target = GLOBAL_MINIMA[n] + HIT_TOLERANCE
        self.calls = 0
        self.first_hit = None
        self.best = math.inf
        self.limit = limit

    def _pairs(self, x):
        p = np.asarray(x, dtype=np.float64).reshape(self.n, 3)
        d = p[self.i] - p[self.j]
        return d, np.einsum("ij,ij->i", d, d)

    def _energy(self, r2):
        s = 1.0 / r2 ** 3
        return float(4.0 * np.sum(s * s - s))

    def _gradient(self, d, r2):
        s = 1.0 / r2 ** 3
        c = ((24.0 * s - 48.0 * s * s) / r2)[:, None] * d
        g = np.zeros((self.n, 3))
        np.add.at(g, self.i, c)
        np.add.at(g, self.j, -c)
        return g.ravel()

    def _note(self, e):
        if e < self.best:
            self.best = e
        if self.first_hit is None and e <= self.target:
            self.first_hit = self.calls

    def energy(self, x):
        self.calls += 1
        _, r2 = self._pairs(x)
        e = self._energy(r2)
        self._note(e)
        return e

    def gradient(self, x):
        self.calls += 1
        d, r2 = self._pairs(x)
        return self._gradient(d, r2)

    def energy_and_gradient(self, x):
        if self.limit is not None and self.calls + 2 > self.limit:
            raise BudgetSpent
        self.calls += 2
        d, r2 = self._pairs(x)
        e = self._energy(r2)
        self._note(e)
        return e, self._gradient(d, r2)


class BudgetSpent(Exception):
    pass


def random_cluster(n, seed):
    """n points in the ball of radius 0.9 n^(1/3), at least 0.85 apart (the search's own start
    rule, drawn here with NumPy's generator)."""
    rng = np.random.default_rng(seed)
    radius = 0.9 * n ** (1.0 / 3.0)
    points = []
    while len(points) < n:
        v = rng.normal(size=3)
        p = v / np.linalg.norm(v) * radius * rng.uniform() ** (1.0 / 3.0)
        if all(np.linalg.norm(p - q) >= 0.85 for q in points):
            points.append(p)
    return np.concatenate(points)


def run_tamsel(n, budget, seed, flags):
    f = Counted(n)
    r = _core.cluster_search(f.energy, f.gradient, n, budget, seed, **flags)
    return f, r["best_energy"]


def run_scipy(n, calls, seed):
    f = Counted(n, limit=calls)
    try:
        basinhopping(f.energy_and_gradient, random_cluster(n, seed), niter=10**9, T=0.8,
                     minimizer_kwargs={"method": "L-BFGS-B", "jac": True}, seed=seed)
    except BudgetSpent:
        pass
    return f, f.best


def summary(name, runs):
    hits = [f.first_hit for f, _ in runs if f.first_hit is not None]
    bests = [best for _, best in runs]
    median_hit = f"{statistics.median(hits):.0f}" if hits else "-"
    return (f"{name:<22}{len(hits):>3}/{len(runs):<3}{median_hit:>14}{min(bests):>14.6f}"
            f"{statistics.median(bests):>14.6f}{statistics.mean(f.calls for f, _ in runs):>12.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="Needs SciPy (pip install scipy).")
    parser.add_argument("--seeds", type=int, default=4, help="seeds per size (default 4)")
    parser.add_argument("--scale", type=float, default=1.0, help="factor on every budget")
    parser.add_argument("--sizes", default="13,19,26,38,55", help="comma-separated cluster sizes")
    parser.add_argument("--large", action="store_true", help="add 75 points at a large budget")
    args = parser.parse_args()
    if basinhopping is None:
        sys.exit("bench_clusters.py needs SciPy for the method it compares with: pip install scipy")
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.large and 75 not in sizes:
        sizes.append(75)

    print(f"Lennard-Jones clusters; success: an energy within {HIT_TOLERANCE} of the global minimum; "
          f"{args.seeds} seeds each")
    print("calls = energy calls + gradient calls, counted in the callables; SciPy gets the calls "
          "the baseline made")
    header = (f"{'method':<22}{'hits':>7}{'calls to hit':>14}{'best':>14}{'median best':>14}{'calls':>12}"
              f"{'time':>12}")
    for n in sizes:
        budget = max(1, int(BUDGETS[n] * args.scale))
        print(f"\nn = {n}, global minimum {GLOBAL_MINIMA[n]}, budget {budget} ledger units")
        print(header)
        runs = []
        for name, flags in PRESETS:
            start = time.perf_counter()
            runs.append((name, [run_tamsel(n, budget, seed, flags) for seed in range(args.seeds)],
                         time.perf_counter() - start))
        start = time.perf_counter()
        baseline = runs[0][1]
        runs.append(("scipy basinhopping", [run_scipy(n, f.calls, seed) for seed, (f, _) in enumerate(baseline)],
                     time.perf_counter() - start))
        for name, results, seconds in runs:
            print(f"{summary(name, results)}{seconds:>10.1f} s")


if __name__ == "__main__":
    main()
