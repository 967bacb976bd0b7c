// Growing the trees of a forest, and averaging their predictions or counting their votes.
#include "imputer/missforest/backend/forest.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <string>

#include "imputer/missforest/backend/classify.hpp"
#include "imputer/pause.hpp"

namespace imputer::missforest::backend {

void RandomForest::grow(MatrixView predictors, std::span<const double> targets) {
  grow(TrainingSet(predictors, targets));
}

void RandomForest::grow(const TrainingSet& training) {
  tbb::enumerable_thread_specific<TreeWorkspace> workspaces;
  Monitor quiet;
  grow(training, workspaces, quiet);
}

namespace {

// n_trees trees, tree t grown by grow_one(draws, random) from the generator keyed by (seed, t) and its bootstrap
// draws; each task writes only its own tree's slot. grow_one starts no tasks, so no other tree can take over the
// thread (and a workspace of that thread's) before it returns.
template <class GrowOne>
std::vector<DecisionTree> grow_trees(std::size_t n_trees, std::uint64_t seed, std::size_t rows, Monitor& monitor,
                                     GrowOne&& grow_one) {
  std::vector<DecisionTree> grown(n_trees);
  tbb::parallel_for(std::size_t{0}, n_trees, [&](std::size_t t) {
    // Before the tree takes its thread's workspace, which nothing else may use until it returns.
    pause_point();
    monitor.check();
    Xoshiro256pp random = tree_random(seed, t);
    const std::vector<std::uint32_t> draws = bootstrap_draws(rows, random);
    grown[t] = grow_one(draws, random);
  });
  return grown;
}

}  // namespace

void RandomForest::grow(const TrainingSet& training, tbb::enumerable_thread_specific<TreeWorkspace>& workspaces,
                        Monitor& monitor) {
  const TreeSettings settings{max_depth, min_samples_leaf, default_features_per_split(training.predictors())};
  trees = grow_trees(n_trees, seed, training.rows(), monitor, [&](const auto& draws, Xoshiro256pp& random) {
    return grow_tree(training, settings, draws, random, workspaces.local());
  });
}

void RandomForest::grow_classifier(const TrainingSet& training, Monitor& monitor) {
  const TreeSettings settings{max_depth, min_samples_leaf, default_features_per_split(training.predictors())};
  trees = grow_trees(n_trees, seed, training.rows(), monitor, [&](const auto& draws, Xoshiro256pp& random) {
    return grow_classification_tree(training, settings, draws, random);
  });
}

namespace {

// A tree laid out for the descent: its nodes in preorder, 16 bytes each, so a split's first child is the node
// after it and a path reads a few neighbouring lines instead of a chain of separate allocations. A leaf is a split
// that leads back to itself (a NaN threshold sends every row to its second child, which is the leaf), so a row
// that reaches it stays there: every row takes as many steps as the tree is deep, with no test for the end.
struct FlatNode {
  double threshold;
  std::uint32_t feature;
  std::uint32_t second_child;
};

// Trees laid out flat one after the other, each with its depth, and every node's leaf value (read at leaves only).
struct FlatForest {
  std::vector<FlatNode> nodes;
  std::vector<double> leaf_values;
  std::vector<std::size_t> start;
  std::vector<std::size_t> depth;
};

// Appends `tree` to `out` in preorder. Throws InternalError for a tree without a root or a split on a predictor
// beyond the `predictors` of a row, as DecisionTree::predict_row would on reaching it.
void flatten(const DecisionTree& tree, std::size_t predictors, FlatForest& out) {
  if (!tree.root) throw InternalError("the tree has no root: it was never grown");
  const std::size_t start = out.nodes.size();
  out.start.push_back(start);
  std::size_t deepest = 0;
  // Each pending node with its depth and the slot of the split that points to it as its second child (none for
  // first children and the root, which land right after their parent).
  constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  struct Pending {
    const Node* node;
    std::size_t depth;
    std::size_t parent;
  };
  std::vector<Pending> pending{{&*tree.root, 0, kNoParent}};
  while (!pending.empty()) {
    const auto [node, depth, parent] = pending.back();
    pending.pop_back();
    const std::size_t index = out.nodes.size() - start;
    if (index >= std::numeric_limits<std::uint32_t>::max())
      throw InternalError("a tree of 2^32 - 1 nodes or more cannot be laid out flat");
    if (parent != kNoParent) out.nodes[start + parent].second_child = static_cast<std::uint32_t>(index);
    deepest = std::max(deepest, depth);
    if (node->is_leaf()) {
      out.nodes.push_back({std::numeric_limits<double>::quiet_NaN(), 0, static_cast<std::uint32_t>(index)});
      out.leaf_values.push_back(node->leaf_value);
      continue;
    }
    if (node->feature >= predictors)
      throw InternalError("index out of bounds: split on predictor " + std::to_string(node->feature) +
                          " of a row with " + std::to_string(predictors) + " values");
    out.nodes.push_back({node->threshold, static_cast<std::uint32_t>(node->feature), 0});
    out.leaf_values.push_back(0.0);
    pending.push_back({&(*node->children)[1], depth + 1, index});
    pending.push_back({&(*node->children)[0], depth + 1, kNoParent});
  }
  out.depth.push_back(deepest);
}

// One step down from node `at` for `row`. Not (threshold >= x) also holds when x is NaN, which therefore takes the
// second child; so does every row at a leaf, whose threshold is NaN.
inline std::uint32_t step(const FlatNode* nodes, std::uint32_t at, const double* row) noexcept {
  const FlatNode& node = nodes[at];
  // Chosen by a mask rather than a branch, which would be mispredicted at every other step.
  const std::uint32_t second = 0u - static_cast<std::uint32_t>(!(node.threshold >= row[node.feature]));
  return ((at + 1) & ~second) | (node.second_child & second);
}

// The node of the leaf that `row` reaches from the root of a tree `depth` deep, stopping as soon as a step leads
// back to the same node. A tree that is only a leaf reads nothing of the row, which may have no values.
inline std::uint32_t leaf_of(const FlatNode* nodes, std::size_t depth, const double* row) noexcept {
  std::uint32_t at = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    const std::uint32_t next = step(nodes, at, row);
    if (next == at) break;
    at = next;
  }
  return at;
}

// Trees deeper than this are descended a row at a time, each row stopping at its leaf: taking as many steps as the
// deepest leaf would cost a lopsided tree, whose rows mostly stop far above it, more than its branches.
constexpr std::size_t kSideBySideDepth = 64;

// Adds to sums[i] the leaf value that rows[i] reaches in the flat tree at `nodes`, for the `count` rows from
// `first`: eight rows side by side, so their chains of dependent loads overlap, then the rest one by one. The same
// leaf as DecisionTree::predict_row reaches.
void add_flat_tree(const FlatForest& forest, std::size_t t, MatrixView predictors, std::size_t first,
                   std::size_t count, double* sums) noexcept {
  const FlatNode* nodes = forest.nodes.data() + forest.start[t];
  const double* leaf_values = forest.leaf_values.data() + forest.start[t];
  const std::size_t depth = forest.depth[t];
  constexpr std::size_t kSideBySide = 8;
  std::size_t i = first;
  if (depth <= kSideBySideDepth) {
    for (; i + kSideBySide <= first + count; i += kSideBySide) {
      const double* rows[kSideBySide];
      std::uint32_t at[kSideBySide] = {};
      for (std::size_t r = 0; r < kSideBySide; ++r) rows[r] = predictors.data + (i + r) * predictors.cols;
      for (std::size_t level = 0; level < depth; ++level)
        for (std::size_t r = 0; r < kSideBySide; ++r) at[r] = step(nodes, at[r], rows[r]);
      for (std::size_t r = 0; r < kSideBySide; ++r) sums[i + r] += leaf_values[at[r]];
    }
  }
  for (; i < first + count; ++i) sums[i] += leaf_values[leaf_of(nodes, depth, predictors.data + i * predictors.cols)];
}

// Below this many rows a transform descends the trees as they are: laying them out flat costs a walk over every
// node, which only pays when many rows descend.
constexpr std::size_t kFlatFromRows = 512;

}  // namespace

std::vector<double> RandomForest::transform(MatrixView predictors, Monitor& monitor) const {
  std::vector<double> sums(predictors.rows, 0.0);
  const double divisor = static_cast<double>(n_trees);
  FlatForest flat;
  if (predictors.rows >= kFlatFromRows)
    for (const DecisionTree& tree : trees) flatten(tree, predictors.cols, flat);
  // Each task owns a block of rows and adds the trees into them in tree order, so every row's
  // sum is formed exactly as in a serial loop over the trees.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, predictors.rows, 256), [&](const auto& range) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      pause_point();
      monitor.check();
      if (flat.start.empty()) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) sums[i] += trees[t].predict_row(predictors, i);
        continue;
      }
      add_flat_tree(flat, t, predictors, range.begin(), range.size(), sums.data());
    }
    for (std::size_t i = range.begin(); i != range.end(); ++i) sums[i] /= divisor;
  });
  return sums;
}

std::vector<double> RandomForest::vote(MatrixView predictors, Monitor& monitor) const {
  std::vector<double> votes(predictors.rows, std::numeric_limits<double>::quiet_NaN());
  if (trees.empty()) return votes;
  FlatForest flat;
  if (predictors.rows >= kFlatFromRows)
    for (const DecisionTree& tree : trees) flatten(tree, predictors.cols, flat);
  // Each task owns a block of rows: it gathers every tree's level for them, then counts each row's levels.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, predictors.rows, 256), [&](const auto& range) {
    pause_point();
    monitor.check();
    const std::size_t t_count = trees.size();
    std::vector<double> levels(range.size() * t_count);
    for (std::size_t t = 0; t < t_count; ++t) {
      const FlatNode* nodes = flat.start.empty() ? nullptr : flat.nodes.data() + flat.start[t];
      for (std::size_t i = range.begin(); i != range.end(); ++i)
        levels[(i - range.begin()) * t_count + t] =
            nodes ? flat.leaf_values[flat.start[t] +
                                     leaf_of(nodes, flat.depth[t], predictors.data + i * predictors.cols)]
                  : trees[t].predict_row(predictors, i);
    }
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      double* row = levels.data() + (i - range.begin()) * t_count;
      std::sort(row, row + t_count);
      // The longest run of equal codes; the first such run is the lowest code.
      std::size_t best_start = 0, best_length = 0;
      for (std::size_t start = 0; start < t_count;) {
        std::size_t stop = start + 1;
        while (stop < t_count && row[stop] == row[start]) ++stop;
        if (stop - start > best_length) best_start = start, best_length = stop - start;
        start = stop;
      }
      votes[i] = row[best_start];
    }
  });
  return votes;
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
