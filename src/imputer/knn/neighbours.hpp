// Neighbour ranking and weighting: the pass that fills a table's missing cells from donor rows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "imputer/knn/distance.hpp"
#include "imputer/matrix.hpp"
#include "imputer/progress.hpp"
#include "imputer/table.hpp"

namespace imputer::knn {

enum class Weights { Uniform, Distance };

using imputer::from_total_order_key;
using imputer::total_order_key;

// A donor row with its ranking key. Candidates are ordered by (key, index): equal distances are
// ranked by row index, so a target row's ranking depends on that row and the donors only.
struct Candidate {
  std::uint64_t key = 0;
  std::size_t index = 0;

  friend bool operator<(const Candidate& a, const Candidate& b) noexcept {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  }
  // The distance the key was built from, bit for bit.
  double distance() const noexcept { return from_total_order_key(key); }
};

// The `block` smallest of a stream of candidates, in ascending order once finished. The pool
// keeps up to `capacity` candidates; when it is full it is cut back to the block's smallest,
// and from then on only candidates below the cut can enter, so most candidates cost one
// comparison of their distance with bound(). The stream must hold at least `block` candidates,
// and capacity must exceed block (twice block keeps the refills cheap) or hold the whole stream.
class NearestPool {
 public:
  void start(Candidate* storage, std::size_t capacity, std::size_t block) noexcept;
  // A distance greater than this (as a double) ranks after the cut: such a candidate cannot
  // enter and need not be offered. +inf while there is no cut.
  double bound() const noexcept { return bound_; }
  void offer(double distance, std::size_t index) noexcept {
    if (distance > bound_) return;
    offer(Candidate{total_order_key(distance), index});
  }
  void offer(const Candidate& c) noexcept;
  // The block's candidates, ascending. Throws InternalError when fewer were offered.
  std::span<const Candidate> finish();

 private:
  Candidate* pool_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t block_ = 0;
  std::size_t pooled_ = 0;
  bool below_cut_ = false;
  Candidate cut_{};
  double bound_ = 0.0;
};

// The donors of one target row in ascending order, selected a block at a time: a walk rarely
// goes past the first few donors, so the rest of the list is never sorted.
// Invariant: ranked_[0, selected_) holds the selected_ smallest candidates in ascending order,
// and every other candidate ranks after ranked_[selected_ - 1].
class Ranking {
 public:
  // Reserves all storage for `donors` candidates; ranking a row allocates nothing.
  explicit Ranking(std::size_t donors) : ranked_(donors) {}

  // Starts the ranking of a new row: selects the `first_block` nearest of all donors.
  // distances[i] is the distance of donor i and must outlive the ranking of this row.
  void rank(std::span<const double> distances, std::size_t first_block);
  // Selects the next block, as many candidates again as are selected (at least one).
  void extend();

  std::span<const Candidate> selected() const noexcept { return {ranked_.data(), selected_}; }
  bool complete() const noexcept { return selected_ == distances_.size(); }

 private:
  void select_next(std::size_t block);

  std::span<const double> distances_;
  std::vector<Candidate> ranked_;
  std::size_t selected_ = 0;
};

// The walk that fills one missing cell: down the ranking, nearest first, passing over donors
// that miss this column too, until `need` values are taken. It can pause at the end of the
// selected candidates and resume once the ranking is extended.
struct CellWalk {
  std::size_t column = 0;
  std::size_t next = 0;  // rank of the next candidate to look at
  std::uint64_t taken = 0;
  double value_sum = 0.0;     // sum of the taken values
  double weight_sum = 0.0;    // sum of their weights 1 / d
  double weighted_sum = 0.0;  // sum of weight * value
  std::uint64_t exact_taken = 0;  // taken donors of infinite weight (distance 0)
  double exact_sum = 0.0;         // sum of their values

  void start(std::size_t column_) noexcept { *this = CellWalk{.column = column_}; }
  void advance(std::span<const Candidate> ranked, MatrixView donors, Weights weights, std::uint64_t need) noexcept;
  // `complete`: `ranked` holds every donor.
  bool finished(std::span<const Candidate> ranked, bool complete, std::uint64_t need) const noexcept {
    return taken >= need || (complete && next == ranked.size());
  }
  // The imputed value: the mean of the taken values weighted as `weights` says, NaN if none.
  double value(Weights weights) const noexcept;
};

// A copy of `table` whose missing cells are filled from the rows of `donors`. Every donor row
// is a candidate for every table row; each missing cell takes the max(k, 1) nearest donors that
// have a value in its column. The result does not depend on the number of worker threads.
// Throws ValueError when the column counts differ. `monitor` counts one step per row that has a
// missing cell and may stop the pass between rows.
Matrix impute(MatrixView donors, MatrixView table, Metric metric, Weights weights, std::uint64_t k, Monitor& monitor);
inline Matrix impute(MatrixView donors, MatrixView table, Metric metric, Weights weights, std::uint64_t k) {
  Monitor quiet;
  return impute(donors, table, metric, weights, k, quiet);
}

}  // namespace imputer::knn
