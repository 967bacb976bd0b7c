"""The examples run as documented, so they cannot rot."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the examples run in the plain build")
def test_main_job_prints_a_finite_score_per_imputer():
    pytest.importorskip("sklearn")
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True, text=True, check=True
    )
    rows = [line.split() for line in result.stdout.splitlines()[2:]]
    assert {row[0] for row in rows} >= {"SimpleImputer", "ConstantImputer(0)"}
    for row in rows:
        ours, theirs = float(row[1]), float(row[4])
        assert 0.0 < ours < 10.0 and 0.0 < theirs < 10.0
    simple = next(row for row in rows if row[0] == "SimpleImputer")
    assert simple[1] == simple[4]  # the same means as scikit-learn's mean imputer, to four decimals
