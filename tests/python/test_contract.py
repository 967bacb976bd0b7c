"""The contract that every imputer class keeps, written once and run for all five."""

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

MAKERS = {
    "KnnImputer": lambda: mirvo.KnnImputer(k=3),
    "Mice": lambda: mirvo.Mice(max_iter=3),
    "SimpleImputer": lambda: mirvo.SimpleImputer(),
    "ConstantImputer": lambda: mirvo.ConstantImputer(-1.0),
    "MissForest": lambda: mirvo.MissForest(n_trees=4, max_depth=4, min_samples_leaf=2, seed=3),
}
NOT_FITTED = {
    "KnnImputer": "Imputer is not fitted",
    "Mice": "Imputer is not fitted",
    "SimpleImputer": "Imputer not fitted, please call fit first",
    "ConstantImputer": "Imputer not fitted, please call fit first",
    "MissForest": "Imputer not fitted, please call fit first",
}
CLASSES = [
    pytest.param(name, id=name, marks=pytest.mark.skipif(not hasattr(mirvo, name), reason=f"{name} is not built"))
    for name in MAKERS
]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    base = rng.normal(size=(40, 1))
    data = np.hstack([base + 0.1 * rng.normal(size=(40, 1)) * k for k in range(1, 5)])
    data[rng.random(data.shape) < 0.15] = np.nan
    data[0, :] = [0.5, -0.0, 1.0, 2.0]  # one complete row, a negative zero among it
    assert not np.isnan(data).all(axis=0).any()
    return data


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def unaligned(a):
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)[1:]
    out = raw.view(np.float64).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


LAYOUTS = {
    "c-order": lambda a: a,
    "fortran": np.asfortranarray,
    "read-only": read_only,
    "reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],  # negative strides over the same logical table
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "unaligned": unaligned,
    "big-endian": lambda a: a.astype(">f8"),
}


def snapshot(a):
    f = a.flags
    flags = (f.c_contiguous, f.f_contiguous, f.writeable, f.aligned, f.owndata, f.writebackifcopy)
    return a.tobytes(order="A"), flags, a.strides, a.dtype


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", CLASSES)
def test_fit_returns_the_object_and_transform_a_new_table(name, layout, table):
    data = LAYOUTS[layout](table)
    imputer = MAKERS[name]()
    before = snapshot(data)
    assert imputer.fit(data) is imputer
    out = imputer.transform(data)
    assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == table.shape
    assert out.flags.c_contiguous and out.flags.writeable
    assert out is not data and not np.shares_memory(out, data)
    assert snapshot(data) == before
    present = ~np.isnan(table)
    assert same_bits(out[present], table[present])
    assert not np.isnan(out).any()
    out[...] = 0.0  # the result is the caller's: writing into it changes neither input nor imputer
    assert snapshot(data) == before
    assert same_bits(imputer.transform(data)[present], table[present])


@pytest.mark.parametrize("name", CLASSES)
def test_frames_come_back_in_their_kind(name, table):
    frame = pd.DataFrame(table, columns=["a", "b", 7, "d"], index=range(100, 100 + len(table)))
    copy = frame.copy(deep=True)
    bits = frame.to_numpy().tobytes()
    out = MAKERS[name]().fit(frame).transform(frame)
    pd.testing.assert_frame_equal(frame, copy)
    assert frame.to_numpy().tobytes() == bits  # negative zeros included
    assert out is not frame and not np.shares_memory(np.asarray(out), frame.to_numpy())
    assert type(out) is pd.DataFrame
    assert out.columns is frame.columns and out.index is frame.index
    values = out.to_numpy()
    present = ~np.isnan(table)
    assert same_bits(values[present], table[present])


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("data", [None, "text", [[1.0]]], ids=["none", "str", "list"])
def test_not_fitted_error_comes_before_the_data(name, data):
    with pytest.raises(TypeError, match=NOT_FITTED[name]):
        MAKERS[name]().transform(data)


@pytest.mark.parametrize("name", CLASSES)
def test_failing_fit_leaves_the_previous_state(name, table):
    reference = MAKERS[name]().fit(table)
    expected = reference.transform(table)
    imputer = MAKERS[name]().fit(table)
    if name != "ConstantImputer":  # its fit accepts anything
        for bad in ([1.0, 2.0], np.ones((3, 4), dtype=np.complex128), pd.DataFrame({"t": pd.to_datetime(["2024-01-01"])})):
            with pytest.raises((TypeError, ValueError)):
                imputer.fit(bad)
    assert same_bits(imputer.transform(table), expected)


@pytest.mark.parametrize("name", CLASSES)
def test_failing_fit_leaves_a_new_object_unfitted(name):
    if name == "ConstantImputer":
        pytest.skip("its fit accepts anything")
    imputer = MAKERS[name]()
    with pytest.raises(TypeError, match="Unsupported type: 'NoneType'"):
        imputer.fit(None)
    with pytest.raises(TypeError, match=NOT_FITTED[name]):
        imputer.transform(np.ones((2, 2)))


PINNED_SCRIPT = """
import os, sys, warnings
os.sched_setaffinity(0, {0})  # before the worker pool starts: it sizes itself to one CPU
import numpy as np
import mirvo
sys.path.insert(0, sys.argv[1])
from test_contract import determinism_runs
warnings.simplefilter("ignore")
np.savez(sys.argv[2], **determinism_runs())
"""

# Every class, and the settings whose work is spread differently over the pool.
DETERMINISM = {
    **MAKERS,
    "Mice-linear": lambda: mirvo.Mice(max_iter=3, backend="linear"),
    "Mice-ridge-pmm": lambda: mirvo.Mice(max_iter=3, pmm_backend="ridge"),
    "Mice-bayes": lambda: mirvo.Mice(max_iter=3, backend="bayes"),
    "KnnImputer-distance": lambda: mirvo.KnnImputer(k=4, weights="distance"),
    "KnnImputer-expected": lambda: mirvo.KnnImputer(k=4, metric="expected_distance"),
    "MissForest-deep": lambda: mirvo.MissForest(n_trees=6, max_depth=12, min_samples_leaf=1, seed=99),
    "Mice-posterior-pmm": lambda: mirvo.Mice(max_iter=3, sample_posterior=True, n_imputations=3, seed=5),
    "Mice-posterior-linear": lambda: mirvo.Mice(max_iter=3, backend="linear", sample_posterior=True, n_imputations=3),
}


def determinism_tables():
    """Continuous values, so no two rows lie at exactly the same distance; a tall table and a wide
    one whose first row misses more than a hundred cells (averaged column by column in parallel)."""
    rng = np.random.default_rng(5)
    tall = rng.normal(size=(600, 6)) @ rng.normal(size=(6, 6))
    tall[rng.random(tall.shape) < 0.2] = np.nan
    wide = rng.normal(size=(60, 130))
    wide[rng.random(wide.shape) < 0.05] = np.nan
    wide[0, 5:125] = np.nan
    return {"tall": tall, "wide": wide}


def determinism_runs():
    """Fresh objects fitted and transformed on each table; a second transform on fewer rows."""
    out = {}
    for label, data in determinism_tables().items():
        for name, make in DETERMINISM.items():
            if not hasattr(mirvo, name.split("-")[0]):
                continue
            imputer = make().fit(data)
            out[f"{name}/{label}"] = imputer.transform(data)
            out[f"{name}/{label}/head"] = imputer.transform(data[: len(data) // 2])
            if imputer.get_params().get("n_imputations", 1) > 1:  # the chains run on the worker pool too
                out[f"{name}/{label}/all"] = np.stack(imputer.transform_all(data))
    return out


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_results_do_not_depend_on_the_number_of_worker_threads(tmp_path):
    import os
    import subprocess
    import sys

    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs to compare against one")
    target = tmp_path / "pinned.npz"
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, "-c", PINNED_SCRIPT, here, str(target)], check=True)
    pinned = np.load(target)
    runs = determinism_runs()
    assert sorted(runs) == sorted(pinned.files)
    for key, result in runs.items():
        assert same_bits(result, pinned[key]), key


class CallbackFrame(pd.DataFrame):
    """A frame that runs `callback` once, the first time an imputer reads `hooked` from it."""

    callback = None
    hooked = "to_numpy"

    def _fire(self, attribute):
        callback = CallbackFrame.callback
        if callback is not None and attribute == CallbackFrame.hooked:
            CallbackFrame.callback = None
            callback()

    def to_numpy(self, *args, **kwargs):
        self._fire("to_numpy")
        return super().to_numpy(*args, **kwargs)

    @property
    def columns(self):
        self._fire("columns")
        return super().columns


@pytest.fixture
def callback_frame(table):
    frame = CallbackFrame(table.copy())
    yield frame
    CallbackFrame.callback = None


def conflicting_calls(imputer, table):
    calls = [lambda: imputer.fit(table)]
    if isinstance(imputer, mirvo.KnnImputer):
        calls.append(lambda: setattr(imputer, "k", 2))
    return calls


@pytest.mark.parametrize("hooked", ["to_numpy", "columns"])
@pytest.mark.parametrize("name", CLASSES)
def test_modifying_an_imputer_inside_its_transform_conversion_is_refused(name, hooked, table, callback_frame):
    imputer = MAKERS[name]().fit(table)
    # The refused calls change nothing: a twin fitted twice (seeded generators move on) agrees.
    expected = MAKERS[name]().fit(table).fit(table).transform(table)
    for call in conflicting_calls(imputer, table):
        refused = []

        def reenter():
            with pytest.raises(RuntimeError, match="in use by another call") as conflict:
                call()
            refused.append(conflict.value)

        CallbackFrame.hooked, CallbackFrame.callback = hooked, reenter
        out = imputer.transform(callback_frame)  # the inner call fails; the outer one completes
        assert len(refused) == 1, "the callback did not run during the conversion"
        present = ~np.isnan(table)
        assert same_bits(np.asarray(out)[present], table[present])
    # Every access was released: the object refits and answers as its twin does.
    assert imputer.fit(table) is imputer
    assert same_bits(imputer.transform(table), expected)


@pytest.mark.parametrize("name", [n for n in CLASSES if n.values[0] != "ConstantImputer"])
def test_transform_inside_fit_conversion_works(name, table, callback_frame):
    imputer = MAKERS[name]().fit(table)
    expected = MAKERS[name]().fit(table).transform(table)
    inner = []
    CallbackFrame.callback = lambda: inner.append(imputer.transform(table))
    assert imputer.fit(callback_frame) is imputer
    assert len(inner) == 1 and same_bits(inner[0], expected)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_threads_with_their_own_imputers_agree_with_one_thread(table):
    import sys
    import threading

    names = [name for name in MAKERS if hasattr(mirvo, name)]
    tables = [np.roll(table, shift, axis=0) for shift in range(4)]

    def run(data):
        # Frames make the conversion run Python code, where the threads switch.
        frame = pd.DataFrame(data)
        return {name: [np.asarray(MAKERS[name]().fit(frame).transform(frame)) for _ in range(3)] for name in names}

    expected = [run(data) for data in tables]
    results = [None] * len(tables)
    start = threading.Barrier(len(tables))

    def worker(i):
        start.wait()
        results[i] = run(tables[i])

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(tables))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    for i in range(len(tables)):
        for name in names:
            for got, want in zip(results[i][name], expected[i][name]):
                assert same_bits(got, want), (i, name)
