"""Tables as they come: category, bool, boolean and text columns in, each column back in fit's dtype."""

import pickle

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

nan = np.nan
MISSING = [pytest.param(nan, id="nan"), pytest.param(None, id="none"), pytest.param(pd.NA, id="pd-NA")]
NUMBERS = [1.0, nan, 3.0, 5.0, nan]


def text_array(values, dtype):
    # A Series keeps the object dtype, which a frame built from an array of str would infer as pandas' str.
    return pd.array(values, dtype=dtype) if dtype != object else pd.Series(values, dtype=object)


# name: (the column given the missing mark m, the filled column's values, a check of the filled column's dtype).
# Each column has one missing entry (row 1); its fill is the most frequent level, ties to the first in the column's
# order.
COLUMNS = {
    "category": (
        lambda m: pd.Categorical(["a", m, "b", "a", "c"], categories=["c", "b", "a"]),
        ["a", "a", "b", "a", "c"],
        lambda d: isinstance(d, pd.CategoricalDtype) and list(d.categories) == ["c", "b", "a"] and not d.ordered,
    ),
    "category-ordered-tie": (
        lambda m: pd.Categorical(["a", m, "b", "a", "b"], categories=["b", "a", "z"], ordered=True),
        ["a", "b", "b", "a", "b"],
        lambda d: list(d.categories) == ["b", "a", "z"] and d.ordered,
    ),
    "category-integers": (
        lambda m: pd.Categorical([3, m, 1, 1, 3], categories=[3, 1]),
        [3, 3, 1, 1, 3],
        lambda d: list(d.categories) == [3, 1] and d.categories.dtype == np.int64,
    ),
    "category-floats": (
        lambda m: pd.Categorical([0.5, m, 2.5, 2.5, 0.5]),
        [0.5, 0.5, 2.5, 2.5, 0.5],
        lambda d: list(d.categories) == [0.5, 2.5],
    ),
    "boolean": (
        lambda m: pd.array([False, m, True, True, m], dtype="boolean"),
        [False, True, True, True, True],
        lambda d: d == "boolean",
    ),
    "object-text": (
        lambda m: text_array(["y", m, "x", "y", "x"], object),
        ["y", "x", "x", "y", "x"],
        lambda d: d == object,
    ),
    "string": (
        lambda m: text_array(["y", m, "x", "y", "y"], "string"),
        ["y", "y", "x", "y", "y"],
        lambda d: d == "string",
    ),
    "arrow-string": (
        lambda m: text_array(["y", m, "x", "y", "y"], "string[pyarrow]"),
        ["y", "y", "x", "y", "y"],
        lambda d: d == "string",
    ),
    "default-str": (
        lambda m: pd.Series(["q", m, "p", "q", "p"]).array,
        ["q", "p", "p", "q", "p"],
        lambda d: d == pd.Series(["q"]).dtype,
    ),
}


@pytest.mark.parametrize("missing", MISSING)
@pytest.mark.parametrize("name", COLUMNS)
def test_categorical_column_is_filled_with_its_most_frequent_level_and_keeps_its_dtype(name, missing):
    make, expected, dtype_holds = COLUMNS[name]
    frame = pd.DataFrame({"x": NUMBERS, "c": make(missing)})
    frame.index = [10, 11, 12, 13, 14]
    out = mirvo.SimpleImputer().fit(frame).transform(frame)
    assert out.index is frame.index and out.columns is frame.columns
    assert dtype_holds(out["c"].dtype), out["c"].dtype
    assert out["c"].tolist() == expected
    # The numeric column gets what it gets alone.
    alone = mirvo.SimpleImputer().fit(frame[["x"]]).transform(frame[["x"]])
    assert out["x"].dtype == np.float64 and same_bits(out["x"], alone["x"])


def test_bool_columns_are_levels_false_and_true():
    frame = pd.DataFrame({"b": [True, True, False], "n": pd.array([False, None, None], dtype="boolean")})
    imputer = mirvo.SimpleImputer().fit(frame)
    out = imputer.transform(frame)
    assert out.dtypes.tolist() == [np.dtype(bool), pd.BooleanDtype()]
    assert out["n"].tolist() == [False, False, False]
    # A bool column given where fit saw a boolean one, and the other way round, is read by value and given back
    # in fit's dtype.
    swapped = pd.DataFrame({"b": pd.array([None, False, True], dtype="boolean"), "n": [True, False, True]})
    out = imputer.transform(swapped)
    assert out.dtypes.tolist() == [np.dtype(bool), pd.BooleanDtype()]
    assert out["b"].tolist() == [True, False, True] and out["n"].tolist() == [True, False, True]


def test_a_categorical_column_without_an_observed_value_stays_missing_as_an_empty_numeric_one():
    frame = pd.DataFrame(
        {
            "x": [nan, nan],
            "c": pd.Categorical([None, None], categories=["a", "b"]),
            "n": pd.array([None, None], dtype="boolean"),
            "s": pd.array([None, None], dtype="string"),
        }
    )
    out = mirvo.SimpleImputer().fit_transform(frame)
    assert out.isna().all().all()
    assert out.dtypes.tolist() == [np.float64, frame["c"].dtype, pd.BooleanDtype(), pd.StringDtype()]


@pytest.mark.parametrize(
    "given, expected",
    [
        pytest.param(pd.Categorical(["b", None, "b"], categories=["b", "a"]), ["b", "b", "b"], id="reordered"),
        pytest.param(pd.Categorical(["c", None, "c"], categories=["c"]), ["c", "b", "c"], id="subset"),
        pytest.param(pd.Categorical(["a", None, "a"], categories=["a", "b", "unused"]), ["a", "b", "a"], id="unused-extra"),
    ],
)
def test_transform_matches_levels_by_value_and_answers_with_fits_categories(given, expected):
    fitted = pd.DataFrame({"c": pd.Categorical(["b", "a", "b", "c"], categories=["a", "b", "c"])})
    imputer = mirvo.SimpleImputer().fit(fitted)
    out = imputer.transform(pd.DataFrame({"c": given}))
    assert list(out["c"].cat.categories) == ["a", "b", "c"]
    assert out["c"].tolist() == expected


FITTED = pd.DataFrame(
    {
        "x": [1.0, nan, 2.0],
        "c": pd.Categorical(["a", "b", None]),
        "s": np.array(["u", None, "v"], dtype=object),
        "b": [True, False, True],
    }
)

TRANSFORM_REFUSALS = [
    pytest.param({"c": pd.Categorical(["a", "z", None])}, ValueError, "column 'c' holds the level 'z', which SimpleImputer did not see in fit", id="unseen-category"),
    pytest.param({"s": np.array(["u", "w", None], dtype=object)}, ValueError, "column 's' holds the level 'w', which SimpleImputer did not see in fit", id="unseen-text"),
    pytest.param({"x": ["p", "q", None]}, TypeError, "column 'x' holds text values, but SimpleImputer was fitted on numbers in this column", id="text-for-numbers"),
    pytest.param({"s": [1.0, 2.0, nan]}, TypeError, "column 's' holds numbers, but SimpleImputer was fitted on text values in this column", id="numbers-for-text"),
    pytest.param({"c": np.array(["a", "b", None], dtype=object)}, TypeError, "column 'c' holds text values, but SimpleImputer was fitted on category values", id="text-for-category"),
    pytest.param({"b": [1.0, 0.0, 1.0]}, TypeError, "column 'b' holds numbers, but SimpleImputer was fitted on bool values", id="numbers-for-bool"),
]


@pytest.mark.parametrize("change, error, message", TRANSFORM_REFUSALS)
def test_transform_refuses_unseen_levels_and_other_kinds_naming_the_column(change, error, message):
    imputer = mirvo.SimpleImputer().fit(FITTED)
    with pytest.raises(error, match=message):
        imputer.transform(FITTED.assign(**change))


def test_kinds_are_checked_after_the_labels():
    imputer = mirvo.SimpleImputer().fit(FITTED)
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        imputer.transform(FITTED[["s", "x", "c", "b"]])


def test_a_numeric_fit_refuses_a_categorical_column_at_transform():
    numeric = pd.DataFrame({"x": [1.0, nan], "y": [0.0, 1.0]})
    imputer = mirvo.SimpleImputer().fit(numeric)
    with pytest.raises(TypeError, match="column 'y' holds category values, but SimpleImputer was fitted on numbers"):
        imputer.transform(numeric.assign(y=pd.Categorical(["a", "b"])))


FIT_REFUSALS = [
    pytest.param(pd.DataFrame({"id": [f"row{i}" for i in range(1001)]}), ValueError, "column 'id' has 1001 levels, more than the 1000", id="too-many-text-levels"),
    pytest.param(pd.DataFrame({"c": pd.Categorical(["a"], categories=[f"l{i}" for i in range(1200)] + ["a"])}), ValueError, "column 'c' has 1201 levels", id="too-many-declared-categories"),
    pytest.param(pd.DataFrame({"t": pd.Categorical(pd.to_datetime(["2024-01-01", None]))}), TypeError, "column 't' has a level of type Timestamp .*must be text, bool, integer or float", id="timestamp-categories"),
    pytest.param(pd.DataFrame({"m": np.array(["a", 1, None], dtype=object)}), TypeError, "column 'm' holds objects of kind mixed-integer, neither all numbers nor all text", id="mixed-objects"),
    pytest.param(pd.DataFrame({"w": pd.to_datetime(["2024-01-01", None])}), TypeError, "column 'w' holds datetime64", id="datetime-still-refused"),
]


@pytest.mark.parametrize("frame, error, message", FIT_REFUSALS)
def test_fit_refusals_name_the_column(frame, error, message):
    imputer = mirvo.SimpleImputer().fit(FITTED)
    before = imputer.transform(FITTED)
    with pytest.raises(error, match=message):
        imputer.fit(frame)
    pd.testing.assert_frame_equal(imputer.transform(FITTED), before)


def test_the_level_limit_counts_distinct_values():
    frame = pd.DataFrame({"s": [f"v{i % 1000}" for i in range(3000)]})
    assert mirvo.SimpleImputer().fit(frame).transform(frame)["s"].nunique() == 1000


NUMERIC_CLASSES = {
    "KnnImputer": lambda: mirvo.KnnImputer(k=2),
    "Mice": lambda: mirvo.Mice(max_iter=2, backend="linear"),
    "ConstantImputer": lambda: mirvo.ConstantImputer(-1.0),
}
CATEGORICAL_COLUMNS = [
    pytest.param(pd.Categorical(["a", None, "b", "a"]), r"column 'c' holds category values, which {} does not impute: impute it with SimpleImputer or MissForest, or encode it as numbers first", id="category"),
    pytest.param(np.array(["a", None, "b", "a"], dtype=object), r"column 'c' holds text \(.*\) values, which {} does not impute: impute it with SimpleImputer or MissForest", id="text"),
    pytest.param(pd.array(["a", None, "b", "a"], dtype="string"), r"column 'c' holds text \(string\) values, which {}", id="string"),
]


@pytest.mark.parametrize("column, message", CATEGORICAL_COLUMNS)
@pytest.mark.parametrize("name", NUMERIC_CLASSES)
def test_numeric_classes_refuse_category_and_text_naming_the_first_such_column(name, column, message):
    frame = pd.DataFrame({"x": [1.0, nan, 2.0, 3.0], "c": column, "d": pd.Categorical(list("abab"))})
    imputer = NUMERIC_CLASSES[name]()
    with pytest.raises(TypeError, match=message.format(name)):
        imputer.fit(frame).transform(frame)


@pytest.mark.parametrize("name", NUMERIC_CLASSES)
def test_numeric_classes_read_bool_boolean_nullable_and_numeric_object_columns_as_numbers_as_before(name):
    frame = pd.DataFrame(
        {
            "x": [1.0, nan, 2.0, 3.0, 2.5],
            "b": [True, False, True, True, False],
            "n": pd.array([True, None, False, True, None], dtype="boolean"),
            "o": np.array([1, None, 2.5, pd.NA, 4], dtype=object),
            "i": pd.array([pd.NA, 2, 3, None, 7], dtype="Int64"),
            "f": pd.array([0.5, pd.NA, None, 1.5, 2.0], dtype="Float64"),
        }
    )
    as_floats = pd.DataFrame(
        {
            "x": frame["x"],
            "b": [1.0, 0.0, 1.0, 1.0, 0.0],
            "n": [1.0, nan, 0.0, 1.0, nan],
            "o": [1.0, nan, 2.5, nan, 4.0],
            "i": [nan, 2.0, 3.0, nan, 7.0],
            "f": [0.5, nan, nan, 1.5, 2.0],
        }
    )
    out = NUMERIC_CLASSES[name]().fit(frame).transform(frame)
    expected = NUMERIC_CLASSES[name]().fit(as_floats).transform(as_floats)
    assert (out.dtypes == np.float64).all()
    assert same_bits(out.to_numpy(), expected.to_numpy())


STRATEGIES = ["mean", "median", "most_frequent"]


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_numeric_columns_of_a_mixed_table_get_what_a_numeric_table_gets(strategy):
    rng = np.random.default_rng(5)
    numbers = rng.integers(0, 6, size=(40, 3)).astype(float)
    numbers[rng.random(numbers.shape) < 0.3] = nan
    frame = pd.DataFrame(numbers, columns=["p", "q", "r"])
    mixed = frame.assign(c=pd.Categorical(rng.choice(["u", "v", None], size=40)), s=rng.choice(["k", "l"], size=40))
    numeric_out = mirvo.SimpleImputer(strategy=strategy).fit(frame).transform(frame)
    mixed_out = mirvo.SimpleImputer(strategy=strategy).fit(mixed).transform(mixed)
    assert same_bits(mixed_out[["p", "q", "r"]].to_numpy(), numeric_out.to_numpy())
    assert same_bits(numeric_out.to_numpy(), mirvo.SimpleImputer(strategy=strategy).fit(numbers).transform(numbers))


@pytest.mark.parametrize("strategy", ["median", "most_frequent"])
def test_strategies_match_scikit_learn_on_numbers(strategy):
    from sklearn.impute import SimpleImputer

    rng = np.random.default_rng(8)
    # Few distinct values, so that most_frequent meets ties, and even and odd counts of present entries.
    data = np.hstack([rng.integers(-3, 4, size=(31, 4)).astype(float), rng.normal(size=(31, 2)) * 1e3])
    data[rng.random(data.shape) < 0.25] = nan
    data[:2, 1] = nan  # an even count in one column
    expected = SimpleImputer(strategy=strategy).fit(data).transform(data)
    assert same_bits(mirvo.SimpleImputer(strategy=strategy).fit(data).transform(data), expected)


def test_most_frequent_breaks_ties_to_the_smallest_value_and_median_averages_the_middle_pair():
    data = np.array([[3.0, 4.0], [1.0, 1.0], [3.0, nan], [1.0, 2.0], [nan, 10.0], [7.0, nan]])
    frequent = mirvo.SimpleImputer(strategy="most_frequent").fit(data).transform(data)
    median = mirvo.SimpleImputer(strategy="median").fit(data).transform(data)
    assert frequent[4, 0] == 1.0 and frequent[2, 1] == 1.0
    assert median[4, 0] == 3.0 and median[2, 1] == 3.0


def test_strategy_is_an_ordinary_parameter_taking_effect_at_the_next_fit():
    data = np.array([[1.0], [2.0], [9.0], [nan]])
    imputer = mirvo.SimpleImputer(strategy="median").fit(data)
    assert imputer.get_params() == {"strategy": "median"} and repr(imputer) == "SimpleImputer(strategy='median')"
    imputer.set_params(strategy="mean")
    assert imputer.transform(data)[3, 0] == 2.0  # the fill values fit learned stay
    assert imputer.fit(data).transform(data)[3, 0] == 4.0
    with pytest.raises(ValueError, match='strategy must be "mean", "median" or "most_frequent", not "mode"'):
        mirvo.SimpleImputer(strategy="mode")


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_mixed_table_imputer_pickles_with_its_levels(protocol):
    frame = pd.DataFrame(
        {
            "x": [1.0, nan, 4.0, 4.0],
            "c": pd.Categorical(["b", None, "a", "b"], categories=["b", "a"], ordered=True),
            "i": pd.Categorical([2, 7, None, 7]),
            "f": pd.Categorical([0.25, None, 0.25, 1.5]),
            "b": [True, False, False, True],
            "n": pd.array([None, True, True, False], dtype="boolean"),
            "s": pd.Series(["é", None, "z", "z"], dtype=object),
            "t": pd.array(["k", "k", None, "m"], dtype="string"),
        }
    )
    assert frame["s"].dtype == object
    imputer = mirvo.SimpleImputer(strategy="median").fit(frame)
    restored = pickle.loads(pickle.dumps(imputer, protocol=protocol))
    assert restored.get_params() == {"strategy": "median"}
    expected = imputer.transform(frame)
    pd.testing.assert_frame_equal(restored.transform(frame), expected)
    assert expected["s"].dtype == object and expected["t"].dtype == "string"
    with pytest.raises(ValueError, match="column 's' holds the level 'q'"):
        restored.transform(frame.assign(s=pd.Series(["q", None, "z", "z"], dtype=object)))


def test_set_output_pandas_keeps_the_dtypes_and_arrays_keep_the_zero_copy_array():
    frame = pd.DataFrame({"c": pd.Categorical(["a", None, "a"]), "x": [1.0, nan, 3.0]}, index=[7, 8, 9])
    imputer = mirvo.SimpleImputer().set_output(transform="pandas").fit(frame)
    out = imputer.transform(frame)
    assert out.index is frame.index and list(out.columns) == ["c", "x"] and out["c"].dtype == frame["c"].dtype
    array = np.array([[0.0, nan], [nan, 2.0]])
    plain = mirvo.SimpleImputer().fit(array).transform(array)
    assert type(plain) is np.ndarray and plain.base is not None


def test_pipeline_passes_categories_on_to_one_hot_encoding():
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder

    frame = pd.DataFrame(
        {
            "colour": pd.Categorical(["red", None, "blue", "red"], categories=["red", "blue"]),
            "size": np.array(["s", "m", None, "m"], dtype=object),
        }
    )
    pipeline = Pipeline(
        [("impute", mirvo.SimpleImputer()), ("encode", OneHotEncoder(sparse_output=False))]
    ).set_output(transform="pandas")
    out = pipeline.fit_transform(frame)
    assert list(out.columns) == ["colour_blue", "colour_red", "size_m", "size_s"]
    assert out.to_numpy().tolist() == [[0, 1, 0, 1], [0, 1, 1, 0], [1, 0, 1, 0], [0, 1, 1, 0]]


# ------------------------------------------------------------------------------------------ MissForest

# name: (the column made from a list of levels and missing marks, its two levels (the one below x = 15 first),
# a check of the filled column's dtype).
FOREST_COLUMNS = {
    "category": (
        lambda values: pd.Categorical(values, categories=["hi", "lo"]),
        ("lo", "hi"),
        lambda d: isinstance(d, pd.CategoricalDtype) and list(d.categories) == ["hi", "lo"] and not d.ordered,
    ),
    "category-ordered": (
        lambda values: pd.Categorical(values, categories=["lo", "hi"], ordered=True),
        ("lo", "hi"),
        lambda d: isinstance(d, pd.CategoricalDtype) and list(d.categories) == ["lo", "hi"] and d.ordered,
    ),
    "category-integers": (
        lambda values: pd.Categorical(values, categories=[3, 1]),
        (3, 1),
        lambda d: list(d.categories) == [3, 1] and d.categories.dtype == np.int64,
    ),
    "boolean": (lambda values: pd.array(values, dtype="boolean"), (True, False), lambda d: d == "boolean"),
    "object-text": (lambda values: text_array(values, object), ("lo", "hi"), lambda d: d == object),
    "string": (lambda values: text_array(values, "string"), ("lo", "hi"), lambda d: d == "string"),
}
# x runs 0 .. 29; the column's level is its first below x = 15 and its second from there on, and a bool
# column says the same. The hidden entries sit far from the boundary.
HIDDEN_ROWS = [1, 4, 25, 28]


def forest_frame(name, missing):
    make, (low, high), _ = FOREST_COLUMNS[name]
    x = np.arange(30.0)
    levels = [low if v < 15 else high for v in x]
    holed = [missing if i in HIDDEN_ROWS else level for i, level in enumerate(levels)]
    x_holed = x.copy()
    x_holed[[0, 29]] = nan
    frame = pd.DataFrame({"x": x_holed, "c": make(holed), "flag": x >= 15})
    return frame, levels


@pytest.mark.parametrize("missing", MISSING)
@pytest.mark.parametrize("name", FOREST_COLUMNS)
def test_missforest_predicts_categorical_columns_and_gives_each_back_in_its_dtype(name, missing):
    frame, levels = forest_frame(name, missing)
    frame.index = pd.RangeIndex(100, 130)
    out = mirvo.MissForest(seed=4).fit(frame).transform(frame)
    assert out.index is frame.index and out.columns is frame.columns
    _, _, dtype_holds = FOREST_COLUMNS[name]
    assert dtype_holds(out["c"].dtype), out["c"].dtype
    assert out["flag"].dtype == bool and out["flag"].tolist() == frame["flag"].tolist()
    assert out["c"].tolist() == levels
    # x's hidden ends are predicted from inside the observed range, and present entries stay as they were.
    assert out["x"].dtype == np.float64 and 1.0 <= out["x"][100] < 15.0 and 15.0 <= out["x"][129] <= 28.0
    assert same_bits(out["x"][1:29], frame["x"][1:29])


def mixed_frame(seed):
    rng = np.random.default_rng(seed)
    rows = 60
    x = rng.normal(size=rows)
    frame = pd.DataFrame(
        {
            "x": x,
            "y": 2.0 * x + rng.normal(scale=0.3, size=rows),
            "c": pd.Categorical(np.where(x < 0, "neg", "pos"), categories=["pos", "neg", "zero"], ordered=True),
            "b": x > 0.5,
            "n": pd.array(x < -0.5, dtype="boolean"),
            "s": pd.Series(rng.choice(["u", "v", "w"], size=rows), dtype=object),
            "t": pd.array(rng.choice(["k", "l"], size=rows), dtype="string"),
        }
    )
    holes = rng.random(frame.shape) < 0.2
    holes[:, 3] = False  # a bool column cannot hold a missing entry
    return frame.mask(holes)


def test_missforest_with_one_seed_answers_a_mixed_frame_alike_on_every_run():
    frame = mixed_frame(1)
    first = mirvo.MissForest(seed=9).fit(frame).transform(frame)
    second = mirvo.MissForest(seed=9).fit(frame).transform(frame)
    numeric = ["x", "y"]
    assert same_bits(first[numeric].to_numpy(), second[numeric].to_numpy())
    pd.testing.assert_frame_equal(first, second)
    assert not first.isna().any().any()
    # The seed does reach the forests: another one grows other trees.
    other = mirvo.MissForest(seed=10).fit(frame).transform(frame)
    assert not same_bits(first[numeric].to_numpy(), other[numeric].to_numpy())


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_missforest_fitted_on_a_mixed_frame_pickles_with_its_forests_and_levels(protocol):
    frame = mixed_frame(2)
    imputer = mirvo.MissForest(n_trees=5, seed=3).fit(frame)
    restored = pickle.loads(pickle.dumps(imputer, protocol=protocol))
    assert restored.get_params() == imputer.get_params()
    expected = imputer.transform(frame)
    out = restored.transform(frame)
    pd.testing.assert_frame_equal(out, expected)
    assert same_bits(out[["x", "y"]].to_numpy(), expected[["x", "y"]].to_numpy())
    assert out.dtypes.tolist() == frame.dtypes.tolist()
    with pytest.raises(ValueError, match="column 's' holds the level 'q', which MissForest did not see in fit"):
        restored.transform(frame.assign(s=pd.Series(["q"] + [None] * 59, dtype=object)))


def test_missforest_recovers_levels_that_a_numeric_column_decides_where_the_most_frequent_level_cannot():
    rng = np.random.default_rng(12)
    rows = 300
    v = rng.uniform(0.0, 30.0, size=rows)
    # The level is the third of v's range that v falls in.
    truth = pd.Categorical(np.array(["low", "mid", "high"])[np.minimum((v // 10).astype(int), 2)],
                           categories=["low", "mid", "high"])
    hidden = rng.random(rows) < 0.2
    noise = rng.normal(size=rows)
    noise[rng.random(rows) < 0.2] = nan
    frame = pd.DataFrame({"v": v, "noise": noise, "level": truth.copy()})
    frame.loc[hidden, "level"] = None
    forest = mirvo.MissForest(seed=0).fit(frame).transform(frame)["level"]
    frequent = mirvo.SimpleImputer().fit(frame).transform(frame)["level"]
    right = lambda filled: np.mean(np.asarray(filled)[hidden] == np.asarray(truth)[hidden])  # noqa: E731
    assert right(forest) >= 0.9
    assert right(frequent) <= 0.6


def test_missforest_in_a_pipeline_hands_filled_categories_to_one_hot_encoding():
    pytest.importorskip("sklearn")
    from sklearn.compose import ColumnTransformer
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder

    frame = mixed_frame(3)
    categorical = ["c", "b", "n", "s", "t"]
    encode = ColumnTransformer([("onehot", OneHotEncoder(sparse_output=False), categorical)], remainder="passthrough")
    pipeline = Pipeline([("impute", mirvo.MissForest(seed=1).set_output(transform="pandas")), ("encode", encode)])
    out = pipeline.fit_transform(frame)
    encoder = pipeline.named_steps["encode"].named_transformers_["onehot"]
    # No column keeps a missing entry, so no NaN level reaches the encoder.
    levels = [list(c) for c in encoder.categories_]
    assert levels == [["neg", "pos"], [False, True], [False, True], ["u", "v", "w"], ["k", "l"]]
    assert out.shape == (60, 2 + 2 + 2 + 3 + 2 + 2)
    # Each categorical column turns into one 1 per row.
    assert (out[:, :11].sum(axis=1) == 5).all()
    assert not np.isnan(out).any()


NUMERIC_FRAMES = {
    "floats": lambda rng: pd.DataFrame(rng.normal(size=(50, 4)), columns=list("abcd")),
    "floats-and-integers": lambda rng: pd.DataFrame(
        {"a": rng.normal(size=50), "i": rng.integers(0, 9, size=50), "f": rng.normal(size=50).astype(np.float32)}
    ),
}


@pytest.mark.parametrize("name", NUMERIC_FRAMES)
def test_missforest_answers_a_numeric_frame_as_it_answers_its_array(name):
    rng = np.random.default_rng(6)
    frame = NUMERIC_FRAMES[name](rng)
    frame = frame.mask(rng.random(frame.shape) < 0.2)
    out = mirvo.MissForest(seed=2).fit(frame).transform(frame)
    array = frame.to_numpy(dtype=np.float64)
    expected = mirvo.MissForest(seed=2).fit(array).transform(array)
    assert (out.dtypes == np.float64).all()
    assert same_bits(out.to_numpy(), expected)
