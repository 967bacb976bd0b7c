"""The main job: hide 20% of a real table, fill it with every mirvo imputer, and score each one.

Prints, per imputer, the RMSE on the hidden entries (in standard deviations of each column, so
every column counts alike) and the time taken, next to scikit-learn's counterpart on the same data.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes IterativeImputer importable)
from sklearn.impute import IterativeImputer
from sklearn.impute import KNNImputer as SkKNNImputer
from sklearn.impute import SimpleImputer as SkSimpleImputer

import mirvo

# (label, mirvo imputer, scikit-learn counterpart or None)
IMPUTERS = [
    ("KnnImputer(k=5)", lambda: mirvo.KnnImputer(k=5), lambda: SkKNNImputer(n_neighbors=5)),
    ("Mice", lambda: mirvo.Mice(), lambda: IterativeImputer(max_iter=10, tol=0, sample_posterior=True, random_state=0)),
    ("Mice(backend=bayes)", lambda: mirvo.Mice(backend="bayes"), lambda: IterativeImputer()),
    ("SimpleImputer", lambda: mirvo.SimpleImputer(), lambda: SkSimpleImputer(strategy="mean")),
    ("ConstantImputer(0)", lambda: mirvo.ConstantImputer(0.0), lambda: SkSimpleImputer(strategy="constant", fill_value=0.0)),
    (
        "MissForest",
        lambda: mirvo.MissForest(n_trees=15, max_depth=15, min_samples_leaf=5, seed=0),
        lambda: IterativeImputer(
            estimator=RandomForestRegressor(
                n_estimators=15, max_depth=15, min_samples_leaf=5, max_features=1 / 3, n_jobs=-1, random_state=0
            ),
            max_iter=1,
        ),
    ),
]


def hide(truth: np.ndarray, fraction: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """A copy of `truth` with `fraction` of its entries set to NaN, and the mask of those entries."""
    rng = np.random.default_rng(seed)
    mask = rng.random(truth.shape) < fraction
    observed = truth.copy()
    observed[mask] = np.nan
    return observed, mask


def scaled_rmse(filled: np.ndarray, truth: np.ndarray, mask: np.ndarray) -> float:
    """RMSE over the hidden entries, each column measured in its own standard deviations."""
    scale = truth.std(axis=0)
    errors = ((filled - truth) / scale)[mask]
    return float(np.sqrt(np.mean(np.square(errors))))


def timed(make, observed: np.ndarray) -> tuple[np.ndarray, float]:
    start = time.perf_counter()
    filled = make().fit(observed).transform(observed)
    return np.asarray(filled, dtype=np.float64), time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fraction", type=float, default=0.2, help="share of entries to hide")
    parser.add_argument("--seed", type=int, default=0, help="seed of the hidden-entry mask")
    args = parser.parse_args()
    # MissForest warns on every fit that it is experimental; IterativeImputer that one round did not converge.
    warnings.filterwarnings("ignore", message="MissForest is currently experimental")
    warnings.filterwarnings("ignore", message=r"\[IterativeImputer\] Early stopping criterion not reached")

    truth = load_diabetes(scaled=False).data.astype(np.float64)
    observed, mask = hide(truth, args.fraction, args.seed)
    print(f"diabetes table: {truth.shape[0]} rows x {truth.shape[1]} columns, "
          f"{mask.sum()} entries hidden ({args.fraction:.0%}, seed {args.seed})")
    print(f"{'imputer':<24}{'mirvo RMSE':>12}{'mirvo time':>13}{'sklearn RMSE':>14}{'sklearn time':>14}")
    for label, make_ours, make_peer in IMPUTERS:
        filled, seconds = timed(make_ours, observed)
        line = f"{label:<24}{scaled_rmse(filled, truth, mask):>12.4f}{seconds * 1e3:>10.2f} ms"
        if make_peer is not None:
            peer_filled, peer_seconds = timed(make_peer, observed)
            line += f"{scaled_rmse(peer_filled, truth, mask):>14.4f}{peer_seconds * 1e3:>11.2f} ms"
        print(line)


if __name__ == "__main__":
    main()
