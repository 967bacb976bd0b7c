"""KnnImputer(k=5).fit(X).transform(X) against scikit-learn's KNNImputer(n_neighbors=5) on the
same tables (normal values, 10% of the entries missing at random), in one run.

Each library runs in its own subprocess per table, so that its peak memory can be read:
the peak resident set size of the run (VmHWM, reset just before it) minus the resident size
just before it (the table is loaded and the library imported by then). scikit-learn needs about a minute at 20,000 rows on
a two-core machine, so it runs once there."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, resource, sys, time
import numpy as np
library, path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = np.load(path)
if library == "mirvo":
    import mirvo
    make = lambda: mirvo.KnnImputer(k=5)
else:
    from sklearn.impute import KNNImputer
    make = lambda: KNNImputer(n_neighbors=5)
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
def reset_peak():
    try:  # Linux: sets the peak resident size back to the current one
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
reset_peak()
before = status("VmRSS")
times = []
for _ in range(repeats):
    start = time.perf_counter()
    make().fit(data).transform(data)
    times.append(time.perf_counter() - start)
peak = status("VmHWM") - before
print(json.dumps({"times": times, "peak": max(peak, 0)}))
"""


def table(rows: int, cols: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random(data.shape) < 0.1] = np.nan
    return data


def run(library: str, path: str, repeats: int) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, library, path, str(repeats)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def check_agreement(cols: int) -> float:
    """Largest difference between the two on a small table: both must compute the same fill."""
    import mirvo
    from sklearn.impute import KNNImputer

    data = table(1000, cols, seed=1)
    ours = mirvo.KnnImputer(k=5).fit(data).transform(data)
    theirs = KNNImputer(n_neighbors=5).fit(data).transform(data)
    return float(np.max(np.abs(ours - theirs)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="5000,20000", help="row counts, comma-separated")
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5, help="mirvo runs per table")
    parser.add_argument("--sklearn-repeats", type=int, default=3, help="scikit-learn runs below 20,000 rows")
    args = parser.parse_args()

    difference = check_agreement(args.cols)
    print(f"agreement on 1000 x {args.cols}: largest difference {difference:.1e}")
    assert difference < 1e-9, "mirvo and scikit-learn fill the table differently"

    print(f"KnnImputer k=5, fit(X).transform(X), {args.cols} columns, 10% NaN; "
          f"{os.cpu_count()} CPUs; peak = extra resident memory during the runs")
    print(f"{'rows':>7} {'mirvo':>10} {'sklearn':>10} {'ratio':>8}  {'mirvo peak':>11} {'sklearn peak':>13}")
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (int(s) for s in args.sizes.split(",")):
            path = os.path.join(tmp, f"table_{rows}.npy")
            np.save(path, table(rows, args.cols))
            ours = run("mirvo", path, args.repeats)
            theirs = run("sklearn", path, 1 if rows >= 20_000 else args.sklearn_repeats)
            t_ours, t_theirs = statistics.median(ours["times"]), statistics.median(theirs["times"])
            print(f"{rows:>7} {t_ours:>9.3f}s {t_theirs:>9.2f}s {t_theirs / t_ours:>7.1f}x  "
                  f"{ours['peak'] / 2**20:>8.1f} MB {theirs['peak'] / 2**20:>10.1f} MB"
                  f"   (runs: {len(ours['times'])} / {len(theirs['times'])})")
    print("target: at least 10x faster than scikit-learn at 20,000 rows, with less peak memory")


if __name__ == "__main__":
    main()
