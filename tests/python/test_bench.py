"""The benchmark suite runs end to end in its quick mode, so it cannot rot."""

import json
import math
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1",
                                reason="the benchmark runs in the plain build")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    for module in ("sklearn", "matplotlib", "tqdm", "threadpoolctl"):
        pytest.importorskip(module)
    out = tmp_path_factory.mktemp("bench")
    result = subprocess.run([sys.executable, "-m", "bench", "--quick", "--out", str(out)], cwd=ROOT,
                            capture_output=True, text=True, check=True)
    return out, json.loads((out / "results.json").read_text()), result.stdout


def test_quick_run_scores_every_imputer_and_peer(quick_run):
    _, results, stdout = quick_run
    accuracy = results["accuracy"]
    methods = {r["method"] for r in accuracy}
    assert {r["library"] for r in accuracy} == {"mirvo", "sklearn"}
    # Every family has both sides.
    for family in {r["family"] for r in accuracy}:
        assert {r["library"] for r in accuracy if r["family"] == family} == {"mirvo", "sklearn"}, family
    assert {m for m in methods if m.startswith("mirvo ")} == {
        "mirvo SimpleImputer", "mirvo ConstantImputer(0)", "mirvo KnnImputer(k=5)", "mirvo Mice(linear)",
        "mirvo Mice(ridge)", "mirvo Mice(pmm)", "mirvo Mice(bayes)", "mirvo Mice(pmm, pmm_backend=bayes)",
        "mirvo MissForest"}
    assert all(math.isfinite(r["nrmse"]) and r["nrmse"] > 0 and r["left_missing"] == 0 for r in accuracy)
    score = {r["method"]: r["nrmse"] for r in accuracy}
    # The two mean fills and the two constant fills agree exactly: the scoring is the same for both sides.
    assert score["mirvo SimpleImputer"] == pytest.approx(score["sklearn SimpleImputer(mean)"], rel=1e-12)
    assert score["mirvo ConstantImputer(0)"] == pytest.approx(score["sklearn SimpleImputer(constant 0)"], rel=1e-12)
    assert "mean normalised RMSE" in stdout
    # The chained-equation backends are judged against their peers over every round count and share, and the
    # Bayesian ridge backend against scikit-learn's defaults on every table and share.
    assert stdout.count("worst ratio") == 4
    assert "Mice(bayes) vs IterativeImputer(): worst ratio" in stdout and "Mice(pmm_backend=bayes)" in stdout


def test_quick_run_times_every_method_at_every_size(quick_run):
    _, results, _ = quick_run
    speed = results["speed"]
    sizes = results["settings"]["sizes"]
    methods = {r["method"] for r in results["accuracy"]}
    for name in methods:
        points = {r["rows"]: r["seconds"] for r in speed if r["method"] == name}
        assert sorted(points) == sorted(sizes), name
        assert all(seconds is not None and seconds > 0 for seconds in points.values()), name
    rounds = results["rounds"]
    assert {r["max_iter"] for r in rounds} == set(results["settings"]["rounds"])
    assert all(r["nrmse"] > 0 for r in rounds)


def test_quick_run_writes_the_plots(quick_run):
    out, _, _ = quick_run
    for name in ("accuracy.png", "rounds.png", "speed.png"):
        data = (out / name).read_bytes()
        assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10_000, name


def test_running_one_half_again_keeps_the_other(quick_run, tmp_path):
    out, results, _ = quick_run
    (tmp_path / "results.json").write_text((out / "results.json").read_text())
    subprocess.run([sys.executable, "-m", "bench", "--quick", "--only", "speed", "--out", str(tmp_path)], cwd=ROOT,
                   capture_output=True, text=True, check=True)
    again = json.loads((tmp_path / "results.json").read_text())
    assert again["accuracy"] == results["accuracy"] and again["rounds"] == results["rounds"]
    assert {r["method"] for r in again["speed"]} == {r["method"] for r in results["speed"]}
    assert again["kept_from"]["halves"] == ["accuracy", "rounds"]


def test_mixed_tables_benchmark_scores_mirvo_on_both_tables():
    for module in ("sklearn", "pandas"):
        pytest.importorskip(module)
    result = subprocess.run([sys.executable, "-m", "bench.bench_mixed", "--quick"], cwd=ROOT,
                            capture_output=True, text=True, check=True)
    # One NRMSE / PFC line for MissForest per accuracy table; the peer's line may say it is unavailable.
    lines = [line.split() for line in result.stdout.splitlines() if line.startswith("mirvo MissForest")]
    assert len(lines) == 3, result.stdout
    for words in lines[:2]:
        nrmse, pfc = float(words[-2]), float(words[-1])
        assert math.isfinite(nrmse) and 0.0 < nrmse < 1.0, words
        assert math.isfinite(pfc) and 0.0 <= pfc < 0.6, words
    assert "iris:" in result.stdout and "boys-like (synthetic):" in result.stdout
    assert "not on this machine" in result.stdout
