"""Records the outputs of fixed calls of every public function, to show that a change keeps
results bit for bit.

    python3 scripts/golden_outputs.py record before.json
    ... change, rebuild, reinstall ...
    python3 scripts/golden_outputs.py record after.json
    python3 scripts/golden_outputs.py compare before.json after.json

Every float is written with float.hex, and each call also records a digest of every point the
module handed to the objective and gradient, in order, so a changed draw order shows even when
the final result happens to agree. Functions the installed module lacks are skipped, so the
script serves while the module grows.
"""
import hashlib
import json
import math
import sys

import numpy as np

import tamsel


def enc(v):
    """A JSON-safe, bit-exact form of a result."""
    if isinstance(v, float):
        return float(v).hex()
    if isinstance(v, (bool, int, str)) or v is None:
        return v
    if isinstance(v, np.ndarray):
        return {"shape": list(v.shape), "dtype": str(v.dtype),
                "data": [float(x).hex() for x in v.ravel().tolist()]}
    if isinstance(v, dict):
        return {str(k): enc(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [enc(x) for x in v]
    if isinstance(v, tamsel.History):
        return {"best_pos": enc(v.best_pos), "best_val": enc(v.best_val),
                "total_accepted": v.total_accepted, "total_rejected": v.total_rejected,
                "epochs": [[e.epoch, enc(e.temp), e.accepted, e.rejected, enc(e.best_val)]
                           for e in v.epochs]}
    return repr(v)


class Recorder:
    """Objective and gradient that digest every point they are given."""

    def __init__(self, f, g=None):
        self.f, self.g = f, g
        self.h = hashlib.sha256()
        self.n_f = self.n_g = 0

    def obj(self, x):
        self.n_f += 1
        self.h.update(b"f" + np.ascontiguousarray(x, dtype=np.float64).tobytes())
        return self.f(x)

    def grad(self, x):
        self.n_g += 1
        self.h.update(b"g" + np.ascontiguousarray(x, dtype=np.float64).tobytes())
        return self.g(x)

    def summary(self):
        return {"calls_f": self.n_f, "calls_g": self.n_g, "points": self.h.hexdigest()}


def rastrigin(x):
    return float(10.0 * x.size + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x)))


def rastrigin_grad(x):
    return 2.0 * x + 20.0 * np.pi * np.sin(2.0 * np.pi * x)


def rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def rosenbrock_grad(x):
    g = np.zeros_like(x)
    g[:-1] = -400.0 * x[:-1] * (x[1:] - x[:-1] ** 2) - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * (x[1:] - x[:-1] ** 2)
    return g


def lj_energy(x):
    p = x.reshape(-1, 3)
    d = p[:, None, :] - p[None, :, :]
    r2 = np.sum(d * d, axis=-1)
    iu = np.triu_indices(len(p), 1)
    s6 = 1.0 / r2[iu] ** 3
    return float(np.sum(4.0 * (s6 * s6 - s6)))


def lj_grad(x):
    p = x.reshape(-1, 3)
    d = p[:, None, :] - p[None, :, :]
    r2 = np.sum(d * d, axis=-1)
    np.fill_diagonal(r2, 1.0)
    s6 = 1.0 / r2 ** 3
    c = (-48.0 * s6 * s6 + 24.0 * s6) / r2
    np.fill_diagonal(c, 0.0)
    return np.sum(c[:, :, None] * d, axis=1).ravel()


def box(dim, w=5.12):
    return np.full(dim, -w), np.full(dim, w)


def cases():
    """(name, function name, call) triples; call(core, rec) returns the result."""
    lo2, hi2 = box(2)
    lo5, hi5 = box(5)
    lo10, hi10 = box(10, 2.0)
    lo50, hi50 = box(50)
    c = []

    def add(name, fn, call, f=rastrigin, g=rastrigin_grad):
        c.append((name, fn, call, f, g))

    add("low_discrepancy_points", "low_discrepancy_points",
        lambda m, r: m.low_discrepancy_points(lo5, hi5, 17, 3))
    add("osa_acceptance_rate", "osa_acceptance_rate",
        lambda m, r: m.osa_acceptance_rate(0.3, 1.0, 0.5, 500, 0.0, 9))
    add("pilot_draws_qmc", "pilot_draws_qmc", lambda m, r: m.pilot_draws_qmc(40, 5))
    for preset in ("Boltzmann", "Fast", "Gsa"):
        add(f"run/{preset}", "run", lambda m, r, p=preset: m.run(
            r.obj, lo5, hi5, getattr(m, p)(), n_epochs=12, steps_per_epoch=30, seed=3))
        add(f"run/{preset}/50", "run", lambda m, r, p=preset: m.run(
            r.obj, lo50, hi50, getattr(m, p)(), n_epochs=4, steps_per_epoch=40, seed=4))
        add(f"run_qmc/{preset}", "run_qmc", lambda m, r, p=preset: m.run_qmc(
            r.obj, lo5, hi5, getattr(m, p)(), n_starts=3, n_epochs=6, steps_per_epoch=20, seed=5))
    add("run_hmc", "run_hmc", lambda m, r: m.run_hmc(
        r.obj, r.grad, lo5, hi5, n_epochs=8, steps_per_epoch=10, seed=6))
    add("run_hmc/q", "run_hmc", lambda m, r: m.run_hmc(
        r.obj, r.grad, lo5, hi5, q=1.3, n_epochs=5, steps_per_epoch=10, seed=7))
    add("polish", "polish", lambda m, r: m.polish(
        r.obj, r.grad, lo10, hi10, np.linspace(-1.5, 1.7, 10), max_fevals=300),
        rosenbrock, rosenbrock_grad)
    add("qmc_polish", "qmc_polish", lambda m, r: m.qmc_polish(
        r.obj, r.grad, lo5, hi5, 6, 40, seed=8, top_k=3))
    add("shifted_qmc_polish", "shifted_qmc_polish", lambda m, r: m.shifted_qmc_polish(
        r.obj, r.grad, lo5, hi5, 4, 30, seed=9, n_replicates=2))
    add("qmc_best1bin_scout", "qmc_best1bin_scout", lambda m, r: m.qmc_best1bin_scout(
        r.obj, lo5, hi5, 400, seed=10))
    add("qmc_gsa_global_search", "qmc_gsa_global_search", lambda m, r: m.qmc_gsa_global_search(
        r.obj, lo5, hi5, 400, seed=11))
    add("qmc_trust_region_poll", "qmc_trust_region_poll", lambda m, r: m.qmc_trust_region_poll(
        r.obj, lo5, hi5, np.full(5, 0.7), 200, seed=12))
    add("additive_independence", "additive_independence", lambda m, r: m.additive_independence(
        r.obj, lo5, hi5, 600, seed=13))
    add("estimate_gle_omega0", "estimate_gle_omega0", lambda m, r: m.estimate_gle_omega0(
        r.obj, r.grad, lo5, hi5))
    add("gle_langevin", "gle_langevin", lambda m, r: m.gle_langevin(
        r.obj, r.grad, lo5, hi5, 300, seed=14))
    add("gle_langevin/omega0", "gle_langevin", lambda m, r: m.gle_langevin(
        r.obj, r.grad, lo5, hi5, 300, seed=14, omega0=2.0, x0=np.full(5, 1.0)))
    add("gle_langevin_preconditioned", "gle_langevin_preconditioned",
        lambda m, r: m.gle_langevin_preconditioned(r.obj, r.grad, lo5, hi5, 300, seed=15))
    add("dmc_population_optimize", "dmc_population_optimize",
        lambda m, r: m.dmc_population_optimize(r.obj, lo5, hi5, 800, seed=16))
    add("dmc_population_optimize/grad", "dmc_population_optimize",
        lambda m, r: m.dmc_population_optimize(r.obj, lo5, hi5, 800, seed=17, grad_fn=r.grad,
                                               x0=np.full(5, 9.0)))
    for fn in ("gpmd_optimize", "amsa_optimize", "bfwt_optimize"):
        add(fn, fn, lambda m, r, fn=fn: getattr(m, fn)(r.obj, lo5, hi5, 700, seed=18))
        add(fn + "/grad", fn, lambda m, r, fn=fn: getattr(m, fn)(
            r.obj, lo5, hi5, 700, seed=19, grad_fn=r.grad, x0=np.full(5, 0.3)))
    for policy in ("auto", "legacy"):
        add(f"global_optimize/{policy}", "global_optimize", lambda m, r, p=policy:
            m.global_optimize(r.obj, lo5, hi5, 1500, seed=20, policy=p))
        add(f"global_optimize/{policy}/grad", "global_optimize", lambda m, r, p=policy:
            m.global_optimize(r.obj, lo5, hi5, 1500, seed=21, grad_fn=r.grad, policy=p))
    add("global_optimize/noisy", "global_optimize", lambda m, r:
        m.global_optimize(r.obj, lo5, hi5, 800, seed=22, noise_sigma=0.1))
    add("global_optimize/2d", "global_optimize", lambda m, r:
        m.global_optimize(r.obj, lo2, hi2, 300, seed=23, grad_fn=r.grad))
    for rec, der in ((False, False), (True, False), (False, True)):
        add(f"cluster_search/{rec}/{der}", "cluster_search", lambda m, r, a=rec, b=der:
            m.cluster_search(r.obj, r.grad, 7, 600, seed=24, recommended=a, derived=b),
            lj_energy, lj_grad)

    def objective_handle_cases():
        def make(m, r, g=True):
            bounds = m.Bounds(lo5, hi5)
            return m.PyObjective(r.obj, bounds, r.grad if g else None)
        add("qmc_polish_objective", "qmc_polish_objective", lambda m, r: m.qmc_polish_objective(
            make(m, r), 5, 30, seed=25))
        add("qmc_best1bin_scout_objective", "qmc_best1bin_scout_objective",
            lambda m, r: m.qmc_best1bin_scout_objective(make(m, r, False), 300, seed=26))
        add("qmc_gsa_global_search_objective", "qmc_gsa_global_search_objective",
            lambda m, r: m.qmc_gsa_global_search_objective(make(m, r, False), 300, seed=27))
        add("qmc_trust_region_poll_objective", "qmc_trust_region_poll_objective",
            lambda m, r: m.qmc_trust_region_poll_objective(make(m, r, False), np.zeros(5), 150,
                                                           seed=28))
        add("gle_langevin_objective", "gle_langevin_objective",
            lambda m, r: m.gle_langevin_objective(make(m, r), 200, seed=29))
        add("gle_langevin_preconditioned_objective", "gle_langevin_preconditioned_objective",
            lambda m, r: m.gle_langevin_preconditioned_objective(make(m, r), 200, seed=30))
        add("global_optimize_objective", "global_optimize_objective",
            lambda m, r: m.global_optimize_objective(make(m, r), 900, seed=31))
    objective_handle_cases()

    def classes(m, r):
        out = {}
        b = m.BasinBias(4, 0.05, 0.3, 4.0)
        pts = np.linspace(-1.0, 1.0, 12)
        out["bias"] = [b.deposit(pts, 0.7), b.deposit(pts * 1.01, 0.7), b.potential(pts),
                       b.n_basins, b.deepest, b.missing_mass, repr(b)]
        for ctor in ("recommended", "derived", "for_cluster"):
            cfg = getattr(m.Config, ctor)(13)
            out[ctor] = [repr(cfg)] + [enc(getattr(cfg, a)) for a in dir(cfg)
                                       if not a.startswith("_") and not callable(getattr(cfg, a))]
        led = m.Ledger(100)
        out["ledger"] = [repr(led), led.budget, led.spent, led.remaining, enc(led.best)]
        bounds = m.Bounds(lo5, hi5, 0.5)
        out["bounds"] = [bounds.contains(np.full(5, 5.5)),
                         enc(bounds.clip(np.linspace(-9, 9, 5))), bounds.dims, bounds.slack]
        pre = [m.Boltzmann(2.0, 0.3), m.Fast(1.5, 0.2), m.Gsa(1.0, 2.5, 1.5)]
        out["presets"] = [repr(p) for p in pre]
        return out
    add("classes", None, classes)
    return c


def record(path):
    core = tamsel._core
    out = {}
    for name, fn, call, f, g in cases():
        if fn is not None and not hasattr(core, fn):
            continue
        rec = Recorder(f, g)
        try:
            res = enc(call(core, rec))
        except BaseException as e:  # a changed error is a changed output too
            res = {"raised": type(e).__name__, "text": str(e)}
        out[name] = {"result": res, "calls": rec.summary()}
    with open(path, "w") as fh:
        json.dump(out, fh, indent=1, sort_keys=True)
    print(f"recorded {len(out)} calls to {path}")


def compare(a, b):
    with open(a) as fa, open(b) as fb:
        A, B = json.load(fa), json.load(fb)
    common = sorted(set(A) & set(B))
    bad = [k for k in common if A[k] != B[k]]
    for k in sorted(set(A) ^ set(B)):
        print(f"only in {'first' if k in A else 'second'}: {k}")
    for k in bad:
        print(f"DIFFERENT: {k}")
    print(f"{len(common) - len(bad)} of {len(common)} common calls identical")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "record":
        record(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
