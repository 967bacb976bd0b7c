"""A pandas workflow: a labelled DataFrame in, a DataFrame with the same index and columns out.

Fits the imputers on a training part of the wine table and fills a held-out part; the result
carries the held-out part's own index and column index, so it can be assigned back in place.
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
        assert isinstance(filled, pd.DataFrame)
        assert filled.index is test.index and filled.columns is test.columns  # the caller's own objects
        present = test.notna()
        assert filled[present].equals(test[present])  # present entries come back unchanged
        print(f"{type(imputer).__name__:<12} -> DataFrame {filled.shape}, labels kept, "
              f"NaN left: {int(filled.isna().sum().sum())}, {row} {column}: {filled.loc[row, column]:.2f} "
              f"(truth {frame.loc[row, column]:.2f})")

    # The usual idiom writes the filled values back into the caller's frame, row by row.
    filled_test = test.copy()
    filled_test[list(test.columns)] = mirvo.KnnImputer(k=5).fit(train).transform(test)
    print(f"assigned back in place -> NaN left: {int(filled_test.isna().sum().sum())}")

    # SimpleImputer answers a frame with a frame too, and an array with a NumPy array.
    filled = mirvo.SimpleImputer(strategy="median").fit(train).transform(test)
    array = mirvo.SimpleImputer().fit(train.to_numpy()).transform(test.to_numpy())
    print(f"SimpleImputer(strategy='median') answers a {type(filled).__name__} with {len(filled.columns)} labelled "
          f"columns, and an array with an {type(array).__name__} {array.shape}")

    # Columns are checked: a frame whose labels differ from those fit saw, or come in another order, is refused.
    try:
        mirvo.KnnImputer().fit(train).transform(test[test.columns[::-1]])
    except ValueError as error:
        print(f"reordered columns refused: {str(error).splitlines()[-1]}")

    # Integer and boolean columns are read as floats; labels of any type come back as they were.
    mixed = pd.DataFrame({0: [1, 2, 3], "flag": [True, False, True], "x": [0.5, np.nan, 1.5]})
    out = mirvo.KnnImputer(k=2).fit(mixed).transform(mixed)
    print(f"mixed dtypes -> labels {list(out.columns)}, dtypes {sorted({str(t) for t in out.dtypes})}, "
          f"x filled with {out.loc[1, 'x']:.2f}")

    # SimpleImputer fills category, bool and text columns with their most frequent level, each in its own dtype.
    table = pd.DataFrame({"colour": pd.Categorical(["red", None, "blue", "red"]), "size": ["s", "m", None, "m"],
                          "x": [0.5, np.nan, 1.5, 2.0]})
    out = mirvo.SimpleImputer().fit(table).transform(table)
    print(f"categorical columns -> {out['colour'].tolist()} {out['colour'].dtype}, {out['size'].tolist()}")

    # The other imputers refuse them, naming the column: convert (pd.to_numeric), encode or drop them first.
    try:
        mirvo.KnnImputer().fit(pd.DataFrame({"name": ["a", "b"], "x": [1.0, np.nan]}))
    except TypeError as error:
        print(f"string column refused: TypeError: {error}")


if __name__ == "__main__":
    main()
