// Row-to-row distances of the nearest-neighbour imputer; both tolerate NaN on either side.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"

namespace imputer::knn {

enum class Metric { NanEuclid, ExpectedDistance };

// Penalty of a coordinate missing in both rows: the double nearest to 0.333, not one third.
inline constexpr double kBothMissingPenalty = 0.333;

namespace detail {

// All ones when v is present (not NaN), all zeros when it is missing.
inline std::uint64_t present_mask(double v) noexcept { return -static_cast<std::uint64_t>(v == v); }

// v where mask is all ones, +0 where it is all zeros; `(keep | other)` merges two disjoint picks.
inline std::uint64_t pick(double v, std::uint64_t mask) noexcept { return std::bit_cast<std::uint64_t>(v) & mask; }

}  // namespace detail

// The metric loops below have no branch and no early exit: every coordinate is evaluated and
// the unwanted terms are masked to +0. Adding +0 leaves a running sum unchanged (the sums start
// at +0 and never become -0), so each sum is exactly the plain running sum in index order. The
// compiler vectorises them on targets with 64-bit integer compares (x86-64-v2 and later); the
// additions stay in index order there too.

// Squared Euclidean distance over the coordinates present in both rows, scaled up by the share
// of coordinates used: S * (p / m), with S the sum of squared differences and m their count.
// +inf when p = 0 or no coordinate is present in both rows. Reads target.size() entries of donor.
inline double nan_euclid(std::span<const double> target, std::span<const double> donor) noexcept {
  using detail::pick;
  using detail::present_mask;
  const std::size_t p = target.size();
  const double* a = target.data();
  const double* b = donor.data();
  double squares = 0.0;
  std::uint64_t shared = 0;
  for (std::size_t i = 0; i < p; ++i) {
    const std::uint64_t both = present_mask(a[i]) & present_mask(b[i]);
    const double diff = a[i] - b[i];
    squares += std::bit_cast<double>(pick(diff * diff, both));
    shared -= both;  // both is 0 or -1
  }
  if (shared == 0) return std::numeric_limits<double>::infinity();
  return squares * (static_cast<double>(p) / static_cast<double>(shared));
}

// Euclidean distance over the shared coordinates plus a penalty T for every other coordinate:
// T + sqrt(S). A coordinate present on one side only, with value v, costs max(v, 1 - v) (+inf
// for a present infinity of either sign); one missing on both sides costs 0.333. The penalties
// are added after the root. 0 when p = 0. Reads target.size() entries of donor.
inline double expected_distance(std::span<const double> target, std::span<const double> donor) noexcept {
  using detail::pick;
  using detail::present_mask;
  const std::size_t p = target.size();
  const double* a = target.data();
  const double* b = donor.data();
  double squares = 0.0;
  double penalty = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const std::uint64_t a_present = present_mask(a[i]);
    const std::uint64_t b_present = present_mask(b[i]);
    const double diff = a[i] - b[i];
    squares += std::bit_cast<double>(pick(diff * diff, a_present & b_present));
    // The value of the one present side (meaningful only when exactly one side is present).
    const double lone = std::bit_cast<double>(pick(a[i], a_present) | pick(b[i], ~a_present));
    const double lone_cost = lone > 1.0 - lone ? lone : 1.0 - lone;
    penalty += std::bit_cast<double>(pick(lone_cost, a_present ^ b_present) |
                                     pick(kBothMissingPenalty, ~(a_present | b_present)));
  }
  return penalty + std::sqrt(squares);
}

// One target row as the block kernels read it. Storage for `cols` coordinates is reserved at
// construction, so preparing a row allocates nothing.
class TargetRow {
 public:
  explicit TargetRow(std::size_t cols) { present_.reserve(cols); }

  void assign(std::span<const double> values) {
    values_ = values;
    present_.clear();
    finite_ = true;
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (std::isnan(values[c])) continue;
      present_.push_back(c);
      finite_ = finite_ && std::isfinite(values[c]);
    }
  }

  std::span<const double> values() const noexcept { return values_; }
  // The present coordinates, ascending.
  std::span<const std::size_t> present() const noexcept { return present_; }
  // No present coordinate is infinite.
  bool finite() const noexcept { return finite_; }

 private:
  std::span<const double> values_;
  std::vector<std::size_t> present_;
  bool finite_ = true;
};

// The distances from one target row to many donor rows, equal bit for bit to nan_euclid or
// expected_distance applied to each pair.
//
// The donors are kept column by column and sixteen donors are handled side by side, one target
// coordinate at a time: each donor's sums still grow in coordinate order, while the work on
// neighbouring donors runs in vector lanes.
class DonorDistances {
 public:
  // Donors per call of compute in the pass; a multiple of the kernel's step.
  static constexpr std::size_t kBlock = 256;

  // Copies `donors` column by column; `donors` must outlive this object.
  DonorDistances(MatrixView donors, Metric metric);

  std::size_t donors() const noexcept { return rows_.rows; }
  // out[j - first] := distance(target, donor j) for j in [first, last).
  // The target must have the donors' column count.
  void compute(const TargetRow& target, std::size_t first, std::size_t last, double* out) const noexcept;

 private:
  MatrixView rows_;
  Metric metric_;
  std::vector<double> columns_;     // columns_[c * donors + i] = donor i, column c
  std::vector<double> lone_costs_;  // expected_distance only: the cost of that cell when the
                                    // target misses column c (max(v, 1 - v), or 0.333 if missing)
};

}  // namespace imputer::knn
