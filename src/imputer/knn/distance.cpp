// Distances from one target row to a block of donor rows, read column by column.
#include "imputer/knn/distance.hpp"

#include <algorithm>
#include <cstring>

namespace imputer::knn {

// The helpers taking Lanes by value are always inlined into the kernels, so the vector calling
// convention that -Wpsabi warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four donors side by side; every operation on a Lanes value is the same IEEE operation done
// once per donor, so each donor's sums are exactly those of the pairwise functions.
using Lanes = double __attribute__((vector_size(32)));
using LaneMask = std::int64_t __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
// Donors per step: two Lanes values, so that two chains of additions are in flight.
constexpr std::size_t kStep = 2 * kWidth;

[[gnu::always_inline]] inline Lanes load(const double* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Lanes splat(double v) noexcept { return Lanes{v, v, v, v}; }

// b where the mask is set, a elsewhere.
[[gnu::always_inline]] inline Lanes select(LaneMask mask, Lanes b, Lanes a) noexcept {
  return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(b) & mask) | (reinterpret_cast<LaneMask>(a) & ~mask));
}

// For a present, finite target value a, a missing donor value b is replaced by a: (a - a) is
// +0 and the donor's sum of squares grows by +0, as in nan_euclid, where only shared
// coordinates count. `columns` holds the donors column by column, `m` donors per column.

// One step of kStep donors starting at `first`.
[[gnu::target_clones("avx2", "default")]] void nan_euclid_step(const double* target, std::size_t p,
                                                                const double* columns, std::size_t m,
                                                                std::size_t first, double* out) noexcept {
  const Lanes one = splat(1.0);
  Lanes squares[2] = {}, shared[2] = {};
  for (std::size_t c = 0; c < p; ++c) {
    if (std::isnan(target[c])) continue;  // adds +0 to every donor's sum
    const Lanes a = splat(target[c]);
    const double* column = columns + c * m + first;
    for (int h = 0; h < 2; ++h) {
      const Lanes b = load(column + h * kWidth);
      const LaneMask present = b == b;
      const Lanes diff = a - select(present, b, a);
      squares[h] += diff * diff;
      shared[h] += select(present, one, Lanes{});
    }
  }
  const double width = static_cast<double>(p);
  for (int h = 0; h < 2; ++h)
    for (std::size_t l = 0; l < kWidth; ++l)
      out[h * kWidth + l] = shared[h][l] == 0.0 ? std::numeric_limits<double>::infinity()
                                                : squares[h][l] * (width / shared[h][l]);
}

// `lone_costs` holds, for every donor cell, what it costs when the target misses its column.
[[gnu::target_clones("avx2", "default")]] void expected_distance_step(const double* target, std::size_t p,
                                                                       const double* columns,
                                                                       const double* lone_costs, std::size_t m,
                                                                       std::size_t first, double* out) noexcept {
  Lanes squares[2] = {}, penalty[2] = {};
  for (std::size_t c = 0; c < p; ++c) {
    const std::size_t offset = c * m + first;
    if (std::isnan(target[c])) {
      // The target misses this column: each donor pays its own cell's cost; squares grow by +0.
      for (int h = 0; h < 2; ++h) penalty[h] += load(lone_costs + offset + h * kWidth);
      continue;
    }
    const Lanes a = splat(target[c]);
    // What a donor missing this column pays: max(a, 1 - a).
    const Lanes lone_cost = splat(target[c] > 1.0 - target[c] ? target[c] : 1.0 - target[c]);
    for (int h = 0; h < 2; ++h) {
      const Lanes b = load(columns + offset + h * kWidth);
      const LaneMask present = b == b;
      const Lanes diff = a - select(present, b, a);
      squares[h] += diff * diff;
      penalty[h] += select(present, Lanes{}, lone_cost);
    }
  }
  for (int h = 0; h < 2; ++h)
    for (std::size_t l = 0; l < kWidth; ++l) out[h * kWidth + l] = penalty[h][l] + std::sqrt(squares[h][l]);
}

}  // namespace

DonorDistances::DonorDistances(MatrixView donors, Metric metric)
    : rows_(donors), metric_(metric), columns_(donors.size()) {
  const std::size_t m = donors.rows;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < donors.cols; ++c) columns_[c * m + i] = donors(i, c);
  if (metric == Metric::ExpectedDistance) {
    lone_costs_.resize(columns_.size());
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const double v = columns_[k];
      lone_costs_[k] = std::isnan(v) ? kBothMissingPenalty : (v > 1.0 - v ? v : 1.0 - v);
    }
  }
}

void DonorDistances::compute(std::span<const double> target, std::size_t first, std::size_t last,
                             double* out) const noexcept {
  const auto pairwise = [&](std::size_t j) {
    return metric_ == Metric::NanEuclid ? nan_euclid(target, rows_.row(j)) : expected_distance(target, rows_.row(j));
  };
  // An infinite target coordinate makes (a - a) NaN in the masked form: such rows, and the
  // donors left over after the last whole step, take the pairwise functions.
  const bool finite =
      std::all_of(target.begin(), target.end(), [](double v) { return std::isnan(v) || std::isfinite(v); });
  std::size_t j = first;
  if (finite) {
    const std::size_t m = rows_.rows;
    for (; j + kStep <= last; j += kStep) {
      if (metric_ == Metric::NanEuclid)
        nan_euclid_step(target.data(), target.size(), columns_.data(), m, j, out + (j - first));
      else
        expected_distance_step(target.data(), target.size(), columns_.data(), lone_costs_.data(), m, j,
                               out + (j - first));
    }
  }
  for (; j < last; ++j) out[j - first] = pairwise(j);
}

}  // namespace imputer::knn
