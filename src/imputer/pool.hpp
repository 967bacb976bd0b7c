// Rubin's rules: one inference from the estimates and variances of m imputed data sets.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "imputer/matrix.hpp"

namespace imputer::pool {

// The pooled quantities of each of k columns (each vector has one entry per column), m imputations:
//   estimate  q̄ = mean of the estimates
//   within    ū = mean of the variances
//   between   b = sample variance of the estimates (divisor m - 1)
//   total     t = ū + (1 + 1/m) b
//   std_error √t
//   riv       r = (1 + 1/m) b / ū, the relative increase in variance
//   df        Barnard and Rubin's degrees of freedom (see pool)
//   fmi       (r + 2 / (df + 3)) / (r + 1), the fraction of missing information
// Limits where the formulas meet 0/0 or ∞/∞ (none of them is NaN):
//   ū = 0: r = ∞ when b > 0, r = 0 when b = 0; r = ∞ gives fmi = 1.
//   ū = b = 0: λ = 0, so df is the complete-data term alone (∞ without dfcom).
struct Pooled {
  std::size_t imputations = 0;
  std::vector<double> estimate, within, between, total, std_error, riv, df, fmi;

  std::size_t columns() const noexcept { return estimate.size(); }
};

// Pools an m x k table of estimates (row i: imputation i) with the table of their variances (squared standard
// errors) of the same shape. With λ = (1 + 1/m) b / t, the share of the total variance that is due to the missing
// values:
//   ν_old = (m - 1) / λ²                                  (Rubin, 1987)
//   ν_obs = (dfcom + 1) / (dfcom + 3) · dfcom · (1 - λ)   (the observed-data degrees of freedom)
//   df    = ν_old ν_obs / (ν_old + ν_obs)                 (Barnard and Rubin, 1999)
// and df = ν_old when dfcom is absent (infinite). b = 0 makes ν_old infinite and df = ν_obs; ū = 0 with b > 0
// makes λ = 1, ν_obs = 0 and df = 0.
// ValueError, naming the argument, for fewer than 2 imputations, tables of different shapes, a non-finite
// estimate, a negative or non-finite variance, and a dfcom that is not positive (NaN included).
Pooled pool(MatrixView estimates, MatrixView variances, std::optional<double> dfcom);

// The p-quantile of Student's t distribution with df degrees of freedom: the normal quantile for df = ∞, and
// ±∞ (the limit) for df = 0 and p ≠ 1/2. ValueError for p outside (0, 1) or a negative or NaN df.
double t_quantile(double df, double p);

// The two-sided interval of confidence `level` of each column: q̄ ∓ q · std_error with q the (1 + level)/2
// quantile of t at the column's df. q = ∞ (df = 0) gives an infinite interval; a std_error of 0 gives the point q̄
// whatever q. ValueError for a level outside (0, 1), NaN included.
struct Interval {
  std::vector<double> lower, upper;
};
Interval confidence_interval(const Pooled& pooled, double level);

}  // namespace imputer::pool
