// Tree descent and CART growing over presorted predictors.
#include "imputer/missforest/backend/tree.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "imputer/serial.hpp"
#include "imputer/sort.hpp"
#include "imputer/table.hpp"

namespace imputer::missforest::backend {

void PairDeleter::operator()(std::array<Node, 2>* pair) const noexcept {
  if (owned) delete pair;
}

Node Node::split(std::size_t feature, double threshold, Node first, Node second) {
  Node node;
  node.feature = feature;
  node.threshold = threshold;
  node.children = std::make_unique<std::array<Node, 2>>(std::array<Node, 2>{std::move(first), std::move(second)});
  return node;
}

std::unique_ptr<std::array<Node, 2>, PairDeleter> PairBlocks::next() {
  if (blocks_.empty() || used_ == size_) {
    size_ = blocks_.empty() ? kFirst : std::min(2 * size_, kLargest);
    blocks_.push_back(std::make_unique<std::array<Node, 2>[]>(size_));
    used_ = 0;
  }
  return std::unique_ptr<std::array<Node, 2>, PairDeleter>(&blocks_.back()[used_++], PairDeleter(false));
}

namespace {

using Pair = std::array<Node, 2>;
using PairPointer = std::unique_ptr<Pair, PairDeleter>;

// Frees a subtree from the bottom of an explicit stack instead of the call stack. Should the
// stack itself fail to grow, whatever is left is freed by the ordinary recursive destructors.
void release_subtree(PairPointer top) noexcept {
  if (!top) return;
  std::vector<PairPointer> pending;
  try {
    pending.push_back(std::move(top));
    while (!pending.empty()) {
      PairPointer pair = std::move(pending.back());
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
    if (root && pairs.empty()) release_subtree(std::move(root->children));
    root = std::move(other.root);
    other.root.reset();
    pairs = std::move(other.pairs);  // this tree's old blocks go only now that nothing points into them
  }
  return *this;
}

DecisionTree::~DecisionTree() {
  // A grown tree's pairs all come from its blocks, which free them without a walk.
  if (root && pairs.empty()) release_subtree(std::move(root->children));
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

// --- the saved record ---

namespace {
constexpr std::uint32_t kLeafTag = 0xFFFFFFFFu;
}  // namespace

void DecisionTree::write(serial::Writer& out) const {
  if (!root) throw InternalError("a tree that was not grown cannot be saved");
  std::size_t nodes = 0;
  std::vector<const Node*> pending{&*root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    ++nodes;
    if (!node->is_leaf()) {
      pending.push_back(&(*node->children)[1]);
      pending.push_back(&(*node->children)[0]);
    }
  }
  out.u64(nodes);
  out.reserve(nodes * kNodeBytes);
  pending.push_back(&*root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) {
      out.u32(kLeafTag);
      out.f64(node->leaf_value);
      continue;
    }
    if (node->feature >= kLeafTag) throw InternalError("a split feature beyond 2^32 - 2 cannot be saved");
    out.u32(static_cast<std::uint32_t>(node->feature));
    out.f64(node->threshold);
    pending.push_back(&(*node->children)[1]);
    pending.push_back(&(*node->children)[0]);
  }
}

DecisionTree DecisionTree::read(serial::Reader& in, std::size_t predictors) {
  const std::size_t count = in.count("a tree's nodes", kNodeBytes);
  const std::span<const std::uint8_t> nodes = in.raw(count * kNodeBytes, "a tree's nodes");
  const auto tag = [&](std::size_t i) {
    return static_cast<std::uint32_t>(serial::load_le(nodes.data() + i * kNodeBytes, 4));
  };
  const auto value = [&](std::size_t i) {
    return std::bit_cast<double>(serial::load_le(nodes.data() + i * kNodeBytes + 4, 8));
  };
  std::size_t open = 1;  // subtrees still to be read
  for (std::size_t i = 0; i < count; ++i) {
    if (open == 0) throw ValueError("a tree of the state has nodes after its last leaf");
    const std::uint32_t feature = tag(i);
    if (feature == kLeafTag) {
      --open;
    } else {
      if (feature >= predictors)
        throw ValueError("a tree of the state splits on predictor " + std::to_string(feature) + " of " +
                         std::to_string(predictors));
      ++open;
    }
  }
  if (open != 0) throw ValueError("a tree of the state ends inside a split");
  // Built from the last node back: a split takes its first subtree, then its second, off the stack.
  std::vector<Node> built;
  for (std::size_t i = count; i-- > 0;) {
    if (tag(i) == kLeafTag) {
      built.push_back(Node::leaf(value(i)));
      continue;
    }
    Node first = std::move(built.back());
    built.pop_back();
    Node second = std::move(built.back());
    built.pop_back();
    built.push_back(Node::split(tag(i), value(i), std::move(first), std::move(second)));
  }
  return DecisionTree(std::move(built.back()));
}

std::size_t DecisionTree::learned_bytes() const {
  std::size_t bytes = 0;
  std::vector<const Node*> pending;
  if (root) pending.push_back(&*root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) {
      bytes += sizeof node->leaf_value;
      continue;
    }
    bytes += sizeof node->feature + sizeof node->threshold;
    pending.push_back(&(*node->children)[0]);
    pending.push_back(&(*node->children)[1]);
  }
  return bytes;
}

double threshold_between(double lower, double upper) noexcept {
  if (std::isnan(upper)) return lower;  // NaN goes to the second child whatever the threshold
  const double halfway = lower / 2 + upper / 2;  // halves first: no overflow for large finite values
  return halfway >= lower && halfway < upper ? halfway : lower;
}

std::size_t default_features_per_split(std::size_t predictors) noexcept { return std::max<std::size_t>(1, predictors / 3); }

SortedColumns::SortedColumns(MatrixView table, std::span<const double> fill)
    : rows_(table.rows), cols_(table.cols), table_(table), fill_(fill) {
  if (fill.size() != table.cols)
    throw InternalError("sorting " + std::to_string(table.cols) + " columns with " + std::to_string(fill.size()) +
                        " fill values");
  if (rows_ >= std::numeric_limits<std::uint32_t>::max())
    throw ValueError("a forest can train on at most " + std::to_string(std::numeric_limits<std::uint32_t>::max() - 1) +
                     " rows, this table has " + std::to_string(rows_));
  const std::size_t n = rows_;
  sorted_rows_.resize(Matrix::checked_size(cols_, n));
  new_value_bits_.resize(cols_ * words_per_column(), 0);

  // Each task sorts one column and writes only that column's slots.
  tbb::parallel_for(std::size_t{0}, cols_, [&](std::size_t c) {
    MappedVector<KeyedRow> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = table(i, c);
      keyed[i] = {sort_key(std::isnan(v) ? fill[c] : v), static_cast<std::uint32_t>(i)};
    }
    sort_by_key(keyed);
    std::uint32_t* rows_out = sorted_rows_.data() + c * n;
    for (std::size_t k = 0; k < n; ++k) rows_out[k] = keyed[k].row;
    std::uint64_t* bits = new_value_bits_.data() + c * words_per_column();
    for (std::size_t k = 1; k < n; ++k)
      if (keyed[k].key != keyed[k - 1].key) bits[k / 64] |= std::uint64_t{1} << (k % 64);
  });
}

TrainingSet::TrainingSet(MatrixView predictors, std::span<const double> targets)
    : table_(predictors.copy()),
      fill_(predictors.cols, std::numeric_limits<double>::quiet_NaN()),
      owned_(table_, fill_),
      targets_(targets.begin(), targets.end()) {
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

std::vector<std::uint32_t> bootstrap_draws(std::size_t rows, Xoshiro256pp& random) {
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

// A node's draws: their total weight and weighted target, and whether all its targets are equal.
struct NodeTotals {
  double weight = 0.0;
  double sum = 0.0;
  bool constant_target = true;
};

// A node still to be grown. Segment [begin, end) of predictor `sorted_by`'s list holds its
// samples; so does the same segment of every other list, unless the node is sure to be a leaf.
struct Pending {
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
  std::size_t sorted_by;
  Node* node;
  NodeTotals totals;  // summed in the order of predictor sorted_by's list
};


}  // namespace

DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, Xoshiro256pp& random) {
  TreeWorkspace workspace;
  return grow_tree(training, settings, draws, random, workspace);
}

namespace {

// Numbers the training rows drawn at least once in row order (the samples) and notes each sample's row, weight (how
// often its row was drawn) and target; every other row of the sorted table maps to kNotDrawn. Returns the count.
constexpr std::uint32_t kNotDrawn = std::numeric_limits<std::uint32_t>::max();

std::size_t index_samples(const TrainingSet& training, std::span<const std::uint32_t> draws, TreeWorkspace& workspace) {
  const std::size_t n = training.rows();
  const auto targets = training.targets();
  std::size_t samples = 0;
  for (std::size_t k = 0; k < n; ++k) samples += draws[k] != 0 ? 1 : 0;
  size_to(workspace.sample_of, training.sorted().rows());
  std::fill(workspace.sample_of.begin(), workspace.sample_of.end(), kNotDrawn);
  size_to(workspace.row_of, samples);
  size_to(workspace.stats, samples);
  size_to(workspace.target, samples);
  for (std::size_t k = 0, s = 0; k < n; ++k) {
    if (draws[k] == 0) continue;  // not in this tree's bootstrap sample
    const std::uint32_t r = training.row(k);
    workspace.sample_of[r] = static_cast<std::uint32_t>(s);
    workspace.row_of[s] = r;
    workspace.stats[s] = {static_cast<double>(draws[k]), draws[k] * targets[k]};
    workspace.target[s] = targets[k];
    ++s;
  }
  return samples;
}

#if defined(__x86_64__)
// Entries eight at a time, on processors with 512-bit vectors: a block is loaded once and the entries of chosen
// lanes are packed into place in their order.

// Lanes [0, count) of a block.
constexpr unsigned block_lanes(std::size_t count) noexcept { return (1u << count) - 1; }

// Bit l set when entry l of the `count` at `block` goes to the first child.
inline unsigned first_lanes(const Entry* block, std::size_t count, const std::uint8_t* goes_first) noexcept {
  unsigned bits = 0;
  for (std::size_t l = 0; l < count; ++l) bits |= static_cast<unsigned>(goes_first[block[l].sample]) << l;
  return bits;
}

// The same for a whole block, summed in pairs as the address arithmetic can (b0 + 2 b1 + 4 b2 + 8 b3 per half):
// fewer instructions than a shift and an or per lane.
inline unsigned first_lanes8(const Entry* block, const std::uint8_t* goes_first) noexcept {
  const auto side = [&](std::size_t l) { return static_cast<unsigned>(goes_first[block[l].sample]); };
  const unsigned low = side(0) + 2 * side(1) + 4 * side(2) + 8 * side(3);
  const unsigned high = side(4) + 2 * side(5) + 4 * side(6) + 8 * side(7);
  return low + 16 * high;
}

// Writes the entries of lanes `keep` to `to` in their order; returns how many.
[[gnu::always_inline, gnu::target("avx512f")]] inline std::size_t store_packed(__m512i entries, unsigned keep,
                                                                              Entry* to) noexcept {
  const int kept = std::popcount(keep);
  _mm512_mask_storeu_epi64(to, static_cast<__mmask8>(block_lanes(static_cast<std::size_t>(kept))),
                           _mm512_maskz_compress_epi64(static_cast<__mmask8>(keep), entries));
  return static_cast<std::size_t>(kept);
}

// presort_samples' list of one predictor in two passes: every sorted position's entry is written to `all`, so no
// store waits for the lookups before it, then those of drawn rows are packed into the list.
[[gnu::target("avx512f")]] void presort_column_512(const SortedColumns& sorted, std::size_t column,
                                                   const std::uint32_t* sample_of, Entry* all, Entry* out) noexcept {
  std::size_t n = 0;
  sorted.for_each_sorted(column, [&](std::uint32_t row, std::uint32_t code) { all[n++] = {sample_of[row], code}; });
  const __m512i sample_bits = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i not_drawn = _mm512_set1_epi64(kNotDrawn);
  for (std::size_t start = 0; start < n; start += 8) {
    const auto lanes = static_cast<__mmask8>(block_lanes(std::min<std::size_t>(8, n - start)));
    const __m512i entries = _mm512_maskz_loadu_epi64(lanes, all + start);
    const __mmask8 drawn = _mm512_mask_cmpneq_epi64_mask(lanes, _mm512_and_si512(entries, sample_bits), not_drawn);
    out += store_packed(entries, drawn, out);
  }
}
#endif

// lists[f * samples ...]: the samples in ascending order of predictor f, cut from the presorted rows.
void presort_samples(const TrainingSet& training, std::size_t samples, VectorWidth width, TreeWorkspace& workspace) {
  const std::size_t q = training.predictors();
  // One slot past the end, so the unconditional store below always has somewhere to go.
  size_to(workspace.lists, Matrix::checked_size(q, samples) + 1);
#if defined(__x86_64__)
  if (width == VectorWidth::Bits512) {
    size_to(workspace.sorted_entries, training.sorted().rows());
    for (std::size_t f = 0; f < q; ++f)
      presort_column_512(training.sorted(), training.column(f), workspace.sample_of.data(),
                         workspace.sorted_entries.data(), workspace.lists.data() + f * samples);
    return;
  }
#endif
  for (std::size_t f = 0; f < q; ++f) {
    Entry* out = workspace.lists.data() + f * samples;
    std::size_t kept = 0;
    training.sorted().for_each_sorted(training.column(f), [&](std::uint32_t row, std::uint32_t code) {
      // Written every time, kept only for a drawn row: no branch to mispredict.
      const std::uint32_t s = workspace.sample_of[row];
      out[kept] = {s, code};
      kept += s != kNotDrawn;
    });
  }
}

// Whether the samples at [begin, end) of `list` all have the same target; most nodes show two within a few entries.
bool constant_target(const Entry* list, std::size_t begin, std::size_t end, const TreeWorkspace& workspace) {
  const double first_target = workspace.target[list[begin].sample];
  for (std::size_t k = begin + 1; k < end; ++k)
    if (workspace.target[list[k].sample] != first_target) return false;
  return true;
}

// Summed in the order of `list`, the list that is sure to hold the node's samples in [begin, end).
NodeTotals node_totals(const Entry* list, std::size_t begin, std::size_t end, const TreeWorkspace& workspace) {
  NodeTotals totals;
  for (std::size_t k = begin; k < end; ++k) {
    const std::uint32_t s = list[k].sample;
    totals.weight += workspace.stats[s].weight;
    totals.sum += workspace.stats[s].weighted_target;
  }
  totals.constant_target = constant_target(list, begin, end, workspace);
  return totals;
}

// The chosen split of a node: predictor `feature` (none when it equals the predictor count), whose list sends its
// entries up to position `last_first` to the first child, which then weighs `first_weight` and holds
// `first_sum` of weighted target, both summed in that list's order.
struct SplitChoice {
  std::size_t feature;
  std::size_t last_first = 0;
  double first_weight = 0.0;
  double first_sum = 0.0;
};

// The running sums of `Group` candidates' lists over the node's segment [begin, end), as each list's order adds
// them: candidate c's total weight and total weighted target of positions begin..begin + k go side by side to
// running[2 (c m + k)] and the slot after it, m = end - begin. The candidates take turns at each position, so their
// chains of additions overlap; each pair is added in one instruction where the processor has one for it.
template <std::size_t Group>
void running_sums(const Entry* const* lists, std::size_t begin, std::size_t end, const SampleStats* stats,
                  double* running) noexcept {
  const std::size_t m = end - begin;
#if defined(__x86_64__)
  __m128d total[Group];
  for (std::size_t c = 0; c < Group; ++c) total[c] = _mm_setzero_pd();
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t c = 0; c < Group; ++c) {
      total[c] = _mm_add_pd(total[c], _mm_loadu_pd(&stats[lists[c][begin + k].sample].weight));
      _mm_storeu_pd(running + 2 * (c * m + k), total[c]);
    }
  }
#else
  double weight[Group] = {}, sum[Group] = {};
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t c = 0; c < Group; ++c) {
      const SampleStats& sample = stats[lists[c][begin + k].sample];
      weight[c] += sample.weight;
      sum[c] += sample.weighted_target;
      running[2 * (c * m + k)] = weight[c];
      running[2 * (c * m + k) + 1] = sum[c];
    }
  }
#endif
}

// One candidate's list over a node, with its running sums.
struct CandidateScan {
  const Entry* list;
  std::size_t begin;
  std::size_t end;
  const double* running;  // from position begin: the weight, then the weighted target, of each position
  std::size_t feature;
};

// The best split so far, while the candidates are scanned one after the other.
struct BestSplit {
  double score;
  SplitChoice choice;
};

// Splitting after position begin + i is admissible when the value changes there and both children keep min_leaf
// draws; its score beats the best so far when sl^2 wr + sr^2 wl > best * wl wr. Positions in ascending order, a
// strictly better score wins.
void scan_positions(const CandidateScan& scan, const NodeTotals& totals, double min_leaf, BestSplit& best) noexcept {
  const std::size_t positions = scan.end - scan.begin - 1;
  for (std::size_t i = 0; i < positions; ++i) {
    if (scan.list[scan.begin + i + 1].code == scan.list[scan.begin + i].code) continue;  // the same value goes on
    const double left_weight = scan.running[2 * i];
    if (left_weight < min_leaf) continue;  // first child still too small
    const double right_weight = totals.weight - left_weight;
    if (right_weight < min_leaf) break;  // second child only shrinks from here on
    const double left = scan.running[2 * i + 1];
    const double right = totals.sum - left;
    const double product = left_weight * right_weight;
    const double scaled = left * left * right_weight + right * right * left_weight;
    if (scaled > best.score * product) {
      best.score = scaled / product;
      best.choice = {scan.feature, scan.begin + i, left_weight, left};
    }
  }
}

#if defined(__x86_64__)
// What the groups of one scan share: the node's totals and the least child, as vectors, and the best score so far.
struct ScanVectors {
  __m512d total_weight;
  __m512d total;
  __m512d least;
  __m512d best_score;
};

// Both halves of each pair of lane l, for l in `lanes`: bits 2l and 2l + 1.
constexpr unsigned pair_lanes(unsigned lanes) noexcept {
  unsigned pairs = 0;
  for (unsigned l = 0; l < 8; ++l) pairs |= ((lanes >> l) & 1u) * (3u << (2 * l));
  return pairs;
}

// The lanes `lanes` of the group of eight positions at i; lanes outside it are neither read nor admissible.
[[gnu::always_inline, gnu::target("avx512f")]] inline void scan_group_512(const CandidateScan& scan, std::size_t i,
                                                                          __mmask8 lanes, ScanVectors& v,
                                                                          BestSplit& best) noexcept {
  const Entry* list = scan.list + scan.begin;
  // An entry is its sample in the low half and its value's code in the high half.
  const __m512i here = _mm512_maskz_srli_epi64(lanes, _mm512_maskz_loadu_epi64(lanes, list + i), 32);
  const __m512i next = _mm512_maskz_srli_epi64(lanes, _mm512_maskz_loadu_epi64(lanes, list + i + 1), 32);
  // The running sums of the group's positions come in pairs: four in each half.
  const unsigned pairs = pair_lanes(lanes);
  const __m512d low = _mm512_maskz_loadu_pd(static_cast<__mmask8>(pairs), scan.running + 2 * i);
  const __m512d high = _mm512_maskz_loadu_pd(static_cast<__mmask8>(pairs >> 8), scan.running + 2 * i + 8);
  const __m512d left_weight = _mm512_permutex2var_pd(low, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), high);
  const __m512d left = _mm512_permutex2var_pd(low, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), high);
  const __m512d right_weight = _mm512_sub_pd(v.total_weight, left_weight);
  const __m512d right = _mm512_sub_pd(v.total, left);
  const __m512d product = _mm512_mul_pd(left_weight, right_weight);
  const __m512d scaled = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(left, left), right_weight),
                                       _mm512_mul_pd(_mm512_mul_pd(right, right), left_weight));
  const __mmask8 admissible = _mm512_mask_cmpneq_epi64_mask(lanes, here, next) &
                              _mm512_cmp_pd_mask(left_weight, v.least, _CMP_GE_OQ) &
                              _mm512_cmp_pd_mask(right_weight, v.least, _CMP_GE_OQ);
  __mmask8 better = admissible & _mm512_cmp_pd_mask(scaled, _mm512_mul_pd(v.best_score, product), _CMP_GT_OQ);
  if (better == 0) return;  // the common case: nothing here beats the best so far
  alignas(64) double scores[8];
  _mm512_store_pd(scores, _mm512_div_pd(scaled, product));
  do {
    const int l = std::countr_zero(static_cast<unsigned>(better));
    best.score = scores[l];
    best.choice = {scan.feature, scan.begin + i + static_cast<std::size_t>(l), scan.running[2 * (i + l)],
                   scan.running[2 * (i + l) + 1]};
    v.best_score = _mm512_set1_pd(best.score);
    const auto after = static_cast<__mmask8>(0xFEu << l);
    better = admissible & after & _mm512_cmp_pd_mask(scaled, _mm512_mul_pd(v.best_score, product), _CMP_GT_OQ);
  } while (better != 0);
}

// The same as scan_positions for `count` candidates one after the other (in one call: most scans are short), eight
// positions at a time: each group is tested against the best score as it stands; a group with an improvement takes
// its first improving position as the best and tests the positions after it again. Every lane rounds as the loop
// above does, so the choice is the same bit for bit.
[[gnu::target("avx512f")]] void scan_positions_512(const CandidateScan* scans, std::size_t count,
                                                   const NodeTotals& totals, double min_leaf,
                                                   BestSplit& best) noexcept {
  ScanVectors v{_mm512_set1_pd(totals.weight), _mm512_set1_pd(totals.sum), _mm512_set1_pd(min_leaf),
                _mm512_set1_pd(best.score)};
  for (std::size_t c = 0; c < count; ++c) {
    const CandidateScan& scan = scans[c];
    const std::size_t positions = scan.end - scan.begin - 1;
    std::size_t i = 0;
    for (; i + 8 <= positions; i += 8) scan_group_512(scan, i, 0xFF, v, best);  // whole groups: masks fold away
    if (i < positions) scan_group_512(scan, i, static_cast<__mmask8>(block_lanes(positions - i)), v, best);
  }
}
#endif

// The split that most reduces the sum of squared errors among a fresh random choice of `candidates` predictors,
// keeping `min_leaf` draws in each child.
//
// SSE of a split = sum of w y^2 - (sl^2 / wl + sr^2 / wr); the first term is the same for every split, so the best
// split maximises score = sl^2 / wl + sr^2 / wr. Only a score above the unsplit node's total^2 / total_weight
// reduces the error. The scan compares sl^2 wr + sr^2 wl with score * wl * wr instead, which needs no division
// (wl, wr > 0). Ties: predictors in the order drawn, thresholds ascending, a strictly better score wins.
SplitChoice best_split(const Pending& node, const NodeTotals& totals, std::size_t samples, std::size_t candidates,
                       double min_leaf, VectorWidth width, std::vector<std::size_t>& features, Xoshiro256pp& random,
                       TreeWorkspace& workspace) {
  const std::size_t q = features.size();
  // A partial Fisher-Yates shuffle: features[0, candidates) becomes a fresh random subset.
  for (std::size_t c = 0; c < candidates; ++c) std::swap(features[c], features[c + random.below(q - c)]);
  // Three candidates' running sums at a time: enough independent chains of additions to keep the core busy.
  constexpr std::size_t kGroup = 3;
  const std::size_t m = node.end - node.begin;
  size_to(workspace.running, 2 * kGroup * m);
  double* running = workspace.running.data();
  BestSplit best{totals.sum * totals.sum / totals.weight, SplitChoice{q}};
  for (std::size_t first = 0; first < candidates; first += kGroup) {
    const std::size_t group = std::min(kGroup, candidates - first);
    const Entry* lists[kGroup] = {};
    for (std::size_t c = 0; c < group; ++c) lists[c] = workspace.lists.data() + features[first + c] * samples;
    const SampleStats* stats = workspace.stats.data();
    if (group == 3)
      running_sums<3>(lists, node.begin, node.end, stats, running);
    else if (group == 2)
      running_sums<2>(lists, node.begin, node.end, stats, running);
    else
      running_sums<1>(lists, node.begin, node.end, stats, running);
    CandidateScan scans[kGroup];
    for (std::size_t c = 0; c < group; ++c)
      scans[c] = {lists[c], node.begin, node.end, running + 2 * c * m, features[first + c]};
#if defined(__x86_64__)
    if (width == VectorWidth::Bits512) {
      scan_positions_512(scans, group, totals, min_leaf, best);
      continue;
    }
#endif
    for (std::size_t c = 0; c < group; ++c) scan_positions(scans[c], totals, min_leaf, best);
  }
  return best.choice;
}

// Moves the entries of [begin, end) whose sample goes to the first child to the front, keeping their order; the
// rest of the segment is left unspecified. Invariant: the write never overtakes the read.
inline void keep_first(Entry* list, std::size_t begin, std::size_t end, const std::uint8_t* goes_first) noexcept {
  std::size_t first = begin;
  for (std::size_t k = begin; k < end; ++k) {
    const Entry e = list[k];
    list[first] = e;
    first += goes_first[e.sample];
  }
}

// Moves the entries of [begin, end) whose sample goes to the second child to the back, keeping their order; the
// rest of the segment is left unspecified. Read from the back, so the write never overtakes the read.
inline void keep_second(Entry* list, std::size_t begin, std::size_t end, const std::uint8_t* goes_first) noexcept {
  std::size_t second = end;
  for (std::size_t k = end; k-- > begin;) {
    const Entry e = list[k];
    list[second - 1] = e;
    second -= 1 - goes_first[e.sample];
  }
}

#if defined(__x86_64__)
// The same three moves, eight entries at a time. The sides are read one byte at a time: gathering eight is slower.
[[gnu::always_inline, gnu::target("avx512f")]] inline void partition_segment_512(Entry* list, std::size_t begin,
                                                                                 std::size_t end,
                                                                                 const std::uint8_t* goes_first,
                                                                                 Entry* scratch) noexcept {
  Entry* first = list + begin;
  Entry* second = scratch;
  std::size_t k = begin;
  // Whole blocks store all eight lanes, the packed ones first: the lanes past them land on entries already read
  // (first <= k) or in the scratch's spare room, and are overwritten by what comes after them.
  for (; k + 8 <= end; k += 8) {
    const unsigned to_first = first_lanes8(list + k, goes_first);
    const __m512i entries = _mm512_loadu_si512(list + k);
    const int kept = std::popcount(to_first);
    _mm512_storeu_si512(first, _mm512_maskz_compress_epi64(static_cast<__mmask8>(to_first), entries));
    _mm512_storeu_si512(second, _mm512_maskz_compress_epi64(static_cast<__mmask8>(~to_first), entries));
    first += kept;
    second += 8 - kept;
  }
  if (k < end) {
    const std::size_t count = end - k;
    const unsigned to_first = first_lanes(list + k, count, goes_first);
    const __m512i entries = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(block_lanes(count)), list + k);
    first += store_packed(entries, to_first, first);
    second += store_packed(entries, block_lanes(count) & ~to_first, second);
  }
  // The second side back behind the first: most segments are short, where a loop of blocks beats a call to copy.
  const std::size_t back = static_cast<std::size_t>(second - scratch);
  std::size_t k2 = 0;
  for (; k2 + 8 <= back; k2 += 8) _mm512_storeu_si512(first + k2, _mm512_loadu_si512(scratch + k2));
  const auto rest = static_cast<__mmask8>(block_lanes(back - k2));
  _mm512_mask_storeu_epi64(first + k2, rest, _mm512_maskz_loadu_epi64(rest, scratch + k2));
}

[[gnu::always_inline, gnu::target("avx512f")]] inline void keep_first_512(Entry* list, std::size_t begin,
                                                                          std::size_t end,
                                                                          const std::uint8_t* goes_first) noexcept {
  Entry* first = list + begin;
  std::size_t k = begin;
  for (; k + 8 <= end; k += 8) {  // as in the partition: the lanes past the packed ones land on entries already read
    const unsigned to_first = first_lanes8(list + k, goes_first);
    const __m512i entries = _mm512_loadu_si512(list + k);
    _mm512_storeu_si512(first, _mm512_maskz_compress_epi64(static_cast<__mmask8>(to_first), entries));
    first += std::popcount(to_first);
  }
  if (k < end) {
    const std::size_t count = end - k;
    const unsigned to_first = first_lanes(list + k, count, goes_first);
    const __m512i entries = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(block_lanes(count)), list + k);
    store_packed(entries, to_first, first);
  }
}

[[gnu::always_inline, gnu::target("avx512f")]] inline void keep_second_512(Entry* list, std::size_t begin,
                                                                           std::size_t end,
                                                                           const std::uint8_t* goes_first) noexcept {
  Entry* second = list + end;
  // Blocks from the back; the first block of the segment may be short. Invariant: second >= stop.
  for (std::size_t stop = end; stop > begin;) {
    const std::size_t count = std::min<std::size_t>(8, stop - begin);
    const std::size_t k = stop - count;
    const unsigned to_second = block_lanes(count) & ~first_lanes(list + k, count, goes_first);
    const __m512i entries = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(block_lanes(count)), list + k);
    second -= std::popcount(to_second);
    store_packed(entries, to_second, second);
    stop = k;
  }
}
#endif

// A split's node in every list: the list the split chose (in first-child-first order already), the node's
// segment, each sample's side.
struct SplitLists {
  Entry* lists;
  std::size_t samples;
  std::size_t q;
  std::size_t chosen;
  std::size_t begin;
  std::size_t end;
  const std::uint8_t* goes_first;
  Entry* scratch;
};

// What the other lists need at a split: both children's entries in place, or only those of the child that is not
// sure to be a leaf.
enum class ListMove { Partition, KeepFirst, KeepSecond };

// The move for every list but the chosen one, in one call for all of them: most segments are short.
void move_lists(const SplitLists& at, ListMove move) noexcept {
  for (std::size_t f = 0; f < at.q; ++f) {
    if (f == at.chosen) continue;
    Entry* list = at.lists + f * at.samples;
    if (move == ListMove::KeepFirst)
      keep_first(list, at.begin, at.end, at.goes_first);
    else if (move == ListMove::KeepSecond)
      keep_second(list, at.begin, at.end, at.goes_first);
    else
      partition_segment(list, at.begin, at.end, at.goes_first, at.scratch);
  }
}

#if defined(__x86_64__)
// The same with the AVX-512 moves (a loop of its own: they only inline into a function built for that width).
[[gnu::target("avx512f")]] void move_lists_512(const SplitLists& at, ListMove move) noexcept {
  for (std::size_t f = 0; f < at.q; ++f) {
    if (f == at.chosen) continue;
    Entry* list = at.lists + f * at.samples;
    if (move == ListMove::KeepFirst)
      keep_first_512(list, at.begin, at.end, at.goes_first);
    else if (move == ListMove::KeepSecond)
      keep_second_512(list, at.begin, at.end, at.goes_first);
    else
      partition_segment_512(list, at.begin, at.end, at.goes_first, at.scratch);
  }
}
#endif

// Puts the node's segment of every list other than the chosen predictor's (already in that order) into
// first-child-first order, each side keeping its order, so both children's segments stay sorted. A child sure to
// be a leaf reads no list but the chosen one, so when one is, only its sibling's entries are put in place.
void partition_children(const Pending& node, const SplitChoice& split, std::size_t samples, std::size_t q,
                        bool first_is_leaf, bool second_is_leaf, VectorWidth width, TreeWorkspace& workspace) {
  const Entry* chosen = workspace.lists.data() + split.feature * samples;
  for (std::size_t k = node.begin; k < node.end; ++k) workspace.goes_first[chosen[k].sample] = k <= split.last_first;
  const SplitLists at{workspace.lists.data(), samples, q, split.feature, node.begin, node.end,
                      workspace.goes_first.data(), workspace.scratch.data()};
  const ListMove move =
      first_is_leaf ? ListMove::KeepSecond : (second_is_leaf ? ListMove::KeepFirst : ListMove::Partition);
#if defined(__x86_64__)
  if (width == VectorWidth::Bits512) {
    move_lists_512(at, move);
    return;
  }
#endif
  (void)width;
  move_lists(at, move);
}

}  // namespace

DecisionTree grow_tree(const TrainingSet& training, const TreeSettings& settings,
                       std::span<const std::uint32_t> draws, Xoshiro256pp& random, TreeWorkspace& workspace) {
  const std::size_t n = training.rows();
  const std::size_t q = training.predictors();
  if (draws.size() != n)
    throw InternalError("a tree got draw counts for " + std::to_string(draws.size()) + " rows, its training set has " +
                        std::to_string(n));
  const auto widths = supported_widths();
  if (std::find(widths.begin(), widths.end(), settings.vector_width) == widths.end())
    throw InternalError("a tree cannot be grown at a vector width this processor does not run");
  const double min_leaf = static_cast<double>(std::max<std::size_t>(1, settings.min_samples_leaf));
  const std::size_t candidates = std::min(std::max<std::size_t>(1, settings.features_per_split), q);
  const std::size_t samples = index_samples(training, draws, workspace);

  DecisionTree tree(Node::leaf(0.0));
  if (q == 0 || samples == 0) {
    // Nothing to split on or nothing drawn: the root is the mean of all draws (0 / 0, NaN, without any).
    double total_weight = 0.0, total = 0.0;
    for (const SampleStats& sample : workspace.stats) {
      total_weight += sample.weight;
      total += sample.weighted_target;
    }
    tree.root->leaf_value = total / total_weight;
    return tree;
  }
  presort_samples(training, samples, settings.vector_width, workspace);
  size_to(workspace.scratch, samples + 7);  // a partition may write seven entries past its last
  size_to(workspace.goes_first, samples);
  std::vector<std::size_t> features(q);
  std::iota(features.begin(), features.end(), std::size_t{0});

  // A node that is sure to stay a leaf, whatever its targets.
  const auto must_be_leaf = [&](std::size_t depth, double weight) {
    return depth >= settings.max_depth || weight < 2 * min_leaf;
  };

  std::vector<Pending> stack{
      {0, samples, 0, 0, &*tree.root, node_totals(workspace.lists.data(), 0, samples, workspace)}};
  // Splits whose threshold is still to be read: between the values of column `column` at rows lower_row and
  // upper_row, the last of the first child and the first of the second in that column's order.
  struct PendingThreshold {
    Node* node;
    std::size_t column;
    std::uint32_t lower_row;
    std::uint32_t upper_row;
  };
  std::vector<PendingThreshold> thresholds;
  while (!stack.empty()) {
    const Pending node = stack.back();
    stack.pop_back();

    const NodeTotals& totals = node.totals;
    node.node->leaf_value = totals.sum / totals.weight;
    // A leaf: no depth left, too few draws for two children, or no error to reduce.
    if (must_be_leaf(node.depth, totals.weight) || totals.constant_target) continue;

    const SplitChoice split =
        best_split(node, totals, samples, candidates, min_leaf, settings.vector_width, features, random, workspace);
    if (split.feature == q) continue;  // no admissible split reduces the error: stays a leaf

    // Children that are sure to be leaves only need their totals, which the chosen predictor's list (already in
    // first-child-first order) provides; the other lists are then left as they are.
    const bool first_is_leaf = must_be_leaf(node.depth + 1, split.first_weight);
    const bool second_is_leaf = must_be_leaf(node.depth + 1, totals.weight - split.first_weight);
    if (!first_is_leaf || !second_is_leaf)
      partition_children(node, split, samples, q, first_is_leaf, second_is_leaf, settings.vector_width, workspace);

    const Entry* chosen = workspace.lists.data() + split.feature * samples;
    const Entry lower = chosen[split.last_first], upper = chosen[split.last_first + 1];
    node.node->feature = split.feature;
    thresholds.push_back({node.node, training.column(split.feature), workspace.row_of[lower.sample],
                          workspace.row_of[upper.sample]});
    node.node->leaf_value = 0.0;
    node.node->children = tree.pairs.next();
    Pair& children = *node.node->children;
    const std::size_t middle = split.last_first + 1;
    // The first child's totals are the chosen predictor's running sums where it ends.
    const NodeTotals first{split.first_weight, split.first_sum, constant_target(chosen, node.begin, middle, workspace)};
    const NodeTotals second = node_totals(chosen, middle, node.end, workspace);
    // The first child is grown next, so its random choices come before its sibling's.
    stack.push_back({middle, node.end, node.depth + 1, split.feature, &children[1], second});
    stack.push_back({node.begin, middle, node.depth + 1, split.feature, &children[0], first});
  }
  // The values come from all over the table, and each is likely a cache miss: read in one loop of independent
  // loads instead of one by one between the splits, the misses overlap.
  for (const PendingThreshold& split : thresholds)
    split.node->threshold =
        threshold_between(training.sorted().value(split.column, split.lower_row),
                          training.sorted().value(split.column, split.upper_row));
  return tree;
}

}  // namespace imputer::missforest::backend
