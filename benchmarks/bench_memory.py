"""What a long global_optimize run holds: the peak of the memory a run takes above what the
process held when the call began, and that peak per call, for both policies at several dimensions
and budgets up to past the archive's cap.

Each run is made in a fresh interpreter, after importing the module and starting its worker pool
with a small call, so that the peak measured is the run's own: the resident peak (VmHWM) above the
resident size at the start, and the address-space peak (VmPeak) above the address space at the
start. The objective is the sphere x @ x over [-1, 1]^d, computed with elementwise operations;
the default policy's runs are given noise_sigma with Gaussian noise of that level added, so that
they spend their budget instead of stopping when gains look unlikely. The archive keeps at most
`capacity` rows (shown for each dimension); budgets past it show the peak levelling off.

    python3 benchmarks/bench_memory.py [--dims 5 50 200] [--policies legacy auto]
                                       [--budgets-per-capacity 0.1 0.5 1.2] [--seed 0]

Prints a table; asserts nothing. Runs past the cap take minutes each (the surrogate refits the
whole archive on every pull).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

# The archive's row cap as the module sets it: min(budget, 2^30 / row, (1.25 GiB - one block of
# rows - 32 MiB for a small fit) / (row + 40)) with a row of 8 (d + 1) bytes and blocks of about
# 1 MiB of rows.
GIB = 1 << 30


def capacity(dim):
    row = 8 * (dim + 1)
    block = max(1, (1 << 20) // row)
    room = (5 * GIB) // 4 - (block - 1) * row - (32 << 20)
    return min(GIB // row, room // (row + 40))


CHILD = r"""
import json, sys, time
import numpy as np, tamsel
dim, budget, policy, seed = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def status():
    out = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmPeak", "VmRSS", "VmSize"):
                out[key] = int(value.split()[0]) * 1024
    return out

low, high = -np.ones(dim), np.ones(dim)
calls = [0]
kwargs = {}
if policy == "legacy":
    kwargs["policy"] = "legacy"
    def f(x):
        calls[0] += 1
        return float(np.sum(x * x))
else:
    sigma = 0.3
    kwargs["noise_sigma"] = sigma
    rng = np.random.default_rng(seed)
    def f(x):
        calls[0] += 1
        return float(np.sum(x * x)) + sigma * float(rng.standard_normal())
tamsel.global_optimize(lambda x: 0.0, low, high, 20, 0)  # starts the worker pool
calls[0] = 0
start = status()
t0 = time.perf_counter()
result = tamsel.global_optimize(f, low, high, budget, seed, **kwargs)
seconds = time.perf_counter() - t0
end = status()
print(json.dumps({"calls": calls[0], "seconds": seconds,
                  "rss": end["VmHWM"] - start["VmRSS"], "vm": end["VmPeak"] - start["VmSize"],
                  "best": result["best_val"]}))
"""


def measure(dim, budget, policy, seed):
    # From a neutral folder, so that the source tree's tamsel/ never shadows the installed package.
    out = subprocess.run([sys.executable, "-c", CHILD, str(dim), str(budget), policy, str(seed)],
                         capture_output=True, text=True, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr else "failed"}
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dims", type=int, nargs="+", default=[5, 50, 200])
    parser.add_argument("--policies", nargs="+", default=["legacy", "auto"],
                        choices=["legacy", "auto"])
    parser.add_argument("--budgets-per-capacity", type=float, nargs="+", default=[0.1, 0.5, 1.2],
                        help="budgets as fractions of each dimension's archive cap")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    mib = 1 << 20
    print("peak above the start of the call, in MiB (resident / address space), and resident "
          "bytes per call")
    print(f"{'policy':>7} {'dim':>4} {'capacity':>10} {'budget':>10} {'calls':>10} "
          f"{'seconds':>8} {'resident':>9} {'address':>9} {'B/call':>7}")
    for policy in args.policies:
        for dim in args.dims:
            cap = capacity(dim)
            for fraction in args.budgets_per_capacity:
                budget = max(1000, int(fraction * cap))
                r = measure(dim, budget, policy, args.seed)
                if "error" in r:
                    print(f"{policy:>7} {dim:>4} {cap:>10} {budget:>10}  {r['error']}")
                    continue
                per_call = r["rss"] / max(r["calls"], 1)
                print(f"{policy:>7} {dim:>4} {cap:>10} {budget:>10} {r['calls']:>10} "
                      f"{r['seconds']:>8.1f} {r['rss'] / mib:>9.0f} {r['vm'] / mib:>9.0f} "
                      f"{per_call:>7.0f}", flush=True)


if __name__ == "__main__":
    main()
