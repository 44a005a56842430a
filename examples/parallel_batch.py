"""Parallel evaluation: each batch of points goes to a pool of worker processes.

`dmc_population_optimize` (each generation of walkers) and `qmc_polish` (its start design) hand an
objective that has an `eval_batch(xs)` method all the points of a step at once, one per row of a
two-dimensional float64 array. Here `eval_batch` sends the rows to a
`concurrent.futures.ProcessPoolExecutor` and returns their values in row order, so the result is
the one a serial evaluation gives. An executor of a cluster framework you already run (Dask, Ray)
plugs in the same way: `eval_batch` only has to return one value per row, in row order. The
function the workers run is defined at module level, so that it pickles.

Independent runs (other seeds) can go to worker processes whole: their dict results pickle. The
presets of `run` (and its `History`) do not, so a worker builds its own preset.
"""
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import tamsel


def styblinski_tang(x):
    """Stands for an expensive simulation: a few milliseconds per point."""
    time.sleep(0.002)
    return float(0.5 * np.sum(x ** 4 - 16.0 * x ** 2 + 5.0 * x))


def styblinski_tang_gradient(x):
    return 0.5 * (4.0 * x ** 3 - 32.0 * x + 5.0)


class PooledObjective:
    """One point at a time in this process; a batch of points across the pool."""

    def __init__(self, fn, executor):
        self.fn = fn
        self.executor = executor

    def __call__(self, x):
        return self.fn(x)

    def eval_batch(self, xs):  # one value per row, in row order
        return list(self.executor.map(self.fn, xs))


def one_seed(seed):
    """An independent run in a worker process; its result dict comes back whole."""
    return tamsel.global_optimize(styblinski_tang, np.full(4, -5.0), np.full(4, 5.0), budget=400,
                                  seed=seed)


def main():
    dim = 4
    low, high = np.full(dim, -5.0), np.full(dim, 5.0)
    with ProcessPoolExecutor(max_workers=2) as pool:
        f = PooledObjective(styblinski_tang, pool)
        result = tamsel.dmc_population_optimize(f, low, high, budget=600, seed=2)
        print(f"population search, generations evaluated in the pool: best {result['best_val']:.4f} "
              f"(global minimum {-39.16616570377142 * dim:.4f})")
        starts = tamsel.qmc_polish(f, styblinski_tang_gradient, low, high, n_starts=32,
                                   max_fevals_per_start=40, seed=0, top_k=2)
        print(f"polish of the 2 best of 32 starts evaluated in the pool: best {starts['best_val']:.4f} "
              f"(a local minimum)")
        for seed, run in zip([1, 2], pool.map(one_seed, [1, 2])):
            print(f"global_optimize, seed {seed}, run in a worker: best {run['best_val']:.4f}")


if __name__ == "__main__":
    main()
