// Draws from the posterior of a linear regression, and the matching of predicted means that multiple imputation
// with predictive mean matching draws its donors by.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imputer/mice/backend/solver.hpp"
#include "imputer/random.hpp"

namespace imputer::mice::backend {

// One draw of a regression's parameters: what the imputed values of one column in one round are made from.
struct PosteriorDraw {
  std::vector<double> coefficients;  // b*, then β* (one weight per predictor)
  double sigma = 0.0;                // σ*
};

// The fitted values b̂ + x · ŵ of every row of `x`, each summed from the intercept through the predictors in column
// order (the order `Solver::predict` sums a row in, so both give the same bits).
std::vector<double> fitted_values(const Columns& x, std::span<const double> coefficients);

// The linear prediction b + row · w, summed as `fitted_values` sums it.
inline double linear_prediction(std::span<const double> row, std::span<const double> coefficients) {
  double sum = coefficients[0];
  for (std::size_t t = 0; t < row.size(); ++t) sum += row[t] * coefficients[t + 1];
  return sum;
}

// The regression of `y` on the predictors `x` (n ≥ 1 rows, q columns, not changed) and one draw of its parameters
// from their posterior. For least squares and ridge (penalty `alpha`, 0 for least squares): With G = Xcᵀ Xc + alpha I on the
// centred predictors and its eigendecomposition Q diag(λ) Qᵀ (eigenvalues at or below q · ε · λ_max count as
// zero, which makes G⁻¹ a pseudo-inverse where G is singular):
//
//   ŵ = G⁻¹ Xcᵀ y and b̂ = ȳ − x̄ · ŵ: the least-squares (minimum-norm) or ridge solution;
//   σ*² = RSS / g with g ~ χ²(max(n − q − 1, 1)) and RSS = Σ (y_i − b̂ − x_i · ŵ)²;
//   β* = ŵ + σ* · Q diag(λ^(-1/2)) z with z ~ N(0, I_q), so that β* ~ N(ŵ, σ*² G⁻¹) (a zero eigenvalue's normal
//        is still drawn);
//   b* = ȳ − x̄ · β* + σ* / √n · z₀ with z₀ ~ N(0, 1).
//
// The generator gives g first, then z₁ … z_q, then z₀. For Bayesian ridge the draw is from its own posterior
// (BayesianRidge): β* ~ N(ŵ, Σ) from z₁ … z_q alone, σ* = 1/√α and b* = ȳ − x̄ · β*.
struct PosteriorFit {
  std::vector<double> estimate;  // b̂, ŵ
  std::vector<double> fitted;    // b̂ + x_i · ŵ of every row (`fitted_values`)
  PosteriorDraw draw;
};
PosteriorFit fit_and_draw(const Columns& x, std::span<const double> y, SolverKind regression, double alpha,
                          Xoshiro256pp& generator);

// The observed rows of a column ordered by their predicted means, (mean, row) ascending, with the observed value
// of each: the donors of multiple imputation by predictive mean matching.
class MeanMatcher {
 public:
  MeanMatcher(std::span<const double> predicted, std::span<const double> observed);

  // The observed values of the `n_donors` rows (all of them when there are fewer) whose predicted means are nearest
  // to `v`, written to `out` (room for n_donors) nearest first; returns how many. They are found by stepping
  // outward from where v sits in the order, the lower side first when both sides are equally near, so every tie
  // is settled by the order alone.
  std::size_t donors(double v, std::size_t n_donors, double* out) const;

  std::size_t size() const { return means_.size(); }

 private:
  std::vector<double> means_;   // ascending
  std::vector<double> values_;  // the observed value of the row of means_[k]
};

}  // namespace imputer::mice::backend
