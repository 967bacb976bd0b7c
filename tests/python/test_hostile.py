"""Generated hostile input: every call returns a valid table or raises an ordinary exception."""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from conftest import same_bits
from test_contract import CLASSES, MAKERS

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

HOSTILE = settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))

BIG = np.finfo(np.float64).max
SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, BIG, -BIG, 1.0, -3.5]


def orderly(name, call, data=()):
    """Runs `call`; returns its result or the ordinary exception it raised.

    The one internal error a table can provoke is the one predictive mean matching names for a
    prediction that is not finite: a regression on values near the largest float overflows.
    """
    try:
        return call()
    except Exception as error:  # an ordinary refusal: it must say what is wrong
        assert str(error), f"{type(error).__name__} without a message"
        return error
    except BaseException as error:
        huge = any(np.nanmax(np.abs(np.asarray(t, dtype=np.float64)), initial=0.0) > 1e150 for t in data)
        if name == "Mice" and huge and "no donor to draw from" in str(error):
            return error
        raise AssertionError(f"{name} raised the internal error {type(error).__name__}: {error}") from error


def float_tables(max_side=6):
    shapes = st.one_of(
        st.tuples(st.integers(0, max_side), st.integers(0, max_side)),
        st.sampled_from([(0, 0), (0, 3), (3, 0), (1, 1), (40, 2), (2, 40)]),
    )
    values = st.one_of(st.sampled_from(SPECIAL), st.floats(allow_nan=True, allow_infinity=True))
    return shapes.flatmap(lambda shape: hnp.arrays(np.float64, shape, elements=values))


def check_filled(name, data, out):
    """A returned table has the input's shape, 64-bit floats, and its present entries bit for bit."""
    values = np.asarray(out)
    assert values.shape == np.shape(data) and values.dtype == np.float64, name
    expected = np.asarray(data, dtype=np.float64)
    present = ~np.isnan(expected)
    assert same_bits(values[present], expected[present]), name


@pytest.mark.parametrize("name", CLASSES)
@given(fitted=float_tables(), other=float_tables(), same=st.booleans())
@HOSTILE
def test_float_tables_of_any_shape_and_value(name, fitted, other, same):
    table = fitted if same else other
    before = (fitted.tobytes(), table.tobytes())
    imputer = orderly(name, MAKERS[name])
    fit = orderly(name, lambda: imputer.fit(fitted), [fitted])
    if isinstance(fit, Exception):
        return
    out = orderly(name, lambda: imputer.transform(table), [fitted, table])
    if not isinstance(out, BaseException):
        assert type(out) is np.ndarray
        check_filled(name, table, out)
    assert (fitted.tobytes(), table.tobytes()) == before
    # Whatever the last call did, the object still answers its own fitted table.
    again = orderly(name, lambda: imputer.transform(fitted), [fitted])
    if isinstance(again, np.ndarray):
        check_filled(name, fitted, again)


ELEMENT_TYPES = [
    np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint64, np.float16, np.float32,
    np.dtype("<f8"), np.dtype(">f8"), np.complex128, np.dtype("M8[ns]"), np.dtype("U3"), np.dtype("S2"),
]


def layouts(array):
    """The same values in other memory layouts (where the element type allows it)."""
    yield array
    yield np.asfortranarray(array)
    yield array[::-1, ::-1]
    yield np.repeat(array, 2, axis=1)[:, ::2]
    frozen = array.copy()
    frozen.flags.writeable = False
    yield frozen


@pytest.mark.parametrize("name", CLASSES)
@given(
    array=st.sampled_from(ELEMENT_TYPES).flatmap(
        lambda dtype: hnp.arrays(dtype, hnp.array_shapes(min_dims=1, max_dims=3, min_side=0, max_side=4))
    )
)
@HOSTILE
def test_arrays_of_every_element_type_and_layout(name, array):
    imputer = MAKERS[name]().fit(np.array([[1.0, np.nan], [2.0, 3.0], [4.0, 5.0], [np.nan, 6.0]]))
    candidates = list(layouts(array)) if array.ndim == 2 else [array]
    objects = candidates + [candidates[0].astype(object)]
    for data in objects:
        before = data.tobytes() if data.dtype != object else None
        numbers = numbers_of_array(data)
        out = orderly(name, lambda: imputer.transform(data), numbers)
        if numbers and data.shape[1] == 2 and not isinstance(out, Exception):
            assert type(out) is np.ndarray
            check_filled(name, numbers[0], out)
        elif not numbers:
            assert isinstance(out, Exception), f"{name} accepted {data.dtype} of {data.ndim} dimensions"
        if before is not None:
            assert data.tobytes() == before
        fit = orderly(name, lambda: MAKERS[name]().fit(data), numbers)
        if not numbers and name != "ConstantImputer":
            assert isinstance(fit, Exception)


def numbers_of_array(data):
    """[the table as float64] when it is one of real numbers (text and times are refused), else []."""
    if data.ndim != 2 or data.dtype.kind in "cmMUS":
        return []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [np.asarray(data, dtype=np.float64)]
    except (TypeError, ValueError):
        return []


class SubFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return SubFrame


def column(kind, n, draw):
    floats = draw(st.lists(st.sampled_from([*SPECIAL, 2.5, 7.0]), min_size=n, max_size=n))
    ints = draw(st.lists(st.integers(-5, 5), min_size=n, max_size=n))
    holes = draw(st.lists(st.booleans(), min_size=n, max_size=n))
    if kind == "float64":
        return pd.Series(floats, dtype="float64")
    if kind == "int64":
        return pd.Series(ints, dtype="int64")
    if kind == "bool":
        return pd.Series([i > 0 for i in ints], dtype="bool")
    if kind == "Float64":
        return pd.Series([pd.NA if h else f for f, h in zip(floats, holes)], dtype="Float64")
    if kind == "Int64":
        return pd.Series([pd.NA if h else i for i, h in zip(ints, holes)], dtype="Int64")
    if kind == "boolean":
        return pd.Series([pd.NA if h else i > 0 for i, h in zip(ints, holes)], dtype="boolean")
    if kind == "object":
        return pd.Series([str(i) for i in ints], dtype="object")
    if kind == "string":
        return pd.Series([str(i) for i in ints], dtype="string")
    if kind == "category":
        return pd.Series([str(i) for i in ints], dtype="category")
    if kind == "datetime":
        return pd.Series(pd.to_datetime(np.array(ints) + 1_600_000_000, unit="s"))
    raise AssertionError(kind)


KINDS = ["float64", "int64", "bool", "Float64", "Int64", "boolean", "object", "string", "category", "datetime"]


@st.composite
def frames(draw):
    n = draw(st.integers(0, 5))
    kinds = draw(st.lists(st.sampled_from(KINDS), min_size=0, max_size=4))
    labels_kind = draw(st.sampled_from(["strings", "duplicates", "integers", "tuples", "multiindex"]))
    data = {i: column(kind, n, draw) for i, kind in enumerate(kinds)}
    frame = draw(st.sampled_from([pd.DataFrame, SubFrame]))(data, index=range(n))
    p = len(kinds)
    if labels_kind == "strings":
        frame.columns = [f"c{j}" for j in range(p)]
    elif labels_kind == "duplicates":
        frame.columns = ["same"] * p
    elif labels_kind == "tuples":
        frame.columns = [(j, "x") for j in range(p)]
    elif labels_kind == "multiindex" and p:
        frame.columns = pd.MultiIndex.from_tuples([("top", j) for j in range(p)])
    return frame


def numbers_of(frame):
    """The frame's values as floats, where pandas can give them."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [frame.to_numpy(dtype="float64", na_value=np.nan)]
    except (TypeError, ValueError):
        return []


@pytest.mark.parametrize("name", CLASSES)
@given(fitted=frames(), other=frames())
@HOSTILE
def test_frames_of_every_column_kind(name, fitted, other):
    for table in (fitted, other):
        copy = table.copy(deep=True)
        imputer = MAKERS[name]()
        fit = orderly(name, lambda: imputer.fit(fitted), numbers_of(fitted))
        if isinstance(fit, Exception):
            continue
        out = orderly(name, lambda: imputer.transform(table), numbers_of(fitted) + numbers_of(table))
        pd.testing.assert_frame_equal(table, copy)
        if isinstance(out, BaseException):
            continue
        assert type(out) is pd.DataFrame
        assert out.columns is table.columns and out.index is table.index
        assert np.shape(out) == table.shape
        assert not any(dtype.kind in "Mm" for dtype in table.dtypes), f"{name} accepted a frame with time columns"
        # An object column without entries holds no text: it is read as an empty numeric one.
        categorical = any(
            (dtype.kind == "O" and len(table) > 0) or str(dtype) in ("string", "str", "category") for dtype in table.dtypes
        )
        assert not categorical or name in ("SimpleImputer", "MissForest"), \
            f"{name} accepted a frame with text or category columns"
        for j in range(table.shape[1]):
            given, filled = table.iloc[:, j], out.iloc[:, j]
            present = given.notna().to_numpy()
            if filled.dtype == np.float64:
                expected = given.to_numpy(dtype="float64", na_value=np.nan)
                assert same_bits(filled.to_numpy()[present], expected[present])
            else:  # a categorical column, back in fit's dtype (a bool one left with a hole as boolean)
                assert filled.dtype == fitted.dtypes.iloc[j] or str(filled.dtype) == "boolean"
                assert filled[present].tolist() == given[present].tolist()
