"""The portfolio optimiser: `global_optimize` on the 5-dimensional Styblinski-Tang function.

Styblinski-Tang over [-5, 5]^5 has 2^5 local minima; the global one is -39.16617 * 5 at
x_i = -2.903534. One budget is shared among the module's building blocks; objective and gradient
calls cost one unit each, and the run may stop before the budget is spent once further gains look
unlikely. `arm_pulls` counts the budget slices each building block was given.
"""
import numpy as np

import tamsel


def styblinski_tang(x):
    return float(0.5 * np.sum(x ** 4 - 16.0 * x ** 2 + 5.0 * x))


def styblinski_tang_grad(x):
    return 0.5 * (4.0 * x ** 3 - 32.0 * x + 5.0)


def main():
    dim = 5
    low, high = np.full(dim, -5.0), np.full(dim, 5.0)
    r = tamsel.global_optimize(styblinski_tang, low, high, budget=5000, seed=1,
                               grad_fn=styblinski_tang_grad)
    print(f"5-D Styblinski-Tang (global minimum {-39.16616570377142 * dim:.5f})")
    print(f"best value : {r['best_val']:.5f}")
    print("best point : [" + ", ".join(f"{v:+.6f}" for v in r["best_pos"]) + "]")
    print(f"work       : {r['n_evals']} evaluations + {r['n_grads']} gradients of a budget of 5000")
    print("slices     : " + ", ".join(f"{arm} {n}" for arm, n in r["arm_pulls"].items() if n))


if __name__ == "__main__":
    main()
