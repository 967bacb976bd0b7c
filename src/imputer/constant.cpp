// Constant fill.
#include "imputer/constant.hpp"

#include <algorithm>
#include <cmath>

#include "imputer/pause.hpp"

namespace imputer::constant {

Matrix ConstantImputer::impute(MatrixView matrix) const {
  // A positive-zero fill starts from the zero-filled storage of the new matrix;
  // any other value is written entry by entry.
  Matrix out(matrix.rows, matrix.cols);
  const bool positive_zero = value == 0.0 && !std::signbit(value);
  if (!positive_zero) std::fill(out.values.begin(), out.values.end(), value);
  const std::size_t n = matrix.size();
  pause_point();
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(matrix.data[k])) out.values[k] = matrix.data[k];
  return out;
}

}  // namespace imputer::constant
