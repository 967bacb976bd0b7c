// Rubin's rules, their limits, and the t quantiles of pooled confidence intervals.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "imputer/pool.hpp"
#include "support.hpp"

namespace {

using test_support::kInf;
using test_support::kMaxFinite;
using test_support::kNan;

using imputer::Matrix;
using imputer::pool::Pooled;

// Equal within a few units in the last place of `expected`; infinities must match exactly.
bool close(double actual, double expected) {
  if (std::isnan(actual) || std::isnan(expected)) return false;
  if (std::isinf(expected) || expected == 0.0) return actual == expected;
  return std::fabs(actual - expected) <= 1e-14 * std::fabs(expected);
}

// Column j of every pooled quantity, in the order of Pooled's fields.
struct Column {
  double estimate, within, between, total, riv, df, fmi;
};

TEST(Pool, RubinsRulesAndTheirLimits) {
  struct Case {
    std::string name;
    std::size_t m, k;
    std::vector<double> estimates, variances;
    std::optional<double> dfcom;
    std::vector<Column> expected;
  };
  // Q = (1, 2, 3), U = 1/2 each: q̄ = 2, ū = 1/2, b = 1, t = 1/2 + 4/3 = 11/6, riv = (4/3) / (1/2) = 8/3,
  // λ = (4/3) / t = 8/11, ν_old = 2 / λ² = 121/32.
  const double nu_old = 121.0 / 32.0;
  // dfcom = 10: ν_obs = (11/13) · 10 · (3/11) = 30/13, df = ν_old ν_obs / (ν_old + ν_obs) = 3630/2533.
  const double nu_obs = 30.0 / 13.0;
  const double df_10 = nu_old * nu_obs / (nu_old + nu_obs);
  const auto fmi = [](double riv, double df) { return (riv + 2.0 / (df + 3.0)) / (riv + 1.0); };
  const Column hand = {2.0, 0.5, 1.0, 11.0 / 6.0, 8.0 / 3.0, nu_old, fmi(8.0 / 3.0, nu_old)};
  Column hand_10 = hand;
  hand_10.df = df_10;
  hand_10.fmi = fmi(8.0 / 3.0, df_10);

  const std::vector<Case> cases = {
      {"hand-dfcom-none", 3, 1, {1, 2, 3}, {0.5, 0.5, 0.5}, std::nullopt, {hand}},
      {"hand-dfcom-10", 3, 1, {1, 2, 3}, {0.5, 0.5, 0.5}, 10.0, {hand_10}},
      {"dfcom-inf-is-none", 3, 1, {1, 2, 3}, {0.5, 0.5, 0.5}, kInf, {hand}},
      // b = 0: λ = 0, ν_old = ∞, so df = ν_obs = (6/8) · 5 = 3.75, or ∞ without dfcom; riv = 0.
      {"identical-estimates", 2, 1, {2, 2}, {1, 3}, std::nullopt, {{2, 2, 0, 2, 0, kInf, 0}}},
      {"identical-estimates-dfcom", 2, 1, {2, 2}, {1, 3}, 5.0, {{2, 2, 0, 2, 0, 3.75, fmi(0, 3.75)}}},
      // ū = 0 < b: riv = ∞, λ = 1, ν_old = m - 1 = 1, ν_obs = 0 so df = 0 with dfcom; fmi = 1 either way.
      {"zero-variances", 2, 1, {1, 3}, {0, 0}, std::nullopt, {{2, 0, 2, 3, kInf, 1, 1}}},
      {"zero-variances-dfcom", 2, 1, {1, 3}, {0, 0}, 5.0, {{2, 0, 2, 3, kInf, 0, 1}}},
      // ū = b = 0: riv = 0, λ = 0, df = ν_obs = (8/10) · 7 (∞ without dfcom).
      {"all-zero", 3, 1, {4, 4, 4}, {0, 0, 0}, std::nullopt, {{4, 0, 0, 0, 0, kInf, 0}}},
      {"all-zero-dfcom", 3, 1, {4, 4, 4}, {0, 0, 0}, 7.0, {{4, 0, 0, 0, 0, 5.6, fmi(0, 5.6)}}},
      // Columns are read down the rows of a row-major table: column 0 is the hand case, column 1 has b = 0.
      {"two-columns", 3, 2, {1, 10, 2, 10, 3, 10}, {0.5, 1, 0.5, 2, 0.5, 3}, 10.0,
       {hand_10, {10, 2, 0, 2, 0, 110.0 / 13.0, fmi(0, 110.0 / 13.0)}}},
      // Sums of the estimates overflow, the values do not: q̄ is still exact, and a between-variance beyond the
      // largest double is ∞ with riv = ∞, λ = 1, df = m - 1.
      {"huge-identical", 2, 1, {1.7e308, 1.7e308}, {kMaxFinite, kMaxFinite}, std::nullopt,
       {{1.7e308, kMaxFinite, 0, kMaxFinite, 0, kInf, 0}}},
      {"huge-opposite", 2, 1, {kMaxFinite, -kMaxFinite}, {1, 1}, std::nullopt, {{0, 1, kInf, kInf, kInf, 1, 1}}},
  };
  for (const Case& c : cases) {
    const Pooled pooled = imputer::pool::pool(Matrix(c.m, c.k, c.estimates), Matrix(c.m, c.k, c.variances), c.dfcom);
    ASSERT_EQ(pooled.columns(), c.k) << c.name;
    EXPECT_EQ(pooled.imputations, c.m) << c.name;
    for (std::size_t j = 0; j < c.k; ++j) {
      const Column& e = c.expected[j];
      const std::string where = c.name + " column " + std::to_string(j);
      EXPECT_TRUE(close(pooled.estimate[j], e.estimate)) << where << ": estimate " << pooled.estimate[j];
      EXPECT_TRUE(close(pooled.within[j], e.within)) << where << ": within " << pooled.within[j];
      EXPECT_TRUE(close(pooled.between[j], e.between)) << where << ": between " << pooled.between[j];
      EXPECT_TRUE(close(pooled.total[j], e.total)) << where << ": total " << pooled.total[j];
      EXPECT_TRUE(close(pooled.std_error[j], std::sqrt(e.total))) << where << ": std_error " << pooled.std_error[j];
      EXPECT_TRUE(close(pooled.riv[j], e.riv)) << where << ": riv " << pooled.riv[j];
      EXPECT_TRUE(close(pooled.df[j], e.df)) << where << ": df " << pooled.df[j];
      EXPECT_TRUE(close(pooled.fmi[j], e.fmi)) << where << ": fmi " << pooled.fmi[j];
    }
  }
}

TEST(Pool, Refusals) {
  struct Case {
    std::string name;
    Matrix estimates, variances;
    std::optional<double> dfcom;
    std::string message;
  };
  const Matrix two(2, 1, {1, 2});
  const std::vector<Case> cases = {
      {"one-imputation", Matrix(1, 1, {1}), Matrix(1, 1, {1}), std::nullopt, "results of 1 imputation;"},
      {"no-imputation", Matrix(0, 2), Matrix(0, 2), std::nullopt, "results of 0 imputations;"},
      {"shapes", two, Matrix(2, 2, {1, 1, 1, 1}), std::nullopt, "variances holds 2 x 2 values and estimates 2 x 1"},
      {"nan-estimate", Matrix(2, 1, {1, kNan}), two, std::nullopt, "estimates[1] is nan; every estimate"},
      {"inf-estimate", Matrix(2, 2, {1, 1, 1, -kInf}), Matrix(2, 2, {1, 1, 1, 1}), std::nullopt,
       "estimates[1, 1] is -inf"},
      {"negative-variance", two, Matrix(2, 1, {-0.5, 1}), std::nullopt, "variances[0] is -0.5; every variance"},
      {"inf-variance", two, Matrix(2, 1, {1, kInf}), std::nullopt, "variances[1] is inf"},
      {"nan-variance", two, Matrix(2, 1, {kNan, 1}), std::nullopt, "variances[0] is nan"},
      {"zero-dfcom", two, two, 0.0, "dfcom must be a positive number or None, not 0"},
      {"negative-dfcom", two, two, -kInf, "dfcom must be a positive number or None, not -inf"},
      {"nan-dfcom", two, two, kNan, "dfcom must be a positive number or None, not nan"},
  };
  for (const Case& c : cases) {
    try {
      imputer::pool::pool(c.estimates, c.variances, c.dfcom);
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const imputer::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Pool, TQuantile) {
  struct Case {
    double df, p, expected;
  };
  // For df = 2 the quantile has the closed form (2p - 1) / √(2p(1 - p)); for df = 1 (Cauchy) it is tan(π(p - 1/2)).
  const auto two_df = [](double p) { return (2 * p - 1) / std::sqrt(2 * p * (1 - p)); };
  // For even df the distribution function is a finite sum, 1/2 + (s/2)(1 + c²/2 + (1·3)/(2·4) c⁴ + ...) with
  // s = q/√(df + q²), c² = df/(df + q²); solved to 50 digits at df = 10 it gives the first value (the 2.22813885196
  // of some printed tables is off in the eleventh digit).
  const std::vector<Case> cases = {
      {10, 0.975, 2.2281388519862747},
      {10, 0.025, -2.2281388519862747},
      {kInf, 0.975, 1.959963984540054},
      {kInf, 0.5, 0},
      {2, 0.975, two_df(0.975)},
      {2, 0.3, two_df(0.3)},
      {1, 0.75, 1},
      {1, 0.9, std::tan(M_PI * 0.4)},
      {121.0 / 32.0, 0.5, 0},
      // The distribution spreads without bound as df → 0.
      {0, 0.9, kInf},
      {0, 0.1, -kInf},
      {0, 0.5, 0},
  };
  for (const Case& c : cases) {
    const double q = imputer::pool::t_quantile(c.df, c.p);
    const bool exact = c.expected == 0 || std::isinf(c.expected);
    const bool ok = exact ? q == c.expected : std::fabs(q - c.expected) <= 1e-13 * std::fabs(c.expected);
    EXPECT_TRUE(ok) << "df " << c.df << " p " << c.p << ": " << q << ", expected " << c.expected;
  }
  const std::vector<std::pair<double, double>> refused = {{10, 0}, {10, 1}, {10, kNan}, {-1, 0.5}, {kNan, 0.5}};
  for (const auto& [df, p] : refused)
    EXPECT_THROW(imputer::pool::t_quantile(df, p), imputer::ValueError) << "df " << df << " p " << p;
}

TEST(Pool, ConfidenceInterval) {
  struct Case {
    std::string name;
    std::size_t m;
    std::vector<double> estimates, variances;
    std::optional<double> dfcom;
    double level, lower, upper;
    double tolerance;  // relative, on the half width
  };
  // Q = (1, 2, 3), U = 0: λ = 1 and df = m - 1 = 2, whose quantile has the closed form (2p - 1) / √(2p(1 - p));
  // t = (4/3) b = 4/3.
  const auto half_width = [](double level) {
    const double p = (1 + level) / 2;
    return (2 * p - 1) / std::sqrt(2 * p * (1 - p)) * std::sqrt(4.0 / 3.0);
  };
  // Q = (1, 3), U = 0: df = 1, so at level 1 - 2⁻⁵³ the quantile is cot(π 2⁻⁵⁴) ≈ 2⁵⁴/π, finite, with t = 3.
  const double near_one = 1 - std::ldexp(1.0, -53);
  const double cauchy_far = std::ldexp(1.0, 54) / M_PI * std::sqrt(3.0);
  const std::vector<Case> cases = {
      {"df-2-95", 3, {1, 2, 3}, {0, 0, 0}, std::nullopt, 0.95, 2 - half_width(0.95), 2 + half_width(0.95), 1e-14},
      {"df-2-50", 3, {1, 2, 3}, {0, 0, 0}, std::nullopt, 0.5, 2 - half_width(0.5), 2 + half_width(0.5), 1e-14},
      {"level-near-one", 2, {1, 3}, {0, 0}, std::nullopt, near_one, 2 - cauchy_far, 2 + cauchy_far, 1e-9},
      // df = 0 (ū = 0 < b with dfcom): an infinite interval.
      {"df-zero", 2, {1, 3}, {0, 0}, 5.0, 0.95, -kInf, kInf, 0},
      // std_error = 0 is a point, even where a tiny df makes the quantile ∞.
      {"point", 3, {4, 4, 4}, {0, 0, 0}, 1e-300, 0.95, 4, 4, 0},
      // b = 0 without dfcom: df = ∞ and the normal quantile, t = ū = 4.
      {"normal", 2, {5, 5}, {4, 4}, std::nullopt, 0.95, 5 - 2 * 1.959963984540054, 5 + 2 * 1.959963984540054, 1e-14},
  };
  for (const Case& c : cases) {
    const Pooled pooled = imputer::pool::pool(Matrix(c.m, 1, c.estimates), Matrix(c.m, 1, c.variances), c.dfcom);
    const imputer::pool::Interval interval = imputer::pool::confidence_interval(pooled, c.level);
    ASSERT_EQ(interval.lower.size(), 1u) << c.name;
    const double width = std::fabs(c.upper - c.lower) / 2;
    for (const auto& [actual, expected] : {std::pair{interval.lower[0], c.lower}, {interval.upper[0], c.upper}}) {
      const bool ok = std::isinf(expected) || c.tolerance == 0 ? actual == expected
                                                                : std::fabs(actual - expected) <= c.tolerance * width;
      EXPECT_TRUE(ok) << c.name << ": " << actual << ", expected " << expected;
    }
  }
  const Pooled pooled = imputer::pool::pool(Matrix(2, 1, {1, 3}), Matrix(2, 1, {1, 1}), std::nullopt);
  for (double level : {0.0, 1.0, -0.5, 1.5, kNan}) {
    try {
      imputer::pool::confidence_interval(pooled, level);
      ADD_FAILURE() << "level " << level << ": no refusal";
    } catch (const imputer::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("level must lie in (0, 1)"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
