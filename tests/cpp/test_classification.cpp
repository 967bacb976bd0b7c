// Categorical columns in MissForest: classification trees and their vote, fills, unseen levels and saved kinds.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imputer/kinds.hpp"
#include "imputer/missforest/backend/classify.hpp"
#include "imputer/missforest/backend/forest.hpp"
#include "imputer/missforest/model.hpp"
#include "imputer/serial.hpp"
#include "imputer/state.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;
using test_support::same_bits;

using imputer::ColumnKind;
using imputer::ColumnKinds;
using imputer::Matrix;
using imputer::ValueError;
using imputer::Xoshiro256pp;
using imputer::missforest::backend::DecisionTree;
using imputer::missforest::backend::grow_classification_tree;
using imputer::missforest::backend::Node;
using imputer::missforest::backend::RandomForest;
using imputer::missforest::backend::TrainingSet;
using imputer::missforest::backend::TreeSettings;
using imputer::missforest::model::MissForest;
namespace serial = imputer::serial;

constexpr ColumnKind kNumeric{};
constexpr ColumnKind categorical(std::uint32_t levels) { return {true, levels}; }

bool same_matrix(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a.values[i], b.values[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// One classification tree

// A tree's nodes in preorder, a split as (feature, threshold), a leaf as (kLeaf, level).
constexpr int kLeaf = -1;
using Preorder = std::vector<std::pair<int, double>>;

Preorder preorder(const DecisionTree& tree) {
  Preorder nodes;
  std::vector<const Node*> pending{&*tree.root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) {
      nodes.emplace_back(kLeaf, node->leaf_value);
      continue;
    }
    nodes.emplace_back(static_cast<int>(node->feature), node->threshold);
    pending.push_back(&(*node->children)[1]);
    pending.push_back(&(*node->children)[0]);
  }
  return nodes;
}

// Every tree below sees all its rows once and all its predictors at every split, so its splits are the Gini
// optimum and can be worked out by hand. The score of a split is sum_l / W_l + sum_r / W_r, sum being the sum of
// squared level counts and W the count: the higher, the lower the weighted Gini impurity.
TEST(ClassificationTree, SplitsOnGiniAndLeavesHoldTheMajority) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> predictors;  // by column
    std::vector<double> levels;
    std::size_t max_depth;
    std::size_t min_leaf;
    Preorder expected;
  };
  const std::vector<Case> cases = {
      {"a clean cut", {{1, 2, 3, 4, 5, 6}}, {0, 0, 0, 1, 1, 1}, 1, 1, {{0, 3.5}, {kLeaf, 0}, {kLeaf, 1}}},
      // Four 0s then four 1s. Predictor 0 in its order reads 0 1 0 0 | 1 1 0 1: its best cut leaves 3:1 and 1:3,
      // (9 + 1) / 4 + (1 + 9) / 4 = 5. Predictor 1 reads 0 1 1 0 1 1 | 0 0: 2:4 and 2:0, (4 + 16) / 6 + 4 / 2 = 5.33,
      // although both cuts misplace two rows. Its first child holds more 1s.
      {"a pure child beats a balanced cut",
       {{1, 3, 4, 7, 2, 5, 6, 8}, {10, 40, 70, 80, 20, 30, 50, 60}},
       {0, 0, 0, 0, 1, 1, 1, 1}, 1, 1, {{1, 65.0}, {kLeaf, 1}, {kLeaf, 0}}},
      // The root cuts predictor 0 at 4.5 (0 1 0 1 | 2 2 2 2 scores 2 + 4 = 6; predictor 1's best, 0 0 | 2 2 2 2 1 1,
      // 5.33). Its first child then cuts predictor 1 among its own four rows, 0 0 | 1 1 at 4.5, which lie far apart
      // in predictor 1's order of all rows; its second child holds level 2 alone.
      {"a child splits on its own rows",
       {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 8, 2, 7, 3, 6, 4, 5}},
       {0, 1, 0, 1, 2, 2, 2, 2}, 2, 1, {{0, 4.5}, {1, 4.5}, {kLeaf, 0}, {kLeaf, 1}, {kLeaf, 2}}},
      // Codes 0 0 | 1 1 | 2 2 hold levels 1 1 | 1 1 | 0 0: cutting at 1.5 scores 16 / 4 + 4 / 2 = 6, at 0.5 only 4.
      {"codes as numbers: the last code set apart", {{0, 1, 2, 2, 1, 0}}, {1, 1, 0, 0, 1, 1}, 1, 1,
       {{0, 1.5}, {kLeaf, 1}, {kLeaf, 0}}},
      // Cutting after the first row would leave one row; after the second, 1 0 | 1 1 1 1 scores 2 / 2 + 16 / 4 = 5
      // over the root's 26 / 6. The first child's tie goes to the lower code.
      {"min_samples_leaf, and a leaf's tie to the lower code", {{1, 2, 3, 4, 5, 6}}, {1, 0, 1, 1, 1, 1}, 1, 2,
       {{0, 2.5}, {kLeaf, 0}, {kLeaf, 1}}},
      {"no split between equal values", {{1, 1, 1, 1}}, {0, 0, 1, 1}, 1, 1, {{kLeaf, 0}}},
      // Both halves hold the root's mix: 8 / 4 + 8 / 4 = 32 / 8, no lower impurity.
      {"a cut that lowers nothing", {{1, 1, 2, 2, 3, 3, 4, 4}}, {0, 1, 0, 1, 0, 1, 0, 1}, 1, 1, {{kLeaf, 0}}},
      {"no depth: the root holds the majority", {{1, 2, 3, 4, 5}}, {2, 1, 1, 2, 0}, 0, 1, {{kLeaf, 1}}},
      {"one level: nothing to split", {{1, 2, 3}}, {4, 4, 4}, 3, 1, {{kLeaf, 4}}},
      {"too few rows for two leaves", {{1, 2, 3}}, {0, 1, 1}, 3, 2, {{kLeaf, 1}}},
      {"no predictor", {}, {3, 5, 3, 5}, 3, 1, {{kLeaf, 3}}},
  };
  for (const Case& c : cases) {
    const std::size_t rows = c.levels.size(), cols = c.predictors.size();
    Matrix predictors(rows, cols);
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < rows; ++i) predictors(i, j) = c.predictors[j][i];
    const TrainingSet training(predictors, c.levels);
    const TreeSettings settings{c.max_depth, c.min_leaf, cols};
    const std::vector<std::uint32_t> draws(rows, 1);
    Xoshiro256pp random(std::array<std::uint64_t, 4>{1, 2, 3, 4});
    const DecisionTree tree = grow_classification_tree(training, settings, draws, random);
    ASSERT_TRUE(tree.root) << c.name;
    EXPECT_EQ(preorder(tree), c.expected) << c.name;
  }
}

// A bootstrap draw counts as often as it was drawn, in the splits and in the leaves.
TEST(ClassificationTree, DrawsWeighLevels) {
  const Matrix predictors(4, 1, {1, 2, 3, 4});
  const TrainingSet training(predictors, std::vector<double>{0, 1, 1, 2});
  Xoshiro256pp random(std::array<std::uint64_t, 4>{5, 6, 7, 8});
  const std::vector<std::uint32_t> draws = {3, 1, 0, 1};  // level 0 three times, 1 once, 2 once
  const DecisionTree leaf = grow_classification_tree(training, TreeSettings{0, 1, 1}, draws, random);
  EXPECT_EQ(leaf.root->leaf_value, 0.0);
  // 0 0 0 | 1 2 scores 9 / 3 + 2 / 2 = 4; 0 0 0 1 | 2 scores 10 / 4 + 1 = 3.5.
  const DecisionTree split = grow_classification_tree(training, TreeSettings{1, 1, 1}, draws, random);
  ASSERT_FALSE(split.root->is_leaf());
  EXPECT_EQ(split.root->threshold, 1.5);
  EXPECT_EQ((*split.root->children)[1].leaf_value, 1.0);  // a tie of 1 and 2, row 2 not drawn
}

// ---------------------------------------------------------------------------------------------
// The vote of a forest

TEST(ClassificationForest, VotesByMajorityTiesToTheLowestCode) {
  struct Case {
    const char* name;
    std::vector<double> leaves;  // one single-leaf tree each
    double expected;
  };
  const std::vector<Case> cases = {
      {"clear majority", {4, 0, 4}, 4},
      {"tie of two levels", {2, 1, 1, 2, 0}, 1},
      {"every tree differs", {3, 7, 5}, 3},
      {"one tree", {6}, 6},
      {"no tree", {}, kNan},
  };
  for (const Case& c : cases) {
    RandomForest forest(c.leaves.size(), 1, 1, 0);
    for (const double level : c.leaves) forest.trees.emplace_back(Node::leaf(level));
    // Below and above the row count from which trees are laid out flat for the descent.
    for (const std::size_t rows : {3, 600}) {
      const std::vector<double> votes = forest.vote(Matrix(rows, 1, std::vector<double>(rows, 0.0)));
      ASSERT_EQ(votes.size(), rows) << c.name;
      for (std::size_t i = 0; i < rows; i += 299)
        EXPECT_TRUE(same_bits(votes[i], c.expected)) << c.name << ", row " << i;
    }
  }
}

// Trees that split: every row's vote counts the leaves its own path reaches, in both descents.
TEST(ClassificationForest, EveryRowCountsItsOwnLeaves) {
  RandomForest forest(3, 1, 1, 0);
  forest.trees.emplace_back(Node::split(0, 0.5, Node::leaf(1), Node::leaf(2)));
  forest.trees.emplace_back(Node::split(1, 0.5, Node::leaf(2), Node::leaf(0)));
  forest.trees.emplace_back(Node::leaf(1));
  // (x0, x1) -> leaves: (0, 0) -> 1 2 1; (1, 0) -> 2 2 1; (0, 1) -> 1 0 1; (NaN, NaN), sent to second children,
  // -> 2 0 1: a three-way tie.
  const std::array<std::array<double, 2>, 4> rows = {{{0, 0}, {1, 0}, {0, 1}, {kNan, kNan}}};
  const std::array<double, 4> expected = {1, 2, 1, 0};
  for (const std::size_t count : {4, 1000}) {
    Matrix predictors(count, 2);
    for (std::size_t i = 0; i < count; ++i) {
      predictors(i, 0) = rows[i % 4][0];
      predictors(i, 1) = rows[i % 4][1];
    }
    const std::vector<double> votes = forest.vote(predictors);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(votes[i], expected[i % 4]) << count << " rows, row " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The model with categorical columns

// x uniform on [0, 4); a categorical column is the level of x's quarter, numbered out of order, and a numeric one
// is driven by those unordered levels; `share` of the cells of the last two columns are missing.
struct Related {
  Matrix complete;
  Matrix data;
};
constexpr std::array<double, 4> kLevelOfQuarter = {2, 0, 3, 1};
constexpr std::array<double, 4> kEffectOfLevel = {3.0, -4.0, 5.0, 0.5};

Related related_table(std::size_t rows, double share, std::uint32_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.2);
  Related t{Matrix(rows, 3), Matrix(rows, 3)};
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = 4.0 * uniform(engine);
    const double level = kLevelOfQuarter[static_cast<std::size_t>(x)];
    t.complete(i, 0) = x;
    t.complete(i, 1) = level;
    t.complete(i, 2) = kEffectOfLevel[static_cast<std::size_t>(level)] + noise(engine);
    for (std::size_t j = 0; j < 3; ++j) t.data(i, j) = j > 0 && uniform(engine) < share ? kNan : t.complete(i, j);
  }
  return t;
}
const ColumnKinds kRelatedKinds = {kNumeric, categorical(4), kNumeric};

TEST(MissForestCategorical, RecoversLevelsAndWhatTheyDrive) {
  const Related t = related_table(2000, 0.25, 7);
  MissForest model(15, 15, 5, 0);
  model.fit(t.data, kRelatedKinds);
  EXPECT_EQ(model.kinds(), kRelatedKinds);
  const Matrix out = model.impute(t.data);
  const double fill = (*model.means())[1];
  std::size_t levels_missing = 0, forest_right = 0, fill_right = 0;
  double forest_error = 0.0, mean_error = 0.0;
  for (std::size_t i = 0; i < out.rows; ++i) {
    if (std::isnan(t.data(i, 1))) {
      const double level = out(i, 1);
      ASSERT_TRUE(level == 0 || level == 1 || level == 2 || level == 3) << "row " << i << " holds " << level;
      ++levels_missing;
      forest_right += level == t.complete(i, 1);
      fill_right += fill == t.complete(i, 1);
    } else {
      EXPECT_TRUE(same_bits(out(i, 1), t.data(i, 1))) << "present level, row " << i;
    }
    // The numeric column judged where its categorical predictor is present.
    if (std::isnan(t.data(i, 2)) && !std::isnan(t.data(i, 1))) {
      forest_error += std::pow(out(i, 2) - t.complete(i, 2), 2);
      mean_error += std::pow((*model.means())[2] - t.complete(i, 2), 2);
    }
  }
  ASSERT_GT(levels_missing, 300u);
  // A level is a function of x: the forest finds it, bar rows next to a quarter's edge; the fill is right for about
  // a quarter of the rows.
  EXPECT_GT(forest_right, 0.97 * static_cast<double>(levels_missing));
  EXPECT_LT(fill_right, 0.35 * static_cast<double>(levels_missing));
  // The numeric column follows the unordered levels, which x and the level column both tell.
  EXPECT_LT(forest_error, 0.02 * mean_error);
}

// The fill of a categorical column is its most frequent level, ties to the lowest code; a numeric column's is its
// mean, as without kinds.
TEST(MissForestCategorical, FillsWithTheMostFrequentLevel) {
  struct Case {
    const char* name;
    std::vector<double> column;
    double fill;
  };
  const std::vector<Case> cases = {
      {"one most frequent", {2, 0, 2, kNan, 1}, 2},
      {"tie of two levels", {3, 1, kNan, 1, 3, 0}, 1},
      {"one present entry", {kNan, 4, kNan}, 4},
  };
  for (const Case& c : cases) {
    const std::size_t rows = c.column.size();
    Matrix data(rows, 2);
    for (std::size_t i = 0; i < rows; ++i) {
      data(i, 0) = c.column[i];
      data(i, 1) = static_cast<double>(i) / 2;
    }
    MissForest model(3, 3, 1, 0);
    model.fit(data, {categorical(5), kNumeric});
    EXPECT_EQ((*model.means())[0], c.fill) << c.name;
    EXPECT_EQ((*model.means())[1], static_cast<double>(rows - 1) / 4) << c.name;
  }
}

// A level fit never saw in a categorical predictor, or a value that is no level at all, descends as the fill does;
// present entries still come back as they are.
TEST(MissForestCategorical, UnseenLevelsDescendAsTheFill) {
  const Related t = related_table(600, 0.0, 3);
  MissForest model(9, 10, 2, 5);
  model.fit(t.complete, {kNumeric, categorical(6), kNumeric});  // levels 4 and 5 never appear
  ASSERT_EQ(model.seen_levels()[1], (std::vector<std::uint32_t>{0, 1, 2, 3}));
  const double fill = (*model.means())[1];
  // The numeric column to predict, from x = 2.5 and each of these levels.
  const std::vector<double> probes = {kNan, fill, 4, 5, 6, 1.5, -1, 1e300, -kNan};
  Matrix rows(probes.size(), 3);
  for (std::size_t r = 0; r < probes.size(); ++r) {
    rows(r, 0) = 2.5;
    rows(r, 1) = probes[r];
    rows(r, 2) = kNan;
  }
  const Matrix out = model.impute(rows);
  for (std::size_t r = 1; r < probes.size(); ++r) {
    EXPECT_TRUE(same_bits(out(r, 2), out(0, 2))) << "level " << probes[r];
    if (!std::isnan(probes[r])) {
      EXPECT_TRUE(same_bits(out(r, 1), probes[r])) << "level " << probes[r] << " comes back";
    }
  }
  EXPECT_EQ(out(0, 1), 3.0) << "x = 2.5 lies in the quarter of level 3";
  // Seen levels descend as themselves: some of them change the prediction.
  std::size_t changed = 0;
  for (const double level : {0.0, 1.0, 2.0, 3.0}) {
    rows(1, 1) = level;
    changed += !same_bits(model.impute(rows)(1, 2), out(0, 2));
  }
  EXPECT_GE(changed, 2u);
}

TEST(MissForestCategorical, RefusesKindsTheTableBreaks) {
  struct Case {
    const char* name;
    Matrix data;
    ColumnKinds kinds;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"kinds for fewer columns", Matrix(2, 2, {0, 1, 1, 2}), {categorical(2)},
       "the column kinds name 1 columns, the table has 2"},
      {"code beyond the levels", Matrix(2, 2, {0, 1, 2, 2}), {categorical(2), kNumeric},
       "column 0 is categorical with 2 levels, but row 1 holds 2, which is not a level code"},
      {"code between levels", Matrix(2, 2, {0.5, 1, 1, 2}), {categorical(2), kNumeric}, "row 0 holds 0.5"},
      {"negative code", Matrix(2, 2, {1, 1, 1, -1}), {kNumeric, categorical(3)}, "row 1 holds -1"},
      {"infinite code", Matrix(1, 1, {INFINITY}), {categorical(3)}, "row 0 holds inf"},
      {"categorical column with no present level", Matrix(2, 2, {kNan, 1, kNan, 2}), {categorical(3), kNumeric},
       "column 0 has no present value"},
  };
  for (const Case& c : cases) {
    MissForest model(2, 2, 1, 0);
    model.fit(Matrix(2, 1, {0, 1}), {categorical(2)});
    const std::uint64_t seed = model.forests()[0].seed;
    try {
      model.fit(c.data, c.kinds);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(model.forests().size() == 1 && model.forests()[0].seed == seed && model.kinds().size() == 1)
        << c.name << ": the model changed";
  }
}

TEST(MissForestCategorical, ResultsDoNotDependOnThreadCount) {
  const Related t = related_table(3000, 0.3, 11);
  const auto run = [&] {
    MissForest model(8, 12, 2, 123);
    model.fit(t.data, kRelatedKinds);
    return model.impute(t.data);
  };
  Matrix serial;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    serial = run();
  }
  Matrix wide;
  {
    tbb::global_control eight_threads(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena(8).execute([&] { wide = run(); });
  }
  EXPECT_TRUE(same_matrix(serial, run()));
  EXPECT_TRUE(same_matrix(serial, wide));
}

// Kinds without a categorical column are no kinds: the fit, its output and its state are the numeric ones.
TEST(MissForestCategorical, AllNumericKindsChangeNothing) {
  const Matrix data = test_support::correlated_table(500, 4, 0.2, 9);
  MissForest plain(6, 8, 2, 4), with_kinds(6, 8, 2, 4);
  plain.fit(data);
  with_kinds.fit(data, ColumnKinds(4, kNumeric));
  EXPECT_TRUE(with_kinds.kinds().empty());
  EXPECT_TRUE(same_matrix(plain.impute(data), with_kinds.impute(data)));
  serial::Writer plain_state, kinds_state;
  imputer::state::write(plain_state, plain);
  imputer::state::write(kinds_state, with_kinds);
  EXPECT_EQ(plain_state.bytes(), kinds_state.bytes());
}

// ---------------------------------------------------------------------------------------------
// Saved states

std::vector<std::uint8_t> save(const MissForest& model) {
  serial::Writer out = serial::open({serial::ClassTag::MissForest, true, {}});
  imputer::state::write(out, model);
  return serial::seal(std::move(out));
}

void load(const std::vector<std::uint8_t>& bytes, MissForest& model) {
  auto [envelope, reader] = serial::open(bytes, serial::ClassTag::MissForest, {});
  imputer::state::read(reader, envelope.fitted, model);
}

TEST(MissForestCategoricalState, RoundTripsBitForBit) {
  const Related t = related_table(400, 0.3, 21);
  MissForest original(5, 8, 2, 17);
  // A numeric column's level count means nothing: it is kept as 0, which the saved state requires.
  original.fit(t.data, {ColumnKind{false, 7}, categorical(4), kNumeric});
  ASSERT_EQ(original.kinds(), kRelatedKinds);
  const std::vector<std::uint8_t> bytes = save(original);
  MissForest restored(5, 8, 2, 0);
  load(bytes, restored);
  EXPECT_EQ(restored.kinds(), original.kinds());
  EXPECT_EQ(restored.seen_levels(), original.seen_levels());
  EXPECT_TRUE(same_matrix(restored.impute(t.data), original.impute(t.data)));
  EXPECT_EQ(save(restored), bytes);
  // A later numeric fit drops the kinds, and its state ends at the forests again.
  restored.fit(t.complete);
  original.fit(t.complete, ColumnKinds{});
  EXPECT_TRUE(restored.kinds().empty());
  EXPECT_EQ(save(restored), save(original));
}

// The saved kinds close the body: per column a flag (u8), a level count (u32) and the seen levels (u64 count, then
// u32 each). Each case rewrites part of a valid state; every one is refused with its reason and changes nothing.
TEST(MissForestCategoricalState, InconsistentKindsAreRefused) {
  // Column 0 numeric, column 1 categorical with levels 0..3 of 6 seen (fill 0: the table has more 0s), column 2
  // numeric.
  Matrix data(40, 3);
  for (std::size_t i = 0; i < data.rows; ++i) {
    data(i, 0) = static_cast<double>(i);
    data(i, 1) = i < 16 ? 0 : static_cast<double>(i % 3 + 1);
    data(i, 2) = i % 5 == 0 ? kNan : static_cast<double>(i % 7);
  }
  MissForest model(4, 6, 1, 2);
  model.fit(data, {kNumeric, categorical(6), kNumeric});
  ASSERT_EQ(model.seen_levels()[1], (std::vector<std::uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ((*model.means())[1], 0.0);
  const std::vector<std::uint8_t> valid = [&] {
    serial::Writer out;
    imputer::state::write(out, model);
    return out.bytes();
  }();
  // Offsets in the body. From the end: column 2 (13 bytes), column 1's four levels and their count (24), its level
  // count (4) and flag (1), column 0 (13), the kind count (8). From the start: the generator (56 bytes), the means'
  // flag and count (9).
  const std::size_t end = valid.size();
  const std::size_t column1 = end - 13 - 24 - 4 - 1, seen1 = column1 + 1 + 4 + 8, kind_count = column1 - 13 - 8;
  const std::size_t fill1 = 56 + 9 + 8;
  const auto put = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int b = 0; b < width; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a seen level beyond the level count", [&](auto& b) { put(b, column1 + 1, 3, 4); },
       "column 1 of the state has 3 levels, but its seen levels include 3"},
      {"seen levels out of order", [&](auto& b) { put(b, seen1 + 4, 2, 4); }, "include 2 out of order"},
      {"a leaf level that was never seen", [&](auto& b) { put(b, seen1 + 12, 5, 4); },
       "has a tree leaf holding 3, which is not one of its seen levels"},
      {"a fill that was never seen", [&](auto& b) { put(b, fill1, std::bit_cast<std::uint64_t>(5.0), 8); },
       "column 1 of the state is filled with 5, which is not one of its seen levels"},
      {"a numeric column with levels", [&](auto& b) { put(b, end - 12, 2, 4); },
       "column 2 of the state is numeric but holds levels"},
      {"a categorical flag that is no flag", [&](auto& b) { b[column1] = 2; }, "not 0 or 1"},
      {"no categorical column", [&](auto& b) { b[column1] = 0; }, "column kinds without a categorical one"},
      {"kinds for fewer columns", [&](auto& b) { put(b, kind_count, 2, 8); }, "2 column kinds for 3 columns"},
      {"cut short", [&](auto& b) { b.resize(b.size() - 2); }, "ends inside"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> body = valid;
    c.change(body);
    serial::Writer out = serial::open({serial::ClassTag::MissForest, true, {}});
    out.bytes().insert(out.bytes().end(), body.begin(), body.end());
    MissForest target(1, 1, 1, 0);
    try {
      load(serial::seal(std::move(out)), target);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(target.forests().empty() && target.kinds().empty()) << c.name << ": the model changed";
  }
  // Before version 3 a body ends at the forests: the kinds are bytes too many.
  serial::Reader version2(valid, 2);
  MissForest target(1, 1, 1, 0);
  try {
    imputer::state::read(version2, true, target);
    ADD_FAILURE() << "version 2: accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("bytes after its last field"), std::string::npos) << e.what();
  }
}

}  // namespace
