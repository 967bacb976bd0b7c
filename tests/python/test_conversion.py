"""Conversion of arrays and frames into matrices, and of results back into arrays and frames."""

import os
import re
import sys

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


ONE_D = (
    "Expected a 2-D table, got a 1-D array of shape (3,). Reshape your data either using array.reshape(-1, 1) if "
    "your data has a single feature or array.reshape(1, -1) if it contains a single sample."
)

REFUSED = [
    pytest.param(np.ones(3), ValueError, ONE_D, id="one-dimensional"),
    pytest.param([1.0, 2.0, 3.0], ValueError, ONE_D, id="flat-list"),
    pytest.param(pd.Series([1.0, 2.0, 3.0]), ValueError, ONE_D, id="series"),
    pytest.param(np.ones((2, 2, 2)), ValueError, "Expected a 2-D table, got a 3-D array of shape (2, 2, 2).", id="three-dimensional"),
    pytest.param(np.ones((2, 2), dtype=np.complex128), ValueError, "Complex data not supported", id="complex"),
    pytest.param(np.zeros((2, 2), dtype="datetime64[ns]"), TypeError, "Date-time data is not supported", id="datetime"),
    pytest.param(np.zeros((2, 2), dtype="timedelta64[s]"), TypeError, "Time-delta data is not supported", id="timedelta"),
    # NumPy's own conversion errors pass through.
    pytest.param(np.array([[1.0, "a"]], dtype=object), ValueError, "could not convert string to float", id="object-text"),
    pytest.param(np.array([[1.0, {}]], dtype=object), TypeError, "float\\(\\) argument must be", id="object-dict"),
    pytest.param(None, TypeError, "Unsupported type: 'NoneType'. Supported types are: numpy.ndarray, pandas.DataFrame", id="none"),
    pytest.param({"a": 1}, TypeError, "Unsupported type: 'dict'", id="dict"),
    pytest.param(pd.DataFrame({"a": ["x", 1]}, dtype=object), TypeError, "column 'a' holds objects of kind mixed-integer, neither all numbers nor all text", id="frame-mixed-objects"),
]


@pytest.mark.parametrize("data, error, message", REFUSED)
def test_refused_inputs(data, error, message):
    fitted = mirvo.SimpleImputer().fit(np.ones((1, 2)))
    with pytest.raises(error, match=message if "\\" in message else re.escape(message)):
        fitted.transform(data)
    with pytest.raises(error):
        mirvo.SimpleImputer().fit(data)


class ArrayLike:
    """An object NumPy reads through __array__ (as a polars or arrow table is read)."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)


INTEGERS = np.array([[1, 2], [3, -4], [5, 6]])
ACCEPTED = [
    pytest.param(INTEGERS, id="int64"),
    pytest.param(INTEGERS.astype(np.int8), id="int8"),
    pytest.param(np.array([[1, 2], [3, 2**64 - 1], [5, 6]], dtype=np.uint64), id="uint64"),
    pytest.param(INTEGERS > 2, id="bool"),
    pytest.param(np.array([[1.5, nan], [np.inf, -0.0], [65504.0, 1e-7]], dtype=np.float16), id="float16"),
    pytest.param(np.array([[0.1, nan], [-np.inf, -0.0], [3e38, 1e-45]], dtype=np.float32), id="float32"),
    pytest.param(np.asfortranarray(INTEGERS.astype(np.int32))[::2], id="int32-strided"),
    pytest.param(np.asmatrix(INTEGERS), id="int-matrix"),
    pytest.param(np.array([[1, 2.5], [np.float32(3), nan], [True, -0.0]], dtype=object), id="object-numbers"),
    pytest.param([[1.0, nan], [3, 4], [True, -0.0]], id="list-of-lists"),
    pytest.param(((1.0, 2.0), (nan, 4.0)), id="tuple-of-tuples"),
    pytest.param(ArrayLike([[1.0, nan], [3.0, 4.0]]), id="__array__"),
    pytest.param(memoryview(np.array([[1.0, nan], [3.0, 4.0]])), id="buffer"),
]


@pytest.mark.parametrize("data", ACCEPTED)
def test_tables_numpy_reads_as_real_numbers_are_converted_to_float64(data):
    expected = np.array(data, dtype=np.float64)
    out = passthrough(data)
    assert type(out) is np.ndarray and same_bits(out, expected)
    assert same_bits(mirvo.KnnImputer(k=1).fit(data).transform(data), mirvo.KnnImputer(k=1).fit(expected).transform(expected))


def test_arrow_table_is_read_through_numpy():
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"a": [1.0, None, 3.0], "b": pa.array([1, 2, 3], type=pa.int16())})
    out = mirvo.KnnImputer(k=1).fit_transform(table)
    assert type(out) is np.ndarray and same_bits(out, [[1.0, 1.0], [1.0, 2.0], [3.0, 3.0]])


def test_polars_frame_is_read_through_numpy():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"a": [1.0, None, 3.0], "b": [1, 2, 3]})
    out = mirvo.KnnImputer(k=1).fit_transform(frame)
    assert type(out) is np.ndarray and same_bits(out, [[1.0, 1.0], [1.0, 2.0], [3.0, 3.0]])


def test_sparse_matrix_is_refused_with_the_way_out():
    sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(TypeError, match=r"Sparse input is not supported: densify it first.*toarray\(\)"):
        mirvo.SimpleImputer().fit(sparse.csr_matrix(np.eye(2)))


def test_string_frame_is_refused_before_to_numpy():
    calls = []

    class Spy(pd.DataFrame):
        def to_numpy(self, *args, **kwargs):
            calls.append(kwargs)
            return super().to_numpy(*args, **kwargs)

    with pytest.raises(TypeError, match=r"column 'b' holds text .* values, which ConstantImputer does not impute: .*pd\.to_numeric"):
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
    assert out.columns is frame.columns and out.index is frame.index
    assert (out.dtypes == np.float64).all()
    assert same_bits(out.to_numpy(), [[1.0, 1.0, 1.0, 4.0], [nan, 0.0, 2.0, 5.0], [3.0, 1.0, 3.0, 6.0]])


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


def test_duplicate_labels():
    duplicate = pd.DataFrame([[1.0, nan]], columns=["x", "x"])
    out = mirvo.ConstantImputer(0).fit(duplicate).transform(duplicate)
    assert out.columns is duplicate.columns and same_bits(out.to_numpy(), [[1.0, 0.0]])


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


def test_simple_imputer_answers_a_frame_with_a_frame_and_set_output_can_ask_for_an_array():
    frame = pd.DataFrame({"a": [1.0, nan], "b": [nan, 2.0]})
    imputer = mirvo.SimpleImputer().fit(frame)
    out = imputer.transform(frame)
    assert type(out) is pd.DataFrame and out.columns is frame.columns and out.index is frame.index
    assert same_bits(out.to_numpy(), [[1.0, 2.0], [1.0, 2.0]])
    assert type(imputer.transform(frame.to_numpy())) is np.ndarray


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


ZERO_COPY_SCRIPT = """
import sys
import numpy as np
import mirvo

def peak_kib():  # this process's own high-water mark (ru_maxrss would count the parent's too)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

order = sys.argv[1]
X = np.ones((2_000_000, 5), order=order)  # 80 MB, every page touched
X[::7, 1] = np.nan
imputer = mirvo.{name}.fit(X[:100])
before = peak_kib()
out = imputer.transform(X)
print((peak_kib() - before) / (X.nbytes / 1024))
"""


@pytest.mark.skipif(
    os.environ.get("MIRVO_SANITIZER_RUN") == "1" or not os.path.exists("/proc/self/status"),
    reason="needs the plain build's allocator and Linux's /proc",
)
@pytest.mark.parametrize("name", ["SimpleImputer()", "ConstantImputer(0.0)"])
def test_contiguous_float64_array_is_read_in_place(name):
    """transform's peak memory is its result alone for a C-contiguous float64 array; a Fortran-ordered
    one, which must be copied first, shows what a copy would add."""
    import subprocess

    def growth(order):
        script = ZERO_COPY_SCRIPT.replace("{name}", name)
        result = subprocess.run([sys.executable, "-c", script, order], capture_output=True, text=True, check=True)
        return float(result.stdout)

    assert growth("C") < 1.5 <= growth("F")
