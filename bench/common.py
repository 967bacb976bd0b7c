"""What the benchmark scripts share: their tables, the error scores, timing, the memory readings of a
child process, and the long calls that the Ctrl-C figures (and the tests) interrupt."""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ------------------------------------------------------------------------------------------ tables


def random_table(rows: int, cols: int, seed: int, share: float = 0.1) -> np.ndarray:
    """Independent standard normal columns with `share` of the entries missing at random."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random(data.shape) < share] = np.nan
    return data


def factor_table(rows: int, cols: int, seed: int, *, noise: float = 0.3, sine: bool = True,
                 share: float = 0.0) -> np.ndarray:
    """Columns driven by three hidden factors with random loadings (the third factor through a sine
    when `sine`), plus independent noise: every column depends on the others. With `share`, that
    share of the entries is missing at random (drawn from the same generator)."""
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(rows, 3))
    if sine:
        factors[:, 2] = np.sin(2.0 * factors[:, 2])
    data = factors @ rng.normal(size=(3, cols)) + noise * rng.normal(size=(rows, cols))
    if share:
        data[rng.random(data.shape) < share] = np.nan
    return data


def hide(truth: np.ndarray, fraction: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """`truth` with `fraction` of its entries set to NaN, and the mask of those entries. Every column
    keeps a present entry (the iterative imputers refuse a column without one)."""
    rng = np.random.default_rng(seed)
    mask = rng.random(truth.shape) < fraction
    for j in np.flatnonzero(mask.all(axis=0)):
        mask[rng.integers(truth.shape[0]), j] = False
    observed = truth.copy()
    observed[mask] = np.nan
    return observed, mask


def synthetic(rows: int, cols: int, seed: int) -> np.ndarray:
    """The speed tables: `factor_table` with 10% hidden."""
    return hide(factor_table(rows, cols, seed), 0.1, seed + 1)[0]


# ------------------------------------------------------------------------------------------ scores


def nrmse(filled: np.ndarray, truth: np.ndarray, mask: np.ndarray) -> float:
    """RMSE on the hidden entries, each column's error in units of its standard deviation, so every
    column counts alike and a column-mean fill scores about 1."""
    scale = truth.std(axis=0)
    scale[scale == 0.0] = 1.0
    return float(np.sqrt(np.mean(np.square(((filled - truth) / scale)[mask]))))


def rmse(filled: np.ndarray, truth: np.ndarray, mask: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square((filled - truth)[mask]))))


# ------------------------------------------------------------------------------------------ timing


def median_seconds(run, repeats: int) -> float:
    """Median time of `run()`; its result is released after the clock stops, so freeing it is not timed."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def timed_pair(ours, theirs, repeats: int, warm_up: bool) -> tuple[np.ndarray, float, np.ndarray, float]:
    """Each side's last result and median wall time over `repeats` runs, after one untimed warm-up run each
    if `warm_up`. The two sides take turns, so a change in the machine's load falls on both alike."""
    if warm_up:
        ours(), theirs()
    our_times, their_times, our_result, their_result = [], [], None, None
    for _ in range(repeats):
        start = time.perf_counter()
        our_result = ours()
        our_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        their_result = theirs()
        their_times.append(time.perf_counter() - start)
    return (np.asarray(our_result, dtype=np.float64), statistics.median(our_times),
            np.asarray(their_result, dtype=np.float64), statistics.median(their_times))


def load_average() -> float:
    """The machine's one-minute load average: figures taken under load are slower than a quiet machine's."""
    return os.getloadavg()[0]


# ------------------------------------------------------------------------------------------ child processes


def run_child(code: str, *args: str, path: str | None = None) -> dict | list:
    """Runs `code` in a fresh interpreter that can import `bench` (and, with `path`, finds modules there
    first) and returns the JSON it printed last."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (path, ROOT, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def resident_bytes(field: str) -> int:
    """A size from /proc/self/status: "VmRSS" (resident now) or "VmHWM" (its high-water mark)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak() -> None:
    """Hands freed memory back, so the baseline is what the process really holds, and starts the
    high-water mark again from the current resident size (Linux)."""
    import ctypes

    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


# ------------------------------------------------------------------------------------------ long calls


def ticks_during(call, every: float = 0.05) -> tuple[int, int, float]:
    """Runs `call` while a second thread wakes every `every` seconds: how many times it woke, how
    many wake-ups fit in the call's time, and the longest gap between two wake-ups during the call
    (a call that holds the interpreter lock stops the ticks)."""
    done = threading.Event()
    ticks = []

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(every)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    try:
        call()
    finally:
        elapsed = time.monotonic() - start
        done.set()
        ticker.join()
    longest = max(np.diff([start, *[t for t in ticks if t >= start], start + elapsed]))
    return len(ticks), round(elapsed / every), float(longest)


def long_call_table(rows: int, cols: int, seed: int, share: float = 0.2) -> np.ndarray:
    """A table whose columns share one factor, `share` of it missing; every column keeps an observed value."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, 1)) + rng.normal(size=(rows, cols))
    data[rng.random(data.shape) < share] = np.nan
    data[0] = np.arange(cols, dtype=float)
    return data


# Each builds, from `long_call_table` (as `holed`), `imputer` as it stands before the call and `call`,
# which runs for many seconds unless something stops it.
LONG_CALLS = {
    "Mice.fit": """
imputer = mirvo.Mice(max_iter=3).fit(holed(200, 20, 1))
imputer.set_params(max_iter=2000)
call = lambda: imputer.fit(holed(5000, 20, 2))
""",
    "Mice.transform": """
imputer = mirvo.Mice(max_iter=2000).fit(holed(100, 10, 1))
imputer.transform(holed(50, 10, 3))  # the generators of predictive mean matching have moved once
call = lambda: imputer.transform(holed(60000, 10, 2))
""",
    "MissForest.fit": """
imputer = mirvo.MissForest(n_trees=3, seed=5).fit(holed(200, 20, 1))
imputer.set_params(n_trees=2000)
call = lambda: imputer.fit(holed(5000, 20, 2))
""",
    "MissForest.transform": """
imputer = mirvo.MissForest(n_trees=400, max_depth=30, min_samples_leaf=1, seed=5).fit(holed(2000, 6, 1))
call = lambda: imputer.transform(holed(400000, 6, 2, share=0.5))
""",
    "KnnImputer.transform": """
imputer = mirvo.KnnImputer(k=3).fit(holed(40000, 20, 1))
call = lambda: imputer.transform(holed(40000, 20, 2))
""",
}
