"""Multiple imputation: Mice with posterior draws, its chains and seeds, and the tables of transform_all."""

import pickle
import re
import threading

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import same_bits


def mar_table(rows, seed):
    """x1, x2 standard normal with correlation 0.5, y = 1 + x1 + x2 + noise, and x1 hidden in 30% of the rows,
    more often where y is large. Returns the table (y, x1, x2) and the complete one."""
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=rows)
    x2 = 0.5 * x1 + np.sqrt(0.75) * rng.normal(size=rows)
    y = 1.0 + x1 + x2 + rng.normal(size=rows)
    truth = np.column_stack([y, x1, x2])
    table = truth.copy()
    rank = np.argsort(np.argsort(y)) / (rows - 1)
    table[rng.random(rows) < 0.6 * rank, 1] = np.nan
    return table, truth


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(1)
    table = rng.normal(size=(120, 4)) + rng.normal(size=(120, 1))
    table[rng.random(table.shape) < 0.2] = np.nan
    return table


BACKENDS = ["pmm", "linear", "ridge"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"n_imputations": 2}, ValueError, "n_imputations=2 needs sample_posterior=True"),
        ({"n_imputations": 0, "sample_posterior": True}, ValueError, "n_imputations must be at least 1, got 0"),
        ({"n_imputations": -1, "sample_posterior": True}, OverflowError, "argument 'n_imputations'"),
        ({"n_imputations": 2.0, "sample_posterior": True}, TypeError, "argument 'n_imputations' must be int"),
        ({"n_imputations": True}, TypeError, "argument 'n_imputations' must be int, not bool"),
        ({"sample_posterior": 1}, TypeError, "argument 'sample_posterior' must be bool, not int"),
        ({"sample_posterior": "yes"}, TypeError, "argument 'sample_posterior' must be bool, not str"),
        ({"seed": -1}, OverflowError, "argument 'seed'"),
        ({"seed": 2**64}, OverflowError, "argument 'seed'"),
        ({"seed": 1.5}, TypeError, "argument 'seed' must be int"),
        ({"seed": False}, TypeError, "argument 'seed' must be int, not bool"),
    ],
    ids=lambda v: None,
)
def test_refused_settings(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        mirvo.Mice(**kwargs)
    with pytest.raises(error, match=re.escape(message)):
        mirvo.Mice().set_params(**kwargs)


def test_accepted_settings_are_ordinary_parameters(small):
    assert mirvo.Mice(sample_posterior=np.bool_(True), n_imputations=2).fit(small) is not None
    imputer = mirvo.Mice(5, "linear", 1.0, "linear", 0, True, 3, 2**64 - 1)
    assert imputer.get_params() == {"max_iter": 5, "backend": "linear", "alpha": 1.0, "pmm_backend": "linear",
                                    "verbose": 0, "sample_posterior": True, "n_imputations": 3, "seed": 2**64 - 1}
    assert repr(imputer) == "Mice(max_iter=5, backend='linear', sample_posterior=True, n_imputations=3, seed=18446744073709551615)"
    restored = pickle.loads(pickle.dumps(imputer))
    assert restored.get_params() == imputer.get_params()
    assert type(restored.get_params()["sample_posterior"]) is bool
    # Positional calls of the earlier settings keep their meaning; the new ones come after verbose.
    assert mirvo.Mice(3, "ridge", 0.5, "linear", 1).get_params()["sample_posterior"] is False


@pytest.mark.parametrize("backend", BACKENDS)
def test_tables_are_distinct_completions_keeping_present_entries(small, backend):
    imputer = mirvo.Mice(max_iter=4, backend=backend, sample_posterior=True, n_imputations=4, seed=3).fit(small)
    tables = imputer.transform_all(small)
    assert isinstance(tables, list) and len(tables) == 4
    present = ~np.isnan(small)
    for table in tables:
        assert same_bits(table[present], small[present])
        assert np.isfinite(table).all()
        if backend == "pmm":  # every imputed value is an observed value of its column
            for j in range(small.shape[1]):
                assert np.isin(table[~present[:, j], j], small[present[:, j], j]).all()
    assert same_bits(tables[0], imputer.transform(small))
    for a in range(4):
        for b in range(a + 1, 4):
            assert not np.array_equal(tables[a], tables[b])


def test_without_posterior_draws_there_is_one_table(small):
    imputer = mirvo.Mice(max_iter=3, backend="linear").fit(small)
    (table,) = imputer.transform_all(small)
    assert same_bits(table, imputer.transform(small))


@pytest.mark.parametrize("output", ["default", "pandas"])
def test_every_table_keeps_the_frames_index_and_labels(small, output):
    frame = pd.DataFrame(small, columns=["a", "b", "c", "d"], index=pd.Index([f"r{i}" for i in range(120)], name="id"))
    imputer = mirvo.Mice(max_iter=2, sample_posterior=True, n_imputations=3).set_output(transform=output).fit(frame)
    for table in imputer.transform_all(frame):
        assert type(table) is pd.DataFrame
        assert table.index.equals(frame.index) and list(table.columns) == ["a", "b", "c", "d"]
    if output == "pandas":  # an array comes back as frames too
        assert all(type(t) is pd.DataFrame for t in imputer.transform_all(small))


@pytest.mark.parametrize("backend", BACKENDS)
def test_seeds_reproduce_and_differ(small, backend):
    def tables(seed, m=3):
        return mirvo.Mice(max_iter=3, backend=backend, sample_posterior=True, n_imputations=m, seed=seed).fit(
            small).transform_all(small)

    first, again, other = tables(7), tables(7), tables(8)
    assert all(same_bits(a, b) for a, b in zip(first, again))
    assert not any(np.array_equal(a, b) for a, b in zip(first, other))
    # Chain i is the same however many chains run; None stands for the fixed seed 0.
    assert all(same_bits(a, b) for a, b in zip(tables(7, m=5), first))
    assert all(same_bits(a, b) for a, b in zip(tables(None), tables(0)))


def test_every_fit_starts_again_from_the_seed(small):
    imputer = mirvo.Mice(max_iter=3, sample_posterior=True, n_imputations=2, seed=4).fit(small)
    state = pickle.dumps(imputer)
    tables = imputer.transform_all(small)
    assert pickle.dumps(imputer.fit(small)) == state
    imputer.set_params(seed=5)  # acts at the next fit
    assert all(same_bits(a, b) for a, b in zip(imputer.transform_all(small), tables))
    assert not any(np.array_equal(a, b) for a, b in zip(imputer.fit(small).transform_all(small), tables))
    # Without posterior draws a seed restarts the matching generator at every fit; without one it goes on.
    seeded = mirvo.Mice(max_iter=3, seed=4)
    assert same_bits(seeded.fit(small).transform(small), seeded.fit(small).transform(small))
    assert not np.array_equal(seeded.fit(small).transform(small), mirvo.Mice(max_iter=3).fit(small).transform(small))
    unseeded = mirvo.Mice(max_iter=3)
    assert not np.array_equal(unseeded.fit(small).transform(small), unseeded.fit(small).transform(small))


@pytest.mark.parametrize("backend", BACKENDS)
def test_transforms_change_nothing_and_agree_across_threads(small, backend):
    imputer = mirvo.Mice(max_iter=3, backend=backend, sample_posterior=True, n_imputations=3, seed=1).fit(small)
    state = pickle.dumps(imputer)
    expected = imputer.transform_all(small)
    results = [None] * 6

    def run(k):
        results[k] = imputer.transform(small) if k % 2 else imputer.transform_all(small)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, result in enumerate(results):
        if k % 2:
            assert same_bits(result, expected[0])
        else:
            assert all(same_bits(a, b) for a, b in zip(result, expected))
    assert pickle.dumps(imputer) == state


@pytest.mark.parametrize("backend", BACKENDS)
def test_pickle_round_trip(small, backend):
    imputer = mirvo.Mice(max_iter=3, backend=backend, sample_posterior=True, n_imputations=3, seed=9).fit(small)
    restored = pickle.loads(pickle.dumps(imputer))
    assert restored.get_params() == imputer.get_params()
    other = small[::-1].copy()
    assert all(same_bits(a, b) for a, b in zip(restored.transform_all(other), imputer.transform_all(other)))
    # Changing the settings after fit changes only the next fit, also across a pickle.
    imputer.set_params(backend="linear" if backend == "pmm" else "pmm", n_imputations=1)
    assert all(same_bits(a, b) for a, b in zip(pickle.loads(pickle.dumps(imputer)).transform_all(other),
                                               restored.transform_all(other)))


@pytest.mark.parametrize("backend", ["pmm", "linear"])
def test_draws_remove_the_bias_of_the_point_fill_and_scatter_like_the_truth(backend):
    table, truth = mar_table(4000, seed=11)
    hidden = np.isnan(table[:, 1])

    def slope(filled):  # x1's coefficient in y ~ 1 + x1 + x2 (truth 1)
        design = np.column_stack([np.ones(len(filled)), filled[:, 1], filled[:, 2]])
        return np.linalg.lstsq(design, filled[:, 0], rcond=None)[0][1]

    point = np.asarray(mirvo.Mice(backend=backend).fit(table).transform(table))
    drawn = mirvo.Mice(backend=backend, sample_posterior=True, n_imputations=5, seed=3).fit(table).transform_all(table)
    assert slope(point) - 1.0 > 0.1  # the point fill sits on the regression line: x1 looks too strong
    assert abs(np.mean([slope(t) for t in drawn]) - 1.0) < 0.05
    # Imputed values scatter around the point fill about as much as the hidden true values do.
    truth_spread = np.var(truth[hidden, 1] - point[hidden, 1])
    for filled in drawn:
        ratio = np.var(filled[hidden, 1] - point[hidden, 1]) / truth_spread
        assert 0.8 <= ratio <= 1.25, ratio
