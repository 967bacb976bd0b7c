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

// The donor pool for a prediction `v`: `n_donors` slots start at the marker; the stored values are scanned in
// order and one enters, in place of the farthest slot (the highest index among equally far ones), when its
// distance |train_y_j − v| (given in `distances`) is strictly smaller than that slot's. The slots still
// holding the marker value are dropped; the rest, in slot order, are the pool.
std::vector<double> nearest_donors(std::span<const double> train_y, std::span<const double> distances, double v,
                                   std::size_t n_donors);

// d_j = |train_y_j − v| for every j, computed on the worker pool; each task writes only its own slots.
void donor_distances(std::span<const double> train_y, double v, std::span<double> distances);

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
  // Rows are filled one after another, each by one draw; only the generator changes.
  std::vector<double> predict(MatrixView x) const override;
  // Continues from this generator's current state: the copy draws the same sequence as the source.
  std::unique_ptr<Solver> clone() const override;

  const std::optional<std::vector<double>>& train_y() const { return train_y_; }
  std::size_t n_donors() const { return n_donors_; }

 private:
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::optional<std::vector<double>> train_y,
      const Xoshiro256pp& generator);

  std::optional<std::vector<double>> train_y_;
  std::unique_ptr<Solver> inner_;
  std::size_t n_donors_;
  mutable LockedGenerator generator_;
};

}  // namespace imputer::mice::backend
