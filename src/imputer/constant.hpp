// Constant fill: every missing entry takes one fixed value.
#pragma once

#include "imputer/matrix.hpp"

namespace imputer::constant {

struct ConstantImputer {
  double value = 0.0;

  // A new matrix holding the present entries of `matrix` and `value` everywhere else.
  Matrix impute(MatrixView matrix) const;
};

}  // namespace imputer::constant
