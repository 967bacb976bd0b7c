"""Multiple imputation with Mice(sample_posterior=True): coverage by simulation, and speed against scikit-learn.

Coverage. Each of --tables simulated tables has 300 rows: x1, x2 standard normal with correlation 0.5,
y = 1 + x1 + x2 + N(0, 1) noise, and x1 hidden in 30% of the rows, more often where y is large (row i with
probability 0.6 · rank(y_i) / (n − 1)), so the values are missing at random given y. Every table is imputed m = 20
times with 10 rounds, y ~ x1 + x2 is fitted by least squares on each completed table, and the m estimates of x1's
coefficient (truth 1) are pooled with mirvo.pool (complete-data degrees of freedom n − 3). It prints the bias,
the share of 95% intervals that cover the truth, their mean width and the time, for "pmm" and "linear", and
beside them one table imputed by the point fill of Mice() analysed as if complete. With 1,000 tables chance
alone moves coverage by about ±0.007; targets: coverage within 0.95 ± 0.025 and |bias| ≤ 0.02.

Speed. m = 5 imputations, 10 rounds, of a 10,000 x 20 table with 10% hidden, against five scikit-learn
IterativeImputer(sample_posterior=True, random_state=i, max_iter=10, tol=0) fits (its default regression,
Bayesian ridge), median of --repeats, the two sides in turn. Targets: "linear" at least 10x faster, "pmm" at
least 6x. Also the fitted size (the pickled state, in copies of the table) and the time of transform_all.
"""

from __future__ import annotations

import argparse
import pickle
import statistics
import time
import warnings

import numpy as np

import mirvo
from bench.common import load_average, random_table

COVERAGE_TARGET, BIAS_TARGET = (0.925, 0.975), 0.02
SPEED_TARGETS = {"linear": 10.0, "pmm": 6.0}


def simulated(rng: np.random.Generator, rows: int = 300) -> np.ndarray:
    x1 = rng.normal(size=rows)
    x2 = 0.5 * x1 + np.sqrt(0.75) * rng.normal(size=rows)
    y = 1.0 + x1 + x2 + rng.normal(size=rows)
    table = np.column_stack([y, x1, x2])
    rank = np.argsort(np.argsort(y)) / (rows - 1)
    table[rng.random(rows) < 0.6 * rank, 1] = np.nan
    return table


def least_squares(table: np.ndarray) -> tuple[float, float]:
    """x1's coefficient in y ~ 1 + x1 + x2 and its squared standard error."""
    design = np.column_stack([np.ones(len(table)), table[:, 1], table[:, 2]])
    coefficients, *_ = np.linalg.lstsq(design, table[:, 0], rcond=None)
    residuals = table[:, 0] - design @ coefficients
    scale = residuals @ residuals / (len(table) - design.shape[1])
    return float(coefficients[1]), float(scale * np.linalg.inv(design.T @ design)[1, 1])


def coverage(backend: str | None, tables: int, m: int) -> dict:
    """Bias, coverage and interval width of x1's coefficient over `tables` simulated tables."""
    rng = np.random.default_rng(2026)
    estimates, covered, widths = [], 0, []
    start = time.perf_counter()
    for k in range(tables):
        table = simulated(rng)
        if backend is None:  # one point fill analysed as if complete
            estimate, variance = least_squares(np.asarray(mirvo.Mice().fit(table).transform(table)))
            half = 1.959963984540054 * np.sqrt(variance)
            lower, upper = estimate - half, estimate + half
        else:
            imputer = mirvo.Mice(backend=backend, sample_posterior=True, n_imputations=m, seed=k)
            results = [least_squares(np.asarray(t)) for t in imputer.fit(table).transform_all(table)]
            pooled = mirvo.pool([e for e, _ in results], [v for _, v in results], dfcom=len(table) - 3)
            estimate = pooled.estimate
            lower, upper = pooled.conf_int(0.95)
        estimates.append(estimate)
        covered += lower <= 1.0 <= upper
        widths.append(upper - lower)
    return {"bias": statistics.fmean(estimates) - 1.0, "coverage": covered / tables,
            "width": statistics.fmean(widths), "seconds": time.perf_counter() - start}


def speed(repeats: int) -> None:
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    table = random_table(10_000, 20, seed=7, share=0.1)

    def peer() -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for i in range(5):
                IterativeImputer(sample_posterior=True, random_state=i, max_iter=10, tol=0).fit_transform(table)

    peer_times = []
    print(f"\nspeed: m = 5, 10 rounds, 10,000 x 20, 10% hidden (median of {repeats}; load {load_average():.1f})")
    print(f"{'backend':8} {'mirvo fit+transform_all':>24} {'scikit-learn x5':>16} {'ratio':>7} {'target':>7}"
          f" {'fitted size':>12} {'transform_all':>14}")
    for backend, target in SPEED_TARGETS.items():
        ours_times = []
        for _ in range(repeats):
            start = time.perf_counter()
            imputer = mirvo.Mice(backend=backend, sample_posterior=True, n_imputations=5)
            imputer.fit(table).transform_all(table)
            ours_times.append(time.perf_counter() - start)
            if len(peer_times) < repeats:
                start = time.perf_counter()
                peer()
                peer_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        imputer.transform_all(table)
        transform_seconds = time.perf_counter() - start
        copies = len(pickle.dumps(imputer)) / table.nbytes
        ours_median, peer_median = statistics.median(ours_times), statistics.median(peer_times)
        ratio = peer_median / ours_median
        print(f"{backend:8} {ours_median:23.3f}s {peer_median:15.2f}s {ratio:6.1f}x {target:6.0f}x"
              f" {copies:9.2f} tbl {transform_seconds:13.3f}s{'' if ratio >= target else '  (below target)'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tables", type=int, default=1000, help="0 skips the coverage simulation")
    parser.add_argument("--imputations", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-speed", action="store_true")
    args = parser.parse_args()

    if args.tables > 0:
        coverage_table(args)
    if not args.skip_speed:
        speed(args.repeats)


def coverage_table(args: argparse.Namespace) -> None:
    print(f"coverage: {args.tables} tables of 300 rows, m = {args.imputations}, 10 rounds; x1's coefficient (truth 1)")
    print(f"{'method':34} {'bias':>8} {'coverage':>9} {'width':>7} {'time':>8}")
    rows = [("Mice() one table, as if complete", None), ('Mice("pmm", sample_posterior)', "pmm"),
            ('Mice("linear", sample_posterior)', "linear")]
    for label, backend in rows:
        r = coverage(backend, args.tables, args.imputations)
        judged = backend is not None
        ok = COVERAGE_TARGET[0] <= r["coverage"] <= COVERAGE_TARGET[1] and abs(r["bias"]) <= BIAS_TARGET
        verdict = ("  meets targets" if ok else "  MISSES targets") if judged else ""
        print(f"{label:34} {r['bias']:+8.4f} {r['coverage']:9.3f} {r['width']:7.3f} {r['seconds']:7.1f}s{verdict}")
    print(f"targets: coverage {COVERAGE_TARGET[0]}-{COVERAGE_TARGET[1]}, |bias| <= {BIAS_TARGET}")


if __name__ == "__main__":
    main()
