// Least squares and ridge regression on LAPACK, and the shared linear prediction.
#include "imputer/mice/backend/solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "imputer/mice/backend/bayes.hpp"
#include "imputer/mice/backend/lapack.hpp"
#include "imputer/mice/backend/pmm.hpp"
#include "imputer/pause.hpp"

namespace imputer::mice::backend {

namespace {

// Whether none of the n values is infinite or NaN.
bool all_finite(const double* values, std::size_t n) noexcept {
  std::uint64_t marks = 0;
  for (std::size_t k = 0; k < n; ++k) marks |= non_finite_mark(values[k]);
  return (marks >> 63) == 0;
}

}  // namespace

void check_fit_inputs(const Columns& x, std::span<const double> y, const char* solver) {
  if (y.size() != x.rows)
    throw InternalError("a solver was given " + std::to_string(x.rows) + " predictor rows but " +
                        std::to_string(y.size()) + " targets");
  if (x.values.size() != Matrix::checked_size(x.rows, x.cols + 1))
    throw InternalError("predictor columns do not match their shape");
  if (!x.known_finite && !all_finite(x.values.data() + x.rows, x.values.size() - x.rows))
    for (std::size_t j = 0; j < x.cols; ++j)
      for (std::size_t i = 0; i < x.rows; ++i)
        if (!std::isfinite(x.column(j)[i]))
          throw InternalError(std::string(solver) + " was given the non-finite predictor " +
                              std::to_string(x.column(j)[i]) + " in column " + std::to_string(j));
  if (!all_finite(y.data(), y.size()))
    for (const double v : y)
      if (!std::isfinite(v))
        throw InternalError(std::string(solver) + " was given the non-finite target " + std::to_string(v));
}

namespace {

// The means the writer of `x` noted, or `column_means`; consumed, as the solver may overwrite `x`.
std::vector<double> take_means(Columns& x) {
  std::optional<std::vector<double>> known = std::move(x.known_means);
  x.known_means.reset();
  if (known && known->size() == x.cols) return std::move(*known);
  return column_means(x);
}

// [ȳ − x̄ · w, w]: the intercept keeps the fit through (x̄, ȳ), with y uncentred.
std::vector<double> with_intercept(const std::vector<double>& weights, const std::vector<double>& means,
                                   std::span<const double> y) {
  double sum_y = 0.0;
  for (const double v : y) sum_y += v;
  double offset = 0.0;
  for (std::size_t j = 0; j < weights.size(); ++j) offset += means[j] * weights[j];
  std::vector<double> coefficients;
  coefficients.reserve(weights.size() + 1);
  coefficients.push_back(sum_y / static_cast<double>(y.size()) - offset);
  coefficients.insert(coefficients.end(), weights.begin(), weights.end());
  return coefficients;
}

}  // namespace

std::vector<double> column_means(const Columns& x) {
  std::vector<double> means(x.cols, 0.0);
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double* column = x.column(j);
    double sum = 0.0;
    for (std::size_t i = 0; i < x.rows; ++i) sum += column[i];
    means[j] = sum / static_cast<double>(x.rows);
  }
  return means;
}

std::vector<double> Solver::predict(MatrixView x) const {
  const auto& c = coefficients();
  if (!c) throw InternalError("a solver was asked to predict before it was fitted");
  const std::size_t offset = bias() ? 1 : 0;
  if (c->size() != x.cols + offset)
    throw InternalError("a solver with " + std::to_string(c->size()) + " coefficients was given " +
                        std::to_string(x.cols + offset) + " columns to predict from");
  std::vector<double> out(x.rows, 0.0);
  const double intercept = bias() ? (*c)[0] : 0.0;
  const double* const weights = c->data() + offset;
  // [1, x] · c summed from the intercept through the predictors in column order, row by row: a row's prediction
  // never depends on how many rows are predicted with it or on which thread.
  const auto predict_rows = [&](std::size_t begin, std::size_t end) {
    pause_point();
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = x.data + i * x.cols;
      double sum = intercept;
      for (std::size_t j = 0; j < x.cols; ++j) sum += row[j] * weights[j];
      out[i] = sum;
    }
  };
  // Enough products per task to be worth waking a worker.
  const std::size_t grain = std::max<std::size_t>(1024, (std::size_t{1} << 16) / (x.cols + 1));
  if (x.rows <= grain) {
    predict_rows(0, x.rows);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.rows, grain),
                      [&](const auto& range) { predict_rows(range.begin(), range.end()); });
  }
  return out;
}

void Columns::reshape(std::size_t rows_, std::size_t cols_) {
  if (cols_ == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  values.resize(Matrix::checked_size(rows_, cols_ + 1));
  rows = rows_;
  cols = cols_;
  known_finite = false;
  known_means.reset();
}

Columns Columns::from(MatrixView x) {
  Columns out;
  out.reshape(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + i * x.cols;
    for (std::size_t j = 0; j < x.cols; ++j) out.column(j)[i] = row[j];
  }
  return out;
}

Matrix add_bias_column(MatrixView x) {
  Matrix out(x.rows, x.cols + 1);
  for (std::size_t i = 0; i < x.rows; ++i) {
    auto row = out.row(i);
    row[0] = 1.0;
    std::copy_n(x.data + i * x.cols, x.cols, row.begin() + 1);
  }
  return out;
}

void LinearRegression::fit_columns(Columns& x, std::span<const double> y) {
  lapack::run_on_calling_thread();
  check_fit_inputs(x, y, "least squares");
  x.known_finite = false;  // LAPACK overwrites the predictors
  const std::size_t n = x.rows;
  const std::size_t q = x.cols + (bias_ ? 1 : 0);
  if (q == 0) {
    coefficients_ = std::vector<double>();
    return;
  }
  if (n == 0) {
    // No equations: every c minimises the (empty) residual, and the minimum-norm one is zero.
    coefficients_ = std::vector<double>(q, 0.0);
    return;
  }
  // With an intercept: the weights w of the centred predictors and the intercept ȳ − x̄ · w, the same least-squares
  // solution as that of [1, x] and better conditioned when the columns' means are far from zero.
  const std::vector<double> means = bias_ ? take_means(x) : std::vector<double>();
  if (std::optional<std::vector<double>> weights = solve_normal_equations(x.column(0), n, x.cols, means, y, 0.0)) {
    coefficients_ = bias_ ? with_intercept(*weights, means, y) : std::move(*weights);
    return;
  }
  // A = [1, x] (or x) in column-major order: the room before the predictors takes the intercept column.
  if (bias_) std::fill_n(x.values.begin(), n, 1.0);
  coefficients_ = least_squares_by_svd(x.values.data() + (bias_ ? 0 : n), n, q, y);
}

std::vector<double> least_squares_by_svd(double* a, std::size_t n, std::size_t q, std::span<const double> y) {
  lapack::run_on_calling_thread();
  if (q == 0) return {};
  if (n == 0) return std::vector<double>(q, 0.0);
  // The right-hand side holds max(n, q) entries; with n < q the rows beyond n start as zeros,
  // and on return the first q entries hold the solution.
  std::vector<double> b(std::max(n, q), 0.0);
  std::copy(y.begin(), y.end(), b.begin());
  std::vector<double> singular_values(std::min(n, q));

  const int m = lapack::dimension(n, "matrix rows");
  const int cols = lapack::dimension(q, "matrix columns");
  const int ldb = lapack::dimension(b.size(), "right-hand side length");
  const int nrhs = 1;
  // Singular values at or below machine precision times the largest one count as zero.
  const double rcond = -1.0;
  int rank = 0, info = 0;
  double work_query = 0.0;
  int iwork_query = 0;
  const int query = -1;
  dgelsd_(&m, &cols, &nrhs, a, &m, b.data(), &ldb, singular_values.data(), &rcond, &rank, &work_query, &query,
          &iwork_query, &info);
  if (info != 0) throw InternalError("dgelsd workspace query failed with info " + std::to_string(info));
  const int lwork = lapack::dimension(static_cast<std::size_t>(work_query), "dgelsd workspace");
  std::vector<double> work(std::max(lwork, 1));
  std::vector<int> iwork(std::max(iwork_query, 1));
  dgelsd_(&m, &cols, &nrhs, a, &m, b.data(), &ldb, singular_values.data(), &rcond, &rank, work.data(), &lwork,
          iwork.data(), &info);
  if (info < 0) throw InternalError("dgelsd rejected argument " + std::to_string(-info));
  if (info > 0) throw InternalError("least squares: the singular value decomposition did not converge");
  b.resize(q);
  return b;
}

void Ridge::fit_columns(Columns& x, std::span<const double> y) {
  lapack::run_on_calling_thread();
  check_fit_inputs(x, y, "ridge regression");
  x.known_finite = false;  // may be centred in place and overwritten by LAPACK
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (n == 0) throw InternalError("ridge regression needs at least one row: there are no column means");

  // Without `bias` nothing is centred.
  const std::vector<double> means = bias_ ? take_means(x) : std::vector<double>(p, 0.0);

  std::vector<double> weights(p, 0.0);
  if (p > 0) {
    if (std::optional<std::vector<double>> solved = solve_normal_equations(x.column(0), n, p, means, y, alpha_)) {
      weights = std::move(*solved);
    } else {
      // The centred predictors Xc = X − x̄, in place; dgesvd then overwrites them.
      std::uint64_t marks = 0;
      for (std::size_t j = 0; j < p; ++j) {
        double* column = x.column(j);
        for (std::size_t i = 0; i < n; ++i) {
          column[i] -= means[j];
          marks |= non_finite_mark(column[i]);
        }
      }
      // Finite predictors can still overflow in their sum or their difference from the mean; the
      // decomposition of a matrix holding infinities never ends, so it is not started.
      if ((marks >> 63) != 0)
        throw ValueError("ridge regression: centring the predictors overflows to infinity; the values are too large");
      weights = ridge_weights_by_svd(x.column(0), n, p, y, alpha_);
    }
  }

  coefficients_ = bias_ ? with_intercept(weights, means, y) : std::move(weights);
}

std::vector<double> ridge_weights_by_svd(double* centred, std::size_t n, std::size_t p, std::span<const double> y,
                                         double alpha) {
  lapack::run_on_calling_thread();
  std::vector<double> weights(p, 0.0);
  if (n == 0 || p == 0) return weights;
  // Thin decomposition (job "S"): U_k is n x k and V_kᵀ is k x p with k = min(n, p); the n x n U is never formed.
  const std::size_t k = std::min(n, p);
  std::vector<double> s(k), u(Matrix::checked_size(n, k)), vt(Matrix::checked_size(k, p));
  const int rows = lapack::dimension(n, "matrix rows");
  const int cols = lapack::dimension(p, "matrix columns");
  const int ldvt = lapack::dimension(k, "singular value count");
  int info = 0;
  double work_query = 0.0;
  const int query = -1;
  dgesvd_("S", "S", &rows, &cols, centred, &rows, s.data(), u.data(), &rows, vt.data(), &ldvt, &work_query, &query,
          &info, 1, 1);
  if (info != 0) throw InternalError("dgesvd workspace query failed with info " + std::to_string(info));
  const int lwork = lapack::dimension(static_cast<std::size_t>(work_query), "dgesvd workspace");
  std::vector<double> work(std::max(lwork, 1));
  dgesvd_("S", "S", &rows, &cols, centred, &rows, s.data(), u.data(), &rows, vt.data(), &ldvt, work.data(), &lwork,
          &info, 1, 1);
  if (info < 0) throw InternalError("dgesvd rejected argument " + std::to_string(-info));
  if (info > 0) throw InternalError("ridge regression: the singular value decomposition did not converge");

  // z = d ⊙ (U_kᵀ y) with d_i = s_i / (s_i² + alpha); nothing is cut off, so alpha = 0 and s_i = 0 give NaN.
  std::vector<double> z(k);
  lapack::gemv_transposed(n, k, u.data(), n, y.data(), z.data());
  for (std::size_t i = 0; i < k; ++i) z[i] *= s[i] / (s[i] * s[i] + alpha);
  // w = V_k z = (V_kᵀ)ᵀ z.
  lapack::gemv_transposed(k, p, vt.data(), k, z.data(), weights.data());
  return weights;
}

std::optional<std::vector<double>> solve_normal_equations(const double* a_columns, std::size_t n, std::size_t p,
                                                          std::span<const double> means, std::span<const double> y,
                                                          double alpha) {
  lapack::run_on_calling_thread();
  if (n == 0 || p == 0) return std::vector<double>(p, 0.0);
  if (!means.empty() && means.size() != p) throw InternalError("the normal equations were given means that do not fit");
  const int order = lapack::dimension(p, "matrix columns");
  // G = Aᵀ A + alpha I (upper triangle, column-major p x p) and b = Aᵀ y, with A = `a_columns` less `means`.
  std::vector<double> a(Matrix::checked_size(p, p), 0.0), b(p, 0.0);
  const double one = 1.0;
  // Rows are taken in fixed chunks whose sums are found in parallel and added in chunk order, so G and b never
  // depend on the number of threads. Within a chunk, block after block of rows is centred into a small buffer that
  // stays in cache and added into the chunk's sums, so the predictors themselves are only read.
  constexpr std::size_t kBlockRows = 512, kChunkRows = 32 * kBlockRows;
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  const std::size_t sums_size = Matrix::checked_size(p, p + 1);  // G, then b
  std::vector<double> sums(Matrix::checked_size(chunks, sums_size), 0.0);
  const auto sum_chunk = [&](std::size_t chunk) {
    double* const g = sums.data() + chunk * sums_size;
    double* const r = g + p * p;
    const std::size_t end = std::min(n, (chunk + 1) * kChunkRows);
    std::vector<double> block(Matrix::checked_size(std::min(end - chunk * kChunkRows, kBlockRows), p));
    for (std::size_t start = chunk * kChunkRows; start < end; start += kBlockRows) {
      const std::size_t count = std::min(kBlockRows, end - start);
      for (std::size_t j = 0; j < p; ++j) {
        const double* from = a_columns + j * n + start;
        double* into = block.data() + j * count;
        const double mean = means.empty() ? 0.0 : means[j];
        for (std::size_t i = 0; i < count; ++i) into[i] = from[i] - mean;
      }
      const int rows = lapack::dimension(count, "matrix rows");
      const int step = 1;
      pause_point();
      dsyrk_("U", "T", &order, &rows, &one, block.data(), &rows, &one, g, &order, 1, 1);
      dgemv_("T", &rows, &order, &one, block.data(), &rows, y.data() + start, &step, &one, r, &step, 1);
    }
  };
  if (chunks == 1) {
    sum_chunk(0);
  } else {
    tbb::parallel_for(std::size_t{0}, chunks, sum_chunk);
  }
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const double* partial = sums.data() + chunk * sums_size;
    for (std::size_t k = 0; k < p * p; ++k) a[k] += partial[k];
    for (std::size_t k = 0; k < p; ++k) b[k] += partial[p * p + k];
  }
  // Scaled to a unit diagonal, G' = D G D and b' = D b with D = diag(G_ii^(-1/2)), so the condition number judged
  // below is that of the columns' angles rather than of their units.
  std::vector<double> scale(p);
  for (std::size_t i = 0; i < p; ++i) {
    const double diagonal = a[i * p + i] + alpha;
    // Also false for NaN: a zero column without a penalty, or an unusable alpha, is left to the decomposition.
    if (!(diagonal > 0.0 && std::isfinite(diagonal))) return std::nullopt;
    scale[i] = 1.0 / std::sqrt(diagonal);
  }
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < j; ++i) a[j * p + i] *= scale[i] * scale[j];
    a[j * p + j] = 1.0;
    b[j] *= scale[j];
  }
  // The 1-norm of the symmetric G', for the condition estimate.
  double norm = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    double column = 0.0;
    for (std::size_t i = 0; i < p; ++i) column += std::fabs(i <= j ? a[j * p + i] : a[i * p + j]);
    norm = std::max(norm, column);
  }
  if (!std::isfinite(norm)) return std::nullopt;
  int info = 0;
  dpotrf_("U", &order, a.data(), &order, &info, 1);
  if (info < 0) throw InternalError("dpotrf rejected argument " + std::to_string(-info));
  if (info > 0) return std::nullopt;  // not positive definite in floating point
  double reciprocal_condition = 0.0;
  std::vector<double> work(3 * p);
  std::vector<int> iwork(p);
  dpocon_("U", &order, a.data(), &order, &norm, &reciprocal_condition, work.data(), iwork.data(), &info, 1);
  if (info != 0) throw InternalError("dpocon rejected argument " + std::to_string(-info));
  if (!(reciprocal_condition * kMaxNormalCondition >= 1.0)) return std::nullopt;
  const int nrhs = 1;
  dpotrs_("U", &order, &nrhs, a.data(), &order, b.data(), &order, &info, 1);
  if (info != 0) throw InternalError("dpotrs rejected argument " + std::to_string(-info));
  for (std::size_t i = 0; i < p; ++i) {
    b[i] *= scale[i];
    if (!std::isfinite(b[i])) return std::nullopt;
  }
  return b;
}

std::size_t Solver::learned_bytes() const {
  return coefficients() ? coefficients()->size() * sizeof(double) : 0;
}

const std::vector<double>& Solver::saved_coefficients() const {
  if (!bias()) throw InternalError("a solver without an intercept cannot be saved");
  if (!coefficients()) throw InternalError("an unfitted solver cannot be saved as a kept model");
  return *coefficients();
}

namespace {

std::vector<double> read_coefficients(serial::Reader& in, const SavedSolverContext& context) {
  std::vector<double> values = in.f64s("a solver's coefficients");
  if (values.size() != context.columns)
    throw ValueError("a solver of the state holds " + std::to_string(values.size()) + " coefficients for a table of " +
                     std::to_string(context.columns) + " columns");
  return values;
}

// The reader of every kind of saved solver.
struct SolverReader {
  std::uint8_t kind;
  std::unique_ptr<Solver> (*read)(serial::Reader&, const SavedSolverContext&);
};
constexpr SolverReader kSolverReaders[] = {
    {LinearRegression::kKind, &LinearRegression::read},
    {Ridge::kKind, &Ridge::read},
    {PMM::kKind, &PMM::read},
    {BayesianRidge::kKind, &BayesianRidge::read},
};

}  // namespace

std::unique_ptr<Solver> LinearRegression::read(serial::Reader& in, const SavedSolverContext& context) {
  return std::make_unique<LinearRegression>(read_coefficients(in, context), true);
}

std::unique_ptr<Solver> Ridge::read(serial::Reader& in, const SavedSolverContext& context) {
  const double alpha = in.f64("a ridge penalty");
  return std::make_unique<Ridge>(alpha, read_coefficients(in, context), true);
}

std::unique_ptr<Solver> BayesianRidge::read(serial::Reader& in, const SavedSolverContext& context) {
  const double alpha = in.f64("a noise precision");
  const double lambda = in.f64("a weight precision");
  return std::make_unique<BayesianRidge>(read_coefficients(in, context), alpha, lambda);
}

std::unique_ptr<Solver> read_solver(serial::Reader& in, const SavedSolverContext& context) {
  const std::uint8_t kind = in.u8("a solver's kind");
  for (const SolverReader& reader : kSolverReaders)
    if (reader.kind == kind) return reader.read(in, context);
  throw ValueError("the state holds a solver of unknown kind " + std::to_string(kind));
}

void Solver::restore_generator(const std::array<std::uint64_t, 4>&) {
  throw InternalError("a solver that draws nothing has no generator to restore");
}

std::unique_ptr<Solver> make_linear_solver(SolverKind kind, double alpha) {
  switch (kind) {
    case SolverKind::Linear:
      return std::make_unique<LinearRegression>(true);
    case SolverKind::Ridge:
      return std::make_unique<Ridge>(alpha, true);
    case SolverKind::Bayes:
      return std::make_unique<BayesianRidge>();
    case SolverKind::Pmm:
      break;
  }
  throw InternalError("predictive mean matching is not a regression of its own");
}

}  // namespace imputer::mice::backend
