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

#include "imputer/mice/backend/solver.hpp"

namespace imputer::mice::backend {

// The Xoshiro256++ generator on four 64-bit words.
class Xoshiro256pp {
 public:
  using State = std::array<std::uint64_t, 4>;
  // Every new generator starts here, whatever the time, process or entropy source.
  static constexpr State kInitialState = {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL,
                                          0x581ce1ff0e4ae394ULL};

  Xoshiro256pp() = default;
  explicit Xoshiro256pp(const State& state) : state_(state) {}

  std::uint64_t next() noexcept;
  // Uniform in 0 … n − 1 by the widening multiply with one correction step; one or two outputs per draw.
  std::uint64_t index(std::uint64_t n);
  const State& state() const noexcept { return state_; }

 private:
  State state_ = kInitialState;
};

// A generator whose draws are serialised by a lock. A failure while a draw holds the lock marks it broken,
// and every later draw or copy fails too.
class LockedGenerator {
 public:
  LockedGenerator() = default;
  explicit LockedGenerator(const Xoshiro256pp& generator) : generator_(generator) {}

  // One of `candidates`, drawn uniformly; an empty list is an internal error that breaks the lock.
  double sample(std::span<const double> candidates);
  // The current state, read under the lock.
  Xoshiro256pp snapshot() const;
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  Xoshiro256pp generator_;
  bool broken_ = false;
};

// The empty-slot marker of the donor scan: the largest finite double.
inline constexpr double kEmptySlot = std::numeric_limits<double>::max();

// The donor slots of one scan for the prediction `v`. Invariant: `farthest` is the slot with the largest
// |slot − v| and the highest index among equally far slots; empty slots hold kEmptySlot and are measured from it.
class DonorSlots {
 public:
  DonorSlots(std::size_t n_donors, double v);

  // A stored value enters, in place of the farthest slot, only when strictly nearer than that slot.
  void offer(double value, double distance) {
    if (!(distance < farthest_distance_)) return;
    slots_[farthest_] = value;
    find_farthest();
  }
  // No value at this distance or farther can enter any more.
  double threshold() const { return farthest_distance_; }
  // The slot values, in slot order, without those still holding the marker value (a stored value equal to it
  // is dropped the same way).
  std::vector<double> pool() const;

 private:
  void find_farthest();

  std::vector<double> slots_;
  double v_;
  std::size_t farthest_ = 0;
  double farthest_distance_ = 0.0;
};

// The donor pool for a prediction `v`: every stored value, in stored order, is offered to `n_donors` empty slots
// at its distance |train_y_j − v|.
std::vector<double> nearest_donors(std::span<const double> train_y, double v, std::size_t n_donors);

// The stored values sorted by value, which lets a scan skip the values that cannot enter: the pools are those of
// `nearest_donors`, bit for bit, at a fraction of the distances.
class DonorSearch {
 public:
  DonorSearch() = default;
  explicit DonorSearch(std::span<const double> train_y);

  // Working lists of one thread, reused from call to call.
  struct Scratch {
    std::vector<std::size_t> kept, group, entering;
  };

  // The pool of `nearest_donors(train_y, v, n_donors)`; `train_y` is the span this search was built from.
  std::vector<double> nearest(std::span<const double> train_y, double v, std::size_t n_donors, Scratch& scratch) const;

 private:
  std::vector<double> sorted_values_;
  std::vector<std::size_t> positions_;  // positions_[r]: where sorted_values_[r] sits in train_y
};

class PMM final : public Solver {
 public:
  static constexpr std::size_t kDonors = 5;

  // `inner` is built by `make_linear_solver`, so an unknown name is refused with its message.
  PMM(std::size_t n_donors, const SolverName& inner, double alpha);
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner);

  bool bias() const override { return inner_->bias(); }
  const std::optional<std::vector<double>>& coefficients() const override { return inner_->coefficients(); }
  // Keeps the non-NaN targets in their order and fits the inner solver on the unchanged x and y.
  void fit(MatrixView x, std::span<const double> y) override;
  // Each row's value is one draw from its donor pool, drawn in row order; the pools of all rows are found on the
  // worker pool first and gathered in row order. Only the generator changes.
  std::vector<double> predict(MatrixView x) const override;
  // Continues from this generator's current state: the copy draws the same sequence as the source.
  std::unique_ptr<Solver> clone() const override;

  const std::optional<std::vector<double>>& train_y() const { return train_y_; }
  std::size_t n_donors() const { return n_donors_; }

 private:
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::optional<std::vector<double>> train_y,
      DonorSearch search, const Xoshiro256pp& generator);

  std::optional<std::vector<double>> train_y_;
  DonorSearch search_;  // built from train_y_
  std::unique_ptr<Solver> inner_;
  std::size_t n_donors_;
  mutable LockedGenerator generator_;
};

}  // namespace imputer::mice::backend
