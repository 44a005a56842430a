"""A derivative-free global run: the 5-dimensional Ackley function over [-32.768, 32.768]^5.

Ackley has a narrow global minimum, 0 at the origin, at the bottom of a nearly flat, rippled
plain. `dmc_population_optimize` moves a population of walkers by differential-evolution,
heavy-tailed and diffusion moves and keeps its size under control; the budget counts objective
calls. The objective also has an `eval_batch` method: the population search hands it each
generation of walkers as one (rows, 5) array, which here is evaluated in one vectorised NumPy
expression (it could as well go to a process pool or a cluster).
"""
import numpy as np

import tamsel


class Ackley:
    def __init__(self):
        self.calls = 0
        self.batches = 0

    def values(self, xs):
        n = xs.shape[-1]
        return (-20.0 * np.exp(-0.2 * np.sqrt(np.sum(xs * xs, axis=-1) / n))
                - np.exp(np.sum(np.cos(2.0 * np.pi * xs), axis=-1) / n) + 20.0 + np.e)

    def __call__(self, x):  # one point: a one-dimensional float64 array
        self.calls += 1
        return float(self.values(x))

    def eval_batch(self, xs):  # several points: one row each; one value per row
        self.calls += len(xs)
        self.batches += 1
        return self.values(xs)


def main():
    dim = 5
    low, high = np.full(dim, -32.768), np.full(dim, 32.768)
    f = Ackley()
    result = tamsel.dmc_population_optimize(f, low, high, budget=5000, seed=3)
    print("5-D Ackley on [-32.768, 32.768]^5 (global minimum 0 at the origin)")
    print(f"best value : {result['best_val']:.3g}")
    print("best point : [" + ", ".join(f"{v:+.2e}" for v in result["best_pos"]) + "]")
    print(f"work       : {result['n_evals']} evaluations ({f.calls} points, {f.batches} batches among "
          f"the calls), {result['controls']} population controls")


if __name__ == "__main__":
    main()
