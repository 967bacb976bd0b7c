"""Mice: its constructor, reproducibility, the chained-equation results and its refusals."""

import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits

nan = np.nan


def correlated(rows=300, cols=4, missing=0.15, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 1))
    data = base * np.arange(1.0, cols + 1.0) + 0.3 * rng.normal(size=(rows, cols))
    data[rng.random(data.shape) < missing] = nan
    data[0, :] = 1.0
    return data


@pytest.fixture(scope="module")
def table():
    return correlated()


def test_text_signatures():
    assert str(inspect.signature(mirvo.Mice)) == (
        "(max_iter=10, backend='pmm', alpha=1.0, pmm_backend='linear', verbose=0, sample_posterior=False, "
        "n_imputations=1, seed=None)"
    )
    assert str(inspect.signature(mirvo.Mice.fit)) == "(self, /, data, y=None)"
    assert str(inspect.signature(mirvo.Mice.transform)) == "(self, /, data)"


class LoudStr(str):
    def lower(self):
        return "linear"


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"backend": "RIDGE"},
        {"backend": "Linear", "pmm_backend": "not looked at"},
        {"backend": "pMm", "pmm_backend": "RiDgE", "alpha": 0},
        {"max_iter": 0, "alpha": -2.5},
        {"max_iter": 2**64 - 1},
    ],
    ids=["defaults", "upper", "linear-ignores-pmm-backend", "mixed-case", "no-iterations", "largest-max-iter"],
)
def test_accepted_settings(kwargs):
    params = mirvo.Mice(**kwargs).get_params()
    defaults = {"max_iter": 10, "backend": "pmm", "alpha": 1.0, "pmm_backend": "linear", "verbose": 0,
                "sample_posterior": False, "n_imputations": 1, "seed": None}
    assert params == {**defaults, **kwargs}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: mirvo.Mice(backend="knn"), ValueError, "Solver knn not supported!"),
        (lambda: mirvo.Mice(backend="KNN", pmm_backend="ridge"), ValueError, "Solver KNN not supported!"),
        (lambda: mirvo.Mice(pmm_backend="Lasso"), ValueError, "Solver Lasso not supported!"),
        # str.lower maps U+0130 to "i" plus a combining dot, so this is not "linear".
        (lambda: mirvo.Mice(backend="L\u0130NEAR"), ValueError, "Solver L\u0130NEAR not supported!"),
        # Python's own str.lower decides, not a subclass's override.
        (lambda: mirvo.Mice(backend=LoudStr("knn")), ValueError, "Solver knn not supported!"),
        (lambda: mirvo.Mice(backend=1), TypeError, "Mice() argument 'backend' must be str, not int"),
        (lambda: mirvo.Mice(max_iter=-1), OverflowError, "Mice() argument 'max_iter'"),
        (lambda: mirvo.Mice(max_iter=1.5), TypeError, "Mice() argument 'max_iter' must be int"),
        (lambda: mirvo.Mice(alpha="a"), TypeError, "Mice() argument 'alpha'"),
        (lambda: mirvo.Mice(10, "pmm", 1.0, "linear", 0, False, 1, None, 5), TypeError,
         "Mice() takes at most 8 arguments"),
    ],
    ids=["backend", "backend-as-passed", "pmm-backend", "unicode-lower", "str-subclass", "backend-type",
         "negative-max-iter", "float-max-iter", "alpha-type", "surplus"],
)
def test_refused_settings(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_two_fresh_objects_agree_and_draws_move_on(table):
    first = mirvo.Mice().fit(table).transform(table)
    assert same_bits(first, mirvo.Mice().fit(table).transform(table))
    assert same_bits(first, mirvo.Mice(10, "pmm", 1.0, "linear").fit(table).transform(table))
    imputer = mirvo.Mice().fit(table)
    imputer.transform(table)
    assert not same_bits(imputer.transform(table), first)


@pytest.mark.parametrize("backend", ["linear", "ridge"])
def test_linear_backends_repeat_their_transform(backend, table):
    imputer = mirvo.Mice(backend=backend).fit(table)
    assert same_bits(imputer.transform(table), imputer.transform(table))


@pytest.mark.parametrize("pmm_backend", ["linear", "ridge"])
def test_matching_imputes_observed_values_of_the_fitted_table(pmm_backend, table):
    other = correlated(seed=1)
    out = mirvo.Mice(max_iter=4, pmm_backend=pmm_backend).fit(table).transform(other)
    for j in range(table.shape[1]):
        missing = np.isnan(other[:, j])
        assert np.isin(out[missing, j], table[~np.isnan(table[:, j]), j]).all()
        assert same_bits(out[~missing, j], other[~missing, j])


@pytest.mark.parametrize("backend", ["linear", "ridge"])
def test_exact_linear_relation_is_recovered(backend):
    x = np.linspace(-3.0, 4.0, 12)
    data = np.column_stack([x, 2.0 * x + 1.0])
    data[1::3, 1] = nan
    out = mirvo.Mice(backend=backend, alpha=1e-12).fit(data).transform(data)
    np.testing.assert_allclose(out[:, 1], 2.0 * x + 1.0, rtol=0, atol=1e-9)


def test_least_squares_matches_numpy_for_one_pass():
    # One column to fill from complete predictors: one pass of least squares is lstsq on the observed rows.
    rng = np.random.default_rng(3)
    data = rng.normal(size=(50, 3))
    data[rng.random(50) < 0.3, 2] = nan
    out = mirvo.Mice(max_iter=1, backend="linear").fit(data).transform(data)
    observed = ~np.isnan(data[:, 2])
    design = np.column_stack([np.ones(50), data[:, :2]])
    coefficients, *_ = np.linalg.lstsq(design[observed], data[observed, 2], rcond=None)
    np.testing.assert_allclose(out[~observed, 2], design[~observed] @ coefficients, rtol=1e-10, atol=1e-12)


def test_no_iterations_is_the_fitted_mean_fill(table):
    imputer = mirvo.Mice(max_iter=0).fit(table)
    other = np.array([[nan, 1.0, 2.0, nan], [6.0, nan, 4.0, 0.5]])
    means = np.nanmean(table, axis=0)
    expected = np.where(np.isnan(other), means, other)
    np.testing.assert_allclose(imputer.transform(other), expected, rtol=1e-15)
    with pytest.raises(ValueError, match="^X has 3 features, but Mice is expecting 4 features as input.$"):
        imputer.transform(other[:, :3])


def chained_equations(data, backend, rounds, alpha=1.0):
    """The imputation of fit written out in NumPy: mean fill, then round after round every column refitted on its
    observed rows and its missing cells overwritten, each column seeing the values just written."""
    missing = np.isnan(data)
    filled = np.where(missing, np.nanmean(data, axis=0), data)
    for _ in range(rounds):
        for j in range(data.shape[1]):
            x = np.delete(filled, j, axis=1)
            observed = ~missing[:, j]
            if backend == "linear":
                design = np.column_stack([np.ones(len(x)), x])
                coefficients, *_ = np.linalg.lstsq(design[observed], data[observed, j], rcond=None)
                filled[missing[:, j], j] = design[missing[:, j]] @ coefficients
            else:
                mean = x[observed].mean(axis=0)
                centred = x[observed] - mean
                weights = np.linalg.solve(centred.T @ centred + alpha * np.eye(x.shape[1]), centred.T @ data[observed, j])
                intercept = data[observed, j].mean() - mean @ weights
                filled[missing[:, j], j] = intercept + x[missing[:, j]] @ weights
    return filled


@pytest.mark.parametrize("backend", ["linear", "ridge"])
@pytest.mark.parametrize("rounds", [1, 3, 10])
def test_transform_of_the_fitted_table_is_the_table_fit_reached(backend, rounds):
    from sklearn.datasets import load_diabetes

    data = load_diabetes().data.copy()
    data[np.random.default_rng(4).random(data.shape) < 0.3] = nan
    out = mirvo.Mice(max_iter=rounds, backend=backend).fit(data).transform(data)
    np.testing.assert_allclose(out, chained_equations(data, backend, rounds), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("backend", ["linear", "ridge"])
def test_each_row_is_imputed_from_itself_and_the_fitted_state(backend, table):
    imputer = mirvo.Mice(max_iter=4, backend=backend).fit(table)
    other = correlated(rows=97, seed=5)
    whole = imputer.transform(other)
    assert same_bits(np.vstack([imputer.transform(other[i : i + 1]) for i in range(len(other))]), whole)
    assert same_bits(imputer.transform(other[::-1])[::-1], whole)
    parts = np.array_split(np.arange(len(other)), [10, 11, 60])
    assert same_bits(np.vstack([imputer.transform(other[rows]) for rows in parts]), whole)


@pytest.mark.parametrize("backend", ["pmm", "linear", "ridge"])
@pytest.mark.parametrize("share", [0.1, 0.3])
def test_every_backend_beats_the_mean_fill_at_the_default_rounds(backend, share):
    from sklearn.datasets import load_diabetes, load_wine

    for load in (load_diabetes, load_wine):
        truth = load().data
        data = truth.copy()
        hidden = np.random.default_rng(1).random(data.shape) < share
        hidden[0] = False
        data[hidden] = nan
        scale = truth.std(axis=0)

        def error(filled):
            return np.sqrt(np.mean(((filled - truth) / scale)[hidden] ** 2))

        mean_fill = error(np.where(hidden, np.nanmean(data, axis=0), data))
        assert error(mirvo.Mice(backend=backend).fit(data).transform(data)) < 0.95 * mean_fill, load.__name__


def test_a_table_without_missing_cells_comes_back_unchanged(table):
    complete = np.nan_to_num(table, nan=0.25)
    assert same_bits(mirvo.Mice().fit(table).transform(complete), complete)


@pytest.mark.parametrize("backend", ["pmm", "linear", "ridge"])
def test_a_column_without_present_values_starts_from_the_fitted_mean(backend, table):
    imputer = mirvo.Mice(backend=backend).fit(table)
    out = imputer.transform(np.array([[0.5, nan, -0.25, 1.0]]))
    assert np.isfinite(out).all() and out[0, 0] == 0.5


@pytest.mark.parametrize("backend", ["pmm", "linear", "ridge"])
def test_refused_tables_leave_the_model_as_it_was(backend, table):
    imputer = mirvo.Mice(backend=backend).fit(table)
    twin = mirvo.Mice(backend=backend).fit(table)
    hollow = table.copy()
    hollow[:, 2] = nan
    with pytest.raises(ValueError, match="^column 2 has no observed value; every column needs at least one to fit on$"):
        imputer.fit(hollow)
    with pytest.raises(ValueError, match="^X has 3 features, but Mice is expecting 4 features as input.$"):
        imputer.transform(table[:, :3])
    with pytest.raises(ValueError, match="^X has 5 features, but Mice is expecting 4 features as input.$"):
        imputer.transform(np.ones((2, 5)))
    assert same_bits(imputer.transform(table), twin.transform(table))


def test_infinite_entries_are_refused_and_leave_the_model_usable(table):
    imputer = mirvo.Mice().fit(table)
    twin = mirvo.Mice().fit(table)
    poisoned = table.copy()
    poisoned[3, 0] = -np.inf
    message = "^column 0 holds the infinite value -inf in row 3; Mice regresses on its columns and needs finite values$"
    with pytest.raises(ValueError, match=message):
        imputer.fit(poisoned)
    with pytest.raises(ValueError, match=message):
        imputer.transform(poisoned)
    assert same_bits(imputer.transform(table), twin.transform(table))
    # Without iterations no regression runs, and infinities are data like any other value.
    assert np.isinf(mirvo.Mice(max_iter=0).fit(poisoned).transform(poisoned)[3, 0])


@pytest.mark.parametrize("backend", ["pmm", "linear", "ridge"])
def test_values_that_overflow_are_refused(backend):
    big = np.finfo(np.float64).max
    summed = np.array([[big, 1.0], [big, 2.0], [nan, 3.0], [1.0, nan]])  # column 0's sum overflows
    with pytest.raises(ValueError, match="^the mean of column 0 overflows to infinity"):
        mirvo.Mice(backend=backend).fit(summed)
    if backend != "ridge":
        return
    # Centring these overflows; the decomposition of the ridge regression used to never return.
    spread = np.array([[0.0, 1e-300, 6e307, nan], [1e-300, nan, 3.5, nan], [nan, 6e307, 3.5, -2.0],
                       [5e-324, nan, 3.5, 1e300], [6e307, -big, 6e307, 1e300], [nan, 3.5, 1.0, 1e-300]])
    with pytest.raises(ValueError, match="^ridge regression: centring the predictors overflows"):
        mirvo.Mice(backend=backend).fit(spread)


def test_frames_match_arrays(table):
    frame = pd.DataFrame(table, columns=["a", "b", "c", "d"])
    out = mirvo.Mice().fit(frame).transform(frame)
    assert type(out) is pd.DataFrame and list(out.columns) == ["a", "b", "c", "d"]
    assert same_bits(out.to_numpy(), mirvo.Mice().fit(table).transform(table))


BLAS_SCRIPT = """
import sys
import numpy as np
import mirvo
rng = np.random.default_rng(8)
data = rng.normal(size=(5000, 12)) @ rng.normal(size=(12, 12))
data[rng.random(data.shape) < 0.1] = np.nan
np.savez(sys.argv[1], **{b: mirvo.Mice(max_iter=3, backend=b).fit(data).transform(data) for b in ("linear", "ridge", "pmm")})
"""


def test_results_do_not_depend_on_the_blas_thread_count(tmp_path):
    import os
    import subprocess
    import sys

    results = []
    for threads in ("1", "2"):
        target = tmp_path / f"blas{threads}.npz"
        env = dict(os.environ, OPENBLAS_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", BLAS_SCRIPT, str(target)], check=True, env=env)
        results.append(np.load(target))
    for backend in ("linear", "ridge", "pmm"):
        assert same_bits(results[0][backend], results[1][backend]), backend


@pytest.mark.parametrize("rows, cols", [(200, 5), (1000, 20), (30, 12)])
def test_bayes_backend_is_scikit_learns_bayesian_ridge(rows, cols):
    linear_model = pytest.importorskip("sklearn.linear_model")
    rng = np.random.default_rng(rows)
    predictors = rng.normal(size=(rows, cols)) @ rng.normal(size=(cols, cols)) * 0.3 + rng.normal(size=(rows, cols))
    target = predictors @ rng.normal(size=cols) + 0.7 * rng.normal(size=rows) + 3.0
    table = np.column_stack([target, predictors])
    hidden = rng.random(rows) < 0.3
    table[hidden, 0] = np.nan
    # One round, and only the first column has holes: its imputed values are the regression's predictions.
    ours = mirvo.Mice(max_iter=1, backend="BAYES").fit(table).transform(table)[hidden, 0]
    reference = linear_model.BayesianRidge().fit(predictors[~hidden], target[~hidden]).predict(predictors[hidden])
    np.testing.assert_allclose(ours, reference, rtol=1e-6)


def test_bayes_inside_predictive_mean_matching_and_posterior_draws(table):
    filled = mirvo.Mice(max_iter=3, pmm_backend="bayes").fit(table).transform(table)
    for j in range(table.shape[1]):
        observed = table[~np.isnan(table[:, j]), j]
        assert np.isin(filled[np.isnan(table[:, j]), j], observed).all()
    drawn = mirvo.Mice(max_iter=3, backend="bayes", sample_posterior=True, n_imputations=2, seed=1).fit(table)
    first, second = drawn.transform_all(table)
    assert not np.array_equal(first, second)
    restored = pickle.loads(pickle.dumps(drawn))
    assert same_bits(restored.transform(table), first)
    point = mirvo.Mice(max_iter=3, backend="bayes").fit(table)
    assert same_bits(pickle.loads(pickle.dumps(point)).transform(table), point.transform(table))
