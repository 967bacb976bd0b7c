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
#include "imputer/vector_width.hpp"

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

// Up to kGroup target rows, none with an infinite coordinate, as the grouped kernel reads them.
// Storage is reserved at construction, so assigning rows allocates nothing.
class TargetGroup {
 public:
  static constexpr std::size_t kGroup = 4;
  // Copies of each value in values(): the lanes of the widest vector.
  static constexpr std::size_t kLanes = 8;

  explicit TargetGroup(std::size_t cols);

  // rows.size() <= kGroup, each of `cols` entries, copied; the slots past rows.size() act as rows
  // that miss every coordinate.
  void assign(std::span<const std::span<const double>> rows);

  std::size_t size() const noexcept { return size_; }
  // values()[(c * kGroup + t) * kLanes + l], l < kLanes: coordinate c of target t, NaN where missing.
  const double* values() const noexcept { return values_.data(); }
  // all_present()[c] != 0 when every slot of the group has coordinate c.
  const std::uint8_t* all_present() const noexcept { return all_present_.data(); }
  // p / q for target t with q > 0 present coordinates, as nan_euclid rounds it; 1 when q = 0.
  // nan_euclid scales S by p / m with m <= q shared coordinates, so (rounding being monotone)
  // its value is at least S * least_scale(t) rounded.
  const double* least_scales() const noexcept { return least_scales_; }
  double least_scale(std::size_t t) const noexcept { return least_scales_[t]; }
  // Bit c % 64 of word c / 64 set when target t has coordinate c.
  std::span<const std::uint64_t> present_bits(std::size_t t) const noexcept {
    return {present_bits_.data() + t * words_, words_};
  }

 private:
  std::size_t cols_;
  std::size_t words_;
  std::size_t size_ = 0;
  double least_scales_[kGroup] = {};
  std::vector<double> values_;
  std::vector<std::uint8_t> all_present_;
  std::vector<std::uint64_t> present_bits_;
};

// The distances from target rows to many donor rows, equal bit for bit to nan_euclid or
// expected_distance applied to each pair.
//
// The donors are kept in blocks of kBlock, each column by column, padded with missing rows to a
// whole number of blocks.
// compute handles one target and sixteen donors side by side, one target coordinate at a time;
// group_sums handles kGroup targets against a block at once, so every donor value loaded serves
// them all. In both each donor's sums still grow in coordinate order, while the work on
// neighbouring donors runs in vector lanes.
class DonorDistances {
 public:
  // Donors per call of compute in the pass and per call of group_sums; a multiple of every
  // kernel's step.
  static constexpr std::size_t kBlock = 256;

  // Copies `donors` block by block; `donors` must outlive this object. `width` picks the
  // grouped kernel (results are the same with every width); it must be a supported width.
  DonorDistances(MatrixView donors, Metric metric);
  DonorDistances(MatrixView donors, Metric metric, VectorWidth width);

  std::size_t donors() const noexcept { return rows_.rows; }
  // out[j - first] := distance(target, donor j) for j in [first, last).
  // The target must have the donors' column count.
  void compute(const TargetRow& target, std::size_t first, std::size_t last, double* out) const noexcept;

  // nan_euclid only. For the block of kBlock donors starting at `first` (a multiple of kBlock
  // below donors()): sums[t * kBlock + i] := S, the sum of squared differences between target t
  // and donor first + i over the coordinates both have, in coordinate order (+0 for a padding
  // donor past donors()). Bit i % 64 of near[t * kNearWords + i / 64] is set when
  // S * group.least_scale(t) <= bounds[t]: a donor whose bit is clear is farther from target t
  // than bounds[t] (see TargetGroup::least_scale).
  void group_sums(const TargetGroup& group, std::size_t first, const double* bounds, double* sums,
                  std::uint64_t* near) const noexcept;
  static constexpr std::size_t kNearWords = kBlock / 64;
  // nan_euclid(target t, donor j) from S as group_sums gave it.
  double distance_from_sum(const TargetGroup& group, std::size_t t, std::size_t j, double sum) const noexcept;

  // What the grouped kernels read and write: `columns` is the block's first stored column.
  struct KernelArgs {
    const double* targets;
    const std::uint8_t* all_present;
    std::size_t p;
    const double* least_scales;
    const double* columns;
    const double* bounds;
    double* sums;
    std::uint64_t* near;
  };
  using GroupKernel = void (*)(const KernelArgs& args) noexcept;

 private:
  MatrixView rows_;
  Metric metric_;
  // Block by block, each block column by column: donor i, column c is at
  // columns_[(i / kBlock * p + c) * kBlock + i % kBlock]; NaN past the donors. A block is one
  // contiguous stretch of memory, read front to back.
  std::vector<double> columns_;
  std::vector<double> lone_costs_;  // expected_distance only: the cost of that cell when the
                                    // target misses column c (max(v, 1 - v), or 0.333 if missing)
  // nan_euclid only: the present coordinates of donor i as bits (as TargetGroup::present_bits),
  // and p / m for m in [0, p].
  std::vector<std::uint64_t> present_bits_;
  std::vector<double> scales_;
  GroupKernel group_kernel_ = nullptr;
};

}  // namespace imputer::knn
