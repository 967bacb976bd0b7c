// Column-mean imputation: the column means, the SimpleImputer, and the starting fill of the iterative imputers.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "imputer/matrix.hpp"

namespace imputer::simple {

// The mean of each column of a table, NaN for a column without a present entry: what SimpleImputer learns and
// what the iterative imputers start from.
class ColumnMeans {
 public:
  // Each column summed in ascending row order over its present entries.
  static ColumnMeans of(MatrixView table);
  // Means kept earlier (a saved state).
  explicit ColumnMeans(std::vector<double> values) noexcept : values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  double operator[](std::size_t column) const { return values_[column]; }
  const std::vector<double>& values() const noexcept { return values_; }

  // A copy of `table` with every missing entry replaced by its column's mean. InternalError for a missing entry
  // in a column beyond the ones these means are of.
  Matrix fill(MatrixView table) const;
  // The same fill written into `out`, rows x cols row-major storage of the caller's (uninitialised is fine). Rows
  // are filled in parallel; each entry depends on its input only.
  void fill_into(MatrixView table, double* out) const;

 private:
  std::vector<double> values_;
};

struct SimpleImputer {
  // The means of the last fitted table; absent before the first fit.
  std::optional<ColumnMeans> means;

  void fit(MatrixView matrix) { means = ColumnMeans::of(matrix); }

  // Throws ValueError when a column without a learned mean holds a missing entry.
  void check_columns(MatrixView matrix) const;

  // A new matrix: the input with every missing entry replaced by its column's mean. InternalError for a missing
  // entry before the first fit.
  Matrix impute(MatrixView matrix) const;
  // The same fill written into `out`, as `ColumnMeans::fill_into`.
  void impute_into(MatrixView matrix, double* out) const;
};

}  // namespace imputer::simple
