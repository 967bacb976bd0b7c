// Trees, forests, the ChaCha12 generator and the MissForest model of the numerical core.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imputer/missforest/backend/forest.hpp"
#include "imputer/missforest/backend/tree.hpp"
#include "imputer/missforest/model.hpp"
#include "imputer/serial.hpp"
#include "imputer/state.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;
using test_support::kInf;
using test_support::kMaxFinite;
using test_support::same_bits;

using imputer::Matrix;
using imputer::MatrixView;
using imputer::missforest::backend::DecisionTree;
using imputer::missforest::backend::Node;
using imputer::missforest::backend::RandomForest;
using imputer::missforest::backend::SortedColumns;
using imputer::missforest::backend::TrainingSet;
using imputer::Xoshiro256pp;
using imputer::missforest::backend::tree_random;
using imputer::missforest::backend::TreeSettings;
using imputer::missforest::model::ChaCha12;
using imputer::missforest::model::MissForest;

// Uniform in [0, 1) from a fixed-seed engine, identical on every platform.
double unit(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------------------------
// ChaCha12

struct ChaChaCase {
  std::uint64_t seed;
  std::array<std::uint32_t, 8> key;
  std::array<std::uint64_t, 40> draws;
};

const std::vector<ChaChaCase> kChaChaCases = {
      {0ULL,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7},
       {
          0xbb2a3fb2cd2c6f7fULL, 0xc6017c948e27697bULL, 0x69dc102cf310a16ULL, 0x958b761dabe5f6d0ULL,
          0x431d9d54dee17b11ULL, 0xc5a0ef111f71c422ULL, 0x37fc854f12037913ULL, 0xcb30ce1ac9ff61c7ULL,
          0xbfd4a4ae9e0d7facULL, 0xf80c4de387b83854ULL, 0xff0ea77dd9987f7eULL, 0x23ae2c7b48501800ULL,
          0x1ce4b87b0bd4b7bbULL, 0xf6ff78effd960655ULL, 0xca57b6234bb13f0ULL, 0x6cfacf846e3bd6a2ULL,
          0x75e88c63a6e1329aULL, 0xec9c7a3c30f0a328ULL, 0x3a1f55f0fed54ebaULL, 0x8f3066bc65781cfdULL,
          0x27c7951faf976aebULL, 0xd5e34c79b892a064ULL, 0x345f099776ef4fb1ULL, 0x80cd14a8135f3ef3ULL,
          0xa3438bd0e15e4e8dULL, 0x7a95e009bf5704d8ULL, 0xe04696e7582b922fULL, 0xdee3997ccb29252aULL,
          0x102ff028bb620156ULL, 0xfca4dc38ecdca315ULL, 0x37800b8b295b5373ULL, 0xfa202be26fdc7e07ULL,
          0xeadd98ee4c0bcc72ULL, 0xad5d35116362a0a5ULL, 0x3d8ae10610e6994ULL, 0x11b8823ad192ea97ULL,
          0x9e3f6128db1dfde3ULL, 0x9d1ffa92b36998adULL, 0xc9055662abf1be91ULL, 0xaa77ac12532fc768ULL,
       }},
      {1ULL,
       {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212, 0x1bfb6673},
       {
          0xf9681a64d3301861ULL, 0xb0f4d125cc0d694aULL, 0x6d8fc15a3248c9daULL, 0x2cf33517376425d3ULL,
          0x412a4de2c53d7454ULL, 0xf66d22c18495153bULL, 0x637bcda8cac4cfecULL, 0xb560cd66ff56cbc7ULL,
          0x85353f1c1cb3b3a6ULL, 0x62b019a827e588eaULL, 0x33b2740d8a4880c6ULL, 0xfef89656956c4dcULL,
          0xef846158cf4735f1ULL, 0x6ec89502cdff9aa3ULL, 0x31bcd62524bd4009ULL, 0x2460de355d10546eULL,
          0xe46d13fb359a76c9ULL, 0x63f8fe177f55f4a4ULL, 0xe1c878d84ef132a2ULL, 0xb004ced5470d8d9ULL,
          0x9bc3246c7d5b1f08ULL, 0x43ca903f5082840fULL, 0xf28d9bf93eccae03ULL, 0x9673b3c89ff5814eULL,
          0xa1f53e67f4050d9aULL, 0x1fd4eedc0b8b41bfULL, 0x4335531e5ff6006aULL, 0x30ab56b6843ecf22ULL,
          0x9db2506628f4779dULL, 0x59f2c15a7041677eULL, 0x79520305ebd55ac8ULL, 0x3c25aa000c3f0b5dULL,
          0xf4c4c9f506cc05a3ULL, 0x43bd0a27cb68f270ULL, 0xd1865b14bc80dbcULL, 0xa30339056438200dULL,
          0x30e8b9424cd39632ULL, 0x72c5497114cb6ba9ULL, 0x292d78ca331bac9dULL, 0xca965a0bd7e94e48ULL,
       }},
      {42ULL,
       {0x7ba18fa4, 0xa3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4},
       {
          0x86cc7763222724a2ULL, 0x8af00a133fad517dULL, 0xa2ef6071de5134d1ULL, 0x67e92d78fd7630b2ULL,
          0x8cab0dff8119feaULL, 0x6a3a9ca39e0f81a8ULL, 0xbcc7d8e8590878fbULL, 0xd9688d9b2f8eb737ULL,
          0x219b7e47a11c835eULL, 0xd5211f7aba3a1eULL, 0xeea11039d26bae37ULL, 0x8193012e994eac09ULL,
          0x64019743ddd2f652ULL, 0x2410b617b5c73fdaULL, 0x85e5e480cd5aadfcULL, 0x37fd16ebd1802190ULL,
          0x3394b7ca3072fcaULL, 0x84ed7c21290ed3f3ULL, 0xcdebc7a765a56e4ULL, 0xa57dc7c9a983551fULL,
          0xd885b9d042c5f5bfULL, 0x7f6b05ab76afa832ULL, 0x8187c01bfa9a4fc3ULL, 0xef9833f6a0a3f25ULL,
          0x59dbd86317cecb50ULL, 0x7293421f4d4e3852ULL, 0xcb5cceb423cf90d5ULL, 0x341ade3195244fc4ULL,
          0x66d6afcd84ea33f2ULL, 0xa793e7fe2a07abd3ULL, 0x6c8a64b4dd8a46e1ULL, 0xe373bd0032102eecULL,
          0xec0619b0ee66b7a9ULL, 0xde8aa9696c100e0fULL, 0xa61dc1b0a5465bd3ULL, 0x388486e7cf08a133ULL,
          0x93b87b4a5aab1cb6ULL, 0x63de0af2607885cfULL, 0x1115642b997b2c67ULL, 0x6da293fb18d37054ULL,
       }},
      {18446744073709551615ULL,
       {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043},
       {
          0xfa798482e3d5fb8ULL, 0xa3370b44112469eULL, 0x12a43d6f65c61658ULL, 0x5d082f914e51203bULL,
          0x311444d2d0541fa7ULL, 0x8f0ab386d3db9540ULL, 0xd293f428483c6499ULL, 0x24e1c7c768fa6506ULL,
          0x5ca54de68be6847cULL, 0x24dbbd5066b475bdULL, 0xa79194a975b54175ULL, 0x933376a467f2ca8dULL,
          0xed5859ed0c8b228dULL, 0xd105b58860825d41ULL, 0x943655de05c87d40ULL, 0x663b68db6d25286aULL,
          0xba56f15472c6acadULL, 0x9863905baf109c5cULL, 0x58b8a052796318e7ULL, 0xc9e8854eeadda9d4ULL,
          0xc6379e1d0ed51eefULL, 0xc32973d348e1ddebULL, 0x5fc826551d4b9e5bULL, 0xcacb3219c173a424ULL,
          0xc097cb7657285d07ULL, 0x7f5e2685913edbcaULL, 0x10cadac08b4d7f6aULL, 0x36df8c8481dd8d12ULL,
          0xa82001576c5d9000ULL, 0xb0b93c4ca37b4507ULL, 0xf29a538cda58665cULL, 0x63096e3e75a977bfULL,
          0x7e139e29dc379ad1ULL, 0xf634bb27508533eaULL, 0x5d01de449e4e70c5ULL, 0x6867e17367333825ULL,
          0xfa3d94fb4fb06199ULL, 0xc217ff3490b91060ULL, 0xddfcee2aeb8e9881ULL, 0xe0d1804a6809d653ULL,
       }},
};

TEST(ChaCha12, ReproducesReferenceSequences) {
  for (const auto& c : kChaChaCases) {
    ChaCha12 rng = ChaCha12::seed_from_u64(c.seed);
    for (std::size_t w = 0; w < 8; ++w) EXPECT_EQ(rng.key()[w], c.key[w]) << "seed " << c.seed << " key word " << w;
    for (std::size_t d = 0; d < 40; ++d) EXPECT_EQ(rng.next_u64(), c.draws[d]) << "seed " << c.seed << " draw " << d;
  }
}

TEST(ChaCha12, DrawsMayStraddleBlocks) {
  // After one 32-bit word every 64-bit draw takes the high half of one reference draw and the
  // low half of the next; draw 8 takes the last word of block 0 and the first of block 1.
  for (const auto& c : kChaChaCases) {
    ChaCha12 rng = ChaCha12::seed_from_u64(c.seed);
    EXPECT_EQ(rng.next_u32(), static_cast<std::uint32_t>(c.draws[0])) << "seed " << c.seed;
    for (std::size_t d = 0; d + 1 < 40; ++d)
      EXPECT_EQ(rng.next_u64(), (c.draws[d] >> 32) | (c.draws[d + 1] << 32)) << "seed " << c.seed << " draw " << d;
  }
}

TEST(ChaCha12, UnseededModelsDiffer) {
  EXPECT_NE(imputer::missforest::model::entropy_seed(), imputer::missforest::model::entropy_seed());
  const MissForest a(1, 1, 1, std::nullopt), b(1, 1, 1, std::nullopt);
  EXPECT_NE(a.rng().key(), b.rng().key());
}

// ---------------------------------------------------------------------------------------------
// Descent

// split(0, 1.0) -> [leaf 10, split(1, -0.0) -> [leaf 20, leaf 30]]
DecisionTree two_level_tree() {
  return DecisionTree(Node::split(0, 1.0, Node::leaf(10.0), Node::split(1, -0.0, Node::leaf(20.0), Node::leaf(30.0))));
}

TEST(DecisionTree, DescentFollowsGreaterOrEqualRule) {
  struct Case {
    std::string name;
    std::vector<double> row;
    double expected;
  };
  const std::vector<Case> cases = {
      {"below-threshold", {0.5, 99.0}, 10.0},
      {"equal-goes-first", {1.0, 99.0}, 10.0},
      {"above-threshold", {1.5, -1.0}, 20.0},
      {"nan-goes-second", {kNan, -1.0}, 20.0},
      {"nan-twice-goes-second-twice", {kNan, kNan}, 30.0},
      {"zero-equals-negative-zero", {2.0, 0.0}, 20.0},
      {"minus-infinity-first", {-kInf, 5.0}, 10.0},
      {"plus-infinity-second", {kInf, kInf}, 30.0},
  };
  const DecisionTree tree = two_level_tree();
  for (const auto& c : cases) {
    // The row sits between two others, so a wrong row offset shows.
    Matrix m(3, 2, {kNan, kNan, c.row[0], c.row[1], -7.0, -7.0});
    EXPECT_EQ(tree.predict_row(m, 1), c.expected) << c.name;
  }
}

TEST(DecisionTree, LeafRootAnswersEveryRow) {
  const DecisionTree tree(Node::leaf(-2.5));
  const Matrix no_columns(4, 0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tree.predict_row(no_columns, i), -2.5) << "row " << i;
  EXPECT_EQ(tree.predict_row(Matrix(1, 3, {kNan, kNan, kNan}), 0), -2.5);
}

TEST(DecisionTree, InternalErrors) {
  const Matrix two_by_two(2, 2, {0.0, 0.0, 0.0, 0.0});
  EXPECT_THROW(DecisionTree().predict_row(two_by_two, 0), imputer::InternalError) << "no root";
  EXPECT_THROW(two_level_tree().predict_row(two_by_two, 2), imputer::InternalError) << "row out of range";
  // Row value 2.0 passes the first split on feature 0, then needs feature 1 of a 1-wide row.
  EXPECT_THROW(two_level_tree().predict_row(Matrix(1, 1, {2.0}), 0), imputer::InternalError) << "narrow row";
  EXPECT_EQ(two_level_tree().predict_row(Matrix(1, 1, {0.0}), 0), 10.0) << "a path that stays inside the row";
}

TEST(DecisionTree, DeepTreeIsReleasedWithoutRecursion) {
  // A chain of 300,000 splits: recursive destruction would need far more stack than a thread has. Its pairs
  // allocated one by one (as a saved tree is read) or taken from the tree's blocks (as growing does).
  constexpr std::size_t kDepth = 300'000;
  for (const bool from_blocks : {false, true}) {
    DecisionTree tree(Node::leaf(0.0));
    Node* node = &*tree.root;
    for (std::size_t d = 0; d < kDepth; ++d) {
      node->threshold = static_cast<double>(d);
      node->children = from_blocks ? tree.pairs.next() : std::make_unique<std::array<Node, 2>>();
      (*node->children)[0].leaf_value = static_cast<double>(d);
      node = &(*node->children)[1];
    }
    node->leaf_value = -1.0;
    EXPECT_EQ(tree.predict_row(Matrix(1, 1, {1e9}), 0), -1.0) << from_blocks;
    EXPECT_EQ(tree.predict_row(Matrix(1, 1, {12.5}), 0), 13.0) << from_blocks;
    DecisionTree moved = std::move(tree);  // the blocks move with the nodes that live in them
    EXPECT_EQ(moved.predict_row(Matrix(1, 1, {12.5}), 0), 13.0) << from_blocks;
    moved = DecisionTree(Node::leaf(1.0));  // the chain goes here
    EXPECT_EQ(moved.predict_row(Matrix(1, 1, {0.0}), 0), 1.0) << from_blocks;
  }
}

// ---------------------------------------------------------------------------------------------
// Growing

TEST(SortedColumns, SortsAndCodesDistinctValues) {
  // -0.0 and 0.0 share a code, NaN sorts last, ties keep row order; column 1's NaN reads as its fill.
  const Matrix table(6, 2, {3.0, 0.0, kNan, 1.0, -0.0, kNan, 0.0, 3.0, -kInf, 4.0, 3.0, 5.0});
  const std::vector<double> fill = {kNan, 3.0};
  const SortedColumns sorted(table, fill);
  struct Case {
    std::size_t column;
    std::vector<std::uint32_t> rows, codes;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {0, {4, 2, 3, 0, 5, 1}, {0, 1, 1, 2, 2, 3}, {-kInf, 0.0, 0.0, 3.0, 3.0, kNan}},
      {1, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 2, 3, 4}, {0.0, 1.0, 3.0, 3.0, 4.0, 5.0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> rows, codes;
    sorted.for_each_sorted(c.column, [&](std::uint32_t row, std::uint32_t code) {
      rows.push_back(row);
      codes.push_back(code);
    });
    EXPECT_EQ(rows, c.rows) << "column " << c.column;
    EXPECT_EQ(codes, c.codes) << "column " << c.column;
    EXPECT_EQ(std::vector<std::uint32_t>(sorted.sorted_rows(c.column).begin(), sorted.sorted_rows(c.column).end()),
              c.rows)
        << "column " << c.column;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double value = sorted.value(c.column, rows[k]);
      EXPECT_TRUE(same_bits(value, c.values[k]) || (std::isnan(value) && std::isnan(c.values[k])))
          << "column " << c.column << ", position " << k;
    }
  }
  EXPECT_THROW(SortedColumns(table, std::vector<double>{0.0}), imputer::InternalError);
}

// Long columns take another sort than short ones: it must give the order a plain stable sort gives (NaN last, -0.0
// with 0.0, ties in row order) and the same codes, on values of every kind, many ties and a constant column.
TEST(SortedColumns, LongColumnsSortAsAPlainSortDoes) {
  constexpr std::size_t n = 5000;
  std::mt19937_64 engine(7);
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNan, 1e308, -1e308, 4.9e-324, -4.9e-324, kMaxFinite};
  Matrix table(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    table(i, 0) = std::round(unit(engine) * 50.0) - 25.0;  // many ties, both signs
    const double scaled = (unit(engine) - 0.5) * std::ldexp(1.0, static_cast<int>(engine() % 200) - 100);
    table(i, 1) = engine() % 4 == 0 ? specials[engine() % 10] : scaled;
    table(i, 2) = 2.5;
  }
  const std::vector<double> fill = {kNan, -3.0, kNan};
  const SortedColumns sorted(table, fill);
  for (std::size_t c = 0; c < 3; ++c) {
    const auto value = [&](std::uint32_t row) {
      const double v = table(row, c);
      return std::isnan(v) ? fill[c] : v;
    };
    const auto less = [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); };
    std::vector<std::uint32_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return less(value(a), value(b)); });
    std::vector<std::uint32_t> rows, codes, expected_codes;
    sorted.for_each_sorted(c, [&](std::uint32_t row, std::uint32_t code) {
      rows.push_back(row);
      codes.push_back(code);
    });
    for (std::size_t k = 0; k < n; ++k) {
      const bool same = k > 0 && !less(value(expected[k - 1]), value(expected[k]));
      expected_codes.push_back(k == 0 ? 0 : expected_codes.back() + (same ? 0 : 1));
    }
    EXPECT_EQ(rows, expected) << "column " << c;
    EXPECT_EQ(codes, expected_codes) << "column " << c;
  }
}

// A small table with ties, infinities and NaN among the predictors.
struct Table {
  Matrix predictors;
  std::vector<double> targets;
};

Table random_table(std::size_t n, std::size_t q, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  Table t{Matrix(n, q), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < q; ++f) {
      const double u = unit(engine);
      // Mostly 20 distinct levels (many ties), now and then NaN or an infinity.
      t.predictors(i, f) = u < 0.03 ? kNan : u < 0.05 ? kInf : u < 0.06 ? -kInf : std::floor(unit(engine) * 20.0);
    }
    const double x0 = std::isfinite(t.predictors(i, 0)) ? t.predictors(i, 0) : 7.0;
    t.targets[i] = (x0 > 9.0 ? 5.0 : -3.0) + unit(engine);
  }
  return t;
}

// Walks a grown tree with the draws that reached each node and checks that every node
// follows the growing rules: returns the number of leaves.
std::size_t check_node(const Node& node, const Table& t, const std::vector<std::uint32_t>& draws,
                       const std::vector<std::size_t>& rows, std::size_t depth, const TreeSettings& settings,
                       const std::string& name) {
  double weight = 0.0, sum = 0.0;
  for (std::size_t r : rows) {
    weight += draws[r];
    sum += draws[r] * t.targets[r];
  }
  // Every node but the root holds at least min_samples_leaf draws, a setting of 0 meaning 1.
  if (depth > 0) {
    EXPECT_GE(weight, static_cast<double>(std::max<std::size_t>(1, settings.min_samples_leaf)))
        << name << " depth " << depth;
  }
  if (node.is_leaf()) {
    EXPECT_NEAR(node.leaf_value, sum / weight, 1e-12 * (1.0 + std::abs(sum / weight))) << name << " depth " << depth;
    return 1;
  }
  EXPECT_LT(depth, settings.max_depth) << name;
  EXPECT_LT(node.feature, t.predictors.cols) << name;
  // The threshold lies between two consecutive distinct values of the node: halfway, or at the
  // lower one when halfway is not representable (an infinite neighbour or NaN).
  double below = -kInf, above = kInf;
  bool any_below = false, any_above = false;
  std::vector<std::size_t> first, second;
  for (std::size_t r : rows) {
    const double x = t.predictors(r, node.feature);
    if (node.threshold >= x) {
      first.push_back(r);
      any_below = true;
      below = std::max(below, x);
    } else {
      second.push_back(r);
      any_above = true;
      if (!std::isnan(x)) above = std::min(above, x);
    }
  }
  EXPECT_TRUE(any_below && any_above) << name << " depth " << depth << ": a split must divide its draws";
  if (std::isfinite(below) && std::isfinite(above)) {
    EXPECT_EQ(node.threshold, below / 2 + above / 2) << name << " depth " << depth;
  } else {
    EXPECT_EQ(node.threshold, below) << name << " depth " << depth;
  }
  return check_node((*node.children)[0], t, draws, first, depth + 1, settings, name) +
         check_node((*node.children)[1], t, draws, second, depth + 1, settings, name);
}

TEST(GrowTree, FollowsGrowingRules) {
  struct Case {
    std::string name;
    std::size_t max_depth, min_samples_leaf, features_per_split;
    std::size_t min_leaves, max_leaves;
  };
  const std::vector<Case> cases = {
      {"depth-0-single-leaf", 0, 1, 1, 1, 1},
      {"depth-1", 1, 1, 3, 2, 2},
      {"min-leaf-0-as-1", 20, 0, 1, 20, 300},
      {"min-leaf-5", 20, 5, 1, 5, 60},
      {"min-leaf-40", 20, 40, 3, 2, 7},
      {"deep-all-features", 64, 1, 3, 20, 300},
      {"min-leaf-above-half", 20, 151, 3, 1, 1},
  };
  const Table t = random_table(300, 3, 11);
  const TrainingSet set(t.predictors, t.targets);
  for (const auto& c : cases) {
    const TreeSettings settings{c.max_depth, c.min_samples_leaf, c.features_per_split};
    Xoshiro256pp random = tree_random(5, 0);
    const std::vector<std::uint32_t> draws = imputer::missforest::backend::bootstrap_draws(300, random);
    std::vector<std::size_t> drawn;
    for (std::size_t r = 0; r < 300; ++r)
      if (draws[r] > 0) drawn.push_back(r);
    const DecisionTree tree = imputer::missforest::backend::grow_tree(set, settings, draws, random);
    ASSERT_TRUE(tree.root.has_value()) << c.name;
    const std::size_t leaves = check_node(*tree.root, t, draws, drawn, 0, settings, c.name);
    EXPECT_GE(leaves, c.min_leaves) << c.name;
    EXPECT_LE(leaves, c.max_leaves) << c.name;
  }
}

TEST(GrowTree, EveryVectorWidthGrowsTheSameTree) {
  // Ties, infinities and NaN among the predictors; targets whose squares overflow or that are infinite; and distinct
  // values whose targets climb, so that the best split improves at many positions in a row. Node sizes straddle the
  // eight positions and entries a vector handles at once.
  Table climbing{Matrix(1203, 5), std::vector<double>(1203)};
  for (std::size_t i = 0; i < 1203; ++i) {
    for (std::size_t f = 0; f < 5; ++f) climbing.predictors(i, f) = std::sin(static_cast<double>(i * (f + 3)));
    climbing.targets[i] = static_cast<double>(i) + 0.25 * std::cos(static_cast<double>(i));
  }
  Table huge = random_table(700, 4, 8);
  for (double& y : huge.targets) y *= 1e160;
  Table infinite = random_table(400, 3, 9);
  infinite.targets[17] = kInf;
  infinite.targets[211] = -kInf;
  struct Case {
    std::string name;
    Table table;
    TreeSettings settings;
  };
  const std::vector<Case> cases = {
      {"ties-leaf-1", random_table(2000, 7, 3), TreeSettings{40, 1, 2}},
      {"ties-leaf-5-all-predictors", random_table(2000, 7, 4), TreeSettings{12, 5, 7}},
      {"small", random_table(37, 4, 5), TreeSettings{10, 1, 4}},
      {"one-predictor", random_table(500, 1, 6), TreeSettings{20, 3, 1}},
      {"climbing", climbing, TreeSettings{30, 2, 3}},
      {"huge-targets", huge, TreeSettings{20, 1, 4}},
      {"infinite-targets", infinite, TreeSettings{20, 2, 2}},
  };
  const auto widths = imputer::supported_widths();
  // Below 512 bits every width runs the portable loops: there is nothing to compare.
  if (widths.back() != imputer::VectorWidth::Bits512) GTEST_SKIP() << "the grower's wide kernels need AVX-512F";
  for (const auto& c : cases) {
    const TrainingSet set(c.table.predictors, c.table.targets);
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      std::vector<std::vector<std::uint8_t>> grown;
      for (const auto width : widths) {
        TreeSettings settings = c.settings;
        settings.vector_width = width;
        Xoshiro256pp random = tree_random(seed, 1);
        const std::vector<std::uint32_t> draws =
            imputer::missforest::backend::bootstrap_draws(c.table.targets.size(), random);
        imputer::serial::Writer out;
        imputer::missforest::backend::grow_tree(set, settings, draws, random).write(out);
        grown.push_back(out.bytes());
      }
      for (std::size_t w = 1; w < grown.size(); ++w)
        EXPECT_EQ(grown[w], grown[0]) << c.name << ", seed " << seed << ", width " << w << " against the narrowest";
    }
  }
}

TEST(GrowTree, RootSplitIsTheBestOverAllPredictors) {
  // With every predictor a candidate and depth 1, the root split must be the one a brute-force
  // search over all features and all boundaries between distinct values finds.
  for (std::size_t min_leaf : {1, 4, 12}) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      std::mt19937_64 engine(seed);
      const std::size_t n = 40, q = 4;
      Table t{Matrix(n, q), std::vector<double>(n)};
      std::vector<std::uint32_t> draws(n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < q; ++f) t.predictors(i, f) = unit(engine);
        t.targets[i] = t.predictors(i, seed % q) * 3.0 + unit(engine);
        draws[i] = static_cast<std::uint32_t>(engine() % 3);  // some rows absent, some twice
      }
      const std::string name = "min_leaf " + std::to_string(min_leaf) + " seed " + std::to_string(seed);
      double best_sse = kInf;
      std::size_t best_feature = q;
      double best_threshold = 0.0;
      for (std::size_t f = 0; f < q; ++f) {
        std::vector<double> levels;
        for (std::size_t i = 0; i < n; ++i)
          if (draws[i] > 0) levels.push_back(t.predictors(i, f));
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
          const double threshold = levels[k] / 2 + levels[k + 1] / 2;
          double w[2] = {0, 0}, s[2] = {0, 0};
          for (std::size_t i = 0; i < n; ++i) {
            const int side = threshold >= t.predictors(i, f) ? 0 : 1;
            w[side] += draws[i];
            s[side] += draws[i] * t.targets[i];
          }
          if (w[0] < min_leaf || w[1] < min_leaf) continue;
          double sse = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            const int side = threshold >= t.predictors(i, f) ? 0 : 1;
            const double e = t.targets[i] - s[side] / w[side];
            sse += draws[i] * e * e;
          }
          if (sse < best_sse) {
            best_sse = sse;
            best_feature = f;
            best_threshold = threshold;
          }
        }
      }
      Xoshiro256pp random = tree_random(seed, 0);
      const DecisionTree tree = imputer::missforest::backend::grow_tree(
          TrainingSet(t.predictors, t.targets), TreeSettings{1, min_leaf, q}, draws, random);
      ASSERT_FALSE(tree.root->is_leaf()) << name;
      EXPECT_EQ(tree.root->feature, best_feature) << name;
      EXPECT_EQ(tree.root->threshold, best_threshold) << name;
    }
  }
}

TEST(GrowTree, LeavesOnlyWhenNothingToSplit) {
  struct Case {
    std::string name;
    Matrix predictors;
    std::vector<double> targets;
    double root_value;
  };
  const std::vector<Case> cases = {
      {"constant-target", Matrix(4, 1, {1.0, 2.0, 3.0, 4.0}), {2.0, 2.0, 2.0, 2.0}, 2.0},
      {"constant-predictor", Matrix(4, 1, {1.0, 1.0, 1.0, 1.0}), {1.0, 2.0, 3.0, 6.0}, 3.0},
      {"no-predictors", Matrix(4, 0), {1.0, 2.0, 3.0, 6.0}, 3.0},
      {"all-nan-predictor", Matrix(2, 1, {kNan, kNan}), {0.0, 1.0}, 0.5},
  };
  for (const auto& c : cases) {
    Xoshiro256pp random = tree_random(0, 0);
    const DecisionTree tree = imputer::missforest::backend::grow_tree(
        TrainingSet(c.predictors, c.targets), TreeSettings{10, 1, 1}, std::vector<std::uint32_t>(c.targets.size(), 1),
        random);
    EXPECT_TRUE(tree.root->is_leaf()) << c.name;
    EXPECT_EQ(tree.root->leaf_value, c.root_value) << c.name;
  }
  for (std::size_t q : {0, 2}) {
    Xoshiro256pp random = tree_random(0, 0);
    const DecisionTree empty = imputer::missforest::backend::grow_tree(TrainingSet(Matrix(0, q), std::vector<double>{}),
                                                                       TreeSettings{10, 1, 1}, {}, random);
    EXPECT_TRUE(empty.root->is_leaf() && std::isnan(empty.root->leaf_value)) << "no training rows, " << q << " predictors";
  }
  // A NaN predictor is a value of its own: it splits from the rest and goes to the second child.
  Xoshiro256pp random = tree_random(0, 0);
  const DecisionTree tree = imputer::missforest::backend::grow_tree(
      TrainingSet(Matrix(3, 1, {kNan, 2.0, 2.0}), std::vector<double>{9.0, 1.0, 1.0}), TreeSettings{10, 1, 1},
      std::vector<std::uint32_t>(3, 1), random);
  ASSERT_FALSE(tree.root->is_leaf());
  EXPECT_EQ(tree.root->threshold, 2.0);
  EXPECT_EQ(tree.predict_row(Matrix(1, 1, {kNan}), 0), 9.0);
}

// ---------------------------------------------------------------------------------------------
// Forests

TEST(RandomForest, AveragesTreeByTree) {
  struct Case {
    std::string name;
    std::vector<double> leaves;
    std::size_t n_trees;
    double expected;
  };
  const std::vector<Case> cases = {
      {"mean-of-leaves", {1.0, 2.0, 6.0}, 3, 3.0},
      // (0 + 1e16) + 1 rounds back to 1e16, so summing in tree order from 0.0 gives 0, not 1/3.
      {"tree-order-from-zero", {1e16, 1.0, -1e16}, 3, 0.0},
      {"divisor-is-the-setting", {3.0}, 2, 1.5},
      {"no-trees", {}, 0, kNan},
  };
  const Matrix rows(1000, 1);  // enough rows to be spread over several tasks
  for (const auto& c : cases) {
    RandomForest forest(c.n_trees, 0, 0, 0);
    for (double leaf : c.leaves) forest.trees.emplace_back(Node::leaf(leaf));
    const std::vector<double> predicted = forest.transform(rows);
    ASSERT_EQ(predicted.size(), 1000u) << c.name;
    for (std::size_t i = 0; i < predicted.size(); ++i)
      ASSERT_TRUE(same_bits(predicted[i], c.expected) || (std::isnan(c.expected) && std::isnan(predicted[i])))
          << c.name << " row " << i << ": " << predicted[i];
  }
  EXPECT_TRUE(RandomForest(3, 0, 0, 0).transform(Matrix(0, 4)).empty());
  // Root leaves over rows without predictors (the forest of a one-column table): nothing of a row is read.
  RandomForest leaves(2, 0, 0, 0);
  leaves.trees.emplace_back(Node::leaf(1.0));
  leaves.trees.emplace_back(Node::leaf(2.0));
  for (const double value : leaves.transform(Matrix(1000, 0))) ASSERT_EQ(value, 1.5);
}

// Many rows descend trees laid out flat, a few descend them as grown: both must give what a serial sum of
// predict_row over the trees gives, on predictors with ties, infinities and NaN.
TEST(RandomForest, FlatAndGrownDescentsAgree) {
  const Table t = random_table(3000, 4, 11);
  RandomForest forest(5, 12, 1, 99);
  forest.grow(t.predictors, t.targets);
  for (const std::size_t rows : {std::size_t{3000}, std::size_t{40}}) {
    const MatrixView view{t.predictors.values.data(), rows, t.predictors.cols};
    const std::vector<double> predicted = forest.transform(view);
    ASSERT_EQ(predicted.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
      double sum = 0.0;
      for (const DecisionTree& tree : forest.trees) sum += tree.predict_row(view, i);
      ASSERT_TRUE(same_bits(predicted[i], sum / 5.0)) << rows << " rows, row " << i;
    }
  }
  // Lopsided chains of splits, shallower and deeper than the depth up to which rows descend side by side: rows
  // leave at every level, NaN and values past the last threshold go to the bottom.
  for (const std::size_t depth : {std::size_t{40}, std::size_t{100}}) {
    RandomForest chain(1, 0, 0, 0);
    DecisionTree tree(Node::leaf(0.0));
    Node* node = &*tree.root;
    for (std::size_t d = 0; d < depth; ++d) {
      node->threshold = static_cast<double>(d);
      node->children = tree.pairs.next();
      (*node->children)[0].leaf_value = static_cast<double>(d);
      node = &(*node->children)[1];
    }
    node->leaf_value = -1.0;
    chain.trees.push_back(std::move(tree));
    Matrix rows(1000, 1);
    for (std::size_t i = 0; i < rows.rows; ++i) rows(i, 0) = i % 97 == 0 ? kNan : static_cast<double>(i % 130) - 3.5;
    const std::vector<double> predicted = chain.transform(rows);
    for (std::size_t i = 0; i < rows.rows; ++i)
      ASSERT_TRUE(same_bits(predicted[i], chain.trees[0].predict_row(rows, i))) << depth << " deep, row " << i;
  }
  // A split beyond the row is refused on either path; laid out flat, even where no row reaches it.
  RandomForest narrow(1, 0, 0, 0);
  narrow.trees.push_back(two_level_tree());
  EXPECT_THROW(narrow.transform(Matrix(1000, 1)), imputer::InternalError) << "flat";
  EXPECT_THROW(narrow.transform(Matrix(3, 1, {2.0, 2.0, 2.0})), imputer::InternalError) << "as grown";
}

TEST(RandomForest, GrowsFromItsSeedAlone) {
  const Table t = random_table(500, 4, 3);
  const auto grow = [&](std::uint64_t seed) {
    RandomForest forest(6, 8, 2, seed);
    forest.grow(t.predictors, t.targets);
    return forest;
  };
  const RandomForest a = grow(17), b = grow(17), c = grow(18);
  ASSERT_EQ(a.trees.size(), 6u);
  for (const auto& tree : a.trees) EXPECT_TRUE(tree.root.has_value());
  const auto pa = a.transform(t.predictors), pb = b.transform(t.predictors), pc = c.transform(t.predictors);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    EXPECT_TRUE(same_bits(pa[i], pb[i])) << "row " << i;
    differ += pa[i] != pc[i];
  }
  EXPECT_GT(differ, 0u) << "another seed should grow other trees";

  // Predictors cut from a presorted wider table grow the very same forest.
  Matrix wider(500, 5);
  std::vector<std::uint32_t> all_rows(500);
  for (std::size_t i = 0; i < 500; ++i) {
    all_rows[i] = static_cast<std::uint32_t>(i);
    for (std::size_t f = 0; f < 4; ++f) wider(i, f < 2 ? f : f + 1) = t.predictors(i, f);
    wider(i, 2) = -1.0 * static_cast<double>(i);
  }
  const std::vector<double> no_fill(5, kNan);
  const SortedColumns wider_sorted(wider, no_fill);
  RandomForest cut(6, 8, 2, 17);
  cut.grow(TrainingSet(wider_sorted, all_rows, 2, t.targets));
  const auto pcut = cut.transform(t.predictors);
  for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_TRUE(same_bits(pa[i], pcut[i])) << "row " << i;
  // Bootstrap and split choices differ from tree to tree of one forest.
  EXPECT_NE(a.trees[0].predict_row(t.predictors, 0) + a.trees[0].predict_row(t.predictors, 1),
            a.trees[1].predict_row(t.predictors, 0) + a.trees[1].predict_row(t.predictors, 1));
}

// Same shape, features, thresholds and leaf values, bit for bit.
void expect_same_tree(const Node& a, const Node& b, const std::string& where) {
  ASSERT_EQ(a.is_leaf(), b.is_leaf()) << where;
  if (a.is_leaf()) {
    EXPECT_TRUE(same_bits(a.leaf_value, b.leaf_value)) << where << ": leaf " << a.leaf_value << " vs " << b.leaf_value;
    return;
  }
  ASSERT_EQ(a.feature, b.feature) << where;
  EXPECT_TRUE(same_bits(a.threshold, b.threshold)) << where << ": threshold " << a.threshold << " vs " << b.threshold;
  expect_same_tree((*a.children)[0], (*b.children)[0], where + "0");
  expect_same_tree((*a.children)[1], (*b.children)[1], where + "1");
}

TEST(RandomForest, TrainsOnRowsOfASharedSortedTable) {
  // Some rows of a table whose NaN are read as a fill per column, one column left out: the
  // forest must be the one grown on those rows of the filled table. Column 1 holds -0.0 and
  // has a NaN fill, so a threshold below the NaN entries lands on a zero.
  const Table t = random_table(600, 4, 5);
  Matrix table(600, 5);
  for (std::size_t i = 0; i < 600; ++i) {
    for (std::size_t f = 0; f < 4; ++f) table(i, f < 3 ? f : f + 1) = t.predictors(i, f);
    table(i, 1) = i % 5 == 0 ? kNan : (i % 3 == 0 ? -0.0 : -1.0 * static_cast<double>(i % 7));
    table(i, 3) = i % 4 == 0 ? kNan : t.targets[i];  // the column being predicted
  }
  const std::vector<double> fill = {0.25, kNan, 3.5, -2.0, 7.0};
  std::vector<std::uint32_t> rows;
  std::vector<double> targets;
  Matrix filled(450, 4);
  for (std::size_t i = 0; i < 600; ++i) {
    if (std::isnan(table(i, 3))) continue;
    for (std::size_t c = 0, f = 0; c < 5; ++c) {
      if (c == 3) continue;
      filled(rows.size(), f++) = std::isnan(table(i, c)) ? fill[c] : table(i, c);
    }
    rows.push_back(static_cast<std::uint32_t>(i));
    targets.push_back(table(i, 3));
  }
  ASSERT_EQ(rows.size(), 450u);

  const SortedColumns shared(table, fill);
  RandomForest borrowed(5, 12, 1, 23), plain(5, 12, 1, 23);
  borrowed.grow(TrainingSet(shared, rows, 3, targets));
  plain.grow(filled, targets);
  for (std::size_t k = 0; k < plain.trees.size(); ++k) {
    expect_same_tree(*borrowed.trees[k].root, *plain.trees[k].root, "tree " + std::to_string(k) + " node ");
  }
  // The values are read back from the table.
  EXPECT_TRUE(same_bits(shared.value(1, shared.sorted_rows(1)[0]), -6.0));
  EXPECT_THROW(TrainingSet(shared, std::vector<std::uint32_t>{2, 1}, 3, std::vector<double>{0.0, 0.0}), imputer::InternalError);
}

// ---------------------------------------------------------------------------------------------
// The model

// Columns 1 and 2 follow column 0 closely; column 3 is noise. About a fifth of the entries are missing.
struct Incomplete {
  Matrix complete;
  Matrix data;
};

Incomplete correlated_table(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  Incomplete t{Matrix(n, 4), Matrix(n, 4)};
  for (std::size_t i = 0; i < n; ++i) {
    const double x = unit(engine) * 10.0;
    const double row[4] = {x, 2.0 * x + 0.1 * unit(engine), std::sin(x) + 0.05 * unit(engine), unit(engine)};
    for (std::size_t j = 0; j < 4; ++j) {
      t.complete(i, j) = row[j];
      t.data(i, j) = unit(engine) < 0.2 ? kNan : row[j];
    }
  }
  return t;
}

TEST(MissForestModel, FillsOnlyMissingEntries) {
  const Incomplete t = correlated_table(400, 1);
  MissForest model(15, 15, 3, 0);
  model.fit(t.data);
  ASSERT_EQ(model.forests().size(), 4u);
  Matrix input = t.data;
  input(0, 3) = -0.0;  // present entries come back bit for bit, signed zeros and infinities included
  input(1, 3) = kInf;
  const Matrix out = model.impute(input);
  ASSERT_EQ(out.rows, input.rows);
  ASSERT_EQ(out.cols, input.cols);
  double forest_error[4] = {0, 0, 0, 0}, mean_error[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < out.rows; ++i) {
    std::size_t missing_in_row = 0;
    for (std::size_t j = 0; j < 4; ++j) missing_in_row += std::isnan(input(i, j));
    for (std::size_t j = 0; j < 4; ++j) {
      if (!std::isnan(input(i, j))) {
        EXPECT_TRUE(same_bits(out(i, j), input(i, j))) << "present entry " << i << ", " << j;
        continue;
      }
      ASSERT_TRUE(std::isfinite(out(i, j))) << "entry " << i << ", " << j;
      // Judged where the other columns are all present, so the relation is there to be seen.
      if (missing_in_row > 1) continue;
      forest_error[j] += std::pow(out(i, j) - t.complete(i, j), 2);
      mean_error[j] += std::pow((*model.means())[j] - t.complete(i, j), 2);
    }
  }
  // The three related columns are predicted far better than by their means.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_LT(forest_error[j], 0.1 * mean_error[j]) << "column " << j;
}

TEST(MissForestModel, SeedsFollowTheGeneratorInColumnOrder) {
  const Incomplete t = correlated_table(60, 2);
  MissForest model(2, 3, 1, 42), twin(2, 3, 1, 42);
  ChaCha12 reference = ChaCha12::seed_from_u64(42);
  model.fit(t.data);
  twin.fit(t.data);
  for (std::size_t j = 0; j < 4; ++j) {
    const std::uint64_t expected = reference.next_u64();
    EXPECT_EQ(model.forests()[j].seed, expected) << "first fit, column " << j;
    EXPECT_EQ(twin.forests()[j].seed, expected) << "twin, column " << j;
  }

  // A refused fit changes nothing, the generator included.
  Matrix no_column_one = t.data;
  for (std::size_t i = 0; i < no_column_one.rows; ++i) no_column_one(i, 1) = kNan;
  try {
    model.fit(no_column_one);
    ADD_FAILURE() << "a column without a present value must be refused";
  } catch (const imputer::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("column 1 "), std::string::npos) << e.what();
  }
  EXPECT_EQ(model.forests()[0].seed, twin.forests()[0].seed);

  // A second fit continues the stream; a three-column table draws three seeds.
  Matrix three_columns(3, 3, {1.0, 2.0, 3.0, kNan, 5.0, 6.0, 7.0, kNan, 9.0});
  model.fit(three_columns);
  ASSERT_EQ(model.forests().size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(model.forests()[j].seed, reference.next_u64()) << "second fit " << j;
  EXPECT_EQ(model.forests()[1].n_trees, 2u);
  EXPECT_EQ(model.forests()[1].max_depth, 3u);
  EXPECT_EQ(model.forests()[1].min_samples_leaf, 1u);
}

TEST(MissForestModel, RefusesTablesItCannotServe) {
  MissForest model(3, 3, 1, 0);
  try {
    model.fit(Matrix(0, 2));
    ADD_FAILURE() << "a table without rows has no present value";
  } catch (const imputer::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("column 0 "), std::string::npos) << e.what();
  }
  EXPECT_TRUE(model.forests().empty());
  model.fit(Matrix(2, 2, {1.0, kNan, 2.0, 3.0}));
  for (std::size_t cols : {1, 3}) {
    try {
      model.impute(Matrix(1, cols, std::vector<double>(cols, 1.0)));
      ADD_FAILURE() << cols << " columns must be refused";
    } catch (const imputer::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "table has " + std::to_string(cols) + " columns, the imputer was fitted on 2");
    }
  }
}

TEST(MissForestModel, EdgeSettingsAndShapes) {
  const Matrix data(4, 2, {1.0, 2.0, kNan, 4.0, 3.0, kNan, 5.0, 8.0});
  {
    MissForest no_trees(0, 15, 5, 0);
    no_trees.fit(data);
    const Matrix out = no_trees.impute(data);
    EXPECT_TRUE(std::isnan(out(1, 0)) && std::isnan(out(2, 1))) << "zero trees predict NaN";
    EXPECT_EQ(out(0, 0), 1.0);
  }
  {
    // One column: no predictors, so every tree is one leaf holding its bootstrap mean.
    MissForest one_column(4, 15, 0, 3);
    const Matrix column(4, 1, {1.0, kNan, 3.0, 5.0});
    one_column.fit(column);
    const double filled = one_column.impute(column)(1, 0);
    EXPECT_GE(filled, 1.0);
    EXPECT_LE(filled, 5.0);
  }
  {
    MissForest zero_depth(5, 0, 0, 9);
    zero_depth.fit(data);
    const Matrix complete(2, 2, {7.0, -0.0, kInf, 1.0});
    const Matrix out = zero_depth.impute(complete);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(out.values[k], complete.values[k])) << "entry " << k;
    EXPECT_EQ(zero_depth.impute(Matrix(0, 2)).rows, 0u);
  }
  {
    MissForest no_columns(3, 3, 3, 1);
    no_columns.fit(Matrix(5, 0));
    EXPECT_EQ(no_columns.impute(Matrix(2, 0)).rows, 2u);
  }
}

TEST(MissForestModel, ResultsDoNotDependOnThreadCount) {
  const Incomplete t = correlated_table(3000, 4);
  const auto run = [&] {
    MissForest model(8, 12, 2, 123);
    model.fit(t.data);
    return model.impute(t.data);
  };
  Matrix serial;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    serial = run();
  }
  const Matrix pooled = run();
  Matrix wide;
  {
    // More workers than this machine has cores, so the work is cut up differently again.
    tbb::global_control eight_threads(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena(8).execute([&] { wide = run(); });
  }
  std::size_t filled = 0;
  for (std::size_t k = 0; k < serial.size(); ++k) {
    ASSERT_TRUE(same_bits(serial.values[k], pooled.values[k])) << "entry " << k;
    ASSERT_TRUE(same_bits(serial.values[k], wide.values[k])) << "entry " << k;
    filled += std::isnan(t.data.values[k]) && !std::isnan(serial.values[k]);
  }
  EXPECT_GT(filled, 1000u);
}

// Digests (serial::checksum) of the imputed table's bytes and of the saved body, recorded before categorical
// columns joined the model: the numeric path (grower, descent, fills, saved layout) must keep them bit for bit.
TEST(MissForestModel, NumericResultsKeepTheirBits) {
  struct Case {
    std::size_t rows, cols;
    double missing_share;
    std::uint32_t seed;
    std::size_t n_trees, max_depth, min_samples_leaf;
    std::uint64_t imputed, state;
  };
  const std::vector<Case> cases = {
      {300, 5, 0.2, 1, 15, 15, 5, 0xb989cf8cb66414ebULL, 0x4ea567911ed3cd3fULL},
      {2000, 8, 0.3, 2, 6, 30, 1, 0xf1e1d672e0be9211ULL, 0xee1033aa46b80ae7ULL},
      {50, 3, 0.1, 3, 4, 2, 2, 0x7ee6b28901947c0dULL, 0xb8977b70d24fc399ULL},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rows) + " x " + std::to_string(c.cols);
    const Matrix data = test_support::correlated_table(c.rows, c.cols, c.missing_share, c.seed);
    MissForest model(c.n_trees, c.max_depth, c.min_samples_leaf, c.seed);
    model.fit(data);
    const Matrix out = model.impute(data);
    std::vector<std::uint8_t> bytes(out.size() * sizeof(double));
    for (std::size_t k = 0; k < out.size(); ++k)
      for (std::size_t b = 0; b < 8; ++b)
        bytes[8 * k + b] = static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(out.values[k]) >> (8 * b));
    imputer::serial::Writer state;
    imputer::state::write(state, model);
    EXPECT_EQ(imputer::serial::checksum(bytes), c.imputed) << name;
    EXPECT_EQ(imputer::serial::checksum(state.bytes()), c.state) << name;
  }
}

}  // namespace
