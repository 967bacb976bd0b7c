// Growing and averaging the trees of a forest.
#include "imputer/missforest/backend/forest.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace imputer::missforest::backend {

void RandomForest::grow(MatrixView predictors, std::span<const double> targets) {
  grow(TrainingSet(predictors, targets));
}

void RandomForest::grow(const TrainingSet& training) {
  tbb::enumerable_thread_specific<TreeWorkspace> workspaces;
  Monitor quiet;
  grow(training, workspaces, quiet);
}

void RandomForest::grow(const TrainingSet& training, tbb::enumerable_thread_specific<TreeWorkspace>& workspaces,
                        Monitor& monitor) {
  const TreeSettings settings{max_depth, min_samples_leaf, default_features_per_split(training.predictors())};
  std::vector<DecisionTree> grown(n_trees);
  // Each task writes only its own tree's slot.
  tbb::parallel_for(std::size_t{0}, n_trees, [&](std::size_t t) {
    // Before the tree takes its thread's workspace, which nothing else may use until it returns.
    monitor.check();
    Xoshiro256pp random = tree_random(seed, t);
    const std::vector<std::uint32_t> draws = bootstrap_draws(training.rows(), random);
    // grow_tree starts no tasks, so no other tree can take over this thread (and its
    // workspace) before it returns.
    grown[t] = grow_tree(training, settings, draws, random, workspaces.local());
  });
  trees = std::move(grown);
}

std::vector<double> RandomForest::transform(MatrixView predictors, Monitor& monitor) const {
  std::vector<double> sums(predictors.rows, 0.0);
  const double divisor = static_cast<double>(n_trees);
  // Each task owns a block of rows and adds the trees into them in tree order, so every row's
  // sum is formed exactly as in a serial loop over the trees.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, predictors.rows, 256), [&](const auto& range) {
    for (const DecisionTree& tree : trees) {
      monitor.check();
      for (std::size_t i = range.begin(); i != range.end(); ++i) sums[i] += tree.predict_row(predictors, i);
    }
    for (std::size_t i = range.begin(); i != range.end(); ++i) sums[i] /= divisor;
  });
  return sums;
}

}  // namespace imputer::missforest::backend
