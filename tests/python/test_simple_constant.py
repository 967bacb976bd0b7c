"""SimpleImputer's column means and ConstantImputer's fixed fill."""

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits, same_values

nan, inf = np.nan, np.inf

MEAN_CASES = [
    pytest.param([[1.0], [nan], [3.0]], [[1.0], [2.0], [3.0]], id="one-missing"),
    pytest.param([[nan, 1.0], [nan, nan]], [[nan, 1.0], [nan, 1.0]], id="column-all-missing-stays-nan"),
    pytest.param([[inf], [1.0], [nan]], [[inf], [1.0], [inf]], id="plus-infinity"),
    pytest.param([[inf], [-inf], [nan]], [[inf], [-inf], [nan]], id="both-infinities"),
    pytest.param([[-0.0, nan]], [[-0.0, nan]], id="signed-zero-kept"),
]


@pytest.mark.parametrize("table, expected", MEAN_CASES)
def test_mean_fill(table, expected):
    data = np.array(table)
    assert same_values(mirvo.SimpleImputer().fit(data).transform(data), np.array(expected))


def test_means_match_numpy_and_present_entries_are_kept(table):
    rng = np.random.default_rng(7)
    data = rng.normal(size=(500, 7)) * 10.0 ** rng.integers(-3, 8, size=7)
    data[rng.random(data.shape) < 0.2] = nan
    out = mirvo.SimpleImputer().fit(data).transform(data)
    present = ~np.isnan(data)
    assert same_bits(out[present], data[present])
    # Column means summed top to bottom, exactly as a sequential loop does.
    for j in range(data.shape[1]):
        total = 0.0
        for value in data[present[:, j], j]:
            total = value + total
        assert np.all(out[~present[:, j], j] == total / present[:, j].sum())


def test_zero_rows_fit_gives_nan_means():
    imputer = mirvo.SimpleImputer().fit(np.empty((0, 2)))
    assert np.isnan(imputer.transform(np.array([[nan, nan]]))).all()


def test_refit_replaces_every_mean_and_other_widths():
    imputer = mirvo.SimpleImputer().fit(np.array([[1.0, 2.0, 3.0]]))
    imputer.fit(np.array([[10.0, 20.0]]))
    assert np.array_equal(imputer.transform(np.array([[nan, nan]])), [[10.0, 20.0]])
    assert np.array_equal(imputer.transform(np.array([[nan]])), [[10.0]])  # narrower: first means
    assert np.array_equal(imputer.transform(np.array([[nan, 1.0, 7.0]])), [[10.0, 1.0, 7.0]])  # wider, no NaN
    with pytest.raises(ValueError, match="column 2 has a missing entry .* 2 columns"):
        imputer.transform(np.array([[nan, 1.0, nan]]))


def test_frame_in_frame_out():
    frame = pd.DataFrame({"a": [1.0, nan, 3.0], "b": [nan, 4.0, 6.0]}, index=[5, 6, 7])
    out = mirvo.SimpleImputer().fit(frame).transform(frame)
    assert type(out) is pd.DataFrame and out.index is frame.index and out.columns is frame.columns
    assert np.array_equal(out.to_numpy(), [[1.0, 5.0], [2.0, 4.0], [3.0, 6.0]])


CONSTANT_CASES = [
    pytest.param(-1, id="int-minus-one"),
    pytest.param(0.0, id="zero"),
    pytest.param(-0.0, id="negative-zero"),
    pytest.param(inf, id="infinity"),
    pytest.param(nan, id="nan-keeps-missing"),
    pytest.param(np.float32(2.5), id="numpy-scalar"),
]


@pytest.mark.parametrize("value", CONSTANT_CASES)
def test_constant_fill(table, value):
    out = mirvo.ConstantImputer(value).fit(None).transform(table)
    expected = np.where(np.isnan(table), float(value), table)
    assert same_values(out, expected)
    present = ~np.isnan(table)
    assert same_bits(out[present], table[present])


def test_zero_is_a_new_unfitted_constant_imputer(table):
    for zero in (mirvo.ConstantImputer.zero(), mirvo.ConstantImputer(5.0).zero()):
        assert type(zero) is mirvo.ConstantImputer
        with pytest.raises(TypeError, match="Imputer not fitted"):
            zero.transform(table)
        assert same_bits(zero.fit(None).transform(table), mirvo.ConstantImputer(0.0).fit(None).transform(table))
    assert mirvo.ConstantImputer.zero() is not mirvo.ConstantImputer.zero()


@pytest.mark.parametrize("argument", ["text", [1, 2], None, object()], ids=["str", "list", "none", "object"])
def test_constant_fit_ignores_its_argument(argument):
    imputer = mirvo.ConstantImputer(3.0)
    assert imputer.fit(argument) is imputer
    assert not hasattr(imputer, "n_features_in_") and not hasattr(imputer, "feature_names_in_")
    assert same_bits(imputer.transform([[nan, 1.0]]), [[3.0, 1.0]])


def test_constant_frame_in_frame_out():
    frame = pd.DataFrame({0: [nan, 2.0], 1: [True, False]}, index=[3, 4])
    out = mirvo.ConstantImputer(-1).fit(None).transform(frame)
    assert type(out) is pd.DataFrame
    assert out.columns is frame.columns and out.index is frame.index
    assert np.array_equal(out.to_numpy(), [[-1.0, 1.0], [2.0, 0.0]])
