// Distances from one target row to a block of donor rows, read column by column.
#include "imputer/knn/distance.hpp"

#include <algorithm>
#include <cstring>

// The helpers taking Lanes by value are always inlined into the kernels, so the vector calling
// convention that -Wpsabi warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace imputer::knn {

namespace {

// Four donors side by side; every operation on a Lanes value is the same IEEE operation done
// once per donor, so each donor's sums are exactly those of the pairwise functions.
using Lanes = double __attribute__((vector_size(32)));
using LaneMask = std::int64_t __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
// Lanes values per step: four independent chains of additions are in flight.
constexpr int kChains = 4;
constexpr std::size_t kStep = kChains * kWidth;

[[gnu::always_inline]] inline Lanes load(const double* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline Lanes splat(double v) noexcept { return Lanes{v, v, v, v}; }

// v where the mask is set, +0 elsewhere.
[[gnu::always_inline]] inline Lanes keep(Lanes v, LaneMask mask) noexcept {
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & mask);
}

// `columns` holds the donors column by column, `m` donors per column. Where a donor misses a
// coordinate, its squared difference is NaN and masked to +0, so its sum grows by +0, exactly
// as in the pairwise functions.

// One step of kStep donors starting at `first`. `present` lists the target's present
// coordinates, ascending (the others add +0 to every sum); the target has no infinity.
[[gnu::target_clones("avx2", "default")]] void nan_euclid_step(const double* target, const std::size_t* present,
                                                                std::size_t present_count, std::size_t p,
                                                                const double* columns, std::size_t m,
                                                                std::size_t first, double* out) noexcept {
  const Lanes one = splat(1.0);
  Lanes squares[kChains] = {}, shared[kChains] = {};
  for (std::size_t t = 0; t < present_count; ++t) {
    const std::size_t c = present[t];
    const Lanes a = splat(target[c]);
    const double* column = columns + c * m + first;
    for (int h = 0; h < kChains; ++h) {
      const Lanes b = load(column + h * kWidth);
      const LaneMask both = b == b;
      const Lanes diff = a - b;
      squares[h] += keep(diff * diff, both);
      shared[h] += keep(one, both);
    }
  }
  // S * (p / m), or +inf where no coordinate is shared (there S is 0 and p / m is +inf).
  const Lanes width = splat(static_cast<double>(p));
  const Lanes infinity = splat(std::numeric_limits<double>::infinity());
  for (int h = 0; h < kChains; ++h) {
    const LaneMask none = shared[h] == Lanes{};
    const Lanes scaled = squares[h] * (width / shared[h]);
    store(out + h * kWidth, reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(keep(infinity, none)) |
                                                    reinterpret_cast<LaneMask>(keep(scaled, ~none))));
  }
}

// `lone_costs` holds, for every donor cell, what it costs when the target misses its column.
// The penalties are added in coordinate order, so every coordinate is visited.
[[gnu::target_clones("avx2", "default")]] void expected_distance_step(const double* target, std::size_t p,
                                                                       const double* columns,
                                                                       const double* lone_costs, std::size_t m,
                                                                       std::size_t first, double* out) noexcept {
  Lanes squares[kChains] = {}, penalty[kChains] = {};
  for (std::size_t c = 0; c < p; ++c) {
    const std::size_t offset = c * m + first;
    if (std::isnan(target[c])) {
      // The target misses this column: each donor pays its own cell's cost; squares grow by +0.
      for (int h = 0; h < kChains; ++h) penalty[h] += load(lone_costs + offset + h * kWidth);
      continue;
    }
    const Lanes a = splat(target[c]);
    // What a donor missing this column pays: max(a, 1 - a).
    const Lanes lone_cost = splat(target[c] > 1.0 - target[c] ? target[c] : 1.0 - target[c]);
    for (int h = 0; h < kChains; ++h) {
      const Lanes b = load(columns + offset + h * kWidth);
      const LaneMask both = b == b;
      const Lanes diff = a - b;
      squares[h] += keep(diff * diff, both);
      penalty[h] += keep(lone_cost, ~both);
    }
  }
  for (int h = 0; h < kChains; ++h)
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

void DonorDistances::compute(const TargetRow& target, std::size_t first, std::size_t last,
                             double* out) const noexcept {
  const std::span<const double> values = target.values();
  std::size_t j = first;
  // An infinite target coordinate against an infinite donor value gives NaN, which the masks
  // cannot tell from a missing donor value: such rows, and the donors left over after the last
  // whole step, take the pairwise functions.
  if (target.finite()) {
    const std::size_t m = rows_.rows;
    for (; j + kStep <= last; j += kStep) {
      if (metric_ == Metric::NanEuclid)
        nan_euclid_step(values.data(), target.present().data(), target.present().size(), values.size(),
                        columns_.data(), m, j, out + (j - first));
      else
        expected_distance_step(values.data(), values.size(), columns_.data(), lone_costs_.data(), m, j,
                               out + (j - first));
    }
  }
  for (; j < last; ++j)
    out[j - first] = metric_ == Metric::NanEuclid ? nan_euclid(values, rows_.row(j)) : expected_distance(values, rows_.row(j));
}

}  // namespace imputer::knn
