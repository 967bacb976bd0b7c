"""KnnImputer: settings, the property k, and the nearest-neighbour fill against a plain reference."""

import inspect
import math
import struct

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import mirvo
from conftest import HookFrame, mypy_output, same_bits

nan, inf = np.nan, np.inf

def weights_message(name):
    return f'weights must be "uniform" or "distance", not "{name}"'


def metric_message(name):
    return f'metric must be "nan_euclid" or "expected_distance", not "{name}"'


# ---- a plain reference of the fill --------------------------------------------------------------


def nan_euclid(a, b):
    squares, shared = 0.0, 0
    for x, y in zip(a, b):
        if not (math.isnan(x) or math.isnan(y)):
            squares += (x - y) * (x - y)
            shared += 1
    return math.inf if shared == 0 else squares * (len(a) / shared)


def expected_distance(a, b):
    squares, penalty = 0.0, 0.0
    for x, y in zip(a, b):
        if not math.isnan(x) and not math.isnan(y):
            squares += (x - y) * (x - y)
        elif math.isnan(x) and math.isnan(y):
            penalty += 0.333
        else:
            v = y if math.isnan(x) else x
            penalty += v if v > 1.0 - v else 1.0 - v
    return penalty + math.sqrt(squares)


def total_order(d):
    bits = struct.unpack("<q", struct.pack("<d", d))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def mean(values):
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def reference_fill(donors, table, k=5, metric="nan_euclid", weights="uniform", own_index_rule=False):
    """Sequential sums, ranking by (IEEE total order, row index), a weighted mean of the taken donors.

    With own_index_rule, the candidates are the first n donors and the row's own index gets the
    largest finite distance (the rule for a table imputed against itself)."""
    distance = nan_euclid if metric == "nan_euclid" else expected_distance
    need = max(k, 1)
    out = np.array(table, dtype=np.float64)
    for r, row in enumerate(table):
        if not np.isnan(row).any():
            continue
        m = len(table) if own_index_rule else len(donors)
        d = [np.finfo(np.float64).max if own_index_rule and i == r else distance(row, donors[i]) for i in range(m)]
        order = sorted(range(m), key=lambda i: (total_order(d[i]), i))
        for c in np.flatnonzero(np.isnan(row)):
            taken = [e for e in order if not math.isnan(donors[e][c])][:need]
            values = [float(donors[e][c]) for e in taken]
            w = [math.inf if d[e] == 0.0 else 1.0 / d[e] for e in taken]
            if not values:
                out[r, c] = nan
            elif weights == "uniform":
                out[r, c] = mean(values)
            elif any(math.isinf(x) for x in w):
                out[r, c] = mean([v for v, x in zip(values, w) if math.isinf(x)])
            else:
                weight_sum, weighted = 0.0, 0.0
                for v, x in zip(values, w):
                    weight_sum += x
                    weighted += x * v
                out[r, c] = mean(values) if weight_sum == 0.0 else weighted / weight_sum
    return out


# ---- construction and the property k ------------------------------------------------------------


def test_signatures_and_defaults():
    assert str(inspect.signature(mirvo.KnnImputer)) == "(k=5, metric='nan_euclid', weights='uniform', verbose=0)"
    assert str(inspect.signature(mirvo.KnnImputer.fit)) == "(self, /, data, y=None)"
    assert str(inspect.signature(mirvo.KnnImputer.transform)) == "(self, /, data)"
    assert mirvo.KnnImputer().k == 5
    assert mirvo.KnnImputer(3, "nan_euclid").k == 3
    assert mirvo.KnnImputer(weights="distance", metric="expected_distance", k=0).k == 0


CONSTRUCTOR_REFUSALS = [
    pytest.param({"weights": "Uniform"}, ValueError, weights_message("Uniform"), id="weights-letter-case"),
    pytest.param({"weights": "median"}, ValueError, weights_message("median"), id="weights-unknown"),
    pytest.param({"metric": "cosine"}, ValueError, metric_message("cosine"), id="metric-unknown"),
    pytest.param({"metric": "Nan_Euclid"}, ValueError, metric_message("Nan_Euclid"), id="metric-letter-case"),
    pytest.param({"metric": "cosine", "weights": "median"}, ValueError, weights_message("median"), id="both-weights-first"),
    pytest.param({"metric": "\ud800"}, ValueError, metric_message("\\ud800"), id="metric-lone-surrogate"),
]


@pytest.mark.parametrize("kwargs, error, message", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error) as caught:
        mirvo.KnnImputer(**kwargs)
    assert str(caught.value) == message


ARGUMENT_ERRORS = [
    pytest.param(lambda: mirvo.KnnImputer(k="5"), TypeError, r"KnnImputer\(\) argument 'k' must be int", id="k-str"),
    pytest.param(lambda: mirvo.KnnImputer(k=1.5), TypeError, r"argument 'k'", id="k-float"),
    pytest.param(lambda: mirvo.KnnImputer(k=-1), OverflowError, r"argument 'k'", id="k-negative"),
    pytest.param(lambda: mirvo.KnnImputer(k=2**64), OverflowError, r"argument 'k'", id="k-too-large"),
    pytest.param(lambda: mirvo.KnnImputer(metric=1), TypeError, r"argument 'metric' must be str", id="metric-int"),
    pytest.param(lambda: mirvo.KnnImputer(weights=None), TypeError, r"argument 'weights' must be str", id="weights-none"),
    pytest.param(lambda: mirvo.KnnImputer(5, "nan_euclid", "uniform", 0, 1), TypeError, r"at most 4", id="surplus"),
    pytest.param(lambda: mirvo.KnnImputer(n_neighbors=5), TypeError, r"unexpected keyword", id="unknown-keyword"),
    pytest.param(lambda: mirvo.KnnImputer().fit(), TypeError, r"KnnImputer\.fit\(\) missing required", id="fit-missing"),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_ERRORS)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_property_k():
    imputer = mirvo.KnnImputer(k=2).fit(np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 8.0]]))
    query = np.array([[0.0, nan]])
    assert imputer.transform(query)[0, 1] == 2.0  # mean of 1 and 3
    imputer.k = 3
    assert imputer.k == 3 and type(imputer.k) is int
    assert imputer.transform(query)[0, 1] == 4.0  # the new k is used, the donors are unchanged
    imputer.k = 0  # accepted: one donor
    assert imputer.transform(query)[0, 1] == 1.0
    imputer.k = 2**64 - 1
    assert imputer.k == 2**64 - 1 and imputer.transform(query)[0, 1] == 4.0
    with pytest.raises(TypeError, match="'k'"):
        imputer.k = "3"
    with pytest.raises(OverflowError, match="'k'"):
        imputer.k = -1
    with pytest.raises(AttributeError):
        del imputer.k
    assert imputer.k == 2**64 - 1


def test_k_access_while_a_conversion_runs():
    imputer = mirvo.KnnImputer(k=1).fit(np.array([[0.0, 1.0], [5.0, 2.0]]))
    frame = HookFrame({"a": [0.0], "b": [nan]})
    seen = []

    def during_transform():
        seen.append(imputer.k)  # shared access alongside transform's
        with pytest.raises(RuntimeError):
            imputer.k = 2  # exclusive access is refused while transform reads

    try:
        HookFrame.hook = during_transform
        out = imputer.transform(frame)
        HookFrame.hook = lambda: setattr(imputer, "k", 2)  # fit converts holding no access
        imputer.fit(HookFrame({"a": [0.0, 5.0], "b": [1.0, 2.0]}))
    finally:
        HookFrame.hook = None
    assert seen == [1] and out.iloc[0, 1] == 1.0
    assert imputer.k == 2


# ---- the fill -----------------------------------------------------------------------------------

FILL_CASES = [
    pytest.param([[0, 4], [1, 6], [2, nan]], [[0, nan]], {"k": 3}, [[0, 5]], id="fewer-donors-than-k-mean"),
    pytest.param([[0, nan], [1, nan]], [[0, nan]], {}, [[0, nan]], id="no-donor-stays-nan"),
    pytest.param([[0, -7], [1, 5]], [[0, nan]], {"weights": "distance"}, [[0, -7]], id="distance-zero-donor"),
    pytest.param([[1, 10], [2, 20]], [[0, nan]], {"weights": "distance", "k": 2}, [[0, 12]], id="weighted-mean"),
    pytest.param([[1, 2], [3, 4]], [[nan, nan]], {"weights": "distance"}, [[2, 3]], id="all-infinitely-far"),
    pytest.param([[1, 10], [-1, 20]], [[0, nan]], {"k": 1}, [[0, 10]], id="tie-lower-row-first"),
    pytest.param([[0, 1], [10, 2]], [[0, nan], [10, nan], [9, nan], [nan, 7]], {"k": 1},
                 [[0, 1], [10, 2], [9, 2], [10, 7]], id="more-rows-than-donors"),
]


@pytest.mark.parametrize("donors, table, kwargs, expected", FILL_CASES)
def test_fill_cases(donors, table, kwargs, expected):
    out = mirvo.KnnImputer(**kwargs).fit(np.array(donors, dtype=float)).transform(np.array(table, dtype=float))
    assert same_bits(out, np.array(expected, dtype=float))


values = st.sampled_from([nan, nan, -1.0, 0.0, 0.5, 1.0, 2.0, 3.25])


def tables(cols, min_rows=0):
    return st.integers(min_rows, 9).flatmap(lambda rows: st.lists(st.lists(values, min_size=cols, max_size=cols),
                                                           min_size=rows, max_size=rows))


@settings(max_examples=150, deadline=None)
@given(
    cols=st.integers(1, 4).flatmap(lambda c: st.tuples(st.just(c), tables(c, min_rows=1), tables(c))),
    k=st.integers(0, 4),
    metric=st.sampled_from(["nan_euclid", "expected_distance"]),
    weights=st.sampled_from(["uniform", "distance"]),
)
def test_matches_reference(cols, k, metric, weights):
    width, train, test = cols
    train = np.array(train, dtype=float).reshape(-1, width)
    test = np.array(test, dtype=float).reshape(-1, width)
    imputer = mirvo.KnnImputer(k, metric, weights)
    # fit(train).transform(test): every fitted row is a candidate, whatever the row counts.
    out = imputer.fit(train).transform(test)
    assert same_bits(out, reference_fill(train, test, k, metric, weights))
    # fit(X).transform(X): the same numbers as ranking the first n rows with the row's own index last.
    if len(test):  # a fit needs rows
        out = imputer.fit(test).transform(test)
        assert same_bits(out, reference_fill(test, test, k, metric, weights, own_index_rule=True))


def test_each_row_depends_only_on_itself_and_the_donors():
    rng = np.random.default_rng(2)
    train = rng.normal(size=(50, 4))
    train[rng.random(train.shape) < 0.2] = nan
    test = rng.normal(size=(80, 4))
    test[rng.random(test.shape) < 0.3] = nan
    imputer = mirvo.KnnImputer(k=4, weights="distance").fit(train)
    whole = imputer.transform(test)
    for i in range(len(test)):
        assert same_bits(imputer.transform(test[i : i + 1]), whole[i : i + 1]), i
    assert same_bits(imputer.transform(test[::-1]), whole[::-1])


def test_other_column_count_is_refused():
    imputer = mirvo.KnnImputer().fit(np.zeros((3, 2)))
    with pytest.raises(ValueError) as caught:
        imputer.transform(np.array([[1.0, nan, 3.0]]))
    assert str(caught.value) == "X has 3 features, but KnnImputer is expecting 2 features as input."
    with pytest.raises(ValueError, match="X has 1 features, but KnnImputer is expecting 2 features as input"):
        imputer.transform(np.array([[1.0]]))  # refused even without a missing cell


def test_fit_keeps_its_own_copy_and_transform_changes_nothing():
    donors = np.array([[0.0, 1.0], [1.0, 3.0]])
    imputer = mirvo.KnnImputer(k=1).fit(donors)
    donors[:] = 100.0
    query = np.array([[0.0, nan]])
    assert imputer.transform(query)[0, 1] == 1.0
    assert np.isnan(query[0, 1])


def test_array_fit_frame_transform():
    imputer = mirvo.KnnImputer(k=1).fit(np.array([[0.0, 1.0], [5.0, 2.0]]))
    out = imputer.transform(pd.DataFrame({"x": [4.0, nan], "y": [nan, 9.0]}, index=[3, 4]))
    assert type(out) is pd.DataFrame and list(out.columns) == ["x", "y"] and list(out.index) == [3, 4]
    assert same_bits(out.to_numpy(), np.array([[4.0, 2.0], [5.0, 9.0]]))


def test_agrees_with_scikit_learn_on_continuous_data():
    sklearn_impute = pytest.importorskip("sklearn.impute")
    rng = np.random.default_rng(4)
    train = rng.normal(size=(300, 6))
    train[rng.random(train.shape) < 0.15] = nan
    test = rng.normal(size=(120, 6))
    test[rng.random(test.shape) < 0.15] = nan
    for donors, table in ((train, train), (train, test)):
        ours = mirvo.KnnImputer(k=5).fit(donors).transform(table)
        theirs = sklearn_impute.KNNImputer(n_neighbors=5).fit(donors).transform(table)
        np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-12)


def test_stub_describes_the_class(tmp_path):
    out = mypy_output(tmp_path, """
        import numpy as np
        import pandas as pd
        import mirvo

        imputer = mirvo.KnnImputer(3, weights="distance").fit(np.zeros((2, 2)))
        reveal_type(imputer)
        reveal_type(imputer.k)
        reveal_type(imputer.transform(pd.DataFrame(np.zeros((2, 2)))))
        imputer.k = 4
        mirvo.KnnImputer(metric="cosine")
        """)
    assert 'Revealed type is "mirvo.KnnImputer"' in out, out
    assert 'Revealed type is "int"' in out or 'Revealed type is "builtins.int"' in out, out
    assert 'Revealed type is "pandas.core.frame.DataFrame"' in out, out
    assert 'Argument "metric" to "KnnImputer" has incompatible type' in out, out
    assert out.count("error:") == 1, out
