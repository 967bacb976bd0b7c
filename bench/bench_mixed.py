"""MissForest on tables of numeric and categorical columns, against a plain mode fill, SimpleImputer and
miceforest (chained equations of LightGBM random forests, 5 iterations, one dataset).

Accuracy tables:
- iris: scikit-learn's load_iris, the same data as R's iris: four numeric columns and Species, a
  category with levels setosa, versicolor and virginica.
- boys-like (synthetic): the complete rows of the `boys` growth table of R's chained-equations package
  (age, hgt, wgt, bmi, hc numeric; gen and phb ordered G1-G5 / P1-P6; tv numeric; reg unordered
  north, east, west, south, city) are not on this machine: no package registry reachable here ships
  them and there is no other network. In their place stands a synthetic table of 223 rows with the
  same column kinds, drawn with a fixed seed: growth measures that rise with age, pubertal stages
  (ordered categories) that rise with age through a per-child timing, and an unordered region with a
  small effect on height. Its figures are not comparable with published figures on the real table.

For each table, 20% of the entries of every column are hidden (the same count in every column, so each
keeps observed values) under each of --masks masks (seeds 0, 1, ...). Printed, as means over the masks:
NRMSE on the hidden numeric entries (each column in units of its own standard deviation, so a mean fill
scores about 1) and PFC, the proportion of falsely classified hidden categorical entries, for a mode
fill computed here (each column's most frequent observed value), mirvo's SimpleImputer (mean for
numbers, most frequent level for categories), mirvo's MissForest (seed = the mask's seed) and the peer
(random_state = the mask's seed). Categorical columns go to every side as pandas `category` columns.
Target on both tables: MissForest's PFC at most the peer's + 0.01 and its NRMSE at most 1.02x the
peer's.

Speed: a synthetic 20,000 x 16 table (10 numeric columns driven by three factors, 6 categorical columns
of 2 to 6 levels cut from noisy mixes of the numeric ones, 20% hidden), fit + transform of MissForest
against the peer's kernel + 5 iterations + completed table, median of --repeats runs taken in turn.
Target: MissForest at least 30x faster.

If the peer cannot be imported or fails, its column reads "peer unavailable: <reason>" and the rest runs.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.datasets import load_iris

import mirvo
from bench.common import factor_table, load_average, nrmse

FRACTION = 0.2
PEER_ITERATIONS = 5
PFC_MARGIN, NRMSE_FACTOR, SPEED_TARGET = 0.01, 1.02, 30.0

# ------------------------------------------------------------------------------------------ tables


def iris() -> pd.DataFrame:
    data = load_iris()
    frame = pd.DataFrame(data.data, columns=["Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width"])
    frame["Species"] = pd.Categorical.from_codes(data.target, categories=["setosa", "versicolor", "virginica"])
    return frame


def boys_like(rows: int = 223, seed: int = 2024) -> pd.DataFrame:
    """Synthetic stand-in for the complete rows of `boys`: same columns and kinds, made-up numbers."""
    rng = np.random.default_rng(seed)
    age = np.round(rng.uniform(8.0, 21.0, rows), 3)
    # Puberty comes earlier or later per child; both stage scales and the testicular volume follow it.
    timing = age + rng.normal(0.0, 1.2, rows)
    hgt = np.round(80.0 + 7.0 * age - 0.12 * age**2 + rng.normal(0.0, 6.0, rows), 1)
    bmi_true = 15.0 + 0.45 * np.minimum(age - 8.0, 10.0) + rng.normal(0.0, 2.0, rows)
    wgt = np.round(bmi_true * (hgt / 100.0) ** 2, 1)
    bmi = np.round(wgt / (hgt / 100.0) ** 2, 2)
    hc = np.round(51.5 + 0.25 * np.minimum(age, 18.0) + 0.02 * (hgt - 150.0) + rng.normal(0.0, 1.3, rows), 1)
    gen_cuts, phb_cuts = [11.5, 12.8, 14.0, 15.3], [11.0, 12.3, 13.4, 14.5, 16.0]
    gen = np.digitize(timing + rng.normal(0.0, 0.6, rows), gen_cuts)
    phb = np.digitize(timing + rng.normal(0.0, 0.6, rows), phb_cuts)
    tv = np.round(np.clip(1.0 + 24.0 / (1.0 + np.exp(-(timing - 14.0) / 1.2)) + rng.normal(0.0, 2.0, rows), 1, 25))
    regions = ["north", "east", "west", "south", "city"]
    reg = rng.choice(5, size=rows, p=[0.15, 0.25, 0.3, 0.2, 0.1])
    hgt = hgt + np.array([2.0, 0.5, 0.0, -0.5, -1.5])[reg]
    return pd.DataFrame(
        {
            "age": age, "hgt": hgt, "wgt": wgt, "bmi": bmi, "hc": hc,
            "gen": pd.Categorical.from_codes(gen, categories=[f"G{i}" for i in range(1, 6)], ordered=True),
            "phb": pd.Categorical.from_codes(phb, categories=[f"P{i}" for i in range(1, 7)], ordered=True),
            "tv": tv,
            "reg": pd.Categorical.from_codes(reg, categories=regions),
        }
    )


def speed_table(rows: int, seed: int = 7) -> pd.DataFrame:
    """10 factor-driven numeric columns and 6 categorical ones of 2 to 6 levels, each cut at quantiles of a
    noisy random mix of the numeric columns."""
    rng = np.random.default_rng(seed)
    numbers = factor_table(rows, 10, seed)
    frame = pd.DataFrame(numbers, columns=[f"x{j}" for j in range(10)])
    for k, levels in enumerate([2, 3, 4, 5, 6, 4]):
        mix = numbers @ rng.normal(size=10) + rng.normal(0.0, 0.5 * numbers.std(), rows)
        codes = np.digitize(mix, np.quantile(mix, np.linspace(0, 1, levels + 1)[1:-1]))
        frame[f"c{k}"] = pd.Categorical.from_codes(codes, categories=[f"l{i}" for i in range(levels)])
    return frame


def hide_in_every_column(truth: pd.DataFrame, fraction: float, seed: int) -> tuple[pd.DataFrame, np.ndarray]:
    """`truth` with round(fraction x rows) entries of every column missing, and the mask of those entries."""
    rng = np.random.default_rng(seed)
    rows, cols = truth.shape
    count = min(round(fraction * rows), rows - 1)
    mask = np.zeros((rows, cols), dtype=bool)
    for j in range(cols):
        mask[rng.choice(rows, size=count, replace=False), j] = True
    return truth.mask(mask), mask


# ------------------------------------------------------------------------------------------ scores


def categorical_columns(frame: pd.DataFrame) -> list[int]:
    return [j for j, dtype in enumerate(frame.dtypes) if isinstance(dtype, pd.CategoricalDtype)]


def scores(filled: pd.DataFrame, truth: pd.DataFrame, mask: np.ndarray) -> tuple[float, float]:
    """NRMSE over the hidden numeric entries and PFC over the hidden categorical ones (NaN without such columns)."""
    categorical = categorical_columns(truth)
    numeric = [j for j in range(truth.shape[1]) if j not in categorical]
    error = nrmse(filled.iloc[:, numeric].to_numpy(np.float64), truth.iloc[:, numeric].to_numpy(np.float64),
                  mask[:, numeric]) if numeric else float("nan")
    wrong = hidden = 0
    for j in categorical:
        rows = mask[:, j]
        # A level left missing counts as falsely classified.
        wrong += int((filled.iloc[rows, j].astype(object).to_numpy() != truth.iloc[rows, j].astype(object).to_numpy()).sum())
        hidden += int(rows.sum())
    return error, (wrong / hidden if hidden else float("nan"))


# ------------------------------------------------------------------------------------------ the four fills


def mode_fill(observed: pd.DataFrame, seed: int) -> pd.DataFrame:
    """Each column's most frequent observed value (the first in sorted or category order among ties)."""
    return observed.fillna({name: observed[name].mode().iloc[0] for name in observed.columns})


def simple_fill(observed: pd.DataFrame, seed: int) -> pd.DataFrame:
    return mirvo.SimpleImputer().fit(observed).transform(observed)


def missforest_fill(observed: pd.DataFrame, seed: int) -> pd.DataFrame:
    return mirvo.MissForest(seed=seed).fit(observed).transform(observed)


def peer_fill(observed: pd.DataFrame, seed: int) -> pd.DataFrame:
    import miceforest

    kernel = miceforest.ImputationKernel(observed, num_datasets=1, random_state=seed)
    kernel.mice(PEER_ITERATIONS)
    return kernel.complete_data(dataset=0)


def peer_problem() -> str | None:
    """Why the peer cannot run here, or None."""
    try:
        import miceforest  # noqa: F401
    except Exception as error:  # an import can fail in more ways than ImportError (a broken LightGBM build)
        return f"{type(error).__name__}: {error}"
    return None


METHODS = {"mode fill": mode_fill, "mirvo SimpleImputer": simple_fill, "mirvo MissForest": missforest_fill,
           "miceforest": peer_fill}


# ------------------------------------------------------------------------------------------ runs


def accuracy(name: str, truth: pd.DataFrame, masks: int, peer_reason: str | None) -> dict[str, tuple[float, float] | str]:
    """Each method's mean (NRMSE, PFC) over the masks, or the reason the peer did not run."""
    results: dict[str, list[tuple[float, float]]] = {method: [] for method in METHODS}
    failed: dict[str, str] = {"miceforest": peer_reason} if peer_reason else {}
    for seed in range(masks):
        observed, mask = hide_in_every_column(truth, FRACTION, seed)
        for method, fill in METHODS.items():
            if method in failed:
                continue
            try:
                results[method].append(scores(fill(observed, seed), truth, mask))
            except Exception as error:
                if method != "miceforest":
                    raise
                failed[method] = f"{type(error).__name__}: {error}"
    summary: dict[str, tuple[float, float] | str] = {}
    for method in METHODS:
        if method in failed:
            summary[method] = f"peer unavailable: {failed[method]}"
        else:
            summary[method] = (statistics.fmean(r[0] for r in results[method]),
                               statistics.fmean(r[1] for r in results[method]))
    return summary


def print_accuracy(name: str, truth: pd.DataFrame, summary: dict, masks: int) -> None:
    print(f"\n{name}: {truth.shape[0]} rows, {truth.shape[1]} columns ({len(categorical_columns(truth))} categorical), "
          f"{FRACTION:.0%} of every column hidden, mean over {masks} masks")
    print(f"{'method':<22}{'NRMSE':>9}{'PFC':>9}")
    for method, result in summary.items():
        if isinstance(result, str):
            print(f"{method:<22} {result}")
        else:
            print(f"{method:<22}{result[0]:>9.3f}{result[1]:>9.3f}")
    ours, peer = summary["mirvo MissForest"], summary["miceforest"]
    if isinstance(peer, str):
        print(f"verdict {name}: not judged ({peer})")
        return
    pfc_met, nrmse_met = ours[1] <= peer[1] + PFC_MARGIN, ours[0] <= NRMSE_FACTOR * peer[0]
    print(f"verdict {name}: PFC {ours[1]:.3f} vs peer {peer[1]:.3f} + {PFC_MARGIN} ({'met' if pfc_met else 'not met'}); "
          f"NRMSE {ours[0]:.3f} vs {NRMSE_FACTOR} x {peer[0]:.3f} = {NRMSE_FACTOR * peer[0]:.3f} "
          f"({'met' if nrmse_met else 'not met'}) -> target {'met' if pfc_met and nrmse_met else 'not met'}")


def speed(rows: int, repeats: int, peer_reason: str | None) -> None:
    truth = speed_table(rows)
    observed = truth.mask(np.random.default_rng(11).random(truth.shape) < FRACTION)
    mask = observed.isna().to_numpy() & ~truth.isna().to_numpy()
    sides = {"mirvo MissForest": missforest_fill, "miceforest": peer_fill}
    times: dict[str, list[float]] = {side: [] for side in sides}
    last: dict[str, pd.DataFrame] = {}
    failed = {"miceforest": peer_reason} if peer_reason else {}
    # The two sides take turns, so a change in the machine's load falls on both alike.
    for _ in range(repeats):
        for side, fill in sides.items():
            if side in failed:
                continue
            start = time.perf_counter()
            try:
                last[side] = fill(observed, 0)
            except Exception as error:
                if side != "miceforest":
                    raise
                failed[side] = f"{type(error).__name__}: {error}"
                continue
            times[side].append(time.perf_counter() - start)
    print(f"\nspeed: synthetic {rows} x {truth.shape[1]} (10 numeric, 6 categorical of 2-6 levels), {FRACTION:.0%} hidden, "
          f"fit + transform, median of {repeats} (load average {load_average():.1f})")
    print(f"{'method':<22}{'seconds':>9}{'NRMSE':>9}{'PFC':>9}")
    for side in sides:
        if side in failed:
            print(f"{side:<22} peer unavailable: {failed[side]}")
            continue
        error, pfc = scores(last[side], truth, mask)
        print(f"{side:<22}{statistics.median(times[side]):>9.3f}{error:>9.3f}{pfc:>9.3f}")
    if "miceforest" in failed:
        print(f"speed-up: not judged (target: at least {SPEED_TARGET:.0f}x)")
        return
    ratio = statistics.median(times["miceforest"]) / statistics.median(times["mirvo MissForest"])
    print(f"speed-up {ratio:.1f}x   (target: at least {SPEED_TARGET:.0f}x, {'met' if ratio >= SPEED_TARGET else 'not met'})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--masks", type=int, default=20, help="masks per accuracy table (seeds 0, 1, ...)")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each side on the speed table (median)")
    parser.add_argument("--rows", type=int, default=20_000, help="rows of the speed table")
    parser.add_argument("--quick", action="store_true", help="2 masks, a 2,000-row speed table, 1 repeat")
    args = parser.parse_args()
    if args.quick:
        args.masks, args.rows, args.repeats = 2, 2_000, 1
    warnings.filterwarnings("ignore", message="MissForest is currently experimental")
    sys.stdout.reconfigure(line_buffering=True)  # each table's lines show as it ends, also in a log file

    peer_reason = peer_problem()
    print(f"MissForest() defaults, seed = mask vs miceforest ({PEER_ITERATIONS} iterations, one dataset)"
          + (f": peer unavailable: {peer_reason}" if peer_reason else ""))
    print("The real `boys` table is not on this machine (no registry here ships it, no other network): "
          "the second table is a synthetic boys-like stand-in.")
    for name, truth in [("iris", iris()), ("boys-like (synthetic)", boys_like())]:
        print_accuracy(name, truth, accuracy(name, truth, args.masks, peer_reason), args.masks)
    speed(args.rows, args.repeats, peer_reason)


if __name__ == "__main__":
    main()
