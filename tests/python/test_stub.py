"""The installed type stub is found by a type checker and describes the classes."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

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
    """
)


@pytest.mark.skipif(os.environ.get("MIRVO_SANITIZER_RUN") == "1", reason="the stub does not depend on the build")
def test_mypy_reads_the_stub(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "use_mirvo.py"
    script.write_text(SNIPPET)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    out = result.stdout
    assert 'Revealed type is "mirvo.SimpleImputer"' in out, out
    assert "numpy.ndarray[" in out and "numpy.float64" in out, out
    assert 'Revealed type is "pandas.core.frame.DataFrame"' in out, out
    assert 'Argument 1 to "ConstantImputer" has incompatible type "str"' in out, out
    assert 'Revealed type is "mirvo.KnnImputer"' in out, out
    assert out.count('Revealed type is "pandas.core.frame.DataFrame"') == 2, out
    assert re.search(r'Revealed type is "(builtins\.)?dict\[(builtins\.)?str, Any\]"', out), out
