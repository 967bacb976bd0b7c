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

void RandomForest::write(serial::Writer& out) const {
  out.u64(n_trees);
  out.u64(max_depth);
  out.u64(min_samples_leaf);
  out.u64(seed);
  out.u64(trees.size());
  for (const DecisionTree& tree : trees) tree.write(out);
}

RandomForest RandomForest::read(serial::Reader& in, std::size_t predictors) {
  const std::uint64_t n_trees = in.u64("a forest's tree count");
  const std::uint64_t max_depth = in.u64("a forest's depth");
  const std::uint64_t min_samples_leaf = in.u64("a forest's leaf size");
  const std::uint64_t seed = in.u64("a forest's seed");
  RandomForest forest(n_trees, max_depth, min_samples_leaf, seed);
  const std::size_t trees = in.count("a forest's trees", 8 + DecisionTree::kNodeBytes);
  forest.trees.reserve(trees);
  for (std::size_t t = 0; t < trees; ++t) forest.trees.push_back(DecisionTree::read(in, predictors));
  return forest;
}

std::size_t RandomForest::learned_bytes() const {
  std::size_t bytes = 0;
  for (const DecisionTree& tree : trees) bytes += tree.learned_bytes();
  return bytes;
}

}  // namespace imputer::missforest::backend
