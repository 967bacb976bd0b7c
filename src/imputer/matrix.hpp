// Row-major matrices of 64-bit floats, the one data type every imputer works on.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "imputer/errors.hpp"

namespace imputer {

// rows x cols entries, entry (i, j) at i * cols + j; NaN is the only missing mark.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;

  Matrix() = default;
  // Zero-filled.
  Matrix(std::size_t rows_, std::size_t cols_) : rows(rows_), cols(cols_), values(checked_size(rows_, cols_)) {}
  Matrix(std::size_t rows_, std::size_t cols_, std::vector<double> values_)
      : rows(rows_), cols(cols_), values(std::move(values_)) {
    if (values.size() != checked_size(rows, cols)) throw InternalError("matrix storage does not match its shape");
  }

  double& operator()(std::size_t i, std::size_t j) noexcept { return values[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const noexcept { return values[i * cols + j]; }
  std::span<double> row(std::size_t i) noexcept { return {values.data() + i * cols, cols}; }
  std::span<const double> row(std::size_t i) const noexcept { return {values.data() + i * cols, cols}; }
  std::size_t size() const noexcept { return values.size(); }

  // rows * cols, refusing shapes whose element count does not fit in memory at all.
  static std::size_t checked_size(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > (static_cast<std::size_t>(-1) / sizeof(double)) / cols)
      throw ValueError("a table of " + std::to_string(rows) + " x " + std::to_string(cols) +
                       " entries does not fit in memory");
    return rows * cols;
  }
};

// A read-only row-major view; the storage belongs to someone else and outlives the view.
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  MatrixView() = default;
  MatrixView(const double* data_, std::size_t rows_, std::size_t cols_) : data(data_), rows(rows_), cols(cols_) {}
  MatrixView(const Matrix& m) : data(m.values.data()), rows(m.rows), cols(m.cols) {}  // NOLINT: implicit by design

  double operator()(std::size_t i, std::size_t j) const noexcept { return data[i * cols + j]; }
  std::span<const double> row(std::size_t i) const noexcept { return {data + i * cols, cols}; }
  std::size_t size() const noexcept { return rows * cols; }
  Matrix copy() const { return Matrix(rows, cols, std::vector<double>(data, data + rows * cols)); }
};

}  // namespace imputer
