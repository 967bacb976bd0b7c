// Table pieces every imputer needs.
#include "imputer/table.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace imputer {

void require_fitted_columns(std::size_t columns, std::size_t fitted) {
  if (columns != fitted)
    throw ValueError("table has " + std::to_string(columns) + " columns, the imputer was fitted on " +
                     std::to_string(fitted));
}

// A column with no present entry counts 0, and a table with no rows gives a zero for every column.
std::vector<std::size_t> present_counts(MatrixView table) {
  std::vector<std::size_t> counts(table.cols, 0);
  for (std::size_t i = 0; i < table.rows; ++i) {
    const auto row = table.row(i);
    for (std::size_t j = 0; j < table.cols; ++j) counts[j] += std::isnan(row[j]) ? 0 : 1;
  }
  return counts;
}

std::vector<std::size_t> missing_rows(MatrixView table, std::size_t column) {
  // A column past the last throws InternalError before any row is scanned.
  if (column >= table.cols) throw InternalError("column " + std::to_string(column) + " is out of range");
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < table.rows; ++i)
    if (std::isnan(table(i, column))) rows.push_back(i);
  return rows;
}

void rows_without_column(MatrixView table, std::span<const std::size_t> rows, std::size_t skip, Matrix& out) {
  if (skip >= table.cols)
    throw InternalError("index out of range: column " + std::to_string(skip) + " of a table with " +
                        std::to_string(table.cols) + " columns");
  out.rows = rows.size();
  out.cols = table.cols - 1;
  // The shape is set and the storage resized before any row is checked, so a reused Matrix keeps
  // its vector's capacity.
  out.values.resize(Matrix::checked_size(out.rows, out.cols));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // A bad row index throws midway, leaving out already reshaped and its earlier rows filled.
    if (rows[k] >= table.rows) throw InternalError("row " + std::to_string(rows[k]) + " is out of range");
    const auto source = table.row(rows[k]);
    auto target = out.row(k);
    // Example: with 4 columns and skip 1, source entry 0 goes to target 0, and entries 2 and 3 go
    // to targets 1 and 2.
    std::copy(source.begin(), source.begin() + skip, target.begin());
    std::copy(source.begin() + skip + 1, source.end(), target.begin() + skip);
  }
}

}  // namespace imputer
