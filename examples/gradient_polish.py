"""Gradient-based local polish: the 4-dimensional Rosenbrock function over [-2, 2]^4.

`polish` refines one start by projected-gradient L-BFGS and never leaves the box; `max_fevals`
bounds its objective calls (gradient calls come on top, one per iteration). `qmc_polish` first
evaluates a low-discrepancy design of starts and polishes the best `top_k` of them. The minimum
is 0 at (1, 1, 1, 1).
"""
import numpy as np

import tamsel


def rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g  # a one-dimensional float64 array of the point's length


def main():
    dim = 4
    low, high = np.full(dim, -2.0), np.full(dim, 2.0)

    r = tamsel.polish(rosenbrock, rosenbrock_grad, low, high, x0=np.full(dim, -1.2), max_fevals=500)
    print("polish from (-1.2, ...):")
    print(f"  best value {r['best_val']:.3g} at [" + ", ".join(f"{v:.6f}" for v in r["best_pos"]) + "]")
    print(f"  {r['n_evals']} evaluations, {r['n_grads']} gradients; projected-gradient norm "
          f"{r['projected_grad_norm']:.2e}, stationary: {r['projected_stationary']}")

    m = tamsel.qmc_polish(rosenbrock, rosenbrock_grad, low, high, n_starts=16,
                          max_fevals_per_start=300, seed=1, top_k=3)
    print("qmc_polish, 16 starts, the best 3 polished:")
    print(f"  best value {m['best_val']:.3g}; {m['n_evals']} evaluations, {m['n_grads']} gradients")
    for value, stationary in zip(m["polished_values"], m["polished_stationary"]):
        print(f"  polished start: value {value:.3g}, stationary: {stationary}")


if __name__ == "__main__":
    main()
