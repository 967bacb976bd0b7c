// The MissForest model, its categorical columns and its ChaCha12 generator.
#include "imputer/missforest/model.hpp"

#include <sys/random.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace imputer::missforest::model {

namespace {

constexpr std::uint32_t rotl32(std::uint32_t x, int k) noexcept { return (x << k) | (x >> (32 - k)); }

constexpr void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl32(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl32(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl32(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl32(x[b], 7);
}

}  // namespace

ChaCha12 ChaCha12::seed_from_u64(std::uint64_t seed) noexcept {
  // PCG32: s <- s * 6364136223846793005 + 11634580027462260723 (mod 2^64), then the output
  // ((s >> 18) ^ s) >> 27, truncated to 32 bits, rotated right by s >> 59.
  std::array<std::uint32_t, 8> key{};
  std::uint64_t s = seed;
  for (auto& word : key) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto rotation = static_cast<int>(s >> 59);
    word = (xorshifted >> rotation) | (xorshifted << ((32 - rotation) & 31));
  }
  return ChaCha12(key);
}

void ChaCha12::refill() noexcept {
  const std::array<std::uint32_t, 16> input = {
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
      key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
      static_cast<std::uint32_t>(counter_), static_cast<std::uint32_t>(counter_ >> 32),
      static_cast<std::uint32_t>(stream_), static_cast<std::uint32_t>(stream_ >> 32)};
  std::array<std::uint32_t, 16> x = input;
  for (int double_round = 0; double_round < 6; ++double_round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++counter_;
  unread_from_ = 0;
}

std::uint32_t ChaCha12::next_u32() noexcept {
  if (unread_from_ == block_.size()) refill();
  return block_[unread_from_++];
}

std::uint64_t ChaCha12::next_u64() noexcept {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

ChaCha12 ChaCha12::restore(const std::array<std::uint32_t, 8>& key, std::uint64_t stream, std::uint64_t counter,
                           std::uint64_t words_read) {
  if (words_read > 16 || (words_read < 16 && counter == 0))
    throw ValueError("the state's generator position (block " + std::to_string(counter) + ", word " +
                     std::to_string(words_read) + ") is not one a generator reaches");
  ChaCha12 rng(key, stream);
  if (words_read < 16) {
    rng.counter_ = counter - 1;
    rng.refill();
    rng.unread_from_ = static_cast<std::size_t>(words_read);
  } else {
    rng.counter_ = counter;
  }
  return rng;
}

std::uint64_t entropy_seed() {
  thread_local ChaCha12 generator = [] {
    std::array<std::uint32_t, 8> key{};
    auto* bytes = reinterpret_cast<unsigned char*>(key.data());
    std::size_t filled = 0;
    while (filled < sizeof key) {
      const ssize_t got = getrandom(bytes + filled, sizeof key - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw InternalError(std::string("the operating system's entropy source failed: ") + std::strerror(errno));
      }
      filled += static_cast<std::size_t>(got);
    }
    return ChaCha12(key);
  }();
  return generator.next_u64();
}

MissForest::MissForest(std::size_t n_trees, std::size_t max_depth, std::size_t min_samples_leaf,
                       std::optional<std::uint64_t> seed)
    : n_trees_(n_trees),
      max_depth_(max_depth),
      min_samples_leaf_(min_samples_leaf),
      rng_(ChaCha12::seed_from_u64(seed ? *seed : entropy_seed())) {}

namespace {

// A value as a message shows it.
std::string shown(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Whether `value` is the code of a level among `seen` (ascending).
bool is_seen(double value, const std::vector<std::uint32_t>& seen) noexcept {
  if (!(value >= 0.0) || value > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return false;
  const auto code = static_cast<std::uint32_t>(value);
  return static_cast<double>(code) == value && std::binary_search(seen.begin(), seen.end(), code);
}

// What fit learns of the categorical columns of `data`: their kinds and the levels each showed, and into `fills`
// the most frequent level of each (the lowest code among equals). Throws ValueError for kinds that are not one per
// column or a present categorical entry that is not a whole number below its level count. Kinds without a
// categorical column learn nothing.
MissForest::Categories learn_categories(MatrixView data, const ColumnKinds& kinds, std::vector<double>& fills) {
  if (!kinds.empty() && kinds.size() != data.cols)
    throw ValueError("the column kinds name " + std::to_string(kinds.size()) + " columns, the table has " +
                     std::to_string(data.cols));
  MissForest::Categories categories;
  if (!any_categorical(kinds)) return categories;
  categories.kinds.resize(data.cols);  // a numeric column's kind, whatever level count it came with
  categories.seen.resize(data.cols);
  for (std::size_t j = 0; j < data.cols; ++j) {
    if (!kinds[j].categorical) continue;  // a numeric column keeps its mean
    categories.kinds[j] = kinds[j];
    std::vector<std::uint32_t> codes;
    for (std::size_t i = 0; i < data.rows; ++i) {
      const double v = data(i, j);
      if (std::isnan(v)) continue;  // missing: no level
      if (!(v >= 0.0 && v < static_cast<double>(kinds[j].levels) && v == std::floor(v)))
        throw ValueError("column " + std::to_string(j) + " is categorical with " + std::to_string(kinds[j].levels) +
                         " levels, but row " + std::to_string(i) + " holds " + shown(v) +
                         ", which is not a level code");
      codes.push_back(static_cast<std::uint32_t>(v));
    }
    std::sort(codes.begin(), codes.end());
    // Runs of equal codes, ascending: a later run must be strictly longer to win, so equals keep the lowest code.
    std::size_t most = 0;
    for (std::size_t start = 0; start < codes.size();) {
      std::size_t stop = start + 1;
      while (stop < codes.size() && codes[stop] == codes[start]) ++stop;
      if (stop - start > most) {
        most = stop - start;
        fills[j] = static_cast<double>(codes[start]);
      }
      categories.seen[j].push_back(codes[start]);
      start = stop;
    }
  }
  return categories;
}

// The checks of MissForest::restore on the categories; see there.
void check_categories(const std::vector<backend::RandomForest>& forests, const std::vector<double>& fills,
                      const MissForest::Categories& categories) {
  if (categories.kinds.empty() && categories.seen.empty()) return;
  const std::size_t columns = fills.size();
  if (categories.kinds.size() != columns || categories.seen.size() != columns)
    throw ValueError("the state holds " + std::to_string(categories.kinds.size()) + " column kinds and " +
                     std::to_string(categories.seen.size()) + " lists of seen levels for " + std::to_string(columns) +
                     " columns");
  if (!any_categorical(categories.kinds)) throw ValueError("the state holds column kinds without a categorical one");
  for (std::size_t j = 0; j < columns; ++j) {
    const ColumnKind& kind = categories.kinds[j];
    const std::vector<std::uint32_t>& seen = categories.seen[j];
    const std::string column = "column " + std::to_string(j) + " of the state";
    if (!kind.categorical) {
      if (kind.levels != 0 || !seen.empty()) throw ValueError(column + " is numeric but holds levels");
      continue;
    }
    if (seen.empty()) throw ValueError(column + " is categorical but saw no level");
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (seen[k] >= kind.levels || (k > 0 && seen[k] <= seen[k - 1]))
        throw ValueError(column + " has " + std::to_string(kind.levels) + " levels, but its seen levels include " +
                         std::to_string(seen[k]) + (k > 0 && seen[k] <= seen[k - 1] ? " out of order" : ""));
    if (!is_seen(fills[j], seen))
      throw ValueError(column + " is filled with " + shown(fills[j]) + ", which is not one of its seen levels");
    for (const backend::DecisionTree& tree : forests[j].trees) {
      std::vector<const backend::Node*> pending{&*tree.root};
      while (!pending.empty()) {
        const backend::Node* node = pending.back();
        pending.pop_back();
        if (!node->is_leaf()) {
          pending.push_back(&(*node->children)[0]);
          pending.push_back(&(*node->children)[1]);
        } else if (!is_seen(node->leaf_value, seen)) {
          throw ValueError(column + " has a tree leaf holding " + shown(node->leaf_value) +
                           ", which is not one of its seen levels");
        }
      }
    }
  }
}

}  // namespace

void MissForest::restore(std::vector<backend::RandomForest> forests, std::optional<simple::ColumnMeans> means,
                         const ChaCha12& rng, Categories categories) {
  const std::size_t columns = means ? means->size() : 0;
  if (forests.size() != columns)
    throw ValueError("the state holds " + std::to_string(forests.size()) + " forests for " + std::to_string(columns) +
                     " columns");
  for (std::size_t j = 0; j < forests.size(); ++j) {
    if (forests[j].trees.size() != forests[j].n_trees)
      throw ValueError("forest " + std::to_string(j) + " of the state holds " + std::to_string(forests[j].trees.size()) +
                       " trees, not its " + std::to_string(forests[j].n_trees));
    for (const backend::DecisionTree& tree : forests[j].trees)
      if (!tree.root) throw ValueError("forest " + std::to_string(j) + " of the state holds a tree that was not grown");
  }
  check_categories(forests, means ? means->values() : std::vector<double>{}, categories);
  forests_ = std::move(forests);
  means_ = std::move(means);
  categories_ = std::move(categories);
  rng_ = rng;
}

void MissForest::fit(MatrixView data, const ColumnKinds& kinds, Monitor& monitor) {
  const std::size_t p = data.cols;
  const std::vector<std::size_t> present = present_counts(data);
  for (std::size_t j = 0; j < p; ++j)
    if (present[j] == 0)
      throw ValueError("column " + std::to_string(j) +
                       " has no present value; MissForest needs at least one in every column to fit");
  std::vector<double> fills = simple::ColumnMeans::of(data).values();
  Categories categories = learn_categories(data, kinds, fills);

  monitor.begin(p);
  // Everything is built aside and swapped in at the end, so a fit that fails changes nothing.
  ChaCha12 rng = rng_;
  std::vector<backend::RandomForest> forests;
  forests.reserve(p);
  for (std::size_t j = 0; j < p; ++j) forests.emplace_back(n_trees_, max_depth_, min_samples_leaf_, rng.next_u64());
  simple::ColumnMeans means(std::move(fills));
  // Every column is sorted once, as filled, and all forests train on these sorted
  // columns, each on its own column's present rows; the values behind the codes are read
  // back from `data` and the fills, so no filled copy of the table is made.
  const backend::SortedColumns sorted(data, means.values());

  // Every tree takes its working buffers from its thread's set, which lives as long as the fit.
  tbb::enumerable_thread_specific<backend::TreeWorkspace> workspaces;
  // Each task grows only its own column's forest: its training rows are those where the
  // column is present, its predictors the other columns of the filled table.
  tbb::parallel_for(std::size_t{0}, p, [&](std::size_t j) {
    monitor.check();
    const auto started = std::chrono::steady_clock::now();
    backend::MappedVector<std::uint32_t> rows;
    backend::MappedVector<double> targets;
    rows.reserve(present[j]);
    targets.reserve(present[j]);
    for (std::size_t i = 0; i < data.rows; ++i) {
      if (std::isnan(data(i, j))) continue;  // a missing target trains nothing
      rows.push_back(static_cast<std::uint32_t>(i));
      targets.push_back(data(i, j));
    }
    const backend::TrainingSet training(sorted, rows, j, targets);
    if (!categories.kinds.empty() && categories.kinds[j].categorical)
      forests[j].grow_classifier(training, monitor);
    else
      forests[j].grow(training, workspaces, monitor);
    monitor.advance(Step{0, j, seconds_since(started)});
  });

  forests_ = std::move(forests);
  means_ = std::move(means);
  categories_ = std::move(categories);
  rng_ = rng;
}

Matrix MissForest::impute(MatrixView data, Monitor& monitor) const {
  require_fitted_columns(data.cols, forests_.size());
  monitor.begin(data.cols);
  if (!means_) throw InternalError("Imputer is not fitted");
  Matrix result = means_->fill(data);
  // The predictors are read from this copy only, while the tasks write into `result`.
  Matrix base = result;
  // A categorical predictor's entry that fit never saw in its column descends as a missing one does: as the fill.
  for (std::size_t j = 0; j < categories_.kinds.size(); ++j) {
    if (!categories_.kinds[j].categorical) continue;  // numeric: any value descends as it is
    for (std::size_t i = 0; i < base.rows; ++i)
      if (!is_seen(base(i, j), categories_.seen[j])) base(i, j) = (*means_)[j];
  }
  // Each task writes only the missing entries of its own column of `result`.
  tbb::parallel_for(std::size_t{0}, data.cols, [&](std::size_t j) {
    monitor.check();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::size_t> missing = missing_rows(data, j);
    if (missing.empty()) {
      monitor.advance();
      return;  // nothing in this column to predict
    }
    Matrix predictors;
    rows_without_column(base, missing, j, predictors);
    const bool categorical = !categories_.kinds.empty() && categories_.kinds[j].categorical;
    const std::vector<double> predicted =
        categorical ? forests_[j].vote(predictors, monitor) : forests_[j].transform(predictors, monitor);
    for (std::size_t k = 0; k < missing.size(); ++k) result(missing[k], j) = predicted[k];
    monitor.advance(Step{0, j, seconds_since(started)});
  });
  return result;
}

}  // namespace imputer::missforest::model
