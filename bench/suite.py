"""Every mirvo imputer against its scikit-learn peers, on the same tables, in one process.

Accuracy: real tables shipped with scikit-learn (diabetes, wine, breast cancer), with 10%, 30% and
50% of their entries hidden completely at random (fixed seeds); the score is the normalised RMSE on
the hidden entries: each column's error in units of that column's standard deviation, so every
column counts alike and a column-mean fill scores about 1.

Speed: fit + transform on synthetic tables of 20 correlated columns with 10% hidden, from 1,000 to
100,000 rows (the nearest-neighbour imputers up to 20,000), plotted log-log. A point of a method is
skipped when the time of its previous point, scaled by the growth in rows, predicts more than the
cap (`--cap`, 180 s): such points are listed in the results as skipped.

Rounds: the chained-equation imputers of both libraries at every number of rounds from 1 to 10 and
every hidden share, since their error may depend on the number of rounds. The accuracy bar printed
at the end compares each mirvo backend with its peer over all of these: least squares and ridge at
most 1.05 times their peer's error, predictive mean matching at most the posterior peer's, and all
of them below the column-mean fill.

Writes results.json and the plots accuracy.png, rounds.png and speed.png into `--out` (docs/benchmarks). `--quick` runs a tiny
version of everything (for the test suite).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

import mirvo
from bench.common import hide, nrmse, synthetic

N_TREES, MAX_DEPTH, MIN_SAMPLES_LEAF = 15, 15, 5
MICE_ITER = 10
K = 5


@dataclass(frozen=True)
class Method:
    """One imputer at fixed settings. `family` groups a mirvo imputer with its peers in the plots;
    `growth` is how its time grows with rows (used only to predict whether a point fits the cap)."""

    name: str
    library: str  # "mirvo" or "sklearn"
    family: str
    make: Callable[[int], object]  # seed -> unfitted imputer
    growth: float = 1.0
    max_rows: int | None = None


def methods() -> list[Method]:
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes IterativeImputer importable)
    from sklearn.impute import IterativeImputer, KNNImputer
    from sklearn.impute import SimpleImputer as SkSimple
    from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge

    def iterative(estimator, max_iter=MICE_ITER, **extra):
        return IterativeImputer(estimator=estimator, max_iter=max_iter, tol=0, **extra)

    def forest(seed):
        return RandomForestRegressor(n_estimators=N_TREES, max_depth=MAX_DEPTH, min_samples_leaf=MIN_SAMPLES_LEAF,
                                     max_features=1 / 3, n_jobs=-1, random_state=seed)

    knn_rows = 20_000
    return [
        Method("mirvo SimpleImputer", "mirvo", "mean", lambda s: mirvo.SimpleImputer()),
        Method("sklearn SimpleImputer(mean)", "sklearn", "mean", lambda s: SkSimple(strategy="mean")),
        Method("mirvo ConstantImputer(0)", "mirvo", "constant", lambda s: mirvo.ConstantImputer(0.0)),
        Method("sklearn SimpleImputer(constant 0)", "sklearn", "constant",
               lambda s: SkSimple(strategy="constant", fill_value=0.0)),
        Method("mirvo KnnImputer(k=5)", "mirvo", "knn", lambda s: mirvo.KnnImputer(k=K), 2.0, knn_rows),
        Method("sklearn KNNImputer(5)", "sklearn", "knn", lambda s: KNNImputer(n_neighbors=K), 2.0, knn_rows),
        Method("mirvo Mice(linear)", "mirvo", "mice-linear",
               lambda s: mirvo.Mice(max_iter=MICE_ITER, backend="linear")),
        Method("sklearn Iterative(LinearRegression)", "sklearn", "mice-linear",
               lambda s: iterative(LinearRegression())),
        Method("mirvo Mice(ridge)", "mirvo", "mice-ridge",
               lambda s: mirvo.Mice(max_iter=MICE_ITER, backend="ridge", alpha=1.0)),
        Method("sklearn Iterative(Ridge)", "sklearn", "mice-ridge", lambda s: iterative(Ridge(alpha=1.0))),
        Method("mirvo Mice(pmm)", "mirvo", "mice-draw", lambda s: mirvo.Mice(max_iter=MICE_ITER)),
        Method("sklearn Iterative(BayesianRidge, posterior)", "sklearn", "mice-draw",
               lambda s: iterative(BayesianRidge(), sample_posterior=True, random_state=s)),
        Method("mirvo Mice(bayes)", "mirvo", "mice-bayes", lambda s: mirvo.Mice(max_iter=MICE_ITER, backend="bayes")),
        Method("sklearn IterativeImputer() (defaults)", "sklearn", "mice-bayes", lambda s: IterativeImputer()),
        Method("mirvo Mice(pmm, pmm_backend=bayes)", "mirvo", "mice-draw",
               lambda s: mirvo.Mice(max_iter=MICE_ITER, pmm_backend="bayes")),
        Method("mirvo MissForest", "mirvo", "forest",
               lambda s: mirvo.MissForest(n_trees=N_TREES, max_depth=MAX_DEPTH, min_samples_leaf=MIN_SAMPLES_LEAF,
                                          seed=s), 1.2),
        Method("sklearn Iterative(RandomForest)", "sklearn", "forest",
               lambda s: iterative(forest(s), max_iter=1), 1.2),
    ]


def round_methods(max_iter: int) -> list[Method]:
    """The chained-equation imputers at `max_iter` rounds, for the sweep over rounds."""
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer
    from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge

    def iterative(estimator, **extra):
        return IterativeImputer(estimator=estimator, max_iter=max_iter, tol=0, **extra)

    return [
        Method("mirvo Mice(linear)", "mirvo", "mice-linear", lambda s: mirvo.Mice(max_iter=max_iter, backend="linear")),
        Method("sklearn Iterative(LinearRegression)", "sklearn", "mice-linear", lambda s: iterative(LinearRegression())),
        Method("mirvo Mice(ridge)", "mirvo", "mice-ridge", lambda s: mirvo.Mice(max_iter=max_iter, backend="ridge")),
        Method("sklearn Iterative(Ridge)", "sklearn", "mice-ridge", lambda s: iterative(Ridge(alpha=1.0))),
        Method("mirvo Mice(pmm)", "mirvo", "mice-draw", lambda s: mirvo.Mice(max_iter=max_iter)),
        Method("sklearn Iterative(BayesianRidge, posterior)", "sklearn", "mice-draw",
               lambda s: iterative(BayesianRidge(), sample_posterior=True, random_state=s)),
    ]


ROUNDS = list(range(1, 11))
# The largest ratio of a mirvo backend's mean error to its peer's that the accuracy bar allows.
ROUNDS_BAR = {"mice-linear": 1.05, "mice-ridge": 1.05, "mice-draw": 1.0}


# ---------------------------------------------------------------------------------------- tables


def real_tables(quick: bool) -> dict[str, np.ndarray]:
    from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine

    if quick:
        return {"diabetes[:80, :6]": load_diabetes(scaled=False).data[:80, :6].astype(np.float64)}
    return {
        "diabetes": load_diabetes(scaled=False).data.astype(np.float64),
        "wine": load_wine().data.astype(np.float64),
        "breast-cancer": load_breast_cancer().data.astype(np.float64),
    }


# ------------------------------------------------------------------------------------------- run


def fill(method: Method, seed: int, data: np.ndarray) -> np.ndarray:
    return np.asarray(method.make(seed).fit(data).transform(data), dtype=np.float64)


def masked(tables: dict[str, np.ndarray], fractions, seeds):
    """Every table with every hidden share under every seed: (table, truth, fraction, seed, observed, mask)."""
    for table, truth in tables.items():
        for fraction in fractions:
            for seed in seeds:
                yield (table, truth, fraction, seed, *hide(truth, fraction, seed))


def run_accuracy(ms: list[Method], tables: dict[str, np.ndarray], fractions, seeds, bar) -> list[dict]:
    records = []
    for table, truth, fraction, seed, observed, mask in masked(tables, fractions, seeds):
        for m in ms:
            bar.set_postfix_str(f"{table} {fraction:.0%} {m.name}", refresh=False)
            start = time.perf_counter()
            filled = fill(m, seed, observed)
            seconds = time.perf_counter() - start
            records.append({
                "table": table, "rows": truth.shape[0], "cols": truth.shape[1], "fraction": fraction,
                "seed": seed, "method": m.name, "library": m.library, "family": m.family,
                "nrmse": nrmse(filled, truth, mask), "left_missing": int(np.isnan(filled[mask]).sum()),
                "seconds": seconds,
            })
            bar.update()
    return records


def run_rounds(tables: dict[str, np.ndarray], fractions, rounds: list[int], seeds, bar) -> list[dict]:
    """Normalised RMSE of the chained-equation imputers against their number of rounds, at every hidden share."""
    records = []
    for table, truth, fraction, seed, observed, mask in masked(tables, fractions, seeds):
        for max_iter in rounds:
            for m in round_methods(max_iter):
                bar.set_postfix_str(f"rounds {table} {fraction:.0%} {max_iter} {m.name}", refresh=False)
                filled = fill(m, seed, observed)
                records.append({"table": table, "fraction": fraction, "seed": seed, "max_iter": max_iter,
                                "method": m.name, "library": m.library, "family": m.family,
                                "nrmse": nrmse(filled, truth, mask)})
                bar.update()
    return records


def accuracy_bar(rounds: list[dict], mean_fill: dict[float, float]) -> list[str]:
    """Per mirvo backend: its worst ratio to its peer over every number of rounds and hidden share (mean
    normalised RMSE over tables and seeds) against the bar, and its worst error against the column-mean fill."""
    def mean(name, fraction, max_iter):
        return statistics.fmean(r["nrmse"] for r in rounds
                                if r["method"] == name and r["fraction"] == fraction and r["max_iter"] == max_iter)

    cases = sorted({(r["fraction"], r["max_iter"]) for r in rounds})
    lines = []
    for ours, theirs in pairs(rounds):
        family = next(r["family"] for r in rounds if r["method"] == ours)
        ratios = {case: mean(ours, *case) / mean(theirs, *case) for case in cases}
        worst = max(ratios, key=ratios.get)
        fill_ratio = max(mean(ours, *case) / mean_fill.get(case[0], 1.0) for case in cases)
        limit = ROUNDS_BAR[family]
        verdict = "met" if ratios[worst] <= limit and fill_ratio < 1.0 else "MISSED"
        lines.append(f"{ours[6:]} vs {theirs[8:]}: worst ratio {ratios[worst]:.3f} at {worst[0]:.0%} hidden, "
                     f"max_iter={worst[1]} (bar {limit:g}); worst error / column-mean fill {fill_ratio:.3f} "
                     f"(bar < 1): {verdict}")
    return lines


# Mice(backend="bayes") against IterativeImputer at its defaults (the same regression, chosen by evidence), on
# every table and share; and predictive mean matching around it against the default one, on the mean over tables.
BAYES_BAR = 1.02


def bayes_bar(accuracy: list[dict]) -> list[str]:
    def mean(name, table, fraction):
        return statistics.fmean(r["nrmse"] for r in accuracy
                                if r["method"] == name and r["table"] == table and r["fraction"] == fraction)

    names = {r["method"] for r in accuracy}
    ours, theirs = "mirvo Mice(bayes)", "sklearn IterativeImputer() (defaults)"
    if not {ours, theirs} <= names:
        return []
    cases = sorted({(r["table"], r["fraction"]) for r in accuracy})
    ratios = {case: mean(ours, *case) / mean(theirs, *case) for case in cases}
    worst = max(ratios, key=ratios.get)
    lines = [f"Mice(bayes) vs IterativeImputer(): worst ratio {ratios[worst]:.3f} on {worst[0]} at {worst[1]:.0%} "
             f"hidden (bar {BAYES_BAR:g} on every table and share): {'met' if ratios[worst] <= BAYES_BAR else 'MISSED'}"]
    matching, default = "mirvo Mice(pmm, pmm_backend=bayes)", "mirvo Mice(pmm)"
    if {matching, default} <= names:
        a = statistics.fmean(mean(matching, *case) for case in cases)
        b = statistics.fmean(mean(default, *case) for case in cases)
        lines.append(f"Mice(pmm_backend=bayes) {a:.3f} vs Mice() {b:.3f}, mean over tables and shares (bar: lower): "
                     f"{'met' if a < b else 'MISSED'}")
    return lines


def mean_fill_errors(results: dict) -> dict[float, float]:
    """The column-mean fill's mean error per hidden share, from the accuracy half (1.0 where it did not run)."""
    acc = [r for r in results.get("accuracy", []) if r["method"] == "mirvo SimpleImputer"]
    return {f: statistics.fmean(r["nrmse"] for r in acc if r["fraction"] == f) for f in {r["fraction"] for r in acc}}


def timed(method: Method, data: np.ndarray, repeats: int) -> tuple[float, int]:
    """Fastest wall time of fit + transform over up to `repeats` runs, and the number of runs: the
    fastest run is the one least disturbed by other work on the machine. A run over ten seconds is
    not repeated."""
    times: list[float] = []
    while len(times) < repeats:
        start = time.perf_counter()
        fill(method, 0, data)
        times.append(time.perf_counter() - start)
        if times[-1] > 10.0:
            break
    return min(times), len(times)


def run_speed(ms: list[Method], sizes: list[int], cols: int, repeats: int, cap: float, bar) -> list[dict]:
    records = []
    last: dict[str, tuple[int, float]] = {}
    warm = synthetic(200, cols, 99)
    for m in ms:  # first calls load libraries and start thread pools: keep that out of the timings
        fill(m, 0, warm)
    for rows in sizes:
        data = synthetic(rows, cols, rows)
        for m in ms:
            bar.set_postfix_str(f"{rows} rows {m.name}", refresh=False)
            record = {"rows": rows, "cols": cols, "method": m.name, "library": m.library, "family": m.family}
            if m.max_rows is not None and rows > m.max_rows:
                record |= {"seconds": None, "skipped": f"run up to {m.max_rows} rows"}
            elif m.name in last and last[m.name][1] * (rows / last[m.name][0]) ** m.growth > cap:
                predicted = last[m.name][1] * (rows / last[m.name][0]) ** m.growth
                record |= {"seconds": None, "skipped": f"predicted {predicted:.0f} s, over the {cap:.0f} s cap"}
            else:
                seconds, runs = timed(m, data, repeats)
                last[m.name] = (rows, seconds)
                record |= {"seconds": seconds, "runs": runs}
            records.append(record)
            bar.update()
    return records


# ----------------------------------------------------------------------------------------- plots

COLOURS = {"mean": "tab:gray", "constant": "tab:brown", "knn": "tab:blue", "mice-linear": "tab:orange",
           "mice-ridge": "tab:purple", "mice-draw": "tab:green", "mice-bayes": "tab:olive", "forest": "tab:red"}


def style(record: dict) -> dict:
    mirvo_side = record["library"] == "mirvo"
    return {"color": COLOURS[record["family"]], "linestyle": "-" if mirvo_side else "--",
            "marker": "o" if mirvo_side else "x"}


ACCURACY_TOP = 10.0  # larger errors are drawn at the top edge, marked with a triangle


def plot_accuracy(records: list[dict], path: Path) -> None:
    import matplotlib.pyplot as plt

    tables = list(dict.fromkeys(r["table"] for r in records))
    names = list(dict.fromkeys(r["method"] for r in records))
    fig, axes = plt.subplots(1, len(tables), figsize=(4.6 * len(tables) + 3.2, 4.4), sharey=True, squeeze=False)
    for ax, table in zip(axes[0], tables):
        for name in names:
            rows = [r for r in records if r["table"] == table and r["method"] == name]
            fractions = sorted({r["fraction"] for r in rows})
            means = [statistics.fmean(r["nrmse"] for r in rows if r["fraction"] == f) for f in fractions]
            shown = [min(m, ACCURACY_TOP) for m in means]
            xs = [100 * f for f in fractions]
            ax.plot(xs, shown, label=name, **style(rows[0]))
            off = [(x, y) for x, y, m in zip(xs, shown, means) if m > ACCURACY_TOP]
            if off:
                ax.plot(*zip(*off), linestyle="none", marker="^", markersize=10, color=style(rows[0])["color"])
        ax.set_title(f"{table} ({rows[0]['rows']} x {rows[0]['cols']})")
        ax.set_xlabel("entries hidden (%)")
        ax.set_yscale("log")
        ax.set_ylim(0.3, ACCURACY_TOP * 1.25)
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("normalised RMSE on hidden entries (lower is better)")
    axes[0][-1].legend(loc="center left", bbox_to_anchor=(1.02, 0.5), fontsize=8)
    fig.suptitle(f"Accuracy: solid = mirvo, dashed = scikit-learn (mean over seeds); "
                 f"a triangle at the top marks a value above {ACCURACY_TOP:g}, off the scale")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_rounds(records: list[dict], path: Path) -> None:
    import matplotlib.pyplot as plt

    tables = list(dict.fromkeys(r["table"] for r in records))
    fractions = sorted({r["fraction"] for r in records})
    fig, axes = plt.subplots(len(fractions), len(tables), figsize=(4.6 * len(tables) + 3.2, 3.4 * len(fractions)),
                             sharey=True, squeeze=False)
    for row, fraction in zip(axes, fractions):
        for ax, table in zip(row, tables):
            for name in dict.fromkeys(r["method"] for r in records):
                rows = [r for r in records if r["table"] == table and r["method"] == name and r["fraction"] == fraction]
                rounds = sorted({r["max_iter"] for r in rows})
                means = [statistics.fmean(r["nrmse"] for r in rows if r["max_iter"] == n) for n in rounds]
                ax.plot(rounds, means, label=name, **style(rows[0]))
            ax.axhline(1.0, color="black", linewidth=0.8, linestyle=":")
            ax.set_title(f"{table}, {fraction:.0%} hidden")
            ax.set_xlabel("max_iter (rounds)")
            ax.grid(True, alpha=0.3)
        row[0].set_ylabel("normalised RMSE")
    axes[0][-1].legend(loc="center left", bbox_to_anchor=(1.02, 0.5), fontsize=8)
    fig.suptitle("Chained equations against the number of rounds: solid = mirvo Mice, dashed = IterativeImputer "
                 "(dotted: 1, about a mean fill)")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_speed(records: list[dict], path: Path) -> None:
    """One log-log panel per family (mirvo against its peers), and a last panel with all of mirvo."""
    import matplotlib.pyplot as plt

    families = list(dict.fromkeys(r["family"] for r in records))
    panels = [(family, [r for r in records if r["family"] == family]) for family in families]
    panels.append(("all of mirvo", [r for r in records if r["library"] == "mirvo"]))
    columns = 4
    lines = -(-len(panels) // columns)
    fig, axes = plt.subplots(lines, columns, figsize=(4.2 * columns, 3.6 * lines), sharex=True, sharey=True,
                             squeeze=False)
    for ax, (title, rows) in zip(axes.flat, panels):
        for name in dict.fromkeys(r["method"] for r in rows):
            points = [r for r in rows if r["method"] == name and r["seconds"] is not None]
            if points:
                ax.plot([r["rows"] for r in points], [r["seconds"] for r in points], label=name.replace("sklearn ", "sk "),
                        **style(points[0]))
        ax.set_title(title, fontsize=10)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("rows")
    for ax in axes[:, 0]:
        ax.set_ylabel("fit + transform (s)")
    fig.suptitle(f"Speed, {records[0]['cols']} columns, 10% hidden: solid = mirvo, dashed = scikit-learn")
    fig.tight_layout()
    fig.savefig(path, dpi=72)
    plt.close(fig)


# ------------------------------------------------------------------------------------------ main


def machine() -> dict:
    import sklearn
    from threadpoolctl import threadpool_info

    return {
        "python": platform.python_version(), "numpy": np.__version__, "sklearn": sklearn.__version__,
        "cpus": os.cpu_count(), "machine": platform.machine(),
        "blas": [{k: i.get(k) for k in ("internal_api", "version", "architecture", "num_threads", "filepath")}
                 for i in threadpool_info()],
        "env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OMP_NUM_THREADS")
                if k in os.environ},
    }


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent / "docs" / "benchmarks",
                        help="directory for results.json and the plots (default: docs/benchmarks)")
    parser.add_argument("--quick", action="store_true", help="tiny tables and two sizes: checks that the suite runs")
    parser.add_argument("--seeds", type=int, default=3, help="masks per table and fraction (seeds 0, 1, ...)")
    parser.add_argument("--sizes", default="1000,2000,5000,10000,20000,50000,100000", help="rows of the speed run")
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per point under ten seconds (fastest)")
    parser.add_argument("--cap", type=float, default=180.0, help="skip a point predicted to take longer (s)")
    parser.add_argument("--only", choices=["accuracy", "speed"], help="run one half")
    parser.add_argument("--markdown", action="store_true",
                        help="print the headline tables of the results file in --out as Markdown, run nothing")
    args = parser.parse_args(argv)
    if args.markdown:
        print(markdown(json.loads((args.out / "results.json").read_text())))
        return

    from tqdm import tqdm

    warnings.filterwarnings("ignore", message="MissForest is currently experimental")
    warnings.filterwarnings("ignore", message=r"\[IterativeImputer\] Early stopping criterion not reached")
    ms = methods()
    fractions = [0.1, 0.3, 0.5]
    if args.quick:
        sizes, seeds, cols, fractions, rounds = [150, 300], [0], 8, [0.3], [1, 2]
    else:
        sizes, seeds, cols = [int(s) for s in args.sizes.split(",")], list(range(args.seeds)), args.cols
        rounds = ROUNDS
    tables = real_tables(args.quick)

    total = 0
    if args.only != "speed":
        total += len(tables) * len(fractions) * len(seeds) * len(ms)
        total += len(tables) * len(fractions) * len(seeds) * len(rounds) * len(round_methods(1))
    if args.only != "accuracy":
        total += len(sizes) * len(ms)
    results: dict = {"command": "python -m bench " + " ".join(sys.argv[1:] if argv is None else argv),
                     "machine": machine(),
                     "settings": {"k": K, "mice_max_iter": MICE_ITER, "n_trees": N_TREES, "max_depth": MAX_DEPTH,
                                  "min_samples_leaf": MIN_SAMPLES_LEAF, "fractions": fractions, "seeds": seeds, "rounds": rounds,
                                  "sizes": sizes, "cols": cols, "cap_seconds": args.cap}}
    args.out.mkdir(parents=True, exist_ok=True)
    if args.only:
        # One half run again keeps the other half of the results already written there.
        earlier_path = args.out / "results.json"
        earlier = json.loads(earlier_path.read_text()) if earlier_path.exists() else {}
        kept = ["speed"] if args.only == "accuracy" else ["accuracy", "rounds"]
        for key in kept:
            if key in earlier:
                results[key] = earlier[key]
        if any(key in earlier for key in kept):
            results["kept_from"] = {"command": earlier.get("command"), "machine": earlier.get("machine"),
                                    "halves": [key for key in kept if key in earlier]}
    started = time.perf_counter()
    with tqdm(total=total, unit="run", file=sys.stderr, dynamic_ncols=True) as bar:
        if args.only != "speed":
            results["accuracy"] = run_accuracy(ms, tables, fractions, seeds, bar)
            plot_accuracy(results["accuracy"], args.out / "accuracy.png")
            results["rounds"] = run_rounds(tables, fractions, rounds, seeds, bar)
            plot_rounds(results["rounds"], args.out / "rounds.png")
        if args.only != "accuracy":
            results["speed"] = run_speed(ms, sizes, cols, args.repeats, args.cap, bar)
            plot_speed(results["speed"], args.out / "speed.png")
    results["wall_seconds"] = round(time.perf_counter() - started, 1)
    write_results(results, args.out / "results.json")
    summarise(results)


def write_results(results: dict, path: Path) -> None:
    """JSON with one record per line, so the file stays small and its diffs readable."""
    def dump(value):
        return json.dumps(value, separators=(",", ":"))

    lines = ["{"]
    items = list(results.items())
    for i, (key, value) in enumerate(items):
        end = "," if i + 1 < len(items) else ""
        if isinstance(value, list):
            body = ",\n".join("  " + dump(v) for v in value)
            lines.append(f"{dump(key)}:[\n{body}\n]{end}")
        else:
            lines.append(f"{dump(key)}:{dump(value)}{end}")
    lines.append("}")
    path.write_text("\n".join(lines) + "\n")


def pairs(records: list[dict]) -> list[tuple[str, str]]:
    """(mirvo method, scikit-learn method) per family, in the order of the records."""
    out = []
    for family in dict.fromkeys(r["family"] for r in records):
        names = list(dict.fromkeys(r["method"] for r in records if r["family"] == family))
        ours = [n for n in names if n.startswith("mirvo ")]
        theirs = [n for n in names if n.startswith("sklearn ")]
        out += [(o, t) for o, t in zip(ours, theirs)]
    return out


def markdown(results: dict) -> str:
    """The README's headline tables."""
    lines = []

    def cell(value: float | None) -> str:
        if value is None:
            return "–"
        return f"{value:.3g}" if value < 1000 else f"{value:.1e}"

    if "accuracy" in results:
        acc = results["accuracy"]
        fractions = sorted({r["fraction"] for r in acc})
        mean = lambda name, f: statistics.fmean(r["nrmse"] for r in acc if r["method"] == name and r["fraction"] == f)
        lines += ["| mirvo | scikit-learn peer | " + " | ".join(f"{f:.0%} hidden" for f in fractions) + " |",
                  "|---|---|" + "---|" * len(fractions)]
        for ours, theirs in pairs(acc):
            lines.append(f"| {ours[6:]} | {theirs[8:]} | "
                         + " | ".join(f"{cell(mean(ours, f))} / {cell(mean(theirs, f))}" for f in fractions) + " |")
        lines.append("")
    if "rounds" in results:
        acc = results["rounds"]
        rounds = sorted({r["max_iter"] for r in acc})
        fractions = sorted({r["fraction"] for r in acc})
        mean = lambda name, f, n: statistics.fmean(r["nrmse"] for r in acc if r["method"] == name
                                                   and r["fraction"] == f and r["max_iter"] == n)
        lines += ["| mirvo | scikit-learn peer | hidden | " + " | ".join(f"max_iter={n}" for n in rounds) + " |",
                  "|---|---|---|" + "---|" * len(rounds)]
        for ours, theirs in pairs(acc):
            for f in fractions:
                lines.append(f"| {ours[6:]} | {theirs[8:]} | {f:.0%} | "
                             + " | ".join(f"{cell(mean(ours, f, n))} / {cell(mean(theirs, f, n))}" for n in rounds)
                             + " |")
        lines.append("")
        lines += [f"- {line}" for line in accuracy_bar(acc, mean_fill_errors(results))]
        lines.append("")
    def duration(value: float | None) -> str:
        if value is None:
            return "–"
        return f"{value * 1e3:.2g} ms" if value < 0.1 else f"{value:.2g} s" if value < 10 else f"{value:.0f} s"

    if "speed" in results:
        speed = results["speed"]
        sizes = sorted({r["rows"] for r in speed})
        shown = [s for s in sizes if s in (sizes[0], 20_000, sizes[-1])] or sizes
        seconds = {(r["method"], r["rows"]): r["seconds"] for r in speed}
        lines += ["| mirvo | scikit-learn peer | " + " | ".join(f"{s:,} rows" for s in shown) + " |",
                  "|---|---|" + "---|" * len(shown)]
        for ours, theirs in pairs(speed):
            cells = []
            for size in shown:
                a, b = seconds.get((ours, size)), seconds.get((theirs, size))
                if a is None and b is None:
                    cells.append("–")
                elif a is None or b is None:
                    cells.append(f"{duration(a)} / {duration(b)}")
                else:
                    ratio = f"{b / a:.0f}" if b / a >= 10 else f"{b / a:.1f}"
                    cells.append(f"{duration(a)} / {duration(b)} (**{ratio}×**)")
            lines.append(f"| {ours[6:]} | {theirs[8:]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def summarise(results: dict) -> None:
    """Prints the headline tables: mean NRMSE per method and fraction (and per number of rounds), and times."""
    if "accuracy" in results:
        acc = results["accuracy"]
        fractions = sorted({r["fraction"] for r in acc})
        names = list(dict.fromkeys(r["method"] for r in acc))
        print("mean normalised RMSE over tables and seeds")
        print(f"{'method':<46}" + "".join(f"{f:>8.0%}" for f in fractions))
        for name in names:
            cells = [statistics.fmean(r["nrmse"] for r in acc if r["method"] == name and r["fraction"] == f)
                     for f in fractions]
            print(f"{name:<46}" + "".join(f"{c:>8.3g}" for c in cells))
        for line in bayes_bar(acc):
            print("  " + line)
    if "rounds" in results:
        acc = results["rounds"]
        rounds = sorted({r["max_iter"] for r in acc})
        for fraction in sorted({r["fraction"] for r in acc}):
            print(f"mean normalised RMSE over tables and seeds at {fraction:.0%} hidden, by max_iter")
            print(f"{'method':<46}" + "".join(f"{n:>9}" for n in rounds))
            for name in dict.fromkeys(r["method"] for r in acc):
                cells = [statistics.fmean(r["nrmse"] for r in acc if r["method"] == name and r["max_iter"] == n
                                          and r["fraction"] == fraction) for n in rounds]
                print(f"{name:<46}" + "".join(f"{c:>9.3g}" for c in cells))
        print("accuracy bar of the chained equations")
        for line in accuracy_bar(acc, mean_fill_errors(results)):
            print("  " + line)
    if "speed" in results:
        speed = results["speed"]
        sizes = sorted({r["rows"] for r in speed})
        print("fit + transform seconds by rows")
        print(f"{'method':<46}" + "".join(f"{s:>9}" for s in sizes))
        for name in dict.fromkeys(r["method"] for r in speed):
            cells = {r["rows"]: r["seconds"] for r in speed if r["method"] == name}
            print(f"{name:<46}" + "".join(f"{'-' if cells[s] is None else format(cells[s], '.3g'):>9}" for s in sizes))


if __name__ == "__main__":
    main()
