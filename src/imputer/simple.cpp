// Column means and the mean fill.
#include "imputer/simple.hpp"

#include <cmath>
#include <string>

namespace imputer::simple {

void SimpleImputer::fit_impl(MatrixView matrix) {
  const std::size_t cols = matrix.cols;
  std::vector<double> sums(cols, 0.0);
  std::vector<double> missing(cols, 0.0);
  // One row-major pass; every column still accumulates in ascending row order:
  // s <- entry + s over the present entries, c counts the NaN entries.
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    const double* row = matrix.data + i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[j];
      if (std::isnan(v))
        missing[j] += 1.0;
      else
        sums[j] = v + sums[j];
    }
  }
  // mean = s / (rows - c); 0 / 0 gives NaN for a column without a present entry.
  const double rows = static_cast<double>(matrix.rows);
  for (std::size_t j = 0; j < cols; ++j) sums[j] = sums[j] / (rows - missing[j]);
  means = std::move(sums);
}

void SimpleImputer::check_columns(MatrixView matrix) const {
  if (!means) return;
  const std::size_t fitted = means->size();
  if (matrix.cols <= fitted) return;
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    const double* row = matrix.data + i * matrix.cols;
    for (std::size_t j = fitted; j < matrix.cols; ++j)
      if (std::isnan(row[j]))
        throw ValueError("column " + std::to_string(j) + " has a missing entry but the imputer learned means for " +
                         std::to_string(fitted) + " columns only");
  }
}

namespace {

// Fills `out` (already holding the entries of the input) from `means`.
void fill_missing(double* out, std::size_t rows, std::size_t cols, const std::optional<std::vector<double>>& means) {
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = out + i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      if (!std::isnan(row[j])) continue;
      if (!means) throw InternalError("Imputer not fitted, please call fit first");
      if (j >= means->size())
        throw InternalError("index out of range: column " + std::to_string(j) + " has no learned mean (" +
                            std::to_string(means->size()) + " means)");
      row[j] = (*means)[j];
    }
  }
}

}  // namespace

Matrix SimpleImputer::impute(MatrixView matrix) const {
  Matrix out = matrix.copy();
  fill_missing(out.values.data(), out.rows, out.cols, means);
  return out;
}

void SimpleImputer::impute_in_place(Matrix& matrix) const {
  fill_missing(matrix.values.data(), matrix.rows, matrix.cols, means);
}

}  // namespace imputer::simple
