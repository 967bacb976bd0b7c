"""mirvo.pool: Rubin's rules, their limits, the confidence intervals and the refusals."""

import math

import numpy as np
import pytest

import mirvo

inf = math.inf
nan = math.nan
FIELDS = ["estimate", "within", "between", "total", "std_error", "riv", "df", "fmi"]


def rubin(estimates, variances, dfcom=None):
    """The rules written out with NumPy for cases away from the limits: the reference results are checked against."""
    q = np.asarray(estimates, dtype=float)
    u = np.asarray(variances, dtype=float)
    m = q.shape[0]
    qbar, ubar, b = q.mean(axis=0), u.mean(axis=0), q.var(axis=0, ddof=1)
    t = ubar + (1 + 1 / m) * b
    riv = (1 + 1 / m) * b / ubar
    lam = (1 + 1 / m) * b / t
    nu_old = (m - 1) / lam**2
    if dfcom is None:
        df = nu_old
    else:
        nu_obs = (dfcom + 1) / (dfcom + 3) * dfcom * (1 - lam)
        df = nu_old * nu_obs / (nu_old + nu_obs)
    fmi = (riv + 2 / (df + 3)) / (riv + 1)
    return dict(estimate=qbar, within=ubar, between=b, total=t, std_error=np.sqrt(t), riv=riv, df=df, fmi=fmi)


# Q = (1, 2, 3), U = 1/2 each: q̄ = 2, ū = 1/2, b = 1, t = 1/2 + 4/3, riv = (4/3) / (1/2), λ = (4/3) / t = 8/11,
# ν_old = 2 / λ² = 121/32; with dfcom = 10, ν_obs = (11/13) · 10 · (3/11) = 30/13 and df = 3630/2533.
HAND = dict(estimate=2.0, within=0.5, between=1.0, total=11 / 6, std_error=math.sqrt(11 / 6), riv=8 / 3)


@pytest.mark.parametrize("dfcom, df", [(None, 121 / 32), (inf, 121 / 32), (10, 3630 / 2533), (10.0, 3630 / 2533)])
def test_hand_computed_case_gives_floats(dfcom, df):
    result = mirvo.pool([1, 2, 3], [0.5, 0.5, 0.5], dfcom=dfcom)
    expected = dict(HAND, df=df, fmi=(8 / 3 + 2 / (df + 3)) / (8 / 3 + 1))
    for name in FIELDS:
        value = getattr(result, name)
        assert type(value) is float, name
        assert value == pytest.approx(expected[name], rel=1e-14, abs=0), name
    assert result.m == 3


@pytest.mark.parametrize("dfcom", [None, 4.0, 250.0])
def test_table_matches_the_formulas_and_its_columns_pooled_alone(dfcom):
    rng = np.random.default_rng(7)
    estimates = rng.normal(size=(5, 3)) * [1.0, 10.0, 1e-3]
    variances = rng.uniform(0.1, 2.0, size=(5, 3)) * [1.0, 100.0, 1e-6]
    result = mirvo.pool(estimates, variances, dfcom)
    reference = rubin(estimates, variances, dfcom)
    for name in FIELDS:
        value = getattr(result, name)
        assert isinstance(value, np.ndarray) and value.dtype == np.float64 and value.shape == (3,), name
        np.testing.assert_allclose(value, reference[name], rtol=1e-12, err_msg=name)
    lower, upper = result.conf_int(0.9)
    for j in range(3):
        alone = mirvo.pool(estimates[:, j], variances[:, j], dfcom)
        assert [getattr(alone, name) for name in FIELDS] == [getattr(result, name)[j] for name in FIELDS]
        assert alone.conf_int(0.9) == (lower[j], upper[j])


# The same table as nested lists of ints, as int and float32 arrays, Fortran-ordered, as a strided view and as a
# tuple: everything NumPy reads as float64 pools alike.
ESTIMATES = [[1, 4], [2, 6], [4, 5]]
VARIANCES = [[1, 2], [2, 2], [3, 4]]
INPUTS = [
    pytest.param(np.array(ESTIMATES), np.array(VARIANCES), id="int-arrays"),
    pytest.param(np.array(ESTIMATES, dtype=np.float32), VARIANCES, id="float32"),
    pytest.param(np.asfortranarray(ESTIMATES, dtype=float), VARIANCES, id="fortran"),
    pytest.param(np.array([[1, 0, 4], [2, 0, 6], [4, 0, 5]], dtype=float)[:, ::2], VARIANCES, id="strided"),
    pytest.param(tuple(map(tuple, ESTIMATES)), tuple(map(tuple, VARIANCES)), id="tuples"),
]


@pytest.mark.parametrize("estimates, variances", INPUTS)
def test_input_kinds(estimates, variances):
    expected = mirvo.pool(ESTIMATES, VARIANCES, 20)
    result = mirvo.pool(estimates, variances, dfcom=20)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(result, name), getattr(expected, name), err_msg=name)


def test_conf_int_against_the_closed_form_at_two_df():
    # U = 0 makes λ = 1 and df = m - 1 = 2, whose t quantile is (2p - 1) / √(2p(1 - p)); t = (4/3) b = 4/3.
    result = mirvo.pool([1.0, 2.0, 3.0], [0.0, 0.0, 0.0])
    assert result.df == 2.0
    for level in (0.95, 0.5):
        p = (1 + level) / 2
        half = (2 * p - 1) / math.sqrt(2 * p * (1 - p)) * math.sqrt(4 / 3)
        lower, upper = result.conf_int(level)
        assert lower == pytest.approx(2 - half, rel=1e-13) and upper == pytest.approx(2 + half, rel=1e-13)
    assert result.conf_int() == result.conf_int(level=0.95)


@pytest.mark.parametrize("level", [0.95, 0.8])
@pytest.mark.parametrize("dfcom", [None, 12.0])
def test_conf_int_against_scipy(level, dfcom):
    stats = pytest.importorskip("scipy.stats")
    estimates = np.array([[0.9, 3.0], [1.4, 2.2], [1.1, 2.9], [0.7, 2.5]])
    variances = np.array([[0.04, 0.3], [0.05, 0.2], [0.03, 0.25], [0.06, 0.35]])
    result = mirvo.pool(estimates, variances, dfcom)
    reference = rubin(estimates, variances, dfcom)
    half = stats.t.ppf((1 + level) / 2, reference["df"]) * reference["std_error"]
    lower, upper = result.conf_int(level)
    np.testing.assert_allclose(lower, reference["estimate"] - half, rtol=1e-12)
    np.testing.assert_allclose(upper, reference["estimate"] + half, rtol=1e-12)
    one_lower, one_upper = mirvo.pool(estimates[:, 1], variances[:, 1], dfcom).conf_int(level)
    assert (one_lower, one_upper) == (lower[1], upper[1])


# estimates, variances, dfcom, the expected values of some fields, the expected 95 % interval.
NORMAL_HALF = 1.959963984540054 * math.sqrt(2)  # the normal 97.5 % quantile times √t, t = ū = 2
LIMITS = [
    # b = 0: λ = 0 and ν_old = ∞, so df = ν_obs = (6/8) · 5, or ∞ (the normal quantile) without dfcom.
    pytest.param(
        [2, 2], [1, 3], None, dict(between=0.0, riv=0.0, df=inf, fmi=0.0), (2 - NORMAL_HALF, 2 + NORMAL_HALF),
        id="identical-estimates",
    ),
    pytest.param([2, 2], [1, 3], 5, dict(riv=0.0, df=3.75, fmi=2 / 6.75), None, id="identical-estimates-dfcom"),
    # ū = 0 < b: riv = ∞, λ = 1, fmi = 1; df = m - 1 without dfcom, 0 (an infinite interval) with it.
    pytest.param([1, 3], [0, 0], None, dict(within=0.0, riv=inf, df=1.0, fmi=1.0), None, id="zero-variances"),
    pytest.param([1, 3], [0, 0], 5, dict(riv=inf, df=0.0, fmi=1.0), (-inf, inf), id="zero-variances-dfcom"),
    # ū = b = 0: riv = 0, λ = 0, t = 0; the interval is the point, even where a tiny df makes the quantile ∞.
    pytest.param([4, 4, 4], [0, 0, 0], None, dict(total=0.0, riv=0.0, df=inf, fmi=0.0), (4.0, 4.0), id="all-zero"),
    pytest.param([4, 4, 4], [0, 0, 0], 1e-300, dict(riv=0.0, fmi=2 / 3), (4.0, 4.0), id="all-zero-tiny-dfcom"),
    # A between-variance beyond the largest float: t = ∞, riv = ∞, λ = 1, so df = m - 1.
    pytest.param(
        [1.7e308, -1.7e308], [1, 1], None, dict(estimate=0.0, between=inf, std_error=inf, riv=inf, df=1.0, fmi=1.0),
        (-inf, inf), id="overflowing-between",
    ),
]


@pytest.mark.parametrize("estimates, variances, dfcom, expected, interval", LIMITS)
def test_limits_are_never_nan(estimates, variances, dfcom, expected, interval):
    result = mirvo.pool(estimates, variances, dfcom)
    values = {name: getattr(result, name) for name in FIELDS}
    assert not any(math.isnan(v) for v in values.values()), values
    for name, value in expected.items():
        assert values[name] == pytest.approx(value, rel=1e-15), name
    for level in (0.95, 1 - 2**-53, 1e-300):
        assert not any(map(math.isnan, result.conf_int(level))), level
    if interval is not None:
        assert result.conf_int(0.95) == pytest.approx(interval, rel=1e-14)


def test_level_near_one_keeps_a_finite_quantile():
    # df = 1 (Cauchy): at level 1 - 2⁻⁵³ the quantile is cot(π 2⁻⁵⁴) ≈ 2⁵⁴/π, which (1 + level)/2, rounded to 1,
    # would lose to ∞.
    lower, upper = mirvo.pool([1.0, 3.0], [0.0, 0.0]).conf_int(1 - 2**-53)
    assert upper - 2 == pytest.approx(2**54 / math.pi * math.sqrt(3), rel=1e-9)
    assert lower == 4 - upper


def test_two_dimensional_limits_stay_per_column():
    # Column 0 has b = 0 and column 1 ū = 0 < b; each takes its own limit and interval.
    result = mirvo.pool([[2.0, 1.0], [2.0, 3.0]], [[1.0, 0.0], [3.0, 0.0]], dfcom=5)
    np.testing.assert_array_equal(result.df, [3.75, 0.0])
    np.testing.assert_array_equal(result.riv, [0.0, inf])
    lower, upper = result.conf_int()
    assert np.isfinite(lower[0]) and np.isfinite(upper[0]) and (lower[1], upper[1]) == (-inf, inf)


REFUSALS = [
    pytest.param(([1.0], [1.0]), ValueError, r"estimates holds the results of 1 imputation; pooling needs at least 2", id="one-estimate"),
    pytest.param(([[1.0, 2.0]], [[1.0, 1.0]]), ValueError, r"results of 1 imputation", id="one-row"),
    pytest.param(([], []), ValueError, r"results of 0 imputations", id="empty"),
    pytest.param(([1.0, 2.0], [1.0, 1.0, 1.0]), ValueError, r"variances has shape \(3,\) and estimates \(2,\)", id="lengths"),
    pytest.param(([1.0, 2.0], [[1.0], [1.0]]), ValueError, r"variances has shape \(2, 1\) and estimates \(2,\)", id="dimensions"),
    pytest.param((np.ones((2, 2, 2)), np.ones((2, 2, 2))), ValueError, r"estimates must be 1-D \(m,\) or 2-D \(m, k\), not 3-D of shape \(2, 2, 2\)", id="three-d"),
    pytest.param((3.0, 1.0), ValueError, r"estimates must be 1-D .* not 0-D", id="scalar"),
    pytest.param(([1.0, 2.0], np.ones((2, 1, 1))), ValueError, r"variances must be 1-D", id="variances-three-d"),
    pytest.param(([1.0, nan], [1.0, 1.0]), ValueError, r"estimates\[1\] is nan; every estimate must be finite", id="nan-estimate"),
    pytest.param(([[1.0, 2.0], [3.0, -inf]], [[1, 1], [1, 1]]), ValueError, r"estimates\[1, 1\] is -inf", id="inf-estimate"),
    pytest.param(([1.0, 2.0], [-0.5, 1.0]), ValueError, r"variances\[0\] is -0.5; every variance must be finite and non-negative", id="negative-variance"),
    pytest.param(([1.0, 2.0], [1.0, inf]), ValueError, r"variances\[1\] is inf", id="inf-variance"),
    pytest.param(([1.0, 2.0], [nan, 1.0]), ValueError, r"variances\[0\] is nan", id="nan-variance"),
    pytest.param(([1.0, 2.0], [1.0, 1.0], 0), ValueError, r"dfcom must be a positive number or None, not 0", id="zero-dfcom"),
    pytest.param(([1.0, 2.0], [1.0, 1.0], -3.0), ValueError, r"dfcom must be a positive number or None, not -3", id="negative-dfcom"),
    pytest.param(([1.0, 2.0], [1.0, 1.0], nan), ValueError, r"dfcom must be a positive number or None, not nan", id="nan-dfcom"),
    pytest.param(([1.0, 2.0], [1.0, 1.0], "10"), TypeError, r"pool\(\) argument 'dfcom' must be a real number, not str", id="text-dfcom"),
    pytest.param(([1j, 2.0], [1.0, 1.0]), TypeError, r"pool\(\) argument 'estimates' must hold real numbers, not complex", id="complex"),
    pytest.param((["1", "2"], [1.0, 1.0]), TypeError, r"argument 'estimates' must hold real numbers, not text", id="text"),
    pytest.param(([1.0, 2.0], [[1.0], [1.0, 2.0]]), ValueError, r"pool\(\) argument 'variances': .*inhomogeneous", id="ragged"),
    pytest.param(([1.0, 2.0],), TypeError, r"pool\(\) missing required argument 'variances'", id="missing-variances"),
]


@pytest.mark.parametrize("args, error, message", REFUSALS)
def test_refusals(args, error, message):
    with pytest.raises(error, match=message):
        mirvo.pool(*args)


@pytest.mark.parametrize("level", [0.0, 1.0, -0.1, 1.5, nan, inf])
def test_conf_int_refuses_a_level_outside_zero_one(level):
    result = mirvo.pool([1.0, 2.0], [1.0, 1.0])
    with pytest.raises(ValueError, match=r"level must lie in \(0, 1\), not"):
        result.conf_int(level)


def test_result_type():
    result = mirvo.pool(estimates=[1, 2, 3], variances=[0.5, 0.5, 0.5], dfcom=None)
    assert type(result) is mirvo.PoolResult and mirvo.PoolResult.__module__ == "mirvo"
    assert repr(result) == f"PoolResult(estimate=2.0, std_error={math.sqrt(11 / 6)!r}, df=3.78125)"
    assert repr(mirvo.pool([[1.0], [3.0]], [[1.0], [1.0]])).startswith("PoolResult(estimate=array([2.]), ")
    for name in FIELDS + ["m"]:
        with pytest.raises(AttributeError):
            setattr(result, name, 0.0)
        assert getattr(mirvo.PoolResult, name).__doc__.strip(), name
    with pytest.raises(TypeError, match=r"PoolResult\.conf_int\(\) argument 'level' must be a real number"):
        result.conf_int("0.9")
    with pytest.raises(TypeError, match="cannot create 'mirvo.PoolResult' instances"):
        mirvo.PoolResult()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (mirvo.PoolResult,), {})
    for text in ("ū = 0 < b", "ν_old = (m - 1) / λ²", "df = 0: conf_int gives (-inf, inf)"):
        assert text in mirvo.pool.__doc__
    # An empty second dimension pools no quantity and answers with empty arrays.
    empty = mirvo.pool(np.zeros((3, 0)), np.zeros((3, 0)))
    assert empty.estimate.shape == (0,) and [a.shape for a in empty.conf_int()] == [(0,), (0,)]
