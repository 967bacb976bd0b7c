// The predictive-mean-matching solver and its locked generator.
#include "imputer/mice/backend/pmm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::mice::backend {

namespace {

// Rows per task when the donor pools of a prediction are found in parallel.
constexpr std::size_t kRowGrain = 32;

}  // namespace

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


PMM::PMM(std::size_t n_donors, SolverKind inner, double alpha)
    : PMM(n_donors, make_linear_solver(inner, alpha)) {}

PMM::PMM(std::size_t n_donors, std::unique_ptr<Solver> inner) : inner_(std::move(inner)), n_donors_(n_donors) {
  if (!inner_) throw InternalError("predictive mean matching needs an inner solver");
}

void PMM::fit_columns(Columns& x, std::span<const double> y) {
  std::shared_ptr<const DonorIndex> from_targets;
  refit_columns(x, y, from_targets);
}

void PMM::refit_columns(Columns& x, std::span<const double> y, std::shared_ptr<const DonorIndex>& from_targets) {
  if (!from_targets) {
    std::vector<double> observed;
    observed.reserve(y.size());
    for (const double v : y)
      if (!std::isnan(v)) observed.push_back(v);
    from_targets = std::make_shared<const DonorIndex>(observed);
  }
  const auto observed = static_cast<std::size_t>(std::count_if(y.begin(), y.end(), [](double v) { return !std::isnan(v); }));
  if (from_targets->size() != observed)
    throw InternalError("a donor index was given that does not hold the targets' observed values");
  // The stored values change only once the inner fit has succeeded.
  inner_->fit_columns(x, y);
  donors_ = from_targets;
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

void PMM::write_body(serial::Writer& out) const {
  if (!donors_) throw InternalError("an unfitted solver cannot be saved as a kept model");
  out.u64(n_donors_);
  const Xoshiro256pp::State words = generator_.snapshot().state();
  for (const std::uint64_t word : words) out.u64(word);
  inner_->write(out);
}

std::unique_ptr<Solver> PMM::read(serial::Reader& in, const SavedSolverContext& context) {
  if (!context.donors) throw ValueError("the state holds a predictive mean matching solver without stored targets");
  const std::uint64_t count = in.u64("a donor count");
  if (count != kDonors)
    throw ValueError("a solver of the state draws from " + std::to_string(count) + " donors, not " +
                     std::to_string(kDonors));
  Xoshiro256pp::State generator{};
  for (auto& word : generator) word = in.u64("a generator word");
  std::unique_ptr<Solver> inner = read_solver(in, {context.columns, nullptr});
  return restore(kDonors, std::move(inner), context.donors, generator);
}

}  // namespace imputer::mice::backend
