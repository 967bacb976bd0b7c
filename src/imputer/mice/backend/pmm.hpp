// Predictive mean matching: a linear solver's prediction replaced by a random draw among the nearest observed values.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "imputer/mice/backend/donors.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/random.hpp"

namespace imputer::mice::backend {

using imputer::Xoshiro256pp;

// Every new predictive-mean-matching generator starts here, whatever the time, process or entropy source.
inline constexpr Xoshiro256pp::State kPmmInitialState = {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL,
                                                         0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL};

// A generator whose draws are serialised by a lock. A failure while a draw holds the lock marks it broken,
// and every later draw or copy fails too.
class LockedGenerator {
 public:
  LockedGenerator() : generator_(kPmmInitialState) {}
  explicit LockedGenerator(const Xoshiro256pp& generator) : generator_(generator) {}
  // Takes the other's words and broken mark; the lock itself stays this object's own.
  LockedGenerator& operator=(const LockedGenerator& other) {
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    generator_ = other.generator_;
    broken_ = other.broken_;
    return *this;
  }

  // One of `candidates`, drawn uniformly; an empty list is an internal error that breaks the lock.
  double sample(std::span<const double> candidates);
  // The current state, read under the lock.
  Xoshiro256pp snapshot() const;

 private:
  mutable std::mutex mutex_;
  Xoshiro256pp generator_;
  bool broken_ = false;
};

class PMM final : public Solver {
 public:
  static constexpr std::size_t kDonors = 5;

  // `inner` is built by `make_linear_solver`.
  PMM(std::size_t n_donors, SolverKind inner, double alpha);
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner);

  bool bias() const override { return inner_->bias(); }
  const std::optional<std::vector<double>>& coefficients() const override { return inner_->coefficients(); }
  // Keeps the non-NaN targets in their order and fits the inner solver on the unchanged x and y.
  void fit_columns(Columns& x, std::span<const double> y) override;
  // The same with the donor index of y's non-NaN values, built into `from_targets` when it is empty: a caller
  // refitting on the same targets again and again builds it once.
  void refit_columns(Columns& x, std::span<const double> y, std::shared_ptr<const DonorIndex>& from_targets) override;
  // Each row's value is one draw from its donor pool, drawn in row order; the pools of all rows are found on the
  // worker pool first and gathered in row order. Only the generator changes.
  std::vector<double> predict(MatrixView x) const override;
  // Continues from this generator's current state: the copy draws the same sequence as the source.
  std::unique_ptr<Solver> clone() const override;

  // The inner solver's coefficients and the generator's four words.
  std::size_t learned_bytes() const override { return inner_->learned_bytes() + sizeof(std::uint64_t) * 4; }
  std::shared_ptr<const DonorIndex> stored_values() const override { return donors_; }
  // Record: the donor count, the generator's four words, then the inner solver's record. The stored values are
  // `context.donors`, without which the record is refused.
  static constexpr std::uint8_t kKind = 3;
  static std::unique_ptr<Solver> read(serial::Reader& in, const SavedSolverContext& context);

  // The stored values in their order; absent before the first fit.
  std::optional<std::vector<double>> train_y() const;
  std::size_t train_size() const { return donors_ ? donors_->size() : 0; }
  // The stored values, shared with this solver's copies; empty before the first fit.
  const std::shared_ptr<const DonorIndex>& donors() const { return donors_; }
  std::size_t n_donors() const { return n_donors_; }
  const Solver& inner() const { return *inner_; }
  // The generator's four words, read under its lock.
  std::optional<Xoshiro256pp::State> generator_state() const override { return generator_.snapshot().state(); }
  void restore_generator(const Xoshiro256pp::State& state) override {
    generator_ = LockedGenerator(Xoshiro256pp(state));
  }
  // A fitted PMM put back together from saved parts; `donors` may be shared with other restored models.
  static std::unique_ptr<PMM> restore(std::size_t n_donors, std::unique_ptr<Solver> inner,
                                      std::shared_ptr<const DonorIndex> donors, const Xoshiro256pp::State& generator);

 private:
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::shared_ptr<const DonorIndex> donors,
      const Xoshiro256pp& generator);
  std::uint8_t kind() const override { return kKind; }
  void write_body(serial::Writer& out) const override;

  // The stored values; never changed once built, so copies of this solver share them.
  std::shared_ptr<const DonorIndex> donors_;
  std::unique_ptr<Solver> inner_;
  std::size_t n_donors_;
  mutable LockedGenerator generator_;
};

}  // namespace imputer::mice::backend
