// Posterior draws of a linear regression's parameters, and the donor order of predictive mean matching.
#include "imputer/mice/backend/posterior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "imputer/mice/backend/bayes.hpp"
#include "imputer/sort.hpp"

namespace imputer::mice::backend {

// Each row starts at the intercept coefficients[0] and gains column t times coefficients[t + 1],
// one column at a time; for example, coefficients [1, 2] and the column [3, 4] give [7, 9].
std::vector<double> fitted_values(const Columns& x, std::span<const double> coefficients) {
  if (coefficients.size() != x.cols + 1)
    throw InternalError("fitted values need an intercept and one weight per predictor");
  std::vector<double> out(x.rows, coefficients[0]);
  for (std::size_t t = 0; t < x.cols; ++t) {
    const double* column = x.column(t);
    const double weight = coefficients[t + 1];
    for (std::size_t i = 0; i < x.rows; ++i) out[i] += column[i] * weight;
  }
  return out;
}

namespace {

// Throws on the first non-finite noise scale or coefficient, so a draw holding NaN or infinity
// never leaves fit_and_draw.
void require_finite_draw(const PosteriorDraw& draw) {
  if (!std::isfinite(draw.sigma))
    throw ValueError("a posterior draw gave a non-finite noise scale (values too large for the regression)");
  for (const double c : draw.coefficients)
    if (!std::isfinite(c))
      throw ValueError("a posterior draw gave a non-finite coefficient (values too large for the regression, or an "
                       "unusable alpha)");
}

// [ȳ − x̄ · w, w].
std::vector<double> with_intercept(const CentredGram& gram, const std::vector<double>& weights) {
  // For example, means [2], weights [3] and mean_y 10 give an offset of 6, so the result is [4,
  // 3].
  double offset = 0.0;
  for (std::size_t t = 0; t < weights.size(); ++t) offset += gram.means[t] * weights[t];
  std::vector<double> coefficients{gram.mean_y - offset};
  coefficients.insert(coefficients.end(), weights.begin(), weights.end());
  return coefficients;
}

}  // namespace

// Returns the point estimate, its fitted values and one random draw around it. Only Ridge passes
// alpha to the centred Gram; every other kind passes 0. The generator is read in a fixed order,
// and reordering the draws changes every later value. That order is the chi-squared draw, then q
// normals, then one normal for the intercept, or just q normals for Bayes.
PosteriorFit fit_and_draw(const Columns& x, std::span<const double> y, SolverKind regression, double alpha,
                          Xoshiro256pp& generator) {
  const std::size_t n = x.rows, q = x.cols;
  const bool bayes = regression == SolverKind::Bayes;
  const CentredGram gram = centred_gram(x, y, regression == SolverKind::Ridge ? alpha : 0.0);
  PosteriorFit fit;
  PosteriorDraw& draw = fit.draw;
  std::vector<double> scaled(q);
  if (bayes) {
    // The regression's own posterior: w ~ N(ŵ, Q diag(1 / (α λ_i + λ)) Qᵀ), noise variance 1 / α.
    const Evidence evidence = maximise_evidence(gram);
    fit.estimate = with_intercept(gram, evidence.weights);
    fit.fitted = fitted_values(x, fit.estimate);
    draw.sigma = 1.0 / std::sqrt(evidence.alpha);
    for (std::size_t i = 0; i < q; ++i)
      scaled[i] = standard_normal(generator) / std::sqrt(evidence.alpha * gram.eigenvalues[i] + evidence.lambda);
    std::vector<double> weights = gram.rotate(scaled);
    for (std::size_t t = 0; t < q; ++t) weights[t] += evidence.weights[t];
    draw.coefficients = with_intercept(gram, weights);
    require_finite_draw(draw);
    return fit;
  }
  // Eigenvalues at or below q · ε · λ_max count as zero: 1/λ_i, or 0 for them.
  const double largest = q > 0 ? gram.eigenvalues[q - 1] : 0.0;
  // For example, q = 2 and λ_max = 1e10 give a cut-off of about 4.4e-6, so smaller eigenvalues get
  // no inverse.
  const double cut_off = static_cast<double>(q) * std::numeric_limits<double>::epsilon() * largest;
  std::vector<double> inverse(q, 0.0);
  for (std::size_t i = 0; i < q; ++i)
    if (gram.eigenvalues[i] > cut_off && gram.eigenvalues[i] > 0.0) inverse[i] = 1.0 / gram.eigenvalues[i];
  // ŵ = Q diag(1/λ) Qᵀ Xcᵀ y.
  std::vector<double> coordinates(q);
  for (std::size_t i = 0; i < q; ++i) coordinates[i] = gram.projected[i] * inverse[i];
  fit.estimate = with_intercept(gram, gram.rotate(coordinates));
  fit.fitted = fitted_values(x, fit.estimate);
  double rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double residual = y[i] - fit.fitted[i];
    rss += residual * residual;
  }
  // These are the residual degrees of freedom, floored at 1: n = 3 and q = 2 would give 0, so 1 is
  // used.
  const double degrees = n > q + 1 ? static_cast<double>(n - q - 1) : 1.0;
  // The noise scale is the square root of the residual sum of squares over a chi-squared draw with
  // those degrees.
  draw.sigma = std::sqrt(rss / chi_squared(generator, degrees));
  for (std::size_t i = 0; i < q; ++i) {
    const double z = standard_normal(generator);
    // Directions whose eigenvalue was cut off are left unperturbed.
    scaled[i] = inverse[i] > 0.0 ? draw.sigma * z * std::sqrt(inverse[i]) : 0.0;
  }
  std::vector<double> weights = gram.rotate(scaled);
  for (std::size_t t = 0; t < q; ++t) weights[t] += fit.estimate[t + 1];
  draw.coefficients = with_intercept(gram, weights);
  const double z0 = standard_normal(generator);
  // The intercept gets its own perturbation with scale σ/√n.
  draw.coefficients[0] += draw.sigma / std::sqrt(static_cast<double>(n)) * z0;
  require_finite_draw(draw);
  return fit;
}

// Rows are ordered by predicted mean, with the observed value carried alongside, so that donors
// can search the means directly.
MeanMatcher::MeanMatcher(std::span<const double> predicted, std::span<const double> observed) {
  if (predicted.size() != observed.size())
    throw InternalError("predicted means and observed values differ in number");
  // Row indices are stored as 32-bit values, so the count must stay below the largest of them.
  if (predicted.size() >= std::numeric_limits<std::uint32_t>::max())
    throw ValueError("a column has too many observed rows to match predicted means");
  // Predictions are finite (the model refuses others before matching), so key order is the order of <, and the
  // stable sort keeps equal means in row order.
  std::vector<KeyedRow> keyed(predicted.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) keyed[k] = {sort_key(predicted[k]), static_cast<std::uint32_t>(k)};
  sort_by_key(keyed);
  means_.reserve(keyed.size());
  values_.reserve(keyed.size());
  for (const KeyedRow& entry : keyed) {
    means_.push_back(predicted[entry.row]);
    values_.push_back(observed[entry.row]);
  }
}

// Starts at the first mean not below v and widens outward, taking the nearer neighbour each step.
// It writes min(n_donors, size) values to out, which needs that much room. For example, with means
// [1, 3, 5] and v = 4, the distances 1 and 1 tie, so 3's value is taken first, then 5's.
std::size_t MeanMatcher::donors(double v, std::size_t n_donors, double* out) const {
  const std::size_t wanted = std::min(n_donors, means_.size());
  // Positions [0, right) hold means below v, [right, size) the others.
  std::size_t right = static_cast<std::size_t>(std::lower_bound(means_.begin(), means_.end(), v) - means_.begin());
  std::size_t left = right;  // the next lower position is left − 1
  for (std::size_t k = 0; k < wanted; ++k) {
    const bool has_left = left > 0, has_right = right < means_.size();
    // On equal distance the lower side wins; when one side is exhausted the other is taken.
    const bool take_left = has_left && (!has_right || v - means_[left - 1] <= means_[right] - v);
    out[k] = take_left ? values_[--left] : values_[right++];
  }
  return wanted;
}

}  // namespace imputer::mice::backend
