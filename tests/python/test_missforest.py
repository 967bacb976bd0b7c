"""MissForest: settings, the experimental warning, seeded forests and the one-pass fill."""

import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import mirvo
from conftest import same_bits

nan, inf = np.nan, np.inf
WARNING = "MissForest is currently experimental and may produce unexpected results."

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")


@pytest.fixture(scope="module")
def related():
    """Four columns, three of them functions of one hidden value; 20% of the entries missing."""
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 10.0, size=300)
    truth = np.column_stack([x, 2.0 * x + 0.1 * rng.random(300), np.sin(x), rng.random(300)])
    data = truth.copy()
    data[rng.random(data.shape) < 0.2] = nan
    return truth, data


def test_signatures_and_class_traits():
    assert str(inspect.signature(mirvo.MissForest)) == "(n_trees=15, max_depth=15, min_samples_leaf=5, seed=None, verbose=0)"
    assert "One random forest of regression trees per column" in mirvo.MissForest.__doc__
    assert str(inspect.signature(mirvo.MissForest.fit)) == "(self, /, data, y=None)"
    assert str(inspect.signature(mirvo.MissForest.transform)) == "(self, /, data)"
    assert not hasattr(mirvo.MissForest(seed=0), "__dict__")
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (mirvo.MissForest,), {})
    assert list(vars(mirvo))[-2:] == ["MissForest", "PoolResult"], "the last imputer registered, before PoolResult"


ACCEPTED = [
    pytest.param((), {}, id="defaults"),
    pytest.param((0, 0, 0, 0), {}, id="all-zero-positional"),
    pytest.param((), {"seed": 2**64 - 1}, id="largest-seed"),
    pytest.param((3,), {"min_samples_leaf": 2**64 - 1, "seed": None}, id="mixed"),
    pytest.param((np.int64(4), True), {}, id="index-types"),
]


@pytest.mark.parametrize("args, kwargs", ACCEPTED)
def test_accepted_settings(args, kwargs):
    model = mirvo.MissForest(*args, **kwargs)
    assert type(model) is mirvo.MissForest


REFUSED = [
    pytest.param({"seed": -1}, OverflowError, "seed", id="seed-minus-one"),
    pytest.param({"seed": 2**64}, OverflowError, "seed", id="seed-2-to-64"),
    pytest.param({"seed": 1.0}, TypeError, "seed", id="seed-float"),
    pytest.param({"seed": "1"}, TypeError, "seed", id="seed-str"),
    pytest.param({"n_trees": -1}, OverflowError, "n_trees", id="negative-trees"),
    pytest.param({"max_depth": 2.5}, TypeError, "max_depth", id="float-depth"),
    pytest.param({"min_samples_leaf": None}, TypeError, "min_samples_leaf", id="none-leaf"),
    pytest.param({"trees": 3}, TypeError, "trees", id="unknown-keyword"),
]


@pytest.mark.parametrize("kwargs, error, name", REFUSED)
def test_refused_settings(kwargs, error, name):
    with pytest.raises(error, match=name):
        mirvo.MissForest(**kwargs)
    with pytest.raises(TypeError):
        mirvo.MissForest(1, 2, 3, 4, 0, 5)


def test_every_fit_warns_first(related):
    _, data = related
    model = mirvo.MissForest(n_trees=2, seed=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(data)
        with pytest.raises(TypeError):
            model.fit("not a table")  # warns before the data is looked at
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, WARNING)] * 2
    assert all(w.filename == __file__ for w in caught), "stack level 1 points at the caller"


def test_fit_stopped_by_its_warning_changes_nothing(related):
    _, data = related
    other = data[:, :3].copy()
    model = mirvo.MissForest(n_trees=3, seed=5).fit(data)
    expected = model.transform(data)
    fresh = mirvo.MissForest(seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="experimental"):
            model.fit(other)
        with pytest.raises(UserWarning, match="experimental"):
            fresh.fit(other)
    assert same_bits(model.transform(data), expected)
    with pytest.raises(TypeError, match="Imputer not fitted, please call fit first"):
        fresh.transform(other)
    # The generator did not move either: the next fit draws what it would have drawn.
    assert same_bits(model.fit(data).transform(data), mirvo.MissForest(3, seed=5).fit(data).fit(data).transform(data))


def test_fills_missing_entries_from_related_columns(related):
    truth, data = related
    out = mirvo.MissForest(seed=1).fit(data).transform(data)
    present = ~np.isnan(data)
    assert same_bits(out[present], data[present])
    assert not np.isnan(out).any()
    # Judged on rows with one missing entry, where the other columns show the relation.
    judged = ~present & (present.sum(axis=1) == 3)[:, None]
    for j in range(3):
        rows = judged[:, j]
        forest = np.mean((out[rows, j] - truth[rows, j]) ** 2)
        mean = np.mean((np.nanmean(data[:, j]) - truth[rows, j]) ** 2)
        assert forest < 0.3 * mean, j  # the mean fill scores 1


def test_seeds_make_runs_repeatable(related):
    _, data = related

    def run(model):
        return model.fit(data).transform(data)

    first = run(mirvo.MissForest(n_trees=5, seed=2**64 - 1))
    assert same_bits(first, run(mirvo.MissForest(n_trees=5, seed=2**64 - 1)))
    assert not same_bits(first, run(mirvo.MissForest(n_trees=5, seed=0)))
    assert not same_bits(run(mirvo.MissForest(n_trees=5)), run(mirvo.MissForest(n_trees=5)))
    # A second fit continues the generator: new forest seeds, so other forests.
    model = mirvo.MissForest(n_trees=5, seed=2**64 - 1)
    assert same_bits(run(model), first)
    second = run(model)
    assert not same_bits(second, first)
    twin = mirvo.MissForest(n_trees=5, seed=2**64 - 1)
    twin.fit(data[:5])
    assert same_bits(run(twin), second)


def test_refusals_name_the_column_and_the_counts(table):
    model = mirvo.MissForest(n_trees=3, seed=0).fit(table)
    expected = model.transform(table)
    no_column_one = table.copy()
    no_column_one[:, 1] = nan
    with pytest.raises(ValueError, match="column 1 has no present value"):
        model.fit(no_column_one)
    with pytest.raises(ValueError, match="column 0 has no present value"):
        mirvo.MissForest().fit(np.empty((0, 2)))
    assert same_bits(model.transform(table), expected)
    for cols in (2, 4):
        with pytest.raises(ValueError, match=f"X has {cols} features, but MissForest is expecting 3 features as input"):
            model.transform(np.ones((2, cols)))


def test_edge_settings_and_shapes(table):
    present = ~np.isnan(table)
    no_trees = mirvo.MissForest(n_trees=0, seed=0).fit(table).transform(table)
    assert np.isnan(no_trees[~present]).all() and same_bits(no_trees[present], table[present])
    single_leaves = mirvo.MissForest(max_depth=0, min_samples_leaf=0, seed=0).fit(table).transform(table)
    assert not np.isnan(single_leaves).any()
    one_column = mirvo.MissForest(seed=0).fit(table[:, :1]).transform(table[:, :1])
    assert table[0, 0] <= one_column[1, 0] <= table[3, 0]
    complete = np.array([[-0.0, inf], [2.0, -inf]])
    assert same_bits(mirvo.MissForest(seed=0).fit(complete).transform(complete), complete)
    with pytest.raises(ValueError, match=r"Found array with 0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1 is required"):
        mirvo.MissForest(seed=0).fit(np.empty((3, 0)))


def test_frame_labels_and_index(table):
    frame = pd.DataFrame(table, columns=["x", 1, "z"], index=[9, 8, 7, 6])
    out = mirvo.MissForest(seed=0).fit(table).transform(frame)
    assert type(out) is pd.DataFrame and out.columns is frame.columns and out.index is frame.index
    assert same_bits(out.to_numpy(), mirvo.MissForest(seed=0).fit(table).transform(table))


@st.composite
def tables(draw):
    rows = draw(st.integers(1, 30))
    cols = draw(st.integers(1, 5))
    values = draw(
        hnp.arrays(np.float64, (rows, cols), elements=st.floats(-1e6, 1e6, allow_nan=False) | st.just(nan))
    )
    observed = draw(hnp.arrays(np.float64, (cols,), elements=st.floats(-1e6, 1e6)))
    values[0] = np.where(np.isnan(values).all(axis=0), observed, values[0])  # one present value per column
    return values


@settings(max_examples=60, deadline=None)
@given(data=tables(), seed=st.integers(0, 2**64 - 1), leaf=st.integers(0, 4))
def test_predictions_stay_within_the_observed_range(data, seed, leaf):
    out = mirvo.MissForest(n_trees=3, max_depth=6, min_samples_leaf=leaf, seed=seed).fit(data).transform(data)
    present = ~np.isnan(data)
    assert same_bits(out[present], data[present])
    # Every prediction averages leaf means of observed entries of its own column.
    low = np.nanmin(data, axis=0)
    high = np.nanmax(data, axis=0)
    slack = 1e-9 * np.maximum(np.abs(low), np.abs(high))
    assert np.all((out >= low - slack) & (out <= high + slack))
