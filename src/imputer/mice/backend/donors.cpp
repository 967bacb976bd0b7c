// The donor scan of predictive mean matching and the index that finds its pools quickly.
#include "imputer/mice/backend/donors.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/parallel_for.h>

#include "imputer/errors.hpp"

namespace imputer::mice::backend {

namespace {

// Whether any of the eight values at `values` lies strictly nearer to v than `limit`: |y − v| < limit computed
// exactly as the scan computes it (the subtraction, then the sign bit cleared), two values per instruction.
bool any_nearer(const double* values, double v, double limit) noexcept {
#if defined(__SSE2__)
  const __m128d center = _mm_set1_pd(v), bound = _mm_set1_pd(limit), sign = _mm_set1_pd(-0.0);
  __m128d hits = _mm_setzero_pd();
  for (int t = 0; t < 8; t += 2) {
    const __m128d distance = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(values + t), center));
    hits = _mm_or_pd(hits, _mm_cmplt_pd(distance, bound));
  }
  return _mm_movemask_pd(hits) != 0;
#else
  bool hit = false;
  for (int t = 0; t < 8; ++t) hit |= std::abs(values[t] - v) < limit;
  return hit;
#endif
}

// The stored positions a donor search scans in full before it searches segment by segment.
constexpr std::size_t kSearchHead = 64;

}  // namespace

DonorSlots::DonorSlots(std::size_t n_donors, double v) : count_(n_donors) {
  if (n_donors <= kInline) {
    values_ = inline_values_.data();
    distances_ = inline_distances_.data();
  } else {
    heap_values_.resize(n_donors);
    heap_distances_.resize(n_donors);
    values_ = heap_values_.data();
    distances_ = heap_distances_.data();
  }
  if (n_donors == 0) {
    // No slot can take a value: nothing is nearer than this.
    farthest_distance_ = -std::numeric_limits<double>::infinity();
    return;
  }
  const double empty_distance = std::abs(kEmptySlot - v);
  for (std::size_t s = 0; s < n_donors; ++s) {
    values_[s] = kEmptySlot;
    distances_[s] = empty_distance;
  }
  find_farthest();
}

void DonorSlots::find_farthest() {
  // Of two slots, the farther one; between equally far slots the one with the higher index, `high`.
  const auto farther = [&](std::size_t low, std::size_t high) {
    return distances_[low] > distances_[high] ? low : high;
  };
  std::size_t farthest = 0;
  if (count_ == kUsualCount) {
    // The usual pool size as a shallow tree of comparisons; each side keeps the higher index on ties.
    farthest = farther(farther(farther(0, 1), farther(2, 3)), 4);
  } else {
    for (std::size_t s = 1; s < count_; ++s) farthest = farther(farthest, s);
  }
  farthest_ = farthest;
  farthest_distance_ = distances_[farthest];
}

std::size_t DonorSlots::pool(std::span<double> out) const {
  if (out.size() < count_) throw InternalError("no room for the donor pool");
  std::size_t size = 0;
  for (std::size_t s = 0; s < count_; ++s)
    if (values_[s] != kEmptySlot) out[size++] = values_[s];
  return size;
}

std::vector<double> DonorSlots::pool() const {
  std::vector<double> out(count_);
  out.resize(pool(out));
  return out;
}

std::vector<double> nearest_donors(std::span<const double> train_y, double v, std::size_t n_donors) {
  DonorSlots slots(n_donors, v);
  for (const double value : train_y) slots.offer(value, std::abs(value - v));
  return slots.pool();
}

namespace {

// The first entry of the ascending `first[0, n)` that is not below v (first + n if none), without a branch per step.
const double* lower_bound_ascending(const double* first, std::size_t n, double v) noexcept {
  // The answer stays within [first, first + n].
  while (n > 1) {
    const std::size_t half = n / 2;
    first = first[half - 1] < v ? first + half : first;
    n -= half;
  }
  return first + (n == 1 && *first < v ? 1 : 0);
}

// The same for a v not below the one whose answer was `from`: the search gallops forward from there, so a
// nearby answer costs a few steps within cache lines just read.
std::size_t lower_bound_from(const double* first, std::size_t n, std::size_t from, double v) noexcept {
  // Every entry before `low` is below v; the answer is at most `high` (or n).
  from = std::min(from, n);
  std::size_t low = from, high = from, step = 1;
  while (high < n && first[high] < v) {
    low = high + 1;
    high = from + step;
    step *= 2;
  }
  high = std::min(high, n);
  return static_cast<std::size_t>(lower_bound_ascending(first + low, high - low, v) - first);
}

// The n values `values` with their distinct stored positions `positions`, written to `ordered` in stored order.
// A short list is ordered by counting for each value the positions before its own, which needs no branch on the data.
void order_by_position(const std::uint32_t* positions, const double* values, std::size_t n,
                       std::vector<double>& ordered) {
  ordered.resize(n);
  if (n <= 64) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t rank = 0;
      for (std::size_t k = 0; k < n; ++k) rank += positions[k] < positions[i] ? 1 : 0;
      ordered[rank] = values[i];
    }
    return;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  for (std::size_t i = 0; i < n; ++i) ordered[i] = values[order[i]];
}

}  // namespace

DonorIndex::DonorIndex(std::span<const double> values) : size_(values.size()) {
  // Positions are kept in 32 bits; a longer list is kept whole as its head and always scanned in full.
  const bool segmented = size_ <= std::numeric_limits<std::uint32_t>::max();
  const std::size_t head = segmented ? std::min(size_, kSearchHead) : size_;
  head_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(head));
  if (head == size_) return;
  for (std::size_t begin = head; begin < size_; begin = std::min(size_, 4 * begin)) segments_.push_back(begin);
  segments_.push_back(size_);

  struct Entry {
    double value;
    std::uint32_t position;
  };
  std::vector<Entry> entries(size_ - head);
  for (std::size_t j = head; j < size_; ++j) entries[j - head] = {values[j], static_cast<std::uint32_t>(j)};
  // (value, position) is a total order, so each segment's order is unique.
  tbb::parallel_for(std::size_t{0}, segments_.size() - 1, [&](std::size_t s) {
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(segments_[s] - head),
              entries.begin() + static_cast<std::ptrdiff_t>(segments_[s + 1] - head),
              [](const Entry& a, const Entry& b) {
                return a.value < b.value || (a.value == b.value && a.position < b.position);
              });
  });
  sorted_values_.resize(entries.size());
  sorted_positions_.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    sorted_values_[k] = entries[k].value;
    sorted_positions_[k] = entries[k].position;
  }
}

std::vector<double> DonorIndex::values() const {
  std::vector<double> out(size_);
  std::copy(head_.begin(), head_.end(), out.begin());
  for (std::size_t k = 0; k < sorted_values_.size(); ++k) out[sorted_positions_[k]] = sorted_values_[k];
  return out;
}

std::size_t DonorIndex::nearest(double v, std::size_t n_donors, Scratch& scratch, std::span<double> pool) const {
  if (pool.size() < n_donors) throw InternalError("no room for the donor pool");
  // A NaN or infinite prediction is strictly nearer to no value than to the empty marker (every distance is
  // infinite or NaN), and without slots nothing can enter: the pool is empty.
  if (!std::isfinite(v) || n_donors == 0) return 0;
  DonorSlots slots(n_donors, v);
  const std::size_t head = head_.size();
  const double* stored = head_.data();
  std::size_t j = 0;
  // Blocks of eight whose distances are all at or above the threshold change nothing.
  for (; j + 8 <= head; j += 8)
    if (any_nearer(stored + j, v, slots.threshold()))
      for (std::size_t t = j; t < j + 8; ++t) slots.offer(stored[t], std::abs(stored[t] - v));
  for (; j < head; ++j) slots.offer(stored[j], std::abs(stored[j] - v));

  // After a smaller or equal prediction, each segment's search starts from where the last one ended.
  const bool ascending = scratch.index == this && scratch.last <= v;
  scratch.index = this;
  scratch.hints.resize(segments_.size() - (segments_.empty() ? 0 : 1));
  scratch.last = v;
  const double* sorted = sorted_values_.data();
  for (std::size_t s = 0; s + 1 < segments_.size(); ++s) {
    const double threshold = slots.threshold();
    const double* first = sorted + (segments_[s] - head);
    const double* last = sorted + (segments_[s + 1] - head);
    // The rounded |y − v| falls towards v and rises away from it, so the values nearer than the threshold are one
    // run of the sorted segment around v, and each side ends at its first value that is not nearer.
    const auto length = static_cast<std::size_t>(last - first);
    const std::size_t at = ascending ? lower_bound_from(first, length, scratch.hints[s], v)
                                     : static_cast<std::size_t>(lower_bound_ascending(first, length, v) - first);
    scratch.hints[s] = at;
    const double* middle = first + at;
    const double* low = middle;
    while (low != first && std::abs(low[-1] - v) < threshold) --low;
    const double* high = middle;
    while (high != last && std::abs(*high - v) < threshold) ++high;
    const auto run = static_cast<std::size_t>(low - sorted);
    order_by_position(sorted_positions_.data() + run, low, static_cast<std::size_t>(high - low), scratch.ordered);
    for (const double value : scratch.ordered) slots.offer(value, std::abs(value - v));
  }
  return slots.pool(pool);
}

std::vector<double> DonorIndex::nearest(double v, std::size_t n_donors) const {
  Scratch scratch;
  std::vector<double> pool(n_donors);
  pool.resize(nearest(v, n_donors, scratch, pool));
  return pool;
}

}  // namespace imputer::mice::backend
