"""Minimises the 5-dimensional Rastrigin function over the box [-5.12, 5.12]^5.

Rastrigin has about 10^5 local minima in this box and one global minimum, 0 at the origin. The
run starts one generalized-SA chain (the `Gsa` preset) from each of 8 points of a
low-discrepancy design and keeps the best chain; with the same seed it repeats bit for bit.
"""
import time

import numpy as np

import tamsel


def rastrigin(x):
    return float(10.0 * x.size + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x)))


def main():
    dim = 5
    low, high = np.full(dim, -5.12), np.full(dim, 5.12)
    calls = 0

    def objective(x):
        nonlocal calls
        calls += 1
        return rastrigin(x)

    start = time.perf_counter()
    history = tamsel.run_qmc(objective, low, high, tamsel.Gsa(), n_starts=8, n_epochs=50,
                             steps_per_epoch=100, seed=7)
    elapsed = time.perf_counter() - start

    print("5-D Rastrigin on [-5.12, 5.12]^5 (global minimum 0 at the origin)")
    print(f"best value : {history.best_val:.6g}")
    print("best point : [" + ", ".join(f"{v:+.5f}" for v in history.best_pos) + "]")
    print(f"evaluations: {calls} in {elapsed:.2f} s; best chain accepted "
          f"{history.total_accepted} of {history.total_accepted + history.total_rejected} proposals")


if __name__ == "__main__":
    main()
