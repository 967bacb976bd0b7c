// The donor scan of predictive mean matching: the nearest stored values to a prediction, in the order of a scan
// over them, and an index of the stored values that finds the same pools while looking at a small part of them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace imputer::mice::backend {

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

}  // namespace imputer::mice::backend
