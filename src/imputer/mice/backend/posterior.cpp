// Posterior draws of a linear regression's parameters, and the donor order of predictive mean matching.
#include "imputer/mice/backend/posterior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "imputer/mice/backend/lapack.hpp"

namespace imputer::mice::backend {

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

PosteriorFit fit_and_draw(const Columns& x, std::span<const double> y, double alpha, Xoshiro256pp& generator) {
  lapack::run_on_calling_thread();
  const std::size_t n = x.rows, q = x.cols;
  if (n == 0) throw InternalError("a posterior draw needs at least one observed row");
  if (y.size() != n) throw InternalError("a posterior draw was given " + std::to_string(y.size()) + " targets for " +
                                         std::to_string(n) + " rows");
  double sum_y = 0.0;
  for (const double v : y) sum_y += v;
  const double mean_y = sum_y / static_cast<double>(n);
  const std::vector<double> means = x.known_means && x.known_means->size() == q ? *x.known_means : column_means(x);

  // G = Xcᵀ Xc (upper triangle) and r = Xcᵀ y, block after block of centred rows that stays in cache.
  std::vector<double> g(q * q, 0.0), r(q, 0.0), eigenvalues(q, 0.0);
  if (q > 0) {
    constexpr std::size_t kBlockRows = 512;
    std::vector<double> block(Matrix::checked_size(std::min(n, kBlockRows), q));
    const int order = lapack::dimension(q, "predictor count");
    const double one = 1.0;
    const int step = 1;
    for (std::size_t start = 0; start < n; start += kBlockRows) {
      const std::size_t count = std::min(kBlockRows, n - start);
      for (std::size_t t = 0; t < q; ++t) {
        const double* from = x.column(t) + start;
        double* into = block.data() + t * count;
        for (std::size_t i = 0; i < count; ++i) into[i] = from[i] - means[t];
      }
      const int rows = lapack::dimension(count, "matrix rows");
      dsyrk_("U", "T", &order, &rows, &one, block.data(), &rows, &one, g.data(), &order, 1, 1);
      dgemv_("T", &rows, &order, &one, block.data(), &rows, y.data() + start, &step, &one, r.data(), &step, 1);
    }
    for (std::size_t t = 0; t < q; ++t) g[t * q + t] += alpha;
    int info = 0, lwork = -1;
    double work_query = 0.0;
    dsyev_("V", "U", &order, g.data(), &order, eigenvalues.data(), &work_query, &lwork, &info, 1, 1);
    if (info != 0) throw InternalError("dsyev workspace query failed with info " + std::to_string(info));
    lwork = std::max(lapack::dimension(static_cast<std::size_t>(work_query), "dsyev workspace"), 1);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("V", "U", &order, g.data(), &order, eigenvalues.data(), work.data(), &lwork, &info, 1, 1);
    if (info < 0) throw InternalError("dsyev rejected argument " + std::to_string(-info));
    if (info > 0) throw ValueError("the eigenvalues of the predictors' cross-products did not converge");
  }
  // Eigenvector i is column i of g. 1/λ_i, or 0 for an eigenvalue that counts as zero.
  const double largest = q > 0 ? eigenvalues[q - 1] : 0.0;
  const double cut_off = static_cast<double>(q) * std::numeric_limits<double>::epsilon() * largest;
  std::vector<double> inverse(q, 0.0);
  for (std::size_t i = 0; i < q; ++i)
    if (eigenvalues[i] > cut_off && eigenvalues[i] > 0.0) inverse[i] = 1.0 / eigenvalues[i];
  // w += Q diag(d) c, summed over the eigenvectors in order.
  const auto add_rotated = [&](const std::vector<double>& c, double* w) {
    for (std::size_t t = 0; t < q; ++t) {
      double sum = 0.0;
      for (std::size_t i = 0; i < q; ++i) sum += g[i * q + t] * c[i];
      w[t] += sum;
    }
  };
  // ŵ = Q diag(1/λ) Qᵀ r.
  std::vector<double> projected(q, 0.0);
  for (std::size_t i = 0; i < q; ++i) {
    double sum = 0.0;
    for (std::size_t t = 0; t < q; ++t) sum += g[i * q + t] * r[t];
    projected[i] = sum * inverse[i];
  }
  PosteriorFit fit;
  fit.estimate.assign(q + 1, 0.0);
  add_rotated(projected, fit.estimate.data() + 1);
  double offset = 0.0;
  for (std::size_t t = 0; t < q; ++t) offset += means[t] * fit.estimate[t + 1];
  fit.estimate[0] = mean_y - offset;
  fit.fitted = fitted_values(x, fit.estimate);
  double rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double residual = y[i] - fit.fitted[i];
    rss += residual * residual;
  }

  const double degrees = n > q + 1 ? static_cast<double>(n - q - 1) : 1.0;
  const double sigma = std::sqrt(rss / chi_squared(generator, degrees));
  std::vector<double> scaled(q);
  for (std::size_t i = 0; i < q; ++i) {
    const double z = standard_normal(generator);
    scaled[i] = inverse[i] > 0.0 ? sigma * z * std::sqrt(inverse[i]) : 0.0;
  }
  PosteriorDraw& draw = fit.draw;
  draw.sigma = sigma;
  draw.coefficients = fit.estimate;
  add_rotated(scaled, draw.coefficients.data() + 1);
  offset = 0.0;
  for (std::size_t t = 0; t < q; ++t) offset += means[t] * draw.coefficients[t + 1];
  const double z0 = standard_normal(generator);
  draw.coefficients[0] = mean_y - offset + sigma / std::sqrt(static_cast<double>(n)) * z0;
  if (!std::isfinite(sigma))
    throw ValueError("a posterior draw gave a non-finite noise scale (values too large for the regression)");
  for (const double c : draw.coefficients)
    if (!std::isfinite(c))
      throw ValueError("a posterior draw gave a non-finite coefficient (values too large for the regression, or an "
                       "unusable alpha)");
  return fit;
}

MeanMatcher::MeanMatcher(std::span<const double> predicted, std::span<const double> observed) {
  if (predicted.size() != observed.size())
    throw InternalError("predicted means and observed values differ in number");
  if (predicted.size() > std::numeric_limits<std::uint32_t>::max())
    throw ValueError("a column has too many observed rows to match predicted means");
  // Sorted as whole entries rather than through an index, so the comparisons read adjacent memory.
  struct Entry {
    double mean;
    std::uint32_t row;
    double value;
  };
  std::vector<Entry> entries(predicted.size());
  for (std::size_t k = 0; k < entries.size(); ++k)
    entries[k] = {predicted[k], static_cast<std::uint32_t>(k), observed[k]};
  // Predictions are finite (the model refuses others before matching), so < is a strict weak order here.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mean < b.mean || (a.mean == b.mean && a.row < b.row);
  });
  means_.reserve(entries.size());
  values_.reserve(entries.size());
  for (const Entry& entry : entries) {
    means_.push_back(entry.mean);
    values_.push_back(entry.value);
  }
}

std::size_t MeanMatcher::donors(double v, std::size_t n_donors, double* out) const {
  const std::size_t wanted = std::min(n_donors, means_.size());
  // Positions [0, right) hold means below v, [right, size) the others.
  std::size_t right = static_cast<std::size_t>(std::lower_bound(means_.begin(), means_.end(), v) - means_.begin());
  std::size_t left = right;  // the next lower position is left − 1
  for (std::size_t k = 0; k < wanted; ++k) {
    const bool has_left = left > 0, has_right = right < means_.size();
    const bool take_left = has_left && (!has_right || v - means_[left - 1] <= means_[right] - v);
    out[k] = take_left ? values_[--left] : values_[right++];
  }
  return wanted;
}

}  // namespace imputer::mice::backend
