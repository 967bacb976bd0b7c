"""A pandas workflow: a labelled DataFrame in, a DataFrame with the same column labels out.

Fits the imputers on a training part of the wine table and fills a held-out part, keeping the
column labels; the row index is put back by the caller (mirvo returns pandas' default index).
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from sklearn.datasets import load_wine

import mirvo


def main() -> None:
    frame = load_wine(as_frame=True).frame.drop(columns="target")  # 178 rows, 13 labelled float columns
    frame.index = [f"wine-{i}" for i in range(len(frame))]  # an index of our own, to show how to keep it
    rng = np.random.default_rng(0)
    holes = frame.mask(rng.random(frame.shape) < 0.15)  # 15% of the entries become NaN
    train, test = holes.iloc[:120], holes.iloc[120:]
    print(f"train {train.shape}, test {test.shape}, missing in test: {int(test.isna().sum().sum())}")

    column = test.columns[test.isna().any(axis=0)][0]  # the first column with a hole
    row = test.index[test[column].isna()][0]  # the first row missing that column
    warnings.filterwarnings("ignore", message="MissForest is currently experimental")
    for imputer in (mirvo.KnnImputer(k=5), mirvo.Mice(), mirvo.MissForest(seed=0)):
        filled = imputer.fit(train).transform(test)
        assert isinstance(filled, pd.DataFrame) and list(filled.columns) == list(test.columns)
        filled.index = test.index  # mirvo answers with pandas' default index: put the caller's back
        present = test.notna()
        assert filled[present].equals(test[present])  # present entries come back unchanged
        print(f"{type(imputer).__name__:<12} -> DataFrame {filled.shape}, labels kept, "
              f"NaN left: {int(filled.isna().sum().sum())}, {row} {column}: {filled.loc[row, column]:.2f} "
              f"(truth {frame.loc[row, column]:.2f})")

    # SimpleImputer always answers with a NumPy array: wrap it to get the labels back.
    array = mirvo.SimpleImputer().fit(train).transform(test)
    filled = pd.DataFrame(array, columns=test.columns, index=test.index)
    print(f"SimpleImputer -> {type(array).__name__} {array.shape}, wrapped as DataFrame with "
          f"{len(filled.columns)} labelled columns")

    # Integer and boolean columns are read as floats; labels of any type come back as strings.
    mixed = pd.DataFrame({0: [1, 2, 3], "flag": [True, False, True], "x": [0.5, np.nan, 1.5]})
    out = mirvo.KnnImputer(k=2).fit(mixed).transform(mixed)
    print(f"mixed dtypes -> labels {list(out.columns)}, dtypes {sorted({str(t) for t in out.dtypes})}, "
          f"x filled with {out.loc[1, 'x']:.2f}")

    # String columns are refused: encode or drop them first.
    try:
        mirvo.KnnImputer().fit(pd.DataFrame({"name": ["a", "b"], "x": [1.0, np.nan]}))
    except TypeError as error:
        print(f"string column refused: TypeError: {error}")


if __name__ == "__main__":
    main()
