// Random forests: a column predicted as the average of its regression trees, or by the vote of its classification
// trees.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"
#include "imputer/missforest/backend/tree.hpp"
#include "imputer/progress.hpp"

namespace imputer::missforest::backend {

struct RandomForest {
  std::vector<DecisionTree> trees;  // empty until grown, then n_trees trees, only read
  std::size_t n_trees = 0;          // also the divisor of the average
  std::size_t max_depth = 0;
  std::size_t min_samples_leaf = 0;
  std::uint64_t seed = 0;  // the only source of the trees' randomness

  RandomForest(std::size_t n_trees_, std::size_t max_depth_, std::size_t min_samples_leaf_, std::uint64_t seed_)
      : n_trees(n_trees_), max_depth(max_depth_), min_samples_leaf(min_samples_leaf_), seed(seed_) {}

  // Grows n_trees trees, in parallel. Tree t takes its bootstrap sample and its predictor
  // choices from tree_random(seed, t) alone, so the forest is the same on every run and with
  // any number of worker threads.
  void grow(MatrixView predictors, std::span<const double> targets);
  void grow(const TrainingSet& training);
  // The same, each tree in its thread's buffers from `workspaces`: forests grown side by side
  // share one set per thread. `monitor` is checked before each tree.
  void grow(const TrainingSet& training, tbb::enumerable_thread_specific<TreeWorkspace>& workspaces,
            Monitor& monitor);

  // Grows n_trees classification trees (grow_classification_tree) on level codes as targets, in parallel, each
  // from tree_random(seed, t) and its bootstrap sample as above. `monitor` is checked before each tree.
  void grow_classifier(const TrainingSet& training, Monitor& monitor);

  // One level code per row of `predictors` (same columns as the training predictors): the level most trees'
  // leaves hold, the lowest code among equal counts; NaN without trees. `monitor` is checked before each block of
  // rows.
  std::vector<double> vote(MatrixView predictors, Monitor& monitor) const;
  std::vector<double> vote(MatrixView predictors) const {
    Monitor quiet;
    return vote(predictors, quiet);
  }

  // One prediction per row of `predictors` (same columns as the training predictors): the
  // sum of the trees' predictions, added tree by tree from 0.0, divided once by n_trees.
  // `monitor` is checked before each tree of each block of rows.
  // The saved record: n_trees, max_depth, min_samples_leaf, seed and the tree count (u64 each),
  // then the trees.
  void write(serial::Writer& out) const;
  static RandomForest read(serial::Reader& in, std::size_t predictors);
  // The trees' learned bytes.
  std::size_t learned_bytes() const;

  std::vector<double> transform(MatrixView predictors, Monitor& monitor) const;
  std::vector<double> transform(MatrixView predictors) const {
    Monitor quiet;
    return transform(predictors, quiet);
  }
};

}  // namespace imputer::missforest::backend
