// Settings of the nearest-neighbour imputer and its fit and transform.
#include "imputer/knn/model.hpp"

#include <string>

#include "imputer/errors.hpp"

namespace imputer::knn {

Metric parse_metric(std::string_view name) {
  if (name == "nan_euclid") return Metric::NanEuclid;
  if (name == "expected_distance") return Metric::ExpectedDistance;
  throw ValueError("metric must be \"nan_euclid\" or \"expected_distance\", not \"" + std::string(name) + "\"");
}

Weights parse_weights(std::string_view name) {
  if (name == "uniform") return Weights::Uniform;
  if (name == "distance") return Weights::Distance;
  throw ValueError("weights must be \"uniform\" or \"distance\", not \"" + std::string(name) + "\"");
}

KnnImputer KnnImputer::from_names(std::uint64_t k, std::string_view metric, std::string_view weights) {
  const Weights parsed_weights = parse_weights(weights);
  return KnnImputer{.metric = parse_metric(metric), .weights = parsed_weights, .k = k, .fitted_data = std::nullopt};
}

Matrix KnnImputer::transform(MatrixView table, Monitor& monitor) const {
  if (!fitted_data) throw TypeError("Imputer is not fitted");
  return impute(*fitted_data, table, metric, weights, k, monitor);
}

}  // namespace imputer::knn
