// Distances from one target row to a block of donor rows, read column by column.
#include "imputer/knn/distance.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "imputer/errors.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// `columns` holds the donors column by column, `stride` entries per column. Where a donor misses a
// coordinate, its squared difference is NaN and masked to +0, so its sum grows by +0, exactly
// as in the pairwise functions.

// One step of kStep donors starting at `first`. `present` lists the target's present
// coordinates, ascending (the others add +0 to every sum); the target has no infinity.
[[gnu::target_clones("avx2", "default")]] void nan_euclid_step(const double* target, const std::size_t* present,
                                                                std::size_t present_count, std::size_t p,
                                                                const double* columns, std::size_t stride,
                                                                std::size_t first, double* out) noexcept {
  const Lanes one = splat(1.0);
  Lanes squares[kChains] = {}, shared[kChains] = {};
  for (std::size_t t = 0; t < present_count; ++t) {
    const std::size_t c = present[t];
    const Lanes a = splat(target[c]);
    const double* column = columns + c * stride + first;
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
                                                                       const double* lone_costs, std::size_t stride,
                                                                       std::size_t first, double* out) noexcept {
  Lanes squares[kChains] = {}, penalty[kChains] = {};
  for (std::size_t c = 0; c < p; ++c) {
    const std::size_t offset = c * stride + first;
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

// The grouped kernel: TargetGroup::kGroup targets against `Chains` donor vectors of `Width`
// doubles per step, every target against every donor vector, so each loaded donor value serves
// all targets. A coordinate that some target misses adds +0 to that target's sums; the targets'
// presence is tested once per coordinate and repeats identically for every step, so the branch
// is learned.
template <int Width>
struct VectorOf {
  typedef double Vec __attribute__((vector_size(Width * sizeof(double))));
  typedef std::int64_t Mask __attribute__((vector_size(Width * sizeof(double))));
};

template <int Width, int Chains>
[[gnu::always_inline]] inline void group_sums_kernel(const DonorDistances::KernelArgs& args) noexcept {
  const auto [targets, all_present, p, least_scales, columns, bounds, sums, near_bits] = args;
  using Vec = typename VectorOf<Width>::Vec;
  using Mask = typename VectorOf<Width>::Mask;
  constexpr std::size_t kTargets = TargetGroup::kGroup;
  constexpr std::size_t kStep = static_cast<std::size_t>(Width * Chains);
  static_assert(DonorDistances::kBlock % kStep == 0 && DonorDistances::kBlock / kStep <= 64);
  const auto splat = [](double v) {
    Vec out;
    for (int l = 0; l < Width; ++l) out[l] = v;
    return out;
  };
  // The targets' values come already repeated kLanes times, so taking them is a plain load.
  const auto repeated = [](const double* v) {
    Vec out;
    std::memcpy(&out, v, sizeof out);
    return out;
  };
  const auto keep = [](Vec v, Mask mask) { return reinterpret_cast<Vec>(reinterpret_cast<Mask>(v) & mask); };
  Vec bound[kTargets], least_scale[kTargets];
  for (std::size_t t = 0; t < kTargets; ++t) {
    bound[t] = splat(bounds[t]);
    least_scale[t] = splat(least_scales[t]);
  }
  std::fill_n(near_bits, kTargets * DonorDistances::kNearWords, 0);
  for (std::size_t s = 0; s < DonorDistances::kBlock / kStep; ++s) {
    const std::size_t j = s * kStep;
    Vec acc[kTargets][Chains] = {};
    for (std::size_t c = 0; c < p; ++c) {
      const double* column = columns + c * DonorDistances::kBlock + j;
      Vec b[Chains];
      Mask has[Chains];
      for (int h = 0; h < Chains; ++h) {
        std::memcpy(&b[h], column + h * Width, sizeof(Vec));
        has[h] = b[h] == b[h];
      }
      if (all_present[c]) {
        for (std::size_t t = 0; t < kTargets; ++t) {
          const Vec a = repeated(targets + (c * kTargets + t) * TargetGroup::kLanes);
          for (int h = 0; h < Chains; ++h) {
            const Vec diff = a - b[h];
            acc[t][h] += keep(diff * diff, has[h]);
          }
        }
      } else {
        for (std::size_t t = 0; t < kTargets; ++t) {
          const double* value = targets + (c * kTargets + t) * TargetGroup::kLanes;
          if (std::isnan(*value)) continue;
          const Vec a = repeated(value);
          for (int h = 0; h < Chains; ++h) {
            const Vec diff = a - b[h];
            acc[t][h] += keep(diff * diff, has[h]);
          }
        }
      }
    }
    for (std::size_t t = 0; t < kTargets; ++t) {
      for (int h = 0; h < Chains; ++h) {
        const std::size_t i = s * kStep + static_cast<std::size_t>(h * Width);  // in the block
        std::memcpy(sums + t * DonorDistances::kBlock + i, &acc[t][h], sizeof(Vec));
        const Mask near = acc[t][h] * least_scale[t] <= bound[t];
        std::int64_t lanes[Width];
        std::memcpy(lanes, &near, sizeof near);
        std::int64_t any = 0;
        for (int l = 0; l < Width; ++l) any |= lanes[l];
        if (any == 0) continue;  // the common case once the bound has settled
        std::uint64_t bits = 0;
        for (int l = 0; l < Width; ++l) bits |= static_cast<std::uint64_t>(lanes[l] & 1) << l;
        near_bits[t * DonorDistances::kNearWords + i / 64] |= bits << (i % 64);
      }
    }
  }
}

void group_sums_128(const DonorDistances::KernelArgs& args) noexcept { group_sums_kernel<2, 2>(args); }
#if defined(__x86_64__)
[[gnu::target("avx2")]] void group_sums_256(const DonorDistances::KernelArgs& args) noexcept {
  group_sums_kernel<4, 2>(args);
}
// The same kernel in 512-bit registers, written with intrinsics so that the donors' presence
// stays in mask registers: a masked addition leaves a lane's sum as it was, exactly as adding
// the +0 of the generic kernel does (the sums are never -0).
[[gnu::target("avx512f")]] void group_sums_512(const DonorDistances::KernelArgs& args) noexcept {
  const auto [targets, all_present, p, least_scales, columns, bounds, sums, near] = args;
  constexpr std::size_t kTargets = TargetGroup::kGroup;
  constexpr int kChains512 = 4;
  constexpr std::size_t kStep = 8 * kChains512;
  static_assert(DonorDistances::kBlock % kStep == 0);
  __m512d bound[kTargets], least_scale[kTargets];
  for (std::size_t t = 0; t < kTargets; ++t) {
    bound[t] = _mm512_set1_pd(bounds[t]);
    least_scale[t] = _mm512_set1_pd(least_scales[t]);
  }
  for (std::size_t w = 0; w < kTargets * DonorDistances::kNearWords; ++w) near[w] = 0;
  for (std::size_t s = 0; s < DonorDistances::kBlock / kStep; ++s) {
    const std::size_t j = s * kStep;
    __m512d acc[kTargets][kChains512];
    for (std::size_t t = 0; t < kTargets; ++t)
      for (int h = 0; h < kChains512; ++h) acc[t][h] = _mm512_setzero_pd();
    for (std::size_t c = 0; c < p; ++c) {
      const double* column = columns + c * DonorDistances::kBlock + j;
      __m512d b[kChains512];
      __mmask8 has[kChains512];
      for (int h = 0; h < kChains512; ++h) {
        b[h] = _mm512_loadu_pd(column + h * 8);
        has[h] = _mm512_cmp_pd_mask(b[h], b[h], _CMP_ORD_Q);
      }
      const bool all = all_present[c] != 0;
      for (std::size_t t = 0; t < kTargets; ++t) {
        const double* value = targets + (c * kTargets + t) * TargetGroup::kLanes;
        if (!all && std::isnan(*value)) continue;  // this target adds +0 at c
        const __m512d a = _mm512_loadu_pd(value);
        for (int h = 0; h < kChains512; ++h) {
          const __m512d diff = _mm512_sub_pd(a, b[h]);
          acc[t][h] = _mm512_mask_add_pd(acc[t][h], has[h], acc[t][h], _mm512_mul_pd(diff, diff));
        }
      }
    }
    for (std::size_t t = 0; t < kTargets; ++t) {
      for (int h = 0; h < kChains512; ++h) {
        const std::size_t i = s * kStep + static_cast<std::size_t>(h * 8);  // in the block
        _mm512_storeu_pd(sums + t * DonorDistances::kBlock + i, acc[t][h]);
        const __mmask8 near_lanes =
            _mm512_cmp_pd_mask(_mm512_mul_pd(acc[t][h], least_scale[t]), bound[t], _CMP_LE_OQ);
        near[t * DonorDistances::kNearWords + i / 64] |= static_cast<std::uint64_t>(near_lanes) << (i % 64);
      }
    }
  }
}
#endif

}  // namespace

TargetGroup::TargetGroup(std::size_t cols)
    : cols_(cols),
      words_((cols + 63) / 64),
      values_(kGroup * cols * kLanes),
      all_present_(cols),
      present_bits_(kGroup * words_) {}

void TargetGroup::assign(std::span<const std::span<const double>> rows) {
  if (rows.size() > kGroup) throw InternalError("a target group holds at most four rows");
  size_ = rows.size();
  std::fill(values_.begin(), values_.end(), std::numeric_limits<double>::quiet_NaN());
  std::fill(present_bits_.begin(), present_bits_.end(), 0);
  for (std::size_t t = 0; t < size_; ++t) {
    for (std::size_t c = 0; c < cols_; ++c) {
      const double v = rows[t][c];
      std::fill_n(values_.begin() + (c * kGroup + t) * kLanes, kLanes, v);
      if (!std::isnan(v)) present_bits_[t * words_ + c / 64] |= std::uint64_t{1} << (c % 64);
    }
  }
  for (std::size_t t = 0; t < kGroup; ++t) {
    std::size_t present = 0;
    for (std::size_t w = 0; w < words_; ++w) present += static_cast<std::size_t>(std::popcount(present_bits_[t * words_ + w]));
    least_scales_[t] = present == 0 ? 1.0 : static_cast<double>(cols_) / static_cast<double>(present);
  }
  for (std::size_t c = 0; c < cols_; ++c) {
    bool all = true;
    for (std::size_t t = 0; t < kGroup; ++t) all = all && !std::isnan(values_[(c * kGroup + t) * kLanes]);
    all_present_[c] = all ? 1 : 0;
  }
}

DonorDistances::DonorDistances(MatrixView donors, Metric metric)
    : DonorDistances(donors, metric, supported_widths().back()) {}

DonorDistances::DonorDistances(MatrixView donors, Metric metric, VectorWidth width)
    : rows_(donors),
      metric_(metric),
      columns_((donors.rows + kBlock - 1) / kBlock * kBlock * donors.cols, std::numeric_limits<double>::quiet_NaN()) {
  const std::size_t m = donors.rows;
  const std::size_t p = donors.cols;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < p; ++c) columns_[(i / kBlock * p + c) * kBlock + i % kBlock] = donors(i, c);
  if (metric == Metric::ExpectedDistance) {
    lone_costs_.resize(columns_.size());
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const double v = columns_[k];
      lone_costs_[k] = std::isnan(v) ? kBothMissingPenalty : (v > 1.0 - v ? v : 1.0 - v);
    }
    return;
  }
  const std::size_t words = (p + 63) / 64;
  present_bits_.assign(m * words, 0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < p; ++c)
      if (!std::isnan(donors(i, c))) present_bits_[i * words + c / 64] |= std::uint64_t{1} << (c % 64);
  scales_.resize(p + 1);
  for (std::size_t shared = 0; shared <= p; ++shared)
    scales_[shared] = static_cast<double>(p) / static_cast<double>(shared);
  const auto supported = supported_widths();
  if (std::find(supported.begin(), supported.end(), width) == supported.end())
    throw InternalError("the processor does not run the requested vector width");
  switch (width) {
    case VectorWidth::Bits128:
      group_kernel_ = group_sums_128;
      break;
#if defined(__x86_64__)
    case VectorWidth::Bits256:
      group_kernel_ = group_sums_256;
      break;
    case VectorWidth::Bits512:
      group_kernel_ = group_sums_512;
      break;
#else
    default:
      throw InternalError("the processor does not run the requested vector width");
#endif
  }
}

void DonorDistances::group_sums(const TargetGroup& group, std::size_t first, const double* bounds, double* sums,
                                std::uint64_t* near) const noexcept {
  group_kernel_({group.values(), group.all_present(), rows_.cols, group.least_scales(),
                 columns_.data() + first * rows_.cols, bounds, sums, near});
}

// Called for the few donors that pass the kernel's bound; the popcnt clone counts in one
// instruction where the baseline calls a library routine.
[[gnu::target_clones("popcnt", "default")]] double DonorDistances::distance_from_sum(const TargetGroup& group,
                                                                                   std::size_t t, std::size_t j,
                                                                                   double sum) const noexcept {
  const std::span<const std::uint64_t> target = group.present_bits(t);
  const std::uint64_t* donor = present_bits_.data() + j * target.size();
  std::size_t shared = 0;
  for (std::size_t w = 0; w < target.size(); ++w) shared += static_cast<std::size_t>(std::popcount(target[w] & donor[w]));
  // scales_[m] = p / m, the division nan_euclid does.
  return shared == 0 ? std::numeric_limits<double>::infinity() : sum * scales_[shared];
}

void DonorDistances::compute(const TargetRow& target, std::size_t first, std::size_t last,
                             double* out) const noexcept {
  const std::span<const double> values = target.values();
  std::size_t j = first;
  // An infinite target coordinate against an infinite donor value gives NaN, which the masks
  // cannot tell from a missing donor value: such rows, and donors that do not make a whole step
  // inside [first, last) and inside one stored block, take the pairwise functions.
  const std::size_t p = values.size();
  while (j < last) {
    // The step's donors, all in one stored block.
    const std::size_t in_block = j % kBlock;
    if (!target.finite() || j + kStep > last || in_block + kStep > kBlock) {
      out[j - first] = metric_ == Metric::NanEuclid ? nan_euclid(values, rows_.row(j)) : expected_distance(values, rows_.row(j));
      ++j;
      continue;
    }
    const std::size_t block_start = (j - in_block) * p;
    if (metric_ == Metric::NanEuclid)
      nan_euclid_step(values.data(), target.present().data(), target.present().size(), p,
                      columns_.data() + block_start, kBlock, in_block, out + (j - first));
    else
      expected_distance_step(values.data(), p, columns_.data() + block_start, lone_costs_.data() + block_start, kBlock,
                             in_block, out + (j - first));
    j += kStep;
  }
}

}  // namespace imputer::knn
