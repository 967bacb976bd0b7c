"""Long calls: how soon Ctrl-C stops each one, how freely other Python threads run meanwhile, and
what two threads transforming with one fitted KnnImputer gain over one call after the other.

Stop latency: each call runs in a child process that is sent SIGINT `--after` seconds into the
call; the latency is the time from sending the signal to the child catching KeyboardInterrupt
(both read the same monotonic clock). Ticks: a second thread wakes every 50 ms during a fit and
counts its wake-ups against the ones that fit in the fit's time. Threads: two transforms of
different tables with one fitted KnnImputer, first one after the other, then in two threads at
once (median of `--repeats`).

`python -m bench.bench_long_calls` prints the figures as a table and, with `--json`, as JSON."""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import warnings

import mirvo
from bench.common import LONG_CALLS, ROOT, ticks_during
from bench.common import long_call_table as holed

# What each call stands for in the printed table.
LABELS = {
    "Mice.fit": "Mice(max_iter=2000).fit 5,000 x 20",
    "Mice.transform": "Mice(max_iter=2000).transform 60,000 x 10",
    "MissForest.fit": "MissForest(n_trees=2000).fit 5,000 x 20",
    "MissForest.transform": "MissForest(n_trees=400).transform 400,000 x 6",
    "KnnImputer.transform": "KnnImputer(k=3).transform 40,000 x 20",
}

CHILD = """
import json, sys, time, warnings
sys.path.insert(0, sys.argv[1])
import mirvo
from bench.common import long_call_table as holed
warnings.simplefilter("ignore")
exec(sys.argv[2])
print("calling", flush=True)
try:
    call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "stopped": time.monotonic()}), flush=True)
"""


def stop_latency(setup: str, after: float) -> float:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, ROOT, setup], stdout=subprocess.PIPE, text=True
    )
    try:
        if child.stdout.readline().strip() != "calling":
            raise RuntimeError("the child did not start its call")
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    if report["outcome"] != "interrupted":
        raise RuntimeError("the call finished before the signal")
    return report["stopped"] - sent


def two_threads(repeats: int) -> tuple[float, float, float]:
    """Median times of two transforms one after the other and in two threads at once, and the median share of the
    two-thread time during which both calls were running."""
    imputer = mirvo.KnnImputer(k=5).fit(holed(10000, 20, 1))
    tables = [holed(5000, 20, seed) for seed in (2, 3)]
    sequential, parallel, overlap = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        for t in tables:
            imputer.transform(t)
        sequential.append(time.perf_counter() - start)
        spans = [None, None]

        def run(i):
            began = time.perf_counter()
            imputer.transform(tables[i])
            spans[i] = (began, time.perf_counter())

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        parallel.append(time.perf_counter() - start)
        both = min(spans[0][1], spans[1][1]) - max(spans[0][0], spans[1][0])
        overlap.append(max(both, 0.0) / parallel[-1])
    return statistics.median(sequential), statistics.median(parallel), statistics.median(overlap)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--after", type=float, default=1.0, help="seconds into the call when SIGINT is sent")
    parser.add_argument("--stops", type=int, default=3, help="interrupted runs per call")
    parser.add_argument("--repeats", type=int, default=5, help="runs of the two-thread comparison")
    parser.add_argument("--threads-only", action="store_true", help="only the two-thread comparison")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    results: dict[str, object] = {"cpus": len(os.sched_getaffinity(0)), "stop_latency_s": {}, "ticks": {}}
    for name, setup in LONG_CALLS.items() if not args.threads_only else []:
        name = LABELS[name]
        latencies = [stop_latency(setup, args.after) for _ in range(args.stops)]
        results["stop_latency_s"][name] = {"median": statistics.median(latencies), "max": max(latencies)}
        print(f"stop  {name:<48} median {statistics.median(latencies) * 1000:7.1f} ms   max {max(latencies) * 1000:7.1f} ms")

    data = holed(5000, 20, 4)
    for name, fit in [] if args.threads_only else [
        ("Mice(max_iter=50).fit 5,000 x 20", lambda: mirvo.Mice(max_iter=50).fit(data)),
        ("MissForest(n_trees=60).fit 5,000 x 20", lambda: mirvo.MissForest(n_trees=60, seed=1).fit(data)),
    ]:
        got, possible, longest = ticks_during(fit)
        results["ticks"][name] = {"ticks": got, "possible": possible, "longest_gap_s": longest}
        print(f"ticks {name:<48} {got} of {possible}   longest gap {longest * 1000:.0f} ms")

    sequential, parallel, overlap = two_threads(args.repeats)
    results["knn_two_transforms_s"] = {"one_after_the_other": sequential, "two_threads": parallel, "overlap": overlap}
    print(f"KnnImputer.transform of two 5,000 x 20 tables: one after the other {sequential:.3f} s, "
          f"two threads {parallel:.3f} s ({sequential / parallel:.2f}x), both running {overlap:.0%} of the time")
    if args.json:
        print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
