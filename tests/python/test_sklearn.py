"""The scikit-learn conventions: parameters, set_params, fit_transform, repr, clone, pipelines and searches."""

import pickle
import warnings

import numpy as np
import pytest
from sklearn import config_context
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags
from sklearn.utils.estimator_checks import check_estimator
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
    "SimpleImputer": {"strategy": "mean"},
    "ConstantImputer": None,  # value is required
    "KnnImputer": {"k": 5, "metric": "nan_euclid", "weights": "uniform", "verbose": 0},
    "Mice": {"max_iter": 10, "backend": "pmm", "alpha": 1.0, "pmm_backend": "linear", "verbose": 0,
             "sample_posterior": False, "n_imputations": 1, "seed": None},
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
        (mirvo.SimpleImputer(strategy="median"), "SimpleImputer(strategy='median')"),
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
        (mirvo.SimpleImputer(), {"k": 3}, ValueError, "Valid parameters are: \\['strategy'\\]"),
        (mirvo.SimpleImputer(), {"strategy": "mode"}, ValueError, 'strategy must be "mean", "median" or "most_frequent", not "mode"'),
        (mirvo.Mice(), {"backend": "knn"}, ValueError, "Solver knn not supported!"),
        (mirvo.KnnImputer(), {"weights": "Uniform"}, ValueError, "weights must be \"uniform\" or \"distance\", not \"Uniform\""),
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


# --- the transformer API: y, learned columns, output choice, not-fitted error, check_estimator ------

def test_imputer_as_last_step_and_inside_a_feature_union():
    pipeline = Pipeline([("scale", StandardScaler()), ("impute", mirvo.KnnImputer(k=3))]).fit(X, y)
    expected = mirvo.KnnImputer(k=3).fit(StandardScaler().fit_transform(X)).transform(StandardScaler().fit_transform(X))
    assert same_bits(pipeline.transform(X), expected)
    union = FeatureUnion([("mean", mirvo.SimpleImputer()), ("knn", mirvo.KnnImputer(k=3))]).fit(X, y)
    assert same_bits(union.transform(X), np.hstack([mirvo.SimpleImputer().fit(X).transform(X), MAKERS["KnnImputer"]().fit(X).transform(X)]))
    assert list(union.get_feature_names_out()) == [f"mean__x{j}" for j in range(4)] + [f"knn__x{j}" for j in range(4)]


@pytest.mark.parametrize("name", MAKERS)
def test_not_fitted_error_is_what_scikit_learn_code_catches(name):
    imputer = MAKERS[name]()
    for call in (lambda: imputer.transform(X), lambda: imputer.get_feature_names_out()):
        with pytest.raises(mirvo.NotFittedError, match="fitted") as caught:
            call()
        assert all(isinstance(caught.value, base) for base in (TypeError, ValueError, AttributeError))
    assert str(caught.value) in ("Imputer not fitted, please call fit first", "Imputer is not fitted")
    assert not hasattr(imputer, "n_features_in_") and not hasattr(imputer, "feature_names_in_")


@pytest.mark.parametrize("name", MAKERS)
def test_learned_columns_after_array_and_frame_fits(name):
    pd = pytest.importorskip("pandas")
    imputer = MAKERS[name]().fit(X)
    assert imputer.n_features_in_ == 4 and not hasattr(imputer, "feature_names_in_")
    assert list(imputer.get_feature_names_out()) == ["x0", "x1", "x2", "x3"]
    frame = pd.DataFrame(X, columns=["a", "b", 3, ("t", 1)])
    imputer.fit(frame)
    names = imputer.feature_names_in_
    assert type(names) is np.ndarray and names.dtype == object and list(names) == ["a", "b", "3", "('t', 1)"]
    assert imputer.n_features_in_ == 4 and list(imputer.get_feature_names_out()) == list(names)
    assert list(imputer.get_feature_names_out(names)) == list(names)
    with pytest.raises(ValueError, match="input_features is not equal to feature_names_in_"):
        imputer.get_feature_names_out(["a", "b", "c", "d"])
    imputer.fit(X)  # a later array fit forgets the labels
    assert not hasattr(imputer, "feature_names_in_")
    with pytest.raises(ValueError, match=r"input_features should have length equal to number of features \(4\), got 2"):
        imputer.get_feature_names_out(["a", "b"])
    with pytest.raises(AttributeError):
        imputer.n_features_in_ = 3  # read-only


@pytest.mark.parametrize("name", MAKERS)
def test_set_output_pandas_keeps_the_index_and_names_the_columns(name):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"], index=np.arange(100, 160))
    imputer = MAKERS[name]()
    assert imputer.set_output(transform="pandas") is imputer
    out = imputer.fit(frame).transform(frame)
    assert type(out) is pd.DataFrame and out.index is frame.index and list(out.columns) == ["a", "b", "c", "d"]
    expected = MAKERS[name]().fit(X).transform(X)
    assert same_bits(out.to_numpy(), expected)
    from_array = imputer.fit(X).transform(X)
    assert type(from_array) is pd.DataFrame and list(from_array.columns) == ["x0", "x1", "x2", "x3"]
    assert from_array.index.equals(pd.RangeIndex(60))
    assert clone(imputer).set_output(transform=None).fit(X).transform(X).__class__ is pd.DataFrame  # clone keeps it
    imputer.set_output(transform="default")
    assert type(imputer.transform(X)) is np.ndarray
    with pytest.raises(ValueError, match="transform must be \"default\", \"pandas\" or None, not 'polars'"):
        imputer.set_output(transform="polars")


def test_global_transform_output_applies_until_set_output_is_called():
    pd = pytest.importorskip("pandas")
    with config_context(transform_output="pandas"):
        assert type(mirvo.SimpleImputer().fit(X).transform(X)) is pd.DataFrame
        assert type(mirvo.SimpleImputer().set_output(transform="default").fit(X).transform(X)) is np.ndarray


def test_version_is_the_package_version():
    from importlib.metadata import version

    assert mirvo.__version__ == version("mirvo")


# Checks that fail on purpose, each with its reason. Every class lacks an instance __dict__.
NO_DICT = "the imputers are native objects without an instance __dict__"
CHECKED_CONSTRUCTOR = "the constructor checks its parameters' types and values, as it always has"
EXPECTED_FAILURES = {
    "SimpleImputer": {
        "check_do_not_raise_errors_in_init_or_set_params": CHECKED_CONSTRUCTOR,
        "check_n_features_in_after_fitting": "transform reads narrower and wider arrays",
        "check_transformer_general": "transform reads narrower and wider arrays",
        "check_estimators_empty_data_messages": "a fit on a table without rows learns NaN means",
    },
    "ConstantImputer": {
        "check_do_not_raise_errors_in_init_or_set_params": CHECKED_CONSTRUCTOR,
        "check_parameters_default_constructible": "value is required",
        "check_n_features_in_after_fitting": "transform takes a table of any shape",
        "check_transformer_general": "transform takes a table of any shape",
        "check_complex_data": "fit accepts anything and looks at no value",
        "check_dtype_object": "fit accepts anything and looks at no value",
        "check_estimators_empty_data_messages": "fit accepts anything and looks at no value",
        "check_estimator_sparse_tag": "fit accepts anything and looks at no value",
        "check_fit1d": "fit accepts anything and looks at no value",
    },
    "KnnImputer": {"check_do_not_raise_errors_in_init_or_set_params": CHECKED_CONSTRUCTOR},
    "Mice": {"check_do_not_raise_errors_in_init_or_set_params": CHECKED_CONSTRUCTOR},
    "MissForest": {"check_do_not_raise_errors_in_init_or_set_params": CHECKED_CONSTRUCTOR},
}
for failures in EXPECTED_FAILURES.values():
    failures.update(dict.fromkeys(["check_no_attributes_set_in_init", "check_dont_overwrite_parameters", "check_dict_unchanged"], NO_DICT))


@pytest.mark.parametrize("name", MAKERS)
def test_check_estimator_fails_only_the_listed_checks(name):
    expected = EXPECTED_FAILURES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(MAKERS[name](), on_fail=None)
    failed = {result["check_name"] for result in results if result["status"] == "failed"}
    assert failed == set(expected), {check: str(r["exception"])[:200] for r in results if (check := r["check_name"]) in failed ^ set(expected)}
    # The same list, given as expected failures, lets the whole run pass.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(MAKERS[name](), expected_failed_checks=expected)


# scikit-learn's own checks of the label rule and of get_feature_names_out, which check_estimator
# leaves out.
@pytest.mark.parametrize(
    "check", ["check_dataframe_column_names_consistency", "check_transformer_get_feature_names_out", "check_transformer_get_feature_names_out_pandas"]
)
@pytest.mark.parametrize("name", MAKERS)
def test_feature_name_checks_pass(name, check):
    pytest.importorskip("pandas")
    from sklearn.utils import estimator_checks

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(estimator_checks, check)(name, MAKERS[name]())
