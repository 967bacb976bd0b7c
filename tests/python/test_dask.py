"""The dask recipe of examples/dask_partitions.py, on a local cluster of two worker processes."""

import importlib.util
import os
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

import mirvo

pytestmark = pytest.mark.skipif(
    os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the examples run in the plain build"
)
dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

spec = importlib.util.spec_from_file_location(
    "dask_partitions", pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_partitions.py"
)
recipe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(recipe)

rng = np.random.default_rng(8)
TABLE = rng.normal(size=(600, 5)) + rng.normal(size=(600, 1))
TABLE[rng.random(TABLE.shape) < 0.15] = np.nan
SAMPLE = TABLE[::3]
INDEX = pd.Index(np.arange(1000, 1600), name="id")
COLUMNS = ["a", "b", "c", "d", "e"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


def fitted(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make().fit(SAMPLE)


@pytest.mark.parametrize(
    "make",
    [
        mirvo.SimpleImputer,
        lambda: mirvo.ConstantImputer(-2.0),
        lambda: mirvo.KnnImputer(k=4, weights="distance"),
        lambda: mirvo.MissForest(n_trees=4, max_depth=5, seed=1),
        lambda: mirvo.Mice(max_iter=3, backend="linear"),
        lambda: mirvo.Mice(max_iter=3, backend="ridge"),
    ],
    ids=["SimpleImputer", "ConstantImputer", "KnnImputer", "MissForest", "Mice-linear", "Mice-ridge"],
)
def test_partition_wise_equals_whole_table(client, make):
    imputer = fitted(make)
    whole = np.asarray(imputer.transform(TABLE))
    frame = dd.from_pandas(pd.DataFrame(TABLE, index=INDEX, columns=COLUMNS), npartitions=5)
    result = recipe.impute_dataframe(imputer, frame).compute()
    assert list(result.columns) == COLUMNS and result.index.equals(INDEX)
    assert result.to_numpy().tobytes() == whole.tobytes()
    # The transform itself on each partition: the frames the worker processes rebuild from their
    # messages may sit at any byte offset, and every partition keeps its own part of the index.
    direct = frame.map_partitions(imputer.transform, meta=frame._meta).compute()
    assert list(direct.columns) == COLUMNS and direct.index.equals(INDEX)
    assert direct.to_numpy().tobytes() == whole.tobytes()
    blocks = recipe.impute_array(imputer, da.from_array(TABLE, chunks=(97, 2))).compute()
    assert blocks.tobytes() == whole.tobytes()
