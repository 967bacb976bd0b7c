// The nearest-neighbour imputer: its settings and the donor matrix learned by fit.
#pragma once

#include <cstdint>
#include <optional>

#include "imputer/knn/neighbours.hpp"
#include "imputer/matrix.hpp"

namespace imputer::knn {

struct KnnImputer {
  Metric metric = Metric::NanEuclid;
  Weights weights = Weights::Uniform;
  std::uint64_t k = 5;  // donors per missing cell; 0 takes one
  // The donor matrix of the last fit, missing cells included; absent until the first fit.
  std::optional<Matrix> fitted_data;

  bool fitted() const noexcept { return fitted_data.has_value(); }
  // Keeps `data` as the donor matrix, replacing the previous one.
  void fit(Matrix data) noexcept { fitted_data = std::move(data); }
  // A copy of `table` with its missing cells filled from the donor rows. Throws TypeError before
  // the first fit and ValueError when the column count differs from the donor matrix's.
  // `monitor` counts the rows filled and may stop the call between rows.
  Matrix transform(MatrixView table, Monitor& monitor) const;
  Matrix transform(MatrixView table) const {
    Monitor quiet;
    return transform(table, quiet);
  }
};

}  // namespace imputer::knn
