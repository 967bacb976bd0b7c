"""SimpleImputer fit + transform on a 1,000,000 x 20 table with 10% NaN, against scikit-learn's
SimpleImputer(strategy="mean") and a plain NumPy copy of the same table, in one run."""

from __future__ import annotations

import argparse

import numpy as np
from sklearn.impute import SimpleImputer as SkSimpleImputer

import mirvo
from bench.common import median_seconds, random_table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    data = random_table(args.rows, args.cols, seed=0)

    ours = mirvo.SimpleImputer().fit(data).transform(data)
    theirs = SkSimpleImputer(strategy="mean").fit(data).transform(data)
    assert np.allclose(ours, theirs, rtol=1e-12, atol=0.0), "results differ"

    t_ours = median_seconds(lambda: mirvo.SimpleImputer().fit(data).transform(data), args.repeats)
    t_sklearn = median_seconds(lambda: SkSimpleImputer(strategy="mean").fit(data).transform(data), args.repeats)
    t_copy = median_seconds(lambda: data.copy(), args.repeats)

    print(f"table {args.rows} x {args.cols}, 10% NaN, median of {args.repeats} runs")
    print(f"  mirvo SimpleImputer fit+transform   {t_ours * 1e3:9.1f} ms")
    print(f"  sklearn SimpleImputer(mean)         {t_sklearn * 1e3:9.1f} ms")
    print(f"  numpy copy of the table             {t_copy * 1e3:9.1f} ms")
    print(f"  speed-up over sklearn   {t_sklearn / t_ours:6.2f}x   (target: at least 3x)")
    print(f"  time / numpy copy       {t_ours / t_copy:6.2f}x   (target: at most 3x)")


if __name__ == "__main__":
    main()
