// Settings of the nearest-neighbour imputer and its fit and transform.
#include "imputer/knn/model.hpp"

#include <string>

#include "imputer/errors.hpp"

namespace imputer::knn {

Matrix KnnImputer::transform(MatrixView table, Monitor& monitor) const {
  if (!fitted_data) throw TypeError("Imputer is not fitted");
  return impute(*fitted_data, table, metric, weights, k, monitor);
}

}  // namespace imputer::knn
