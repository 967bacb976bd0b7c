// Xoshiro256++, the donor scan and the predictive-mean-matching solver.
#include "imputer/mice/backend/pmm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::mice::backend {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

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

// Rows per task when the donor pools of a prediction are found in parallel.
constexpr std::size_t kRowGrain = 16;

}  // namespace

std::uint64_t Xoshiro256pp::next() noexcept {
  auto& s = state_;
  const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

std::uint64_t Xoshiro256pp::index(std::uint64_t n) {
  if (n == 0) throw InternalError("a uniform index was drawn from an empty range");
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  if (n < k32) {
    // m = x · n with x the upper 32 bits of an output: hi is the candidate, lo the part lost to the shift.
    const std::uint64_t m = (next() >> 32) * n;
    const std::uint64_t hi = m >> 32, lo = m & (k32 - 1);
    if (lo <= k32 - n) return hi;
    const std::uint64_t hi2 = ((next() >> 32) * n) >> 32;
    return lo + hi2 >= k32 ? hi + 1 : hi;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  const auto hi = static_cast<std::uint64_t>(m >> 64), lo = static_cast<std::uint64_t>(m);
  // 0 − n is 2^64 − n in unsigned arithmetic.
  if (lo <= 0 - n) return hi;
  const auto hi2 = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  // lo + hi2 ≥ 2^64 exactly when the 64-bit sum wraps.
  return lo + hi2 < lo ? hi + 1 : hi;
}

double LockedGenerator::sample(std::span<const double> candidates) {
  std::lock_guard lock(mutex_);
  if (broken_) throw InternalError("the generator of a predictive mean matching model is broken by an earlier failure");
  if (candidates.empty()) {
    broken_ = true;
    throw InternalError("predictive mean matching found no donor to draw from");
  }
  return candidates[generator_.index(candidates.size())];
}

Xoshiro256pp LockedGenerator::snapshot() const {
  std::lock_guard lock(mutex_);
  if (broken_) throw InternalError("the generator of a predictive mean matching model is broken by an earlier failure");
  return generator_;
}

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
  std::size_t farthest = 0;
  double farthest_distance = distances_[0];
  for (std::size_t s = 1; s < count_; ++s) {
    const double d = distances_[s];
    const bool farther = d >= farthest_distance;
    farthest = farther ? s : farthest;
    farthest_distance = farther ? d : farthest_distance;
  }
  farthest_ = farthest;
  farthest_distance_ = farthest_distance;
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

DonorSearch::DonorSearch(std::span<const double> train_y)
    : size_(train_y.size()), head_(std::min(train_y.size(), kSearchHead)), sorted_(train_y.size()) {
  for (std::size_t begin = head_; begin < size_; begin = std::min(size_, 4 * begin)) segments_.push_back(begin);
  segments_.push_back(size_);
  for (std::size_t j = 0; j < size_; ++j) sorted_[j] = {train_y[j], j};
  // (value, position) is a total order, so each segment's order is unique.
  tbb::parallel_for(std::size_t{0}, segments_.size() - 1, [&](std::size_t s) {
    std::sort(sorted_.begin() + segments_[s], sorted_.begin() + segments_[s + 1], [](const Entry& a, const Entry& b) {
      return a.value < b.value || (a.value == b.value && a.position < b.position);
    });
  });
}

std::size_t DonorSearch::nearest(std::span<const double> train_y, double v, std::size_t n_donors, Scratch& found,
                                 std::span<double> pool) const {
  const std::size_t n = train_y.size();
  if (n != size_) throw InternalError("a donor search was used with values it was not built from");
  DonorSlots slots(n_donors, v);
  const auto offer = [&](std::size_t j) { slots.offer(train_y[j], std::abs(train_y[j] - v)); };
  if (!std::isfinite(v) || n_donors == 0) {
    // No distance is finite or no slot can fill: the full scan, which is short work here.
    for (std::size_t j = 0; j < n; ++j) offer(j);
    return slots.pool(pool);
  }
  std::size_t j = 0;
  // Blocks of eight whose distances are all at or above the threshold change nothing.
  for (; j + 8 <= head_; j += 8)
    if (any_nearer(train_y.data() + j, v, slots.threshold()))
      for (std::size_t t = j; t < j + 8; ++t) offer(t);
  for (; j < head_; ++j) offer(j);

  for (std::size_t s = 0; s + 1 < segments_.size(); ++s) {
    const double threshold = slots.threshold();
    const auto first = sorted_.begin() + segments_[s], last = sorted_.begin() + segments_[s + 1];
    // The rounded |y − v| falls towards v and rises away from it, so the values nearer than the threshold are one
    // run of the sorted segment around v, and each side ends at its first value that is not nearer.
    const auto middle = std::lower_bound(first, last, v, [](const Entry& e, double x) { return e.value < x; });
    found.clear();
    for (auto it = middle; it != first && std::abs((it - 1)->value - v) < threshold; --it)
      found.push_back((it - 1)->position);
    for (auto it = middle; it != last && std::abs(it->value - v) < threshold; ++it) found.push_back(it->position);
    std::sort(found.begin(), found.end());
    for (const std::size_t position : found) offer(position);
  }
  return slots.pool(pool);
}

std::vector<double> DonorSearch::nearest(std::span<const double> train_y, double v, std::size_t n_donors) const {
  Scratch scratch;
  std::vector<double> pool(n_donors);
  pool.resize(nearest(train_y, v, n_donors, scratch, pool));
  return pool;
}

PMM::PMM(std::size_t n_donors, const SolverName& inner, double alpha)
    : PMM(n_donors, make_linear_solver(inner, alpha)) {}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner) : inner_(std::move(inner)), n_donors_(n_donors) {
  if (!inner_) throw InternalError("predictive mean matching needs an inner solver");
}

void PMM::fit(MatrixView x, std::span<const double> y) {
  std::vector<double> observed;
  observed.reserve(y.size());
  for (const double v : y)
    if (!std::isnan(v)) observed.push_back(v);
  // The stored values change only once the inner fit has succeeded.
  inner_->fit(x, y);
  search_ = DonorSearch(observed);
  train_y_ = std::move(observed);
}

std::vector<double> PMM::predict(MatrixView x) const {
  const std::vector<double> predictions = inner_->predict(x);
  if (!train_y_) throw InternalError("predictive mean matching was asked to predict before it was fitted");
  const std::span<const double> stored(*train_y_);
  const std::size_t m = predictions.size();
  std::vector<double> out(m, 0.0);
  if (n_donors_ >= stored.size()) {
    // Every stored value is a donor.
    for (std::size_t i = 0; i < m; ++i) out[i] = generator_.sample(stored);
    return out;
  }
  // A row's pool depends only on its prediction, so the pools are found in parallel, each task writing its own
  // rows; the draws then follow row order, as if each row were matched and drawn in turn.
  // Row i's pool is pool_values[i * n_donors, i * n_donors + pool_sizes[i]).
  std::vector<double> pool_values(Matrix::checked_size(m, n_donors_));
  std::vector<std::size_t> pool_sizes(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kRowGrain), [&](const auto& range) {
    DonorSearch::Scratch scratch;
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      pool_sizes[i] = search_.nearest(stored, predictions[i], n_donors_, scratch,
                                      std::span<double>(pool_values).subspan(i * n_donors_, n_donors_));
  });
  for (std::size_t i = 0; i < m; ++i)
    out[i] = generator_.sample(std::span<const double>(pool_values).subspan(i * n_donors_, pool_sizes[i]));
  return out;
}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::optional<std::vector<double>> train_y,
         DonorSearch search, const Xoshiro256pp& generator)
    : train_y_(std::move(train_y)),
      search_(std::move(search)),
      inner_(std::move(inner)),
      n_donors_(n_donors),
      generator_(generator) {}

std::unique_ptr<PMM> PMM::restore(std::size_t n_donors, std::unique_ptr<Solver> inner, std::vector<double> train_y,
                                  const Xoshiro256pp::State& generator) {
  if (!inner) throw InternalError("predictive mean matching needs an inner solver");
  DonorSearch search(train_y);
  return std::unique_ptr<PMM>(
      new PMM(n_donors, std::move(inner), std::move(train_y), std::move(search), Xoshiro256pp(generator)));
}

std::unique_ptr<Solver> PMM::clone() const {
  // The copy gets a fresh, unbroken lock around the source's current words.
  const Xoshiro256pp state = generator_.snapshot();
  return std::unique_ptr<Solver>(new PMM(n_donors_, inner_->clone(), train_y_, search_, state));
}

}  // namespace imputer::mice::backend
