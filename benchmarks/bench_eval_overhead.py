"""Time per objective evaluation: tamsel.run on a trivial objective against a bare Python loop.

The bare loop does the least any Python driver must do per evaluation: build a fresh float64
array holding the point and call the objective with it. The module's figure includes its own
work per step (the proposal, the acceptance test, the bookkeeping), so a ratio near 1 means the
call path adds next to nothing. Target: ratio <= 1.5.

    python benchmarks/bench_eval_overhead.py [--evals N] [--repeats R]
"""
import argparse
import time

import numpy as np

import tamsel


def objective(x):
    return 0.0


def time_run(dim, n_evals, repeats):
    low, high = -np.ones(dim), np.ones(dim)
    steps = 1000
    n_epochs = max(1, (n_evals - 1) // steps)
    evals = 1 + n_epochs * steps  # every proposal of the Boltzmann preset is evaluated
    best = float("inf")
    for r in range(repeats):
        start = time.perf_counter()
        history = tamsel.run(objective, low, high, tamsel.Boltzmann(), n_epochs, steps, r)
        best = min(best, time.perf_counter() - start)
        assert history.total_accepted + history.total_rejected == n_epochs * steps
    return best / evals


def _time_loop(make_array, point, n_evals, repeats):
    fn = objective
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(n_evals):
            fn(make_array(point))
        best = min(best, time.perf_counter() - start)
    return best / n_evals


def bare_loops(dim, n_evals, repeats):
    """The bare loop in three forms: the point kept as a list and copied into np.empty, the list
    turned into an array by np.array, and (the floor of any array-building loop) np.array copying
    a point that is already an array."""
    point = [float(v) for v in np.linspace(-0.5, 0.5, dim)]
    empty = np.empty

    def empty_copy(p):
        a = empty(dim)
        a[:] = p
        return a

    return {
        "empty+copy(list)": _time_loop(empty_copy, point, n_evals, repeats),
        "np.array(list)": _time_loop(np.array, point, n_evals, repeats),
        "np.array(ndarray)": _time_loop(np.array, np.array(point), n_evals, repeats),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evals", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"tamsel {tamsel.__version__}, numpy {np.__version__}; {args.evals} evaluations, "
          f"best of {args.repeats}; times in microseconds per evaluation")
    names = ["empty+copy(list)", "np.array(list)", "np.array(ndarray)"]
    print(f"{'dim':>4} {'run':>8} " + " ".join(f"{n:>18}" for n in names)
          + f" {'ratio (list)':>13} {'ratio (ndarray)':>16}")
    worst = 0.0
    for dim in (2, 50):
        module = time_run(dim, args.evals, args.repeats)
        bare = bare_loops(dim, args.evals, args.repeats)
        ratio_list = module / min(bare["empty+copy(list)"], bare["np.array(list)"])
        ratio_array = module / bare["np.array(ndarray)"]
        worst = max(worst, ratio_list)
        print(f"{dim:>4} {module * 1e6:>8.3f} " + " ".join(f"{bare[n] * 1e6:>18.3f}" for n in names)
              + f" {ratio_list:>13.2f} {ratio_array:>16.2f}")
    print(f"worst ratio against the faster list-based loop: {worst:.2f} (target <= 1.50)")
    print("run's figure includes its own proposal per step (dim standard normals from the "
          "ChaCha12 generator, one uniform, the acceptance test).")


if __name__ == "__main__":
    main()
