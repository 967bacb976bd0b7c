// Column-wise imputation: the column means, the SimpleImputer's fill values, and the starting fill of the iterative
// imputers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imputer/kinds.hpp"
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

// What a numeric column is filled with. A categorical column is always filled with its most frequent level.
enum class Strategy { Mean, Median, MostFrequent };

// The median of the present entries of column `column`: the middle one of an odd count, else (a + b) / 2 of the two
// middle ones (as NumPy's median computes it); NaN without a present entry.
double column_median(MatrixView table, std::size_t column);
// The present value of column `column` that occurs most often, ties going to the smallest; NaN without a present
// entry. -0.0 and 0.0 count as one value.
double column_most_frequent(MatrixView table, std::size_t column);
// The code among 0 … levels - 1 that occurs most often in column `column`, ties going to the lowest code (the first
// level in the column's order); NaN without a present entry.
double column_mode_code(MatrixView table, std::size_t column, std::uint32_t levels);

struct SimpleImputer {
  Strategy strategy = Strategy::Mean;
  // The fill value of each column of the last fitted table (its mean, median or most frequent value, and for a
  // categorical column its most frequent level's code), held as column means are held; absent before the first fit.
  std::optional<ColumnMeans> fills;

  // `kinds` is empty or holds one kind per column. Columns are filled independently, so the numeric columns of a
  // table with categorical ones get the fill values they would get alone.
  void fit(MatrixView matrix, const ColumnKinds& kinds = {});

  // Throws ValueError when a column without a learned fill value holds a missing entry.
  void check_columns(MatrixView matrix) const;

  // A new matrix: the input with every missing entry replaced by its column's fill value. InternalError for a
  // missing entry before the first fit.
  Matrix impute(MatrixView matrix) const;
  // The same fill written into `out`, as `ColumnMeans::fill_into`.
  void impute_into(MatrixView matrix, double* out) const;
};

}  // namespace imputer::simple
