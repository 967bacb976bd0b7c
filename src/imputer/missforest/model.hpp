// The MissForest model: its seeded generator, one forest per column (regression or classification), and the
// one-pass imputation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imputer/kinds.hpp"
#include "imputer/matrix.hpp"
#include "imputer/table.hpp"
#include "imputer/missforest/backend/forest.hpp"
#include "imputer/progress.hpp"
#include "imputer/simple.hpp"

namespace imputer::missforest::model {

// ChaCha with 12 rounds. The state is "expand 32-byte k", eight key words, a 64-bit block
// counter (words 12, 13, low first) and a 64-bit stream number (words 14, 15). The output is
// the keystream as 32-bit words, block 0 first; a 64-bit draw takes the next two words, low
// half first, and may span two blocks.
class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream = 0) noexcept
      : key_(key), stream_(stream) {}

  // The key words come from eight steps of PCG32 (XSH-RR output) started at `seed`.
  static ChaCha12 seed_from_u64(std::uint64_t seed) noexcept;

  const std::array<std::uint32_t, 8>& key() const noexcept { return key_; }
  // Where the keystream stands: the next block to compute and how many words of the last one are read.
  std::uint64_t counter() const noexcept { return counter_; }
  std::uint64_t stream() const noexcept { return stream_; }
  std::size_t words_read() const noexcept { return unread_from_; }
  // A generator at a saved position (the last block is computed again). Throws ValueError for a
  // position that no generator reaches: words read from a block before block 0, or more than 16.
  static ChaCha12 restore(const std::array<std::uint32_t, 8>& key, std::uint64_t stream, std::uint64_t counter,
                          std::uint64_t words_read);
  std::uint32_t next_u32() noexcept;
  std::uint64_t next_u64() noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // the next block to compute
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t unread_from_ = 16;  // block_[unread_from_, 16) is still to be handed out
};

// One 64-bit draw from this thread's own generator, which is keyed from the operating
// system's entropy source the first time the thread asks.
std::uint64_t entropy_seed();

class MissForest {
 public:
  // Without a seed the generator is seeded from entropy_seed(), as if that value had been given.
  MissForest(std::size_t n_trees, std::size_t max_depth, std::size_t min_samples_leaf,
             std::optional<std::uint64_t> seed);

  // Learns each column's fill and grows forest j on the rows where column j is present: its targets are those
  // entries, its predictors the other columns of the filled table. A numeric column's fill is its mean and its
  // forest one of regression trees; a categorical column's fill is its most frequent level (the lowest code among
  // equals) and its forest one of classification trees. Categorical predictors split on their codes as numbers.
  // `kinds` holds one kind per column, or none for a table whose every column is numeric (the fit is then the same
  // as without kinds, bit for bit). Throws ValueError, leaving the model as it was, when a column has no present
  // entry, the kinds are not one per column, or a categorical entry is not one of its column's codes.
  // The forest seeds are drawn from the generator in column order before any parallel work;
  // the generator moves on only when the fit succeeds. `monitor` counts one step per forest and may
  // stop the fit between trees.
  void fit(MatrixView data, const ColumnKinds& kinds, Monitor& monitor);
  void fit(MatrixView data, Monitor& monitor) { fit(data, ColumnKinds{}, monitor); }
  void fit(MatrixView data, const ColumnKinds& kinds = {}) {
    Monitor quiet;
    fit(data, kinds, quiet);
  }

  // The table with its missing entries filled: every column's forest predicts, from the filled other columns, the
  // entries missing in that column (a categorical column's by the vote of its trees); present entries are copied
  // bit for bit. As predictors, a categorical column's entries that are not a level fit saw in it (an unseen
  // code, or anything else) count as missing and take its fill. One parallel pass over the columns. Throws
  // ValueError, before any work, for a column count other than the fitted one. `monitor` counts one step per
  // forest and may stop the call between columns.
  Matrix impute(MatrixView data, Monitor& monitor) const;
  Matrix impute(MatrixView data) const {
    Monitor quiet;
    return impute(data, quiet);
  }

  const std::vector<backend::RandomForest>& forests() const noexcept { return forests_; }
  // The fills of the last fitted table's columns (a numeric column's mean, a categorical column's most frequent
  // level); absent before the first fit.
  const std::optional<simple::ColumnMeans>& means() const noexcept { return means_; }
  // The kinds of the last fitted table's columns; empty when every column was numeric.
  const ColumnKinds& kinds() const noexcept { return categories_.kinds; }
  // Per column of the last fitted table, the levels its present entries showed, ascending (empty for a numeric
  // column); empty when every column was numeric.
  const std::vector<std::vector<std::uint32_t>>& seen_levels() const noexcept { return categories_.seen; }
  const ChaCha12& rng() const noexcept { return rng_; }
  std::size_t n_trees() const noexcept { return n_trees_; }
  std::size_t max_depth() const noexcept { return max_depth_; }
  std::size_t min_samples_leaf() const noexcept { return min_samples_leaf_; }

  // Takes over the generator of `other` (a model just built with a new seed); the learned state stays.
  void adopt_rng(const MissForest& other) noexcept { rng_ = other.rng_; }
  // Settings for the next fit; the grown forests keep their own.
  void set_growth(std::size_t n_trees, std::size_t max_depth, std::size_t min_samples_leaf) noexcept {
    n_trees_ = n_trees;
    max_depth_ = max_depth;
    min_samples_leaf_ = min_samples_leaf;
  }
  // What fit learned of the categorical columns: both empty when every column was numeric, else one kind and one
  // list of seen levels per column.
  struct Categories {
    ColumnKinds kinds;
    std::vector<std::vector<std::uint32_t>> seen;
  };

  // Puts back a saved learned state and generator. Throws ValueError, changing nothing, when the
  // forests do not match the means (one per column, every tree grown, every split feature within
  // the predictors) or the categories do not match them (one kind and one list per column, at least one column
  // categorical; a categorical column's seen levels ascending below its level count, and its fill and every leaf of
  // its forest one of them; a numeric column with no levels).
  void restore(std::vector<backend::RandomForest> forests, std::optional<simple::ColumnMeans> means,
               const ChaCha12& rng, Categories categories = {});

 private:
  std::vector<backend::RandomForest> forests_;  // one per column of the last fitted table
  std::optional<simple::ColumnMeans> means_;
  Categories categories_;
  std::size_t n_trees_;
  std::size_t max_depth_;
  std::size_t min_samples_leaf_;
  ChaCha12 rng_;
};

}  // namespace imputer::missforest::model
