"""Conversion of arrays and frames into matrices, and of results back into arrays and frames."""

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits

nan = np.nan
BASE = np.array([[1.0, -0.0, 3.5], [np.inf, nan, -2.25], [5e-324, 1.7976931348623157e308, -np.inf]])


def passthrough(data):
    """What the conversion yields, seen through a NaN constant fill (which changes nothing)."""
    return mirvo.ConstantImputer(nan).fit(None).transform(data)


def unaligned(a):
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


LAYOUTS = [
    pytest.param(lambda a: a, id="c-contiguous"),
    pytest.param(np.asfortranarray, id="fortran"),
    pytest.param(lambda a: np.repeat(a, 2, axis=1)[:, ::2], id="strided"),
    pytest.param(lambda a: a[::-1, ::-1].copy()[::-1, ::-1], id="negative-strides"),
    pytest.param(lambda a: np.ascontiguousarray(a.T).T, id="transposed-view"),
    pytest.param(lambda a: np.pad(a, 1)[1:-1, 1:-1], id="non-contiguous-slice"),
    pytest.param(unaligned, id="unaligned"),
    pytest.param(lambda a: a.astype(">f8"), id="big-endian"),
    pytest.param(lambda a: np.asfortranarray(a.astype(">f8")), id="big-endian-fortran"),
    pytest.param(np.asmatrix, id="matrix"),
]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_yields_the_numbers_in_row_major_order(layout):
    data = layout(BASE.copy())
    before = np.array(data, copy=True)
    out = passthrough(data)
    assert type(out) is np.ndarray and out.dtype == np.float64
    assert same_bits(out, BASE)
    assert same_bits(np.asarray(data), before)  # input untouched


def test_read_only_array_is_accepted():
    data = BASE.copy()
    data.setflags(write=False)
    assert same_bits(passthrough(data), BASE)


@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (3, 0), (1, 1)])
def test_empty_and_tiny_shapes(shape):
    data = np.full(shape, nan)
    for out in (passthrough(data), mirvo.SimpleImputer().fit(data).transform(data)):
        assert out.shape == shape and out.dtype == np.float64


REFUSED = [
    pytest.param([[1.0, 2.0]], TypeError, "Unsupported type: 'list'. Supported types are: numpy.ndarray, pandas.DataFrame", id="list"),
    pytest.param(np.ones(3), TypeError, "Unsupported type: 'ndarray'", id="one-dimensional"),
    pytest.param(np.ones((2, 2, 2)), TypeError, "Unsupported type: 'ndarray'", id="three-dimensional"),
    pytest.param(np.ones((2, 2), dtype=np.int64), BufferError, "64-bit floats", id="int64"),
    pytest.param(np.ones((2, 2), dtype=np.int32), BufferError, "64-bit floats", id="int32"),
    pytest.param(np.ones((2, 2), dtype=np.float32), BufferError, "64-bit floats", id="float32"),
    pytest.param(np.ones((2, 2), dtype=np.float16), BufferError, "64-bit floats", id="float16"),
    pytest.param(np.ones((2, 2), dtype=bool), BufferError, "64-bit floats", id="bool"),
    pytest.param(np.ones((2, 2), dtype=np.complex128), BufferError, "64-bit floats", id="complex"),
    pytest.param(np.array([[1.0, "a"]], dtype=object), TypeError, "Provide a way to encode String!", id="object-array"),
    pytest.param(np.asmatrix(np.ones((2, 2), dtype=np.int64)), TypeError, "Unsupported type: 'matrix'", id="int-matrix"),
    pytest.param(None, TypeError, "Unsupported type: 'NoneType'", id="none"),
    pytest.param(pd.Series([1.0]), TypeError, "Unsupported type: 'Series'", id="series"),
    pytest.param(pd.DataFrame({"a": ["x", "y"]}), TypeError, "No String Encoding passed", id="frame-object"),
    pytest.param(pd.DataFrame({"a": pd.array(["x", "y"], dtype="string")}), TypeError, "No String Encoding passed", id="frame-string"),
    pytest.param(pd.DataFrame({"a": pd.Categorical([1.0, 2.0])}), TypeError, "No String Encoding passed", id="frame-categorical"),
]


@pytest.mark.parametrize("data, error, message", REFUSED)
def test_refused_inputs(data, error, message):
    fitted = mirvo.SimpleImputer().fit(np.ones((1, 2)))
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        fitted.transform(data)
    with pytest.raises(error):
        mirvo.SimpleImputer().fit(data)


def test_datetime_array_is_refused_by_the_buffer_protocol():
    with pytest.raises((BufferError, ValueError, TypeError)):
        passthrough(np.zeros((2, 2), dtype="datetime64[ns]"))


def test_string_frame_is_refused_before_to_numpy():
    calls = []

    class Spy(pd.DataFrame):
        def to_numpy(self, *args, **kwargs):
            calls.append(kwargs)
            return super().to_numpy(*args, **kwargs)

    with pytest.raises(TypeError, match="No String Encoding passed"):
        passthrough(Spy({"a": [1.0], "b": ["s"]}))
    assert calls == []
    passthrough(Spy({"a": [1.0]}))
    assert calls == [{"dtype": "float64", "copy": False}]


def test_frame_columns_of_numeric_kinds():
    frame = pd.DataFrame(
        {
            0: [1.0, nan, 3.0],
            1: [True, False, True],
            "c": np.array([1, 2, 3], dtype=np.int8),
            ("t", 1): np.array([4, 5, 6], dtype=np.uint64),
        },
        index=[10, 20, 30],
    )
    out = passthrough(frame)
    assert type(out) is pd.DataFrame
    assert list(out.columns) == ["0", "1", "c", "('t', 1)"]
    assert list(out.index) == [0, 1, 2]
    assert (out.dtypes == np.float64).all()
    assert same_bits(out.to_numpy(), [[1.0, 1.0, 1.0, 4.0], [nan, 0.0, 2.0, 5.0], [3.0, 1.0, 3.0, 6.0]])


def test_datetime_frame_column_passes_through_pandas():
    frame = pd.DataFrame({"a": [1.0, 2.0], "t": pd.to_datetime(["2020-01-01", "2021-01-01"])})
    try:
        out = passthrough(frame)
    except (TypeError, ValueError):
        return  # pandas refuses to turn date-times into floats; its error passes through unchanged
    assert out.shape == (2, 2)


def test_nullable_frame_columns():
    frame = pd.DataFrame({"i": pd.array([1, None], dtype="Int64"), "f": pd.array([0.5, None], dtype="Float64")})
    try:
        out = passthrough(frame)
    except (TypeError, ValueError):
        return  # this pandas refuses to put NA into a float array; its error passes through
    assert same_bits(out.to_numpy(), [[1.0, 0.5], [nan, nan]])


def test_frame_with_zero_rows_and_subclass():
    class MyFrame(pd.DataFrame):
        pass

    out = passthrough(MyFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=float)}))
    assert type(out) is pd.DataFrame and out.shape == (0, 2) and list(out.columns) == ["a", "b"]


def test_duplicate_and_multiindex_labels():
    frame = pd.DataFrame([[1.0, nan]], columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2)]))
    assert list(passthrough(frame).columns) == ["('a', 1)", "('a', 2)"]
    duplicate = pd.DataFrame([[1.0, nan]], columns=["x", "x"])
    assert list(mirvo.ConstantImputer(0).fit(None).transform(duplicate).columns) == ["x", "x"]


def test_results_are_new_writeable_arrays():
    data = BASE.copy()
    out = passthrough(data)
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    out[0, 0] = 99.0
    assert data[0, 0] == 1.0
    simple = mirvo.SimpleImputer().fit(data)
    first = simple.transform(data)
    first[:] = 0.0
    assert not np.array_equal(simple.transform(data), first)
    assert first.base is not None  # the filled storage is owned through the base object, not copied


def test_simple_imputer_always_answers_with_an_array():
    frame = pd.DataFrame({"a": [1.0, nan], "b": [nan, 2.0]})
    out = mirvo.SimpleImputer().fit(frame).transform(frame)
    assert type(out) is np.ndarray and np.array_equal(out, [[1.0, 2.0], [1.0, 2.0]])


from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

FLOATS = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64), st.just(np.nan), st.just(-0.0))


@settings(max_examples=60, deadline=None)
@given(
    data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=6), elements=FLOATS),
    order=st.sampled_from(["C", "F"]),
    byteorder=st.sampled_from(["<", ">"]),
    flip_rows=st.booleans(),
    step=st.integers(1, 3),
)
def test_generated_layouts_read_like_their_c_ordered_copy(data, order, byteorder, flip_rows, step):
    wide = np.repeat(data, step, axis=1).astype(byteorder + "f8")
    wide = np.asarray(wide, order=order)
    view = wide[:, ::step]
    if flip_rows:
        view = view[::-1]
    expected = np.ascontiguousarray(view, dtype=np.float64)
    present = ~np.isnan(expected)
    for out in (passthrough(view), mirvo.SimpleImputer().fit(view).transform(view)):
        assert out.shape == expected.shape
        assert same_bits(out[present], expected[present])
    assert np.isnan(passthrough(view)[~present]).all()
