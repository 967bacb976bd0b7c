// Xoshiro256++ and the predictive-mean-matching solver.
#include "imputer/mice/backend/pmm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::mice::backend {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Rows per task when the donor pools of a prediction are found in parallel.
constexpr std::size_t kRowGrain = 32;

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


PMM::PMM(std::size_t n_donors, const SolverName& inner, double alpha)
    : PMM(n_donors, make_linear_solver(inner, alpha)) {}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner) : inner_(std::move(inner)), n_donors_(n_donors) {
  if (!inner_) throw InternalError("predictive mean matching needs an inner solver");
}

void PMM::fit_columns(Columns& x, std::span<const double> y) {
  std::vector<double> observed;
  observed.reserve(y.size());
  for (const double v : y)
    if (!std::isnan(v)) observed.push_back(v);
  fit_columns(x, y, std::make_shared<const DonorIndex>(observed));
}

void PMM::fit_columns(Columns& x, std::span<const double> y, std::shared_ptr<const DonorIndex> donors) {
  const auto observed = static_cast<std::size_t>(std::count_if(y.begin(), y.end(), [](double v) { return !std::isnan(v); }));
  if (!donors || donors->size() != observed)
    throw InternalError("a donor index was given that does not hold the targets' observed values");
  // The stored values change only once the inner fit has succeeded.
  inner_->fit_columns(x, y);
  donors_ = std::move(donors);
}

std::optional<std::vector<double>> PMM::train_y() const {
  if (!donors_) return std::nullopt;
  return donors_->values();
}

std::vector<double> PMM::predict(MatrixView x) const {
  const std::vector<double> predictions = inner_->predict(x);
  if (!donors_) throw InternalError("predictive mean matching was asked to predict before it was fitted");
  const DonorIndex& donors = *donors_;
  const std::size_t m = predictions.size();
  std::vector<double> out(m, 0.0);
  if (n_donors_ >= donors.size()) {
    // Every stored value is a donor.
    if (m == 0) return out;
    const std::vector<double> stored = donors.values();
    for (std::size_t i = 0; i < m; ++i) out[i] = generator_.sample(stored);
    return out;
  }
  // A row's pool depends only on its prediction, so the pools are found in parallel, each task writing its own
  // rows; the draws then follow row order, as if each row were matched and drawn in turn.
  // Row i's pool is pool_values[i * n_donors, i * n_donors + pool_sizes[i]).
  std::vector<double> pool_values(Matrix::checked_size(m, n_donors_));
  std::vector<std::size_t> pool_sizes(m);
  // Rows are visited in ascending order of their predictions, which lets each search start from the last one's
  // place; a NaN or infinite prediction has an empty pool and is left out.
  std::vector<std::size_t> order;
  order.reserve(m);
  for (std::size_t i = 0; i < m; ++i)
    if (std::isfinite(predictions[i])) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return predictions[a] < predictions[b] || (predictions[a] == predictions[b] && a < b);
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), kRowGrain), [&](const auto& range) {
    DonorIndex::Scratch scratch;
    for (std::size_t k = range.begin(); k != range.end(); ++k) {
      const std::size_t i = order[k];
      pool_sizes[i] = donors.nearest(predictions[i], n_donors_, scratch,
                                     std::span<double>(pool_values).subspan(i * n_donors_, n_donors_));
    }
  });
  for (std::size_t i = 0; i < m; ++i)
    out[i] = generator_.sample(std::span<const double>(pool_values).subspan(i * n_donors_, pool_sizes[i]));
  return out;
}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::shared_ptr<const DonorIndex> donors,
         const Xoshiro256pp& generator)
    : donors_(std::move(donors)), inner_(std::move(inner)), n_donors_(n_donors), generator_(generator) {}

std::unique_ptr<PMM> PMM::restore(std::size_t n_donors, std::unique_ptr<Solver> inner,
                                  std::shared_ptr<const DonorIndex> donors, const Xoshiro256pp::State& generator) {
  if (!inner) throw InternalError("predictive mean matching needs an inner solver");
  if (!donors) throw InternalError("a restored predictive mean matching model needs its stored values");
  return std::unique_ptr<PMM>(new PMM(n_donors, std::move(inner), std::move(donors), Xoshiro256pp(generator)));
}

std::unique_ptr<Solver> PMM::clone() const {
  // The copy gets a fresh, unbroken lock around the source's current words; the stored values never change once
  // built, so the copy shares them.
  const Xoshiro256pp state = generator_.snapshot();
  return std::unique_ptr<Solver>(new PMM(n_donors_, inner_->clone(), donors_, state));
}

}  // namespace imputer::mice::backend
