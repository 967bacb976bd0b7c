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

// The empty-slot marker of the donor scan: the largest finite double.
inline constexpr double kEmptySlot = std::numeric_limits<double>::max();

// The donor slots of one scan for the prediction `v`. Invariant: `farthest` is the slot with the largest
// |slot − v| and the highest index among equally far slots; empty slots hold kEmptySlot and are measured from it.
class DonorSlots {
 public:
  DonorSlots(std::size_t n_donors, double v);
  DonorSlots(const DonorSlots&) = delete;
  DonorSlots& operator=(const DonorSlots&) = delete;

  // A stored value enters, in place of the farthest slot, only when strictly nearer than that slot.
  // `distance` is |value − v|.
  void offer(double value, double distance) {
    if (!(distance < farthest_distance_)) return;
    values_[farthest_] = value;
    distances_[farthest_] = distance;
    find_farthest();
  }
  // No value at this distance or farther can enter any more.
  double threshold() const { return farthest_distance_; }
  // Writes the slot values, in slot order, without those still holding the marker value (a stored value equal to
  // it is dropped the same way), to the front of `out` (room for n_donors); returns how many.
  std::size_t pool(std::span<double> out) const;
  std::vector<double> pool() const;

 private:
  static constexpr std::size_t kInline = 8;
  static constexpr std::size_t kUsualCount = 5;

  void find_farthest();

  std::size_t count_;
  std::array<double, kInline> inline_values_, inline_distances_;
  std::vector<double> heap_values_, heap_distances_;  // used only beyond kInline slots
  double* values_;
  double* distances_;  // distances_[s] = |values_[s] − v|
  std::size_t farthest_ = 0;
  double farthest_distance_ = 0.0;
};

// The donor pool for a prediction `v`: every stored value, in stored order, is offered to `n_donors` empty slots
// at its distance |train_y_j − v|.
std::vector<double> nearest_donors(std::span<const double> train_y, double v, std::size_t n_donors);

// The stored values of a predictive-mean-matching model, arranged so that a pool is found while looking at a small
// part of them, with the same result, bit for bit, as offering every value in stored order (`nearest_donors`).
// A short head of the values is kept in stored order and scanned in full; the positions after it are cut into
// segments (each ending at four times the position it starts at), and each segment is kept sorted by (value,
// position) with the positions alongside. A segment is searched for the values nearer than the threshold reached
// at its start, which are offered in stored order: the threshold only falls during a scan, so a value that is not
// nearer than it at the segment's start can never enter. Twelve bytes per value beyond the head, and no separate
// copy of the values in stored order: `values` puts them back together.
class DonorIndex {
 public:
  explicit DonorIndex(std::span<const double> values);

  std::size_t size() const { return size_; }
  // The values in stored order.
  std::vector<double> values() const;

  // Working state of one thread, reused from call to call: the values found in a segment in stored order, and
  // where each segment's search in `index` ended for the last prediction (a search of the same index for a
  // prediction not below it starts there; calls in ascending order of prediction are the fastest).
  struct Scratch {
    std::vector<double> ordered;
    std::vector<std::size_t> hints;
    const DonorIndex* index = nullptr;
    double last = 0.0;
  };

  // The pool of `nearest_donors(values(), v, n_donors)`, written to the front of `pool` (room for n_donors) as
  // `DonorSlots::pool` writes it; returns its size.
  std::size_t nearest(double v, std::size_t n_donors, Scratch& scratch, std::span<double> pool) const;
  std::vector<double> nearest(double v, std::size_t n_donors) const;

 private:
  std::size_t size_ = 0;
  std::vector<double> head_;                  // positions [0, head_.size()), in stored order
  std::vector<std::size_t> segments_;         // segment s covers positions [segments_[s], segments_[s + 1])
  std::vector<double> sorted_values_;         // entry k is a value of position ≥ head, by segment, then sorted
  std::vector<std::uint32_t> sorted_positions_;  // the stored position of entry k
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
  void fit_columns(Columns& x, std::span<const double> y) override;
  // The same with the donor index of y's non-NaN values already built (a caller refitting on the same targets
  // again and again builds it once).
  void fit_columns(Columns& x, std::span<const double> y, std::shared_ptr<const DonorIndex> donors);
  // Each row's value is one draw from its donor pool, drawn in row order; the pools of all rows are found on the
  // worker pool first and gathered in row order. Only the generator changes.
  std::vector<double> predict(MatrixView x) const override;
  // Continues from this generator's current state: the copy draws the same sequence as the source.
  std::unique_ptr<Solver> clone() const override;

  // The stored values in their order; absent before the first fit.
  std::optional<std::vector<double>> train_y() const;
  std::size_t train_size() const { return donors_ ? donors_->size() : 0; }
  // The stored values, shared with this solver's copies; empty before the first fit.
  const std::shared_ptr<const DonorIndex>& donors() const { return donors_; }
  std::size_t n_donors() const { return n_donors_; }
  const Solver& inner() const { return *inner_; }
  // The generator's four words, read under its lock.
  Xoshiro256pp::State generator_state() const { return generator_.snapshot().state(); }
  void restore_generator(const Xoshiro256pp::State& state) { generator_ = LockedGenerator(Xoshiro256pp(state)); }
  // A fitted PMM put back together from saved parts; `donors` may be shared with other restored models.
  static std::unique_ptr<PMM> restore(std::size_t n_donors, std::unique_ptr<Solver> inner,
                                      std::shared_ptr<const DonorIndex> donors, const Xoshiro256pp::State& generator);

 private:
  PMM(std::size_t n_donors, std::unique_ptr<Solver> inner, std::shared_ptr<const DonorIndex> donors,
      const Xoshiro256pp& generator);

  // The stored values; never changed once built, so copies of this solver share them.
  std::shared_ptr<const DonorIndex> donors_;
  std::unique_ptr<Solver> inner_;
  std::size_t n_donors_;
  mutable LockedGenerator generator_;
};

}  // namespace imputer::mice::backend
