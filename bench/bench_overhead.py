"""The cost of the checks and the lock release of long calls: the mirvo calls of the bench scripts
(bench_simple, bench_knn, bench_mice, bench_missforest, at their default sizes) timed with this
build and with another build of the module (`--base`, a directory holding one), in child processes
that take turns so that a change in the machine's load falls on both alike.

    python -m bench.bench_overhead --base /path/to/other/build

Prints, per call, the median time of each build over all runs and their ratio."""

from __future__ import annotations

import argparse
import json
import statistics
import sys

from bench.common import run_child

CHILD = r"""
import json, sys, time, warnings
import mirvo
from bench.common import factor_table
warnings.simplefilter("ignore")
name, repeats = sys.argv[1], int(sys.argv[2])

def holed(rows, cols, share, seed):
    return factor_table(rows, cols, seed, noise=0.5, sine=False, share=share)

CALLS = {
    "SimpleImputer 1,000,000 x 20": (lambda: holed(1_000_000, 20, 0.1, 0), lambda d: mirvo.SimpleImputer().fit(d).transform(d)),
    "KnnImputer(k=5) 5,000 x 20": (lambda: holed(5000, 20, 0.1, 0), lambda d: mirvo.KnnImputer(k=5).fit(d).transform(d)),
    "Mice() 10,000 x 20": (lambda: holed(10000, 20, 0.1, 0), lambda d: mirvo.Mice().fit(d).transform(d)),
    "Mice(backend='linear') 10,000 x 20": (lambda: holed(10000, 20, 0.1, 0), lambda d: mirvo.Mice(backend="linear").fit(d).transform(d)),
    "MissForest() 20,000 x 20": (lambda: holed(20000, 20, 0.1, 0), lambda d: mirvo.MissForest(seed=0).fit(d).transform(d)),
}
make, call = CALLS[name]
data = make()
call(data)  # warm-up: the worker pool and the pages
times = []
for _ in range(repeats):
    start = time.perf_counter()
    call(data)
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""

NAMES = [
    "SimpleImputer 1,000,000 x 20",
    "KnnImputer(k=5) 5,000 x 20",
    "Mice() 10,000 x 20",
    "Mice(backend='linear') 10,000 x 20",
    "MissForest() 20,000 x 20",
]


def run(name: str, repeats: int, path: str | None) -> list[float]:
    return run_child(CHILD, name, str(repeats), path=path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, help="directory holding the other build of the module")
    parser.add_argument("--rounds", type=int, default=4, help="turns of each build per call")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per turn")
    parser.add_argument("--only", default=None, help="run only the calls whose name contains this text")
    args = parser.parse_args()
    for name in NAMES:
        if args.only and args.only not in name:
            continue
        ours, base = [], []
        for _ in range(args.rounds):
            ours += run(name, args.repeats, None)
            base += run(name, args.repeats, args.base)
        o, b = statistics.median(ours), statistics.median(base)
        print(f"{name:<36} this build {o:8.4f} s   other build {b:8.4f} s   ratio {o / b:6.3f}", flush=True)


if __name__ == "__main__":
    main()
