"""global_optimize against SciPy's differential_evolution and dual_annealing, and against this
module's best single driver, at equal evaluation budgets on standard test functions with known
minima (2 to 10 dimensions, unimodal and multimodal; a gradient is given where the table says so).

Every method sees the same instrumented objective (and gradient), which counts one unit per
objective call and one per gradient call; past the budget it raises, ending the method, so no
method spends more than the budget. A method's result is the least value the counter saw, so a
method that stops early keeps what it found. SciPy's methods run with their defaults (the budget
is their only limit: differential_evolution with maxiter unbounded, dual_annealing with maxfun =
budget and, where a gradient is given, jac for its local search). The single drivers are run on
the whole suite and the one with the most successes (then the lowest median error) is shown.

A run succeeds when its best value is within TOL * max(1, |f*|) of the known minimum f*. The
table gives, per function and method, successes out of the seeds, the median error and the median
number of units used. Prints a table; asserts nothing.

    python3 benchmarks/bench_global.py [--seeds 10] [--scale 1.0] [--only rastrigin-5,...]
"""
import argparse
import math
import os
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Callable, Optional

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
try:
    from scipy.optimize import differential_evolution, dual_annealing  # noqa: E402
except ModuleNotFoundError:  # --help still works; main() says what is missing
    differential_evolution = dual_annealing = None

from tamsel import _core  # noqa: E402

TOL = 1e-4


# --- the suite --------------------------------------------------------------------------------

def sphere(x):
    return float(x @ x)


def sphere_grad(x):
    return 2.0 * x


def rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


def zakharov(x):
    s = float(np.sum(0.5 * np.arange(1, x.size + 1) * x))
    return float(x @ x) + s ** 2 + s ** 4


def zakharov_grad(x):
    i = 0.5 * np.arange(1, x.size + 1)
    s = float(np.sum(i * x))
    return 2.0 * x + (2.0 * s + 4.0 * s ** 3) * i


def styblinski_tang(x):
    return float(0.5 * np.sum(x ** 4 - 16.0 * x ** 2 + 5.0 * x))


def styblinski_tang_grad(x):
    return 0.5 * (4.0 * x ** 3 - 32.0 * x + 5.0)


def six_hump_camel(x):
    a, b = x
    return float((4.0 - 2.1 * a * a + a ** 4 / 3.0) * a * a + a * b + (-4.0 + 4.0 * b * b) * b * b)


def six_hump_camel_grad(x):
    a, b = x
    return np.array([8.0 * a - 8.4 * a ** 3 + 2.0 * a ** 5 + b, a - 8.0 * b + 16.0 * b ** 3])


def ackley(x):
    n = x.size
    return float(-20.0 * math.exp(-0.2 * math.sqrt(float(x @ x) / n))
                 - math.exp(float(np.sum(np.cos(2.0 * math.pi * x))) / n) + 20.0 + math.e)


def rastrigin(x):
    return float(10.0 * x.size + np.sum(x * x - 10.0 * np.cos(2.0 * math.pi * x)))


def griewank(x):
    i = np.sqrt(np.arange(1, x.size + 1))
    return float(1.0 + float(x @ x) / 4000.0 - np.prod(np.cos(x / i)))


def levy(x):
    w = 1.0 + (x - 1.0) / 4.0
    head = math.sin(math.pi * w[0]) ** 2
    mid = np.sum((w[:-1] - 1.0) ** 2 * (1.0 + 10.0 * np.sin(math.pi * w[:-1] + 1.0) ** 2))
    tail = (w[-1] - 1.0) ** 2 * (1.0 + math.sin(2.0 * math.pi * w[-1]) ** 2)
    return float(head + mid + tail)


def schwefel(x):
    return float(418.9828872724338 * x.size - np.sum(x * np.sin(np.sqrt(np.abs(x)))))


def branin(x):
    a, b = x
    c = 5.1 / (4.0 * math.pi ** 2)
    return float((b - c * a * a + 5.0 * a / math.pi - 6.0) ** 2
                 + 10.0 * (1.0 - 1.0 / (8.0 * math.pi)) * math.cos(a) + 10.0)


def goldstein_price(x):
    a, b = x
    p = 1.0 + (a + b + 1.0) ** 2 * (19.0 - 14.0 * a + 3.0 * a * a - 14.0 * b + 6.0 * a * b + 3.0 * b * b)
    q = 30.0 + (2.0 * a - 3.0 * b) ** 2 * (18.0 - 32.0 * a + 12.0 * a * a + 48.0 * b - 36.0 * a * b
                                           + 27.0 * b * b)
    return float(p * q)


_H6_A = np.array([[10, 3, 17, 3.5, 1.7, 8], [0.05, 10, 17, 0.1, 8, 14],
                  [3, 3.5, 1.7, 10, 17, 8], [17, 8, 0.05, 10, 0.1, 14]], dtype=float)
_H6_P = 1e-4 * np.array([[1312, 1696, 5569, 124, 8283, 5886], [2329, 4135, 8307, 3736, 1004, 9991],
                         [2348, 1451, 3522, 2883, 3047, 6650], [4047, 8828, 8732, 5743, 1091, 381]])
_H6_C = np.array([1.0, 1.2, 3.0, 3.2])


def hartmann6(x):
    return float(-np.sum(_H6_C * np.exp(-np.sum(_H6_A * (x - _H6_P) ** 2, axis=1))))


def michalewicz(x):
    i = np.arange(1, x.size + 1)
    return float(-np.sum(np.sin(x) * np.sin(i * x * x / math.pi) ** 20))


_SH_A = np.array([[4, 4, 4, 4], [1, 1, 1, 1], [8, 8, 8, 8], [6, 6, 6, 6], [3, 7, 3, 7],
                  [2, 9, 2, 9], [5, 5, 3, 3], [8, 1, 8, 1], [6, 2, 6, 2], [7, 3.6, 7, 3.6]],
                 dtype=float)
_SH_C = np.array([1, 2, 2, 4, 4, 6, 3, 7, 5, 5], dtype=float) / 10.0


def shekel10(x):
    return float(-np.sum(1.0 / (np.sum((x - _SH_A) ** 2, axis=1) + _SH_C)))


@dataclass(frozen=True)
class Problem:
    name: str
    fn: Callable
    grad: Optional[Callable]
    low: tuple
    high: tuple
    f_min: float

    @property
    def dim(self):
        return len(self.low)


def cube(d, lo, hi):
    return (lo,) * d, (hi,) * d


SUITE = [
    Problem("sphere-10", sphere, sphere_grad, *cube(10, -5.12, 5.12), 0.0),
    Problem("rosenbrock-2", rosenbrock, rosenbrock_grad, *cube(2, -5.0, 10.0), 0.0),
    Problem("rosenbrock-6", rosenbrock, rosenbrock_grad, *cube(6, -5.0, 10.0), 0.0),
    Problem("zakharov-5", zakharov, zakharov_grad, *cube(5, -5.0, 10.0), 0.0),
    Problem("styblinski-tang-5", styblinski_tang, styblinski_tang_grad, *cube(5, -5.0, 5.0),
            -39.16616570377142 * 5),
    Problem("six-hump-camel-2", six_hump_camel, six_hump_camel_grad, (-3.0, -2.0), (3.0, 2.0),
            -1.031628453489877),
    Problem("ackley-5", ackley, None, *cube(5, -32.768, 32.768), 0.0),
    Problem("rastrigin-2", rastrigin, None, *cube(2, -5.12, 5.12), 0.0),
    Problem("rastrigin-5", rastrigin, None, *cube(5, -5.12, 5.12), 0.0),
    Problem("griewank-5", griewank, None, *cube(5, -600.0, 600.0), 0.0),
    Problem("levy-4", levy, None, *cube(4, -10.0, 10.0), 0.0),
    Problem("schwefel-3", schwefel, None, *cube(3, -500.0, 500.0),
            schwefel(np.full(3, 420.968746))),
    Problem("branin-2", branin, None, (-5.0, 0.0), (10.0, 15.0), 0.39788735772973816),
    Problem("goldstein-price-2", goldstein_price, None, *cube(2, -2.0, 2.0), 3.0),
    Problem("hartmann-6", hartmann6, None, *cube(6, 0.0, 1.0), -3.322368011415515),
    Problem("michalewicz-2", michalewicz, None, *cube(2, 0.0, math.pi), -1.8013034100985537),
    Problem("shekel-10-4", shekel10, None, *cube(4, 0.0, 10.0), -10.536409816692046),
]


# --- counting -----------------------------------------------------------------------------------

class Exhausted(Exception):
    pass


class Counter:
    """The objective and gradient every method sees: one unit per call, the least value seen,
    and an Exhausted raise for any call past the budget."""

    def __init__(self, problem, budget):
        self.problem = problem
        self.budget = budget
        self.units = 0
        self.best = math.inf

    def _charge(self):
        if self.units >= self.budget:
            raise Exhausted
        self.units += 1

    def f(self, x):
        self._charge()
        v = self.problem.fn(np.asarray(x, dtype=np.float64))
        if v < self.best:
            self.best = v
        return v

    def g(self, x):
        self._charge()
        return self.problem.grad(np.asarray(x, dtype=np.float64))


# --- the methods --------------------------------------------------------------------------------

def run_portfolio(c, low, high, seed):
    grad = c.g if c.problem.grad else None
    _core.global_optimize(c.f, low, high, c.budget, seed=seed, grad_fn=grad)


def run_de(c, low, high, seed):
    differential_evolution(c.f, list(zip(low, high)), seed=seed, maxiter=10 ** 9)


def run_da(c, low, high, seed):
    kwargs = {"jac": c.g} if c.problem.grad else {}
    dual_annealing(c.f, list(zip(low, high)), seed=seed, maxfun=c.budget,
                   minimizer_kwargs=kwargs)


SINGLE_DRIVERS = {
    "best1bin_scout": lambda c, lo, hi, s: _core.qmc_best1bin_scout(c.f, lo, hi, c.budget, seed=s),
    "gsa_search": lambda c, lo, hi, s: _core.qmc_gsa_global_search(c.f, lo, hi, c.budget, seed=s),
    "dmc_population": lambda c, lo, hi, s: _core.dmc_population_optimize(
        c.f, lo, hi, c.budget, seed=s, grad_fn=c.g if c.problem.grad else None),
    "amsa": lambda c, lo, hi, s: _core.amsa_optimize(
        c.f, lo, hi, c.budget, seed=s, grad_fn=c.g if c.problem.grad else None),
}


def one_run(method, problem, budget, seed):
    c = Counter(problem, budget)
    low = np.array(problem.low, dtype=np.float64)
    high = np.array(problem.high, dtype=np.float64)
    try:
        method(c, low, high, seed)
    except Exhausted:
        pass
    return c.best - problem.f_min, c.units


@dataclass
class Cell:
    errors: list
    units: list

    def successes(self, problem):
        return sum(e <= TOL * max(1.0, abs(problem.f_min)) for e in self.errors)

    def summary(self, problem, seeds):
        return (f"{self.successes(problem):>2}/{seeds} {statistics.median(self.errors):9.2e} "
                f"{int(statistics.median(self.units)):>6}")


def run_method(method, problems, budgets, seeds):
    cells = {}
    for p in problems:
        errs, units = [], []
        for s in range(seeds):
            e, u = one_run(method, p, budgets[p.name], s)
            errs.append(e)
            units.append(u)
        cells[p.name] = Cell(errs, units)
    return cells


def score(cells, problems):
    succ = sum(cells[p.name].successes(p) for p in problems)
    med = statistics.median(e for p in problems for e in cells[p.name].errors)
    return succ, -med


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="Needs SciPy (pip install scipy).")
    ap.add_argument("--seeds", type=int, default=10, help="seeds per function and method")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every budget")
    ap.add_argument("--only", default="", help="comma-separated problem names")
    args = ap.parse_args()
    if differential_evolution is None:
        sys.exit("bench_global.py needs SciPy for the methods it compares with: pip install scipy")
    problems = [p for p in SUITE if not args.only or p.name in args.only.split(",")]
    budgets = {p.name: max(2, int(round(max(2000, 1000 * p.dim) * args.scale))) for p in problems}

    columns = {}
    timings = {}
    for name, method in [("global_optimize", run_portfolio), ("differential_evolution", run_de),
                         ("dual_annealing", run_da)]:
        t = time.perf_counter()
        columns[name] = run_method(method, problems, budgets, args.seeds)
        timings[name] = time.perf_counter() - t

    singles = {}
    for name, method in SINGLE_DRIVERS.items():
        singles[name] = run_method(method, problems, budgets, args.seeds)
    best_single = max(singles, key=lambda n: score(singles[n], problems))
    columns[f"single: {best_single}"] = singles[best_single]

    print(f"success: best value within {TOL:g} * max(1, |f*|) of f*; {args.seeds} seeds per cell;")
    print("cells: successes, median error, median units used (objective + gradient calls)\n")
    names = list(columns)
    width = 26
    print(f"{'problem':<19}{'grad':>5}{'budget':>7}  " + "".join(f"{n:<{width}}" for n in names))
    for p in problems:
        row = f"{p.name:<19}{'yes' if p.grad else 'no':>5}{budgets[p.name]:>7}  "
        row += "".join(f"{columns[n][p.name].summary(p, args.seeds):<{width}}" for n in names)
        print(row)
    total = args.seeds * len(problems)
    row = f"{'successes':<31}  "
    row += "".join(f"{str(sum(columns[n][p.name].successes(p) for p in problems)) + '/' + str(total):<{width}}"
                   for n in names)
    print(row)
    print("\nsingle drivers (successes):",
          ", ".join(f"{n} {score(singles[n], problems)[0]}" for n in singles))
    print("wall time (s):", ", ".join(f"{n} {timings[n]:.1f}" for n in timings))


if __name__ == "__main__":
    main()
