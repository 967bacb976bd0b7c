"""Fitted imputers sent to worker processes started with spawn."""

import copy
import multiprocessing
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import mirvo
from conftest import same_bits


def test_spawned_workers_transform_chunks_as_the_parent_does():
    rng = np.random.default_rng(3)
    table = rng.normal(size=(90, 4)) + rng.normal(size=(90, 1))
    table[rng.random(table.shape) < 0.2] = np.nan
    table[0] = [0.0, 1.0, 2.0, 3.0]
    chunks = np.array_split(table, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        imputers = [
            mirvo.SimpleImputer().fit(table),
            mirvo.ConstantImputer(-1.0).fit(None),
            mirvo.KnnImputer(k=3).fit(table),
            mirvo.Mice(max_iter=3).fit(table),
            mirvo.MissForest(n_trees=4, max_depth=4, seed=2).fit(table),
        ]
    for imputer in imputers:
        imputer.transform(table)  # the generators of predictive mean matching move on first
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        # Every task receives its own copy of the imputer as it stands in the parent.
        futures = [(imputer, chunk, pool.submit(imputer.transform, chunk)) for imputer in imputers for chunk in chunks]
        for imputer, chunk, future in futures:
            assert same_bits(future.result(timeout=120), copy.deepcopy(imputer).transform(chunk)), repr(imputer)
