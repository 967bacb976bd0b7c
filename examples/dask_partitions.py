"""Fit once in memory, then impute a dask table partition by partition.

    pip install "mirvo[dask]"
    python examples/dask_partitions.py

An imputer is fitted on an in-memory table (the whole table or a sample of it) and then sent to the
workers, which transform each partition of a `dask.dataframe.DataFrame` (`map_partitions`) or each
block of rows of a `dask.array` (`map_blocks`). The fitted imputer travels by pickle: once, as a
`dask.delayed` object, for a DataFrame; once in the graph, as a keyword argument, for an array.

SimpleImputer, ConstantImputer, KnnImputer, MissForest and Mice with the "linear" or "ridge" backend
fill each row from the fitted state alone, so the partitioned result equals
`imputer.transform(whole_table)` bit for bit. Mice's default predictive mean matching does not: its
draws depend on how many were made before, so each partition draws its own values.
"""

from __future__ import annotations

import warnings

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

import mirvo


def _fill_partition(part: pd.DataFrame, imputer) -> pd.DataFrame:
    # A frame comes back with the partition's own index and columns; any other answer is wrapped in one.
    filled = imputer.transform(part)
    if isinstance(filled, pd.DataFrame):
        return filled
    return pd.DataFrame(filled, index=part.index, columns=part.columns)


def impute_dataframe(imputer, frame: dd.DataFrame) -> dd.DataFrame:
    """`frame` with every partition filled by the fitted `imputer`; index and columns are kept."""
    meta = frame._meta.astype("float64")
    return frame.map_partitions(_fill_partition, dask.delayed(imputer, pure=True), meta=meta)


def _fill_block(block: np.ndarray, imputer) -> np.ndarray:
    return np.asarray(imputer.transform(np.ascontiguousarray(block, dtype="float64")))


def impute_array(imputer, array: da.Array) -> da.Array:
    """`array` with every block of rows filled by the fitted `imputer` (columns in one chunk)."""
    rows_only = array.astype("float64").rechunk({1: -1})
    # A keyword argument sits in the graph once, whatever the number of blocks.
    return rows_only.map_blocks(_fill_block, imputer=imputer, dtype="float64")


def main() -> None:
    rng = np.random.default_rng(0)
    table = rng.normal(size=(20_000, 6)) + rng.normal(size=(20_000, 1))
    table[rng.random(table.shape) < 0.1] = np.nan
    frame = dd.from_pandas(pd.DataFrame(table, columns=[f"x{j}" for j in range(6)]), npartitions=8)
    sample = table[rng.choice(len(table), size=5_000, replace=False)]

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, Client(cluster):
        imputers = (mirvo.SimpleImputer(), mirvo.KnnImputer(k=5), mirvo.MissForest(seed=0),
                    mirvo.Mice(backend="linear"), mirvo.Mice())
        for imputer in imputers:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # MissForest's experimental notice
                imputer.fit(sample)
            by_partition = impute_dataframe(imputer, frame).compute().to_numpy()
            by_block = impute_array(imputer, da.from_array(table, chunks=(2_500, 3))).compute()
            whole = np.asarray(imputer.transform(table))
            same = np.array_equal(by_partition, whole, equal_nan=True) and np.array_equal(by_block, whole, equal_nan=True)
            print(f"{imputer!r:<24} missing left {int(np.isnan(by_partition).sum()):>5}   "
                  f"partition-wise equals whole-table: {same}")


if __name__ == "__main__":
    main()
