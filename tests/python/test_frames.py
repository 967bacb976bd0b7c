"""DataFrames in and out: rows keep their index, columns keep their labels and are checked at transform."""

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import nan, same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

rng = np.random.default_rng(13)
VALUES = rng.normal(size=(10, 3)) + rng.normal(size=(10, 1))
VALUES[rng.random(VALUES.shape) < 0.2] = nan
VALUES[0] = [1.0, 2.0, 3.0]

# Every class, fitted on a frame, answers a frame.
MAKERS = {
    "SimpleImputer": lambda: mirvo.SimpleImputer(),
    "ConstantImputer": lambda: mirvo.ConstantImputer(-1.0),
    "KnnImputer": lambda: mirvo.KnnImputer(k=3),
    "Mice": lambda: mirvo.Mice(max_iter=2, backend="linear"),
    "MissForest": lambda: mirvo.MissForest(n_trees=3, max_depth=4, seed=1),
}
NAMES = list(MAKERS)

INDEXES = [
    pytest.param(pd.date_range("2024-01-01", periods=10, name="day"), id="dates"),
    pytest.param(pd.Index([2, 8, 4, 9, 1, 12, 0, 7, 5, 3]), id="shuffled-integers"),
    pytest.param(pd.MultiIndex.from_product([["x", "y"], range(5)], names=["g", "n"]), id="multiindex"),
]


@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("name", NAMES)
def test_result_keeps_the_index_so_assignment_back_is_aligned(name, index):
    frame = pd.DataFrame(VALUES, index=index, columns=["a", "b", "c"])
    expected = MAKERS[name]().fit(VALUES).transform(VALUES)
    out = MAKERS[name]().fit_transform(frame)
    assert out.index is frame.index
    # The usual idiom: write the filled columns back into the user's frame.
    frame[["a", "b", "c"]] = out
    assert same_bits(frame.to_numpy(), expected)


def test_rows_of_a_test_split_land_in_their_own_places():
    frame = pd.DataFrame(VALUES, columns=["a", "b", "c"])
    train, test = frame.iloc[[0, 3, 5, 6, 7]], frame.iloc[[2, 8, 4, 9, 1]]
    imputer = mirvo.KnnImputer(k=2).fit(train)
    filled = test.copy()
    filled[["a", "b", "c"]] = imputer.transform(test)
    assert same_bits(filled.to_numpy(), imputer.transform(test.to_numpy()))


COLUMN_INDEXES = [
    pytest.param(pd.Index([0, 1, 2]), id="integers"),
    pytest.param(pd.Index(["a", "b", "c"], name="feature"), id="named"),
    pytest.param(pd.MultiIndex.from_tuples([("x", 1), ("x", 2), ("y", 1)], names=["kind", "n"]), id="multiindex"),
]


@pytest.mark.parametrize("columns", COLUMN_INDEXES)
@pytest.mark.parametrize("name", NAMES)
def test_result_columns_are_the_input_column_index(name, columns):
    frame = pd.DataFrame(VALUES, columns=columns)
    out = MAKERS[name]().fit(frame).transform(frame)
    assert out.columns is frame.columns
    first = frame.columns[0]
    assert same_bits(out[first].to_numpy(), MAKERS[name]().fit(VALUES).transform(VALUES)[:, 0])


RENAMED = [
    pytest.param(["b", "a", "c"], "Feature names must be in the same order as they were in fit.", id="reordered"),
    pytest.param(["a", "b", "z"], "Feature names unseen at fit time:\n- z\n", id="renamed"),
    pytest.param(["a", "b"], "Feature names seen at fit time, yet now missing:\n- c\n", id="dropped"),
]


@pytest.mark.parametrize("labels, detail", RENAMED)
@pytest.mark.parametrize("name", NAMES)
def test_transform_refuses_other_labels_than_fit_saw(name, labels, detail):
    frame = pd.DataFrame(VALUES, columns=["a", "b", "c"])
    imputer = MAKERS[name]().fit(frame)
    other = frame[labels] if set(labels) <= {"a", "b", "c"} else frame.set_axis(labels, axis=1)
    message = "The feature names should match those that were passed during fit.\n" + detail
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        imputer.transform(other)
    # An array carries no labels: the column-count rules alone apply.
    assert same_bits(imputer.transform(VALUES), MAKERS[name]().fit(VALUES).transform(VALUES))


def test_simple_imputer_reordered_columns_would_take_the_wrong_means():
    frame = pd.DataFrame({"small": [1.0, nan, 3.0], "big": [1000.0, 2000.0, nan]})
    imputer = mirvo.SimpleImputer().fit(frame[["small", "big"]])
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        imputer.transform(frame[["big", "small"]])


TIME_COLUMNS = [
    pytest.param(pd.to_datetime(["2024-01-01", None, "2024-01-03"]), id="datetime"),
    pytest.param(pd.to_datetime(["2024-01-01", None, "2024-01-03"]).tz_localize("UTC"), id="datetime-tz"),
    pytest.param(pd.to_timedelta(["1D", None, "3D"]), id="timedelta"),
]


@pytest.mark.parametrize("column", TIME_COLUMNS)
@pytest.mark.parametrize("name", ["SimpleImputer", "KnnImputer", "MissForest"])
def test_time_columns_are_refused_naming_the_column(name, column):
    frame = pd.DataFrame({"x": [1.0, 2.0, nan], "when": column})
    with pytest.raises(TypeError, match="column 'when'"):
        MAKERS[name]().fit(frame)


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(pd.Series(["1", "2", None], dtype=object), id="object"),
        pytest.param(pd.Series(["1", "2", None], dtype="string"), id="string"),
    ],
)
def test_text_columns_are_refused_with_the_conversion_to_use(column):
    frame = pd.DataFrame({"x": [1.0, 2.0, nan], "price": column})
    with pytest.raises(TypeError, match=r"column 'price'.*pd\.to_numeric"):
        mirvo.KnnImputer().fit(frame)


def unaligned_frame(values, columns):
    """A frame whose storage starts one byte past an 8-byte boundary, as one rebuilt from a pickle may."""
    raw = bytearray(values.size * 8 + 1)
    block = np.frombuffer(raw, dtype=np.float64, offset=1, count=values.size).reshape(values.shape)
    block[...] = values
    frame = pd.DataFrame(block, columns=columns, copy=False)
    assert not frame.to_numpy(dtype="float64", copy=False).flags.aligned
    return frame


@pytest.mark.parametrize("name", NAMES)
def test_unaligned_frame_is_read(name):
    frame = unaligned_frame(VALUES, ["a", "b", "c"])
    expected = MAKERS[name]().fit(VALUES).transform(VALUES)
    assert same_bits(MAKERS[name]().fit(frame).transform(frame), expected)
