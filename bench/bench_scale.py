"""Peak memory and time of every imputer on a large table: 100,000 x 50 with 10% NaN
(KnnImputer on 20,000 x 50). Each imputer runs in a fresh process; its peak is the high-water
mark of resident memory above what the process held with the table built, stated as a multiple
of the table's own size (target: at most 4 copies)."""

from __future__ import annotations

import argparse
import time

from bench.common import run_child

CHILD = r"""
import json, sys, time, warnings
import mirvo
from bench.common import random_table, reset_peak, resident_bytes

warnings.simplefilter("ignore")
rows, cols, make = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = random_table(rows, cols, seed=0)
imputer = eval(make, {"mirvo": mirvo})
# Warm the module and the worker pool on a small table, so their one-off costs are not counted.
eval(make, {"mirvo": mirvo}).fit(data[:200]).transform(data[:200])

result = {"table_bytes": data.nbytes}
for step in ("fit", "transform"):
    reset_peak()
    baseline = resident_bytes("VmRSS")
    start = time.perf_counter()
    out = imputer.fit(data) if step == "fit" else imputer.transform(data)
    result[step + "_seconds"] = time.perf_counter() - start
    result[step + "_peak_bytes"] = resident_bytes("VmHWM") - baseline
    del out
    reset_peak()
    result[step + "_kept_bytes"] = resident_bytes("VmRSS") - baseline  # what the imputer keeps after fit
print(json.dumps(result))
"""

IMPUTERS = [
    ("SimpleImputer", "mirvo.SimpleImputer()", False),
    ("ConstantImputer", "mirvo.ConstantImputer(0.0)", False),
    ("KnnImputer", "mirvo.KnnImputer()", True),
    ("Mice", "mirvo.Mice()", False),
    ("MissForest", "mirvo.MissForest(seed=0)", False),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--knn-rows", type=int, default=20_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--only", nargs="*", help="run only these classes")
    args = parser.parse_args()

    print(f"table {args.rows} x {args.cols} (KnnImputer {args.knn_rows} x {args.cols}), 10% NaN")
    print("  peak = high-water resident memory above the baseline, in copies of the table;")
    print("  kept = what the fitted imputer still holds after fit (its learned state), included in the fit peak")
    print(f"  {'imputer':<34} {'fit s':>8} {'transform s':>12} {'fit peak':>9} {'kept':>7} {'transform peak':>15}")
    for name, make, knn in IMPUTERS:
        if args.only and name not in args.only:
            continue
        rows = args.knn_rows if knn else args.rows
        started = time.perf_counter()
        r = run_child(CHILD, str(rows), str(args.cols), make)
        table = r["table_bytes"]
        print(f"  {make:<34} {r['fit_seconds']:8.2f} {r['transform_seconds']:12.2f} "
              f"{r['fit_peak_bytes'] / table:8.2f}x {r['fit_kept_bytes'] / table:6.2f}x "
              f"{r['transform_peak_bytes'] / table:14.2f}x"
              f"   (table {table / 2**20:.0f} MiB, run {time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
