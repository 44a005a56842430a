"""Cluster search: the lowest-energy arrangement of 13 Lennard-Jones points.

The published global minimum is the Mackay icosahedron at -44.326801 (unit depth and length).
`cluster_search` takes the energy and the gradient of a flat state of 3n coordinates (point i at
3i, 3i+1, 3i+2); every energy-and-gradient evaluation of a quench, and every gradient it asks for
on its own, is one unit of `budget`.
"""
import numpy as np

import tamsel

N = 13
I, J = np.triu_indices(N, 1)


def energy(x):
    d = x.reshape(N, 3)[I] - x.reshape(N, 3)[J]
    s = 1.0 / np.einsum("ij,ij->i", d, d) ** 3
    return float(4.0 * np.sum(s * s - s))


def gradient(x):
    d = x.reshape(N, 3)[I] - x.reshape(N, 3)[J]
    r2 = np.einsum("ij,ij->i", d, d)
    s = 1.0 / r2 ** 3
    c = ((24.0 * s - 48.0 * s * s) / r2)[:, None] * d
    g = np.zeros((N, 3))
    np.add.at(g, I, c)
    np.add.at(g, J, -c)
    return g.ravel()


def main():
    result = tamsel.cluster_search(energy, gradient, N, budget=5000, seed=1)
    points = result["best"].reshape(N, 3)
    radius = np.linalg.norm(points - points.mean(axis=0), axis=1)
    print(f"LJ{N}: best energy {result['best_energy']:.6f} (global minimum -44.326801) "
          f"after {result['hops']} hops")
    print(f"distances of the points from their centre: {np.round(np.sort(radius), 3)}")


if __name__ == "__main__":
    main()
