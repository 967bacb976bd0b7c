// Xoshiro256++, the donor scan and the predictive-mean-matching solver.
#include "imputer/mice/backend/pmm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

namespace imputer::mice::backend {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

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

bool LockedGenerator::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

DonorSlots::DonorSlots(std::size_t n_donors, double v) : slots_(n_donors, kEmptySlot), v_(v) {
  if (n_donors == 0) {
    // No slot can take a value: nothing is nearer than this.
    farthest_distance_ = -std::numeric_limits<double>::infinity();
    return;
  }
  find_farthest();
}

void DonorSlots::find_farthest() {
  farthest_ = 0;
  farthest_distance_ = std::abs(slots_[0] - v_);
  for (std::size_t s = 1; s < slots_.size(); ++s) {
    const double d = std::abs(slots_[s] - v_);
    if (d >= farthest_distance_) {
      farthest_ = s;
      farthest_distance_ = d;
    }
  }
}

std::vector<double> DonorSlots::pool() const {
  std::vector<double> values = slots_;
  std::erase(values, kEmptySlot);
  return values;
}

std::vector<double> nearest_donors(std::span<const double> train_y, double v, std::size_t n_donors) {
  DonorSlots slots(n_donors, v);
  for (const double value : train_y) slots.offer(value, std::abs(value - v));
  return slots.pool();
}

DonorSearch::DonorSearch(std::span<const double> train_y) : positions_(train_y.size()) {
  for (std::size_t j = 0; j < positions_.size(); ++j) positions_[j] = j;
  // (value, position) is a total order, so the result is the same whatever the split of the sort.
  tbb::parallel_sort(positions_.begin(), positions_.end(), [&](std::size_t a, std::size_t b) {
    return train_y[a] < train_y[b] || (train_y[a] == train_y[b] && a < b);
  });
  sorted_values_.resize(positions_.size());
  for (std::size_t r = 0; r < positions_.size(); ++r) sorted_values_[r] = train_y[positions_[r]];
}

std::vector<double> DonorSearch::nearest(std::span<const double> train_y, double v, std::size_t n_donors,
                                         Scratch& scratch) const {
  const std::size_t n = train_y.size();
  if (n != positions_.size()) throw InternalError("a donor search was used with values it was not built from");
  DonorSlots slots(n_donors, v);
  const auto offer = [&](std::size_t j) { slots.offer(train_y[j], std::abs(train_y[j] - v)); };
  // Scan a prefix in stored order. The threshold only falls as the scan goes on, so after the prefix only a value
  // nearer than the threshold reached here can still enter.
  const auto balanced =
      static_cast<std::size_t>(std::sqrt(24.0 * static_cast<double>(n) * static_cast<double>(n_donors)));
  const std::size_t prefix = std::min(n, std::max<std::size_t>(balanced, 64));
  if (!std::isfinite(v) || prefix == n || n_donors == 0) {
    for (std::size_t j = 0; j < n; ++j) offer(j);
    return slots.pool();
  }
  // Blocks of four whose distances are all at or above the threshold change nothing; most blocks are such.
  std::size_t j = 0;
  for (; j + 4 <= prefix; j += 4) {
    const double limit = slots.threshold();
    const double d0 = std::abs(train_y[j] - v), d1 = std::abs(train_y[j + 1] - v);
    const double d2 = std::abs(train_y[j + 2] - v), d3 = std::abs(train_y[j + 3] - v);
    if (!((d0 < limit) | (d1 < limit) | (d2 < limit) | (d3 < limit))) continue;
    slots.offer(train_y[j], d0);
    slots.offer(train_y[j + 1], d1);
    slots.offer(train_y[j + 2], d2);
    slots.offer(train_y[j + 3], d3);
  }
  for (; j < prefix; ++j) offer(j);
  const double threshold = slots.threshold();

  // Which later values enter follows from the distances alone: after a scan of j values the slots hold the
  // n_donors smallest distances met so far (empty slots counting as the marker's), so value j enters exactly when
  // fewer than n_donors earlier values are at a distance ≤ d_j (and d_j is below the marker's distance, which the
  // threshold already is). Walking outward from v through the sorted values meets them in order of distance:
  // the rounded |y − v| falls towards v and rises away from it. `kept` holds the n_donors smallest positions met,
  // so "fewer than n_donors earlier values" is a count among `kept` plus the equally near values of the same step.
  auto& [kept, group, entering] = scratch;
  kept.clear();
  entering.clear();
  constexpr double kBeyond = std::numeric_limits<double>::infinity();  // never below the threshold
  const auto distance_at = [&](std::size_t r) { return std::abs(sorted_values_[r] - v); };
  // Sorted ranks [left, right) have been met.
  std::size_t left = static_cast<std::size_t>(
      std::lower_bound(sorted_values_.begin(), sorted_values_.end(), v) - sorted_values_.begin());
  std::size_t right = left;
  double left_distance = left > 0 ? distance_at(left - 1) : kBeyond;
  double right_distance = right < n ? distance_at(right) : kBeyond;
  while (true) {
    const double d = std::min(left_distance, right_distance);
    if (!(d < threshold)) break;
    // All values at exactly this distance, from both sides, in stored order.
    group.clear();
    while (left_distance == d) {
      group.push_back(positions_[--left]);
      left_distance = left > 0 ? distance_at(left - 1) : kBeyond;
    }
    while (right_distance == d) {
      group.push_back(positions_[right++]);
      right_distance = right < n ? distance_at(right) : kBeyond;
    }
    if (group.size() > 1) std::sort(group.begin(), group.end());
    for (std::size_t t = 0; t < group.size(); ++t) {
      const std::size_t j = group[t];
      if (j < prefix) continue;  // already offered
      std::size_t earlier = t;
      for (const std::size_t k : kept) earlier += k < j;
      if (earlier < n_donors) entering.push_back(j);
    }
    // Keep the n_donors smallest positions.
    for (const std::size_t j : group) {
      if (kept.size() == n_donors && j > kept.back()) break;  // `group` is ascending
      kept.insert(std::upper_bound(kept.begin(), kept.end(), j), j);
      if (kept.size() > n_donors) kept.pop_back();
    }
    // Once n_donors values of the prefix are met, no value after the prefix can enter any more.
    if (kept.size() == n_donors && kept.back() < prefix) break;
  }
  // The values that enter, offered in stored order.
  std::sort(entering.begin(), entering.end());
  for (const std::size_t j : entering) offer(j);
  return slots.pool();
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
  std::vector<std::vector<double>> pools(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kRowGrain), [&](const auto& range) {
    DonorSearch::Scratch scratch;
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      pools[i] = search_.nearest(stored, predictions[i], n_donors_, scratch);
  });
  for (std::size_t i = 0; i < m; ++i) out[i] = generator_.sample(pools[i]);
  return out;
}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::optional<std::vector<double>> train_y,
         DonorSearch search, const Xoshiro256pp& generator)
    : train_y_(std::move(train_y)),
      search_(std::move(search)),
      inner_(std::move(inner)),
      n_donors_(n_donors),
      generator_(generator) {}

std::unique_ptr<Solver> PMM::clone() const {
  // The copy gets a fresh, unbroken lock around the source's current words.
  const Xoshiro256pp state = generator_.snapshot();
  return std::unique_ptr<Solver>(new PMM(n_donors_, inner_->clone(), train_y_, search_, state));
}

}  // namespace imputer::mice::backend
