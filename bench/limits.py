"""The memory bandwidth this machine allows: a copy, a read and a streamed write of 128 MiB arrays, on
one thread and on every worker, each the best of several runs of a plain C++ kernel (bench/limits.cpp,
compiled here with the project's flags), so that memory-bound loops can be stated as a fraction of it.
The arithmetic limit of the distance kernel is measured by bench_knn.py (bench/knn_limit.cpp).

    python -m bench.limits
"""

from __future__ import annotations

import functools
import json
import os
import subprocess

from bench.common import ROOT, load_average

SOURCE = os.path.join(ROOT, "bench", "limits.cpp")
BINARY = os.path.join(ROOT, "build", "bench-limits", "limits")


@functools.cache
def machine_limits() -> dict:
    """The measured limits (compiled on first use, run once per process)."""
    if not os.path.exists(BINARY) or os.path.getmtime(BINARY) < os.path.getmtime(SOURCE):
        os.makedirs(os.path.dirname(BINARY), exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O3", "-ffp-contract=off", SOURCE, "-o", BINARY, "-ltbb"], check=True)
    return json.loads(subprocess.run([BINARY], capture_output=True, text=True, check=True).stdout)


def main() -> None:
    limits = machine_limits()
    memory = limits["memory_gb_per_s"]
    print(f"load average {load_average():.2f}, {limits['workers']} workers")
    print("memory bandwidth, GB/s (bytes read plus bytes written):")
    for name, value in memory.items():
        print(f"  {name.replace('_', ' '):<30} {value:7.2f}")


if __name__ == "__main__":
    main()
