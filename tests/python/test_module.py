"""The module, its classes, argument binding, access tracking and the internal-error path."""

import inspect
import pydoc
import sys

import numpy as np
import pandas as pd
import pytest

import mirvo
from conftest import HookFrame

nan = np.nan
X = np.array([[1.0, nan], [3.0, 4.0]])


# The module's function comes first: functions are added before the execution step registers the classes.
REGISTRATION_ORDER = ["pool", "KnnImputer", "Mice", "SimpleImputer", "ConstantImputer", "MissForest", "PoolResult"]
IMPUTERS = ["KnnImputer", "Mice", "SimpleImputer", "ConstantImputer", "MissForest"]


def test_module_exposes_the_classes_in_registration_order():
    public = [name for name in vars(mirvo) if not name.startswith("_") and name != "NotFittedError"]
    assert {"SimpleImputer", "ConstantImputer", "pool", "PoolResult"} <= set(public) <= set(REGISTRATION_ORDER)
    assert public == [name for name in REGISTRATION_ORDER if name in public]
    assert mirvo.__doc__ and "\n" not in mirvo.__doc__.strip()


@pytest.mark.parametrize(
    "obj, signature",
    [
        (mirvo.SimpleImputer, "(strategy='mean')"),
        (mirvo.ConstantImputer, "(value)"),
        (mirvo.SimpleImputer.fit, "(self, /, data, y=None)"),
        (mirvo.SimpleImputer.transform, "(self, /, data)"),
        (mirvo.ConstantImputer.fit, "(self, /, _data, y=None)"),
        (mirvo.ConstantImputer.transform, "(self, /, data)"),
        (mirvo.ConstantImputer.zero, "()"),
        (mirvo.pool, "(estimates, variances, dfcom=None)"),
        (mirvo.PoolResult.conf_int, "(self, /, level=0.95)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", v),
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


CLASSES = [getattr(mirvo, name) for name in IMPUTERS]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_class_method_and_property_has_a_docstring(cls):
    public = [name for name in dir(cls) if not name.startswith("__") or name in ("__reduce_ex__", "__setstate__")]
    undocumented = [name for name in public if not (getattr(cls, name).__doc__ or "").strip()]
    assert undocumented == []
    assert "Example:" in cls.__doc__ and "Learned (read-only)" in cls.__doc__
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "fit(self, /, data, y=None)" in text.replace("_data", "data") and "n_features_in_" in text
    assert mirvo.NotFittedError.__doc__.strip()


@pytest.mark.parametrize("cls", [mirvo.SimpleImputer, mirvo.ConstantImputer], ids=lambda c: c.__name__)
def test_class_traits(cls):
    instance = cls() if cls is mirvo.SimpleImputer else cls(1.0)
    with pytest.raises(AttributeError):
        instance.extra = 1  # no __dict__
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(instance)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    assert cls.__mro__ == (cls, object)
    assert cls.__module__ == "mirvo"


ARGUMENT_ERRORS = [
    pytest.param(lambda: mirvo.SimpleImputer("mean", 1), r"SimpleImputer\(\) takes at most 1 argument", id="simple-positional"),
    pytest.param(lambda: mirvo.SimpleImputer(1), r"SimpleImputer\(\) argument 'strategy'", id="strategy-not-str"),
    pytest.param(lambda: mirvo.SimpleImputer(k=1), r"SimpleImputer\(\) got an unexpected keyword", id="simple-keyword"),
    pytest.param(lambda: mirvo.ConstantImputer(), r"ConstantImputer\(\) missing required argument 'value'", id="missing-value"),
    pytest.param(lambda: mirvo.ConstantImputer("a"), r"ConstantImputer\(\) argument 'value'", id="value-not-float"),
    pytest.param(lambda: mirvo.ConstantImputer(1.0, 2.0), r"ConstantImputer\(\) takes at most 1 argument", id="surplus"),
    pytest.param(lambda: mirvo.ConstantImputer(1.0, value=2.0), r"given by name \('value'\) and position \(1\)", id="repeated"),
    pytest.param(lambda: mirvo.SimpleImputer().fit(), r"SimpleImputer\.fit\(\) missing required argument 'data'", id="fit-missing"),
    pytest.param(lambda: mirvo.SimpleImputer().fit(X, None, X), r"SimpleImputer\.fit\(\) takes at most 2 arguments", id="fit-surplus"),
    pytest.param(lambda: mirvo.SimpleImputer().fit(X, data=X), r"SimpleImputer\.fit\(\)", id="fit-repeated"),
    pytest.param(lambda: mirvo.SimpleImputer().transform(table=X), r"SimpleImputer\.transform\(\) got an unexpected keyword argument 'table'", id="transform-keyword"),
    pytest.param(lambda: mirvo.ConstantImputer(1).fit(data=X), r"ConstantImputer\.fit\(\) got an unexpected keyword argument 'data'", id="constant-fit-name"),
    pytest.param(lambda: mirvo.ConstantImputer.zero(1), r"zero\(\) takes no arguments", id="zero-arguments"),
    pytest.param(lambda: mirvo.SimpleImputer.fit(mirvo.ConstantImputer(1.0), X), r"SimpleImputer", id="wrong-receiver"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_keyword_arguments_bind():
    imputer = mirvo.SimpleImputer().fit(data=X)
    assert np.array_equal(imputer.transform(data=X), [[1.0, 4.0], [3.0, 4.0]])
    assert mirvo.ConstantImputer(value=2).fit(_data=None).transform(data=X)[0, 1] == 2.0


@pytest.mark.parametrize(
    "make, message",
    [
        (mirvo.SimpleImputer, "Imputer not fitted, please call fit first"),
        (lambda: mirvo.ConstantImputer(0.0), "Imputer not fitted, please call fit first"),
    ],
    ids=["SimpleImputer", "ConstantImputer"],
)
@pytest.mark.parametrize("data", [X, "not a table", None], ids=["array", "str", "none"])
def test_not_fitted_comes_before_data(make, message, data):
    with pytest.raises(TypeError, match=message):
        make().transform(data)


def test_fit_returns_the_object_and_chains():
    imputer = mirvo.SimpleImputer()
    assert imputer.fit(X) is imputer
    constant = mirvo.ConstantImputer(0.0)
    assert constant.fit("anything") is constant
    assert np.array_equal(mirvo.SimpleImputer().fit(X).transform(X), [[1.0, 4.0], [3.0, 4.0]])


def test_failing_fit_keeps_the_previous_state():
    imputer = mirvo.SimpleImputer().fit(np.array([[1.0], [3.0]]))
    with pytest.raises(TypeError, match="Unsupported type: 'NoneType'"):
        imputer.fit(None)
    with pytest.raises(ValueError, match="Complex data not supported"):
        imputer.fit(np.array([[100j]]))
    assert imputer.transform(np.array([[nan]]))[0, 0] == 2.0


@pytest.fixture
def hook_frame():
    yield HookFrame({"a": [1.0, nan], "b": [2.0, 3.0]})
    HookFrame.hook = None


@pytest.mark.parametrize("make", [mirvo.SimpleImputer, lambda: mirvo.ConstantImputer(0.0)], ids=["SimpleImputer", "ConstantImputer"])
def test_fit_inside_transform_conversion_is_an_access_conflict(make, hook_frame):
    imputer = make().fit(X)
    seen = []

    def refit():
        with pytest.raises(RuntimeError) as conflict:
            imputer.fit(X)
        seen.append(conflict.value)

    HookFrame.hook = refit
    out = imputer.transform(hook_frame)  # the inner fit fails; the outer transform completes
    assert len(seen) == 1 and "in use" in str(seen[0])
    assert out.shape == (2, 2)
    HookFrame.hook = None
    assert imputer.fit(X) is imputer  # the access was released


def test_transform_inside_fit_conversion_works(hook_frame):
    imputer = mirvo.SimpleImputer().fit(X)
    inner = []
    HookFrame.hook = lambda: inner.append(imputer.transform(X))
    imputer.fit(hook_frame)
    assert len(inner) == 1 and np.array_equal(inner[0], [[1.0, 4.0], [3.0, 4.0]])
    HookFrame.hook = None
    assert np.array_equal(imputer.transform(np.array([[nan, nan]])), [[1.0, 2.5]])


class NoDtypesFrame(pd.DataFrame):
    @property
    def dtypes(self):
        raise AttributeError("dtypes")


def test_internal_error_is_a_base_exception_and_the_object_survives(capsys):
    imputer = mirvo.SimpleImputer().fit(X)
    with pytest.raises(BaseException) as caught:
        imputer.transform(NoDtypesFrame({"a": [1.0]}))
    error = caught.value
    assert not isinstance(error, Exception)
    assert type(error).__bases__ == (BaseException,)
    assert error.args == ("dtypes attr not found",)
    assert "dtypes attr not found" in capsys.readouterr().err
    assert not hasattr(mirvo, type(error).__name__)
    assert np.array_equal(imputer.fit(X).transform(X), [[1.0, 4.0], [3.0, 4.0]])


def test_no_reference_leak_on_repeated_calls():
    data = np.array([[1.0, nan], [3.0, 4.0]])
    frame = pd.DataFrame(data)
    imputer = mirvo.ConstantImputer(1.0).fit(None)
    before = (sys.getrefcount(data), sys.getrefcount(frame), sys.getrefcount(imputer))
    for _ in range(200):
        imputer.transform(data)
        imputer.transform(frame)
        mirvo.SimpleImputer().fit(data).transform(frame)
        with pytest.raises(ValueError):
            imputer.transform([1.0])
    assert (sys.getrefcount(data), sys.getrefcount(frame), sys.getrefcount(imputer)) == before


def test_pandas_is_imported_only_when_needed():
    script = """
import sys
import numpy as np
import mirvo
x = np.array([[1.0, np.nan], [3.0, 4.0]])
mirvo.SimpleImputer().fit(x).transform(x)
mirvo.ConstantImputer(0.0).fit(None).transform(x.astype('>f8'))
assert 'pandas' not in sys.modules, 'pandas imported for arrays'
mirvo.KnnImputer().fit([[1.0, 2.0]]).transform([[np.nan, 2.0]])
assert 'pandas' not in sys.modules, 'pandas imported for a list'
sys.modules['pandas'] = None  # as if pandas were not installed
print(mirvo.SimpleImputer().fit([[1.0]]).transform([[np.nan]])[0, 0])
"""
    import subprocess

    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1.0"
