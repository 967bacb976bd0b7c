"""SimpleImputer fit + transform on a 1,000,000 x 20 table with 10% NaN, against scikit-learn's
SimpleImputer(strategy="mean") and a plain NumPy copy of the same table, in one run (the three take
turns, so a change in the machine's load falls on all alike).

A copy reads the table once and writes it once; fit + transform must read it twice (fit, then
transform) and write it once, so at the machine's copy bandwidth (bench/limits.py) its floor is 1.5
copies. Printed: the medians, the ratios, and the share of that floor the call reaches."""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from sklearn.impute import SimpleImputer as SkSimpleImputer

import mirvo
from bench.common import load_average, random_table
from bench.limits import machine_limits


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()

    data = random_table(args.rows, args.cols, seed=0)
    ours = mirvo.SimpleImputer().fit(data).transform(data)
    theirs = SkSimpleImputer(strategy="mean").fit(data).transform(data)
    assert np.allclose(ours, theirs, rtol=1e-12, atol=0.0), "results differ"
    del ours, theirs

    calls = {
        "mirvo": lambda: mirvo.SimpleImputer().fit(data).transform(data),
        "sklearn": lambda: SkSimpleImputer(strategy="mean").fit(data).transform(data),
        "copy": lambda: data.copy(),
    }
    times = {name: [] for name in calls}
    for _ in range(args.repeats):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - start)
            del result
    median = {name: statistics.median(t) for name, t in times.items()}

    copy_bandwidth = machine_limits()["memory_gb_per_s"]["copy_all_workers"] * 1e9
    floor = 3 * data.nbytes / copy_bandwidth  # two reads and a write at the copy's bandwidth
    print(f"table {args.rows} x {args.cols}, 10% NaN, median of {args.repeats} runs, load average {load_average():.2f}")
    print(f"  mirvo SimpleImputer fit+transform   {median['mirvo'] * 1e3:9.1f} ms")
    print(f"  sklearn SimpleImputer(mean)         {median['sklearn'] * 1e3:9.1f} ms")
    print(f"  numpy copy of the table             {median['copy'] * 1e3:9.1f} ms")
    print(f"  speed-up over sklearn   {median['sklearn'] / median['mirvo']:6.2f}x")
    print(f"  time / numpy copy       {median['mirvo'] / median['copy']:6.2f}x   (target: at most 1.5x)")
    print(f"  machine floor (2 reads + 1 write at {copy_bandwidth / 1e9:.1f} GB/s) {floor * 1e3:.1f} ms: "
          f"the call reaches {floor / median['mirvo']:.0%} of it")


if __name__ == "__main__":
    main()
