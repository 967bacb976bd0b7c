"""Shared helpers for the Python test suite."""

import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

nan = np.nan


def same_bits(a, b):
    """Equal shape and identical bytes (NaN payloads and signed zeros included)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def same_values(a, b):
    """Equal shape, NaN in the same places, and equal numbers with equal signs elsewhere."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    a_nan, b_nan = np.isnan(a), np.isnan(b)
    return bool(
        np.array_equal(a_nan, b_nan)
        and np.array_equal(a[~a_nan], b[~b_nan])
        and np.array_equal(np.signbit(a[~a_nan]), np.signbit(b[~b_nan]))
    )


@pytest.fixture
def table():
    return np.array([[1.0, nan, 3.0], [nan, 5.0, 6.0], [7.0, 8.0, nan], [10.0, 11.0, 12.0]])


class HookFrame(pd.DataFrame):
    """A frame that runs `hook` while an imputer converts it."""

    hook = None

    def to_numpy(self, *args, **kwargs):
        if HookFrame.hook is not None:
            HookFrame.hook()
        return super().to_numpy(*args, **kwargs)


def mypy_output(tmp_path, source):
    """What mypy says of `source` (dedented), checked against the installed stub; skips without mypy."""
    pytest.importorskip("mypy")
    script = tmp_path / "use_mirvo.py"
    script.write_text(textwrap.dedent(source))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    return result.stdout
