"""Mice fit + transform on a 10,000 x 20 table of correlated columns with 10% of the entries hidden at
random, against scikit-learn's IterativeImputer in one run: least squares against LinearRegression,
ridge against Ridge, predictive mean matching (the default) against posterior sampling, and Bayesian
ridge against IterativeImputer() at its defaults (Bayesian ridge, tol=1e-3), the two sides taking turns.
Prints median times, the speed-up next to its target (3x up to 10,000 rows, 2x beyond; predictive mean
matching 4x and Bayesian ridge 5x up to 10,000 rows), and each result's RMSE against the hidden truth. `--rows 100000 --repeats 1` gives the
large table (without the warm-up runs that smaller tables get)."""

from __future__ import annotations

import argparse
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes IterativeImputer importable)
from sklearn.impute import IterativeImputer
from sklearn.linear_model import LinearRegression, Ridge

import mirvo
from bench.common import factor_table, load_average, rmse, timed_pair

def target(rows: int, label: str) -> float:
    if rows > 10_000:
        return 2.0
    if label.startswith("Bayesian"):
        return 5.0
    return 4.0 if label.startswith("predictive") else 3.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    truth = factor_table(args.rows, args.cols, seed=0, noise=0.5, sine=False)
    mask = np.random.default_rng(1).random(truth.shape) < 0.1
    data = truth.copy()
    data[mask] = np.nan

    pairs = [
        ("least squares",
         lambda: mirvo.Mice(backend="linear", max_iter=10).fit(data).transform(data),
         lambda: IterativeImputer(estimator=LinearRegression(), max_iter=10, tol=0).fit(data).transform(data)),
        ("ridge",
         lambda: mirvo.Mice(backend="ridge", max_iter=10).fit(data).transform(data),
         lambda: IterativeImputer(estimator=Ridge(alpha=1.0), max_iter=10, tol=0).fit(data).transform(data)),
        ("predictive mean matching / posterior sampling",
         lambda: mirvo.Mice().fit(data).transform(data),
         lambda: IterativeImputer(max_iter=10, tol=0, sample_posterior=True, random_state=0).fit(data).transform(data)),
        ("Bayesian ridge / IterativeImputer() at its defaults",
         lambda: mirvo.Mice(backend="bayes", max_iter=10).fit(data).transform(data),
         lambda: IterativeImputer().fit(data).transform(data)),
    ]
    print(f"load average {load_average():.2f}; table {args.rows} x {args.cols}, correlated columns, {mask.mean():.1%} hidden, "
          f"median of {args.repeats} runs each; RMSE against the hidden truth (column-mean fill: "
          f"{rmse(np.where(mask, np.nanmean(data, axis=0), data), truth, mask):.4f})")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # tol=0 never stops early, as intended
        for label, ours, theirs in pairs:
            our_result, our_time, their_result, their_time = timed_pair(ours, theirs, args.repeats, warm_up=args.rows <= 10_000)
            print(f"{label}:")
            print(f"  mirvo    {our_time * 1e3:9.1f} ms   RMSE {rmse(our_result, truth, mask):.4f}")
            print(f"  sklearn  {their_time * 1e3:9.1f} ms   RMSE {rmse(their_result, truth, mask):.4f}")
            print(f"  speed-up over sklearn {their_time / our_time:6.2f}x   (target: at least {target(args.rows, label):g}x)")


if __name__ == "__main__":
    main()
