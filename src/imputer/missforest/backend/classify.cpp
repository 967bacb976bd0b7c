// Growing classification trees: Gini splits scanned one entry at a time over presorted predictors.
#include "imputer/missforest/backend/classify.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace imputer::missforest::backend {

namespace {

constexpr std::uint32_t kNotDrawn = std::numeric_limits<std::uint32_t>::max();

// One drawn row inside a predictor's sorted list: which sample it is and its value's code (codes differ exactly
// where values do).
using Entry = TreeWorkspace::Entry;

// The training rows drawn at least once, numbered in row order. A label is the index of a level among the distinct
// target codes in ascending order, so the lowest label is the lowest code.
struct Samples {
  std::vector<std::uint32_t> row_of;  // the sample's row of the sorted table
  std::vector<std::uint64_t> weight;  // how often its row was drawn
  std::vector<std::uint32_t> label;
};

// A node still to be grown. Segment [begin, end) of predictor `sorted_by`'s list holds its samples; so does the
// same segment of every other list, unless the node is sure to be a leaf.
struct Pending {
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
  std::size_t sorted_by;
  Node* node;
};

// The weight of every label among the entries [begin, end) of `list`, into `weights`; returns their total.
std::uint64_t label_weights(const Entry* list, std::size_t begin, std::size_t end, const Samples& samples,
                            std::vector<std::uint64_t>& weights) {
  std::fill(weights.begin(), weights.end(), 0);
  std::uint64_t total = 0;
  for (std::size_t k = begin; k < end; ++k) {
    weights[samples.label[list[k].sample]] += samples.weight[list[k].sample];
    total += samples.weight[list[k].sample];
  }
  return total;
}

// The label of largest weight, the lowest among equals.
std::uint32_t majority(const std::vector<std::uint64_t>& weights) noexcept {
  std::uint32_t best = 0;
  for (std::uint32_t c = 1; c < weights.size(); ++c)
    if (weights[c] > weights[best]) best = c;
  return best;
}

// Sum over labels of weight^2. At most total^2, which fits: a forest trains on fewer than 2^32 rows.
std::uint64_t sum_of_squares(const std::vector<std::uint64_t>& weights) noexcept {
  std::uint64_t sum = 0;
  for (const std::uint64_t w : weights) sum += w * w;
  return sum;
}

struct BestSplit {
  // W·Gini of a node of total W with label weights w_c is W - sum(w_c^2) / W, so a split into children l and r
  // lowers the impurity most where sum_l / W_l + sum_r / W_r (the score) is largest; the node's own sum / W is the
  // score to beat.
  double score;
  std::size_t feature;     // the predictor; q for none
  std::size_t last_first;  // list position of the first child's last entry
  std::uint64_t first_weight;
};

// Scans every boundary between distinct values of the node's segment of `list` and records it in `best` when it
// scores higher than everything before it, so among equal scores the first candidate and the lowest position win.
void scan_candidate(const Entry* list, const Pending& node, std::size_t feature, const Samples& samples,
                    const std::vector<std::uint64_t>& node_weights, std::uint64_t node_total, std::uint64_t node_sum,
                    std::uint64_t min_leaf, std::vector<std::uint64_t>& first, std::vector<std::uint64_t>& second,
                    BestSplit& best) {
  std::fill(first.begin(), first.end(), 0);
  second = node_weights;
  std::uint64_t first_sum = 0, second_sum = node_sum, first_total = 0;
  for (std::size_t k = node.begin; k + 1 < node.end; ++k) {
    const Entry e = list[k];
    const std::uint32_t c = samples.label[e.sample];
    const std::uint64_t w = samples.weight[e.sample];
    // (a + w)^2 = a^2 + 2aw + w^2 and (b - w)^2 = b^2 - 2bw + w^2: exact in unsigned arithmetic, whose wrap in
    // between cancels since every result lies in range.
    first_sum += 2 * first[c] * w + w * w;
    second_sum += w * w - 2 * second[c] * w;
    first[c] += w;
    second[c] -= w;
    first_total += w;
    if (node_total - first_total < min_leaf) break;  // the second child only gets lighter from here
    if (list[k + 1].code == e.code) continue;        // no threshold parts equal values
    if (first_total < min_leaf) continue;            // the first child is too light yet
    const double score = static_cast<double>(first_sum) / static_cast<double>(first_total) +
                         static_cast<double>(second_sum) / static_cast<double>(node_total - first_total);
    if (score > best.score) best = {score, feature, k, first_total};
  }
}


}  // namespace

DecisionTree grow_classification_tree(const TrainingSet& training, const TreeSettings& settings,
                                      std::span<const std::uint32_t> draws, Xoshiro256pp& random) {
  const std::size_t n = training.rows();
  const std::size_t q = training.predictors();
  if (draws.size() != n)
    throw InternalError("a tree got draw counts for " + std::to_string(draws.size()) + " rows, its training set has " +
                        std::to_string(n));
  const std::uint64_t min_leaf = std::max<std::size_t>(1, settings.min_samples_leaf);
  const std::size_t candidates = std::min(std::max<std::size_t>(1, settings.features_per_split), q);

  // The distinct levels, ascending: labels index them.
  const auto targets = training.targets();
  std::vector<double> levels(targets.begin(), targets.end());
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());

  Samples samples;
  std::vector<std::uint32_t> sample_of(training.sorted().rows(), kNotDrawn);
  for (std::size_t k = 0; k < n; ++k) {
    if (draws[k] == 0) continue;  // not in this tree's bootstrap sample
    sample_of[training.row(k)] = static_cast<std::uint32_t>(samples.row_of.size());
    samples.row_of.push_back(training.row(k));
    samples.weight.push_back(draws[k]);
    samples.label.push_back(
        static_cast<std::uint32_t>(std::lower_bound(levels.begin(), levels.end(), targets[k]) - levels.begin()));
  }
  const std::size_t count = samples.row_of.size();

  // lists[f * count ...]: the samples in ascending order of predictor f, cut from the presorted rows. Without
  // predictors, one list in sample order serves the root's weights.
  std::vector<Entry> lists(std::max<std::size_t>(q, 1) * count);
  if (q == 0)
    for (std::size_t s = 0; s < count; ++s) lists[s] = {static_cast<std::uint32_t>(s), 0};
  for (std::size_t f = 0; f < q; ++f) {
    Entry* out = lists.data() + f * count;
    training.sorted().for_each_sorted(training.column(f), [&](std::uint32_t row, std::uint32_t code) {
      if (sample_of[row] != kNotDrawn) *out++ = {sample_of[row], code};
    });
  }

  std::vector<std::uint64_t> weights(levels.size()), first(levels.size()), second(levels.size());
  std::vector<std::uint8_t> goes_first(count);
  std::vector<Entry> scratch(count);
  std::vector<std::size_t> features(q);
  std::iota(features.begin(), features.end(), std::size_t{0});
  const auto must_be_leaf = [&](std::size_t depth, std::uint64_t weight) {
    return depth >= settings.max_depth || weight < 2 * min_leaf;
  };

  DecisionTree tree(Node::leaf(0.0));
  std::vector<Pending> stack{{0, count, 0, 0, &*tree.root}};
  while (!stack.empty()) {
    const Pending node = stack.back();
    stack.pop_back();
    const Entry* own = lists.data() + node.sorted_by * count;
    const std::uint64_t total = label_weights(own, node.begin, node.end, samples, weights);
    // Without draws (no training row) there is no level to hold: NaN, as a regression tree's 0 / 0.
    node.node->leaf_value = total == 0 ? std::numeric_limits<double>::quiet_NaN() : levels[majority(weights)];
    const std::uint64_t sum = sum_of_squares(weights);
    // A leaf: nothing to split on, no depth left, too few draws for two children, or one level only (sum = total^2).
    if (q == 0 || must_be_leaf(node.depth, total) || sum == total * total) continue;

    // A partial Fisher-Yates shuffle: features[0, candidates) becomes a fresh random subset.
    for (std::size_t c = 0; c < candidates; ++c) std::swap(features[c], features[c + random.below(q - c)]);
    BestSplit best{static_cast<double>(sum) / static_cast<double>(total), q, 0, 0};
    for (std::size_t c = 0; c < candidates; ++c)
      scan_candidate(lists.data() + features[c] * count, node, features[c], samples, weights, total, sum, min_leaf,
                     first, second, best);
    if (best.feature == q) continue;  // no admissible split lowers the impurity: stays a leaf

    const Entry* chosen = lists.data() + best.feature * count;
    const std::size_t middle = best.last_first + 1;
    // Children sure to be leaves read nothing but the chosen list, which is in first-child-first order already.
    if (!must_be_leaf(node.depth + 1, best.first_weight) || !must_be_leaf(node.depth + 1, total - best.first_weight)) {
      for (std::size_t k = node.begin; k < node.end; ++k) goes_first[chosen[k].sample] = k < middle;
      for (std::size_t f = 0; f < q; ++f)
        if (f != best.feature)
          partition_segment(lists.data() + f * count, node.begin, node.end, goes_first.data(), scratch.data());
    }
    const std::size_t column = training.column(best.feature);
    node.node->feature = best.feature;
    const std::uint32_t lower_row = samples.row_of[chosen[best.last_first].sample];
    const std::uint32_t upper_row = samples.row_of[chosen[middle].sample];
    node.node->threshold =
        threshold_between(training.sorted().value(column, lower_row), training.sorted().value(column, upper_row));
    node.node->leaf_value = 0.0;
    node.node->children = tree.pairs.next();
    std::array<Node, 2>& children = *node.node->children;
    // The first child is grown next, so its random choices come before its sibling's.
    stack.push_back({middle, node.end, node.depth + 1, best.feature, &children[1]});
    stack.push_back({node.begin, middle, node.depth + 1, best.feature, &children[0]});
  }
  return tree;
}

}  // namespace imputer::missforest::backend
