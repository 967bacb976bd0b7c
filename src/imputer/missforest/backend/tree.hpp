// Regression trees: the node shape, the descent that predicts a row, and CART growing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"
#include "imputer/serial.hpp"
#include "imputer/vector_width.hpp"
#include "imputer/missforest/backend/mapped.hpp"
#include "imputer/missforest/backend/random.hpp"

namespace imputer::missforest::backend {

struct Node;

// Frees a pair of children allocated on its own. A pair a tree's PairBlocks handed out goes with its block, so its
// deleter leaves it alone.
struct PairDeleter {
  bool owned = true;

  PairDeleter() = default;
  explicit PairDeleter(bool owns) noexcept : owned(owns) {}
  // A pair from std::make_unique is one of its own.
  PairDeleter(std::default_delete<std::array<Node, 2>>) noexcept {}  // NOLINT(google-explicit-constructor)
  void operator()(std::array<Node, 2>* pair) const noexcept;
};

// A leaf when `children` is empty, a split otherwise. A split sends a row whose value at
// `feature` is not greater than `threshold` to children[0] and every other row, NaN
// included, to children[1]. The two children live side by side, in an allocation of their
// own or in a block of their tree's.
struct Node {
  double leaf_value = 0.0;
  std::size_t feature = 0;
  double threshold = 0.0;
  std::unique_ptr<std::array<Node, 2>, PairDeleter> children;

  static Node leaf(double value) {
    Node node;
    node.leaf_value = value;
    return node;
  }
  static Node split(std::size_t feature, double threshold, Node first, Node second);

  bool is_leaf() const noexcept { return children == nullptr; }
};

// Pairs of children handed out one after the other from blocks, each twice as large as the one before up to
// kLargest: a tree grown from them makes an allocation per 64 splits instead of one per split, holds at most
// kLargest - 1 pairs more than it uses (or twice as many, when small), and frees them a block at a time.
class PairBlocks {
 public:
  std::unique_ptr<std::array<Node, 2>, PairDeleter> next();
  bool empty() const noexcept { return blocks_.empty(); }

 private:
  static constexpr std::size_t kFirst = 8;
  static constexpr std::size_t kLargest = 64;
  std::vector<std::unique_ptr<std::array<Node, 2>[]>> blocks_;
  std::size_t size_ = 0;  // of the last block
  std::size_t used_ = 0;  // pairs handed out from the last block
};

class DecisionTree {
 public:
  // Absent until the tree is grown; a grown tree is only read.
  std::optional<Node> root;
  // Where growing takes its pairs of children from; empty for a tree built from pairs of their own.
  PairBlocks pairs;

  DecisionTree() = default;
  explicit DecisionTree(Node grown_root) : root(std::move(grown_root)) {}
  DecisionTree(DecisionTree&&) noexcept = default;
  DecisionTree& operator=(DecisionTree&& other) noexcept;
  // Releases the nodes without recursion, so a degenerate deep tree cannot exhaust the stack; pairs from blocks go
  // with their blocks.
  ~DecisionTree();

  // The leaf value reached by row `row` of the row-major `predictors`: a loop over one
  // root-to-leaf path that allocates nothing. Throws InternalError for a row out of range,
  // a tree without a root, or a split feature beyond the row.
  double predict_row(MatrixView predictors, std::size_t row) const;

  // The saved record: the node count (u64), then the nodes in preorder, each a u32 (the split
  // feature, or 0xFFFFFFFF for a leaf) and an f64 (the threshold, or the leaf value), a split
  // followed by its first subtree, then its second. Written and read without recursion.
  static constexpr std::size_t kNodeBytes = 4 + 8;
  void write(serial::Writer& out) const;
  // A tree over `predictors` predictor columns; the preorder is checked before any node is built
  // (ValueError otherwise).
  static DecisionTree read(serial::Reader& in, std::size_t predictors);
  // Each node's value, plus a split's feature, at the widths they are held in.
  std::size_t learned_bytes() const;
};

// How far a tree may grow and how many predictors each split looks at.
struct TreeSettings {
  std::size_t max_depth = 0;         // 0: the root is a leaf
  std::size_t min_samples_leaf = 1;  // bootstrap draws at least, in every leaf; 0 counts as 1
  std::size_t features_per_split = 1;
  // How many list entries the grower moves, and split positions it tests, at once: the tree is the same at every
  // width.
  VectorWidth vector_width = supported_widths().back();
};

// A threshold t with lower <= t < upper, so that a row with value lower goes to the first child and one with value
// upper to the second. Halfway when that is representable.
double threshold_between(double lower, double upper) noexcept;

// max(1, floor(q / 3)) of the q predictors are candidates at each split.
std::size_t default_features_per_split(std::size_t predictors) noexcept;

// The columns of a table, each sorted once, as if every NaN in column c were fill[c] (one fill per column).
// Values sort in ascending order, NaN after everything, ties in row order. Neither values nor codes are kept: a bit
// per position marks where a new value starts (0.0 and -0.0 alike, every NaN alike), and values are read back from
// the table and the fill, which must outlive this object unchanged. Beside the sorted rows that is 1/32 of a
// table's size. Rows are 32-bit: at most 2^32 - 2 of them.
class SortedColumns {
 public:
  SortedColumns() = default;
  // Sorts the columns in parallel.
  SortedColumns(MatrixView table, std::span<const double> fill);

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  // Rows of column c in ascending order of value.
  std::span<const std::uint32_t> sorted_rows(std::size_t c) const noexcept {
    return {sorted_rows_.data() + c * rows_, rows_};
  }
  // Calls visit(row, code) for every position of column c in ascending order. Codes start at 0 and grow by one
  // where a new value starts, so two neighbours hold distinct values exactly when their codes differ.
  template <class Visit>
  void for_each_sorted(std::size_t c, Visit&& visit) const {
    const std::uint32_t* rows = sorted_rows_.data() + c * rows_;
    // The code is the number of positions so far at which a new value starts.
    const std::uint64_t* bits = new_value_bits_.data() + c * words_per_column();
    std::uint32_t code = 0;
    // A word of bits at a time, shifted down as its positions are visited.
    for (std::size_t start = 0; start < rows_; start += 64) {
      std::uint64_t word = bits[start / 64];
      const std::size_t stop = std::min(rows_, start + 64);
      for (std::size_t k = start; k < stop; ++k, word >>= 1) {
        code += static_cast<std::uint32_t>(word & 1);
        visit(rows[k], code);
      }
    }
  }
  // The value of column c that row `row` holds, as sorted: the fill for NaN, and -0.0 read as 0.0.
  double value(std::size_t c, std::uint32_t row) const noexcept {
    const double v = table_(row, c);
    const double filled = std::isnan(v) ? fill_[c] : v;
    return filled == 0.0 ? 0.0 : filled;
  }

 private:
  std::size_t words_per_column() const noexcept { return (rows_ + 63) / 64; }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  MappedVector<std::uint32_t> sorted_rows_;  // cols_ x rows_
  // Bit k of column c's words (each column starts a word of its own) is set when a new value starts at position
  // k > 0.
  MappedVector<std::uint64_t> new_value_bits_;
  MatrixView table_;  // borrowed
  std::span<const double> fill_;
};

// The training rows of one forest, its predictors presorted, shared read-only by all of the
// forest's trees. Predictor f is column column(f) of sorted(), training row k is its row row(k).
class TrainingSet {
 public:
  // A copy of `predictors`, sorted with NaN as it stands, one target per row.
  TrainingSet(MatrixView predictors, std::span<const double> targets);
  // Rows `rows` (ascending) of `table`, its columns other than `skip` the predictors, one
  // target per row. Borrows `table`, which must outlive the set: the forests of all columns
  // train on one sorted table instead of a sorted copy each.
  TrainingSet(const SortedColumns& table, std::span<const std::uint32_t> rows, std::size_t skip,
              std::span<const double> targets);
  // The sorted columns may borrow this object's own table: it stays where it is.
  TrainingSet(const TrainingSet&) = delete;
  TrainingSet& operator=(const TrainingSet&) = delete;

  std::size_t rows() const noexcept { return targets_.size(); }
  std::size_t predictors() const noexcept {
    const std::size_t cols = sorted().cols();
    return skip_ < cols ? cols - 1 : cols;
  }
  std::span<const double> targets() const noexcept { return targets_; }
  const SortedColumns& sorted() const noexcept { return borrowed_ ? *borrowed_ : owned_; }
  std::size_t column(std::size_t f) const noexcept { return f < skip_ ? f : f + 1; }
  std::uint32_t row(std::size_t k) const noexcept { return rows_.empty() ? static_cast<std::uint32_t>(k) : rows_[k]; }

 private:
  Matrix table_;              // the copied predictors, when this set owns its sorted columns
  std::vector<double> fill_;  // NaN for every column of table_, which leaves NaN as it stands
  SortedColumns owned_;
  const SortedColumns* borrowed_ = nullptr;  // when set, sorted() is this and owned_ is empty
  MappedVector<std::uint32_t> rows_;         // empty: every row of sorted(), in order
  std::size_t skip_ = static_cast<std::size_t>(-1);
  MappedVector<double> targets_;
};

// The working buffers of grow_tree, kept from one tree to the next so that a thread growing
// many trees maps them once instead of once per tree. Nothing else carries over: every tree
// writes each element before it reads it.
struct TreeWorkspace {
  // One drawn row inside a predictor's sorted list: which sample it is and its value's code.
  struct Entry {
    std::uint32_t sample;
    std::uint32_t code;
  };
  // What a split scan reads per sample, side by side.
  struct SampleStats {
    double weight;           // how often the row was drawn
    double weighted_target;  // weight * target
  };

  MappedVector<std::uint32_t> sample_of;  // per row of the sorted table
  MappedVector<Entry> sorted_entries;     // per row of the sorted table: one predictor's, drawn or not
  MappedVector<std::uint32_t> row_of;     // per sample
  MappedVector<SampleStats> stats;        // per sample
  MappedVector<double> target;            // per sample
  MappedVector<Entry> lists;              // predictors x samples, and one slot more
  MappedVector<Entry> scratch;            // per sample
  MappedVector<std::uint8_t> goes_first;  // per sample
  MappedVector<double> running;           // a split scan's running sums: per candidate and position, a pair
};

// Grows a CART regression tree on the multiset of training rows in which row r appears
// draws[r] times. Each split is the one that most reduces the sum of squared errors among a
// fresh random choice of settings.features_per_split predictors, with thresholds halfway
// between consecutive distinct values; a leaf holds the mean target of its draws. `random`
// makes every choice of predictors.
DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, Xoshiro256pp& random);
// The same, in the buffers of `workspace`.
DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, Xoshiro256pp& random, TreeWorkspace& workspace);

// Moves the entries of [begin, end) whose sample goes to the first child in front of the others, keeping the order
// on each side, so both children's lists stay sorted. Used by the regression and the classification growers.
inline void partition_segment(TreeWorkspace::Entry* list, std::size_t begin, std::size_t end,
                              const std::uint8_t* goes_first, TreeWorkspace::Entry* scratch) noexcept {
  std::size_t first = begin;
  std::size_t second = 0;
  for (std::size_t k = begin; k < end; ++k) {
    // Invariant: first <= k, so the write never overtakes the read.
    const TreeWorkspace::Entry e = list[k];
    const std::size_t to_first = goes_first[e.sample];
    list[first] = e;
    scratch[second] = e;
    first += to_first;
    second += 1 - to_first;
  }
  std::copy(scratch, scratch + second, list + first);
}

// As many draws with replacement as there are rows: how often each row was drawn.
std::vector<std::uint32_t> bootstrap_draws(std::size_t rows, Xoshiro256pp& random);

}  // namespace imputer::missforest::backend
