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


def run_example(name, *args):
    pytest.importorskip("sklearn")
    pytest.importorskip("pandas")
    result = subprocess.run([sys.executable, str(ROOT / "examples" / name), *args], capture_output=True, text=True,
                            check=True)
    return result.stdout.splitlines()


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the examples run in the plain build")
def test_pandas_workflow_keeps_labels_and_fills_every_hole():
    lines = run_example("pandas_workflow.py")
    filled = [line for line in lines if "-> DataFrame" in line]
    assert [line.split()[0] for line in filled] == ["KnnImputer", "Mice", "MissForest"]
    assert all("labels kept, NaN left: 0," in line for line in filled)
    assert "assigned back in place -> NaN left: 0" in lines
    assert "reordered columns refused: Feature names must be in the same order as they were in fit." in lines
    assert any(line.startswith("mixed dtypes -> labels [0, 'flag', 'x'], dtypes ['float64']") for line in lines)
    assert "categorical columns -> ['red', 'red', 'blue', 'red'] category, ['s', 'm', 'm', 'm']" in lines
    assert lines[-1].startswith("string column refused: TypeError: column 'name' holds")


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the examples run in the plain build")
def test_choosing_an_imputer_ranks_the_candidates_and_fills_with_the_best():
    lines = run_example("choose_imputer.py", "--rounds", "2")
    header = lines.index(next(line for line in lines if line.startswith("candidate")))
    table = [line.rsplit(maxsplit=2) for line in lines[header + 1:header + 7]]
    errors = [float(error) for _, error, _ in table]
    assert errors == sorted(errors) and all(0.0 < e < 100.0 for e in errors)
    best = table[0][0].strip()
    assert lines[header + 7].startswith(f"chosen: {best}; filled ") and lines[header + 7].endswith(", 0 left")
    # Masked known entries are a fair stand-in: the winner also beats the mean fill on the real holes.
    check = lines[header + 8].split()
    assert float(check[-3].rstrip(",")) < float(check[-1])


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the examples run in the plain build")
def test_multiple_imputation_widens_the_interval_around_the_reference():
    pytest.importorskip("statsmodels")
    rows = {}
    for line in run_example("multiple_imputation.py"):
        if line.count("[") == 1:
            estimate, interval = line.split("[")[0].split()[-1], line.split("[")[1].rstrip("]").split(",")
            rows[line.split("  ")[0].strip()] = (float(estimate), float(interval[0]), float(interval[1]))
    reference = rows["complete table (reference)"][0]
    pooled, point = rows["multiple imputation, m = 20"], rows["one point fill, as if complete"]
    assert pooled[1] <= reference <= pooled[2]
    assert pooled[2] - pooled[1] > point[2] - point[1]  # the point fill treats its guesses as data
