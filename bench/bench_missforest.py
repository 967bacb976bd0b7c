"""MissForest against scikit-learn's IterativeImputer(RandomForestRegressor, max_iter=1), in one run.

Real tables shipped with scikit-learn (diabetes, wine, breast cancer) with 10% and 30% of their
entries hidden at random, and synthetic tables of 20 columns, 20,000 and 100,000 rows, with 20%
hidden. For every table it prints the normalised RMSE on the hidden entries (each column in units
of its own standard deviation, so every column counts alike) and the median time of fit +
transform, for both; the two sides are timed in turn, repeat by repeat, so a machine busy with
something else slows both alike. For the synthetic tables it also prints how much of the machine
mirvo kept busy: its CPU time over wall time times the CPUs it may use (1.0: every CPU the whole
time), since growing trees is bound by the cores' arithmetic and cache, not by memory bandwidth.
Targets: NRMSE at most 10% above scikit-learn's on every table; at least 12x faster on both
synthetic tables.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes IterativeImputer importable)
from sklearn.impute import IterativeImputer

import mirvo
from bench.common import factor_table, hide, nrmse

N_TREES, MAX_DEPTH, MIN_SAMPLES_LEAF = 15, 15, 5


def ours():
    return mirvo.MissForest(n_trees=N_TREES, max_depth=MAX_DEPTH, min_samples_leaf=MIN_SAMPLES_LEAF, seed=0)


def peer():
    forest = RandomForestRegressor(
        n_estimators=N_TREES, max_depth=MAX_DEPTH, min_samples_leaf=MIN_SAMPLES_LEAF, max_features=1 / 3,
        n_jobs=-1, random_state=0,
    )
    return IterativeImputer(estimator=forest, max_iter=1)


SPEED_TARGET = 12.0


def timed(make, observed: np.ndarray) -> tuple[np.ndarray, float, float]:
    """The filled table, the wall time and the process's CPU time (all threads) of one fit + transform."""
    cpu, start = time.process_time(), time.perf_counter()
    filled = make().fit(observed).transform(observed)
    return np.asarray(filled), time.perf_counter() - start, time.process_time() - cpu


def measure_pair(observed: np.ndarray, repeats: int):
    """Both sides in turn, `repeats` times: the filled tables, the median wall times, mirvo's median CPU share."""
    ours_times, peer_times, busy = [], [], []
    cpus = len(os.sched_getaffinity(0))
    for _ in range(repeats):
        filled, wall, cpu = timed(ours, observed)
        ours_times.append(wall)
        busy.append(cpu / (wall * cpus))
        peer_filled, wall, _ = timed(peer, observed)
        peer_times.append(wall)
    return filled, peer_filled, statistics.median(ours_times), statistics.median(peer_times), statistics.median(busy)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per real table (median)")
    parser.add_argument("--large-repeats", type=int, default=3,
                        help="timed runs on the synthetic tables up to 20,000 rows (median)")
    parser.add_argument("--huge-repeats", type=int, default=1,
                        help="timed runs on the larger synthetic tables (median; scikit-learn takes minutes there)")
    parser.add_argument("--rows", type=int, nargs="+", default=[20_000, 100_000], help="rows of the synthetic tables")
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0, help="seed of the hidden-entry masks")
    args = parser.parse_args()
    warnings.filterwarnings("ignore", message="MissForest is currently experimental")
    warnings.filterwarnings("ignore", message=r"\[IterativeImputer\] Early stopping criterion not reached")

    cases = [
        (f"{name} {fraction:.0%}", loader().data.astype(np.float64), fraction, args.repeats)
        for name, loader in [("diabetes", load_diabetes), ("wine", load_wine), ("breast-cancer", load_breast_cancer)]
        for fraction in (0.1, 0.3)
    ]
    for rows in args.rows:
        cases.append((f"synthetic {rows}x{args.cols} 20%", factor_table(rows, args.cols, 1), 0.2,
                      args.large_repeats if rows <= 20_000 else args.huge_repeats))

    print(f"MissForest(n_trees={N_TREES}, max_depth={MAX_DEPTH}, min_samples_leaf={MIN_SAMPLES_LEAF}, seed=0) vs "
          f"IterativeImputer(RandomForestRegressor(same, max_features=1/3, n_jobs=-1), max_iter=1)")
    print(f"{'table':<28}{'mirvo NRMSE':>12}{'sklearn':>9}{'ratio':>7}{'mirvo s':>10}{'sklearn s':>11}{'speed-up':>10}"
          f"{'target':>8}{'CPUs busy':>11}")
    worst_ratio, speedups = 0.0, {}
    for label, truth, fraction, repeats in cases:
        observed, mask = hide(truth, fraction, args.seed)
        filled, peer_filled, t_ours, t_peer, busy = measure_pair(observed, repeats)
        e_ours, e_peer = nrmse(filled, truth, mask), nrmse(peer_filled, truth, mask)
        worst_ratio = max(worst_ratio, e_ours / e_peer)
        line = (f"{label:<28}{e_ours:>12.4f}{e_peer:>9.4f}{e_ours / e_peer:>7.3f}{t_ours:>10.3f}{t_peer:>11.3f}"
                f"{t_peer / t_ours:>9.1f}x")
        if label.startswith("synthetic"):
            speedups[label] = t_peer / t_ours
            line += f"{SPEED_TARGET:>7.0f}x{busy:>11.2f}"
        print(line, flush=True)
    print(f"worst NRMSE ratio {worst_ratio:.3f}   (target: at most 1.10 on every table)")
    for label, speedup in speedups.items():
        verdict = "met" if speedup >= SPEED_TARGET else "not met"
        print(f"speed-up on {label}: {speedup:.1f}x   (target: at least {SPEED_TARGET:.0f}x, {verdict})")


if __name__ == "__main__":
    main()
