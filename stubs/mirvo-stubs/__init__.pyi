"""Fills the missing values (NaN) of numeric tables: mean, constant, nearest-neighbour, chained-equation
and random-forest imputers, and pools the analyses of multiply imputed data by Rubin's rules.

A table is a 2-D NumPy array, a pandas DataFrame, or anything NumPy reads as a 2-D array of real
numbers (lists of lists, polars and arrow tables, ...). A DataFrame comes back as a DataFrame with its
own index and column index. SimpleImputer also fills a DataFrame's categorical columns (category,
bool, boolean, text; at most 1000 levels each) with their most frequent level and gives each back in
fit's dtype. KnnImputer, Mice and ConstantImputer read bool columns as 0 and 1 and refuse category and
text columns; MissForest refuses categorical columns, bool ones included, for now.
"""

from collections.abc import Sequence
from typing import Any, Generic, Literal, SupportsIndex, TypeVar, overload

import numpy as np
import numpy.typing as npt
from pandas import DataFrame

_Self = TypeVar("_Self")
# What a PoolResult answers with: float after 1-D input, a float64 array after 2-D input.
_Value = TypeVar("_Value", float, npt.NDArray[np.float64])
_Array = npt.NDArray[np.float64]
# Whatever NumPy reads as a 2-D table of real numbers, and pandas DataFrames.
_Input = npt.ArrayLike | DataFrame

__version__: str

class NotFittedError(TypeError, ValueError, AttributeError):
    """Raised when an imputer is used before its first fit (transform, get_feature_names_out).

    It derives from TypeError, ValueError and AttributeError, so code that catches what
    scikit-learn raises in that case catches it too.
    """

# The methods every class has; this base exists in the stub only (the classes derive from object).
class _Imputer:
    # fit and transform release the interpreter lock for their numerical work and stop with
    # KeyboardInterrupt on Ctrl-C, leaving the object as it was. Where a class takes `verbose`:
    # 0 silent, 1 a progress bar on standard error for calls of more than about a second,
    # 2 also one line per step.
    @property
    def n_features_in_(self) -> int:
        """The column count of the table the last fit saw (read-only; saved with the imputer)."""
    @property
    def feature_names_in_(self) -> npt.NDArray[np.object_]:
        """The column labels, as str, of the DataFrame the last fit saw (absent after an array fit)."""
    def get_feature_names_out(self, input_features: Sequence[str] | None = None) -> npt.NDArray[np.object_]:
        """The column names of transform's result: the labels fit saw, or x0, x1, ... after an array fit."""
    def set_output(self: _Self, *, transform: Literal["default", "pandas"] | None = None) -> _Self:
        """What transform answers with: "pandas" for a DataFrame named by get_feature_names_out() with
        the input's index, "default" for the class's own kind, None for no change."""
    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The constructor's arguments as given, defaults filled in (scikit-learn's protocol)."""
    def set_params(self: _Self, **params: Any) -> _Self:
        """Sets constructor parameters by name, checked as the constructor checks them; an unknown
        name is a ValueError. Returns the imputer."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[type[Any], tuple[Any, ...], bytes | str]:
        """Pickling: (the class, its arguments, the saved state)."""
    def __reduce__(self) -> tuple[type[Any], tuple[Any, ...], bytes]:
        """Pickling with the highest protocol's state."""
    def __setstate__(self, state: bytes | bytearray | memoryview | str, /) -> None:
        """Restores a saved state after checking all of it (ValueError otherwise, changing nothing)."""
    def __sklearn_tags__(self) -> Any:
        """scikit-learn's tags: a transformer that needs no target and takes NaN in its input."""
    def __sklearn_is_fitted__(self) -> bool:
        """True once fit has succeeded."""

class _FrameImputer(_Imputer):
    @overload
    def transform(self, data: DataFrame) -> DataFrame:
        """Returns a new table; a DataFrame keeps its index and column index."""
    @overload
    def transform(self, data: npt.ArrayLike) -> _Array: ...
    @overload
    def fit_transform(self, data: DataFrame, y: object = None) -> DataFrame:
        """fit(data) then transform(data); y is ignored."""
    @overload
    def fit_transform(self, data: npt.ArrayLike, y: object = None) -> _Array: ...

class KnnImputer(_FrameImputer):
    """Fills a row's missing entries from its k nearest rows of the fitted table.

    k: donors averaged per missing entry (0 takes one); also a read/write property.
    metric: "nan_euclid" (squared Euclidean over shared coordinates, scaled) or "expected_distance".
    weights: "uniform" (plain mean) or "distance" (weights 1 / distance).

    Learned (read-only): the donor table, n_features_in_, feature_names_in_ after a DataFrame fit.

    Example:
        >>> mirvo.KnnImputer(k=1).fit(X).transform(X)
    """
    def __init__(
        self,
        k: int = 5,
        metric: Literal["nan_euclid", "expected_distance"] = "nan_euclid",
        weights: Literal["uniform", "distance"] = "uniform",
        verbose: int = 0,
    ) -> None: ...
    @property
    def k(self) -> int:
        """Donors averaged per missing entry; a new k takes effect at the next transform."""
    @k.setter
    def k(self, value: int) -> None: ...
    def fit(self: _Self, data: _Input, y: object = None) -> _Self:
        """Keeps a copy of data as the donor table (refused without rows or columns)."""

class Mice(_FrameImputer):
    """Chained equations: every column regressed on all the others, round after round, from the means.

    max_iter: rounds in fit, all replayed by transform. backend: "pmm" (predictive mean matching),
    "linear", "ridge" or "bayes" (Bayesian ridge), in any case. alpha: the ridge penalty. pmm_backend:
    "linear", "ridge" or "bayes" inside "pmm". sample_posterior: True makes imputed values draws from the posterior predictive
    distribution (multiple imputation). n_imputations: the chains fit keeps, one table each
    (transform_all); more than 1 needs sample_posterior. seed: chain i draws from a generator keyed by
    (seed, i); None is the fixed seed 0 with sample_posterior, else the fixed generator of "pmm".

    Learned (read-only): means and every round's regressions (or every chain's draws), n_features_in_,
    feature_names_in_ after a DataFrame fit.

    Example:
        >>> mirvo.Mice(max_iter=1, backend="linear").fit(X).transform(X)
        >>> mirvo.Mice(sample_posterior=True, n_imputations=5, seed=1).fit(X).transform_all(X)
    """
    def __init__(
        self,
        max_iter: int = 10,
        backend: str = "pmm",
        alpha: float = 1.0,
        pmm_backend: str = "linear",
        verbose: int = 0,
        sample_posterior: bool = False,
        n_imputations: int = 1,
        seed: int | None = None,
    ) -> None: ...
    def fit(self: _Self, data: _Input, y: object = None) -> _Self:
        """Learns the means and the regressions of max_iter rounds (every column needs an observed value)."""
    @overload
    def transform_all(self, data: DataFrame) -> list[DataFrame]:
        """Every imputation of data: n_imputations tables of transform's kind, chain by chain."""
    @overload
    def transform_all(self, data: npt.ArrayLike) -> list[_Array]: ...

class SimpleImputer(_FrameImputer):
    """Fills each missing entry with one value per column: its mean, median or most frequent value.

    strategy: "mean" (default), "median" or "most_frequent" (ties to the smallest value), for numeric
    columns; a new one takes effect at the next fit. A DataFrame's category, bool, boolean and text
    columns are categorical: each is filled with its most frequent level in fit (ties to the first level
    in the column's order) and comes back in fit's dtype, levels matched by value. At most 1000 levels
    per column; a level fit did not see, or a column of another kind than fit's, is refused at transform.

    Learned (read-only): the fill values, n_features_in_, feature_names_in_ after a DataFrame fit.
    Answers an array with a NumPy array and a DataFrame with a DataFrame.

    Example:
        >>> mirvo.SimpleImputer(strategy="median").fit(X).transform(X)
    """
    def __init__(self, strategy: Literal["mean", "median", "most_frequent"] = "mean") -> None: ...
    def fit(self: _Self, data: _Input, y: object = None) -> _Self:
        """Learns one fill value per column (NaN for a column without a present entry)."""

class ConstantImputer(_FrameImputer):
    """Fills each missing entry with one fixed value (required; any real number, NaN included).

    Learned (read-only): n_features_in_ and feature_names_in_ when fit is given an array or a DataFrame.

    Example:
        >>> mirvo.ConstantImputer(-1).fit(None).transform(X)
    """
    def __init__(self, value: float) -> None: ...
    @staticmethod
    def zero() -> ConstantImputer:
        """A new, unfitted ConstantImputer(0.0)."""
    def fit(self: _Self, _data: object, y: object = None) -> _Self:
        """Marks the imputer as fitted; any object is accepted and no value is read."""

class MissForest(_FrameImputer):
    """One random forest of regression trees per column, answering from the mean-filled other columns.

    n_trees: trees per column. max_depth: depth limit. min_samples_leaf: least draws per leaf.
    seed: None (from the operating system) or an integer for identical results on every run.
    A DataFrame's category, bool, boolean and text columns are refused (TypeError) for now.

    Learned (read-only): means and forests, n_features_in_, feature_names_in_ after a DataFrame fit.

    Example:
        >>> mirvo.MissForest(seed=0).fit(X).transform(X)
    """
    def __init__(
        self,
        n_trees: int = 15,
        max_depth: int = 15,
        min_samples_leaf: int = 5,
        seed: int | None = None,
        verbose: int = 0,
    ) -> None: ...
    def fit(self: _Self, data: _Input, y: object = None) -> _Self:
        """Learns the means and grows one forest per column; warns UserWarning (experimental) first."""

class PoolResult(Generic[_Value]):
    """The pooled inference of pool(), one value per estimated quantity (read-only).

    Floats after 1-D input, float64 arrays of length k after 2-D input. Made by pool() only.
    """
    @property
    def estimate(self) -> _Value:
        """q̄, the mean of the estimates."""
    @property
    def within(self) -> _Value:
        """ū, the mean of the variances."""
    @property
    def between(self) -> _Value:
        """b, the sample variance of the estimates (divisor m - 1)."""
    @property
    def total(self) -> _Value:
        """t = ū + (1 + 1/m) b."""
    @property
    def std_error(self) -> _Value:
        """√t."""
    @property
    def riv(self) -> _Value:
        """(1 + 1/m) b / ū, the relative increase in variance (inf when ū = 0 < b, 0 when ū = b = 0)."""
    @property
    def df(self) -> _Value:
        """Barnard and Rubin's degrees of freedom; inf for identical estimates without dfcom."""
    @property
    def fmi(self) -> _Value:
        """(riv + 2 / (df + 3)) / (riv + 1), the fraction of missing information (1 when riv is inf)."""
    @property
    def m(self) -> int:
        """The number of imputations pooled."""
    def conf_int(self, level: float = 0.95) -> tuple[_Value, _Value]:
        """(lower, upper) = estimate ∓ q · std_error, q Student's t quantile at df of (1 + level)/2;
        level in (0, 1)."""

# Flat sequences of numbers give floats, sequences of rows give arrays; for an ndarray its dimension decides.
@overload
def pool(estimates: Sequence[float], variances: Sequence[float], dfcom: float | None = None) -> PoolResult[float]:
    """Pools the results of m >= 2 imputed data sets by Rubin's rules (the module's pool.__doc__ has the formulas).

    estimates and variances: shape (m,) for one quantity (float results) or (m, k) for k quantities
    (float64 array results), one row per imputation. dfcom: the complete-data degrees of freedom,
    None for infinitely many. ValueError for m < 2, shapes that differ, non-finite estimates,
    negative or non-finite variances, and a dfcom that is not positive.
    """
@overload
def pool(
    estimates: Sequence[Sequence[float]], variances: Sequence[Sequence[float]], dfcom: float | None = None
) -> PoolResult[_Array]: ...
@overload
def pool(estimates: npt.ArrayLike, variances: npt.ArrayLike, dfcom: float | None = None) -> PoolResult[Any]: ...
