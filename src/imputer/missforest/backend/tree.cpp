// Tree descent and CART growing over presorted predictors.
#include "imputer/missforest/backend/tree.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace imputer::missforest::backend {

Node Node::split(std::size_t feature, double threshold, Node first, Node second) {
  Node node;
  node.feature = feature;
  node.threshold = threshold;
  node.children = std::make_unique<std::array<Node, 2>>(std::array<Node, 2>{std::move(first), std::move(second)});
  return node;
}

namespace {

using Pair = std::array<Node, 2>;

// Frees a subtree from the bottom of an explicit stack instead of the call stack. Should the
// stack itself fail to grow, whatever is left is freed by the ordinary recursive destructors.
void release_subtree(std::unique_ptr<Pair> top) noexcept {
  if (!top) return;
  std::vector<std::unique_ptr<Pair>> pending;
  try {
    pending.push_back(std::move(top));
    while (!pending.empty()) {
      std::unique_ptr<Pair> pair = std::move(pending.back());
      pending.pop_back();
      for (Node& child : *pair)
        if (child.children) pending.push_back(std::move(child.children));
    }
  } catch (...) {
  }
}

}  // namespace

DecisionTree& DecisionTree::operator=(DecisionTree&& other) noexcept {
  if (this != &other) {
    if (root) release_subtree(std::move(root->children));
    root = std::move(other.root);
    other.root.reset();
  }
  return *this;
}

DecisionTree::~DecisionTree() {
  if (root) release_subtree(std::move(root->children));
}

double DecisionTree::predict_row(MatrixView predictors, std::size_t row) const {
  if (row >= predictors.rows)
    throw InternalError("index out of range: row " + std::to_string(row) + " of a predictor matrix with " +
                        std::to_string(predictors.rows) + " rows");
  if (!root) throw InternalError("the tree has no root: it was never grown");
  const double* values = predictors.data + row * predictors.cols;
  const Node* node = &*root;
  while (node->children) {
    if (node->feature >= predictors.cols)
      throw InternalError("index out of bounds: split on predictor " + std::to_string(node->feature) +
                          " of a row with " + std::to_string(predictors.cols) + " values");
    // Not (threshold >= x) also holds when x is NaN, which therefore takes the second child.
    node = node->threshold >= values[node->feature] ? &(*node->children)[0] : &(*node->children)[1];
  }
  return node->leaf_value;
}

std::size_t default_features_per_split(std::size_t predictors) noexcept { return std::max<std::size_t>(1, predictors / 3); }

namespace {

// An order-preserving map of doubles onto unsigned integers: -0.0 joins 0.0 and every NaN
// sorts after +infinity.
std::uint64_t sort_key(double value) noexcept {
  if (std::isnan(value)) return std::numeric_limits<std::uint64_t>::max();
  if (value == 0.0) value = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

SortedColumns::SortedColumns(MatrixView table) { sort(table, nullptr, true); }

SortedColumns::SortedColumns(MatrixView table, std::span<const double> fill) : table_(table), fill_(fill) {
  if (fill.size() != table.cols)
    throw InternalError("sorting " + std::to_string(table.cols) + " columns with " + std::to_string(fill.size()) +
                        " fill values");
  sort(table, fill.data(), false);
}

void SortedColumns::sort(MatrixView table, const double* fill, bool keep_values) {
  rows_ = table.rows;
  cols_ = table.cols;
  if (rows_ >= std::numeric_limits<std::uint32_t>::max())
    throw ValueError("a forest can train on at most " + std::to_string(std::numeric_limits<std::uint32_t>::max() - 1) +
                     " rows, this table has " + std::to_string(rows_));
  const std::size_t n = rows_;
  sorted_rows_.resize(Matrix::checked_size(cols_, n));
  if (keep_values)
    sorted_codes_.resize(cols_ * n);
  else
    new_value_bits_.resize(cols_ * words_per_column(), 0);
  std::vector<std::vector<double>> distinct(keep_values ? cols_ : 0);

  // Each task sorts one column and writes only that column's slots.
  tbb::parallel_for(std::size_t{0}, cols_, [&](std::size_t c) {
    struct Keyed {
      std::uint64_t key;
      std::uint32_t row;
    };
    const auto entry = [&](std::size_t i) {
      const double v = table(i, c);
      return fill != nullptr && std::isnan(v) ? fill[c] : v;
    };
    MappedVector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {sort_key(entry(i)), static_cast<std::uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });
    std::uint32_t* rows_out = sorted_rows_.data() + c * n;
    for (std::size_t k = 0; k < n; ++k) rows_out[k] = keyed[k].row;
    if (!keep_values) {
      std::uint64_t* bits = new_value_bits_.data() + c * words_per_column();
      for (std::size_t k = 1; k < n; ++k)
        if (keyed[k].key != keyed[k - 1].key) bits[k / 64] |= std::uint64_t{1} << (k % 64);
      return;
    }
    std::uint32_t* codes_out = sorted_codes_.data() + c * n;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == 0 || keyed[k].key != keyed[k - 1].key) {
        const double v = entry(keyed[k].row);
        distinct[c].push_back(v == 0.0 ? 0.0 : v);
      }
      codes_out[k] = static_cast<std::uint32_t>(distinct[c].size() - 1);
    }
  });
  if (!keep_values) return;

  value_offsets_.resize(cols_, 0);
  std::size_t total = 0;
  for (std::size_t c = 0; c < cols_; ++c) {
    value_offsets_[c] = total;
    total += distinct[c].size();
  }
  auto values = std::make_shared<std::vector<double>>();
  values->reserve(total);
  for (std::size_t c = 0; c < cols_; ++c) {
    values->insert(values->end(), distinct[c].begin(), distinct[c].end());
    std::vector<double>().swap(distinct[c]);  // released as soon as it is copied
  }
  distinct_values_ = std::move(values);
}

double SortedColumns::value(std::size_t c, std::uint32_t code) const {
  if (!distinct_values_) throw InternalError("these sorted columns read their values from the table they were sorted from");
  return (*distinct_values_)[value_offsets_[c] + code];
}

SortedColumns SortedColumns::select(std::span<const std::size_t> rows, std::size_t skip) const {
  if (!distinct_values_) throw InternalError("only sorted columns that keep their values can be cut");
  constexpr std::uint32_t kLeftOut = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> renumbered(rows_, kLeftOut);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= rows_ || (k > 0 && rows[k] <= rows[k - 1]))
      throw InternalError("selected rows must ascend within the " + std::to_string(rows_) + " rows of the table");
    renumbered[rows[k]] = static_cast<std::uint32_t>(k);
  }
  SortedColumns out;
  out.rows_ = rows.size();
  out.cols_ = skip < cols_ ? cols_ - 1 : cols_;
  // One slot past the end, so the unconditional store below always has somewhere to go.
  out.sorted_rows_.resize(out.cols_ * out.rows_ + 1);
  out.sorted_codes_.resize(out.cols_ * out.rows_ + 1);
  out.distinct_values_ = distinct_values_;
  std::size_t to = 0;
  for (std::size_t c = 0; c < cols_; ++c) {
    if (c == skip) continue;
    const std::uint32_t* from_rows = sorted_rows_.data() + c * rows_;
    const std::uint32_t* from_codes = sorted_codes_.data() + c * rows_;
    std::uint32_t* rows_out = out.sorted_rows_.data() + to * out.rows_;
    std::uint32_t* codes_out = out.sorted_codes_.data() + to * out.rows_;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < rows_; ++k) {
      // Written every time, kept only for a selected row: no branch to mispredict.
      const std::uint32_t r = renumbered[from_rows[k]];
      rows_out[kept] = r;
      codes_out[kept] = from_codes[k];
      kept += r != kLeftOut;
    }
    out.value_offsets_.push_back(value_offsets_[c]);
    ++to;
  }
  out.sorted_rows_.pop_back();
  out.sorted_codes_.pop_back();
  return out;
}

TrainingSet::TrainingSet(MatrixView predictors, std::span<const double> targets)
    : TrainingSet(SortedColumns(predictors), targets) {}

TrainingSet::TrainingSet(SortedColumns predictors, std::span<const double> targets)
    : owned_(std::move(predictors)), targets_(targets.begin(), targets.end()) {
  if (targets_.size() != owned_.rows())
    throw InternalError("a forest got " + std::to_string(targets_.size()) + " targets for " +
                        std::to_string(owned_.rows()) + " training rows");
}

TrainingSet::TrainingSet(const SortedColumns& table, std::span<const std::uint32_t> rows, std::size_t skip,
                         std::span<const double> targets)
    : borrowed_(&table), rows_(rows.begin(), rows.end()), skip_(skip), targets_(targets.begin(), targets.end()) {
  if (targets_.size() != rows_.size())
    throw InternalError("a forest got " + std::to_string(targets_.size()) + " targets for " +
                        std::to_string(rows_.size()) + " training rows");
  for (std::size_t k = 0; k < rows_.size(); ++k)
    if (rows_[k] >= table.rows() || (k > 0 && rows_[k] <= rows_[k - 1]))
      throw InternalError("training rows must ascend within the " + std::to_string(table.rows()) +
                          " rows of the table");
}

std::vector<std::uint32_t> bootstrap_draws(std::size_t rows, TreeRandom& random) {
  std::vector<std::uint32_t> draws(rows, 0);
  for (std::size_t i = 0; i < rows; ++i) ++draws[random.below(rows)];
  return draws;
}

namespace {

using Entry = TreeWorkspace::Entry;
using SampleStats = TreeWorkspace::SampleStats;

// Makes `buffer` n elements long, their values unspecified. It only grows when it must, then
// with a little room to spare, so the slightly different sizes of later trees fit; the old
// storage goes first, so two never coexist.
template <class T>
void size_to(MappedVector<T>& buffer, std::size_t n) {
  if (buffer.capacity() < n) {
    MappedVector<T>().swap(buffer);
    buffer.reserve(n + n / 16);
  }
  buffer.resize(n);
}

// A node still to be grown. Segment [begin, end) of predictor `sorted_by`'s list holds its
// samples; so does the same segment of every other list, unless the node is sure to be a leaf.
struct Pending {
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
  std::size_t sorted_by;
  Node* node;
};

// A threshold t with lower <= t < upper, so that a row with value lower goes to the first
// child and one with value upper to the second. Halfway when that is representable.
double threshold_between(double lower, double upper) noexcept {
  if (std::isnan(upper)) return lower;  // NaN goes to the second child whatever the threshold
  const double halfway = lower / 2 + upper / 2;  // halves first: no overflow for large finite values
  return halfway >= lower && halfway < upper ? halfway : lower;
}

// Moves the entries of [begin, end) whose sample goes to the first child in front of the
// others, keeping the order on each side, so both children's lists stay sorted.
void partition_segment(Entry* list, std::size_t begin, std::size_t end, const std::uint8_t* goes_first,
                       Entry* scratch) noexcept {
  std::size_t first = begin;
  std::size_t second = 0;
  for (std::size_t k = begin; k < end; ++k) {
    // Invariant: first <= k, so the write never overtakes the read.
    const Entry e = list[k];
    const std::size_t to_first = goes_first[e.sample];
    list[first] = e;
    scratch[second] = e;
    first += to_first;
    second += 1 - to_first;
  }
  std::copy(scratch, scratch + second, list + first);
}

}  // namespace

DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, TreeRandom& random) {
  TreeWorkspace workspace;
  return grow_tree(training, settings, draws, random, workspace);
}

DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, TreeRandom& random, TreeWorkspace& workspace) {
  const std::size_t n = training.rows();
  const std::size_t q = training.predictors();
  if (draws.size() != n)
    throw InternalError("a tree got draw counts for " + std::to_string(draws.size()) + " rows, its training set has " +
                        std::to_string(n));
  const double min_leaf = static_cast<double>(std::max<std::size_t>(1, settings.min_samples_leaf));
  const std::size_t candidates = std::min(std::max<std::size_t>(1, settings.features_per_split), q);

  // Samples are the training rows drawn at least once, numbered in row order; a sample's
  // weight is how many times its row was drawn. sample_of maps every row of the sorted table,
  // training row or not, and row_of back.
  const SortedColumns& sorted = training.sorted();
  constexpr std::uint32_t kNotDrawn = std::numeric_limits<std::uint32_t>::max();
  const auto targets = training.targets();
  std::size_t samples = 0;
  for (std::size_t k = 0; k < n; ++k) samples += draws[k] != 0 ? 1 : 0;
  auto& sample_of = workspace.sample_of;
  auto& row_of = workspace.row_of;
  auto& stats = workspace.stats;
  auto& target = workspace.target;
  size_to(sample_of, sorted.rows());
  std::fill(sample_of.begin(), sample_of.end(), kNotDrawn);
  size_to(row_of, samples);
  size_to(stats, samples);
  size_to(target, samples);
  for (std::size_t k = 0, s = 0; k < n; ++k) {
    if (draws[k] == 0) continue;  // not in this tree's bootstrap sample
    const std::uint32_t r = training.row(k);
    sample_of[r] = static_cast<std::uint32_t>(s);
    row_of[s] = r;
    stats[s] = {static_cast<double>(draws[k]), draws[k] * targets[k]};
    target[s] = targets[k];
    ++s;
  }

  DecisionTree tree(Node::leaf(0.0));
  if (q == 0 || samples == 0) {
    // Nothing to split on or nothing drawn: the root is the mean of all draws (0 / 0, NaN, without any).
    double total_weight = 0.0, total = 0.0;
    for (const SampleStats& sample : stats) {
      total_weight += sample.weight;
      total += sample.weighted_target;
    }
    tree.root->leaf_value = total / total_weight;
    return tree;
  }

  // lists[f * samples ...]: the samples sorted by predictor f, cut from the presorted rows.
  // One slot past the end, so the unconditional store below always has somewhere to go.
  auto& lists = workspace.lists;
  size_to(lists, Matrix::checked_size(q, samples) + 1);
  for (std::size_t f = 0; f < q; ++f) {
    Entry* out = lists.data() + f * samples;
    std::size_t kept = 0;
    sorted.for_each_sorted(training.column(f), [&](std::uint32_t row, std::uint32_t code) {
      // Written every time, kept only for a drawn row: no branch to mispredict.
      const std::uint32_t s = sample_of[row];
      out[kept] = {s, code};
      kept += s != kNotDrawn;
    });
  }
  auto& scratch = workspace.scratch;
  auto& goes_first = workspace.goes_first;
  size_to(scratch, samples);
  size_to(goes_first, samples);
  std::vector<std::size_t> features(q);
  std::iota(features.begin(), features.end(), std::size_t{0});

  // A node that is sure to stay a leaf, whatever its targets.
  const auto must_be_leaf = [&](std::size_t depth, double weight) {
    return depth >= settings.max_depth || weight < 2 * min_leaf;
  };

  std::vector<Pending> stack{{0, samples, 0, 0, &*tree.root}};
  while (!stack.empty()) {
    const Pending node = stack.back();
    stack.pop_back();

    // Node totals, summed in the order of the list that is sure to hold the node's samples.
    const Entry* own_list = lists.data() + node.sorted_by * samples;
    const double first_target = target[own_list[node.begin].sample];
    double total_weight = 0.0, total = 0.0;
    bool constant_target = true;
    for (std::size_t k = node.begin; k < node.end; ++k) {
      const std::uint32_t s = own_list[k].sample;
      total_weight += stats[s].weight;
      total += stats[s].weighted_target;
      constant_target = constant_target && target[s] == first_target;
    }
    node.node->leaf_value = total / total_weight;
    // A leaf: no depth left, too few draws for two children, or no error to reduce.
    if (must_be_leaf(node.depth, total_weight) || constant_target) continue;

    // SSE of a split = sum of w y^2 - (sl^2 / wl + sr^2 / wr); the first term is the same for
    // every split, so the best split maximises score = sl^2 / wl + sr^2 / wr. Only a score
    // above the unsplit node's total^2 / total_weight reduces the error. The scan compares
    // sl^2 wr + sr^2 wl with score * wl * wr instead, which needs no division (wl, wr > 0).
    double best_score = total * total / total_weight;
    std::size_t best_feature = q;
    std::size_t best_last_first = 0;  // position of the last entry that goes to the first child
    double best_first_weight = 0.0;
    for (std::size_t c = 0; c < candidates; ++c) {
      // A partial Fisher-Yates shuffle: features[0, candidates) becomes a fresh random subset.
      std::swap(features[c], features[c + random.below(q - c)]);
      const std::size_t f = features[c];
      const Entry* list = lists.data() + f * samples;
      double left_weight = 0.0, left = 0.0;
      for (std::size_t k = node.begin; k + 1 < node.end; ++k) {
        const SampleStats& sample = stats[list[k].sample];
        left_weight += sample.weight;
        left += sample.weighted_target;
        if (list[k + 1].code == list[k].code) continue;  // thresholds only between distinct values
        if (left_weight < min_leaf) continue;            // first child still too small
        const double right_weight = total_weight - left_weight;
        if (right_weight < min_leaf) break;  // second child only shrinks from here on
        const double right = total - left;
        const double product = left_weight * right_weight;
        const double scaled = left * left * right_weight + right * right * left_weight;
        if (scaled > best_score * product) {
          best_score = scaled / product;
          best_feature = f;
          best_last_first = k;
          best_first_weight = left_weight;
        }
      }
    }
    if (best_feature == q) continue;  // no admissible split reduces the error: stays a leaf

    Entry* best_list = lists.data() + best_feature * samples;
    // Children that are sure to be leaves only need their totals, which the chosen predictor's
    // list (already in first-child-first order) provides; the other lists are then left as they are.
    if (!must_be_leaf(node.depth + 1, best_first_weight) ||
        !must_be_leaf(node.depth + 1, total_weight - best_first_weight)) {
      for (std::size_t k = node.begin; k < node.end; ++k) goes_first[best_list[k].sample] = k <= best_last_first;
      for (std::size_t f = 0; f < q; ++f)
        if (f != best_feature)  // the chosen predictor's list is already in that order
          partition_segment(lists.data() + f * samples, node.begin, node.end, goes_first.data(), scratch.data());
    }

    node.node->feature = best_feature;
    const std::size_t column = training.column(best_feature);
    const Entry lower = best_list[best_last_first], upper = best_list[best_last_first + 1];
    node.node->threshold = threshold_between(sorted.value(column, lower.code, row_of[lower.sample]),
                                             sorted.value(column, upper.code, row_of[upper.sample]));
    node.node->leaf_value = 0.0;
    node.node->children = std::make_unique<Pair>();
    Pair& children = *node.node->children;
    const std::size_t middle = best_last_first + 1;
    // The first child is grown next, so its random choices come before its sibling's.
    stack.push_back({middle, node.end, node.depth + 1, best_feature, &children[1]});
    stack.push_back({node.begin, middle, node.depth + 1, best_feature, &children[0]});
  }
  return tree;
}

}  // namespace imputer::missforest::backend
