"""KnnImputer(k=5).fit(X).transform(X) against scikit-learn's KNNImputer(n_neighbors=5) on the
same tables (normal values, 10% of the entries missing at random), in one run, with the share
of the machine's arithmetic limit that mirvo's pass reaches.

Each library runs in its own subprocess per table, so that its peak memory can be read:
the peak resident set size of the run (VmHWM, reset just before it) minus the resident size
just before it (the table is loaded and the library imported by then). The two libraries take
turns, one subprocess each per round, and the medians of all rounds are compared. scikit-learn
needs about half a minute at 20,000 rows on a two-core machine and runs out of memory well
before 100,000 rows, so it is left out above --sklearn-max-rows.

The limit: bench/knn_limit.cpp, built here with -march=native, runs the kernel's arithmetic
(a subtraction, a multiplication and an addition per target-donor pair and coordinate, the same
register blocking) without missing values, one copy per CPU at once, just before each of mirvo's
turns; the sum of their rates is the machine's limit in pair-coordinates per second at that
moment. mirvo's share is (rows with a missing entry x fitted rows x columns) / median time /
median limit: the whole fit + transform, selection, walks and conversion included, counted as if
every coordinate were computed."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile

import numpy as np

from bench.common import random_table, run_child

CHILD = r"""
import json, sys, time
import numpy as np
from bench.common import reset_peak, resident_bytes
library, path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = np.load(path)
if library == "mirvo":
    import mirvo
    make = lambda: mirvo.KnnImputer(k=5)
else:
    from sklearn.impute import KNNImputer
    make = lambda: KNNImputer(n_neighbors=5)
reset_peak()
before = resident_bytes("VmRSS")
times = []
for _ in range(repeats):
    start = time.perf_counter()
    make().fit(data).transform(data)
    times.append(time.perf_counter() - start)
peak = resident_bytes("VmHWM") - before
print(json.dumps({"times": times, "peak": max(peak, 0)}))
"""


HERE = pathlib.Path(__file__).resolve().parent
TARGET_RATIO = 30.0  # at 20,000 rows
TARGET_LARGE_SECONDS = 60.0  # fit + transform at 100,000 rows


def build_limit(tmp: str) -> str | None:
    """The limit program, built for this machine, or None without a C++ compiler."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        return None
    binary = os.path.join(tmp, "knn_limit")
    subprocess.run([compiler, "-O3", "-std=c++20", "-march=native", "-ffp-contract=off", "-Wno-psabi",
                    str(HERE / "knn_limit.cpp"), "-o", binary], check=True)
    return binary


def arithmetic_limit(binary: str) -> dict:
    """The machine's limit in pair-coordinates per second now: one copy of the limit program per
    CPU at once, their rates summed."""
    cpus = os.cpu_count() or 1
    copies = [subprocess.Popen([binary], stdout=subprocess.PIPE, text=True) for _ in range(cpus)]
    rates = [json.loads(p.communicate()[0]) for p in copies]
    return {"per_core": max(r["pair_coordinates_per_second"] for r in rates),
            "machine": sum(r["pair_coordinates_per_second"] for r in rates),
            "bits": rates[0]["vector_bits"], "cpus": cpus}


def run(library: str, path: str, repeats: int) -> dict:
    return run_child(CHILD, library, path, str(repeats))


def check_agreement(cols: int) -> float:
    """Largest difference between the two on a small table: both must compute the same fill."""
    import mirvo
    from sklearn.impute import KNNImputer

    data = random_table(1000, cols, seed=1)
    ours = mirvo.KnnImputer(k=5).fit(data).transform(data)
    theirs = KNNImputer(n_neighbors=5).fit(data).transform(data)
    return float(np.max(np.abs(ours - theirs)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="5000,20000,100000", help="row counts, comma-separated")
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3, help="turns of each library per table")
    parser.add_argument("--repeats", type=int, default=3, help="mirvo runs per turn")
    parser.add_argument("--sklearn-max-rows", type=int, default=20_000,
                        help="larger tables run mirvo alone (scikit-learn runs out of memory)")
    args = parser.parse_args()

    difference = check_agreement(args.cols)
    print(f"agreement on 1000 x {args.cols}: largest difference {difference:.1e}")
    assert difference < 1e-9, "mirvo and scikit-learn fill the table differently"

    with tempfile.TemporaryDirectory() as tmp:
        binary = build_limit(tmp)
        if binary is None:
            print("no C++ compiler: the arithmetic limit is not measured")
        else:
            # Measured again just before each of mirvo's turns, as other work on the machine comes and goes.
            limit = arithmetic_limit(binary)
            print(f"arithmetic limit of the distance kernel ({limit['bits']}-bit vectors, "
                  f"{limit['cpus']} copies at once): {limit['machine'] / 1e9:.1f} G pair-coordinates/s "
                  f"({3 * limit['machine'] / 1e9:.0f} GFLOP/s; best single copy {limit['per_core'] / 1e9:.1f} G/s) "
                  f"now; the share below is against the median of the limits measured beside mirvo's turns")
        print(f"KnnImputer k=5, fit(X).transform(X), {args.cols} columns, 10% NaN; "
              f"{os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f} at the start; "
              f"peak = extra resident memory during the runs")
        print(f"{'rows':>7} {'mirvo':>9} {'sklearn':>9} {'ratio':>7} {'target':>8} {'of limit':>9}"
              f"  {'mirvo peak':>11} {'sklearn peak':>13}")
        for rows in (int(s) for s in args.sizes.split(",")):
            data = random_table(rows, args.cols, seed=0)
            path = os.path.join(tmp, f"table_{rows}.npy")
            np.save(path, data)
            with_peer = rows <= args.sklearn_max_rows
            ours, theirs = {"times": [], "peak": 0}, {"times": [], "peak": 0}
            limits = []
            for _ in range(args.rounds if with_peer else 1):
                for side, library, repeats in ((ours, "mirvo", args.repeats), (theirs, "sklearn", 1)):
                    if library == "sklearn" and not with_peer:
                        continue
                    if library == "mirvo" and binary is not None:
                        limits.append(arithmetic_limit(binary)["machine"])
                    result = run(library, path, repeats)
                    side["times"] += result["times"]
                    side["peak"] = max(side["peak"], result["peak"])
            t_ours = statistics.median(ours["times"])
            work = int(np.isnan(data).any(axis=1).sum()) * rows * args.cols
            share = f"{work / t_ours / statistics.median(limits):>8.0%}" if limits else f"{'-':>8}"
            if with_peer:
                t_theirs = statistics.median(theirs["times"])
                target = f">= {TARGET_RATIO:.0f}x" if rows == 20_000 else ""
                print(f"{rows:>7} {t_ours:>8.3f}s {t_theirs:>8.2f}s {t_theirs / t_ours:>6.1f}x {target:>8} {share} "
                      f" {ours['peak'] / 2**20:>8.1f} MB {theirs['peak'] / 2**20:>10.1f} MB"
                      f"   (runs: {len(ours['times'])} / {len(theirs['times'])})")
            else:
                target = f"< {TARGET_LARGE_SECONDS:.0f} s" if rows == 100_000 else ""
                print(f"{rows:>7} {t_ours:>8.3f}s {'-':>9} {'-':>7} {target:>8} {share} "
                      f" {ours['peak'] / 2**20:>8.1f} MB {'-':>10}      (runs: {len(ours['times'])} / 0)")
        print(f"load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
