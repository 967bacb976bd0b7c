"""The scikit-learn conventions: parameters, set_params, fit_transform, repr, clone, pipelines and searches."""

import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.utils import get_tags
from sklearn.utils.validation import check_is_fitted

import mirvo
from conftest import same_bits

pytestmark = pytest.mark.filterwarnings("ignore:MissForest is currently experimental:UserWarning")

rng = np.random.default_rng(5)
X = rng.normal(size=(60, 4)) @ np.array([[1, 0.5, 0, 0], [0, 1, 0.5, 0], [0, 0, 1, 0.5], [0, 0, 0, 1.0]])
y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 0.1 * rng.normal(size=60)
X[rng.random(X.shape) < 0.15] = np.nan
X[0] = [1.0, 2.0, 3.0, 4.0]

DEFAULTS = {
    "SimpleImputer": {},
    "ConstantImputer": None,  # value is required
    "KnnImputer": {"k": 5, "metric": "nan_euclid", "weights": "uniform", "verbose": 0},
    "Mice": {"max_iter": 10, "backend": "pmm", "alpha": 1.0, "pmm_backend": "linear", "verbose": 0},
    "MissForest": {"n_trees": 15, "max_depth": 15, "min_samples_leaf": 5, "seed": None, "verbose": 0},
}
MAKERS = {
    "SimpleImputer": lambda: mirvo.SimpleImputer(),
    "ConstantImputer": lambda: mirvo.ConstantImputer(value=2.5),
    "KnnImputer": lambda: mirvo.KnnImputer(k=3),
    "Mice": lambda: mirvo.Mice(max_iter=2),
    "MissForest": lambda: mirvo.MissForest(n_trees=3, max_depth=4, seed=9),
}


@pytest.mark.parametrize("name", [n for n in DEFAULTS if DEFAULTS[n] is not None])
def test_get_params_of_a_default_object(name):
    imputer = getattr(mirvo, name)()
    assert imputer.get_params() == DEFAULTS[name] == imputer.get_params(deep=False)
    assert repr(imputer) == f"{name}()"


@pytest.mark.parametrize(
    "imputer, text",
    [
        (mirvo.KnnImputer(k=3), "KnnImputer(k=3)"),
        (mirvo.KnnImputer(5, "expected_distance"), "KnnImputer(metric='expected_distance')"),
        (mirvo.Mice(backend="RIDGE", alpha=0.5), "Mice(backend='RIDGE', alpha=0.5)"),
        (mirvo.Mice(max_iter=10, alpha=float("nan")), "Mice(alpha=nan)"),
        (mirvo.MissForest(seed=0, n_trees=4), "MissForest(n_trees=4, seed=0)"),
        (mirvo.ConstantImputer(-1.0), "ConstantImputer(value=-1.0)"),
        (mirvo.ConstantImputer.zero(), "ConstantImputer(value=0.0)"),
    ],
)
def test_repr_shows_what_differs_from_the_defaults(imputer, text):
    assert repr(imputer) == text


def test_get_params_returns_the_arguments_as_given():
    k = np.int64(3)
    imputer = mirvo.KnnImputer(k=k)
    assert imputer.get_params()["k"] is k
    imputer.k = 7  # the property and the parameter are one setting
    assert imputer.get_params()["k"] == 7 and repr(imputer) == "KnnImputer(k=7)"


@pytest.mark.parametrize(
    "imputer, params, error, message",
    [
        (mirvo.KnnImputer(), {"n_neighbors": 3}, ValueError, "Invalid parameter 'n_neighbors' for estimator KnnImputer"),
        (mirvo.SimpleImputer(), {"k": 3}, ValueError, "Valid parameters are: \\[\\]"),
        (mirvo.Mice(), {"backend": "knn"}, ValueError, "Solver knn not supported!"),
        (mirvo.KnnImputer(), {"weights": "Uniform"}, ValueError, "ALLOWED_WEIGHTS"),
        (mirvo.MissForest(seed=1), {"seed": -1}, OverflowError, "seed"),
        (mirvo.KnnImputer(), {"k": "3"}, TypeError, "'k' must be int"),
    ],
)
def test_set_params_refuses_as_the_constructor_does(imputer, params, error, message):
    before = imputer.get_params()
    with pytest.raises(error, match=message):
        imputer.set_params(**params)
    assert imputer.get_params() == before


def test_set_params_refuses_positional_arguments():
    with pytest.raises(TypeError, match="only keyword"):
        mirvo.KnnImputer().set_params(3)


def test_knn_settings_take_effect_at_once():
    imputer = mirvo.KnnImputer(k=2).fit(X)
    assert imputer.set_params(k=4, weights="distance") is imputer
    assert imputer.k == 4
    assert same_bits(imputer.transform(X), mirvo.KnnImputer(k=4, weights="distance").fit(X).transform(X))


def test_constant_value_takes_effect_at_once():
    imputer = mirvo.ConstantImputer(1.0).fit(None).set_params(value=-3)
    assert same_bits(imputer.transform(X), mirvo.ConstantImputer(-3.0).fit(None).transform(X))


def test_mice_settings_wait_for_the_next_fit():
    imputer = mirvo.Mice(max_iter=0, backend="linear").fit(X)
    imputer.set_params(max_iter=3, backend="ridge", alpha=2.0)
    # transform keeps what the last fit learned: no kept solvers, the mean fill alone.
    assert same_bits(imputer.transform(X), mirvo.Mice(max_iter=0).fit(X).transform(X))
    fresh = mirvo.Mice(max_iter=3, backend="ridge", alpha=2.0)
    assert same_bits(imputer.fit(X).transform(X), fresh.fit(X).transform(X))


def test_mice_max_iter_alone_keeps_the_generator():
    # The prototype's generator continues from fit to fit; only a solver setting builds a new one.
    fresh = mirvo.Mice(max_iter=1).fit(X).transform(X)
    continued = mirvo.Mice(max_iter=2).fit(X).set_params(max_iter=1)
    assert not same_bits(continued.fit(X).transform(X), fresh)
    restarted = mirvo.Mice(max_iter=2).fit(X).set_params(max_iter=1, backend="pmm")
    assert same_bits(restarted.fit(X).transform(X), fresh)


def test_missforest_seed_reseeds_and_growth_waits_for_the_next_fit():
    imputer = mirvo.MissForest(n_trees=2, max_depth=3, seed=1).fit(X)
    before = imputer.transform(X)
    imputer.set_params(seed=8, n_trees=5)
    assert same_bits(imputer.transform(X), before)
    assert same_bits(imputer.fit(X).transform(X), mirvo.MissForest(n_trees=5, max_depth=3, seed=8).fit(X).transform(X))


@pytest.mark.parametrize("name", MAKERS)
def test_fit_transform_equals_fit_then_transform(name):
    assert same_bits(MAKERS[name]().fit_transform(X), MAKERS[name]().fit(X).transform(X))
    assert same_bits(MAKERS[name]().fit_transform(X, y), MAKERS[name]().fit(X).transform(X))


@pytest.mark.parametrize("name", MAKERS)
def test_clone_is_unfitted_with_equal_parameters(name):
    fitted = MAKERS[name]().fit(X)
    twin = clone(fitted)
    assert type(twin) is type(fitted) and twin.get_params() == fitted.get_params()
    check_is_fitted(fitted)
    with pytest.raises(Exception, match="not fitted"):
        check_is_fitted(twin)
    assert same_bits(twin.fit(X).transform(X), MAKERS[name]().fit(X).transform(X))


def test_tags_declare_a_transformer_that_takes_nan():
    tags = get_tags(mirvo.Mice())
    assert tags.estimator_type == "transformer"
    assert tags.input_tags.allow_nan and not tags.target_tags.required


def test_pipeline_cross_validation_and_grid_search_without_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipeline = Pipeline([("impute", mirvo.Mice()), ("model", Ridge())])
        scores = cross_val_score(pipeline, X, y, cv=KFold(3))
        assert scores.shape == (3,) and np.all(scores > 0)
        search = GridSearchCV(
            Pipeline([("impute", mirvo.KnnImputer()), ("model", Ridge())]), {"impute__k": [1, 4, 8]}, cv=KFold(3)
        ).fit(X, y)
        assert search.best_params_["impute__k"] in (1, 4, 8)
        assert search.best_estimator_.named_steps["impute"].k == search.best_params_["impute__k"]
        # A fitted pipeline pickles with its imputer.
        restored = pickle.loads(pickle.dumps(search.best_estimator_))
        assert same_bits(restored.predict(X), search.best_estimator_.predict(X))
