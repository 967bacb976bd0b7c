"""Choosing an imputer for a table: hide some of its *known* entries, fill them back with each
candidate, and keep the candidate whose guesses land nearest to the truth.

The table here is the breast-cancer table with 20% of its entries missing (standing in for your
own data). Its true missing entries cannot be scored, so a further share of the present entries
is masked, several times with different seeds, and each candidate is scored on those alone. The
winner is then fitted on the whole table to fill the real holes.
"""

from __future__ import annotations

import argparse
import statistics
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer

import mirvo

CANDIDATES = {
    "SimpleImputer": lambda: mirvo.SimpleImputer(),
    "KnnImputer(k=5)": lambda: mirvo.KnnImputer(k=5),
    "KnnImputer(k=10, distance)": lambda: mirvo.KnnImputer(k=10, weights="distance"),
    "Mice()": lambda: mirvo.Mice(),
    "Mice(ridge)": lambda: mirvo.Mice(backend="ridge"),
    "MissForest(seed=0)": lambda: mirvo.MissForest(seed=0),
}


def mask_known(table: np.ndarray, share: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """The table with `share` of its present entries set to NaN as well, and the mask of those."""
    rng = np.random.default_rng(seed)
    mask = ~np.isnan(table) & (rng.random(table.shape) < share)
    masked = table.copy()
    masked[mask] = np.nan
    return masked, mask


def score(filled: np.ndarray, truth: np.ndarray, mask: np.ndarray) -> float:
    """RMSE on the masked entries, each column in units of its standard deviation."""
    scale = np.nanstd(truth, axis=0)
    scale[scale == 0.0] = 1.0
    return float(np.sqrt(np.mean(np.square(((filled - truth) / scale)[mask]))))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3, help="masks per candidate (different seeds)")
    parser.add_argument("--share", type=float, default=0.1, help="share of the present entries masked per round")
    args = parser.parse_args()
    warnings.filterwarnings("ignore", message="MissForest is currently experimental")

    complete = load_breast_cancer().data.astype(np.float64)
    rng = np.random.default_rng(42)
    table = np.where(rng.random(complete.shape) < 0.2, np.nan, complete)  # "your" table, with its own holes
    print(f"table {table.shape[0]} x {table.shape[1]}, {np.isnan(table).mean():.0%} missing; "
          f"masking {args.share:.0%} of the present entries, {args.rounds} rounds")

    results = {}
    for name, make in CANDIDATES.items():
        errors = []
        for seed in range(args.rounds):
            masked, mask = mask_known(table, args.share, seed)
            errors.append(score(np.asarray(make().fit(masked).transform(masked)), table, mask))
        results[name] = (statistics.fmean(errors), statistics.pstdev(errors))

    print(f"{'candidate':<28}{'error':>8}{'spread':>9}")
    for name, (error, spread) in sorted(results.items(), key=lambda item: item[1][0]):
        print(f"{name:<28}{error:>8.4f}{spread:>9.4f}")
    best = min(results, key=lambda name: results[name][0])
    filled = np.asarray(CANDIDATES[best]().fit(table).transform(table))
    print(f"chosen: {best}; filled {int(np.isnan(table).sum())} missing entries, "
          f"{int(np.isnan(filled).sum())} left")
    # Check the choice against the entries that really were missing (possible only in this demo).
    truth_mask = np.isnan(table)
    print(f"check on the real holes: {best} {score(filled, complete, truth_mask):.4f}, "
          f"SimpleImputer {score(mirvo.SimpleImputer().fit(table).transform(table), complete, truth_mask):.4f}")


if __name__ == "__main__":
    main()
