"""Multiple imputation: m completed tables, one regression on each, pooled with Rubin's rules.

scikit-learn's diabetes table, complete as shipped: disease progression regressed on body-mass index, blood
pressure and a serum measure (s5). Body-mass index is then hidden in 30% of the patients, more often where the
disease has progressed further, so what is missing depends on what is observed. The script prints the coefficient
of body-mass index with its 95% interval four ways: on the complete table (the reference), on the complete cases,
on one point-imputed table analysed as if it were complete, and by multiple imputation with m = 20.
"""

import numpy as np
import pandas as pd
import statsmodels.api as sm
from sklearn.datasets import load_diabetes

import mirvo

PREDICTORS = ["bmi", "bp", "s5"]


def regression(frame: pd.DataFrame):
    return sm.OLS(frame["target"], sm.add_constant(frame[PREDICTORS])).fit()


def main() -> None:
    data = load_diabetes(as_frame=True).frame[["target", *PREDICTORS]]
    rng = np.random.default_rng(7)
    rank = data["target"].rank().to_numpy() / len(data)
    table = data.copy()
    table.loc[rng.random(len(data)) < 0.6 * rank, "bmi"] = np.nan

    rows = []
    complete = regression(data)
    rows.append(("complete table (reference)", complete.params["bmi"], *complete.conf_int().loc["bmi"]))
    cases = regression(table.dropna())
    rows.append(("complete cases only", cases.params["bmi"], *cases.conf_int().loc["bmi"]))
    point = regression(mirvo.Mice().fit(table).transform(table))
    rows.append(("one point fill, as if complete", point.params["bmi"], *point.conf_int().loc["bmi"]))

    # m tables that differ by draws from the posterior predictive distribution, each analysed on its own.
    imputer = mirvo.Mice(sample_posterior=True, n_imputations=20, seed=1).fit(table)
    fits = [regression(completed) for completed in imputer.transform_all(table)]
    pooled = mirvo.pool([fit.params for fit in fits], [fit.bse**2 for fit in fits], dfcom=fits[0].df_resid)
    bmi = PREDICTORS.index("bmi") + 1  # after the constant
    lower, upper = pooled.conf_int(0.95)
    rows.append(("multiple imputation, m = 20", pooled.estimate[bmi], lower[bmi], upper[bmi]))

    print(f"hidden: {int(table['bmi'].isna().sum())} of {len(table)} body-mass indexes")
    print(f"{'analysis':32} {'bmi coefficient':>16} {'95% interval':>24}")
    for label, estimate, low, high in rows:
        print(f"{label:32} {estimate:16.1f}   [{low:8.1f}, {high:8.1f}]")
    print(f"fraction of missing information for bmi: {pooled.fmi[bmi]:.2f}")


if __name__ == "__main__":
    main()
