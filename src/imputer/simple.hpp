// Column-mean imputation: the SimpleImputer and the starting fill of the iterative imputers.
#pragma once

#include <optional>
#include <vector>

#include "imputer/matrix.hpp"

namespace imputer::simple {

struct SimpleImputer {
  // One mean per column of the last fitted table; NaN for a column without a present entry.
  std::optional<std::vector<double>> means;

  // Learns the column means; each column is summed in ascending row order.
  void fit_impl(MatrixView matrix);

  // Throws ValueError when a column without a learned mean holds a missing entry.
  void check_columns(MatrixView matrix) const;

  // A new matrix: the input with every missing entry replaced by its column's mean.
  Matrix impute(MatrixView matrix) const;
  // The same fill written into `out`, rows x cols row-major storage of the caller's
  // (uninitialised is fine). Rows are filled in parallel; each entry depends on its input only.
  void impute_into(MatrixView matrix, double* out) const;
};

}  // namespace imputer::simple
