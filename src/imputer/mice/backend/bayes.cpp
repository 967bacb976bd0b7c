// Bayesian ridge regression by evidence maximisation, in the eigenbasis of the centred cross-products.
#include "imputer/mice/backend/bayes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "imputer/mice/backend/lapack.hpp"

namespace imputer::mice::backend {

namespace {

// The shape and rate of the Gamma priors on both precisions.
constexpr double kPrior = 1e-6;
constexpr std::size_t kMaxIterations = 300;
constexpr double kTolerance = 1e-3;

}  // namespace

// Entry (t, i) of the column-major Q sits at i * q + t, so out[t] is row t of Q against z; with q
// = 2 and z = (1, 0), out is eigenvector 0.
std::vector<double> CentredGram::rotate(std::span<const double> z) const {
  const std::size_t q = size();
  std::vector<double> out(q, 0.0);
  for (std::size_t t = 0; t < q; ++t) {
    double sum = 0.0;
    for (std::size_t i = 0; i < q; ++i) sum += vectors[i * q + t] * z[i];
    out[t] = sum;
  }
  return out;
}

CentredGram centred_gram(const Columns& x, std::span<const double> y, double ridge) {
  lapack::run_on_calling_thread();
  const std::size_t n = x.rows, q = x.cols;
  if (n == 0) throw InternalError("a regression needs at least one observed row");
  if (y.size() != n)
    throw InternalError("a regression was given " + std::to_string(y.size()) + " targets for " + std::to_string(n) +
                        " rows");
  CentredGram gram;
  gram.rows = n;
  double sum_y = 0.0;
  for (const double v : y) sum_y += v;
  gram.mean_y = sum_y / static_cast<double>(n);
  for (const double v : y) gram.centred_squares += (v - gram.mean_y) * (v - gram.mean_y);
  // Reuses the caller's known means only when there is one per predictor; otherwise the means are
  // computed from the columns.
  gram.means = x.known_means && x.known_means->size() == q ? *x.known_means : column_means(x);
  gram.vectors.assign(q * q, 0.0);
  gram.eigenvalues.assign(q, 0.0);
  gram.projected.assign(q, 0.0);
  // With no predictors the gram is left empty and no LAPACK call is made with order zero.
  if (q == 0) return gram;

  // G (upper triangle) and r = Xcᵀ y, block after block of centred rows that stays in cache.
  std::vector<double>& g = gram.vectors;
  std::vector<double> r(q, 0.0);
  constexpr std::size_t kBlockRows = 512;
  // The block is copied column-major with leading dimension `count`, so one buffer sized for at
  // most 512 rows serves every block, the shorter last one included.
  std::vector<double> block(Matrix::checked_size(std::min(n, kBlockRows), q));
  const int order = lapack::dimension(q, "predictor count");
  const double one = 1.0;
  const int step = 1;
  for (std::size_t start = 0; start < n; start += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, n - start);
    for (std::size_t t = 0; t < q; ++t) {
      const double* from = x.column(t) + start;
      double* into = block.data() + t * count;
      for (std::size_t i = 0; i < count; ++i) into[i] = from[i] - gram.means[t];
    }
    const int rows = lapack::dimension(count, "matrix rows");
    // With beta = 1, each block's Aᵀ A is added to G, which starts at zero. Only the upper
    // triangle is written, and dsyev reads only that triangle.
    dsyrk_("U", "T", &order, &rows, &one, block.data(), &rows, &one, g.data(), &order, 1, 1);
    // The uncentred y is multiplied by the centred block, so r adds up Xcᵀ y over all blocks.
    dgemv_("T", &rows, &order, &one, block.data(), &rows, y.data() + start, &step, &one, r.data(), &step, 1);
  }
  // The ridge goes on the diagonal after all blocks are summed, so it is added once rather than
  // once per block.
  for (std::size_t t = 0; t < q; ++t) g[t * q + t] += ridge;
  // lwork = -1 makes this first call only report the optimal workspace size in work_query. The
  // second call does the decomposition.
  int info = 0, lwork = -1;
  double work_query = 0.0;
  dsyev_("V", "U", &order, g.data(), &order, gram.eigenvalues.data(), &work_query, &lwork, &info, 1, 1);
  if (info != 0) throw InternalError("dsyev workspace query failed with info " + std::to_string(info));
  lwork = std::max(lapack::dimension(static_cast<std::size_t>(work_query), "dsyev workspace"), 1);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  // G's storage is gram.vectors, so the eigenvectors overwrite it in place as the columns of Q.
  dsyev_("V", "U", &order, g.data(), &order, gram.eigenvalues.data(), work.data(), &lwork, &info, 1, 1);
  if (info < 0) throw InternalError("dsyev rejected argument " + std::to_string(-info));
  if (info > 0) throw ValueError("the eigenvalues of the predictors' cross-products did not converge");
  for (double& value : gram.eigenvalues) value = std::max(value, 0.0);
  // Row i of the column-major g is eigenvector i, so projected[i] = (Qᵀ r)_i.
  for (std::size_t i = 0; i < q; ++i) {
    double sum = 0.0;
    for (std::size_t t = 0; t < q; ++t) sum += g[i * q + t] * r[t];
    gram.projected[i] = sum;
  }
  return gram;
}

Evidence maximise_evidence(const CentredGram& gram) {
  const std::size_t q = gram.size();
  const double n = static_cast<double>(gram.rows);
  const std::vector<double>& lambdas = gram.eigenvalues;
  const std::vector<double>& c = gram.projected;
  Evidence fit;
  // The epsilon keeps the starting alpha finite when every target is equal and centred_squares is
  // 0.
  fit.alpha = 1.0 / (gram.centred_squares / n + std::numeric_limits<double>::epsilon());
  fit.lambda = 1.0;
  std::vector<double> z(q), previous;
  // z = the posterior mean's coordinates for the current precisions; returns SSE.
  const auto update = [&] {
    double fitted_cross = 0.0, fitted_squares = 0.0;
    for (std::size_t i = 0; i < q; ++i) {
      // G is diagonal in the eigenbasis, so each coordinate of the posterior mean is a single
      // division, with no solve.
      z[i] = c[i] / (lambdas[i] + fit.lambda / fit.alpha);
      fitted_cross += z[i] * c[i];
      fitted_squares += lambdas[i] * z[i] * z[i];
    }
    // The expanded SSE can round below zero when the fit is near exact; it is clamped at 0.
    return std::max(gram.centred_squares - 2.0 * fitted_cross + fitted_squares, 0.0);
  };
  for (fit.iterations = 0; fit.iterations < kMaxIterations; ++fit.iterations) {
    const double sse = update();
    double gamma = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < q; ++i) {
      gamma += fit.alpha * lambdas[i] / (fit.lambda + fit.alpha * lambdas[i]);
      norm += z[i] * z[i];
    }
    fit.lambda = (gamma + 2.0 * kPrior) / (norm + 2.0 * kPrior);
    fit.alpha = (n - gamma + 2.0 * kPrior) / (sse + 2.0 * kPrior);
    std::vector<double> weights = gram.rotate(z);
    // Convergence is measured on the weights in the original basis. The first pass has no previous
    // weights to compare with.
    if (fit.iterations != 0) {
      double moved = 0.0;
      for (std::size_t t = 0; t < q; ++t) moved += std::fabs(previous[t] - weights[t]);
      if (moved < kTolerance) {
        // The converging pass is counted before the break: stopping on the third pass (iterations
        // = 2) reports 3.
        ++fit.iterations;
        break;
      }
    }
    previous = std::move(weights);
  }
  // This recomputes z with the alpha and lambda set by the last pass; its SSE is not used.
  update();
  fit.coordinates = z;
  fit.weights = gram.rotate(z);
  return fit;
}

void BayesianRidge::fit_columns(Columns& x, std::span<const double> y) {
  check_fit_inputs(x, y, "Bayesian ridge regression");
  const CentredGram gram = centred_gram(x, y, 0.0);
  const Evidence fit = maximise_evidence(gram);
  double offset = 0.0;
  // The intercept ȳ − x̄ · w makes the uncentred predictors reproduce the centred fit.
  for (std::size_t t = 0; t < fit.weights.size(); ++t) offset += gram.means[t] * fit.weights[t];
  std::vector<double> coefficients;
  coefficients.reserve(fit.weights.size() + 1);
  coefficients.push_back(gram.mean_y - offset);
  coefficients.insert(coefficients.end(), fit.weights.begin(), fit.weights.end());
  // Every coefficient is checked before any member is assigned, so a throw leaves the previous
  // fit's coefficients and precisions unchanged.
  for (const double v : coefficients)
    if (!std::isfinite(v))
      throw ValueError("Bayesian ridge regression gave a non-finite coefficient (values too large for the regression)");
  coefficients_ = std::move(coefficients);
  alpha_ = fit.alpha;
  lambda_ = fit.lambda;
}

}  // namespace imputer::mice::backend
