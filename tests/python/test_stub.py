"""The installed type stub is found by a type checker and describes the classes."""

import ast
import os
import pathlib
import re
import textwrap

import pytest
from conftest import mypy_output

SNIPPET = textwrap.dedent(
    """
    import numpy as np
    import pandas as pd
    import mirvo

    array = np.zeros((2, 2))
    simple = mirvo.SimpleImputer().fit(array)
    reveal_type(simple)
    reveal_type(simple.transform(pd.DataFrame(array)))
    reveal_type(mirvo.ConstantImputer.zero().fit(None).transform(pd.DataFrame(array)))
    mirvo.ConstantImputer("a")
    reveal_type(mirvo.KnnImputer().set_params(k=3))
    reveal_type(mirvo.Mice().fit_transform(pd.DataFrame(array)))
    reveal_type(mirvo.MissForest().get_params())
    reveal_type(mirvo.KnnImputer().fit([[1.0, 2.0]], None).transform([[1.0, 2.0]]))
    reveal_type(mirvo.KnnImputer().set_output(transform="pandas").get_feature_names_out())
    reveal_type(mirvo.Mice().n_features_in_)
    reveal_type(mirvo.Mice(sample_posterior=True, n_imputations=2, seed=1).fit(array).transform_all(pd.DataFrame(array)))
    mirvo.Mice(sample_posterior="yes")
    reveal_type(mirvo.__version__)
    mirvo.SimpleImputer().set_output(transform="polars")
    mirvo.SimpleImputer(strategy="mode")
    reveal_type(mirvo.pool([1.0, 2.0], [0.5, 0.5]).df)
    reveal_type(mirvo.pool([[1.0], [2.0]], [[0.5], [0.5]], dfcom=10).conf_int(0.9))
    mirvo.pool([1.0, 2.0], [0.5, 0.5], dfcom="10")
    try:
        pass
    except mirvo.NotFittedError as error:
        reveal_type(error)
    """
)


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the stub does not depend on the build")
def test_mypy_reads_the_stub(tmp_path):
    out = mypy_output(tmp_path, SNIPPET)
    assert 'Revealed type is "mirvo.SimpleImputer"' in out, out
    assert "numpy.ndarray[" in out and "numpy.float64" in out, out
    assert 'Revealed type is "pandas.core.frame.DataFrame"' in out, out
    assert 'Argument 1 to "ConstantImputer" has incompatible type "str"' in out, out
    assert 'Revealed type is "mirvo.KnnImputer"' in out, out
    assert out.count('Revealed type is "pandas.core.frame.DataFrame"') == 3, out
    assert re.search(r'Revealed type is "(builtins\.)?dict\[(builtins\.)?str, Any\]"', out), out
    assert out.count("numpy.float64") >= 2 and "numpy.object_" in out, out
    assert re.search(r'Revealed type is "(builtins\.)?int"', out) and re.search(r'Revealed type is "(builtins\.)?str"', out), out
    assert 'Argument "transform" to "set_output" of "_Imputer" has incompatible type' in out, out
    assert 'Argument "strategy" to "SimpleImputer" has incompatible type' in out, out
    assert 'Revealed type is "mirvo.NotFittedError"' in out, out
    assert re.search(r'Revealed type is "(builtins\.)?list\[pandas\.core\.frame\.DataFrame\]"', out), out
    assert 'Argument "sample_posterior" to "Mice" has incompatible type "str"' in out, out
    # pool: a flat list gives floats, a list of rows arrays, and dfcom must be a number.
    assert re.search(r'Revealed type is "(builtins\.)?float"', out), out
    assert re.search(r'Revealed type is "(builtins\.)?tuple\[numpy\.ndarray\[.*float64.*, numpy\.ndarray\[', out), out
    assert 'No overload variant of "pool" matches argument types "list[float]", "list[float]", "str"' in out, out


def test_stub_carries_a_docstring_for_every_class_method_and_property():
    tree = ast.parse((pathlib.Path(__file__).resolve().parents[2] / "stubs" / "mirvo-stubs" / "__init__.pyi").read_text())
    assert ast.get_docstring(tree)
    undocumented = []
    for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
        if not ast.get_docstring(cls) and not cls.name.startswith("_"):
            undocumented.append(cls.name)
        for function in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
            decorators = {ast.unparse(d) for d in function.decorator_list}
            # The first of a set of overloads, a property's getter and anything but __init__ carry one.
            if function.name == "__init__" or "k.setter" in decorators:
                continue
            siblings = [f for f in cls.body if isinstance(f, ast.FunctionDef) and f.name == function.name]
            if "overload" in decorators and function is not siblings[0]:
                continue
            if not ast.get_docstring(function):
                undocumented.append(f"{cls.name}.{function.name}")
    assert undocumented == []
