// Growing and averaging the trees of a forest.
#include "imputer/missforest/backend/forest.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <string>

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

namespace {

// A tree laid out for the descent: its nodes in preorder, 16 bytes each, so a split's first child is the node
// after it and a path reads a few neighbouring lines instead of a chain of separate allocations.
struct FlatNode {
  double value;                // a split's threshold, a leaf's value
  std::uint32_t feature;       // kFlatLeaf for a leaf
  std::uint32_t second_child;  // a split's second child
};
constexpr std::uint32_t kFlatLeaf = 0xFFFFFFFFu;

// Appends `tree` to `out` in preorder. Throws InternalError for a tree without a root or a split on a predictor
// beyond the `predictors` of a row, as DecisionTree::predict_row would on reaching it.
void flatten(const DecisionTree& tree, std::size_t predictors, std::vector<FlatNode>& out) {
  if (!tree.root) throw InternalError("the tree has no root: it was never grown");
  const std::size_t start = out.size();
  // Each pending node with the slot of the split that points to it as its second child (none for first children
  // and the root, which land right after their parent).
  constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::vector<std::pair<const Node*, std::size_t>> pending{{&*tree.root, kNoParent}};
  while (!pending.empty()) {
    const auto [node, parent] = pending.back();
    pending.pop_back();
    const std::size_t index = out.size() - start;
    if (parent != kNoParent) out[start + parent].second_child = static_cast<std::uint32_t>(index);
    if (node->is_leaf()) {
      out.push_back({node->leaf_value, kFlatLeaf, 0});
      continue;
    }
    if (node->feature >= predictors)
      throw InternalError("index out of bounds: split on predictor " + std::to_string(node->feature) +
                          " of a row with " + std::to_string(predictors) + " values");
    out.push_back({node->threshold, static_cast<std::uint32_t>(node->feature), 0});
    pending.push_back({&(*node->children)[1], index});
    pending.push_back({&(*node->children)[0], kNoParent});
  }
  if (out.size() - start > kFlatLeaf) throw InternalError("a tree of 2^32 - 1 nodes or more cannot be laid out flat");
}

// The leaf value reached by `row`: what DecisionTree::predict_row returns for the tree flattened at `nodes`.
double predict_flat(const FlatNode* nodes, const double* row) noexcept {
  std::size_t at = 0;
  while (nodes[at].feature != kFlatLeaf) {
    // Not (threshold >= x) also holds when x is NaN, which therefore takes the second child.
    at = nodes[at].value >= row[nodes[at].feature] ? at + 1 : nodes[at].second_child;
  }
  return nodes[at].value;
}

// Below this many rows a transform descends the trees as they are: laying them out flat costs a walk over every
// node, which only pays when many rows descend.
constexpr std::size_t kFlatFromRows = 512;

}  // namespace

std::vector<double> RandomForest::transform(MatrixView predictors, Monitor& monitor) const {
  std::vector<double> sums(predictors.rows, 0.0);
  const double divisor = static_cast<double>(n_trees);
  std::vector<FlatNode> flat;
  std::vector<std::size_t> tree_start;
  if (predictors.rows >= kFlatFromRows) {
    for (const DecisionTree& tree : trees) {
      tree_start.push_back(flat.size());
      flatten(tree, predictors.cols, flat);
    }
  }
  // Each task owns a block of rows and adds the trees into them in tree order, so every row's
  // sum is formed exactly as in a serial loop over the trees.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, predictors.rows, 256), [&](const auto& range) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      monitor.check();
      if (tree_start.empty()) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) sums[i] += trees[t].predict_row(predictors, i);
        continue;
      }
      const FlatNode* nodes = flat.data() + tree_start[t];
      for (std::size_t i = range.begin(); i != range.end(); ++i)
        sums[i] += predict_flat(nodes, predictors.data + i * predictors.cols);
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
