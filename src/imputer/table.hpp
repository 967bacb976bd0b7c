// Table pieces every imputer needs: which entries are present, the predictor rows of a column, the refusal of a
// table of another width, and the order-preserving key of a double.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"

namespace imputer {

// Refuses, before any work, a table of `columns` columns given to an imputer fitted on `fitted`:
// ValueError "table has q columns, the imputer was fitted on p".
void require_fitted_columns(std::size_t columns, std::size_t fitted);

// The number of present (non-NaN) entries of every column.
std::vector<std::size_t> present_counts(MatrixView table);

// The rows where column `column` is missing (NaN), ascending.
std::vector<std::size_t> missing_rows(MatrixView table, std::size_t column);

// The rows `rows` of `table` without column `skip`, in the order given, written into `out` (its storage reused).
void rows_without_column(MatrixView table, std::span<const std::size_t> rows, std::size_t skip, Matrix& out);

// A key whose unsigned order is the IEEE 754 total order of doubles:
// -NaN < -inf < negative numbers < -0 < +0 < positive numbers < +inf < +NaN.
inline std::uint64_t total_order_key(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// The double whose total_order_key is `key`, bit for bit.
inline double from_total_order_key(std::uint64_t key) noexcept {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

}  // namespace imputer
