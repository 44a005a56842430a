"""Time per unit of work (one objective or gradient call) of every driver family on a trivial
objective, against a bare Python loop.

The bare loop does the least any Python driver must do per evaluation: copy an existing float64
array into a fresh one (np.array) and call the objective with it. The objective returns 0.0 and
the gradient returns one array made beforehand, so the user's own work is as small as it can be
and what remains is the module's cost per unit: the proposal, the acceptance test, the
bookkeeping and the call path. A driver that makes n_f objective and n_g gradient calls is
compared with n_f + n_g passes of the bare loop over the same callables (counted in a separate,
instrumented run with the same arguments). A ratio below 1 means the module costs less per unit
than the bare loop does.

Each round times the bare loop and then the module, back to back, and the ratio of the two is
taken per round; the figures are medians over the rounds, so that a machine whose load changes
moves both sides of a ratio together. Pin the process to one core (for example `taskset -c 6`).
Beside the module's wall time per unit ("module") the table shows the CPU time of the calling
thread per unit ("cpu", time.thread_time): what the call itself costs, which other processes'
load changes little, and which leaves out any work of the module's worker threads.
Extra columns show the bare loop's other forms (ndarray.copy(), np.array of a list) at each
dimension for reference. global_optimize runs with both policies at a budget of N and of 10 N,
and the summary shows how its cost per unit changes with the budget.

    python benchmarks/bench_eval_overhead.py [--evals N] [--repeats R] [--dims 2 50 200]
                                             [--only NAME ...]
"""
import argparse
import statistics
import time

import numpy as np

import tamsel


def objective(x):
    return 0.0


def make_gradient(dim):
    zero = np.zeros(dim)

    def gradient(x):
        return zero

    return gradient


def sa_steps(n_evals):
    steps = 1000
    return max(1, (n_evals - 1) // steps), steps


# (family, name, call(f, g, low, high, n_evals, seed)). Every call is sized to make about n_evals
# units of work; the instrumented run gives the exact counts.
DRIVERS = [
    ("SA", "run/Boltzmann", lambda f, g, lo, hi, n, s: tamsel.run(
        f, lo, hi, tamsel.Boltzmann(), *sa_steps(n), s)),
    ("SA", "run/Fast", lambda f, g, lo, hi, n, s: tamsel.run(
        f, lo, hi, tamsel.Fast(), *sa_steps(n), s)),
    ("SA", "run/Gsa", lambda f, g, lo, hi, n, s: tamsel.run(
        f, lo, hi, tamsel.Gsa(), *sa_steps(n), s)),
    ("SA", "run_qmc/Boltzmann", lambda f, g, lo, hi, n, s: tamsel.run_qmc(
        f, lo, hi, tamsel.Boltzmann(), 4, max(1, n // 4000), 1000, s)),
    ("SA", "run_hmc", lambda f, g, lo, hi, n, s: tamsel.run_hmc(
        f, g, lo, hi, n_epochs=max(1, n // 550), steps_per_epoch=100, seed=s)),
    ("QMC scouts", "qmc_best1bin_scout", lambda f, g, lo, hi, n, s: tamsel.qmc_best1bin_scout(
        f, lo, hi, n, seed=s)),
    ("QMC scouts", "qmc_gsa_global_search", lambda f, g, lo, hi, n, s:
        tamsel.qmc_gsa_global_search(f, lo, hi, n, seed=s)),
    ("QMC scouts", "qmc_trust_region_poll", lambda f, g, lo, hi, n, s:
        tamsel.qmc_trust_region_poll(f, lo, hi, (lo + hi) / 2, n, seed=s)),
    ("descent", "gpmd_optimize", lambda f, g, lo, hi, n, s: tamsel.gpmd_optimize(
        f, lo, hi, n, seed=s)),
    ("descent", "amsa_optimize", lambda f, g, lo, hi, n, s: tamsel.amsa_optimize(
        f, lo, hi, n, seed=s)),
    ("descent", "bfwt_optimize", lambda f, g, lo, hi, n, s: tamsel.bfwt_optimize(
        f, lo, hi, n, seed=s)),
    ("GLE", "gle_langevin", lambda f, g, lo, hi, n, s: tamsel.gle_langevin(
        f, g, lo, hi, n // 2, seed=s)),
    ("GLE", "gle_langevin_preconditioned", lambda f, g, lo, hi, n, s:
        tamsel.gle_langevin_preconditioned(f, g, lo, hi, n // 2, seed=s)),
    ("population", "dmc_population_optimize", lambda f, g, lo, hi, n, s:
        tamsel.dmc_population_optimize(f, lo, hi, n, seed=s)),
]

# The portfolio at two budgets, n and LONG times n: its cost per unit should not grow with the
# budget.
LONG = 10
for _policy in ("auto", "legacy"):
    for _factor, _suffix in ((1, ""), (LONG, f"/{LONG}x")):
        DRIVERS.append(("portfolio", f"global_optimize/{_policy}{_suffix}",
                        lambda f, g, lo, hi, n, s, p=_policy, k=_factor: tamsel.global_optimize(
                            f, lo, hi, k * n, seed=s, policy=p)))


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def seconds_and_cpu(fn):
    """Wall seconds of fn() and the CPU seconds the calling thread spent in it."""
    start, cpu = time.perf_counter(), time.thread_time()
    fn()
    return time.perf_counter() - start, time.thread_time() - cpu


def bare_loop(fn, make_array, point, n):
    """Seconds for n passes of `fn(make_array(point))`."""
    def loop():
        for _ in range(n):
            fn(make_array(point))
    return seconds(loop)


def counts(call, dim, lo, hi, n_evals):
    """(objective calls, gradient calls) of one run, by instrumented callables."""
    n = [0, 0]
    zero = np.zeros(dim)

    def f(x):
        n[0] += 1
        return 0.0

    def g(x):
        n[1] += 1
        return zero

    call(f, g, lo, hi, n_evals, 0)
    return n[0], n[1]


def measure(call, dim, n_evals, repeats):
    """Medians over `repeats` rounds of (module, module's calling-thread CPU, bare loop, ratio),
    in seconds per unit of work.

    Each round times the bare loops and then the module back to back, so that both see the same
    machine; the ratio is taken per round and its median reported (a shared machine's load moves
    both figures together)."""
    lo, hi = -np.ones(dim), np.ones(dim)
    point = np.linspace(-0.5, 0.5, dim)
    grad = make_gradient(dim)
    n_f, n_g = counts(call, dim, lo, hi, n_evals)
    units = n_f + n_g
    if units == 0:
        return None
    # The bare loop makes as many passes per round as the module makes calls, split the same way.
    modules, cpus, bares, ratios = [], [], [], []
    for r in range(repeats):
        bare = bare_loop(objective, np.array, point, n_f) if n_f else 0.0
        if n_g:
            bare += bare_loop(grad, np.array, point, n_g)
        module, cpu = seconds_and_cpu(lambda: call(objective, grad, lo, hi, n_evals, r))
        modules.append(module / units)
        cpus.append(cpu / units)
        bares.append(bare / units)
        ratios.append(module / bare)
    return (n_f, n_g, statistics.median(modules), statistics.median(cpus),
            statistics.median(bares), statistics.median(ratios))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--evals", type=int, default=20_000, help="units of work per run")
    parser.add_argument("--repeats", type=int, default=7, help="rounds to take the median over")
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 50, 200], help="dimensions to time")
    parser.add_argument("--only", nargs="+", default=None, help="driver names to run")
    args = parser.parse_args()
    drivers = [d for d in DRIVERS if args.only is None or d[1] in args.only]
    print(f"tamsel {tamsel.__version__}, numpy {np.__version__}; about {args.evals} units per "
          f"run, medians of {args.repeats} rounds; times in microseconds per unit of work")

    ratios = {}  # (name, dim) -> ratio
    per_unit = {}  # (name, dim) -> the module's seconds per unit
    for dim in args.dims:
        point = np.linspace(-0.5, 0.5, dim)
        n_extra = min(args.evals, 50_000)
        extra = {name: statistics.median(bare_loop(objective, make, arg, n_extra) / n_extra
                                         for _ in range(args.repeats))
                 for name, make, arg in (("f(np.array(ndarray))", np.array, point),
                                         ("f(ndarray.copy())", np.ndarray.copy, point),
                                         ("f(np.array(list))", np.array, point.tolist()))}
        forms = ", ".join(f"{k} {v * 1e6:.3f}" for k, v in extra.items())
        print(f"\ndim {dim}: bare loop forms {forms}")
        print(f"  {'driver':<30} {'n_f':>7} {'n_g':>7} {'module':>9} {'cpu':>9} {'bare':>9} "
              f"{'ratio':>7}")
        for family, name, call in drivers:
            m = measure(call, dim, args.evals, args.repeats)
            if m is None:
                print(f"  {name:<30} made no calls")
                continue
            n_f, n_g, module, cpu, bare, ratio = m
            ratios[(name, dim)] = ratio
            per_unit[(name, dim)] = module
            print(f"  {name:<30} {n_f:>7} {n_g:>7} {module * 1e6:>9.3f} {cpu * 1e6:>9.3f} "
                  f"{bare * 1e6:>9.3f} {ratio:>7.2f}")

    print("\nratio against the array-copy bare loop, by driver and dimension")
    header = " ".join(f"{'dim ' + str(d):>8}" for d in args.dims)
    print(f"  {'family':<11} {'driver':<30} {header}")
    for family, name, _ in drivers:
        cells = [ratios.get((name, d)) for d in args.dims]
        print(f"  {family:<11} {name:<30} "
              + " ".join(f"{c:>8.2f}" if c is not None else f"{'-':>8}" for c in cells))
    print("\nworst ratio of each family")
    worst_overall = None
    for family in dict.fromkeys(f for f, _, _ in drivers):
        names = {n for f, n, _ in drivers if f == family}
        cells = [(r, name, d) for (name, d), r in ratios.items() if name in names]
        if not cells:
            continue
        worst = max(cells)
        print(f"  {family:<11} {worst[0]:>7.2f}  ({worst[1]}, dim {worst[2]})")
        if worst_overall is None or worst > worst_overall:
            worst_overall = worst
    if worst_overall is not None:
        print(f"worst of all: {worst_overall[1]} at dim {worst_overall[2]}, "
              f"{worst_overall[0]:.2f} x the bare loop")
    for d, limit in ((50, 1.0), (200, 1.5)):
        r = ratios.get(("run/Boltzmann", d))
        if r is not None:
            print(f"run/Boltzmann at dim {d}: {r:.2f} (target <= {limit:.1f})")
    for policy, limits in (("auto", {50: 3.0, 200: 6.0}), ("legacy", {50: 5.0, 200: 10.0})):
        for d, limit in limits.items():
            for suffix in ("", f"/{LONG}x"):
                r = ratios.get((f"global_optimize/{policy}{suffix}", d))
                if r is not None:
                    print(f"global_optimize/{policy}{suffix} at dim {d}: {r:.2f} "
                          f"(target <= {limit:.0f})")
        for d in args.dims:
            short = per_unit.get((f"global_optimize/{policy}", d))
            long = per_unit.get((f"global_optimize/{policy}/{LONG}x", d))
            if short and long:
                print(f"global_optimize/{policy} at dim {d}: {LONG}x the budget costs "
                      f"{long / short:.2f}x per unit (target <= 1.3)")


if __name__ == "__main__":
    main()
