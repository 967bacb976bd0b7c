// Xoshiro256++, the donor scan and the predictive-mean-matching solver.
#include "imputer/mice/backend/pmm.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::mice::backend {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Below this many stored values a distance task is not worth splitting further.
constexpr std::size_t kDistanceGrain = 4096;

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

std::vector<double> nearest_donors(std::span<const double> train_y, std::span<const double> distances, double v,
                                   std::size_t n_donors) {
  if (distances.size() != train_y.size()) throw InternalError("donor distances do not match the stored values");
  std::vector<double> slots(n_donors, kEmptySlot);
  if (n_donors == 0) return slots;
  // The slot to displace next: the largest |slot − v|, the highest index among equals.
  const auto farthest = [&] {
    std::size_t worst = 0;
    double worst_distance = std::abs(slots[0] - v);
    for (std::size_t s = 1; s < n_donors; ++s) {
      const double d = std::abs(slots[s] - v);
      if (d >= worst_distance) {
        worst = s;
        worst_distance = d;
      }
    }
    return std::pair{worst, worst_distance};
  };
  auto [worst, worst_distance] = farthest();
  for (std::size_t j = 0; j < train_y.size(); ++j) {
    // Only a strictly nearer value displaces, so among equally near values the first one met stays.
    if (!(distances[j] < worst_distance)) continue;
    slots[worst] = train_y[j];
    std::tie(worst, worst_distance) = farthest();
  }
  // A slot holding the marker value is dropped, whether it stayed empty or took a stored value equal to it.
  std::erase(slots, kEmptySlot);
  return slots;
}

void donor_distances(std::span<const double> train_y, double v, std::span<double> distances) {
  if (distances.size() != train_y.size()) throw InternalError("donor distances do not match the stored values");
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, train_y.size(), kDistanceGrain), [&](const auto& range) {
    for (std::size_t j = range.begin(); j != range.end(); ++j) distances[j] = std::abs(train_y[j] - v);
  });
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
  train_y_ = std::move(observed);
}

std::vector<double> PMM::predict(MatrixView x) const {
  const std::vector<double> predictions = inner_->predict(x);
  if (!train_y_) throw InternalError("predictive mean matching was asked to predict before it was fitted");
  const std::span<const double> stored(*train_y_);
  std::vector<double> out(predictions.size(), 0.0);
  if (n_donors_ >= stored.size()) {
    // Every stored value is a donor.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = generator_.sample(stored);
    return out;
  }
  std::vector<double> distances(stored.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    donor_distances(stored, predictions[i], distances);
    const std::vector<double> pool = nearest_donors(stored, distances, predictions[i], n_donors_);
    out[i] = generator_.sample(pool);
  }
  return out;
}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::optional<std::vector<double>> train_y,
         const Xoshiro256pp& generator)
    : train_y_(std::move(train_y)), inner_(std::move(inner)), n_donors_(n_donors), generator_(generator) {}

std::unique_ptr<Solver> PMM::clone() const {
  // The copy gets a fresh, unbroken lock around the source's current words.
  const Xoshiro256pp state = generator_.snapshot();
  return std::unique_ptr<Solver>(new PMM(n_donors_, inner_->clone(), train_y_, state));
}

}  // namespace imputer::mice::backend
