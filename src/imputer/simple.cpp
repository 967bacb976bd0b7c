// Column means and the mean fill.
#include "imputer/simple.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::simple {

ColumnMeans ColumnMeans::of(MatrixView matrix) {
  const std::size_t cols = matrix.cols;
  std::vector<double> sums(cols, 0.0);
  std::vector<double> missing(cols, 0.0);
  // One row-major pass; every column still accumulates in ascending row order:
  // s <- entry + s over the present entries, c counts the NaN entries.
  double* __restrict sum = sums.data();
  double* __restrict count = missing.data();
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    const double* __restrict row = matrix.data + i * cols;
    // Branch-free, so the compiler can vectorise across the columns of a row.
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[j];
      const bool absent = std::isnan(v);
      count[j] += absent ? 1.0 : 0.0;
      sum[j] = absent ? sum[j] : v + sum[j];
    }
  }
  // mean = s / (rows - c); 0 / 0 gives NaN for a column without a present entry.
  const double rows = static_cast<double>(matrix.rows);
  for (std::size_t j = 0; j < cols; ++j) sums[j] = sums[j] / (rows - missing[j]);
  return ColumnMeans(std::move(sums));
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

// Fills `out` (already holding the entries of the input) from `means`, absent before a fit.
void fill_missing(double* out, std::size_t rows, std::size_t cols, const std::vector<double>* means) {
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = out + i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      if (!std::isnan(row[j])) continue;
      if (means == nullptr) throw InternalError("Imputer not fitted, please call fit first");
      if (j >= means->size())
        throw InternalError("index out of range: column " + std::to_string(j) + " has no learned mean (" +
                            std::to_string(means->size()) + " means)");
      row[j] = (*means)[j];
    }
  }
}

void fill_into(MatrixView matrix, double* out, const std::vector<double>* means) {
  const std::size_t rows = matrix.rows, cols = matrix.cols;
  if (rows == 0 || cols == 0) return;
  // Tables whose every missing entry has a mean take the fused copy-and-fill; anything else
  // goes through the checked fill, which stops at the first entry without a mean.
  const bool all_means = means != nullptr && means->size() >= cols;
  constexpr std::size_t kRowsPerTask = 8192;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kRowsPerTask), [&](const auto& range) {
    const std::size_t begin = range.begin() * cols, end = range.end() * cols;
    if (all_means) {
      const double* __restrict fill = means->data();
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const double* __restrict in_row = matrix.data + i * cols;
        double* __restrict out_row = out + i * cols;
        for (std::size_t j = 0; j < cols; ++j) out_row[j] = std::isnan(in_row[j]) ? fill[j] : in_row[j];
      }
    } else {
      std::copy(matrix.data + begin, matrix.data + end, out + begin);
      fill_missing(out + begin, range.size(), cols, means);
    }
  });
}

Matrix filled(MatrixView matrix, const std::vector<double>* means) {
  Matrix out = matrix.copy();
  fill_missing(out.values.data(), out.rows, out.cols, means);
  return out;
}

}  // namespace

Matrix ColumnMeans::fill(MatrixView table) const { return filled(table, &values_); }

void ColumnMeans::fill_into(MatrixView table, double* out) const { simple::fill_into(table, out, &values_); }

Matrix SimpleImputer::impute(MatrixView matrix) const { return filled(matrix, means ? &means->values() : nullptr); }

void SimpleImputer::impute_into(MatrixView matrix, double* out) const {
  simple::fill_into(matrix, out, means ? &means->values() : nullptr);
}

}  // namespace imputer::simple
