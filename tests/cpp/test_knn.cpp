// Distances, ranking and the imputation pass of the nearest-neighbour imputer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "imputer/knn/distance.hpp"
#include "imputer/knn/model.hpp"
#include "imputer/knn/neighbours.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;
using test_support::kInf;
using test_support::kMaxFinite;
using test_support::same_bits;

using imputer::Matrix;
using imputer::MatrixView;
using imputer::knn::Metric;
using imputer::knn::Weights;

// Bit-for-bit equality, except that any two NaNs are equal.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Index of the first entry where two matrices differ, or -1.
long first_difference(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a.values[i], b.values[i])) return static_cast<long>(i);
  return -1;
}

double distance(Metric metric, std::span<const double> a, std::span<const double> b) {
  return metric == Metric::NanEuclid ? imputer::knn::nan_euclid(a, b) : imputer::knn::expected_distance(a, b);
}

// A table with ties and edge values: entries drawn from a few small numbers (so that rows often
// share distances), `missing` of them NaN, `infinite` of them +-inf.
Matrix random_table(std::mt19937_64& rng, std::size_t rows, std::size_t cols, double missing, double infinite = 0.0) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> small(-3, 3);
  Matrix m(rows, cols);
  for (double& v : m.values) {
    const double u = unit(rng);
    if (u < missing)
      v = kNan;
    else if (u < missing + infinite)
      v = unit(rng) < 0.5 ? kInf : -kInf;
    else
      v = unit(rng) < 0.5 ? small(rng) : small(rng) + unit(rng);
  }
  return m;
}

// The pass written the plain way: every candidate's distance by the pairwise function, a full
// sort by (IEEE total order, index), and a walk that keeps every taken donor. `self_excluded`
// applies the candidate rule of the fitted-table case: candidates are the first n donors only,
// and the target row's own index gets the largest finite distance.
Matrix reference_impute(const Matrix& donors, const Matrix& table, Metric metric, Weights weights, std::uint64_t k,
                        bool self_excluded = false) {
  Matrix out = table;
  const std::size_t m = self_excluded ? table.rows : donors.rows;
  const std::uint64_t need = std::max<std::uint64_t>(k, 1);
  for (std::size_t r = 0; r < table.rows; ++r) {
    std::vector<double> d(m);
    for (std::size_t i = 0; i < m; ++i)
      d[i] = self_excluded && i == r ? kMaxFinite : distance(metric, table.row(r), donors.row(i));
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const auto kx = imputer::knn::total_order_key(d[x]), ky = imputer::knn::total_order_key(d[y]);
      return kx != ky ? kx < ky : x < y;
    });
    for (std::size_t c = 0; c < table.cols; ++c) {
      if (!std::isnan(table(r, c))) continue;
      std::vector<double> values, w;
      for (std::size_t e : order) {
        if (values.size() >= need) break;
        if (std::isnan(donors(e, c))) continue;
        values.push_back(donors(e, c));
        w.push_back(1.0 / d[e]);
      }
      double result = kNan;
      if (!values.empty()) {
        double sum = 0.0, exact = 0.0, weight_sum = 0.0, weighted = 0.0;
        std::size_t exact_count = 0;
        for (std::size_t t = 0; t < values.size(); ++t) {
          sum += values[t];
          weight_sum += w[t];
          weighted += w[t] * values[t];
          if (std::isinf(w[t])) {
            exact += values[t];
            ++exact_count;
          }
        }
        const double mean = sum / static_cast<double>(values.size());
        if (weights == Weights::Uniform)
          result = mean;
        else if (exact_count > 0)
          result = exact / static_cast<double>(exact_count);
        else if (weight_sum == 0.0)
          result = mean;
        else
          result = weighted / weight_sum;
      }
      out(r, c) = result;
    }
  }
  return out;
}

TEST(KnnDistance, WorkedExamplesAndEdges) {
  struct Case {
    std::string name;
    std::vector<double> a, b;
    double nan_euclid, expected_distance;
  };
  const std::vector<Case> cases = {
      // nan_euclid: S = 1 over m = 1 of p = 3 coordinates; expected: 1 + 5 + 3 (penalties 5 and 3).
      {"one-shared", {1, kNan, 3}, {2, 5, kNan}, 3.0, 9.0},
      {"shared-second", {kNan, 0.2}, {kNan, 0.5}, (0.2 - 0.5) * (0.2 - 0.5) * 2.0, 0.333 + std::sqrt((0.2 - 0.5) * (0.2 - 0.5))},
      {"equal-where-shared", {1, kNan, 3, kNan}, {1, 2, 3, kNan}, 0.0, 2.0 + 0.333},
      {"target-all-missing", {kNan, kNan}, {1, 2}, kInf, 1.0 + 2.0},
      {"nothing-shared", {-2, kNan}, {kNan, 0.5}, kInf, 3.0 + 0.5},
      {"both-missing-is-0.333", {kNan}, {kNan}, kInf, 0.333},
      {"no-columns", {}, {}, kInf, 0.0},
      {"infinity-against-finite", {kInf, 1}, {2, 1}, kInf, kInf},
      {"infinity-against-same", {kInf, 1}, {kInf, 1}, kNan, kNan},
      {"minus-infinity-against-same", {-kInf}, {-kInf}, kNan, kNan},
      {"infinity-against-opposite", {kInf}, {-kInf}, kInf, kInf},
      {"lone-minus-infinity", {-kInf, 1}, {kNan, 1}, 0.0, kInf},
      {"lone-infinity", {1, kNan}, {1, kInf}, 0.0, kInf},
  };
  for (const auto& c : cases) {
    for (const bool swapped : {false, true}) {
      const auto& a = swapped ? c.b : c.a;
      const auto& b = swapped ? c.a : c.b;
      const std::string name = c.name + (swapped ? " (swapped)" : "");
      const double ne = imputer::knn::nan_euclid(a, b);
      const double ed = imputer::knn::expected_distance(a, b);
      EXPECT_TRUE(same(ne, c.nan_euclid)) << name << ": nan_euclid " << ne;
      EXPECT_TRUE(same(ed, c.expected_distance)) << name << ": expected_distance " << ed;
    }
  }
  // The penalty is the double nearest 0.333, not a third.
  EXPECT_NE(imputer::knn::expected_distance(std::vector{kNan}, std::vector{kNan}), 1.0 / 3.0);
}

TEST(KnnDistance, SymmetricOnRandomRows) {
  std::mt19937_64 rng(7);
  const Matrix rows = random_table(rng, 200, 9, 0.3, 0.05);
  for (std::size_t i = 0; i + 1 < rows.rows; ++i) {
    for (const Metric metric : {Metric::NanEuclid, Metric::ExpectedDistance}) {
      const double ab = distance(metric, rows.row(i), rows.row(i + 1));
      const double ba = distance(metric, rows.row(i + 1), rows.row(i));
      EXPECT_TRUE(same(ab, ba)) << "rows " << i << ", " << i + 1 << ", metric " << static_cast<int>(metric);
    }
  }
}

// The block form used by the pass gives exactly the pairwise values, on every slice of donors
// (whole vector steps and the tail), for targets with and without infinite coordinates.
TEST(KnnDistance, DonorBlocksMatchPairwise) {
  std::mt19937_64 rng(11);
  const Matrix donors = random_table(rng, 203, 7, 0.25, 0.03);
  Matrix targets = random_table(rng, 40, 7, 0.3);
  for (std::size_t c = 0; c < 7; ++c) targets(0, c) = kNan;  // every coordinate missing
  targets(1, 2) = kInf;
  targets(2, 5) = -kInf;
  const std::vector<std::pair<std::size_t, std::size_t>> slices = {{0, 203}, {0, 8}, {5, 37}, {200, 203}, {64, 192}};
  for (const Metric metric : {Metric::NanEuclid, Metric::ExpectedDistance}) {
    const imputer::knn::DonorDistances blocks(donors, metric);
    imputer::knn::TargetRow target(targets.cols);
    for (std::size_t t = 0; t < targets.rows; ++t) {
      target.assign(targets.row(t));
      for (const auto& [first, last] : slices) {
        std::vector<double> out(last - first);
        blocks.compute(target, first, last, out.data());
        for (std::size_t j = first; j < last; ++j) {
          const double expected = distance(metric, targets.row(t), donors.row(j));
          EXPECT_TRUE(same(out[j - first], expected))
              << "metric " << static_cast<int>(metric) << " target " << t << " donor " << j << ": "
              << out[j - first] << " vs " << expected;
        }
      }
    }
  }
}

// The grouped kernel, at every vector width this processor runs, against plain sums: each sum
// S is the in-order sum of squared differences over shared coordinates, its distance is
// nan_euclid's, and a donor left out of the near bits is farther than the bound. Targets are
// groups of one to four rows with ties, rows missing everything or all but one coordinate, and
// widths of one to two mask words.
TEST(KnnDistance, GroupedKernelMatchesPlainSums) {
  constexpr std::size_t kGroup = imputer::knn::TargetGroup::kGroup;
  constexpr std::size_t kBlock = imputer::knn::DonorDistances::kBlock;
  constexpr std::size_t kWords = imputer::knn::DonorDistances::kNearWords;
  std::mt19937_64 rng(17);
  for (const std::size_t p : {1, 5, 70}) {
    const Matrix donors = random_table(rng, 300, p, 0.3, 0.02);
    Matrix targets = random_table(rng, 11, p, 0.3);
    for (std::size_t c = 0; c < p; ++c) targets(0, c) = kNan;
    for (std::size_t c = 1; c < p; ++c) targets(1, c) = kNan;
    targets.row(2)[0] = donors(5, 0);  // ties with a donor where both have the coordinate
    const std::vector<double> bounds = {0.0, 1.0, 4.5, 30.0, kInf};
    for (const auto width : imputer::supported_widths()) {
      const imputer::knn::DonorDistances distances(donors, Metric::NanEuclid, width);
      imputer::knn::TargetGroup group(p);
      for (std::size_t begin = 0, size = 1; begin < targets.rows; begin += size, size = size % kGroup + 1) {
        const std::size_t n = std::min(size, targets.rows - begin);
        std::vector<std::span<const double>> rows;
        for (std::size_t t = 0; t < n; ++t) rows.push_back(targets.row(begin + t));
        group.assign(rows);
        double bound[kGroup];
        for (std::size_t t = 0; t < kGroup; ++t) bound[t] = bounds[(begin + t) % bounds.size()];
        std::vector<double> sums(kGroup * kBlock);
        std::uint64_t near[kGroup * kWords];
        for (std::size_t first = 0; first < donors.rows; first += kBlock) {
          distances.group_sums(group, first, bound, sums.data(), near);
          for (std::size_t t = 0; t < n; ++t) {
            for (std::size_t j = first; j < std::min(donors.rows, first + kBlock); ++j) {
              const std::string name = "p " + std::to_string(p) + " width " + std::to_string(static_cast<int>(width)) +
                                       " target " + std::to_string(begin + t) + " donor " + std::to_string(j);
              double plain = 0.0;
              for (std::size_t c = 0; c < p; ++c) {
                const double a = targets(begin + t, c), b = donors(j, c);
                if (!std::isnan(a) && !std::isnan(b)) plain += (a - b) * (a - b);
              }
              const double sum = sums[t * kBlock + (j - first)];
              ASSERT_TRUE(same(sum, plain)) << name << ": " << sum << " vs " << plain;
              const double d = imputer::knn::nan_euclid(targets.row(begin + t), donors.row(j));
              EXPECT_TRUE(same(distances.distance_from_sum(group, t, j, sum), d)) << name;
              const std::size_t i = j - first;
              const bool is_near = (near[t * kWords + i / 64] >> (i % 64)) & 1;
              EXPECT_EQ(is_near, sum * group.least_scale(t) <= bound[t]) << name;
              if (!is_near) {
                EXPECT_GT(d, bound[t]) << name << ": pruned but within the bound";
              }
            }
          }
        }
      }
    }
  }
}

TEST(KnnRanking, TotalOrderOfDistances) {
  const double minus_nan = -kNan;
  const std::vector<double> ascending = {minus_nan, -kInf, -1.0, -0.0, 0.0, 1e-310, 1.0, kMaxFinite, kInf, kNan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(imputer::knn::total_order_key(ascending[i]), imputer::knn::total_order_key(ascending[i + 1]))
        << ascending[i] << " before " << ascending[i + 1] << " (position " << i << ")";
  // The key gives its double back, bit for bit (a candidate's distance is read from its key).
  for (const double d : ascending)
    EXPECT_TRUE(same_bits(imputer::from_total_order_key(imputer::knn::total_order_key(d)), d)) << d;
}

// Selecting block by block gives the full sort by (distance, index), whatever the first block.
TEST(KnnRanking, BlocksMatchFullSort) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> pick(0, 7);
  const std::vector<double> values = {-kNan, kNan, kInf, 0.0, -0.0, 1.5, 1.5, 2.0};
  for (const std::size_t m : {0, 1, 2, 5, 97, 1000}) {
    std::vector<double> distances(m);
    for (double& d : distances) d = values[pick(rng)];
    std::vector<imputer::knn::Candidate> expected;
    for (std::size_t i = 0; i < m; ++i) expected.push_back({imputer::knn::total_order_key(distances[i]), i});
    std::sort(expected.begin(), expected.end());
    for (const std::size_t first_block : {1, 3, 26, 5000}) {
      imputer::knn::Ranking ranking(m);
      ranking.rank(distances, first_block);
      std::size_t blocks = 1;
      while (!ranking.complete()) {
        ranking.extend();
        ++blocks;
      }
      const auto ranked = ranking.selected();
      ASSERT_EQ(ranked.size(), m) << "m " << m << " first block " << first_block;
      for (std::size_t i = 0; i < m; ++i)
        EXPECT_EQ(ranked[i].index, expected[i].index) << "m " << m << " first block " << first_block << " rank " << i;
      EXPECT_LE(blocks, 2 + std::bit_width(m)) << "m " << m << " first block " << first_block;
    }
  }
}

// Hand-worked cases of the weighted mean and of the walk.
TEST(KnnImpute, AverageRules) {
  struct Case {
    std::string name;
    Matrix donors, table;
    Weights weights;
    std::uint64_t k;
    std::vector<double> expected;  // the whole filled table
  };
  const std::vector<Case> cases = {
      // Only two donors hold column 1: their plain mean, not (4 + 6) / 3.
      {"uniform-fewer-than-k", Matrix(3, 2, {0, 4, 1, 6, 2, kNan}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 3, {0, 5}},
      {"uniform-k-nearest", Matrix(4, 2, {0, 4, 1, 6, 2, 8, 9, 100}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 3,
       {0, 6}},
      {"no-donor-has-the-column", Matrix(2, 2, {0, kNan, 1, kNan}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 5,
       {0, kNan}},
      {"no-donor-has-the-column-distance", Matrix(2, 2, {0, kNan, 1, kNan}), Matrix(1, 2, {0, kNan}),
       Weights::Distance, 5, {0, kNan}},
      {"no-donors-at-all", Matrix(0, 2), Matrix(1, 2, {0, kNan}), Weights::Uniform, 5, {0, kNan}},
      // Squared distances 2 and 8 (1 shared coordinate of 2): weights 1/2 and 1/8.
      {"distance-weighted-mean", Matrix(3, 2, {1, 10, 2, 20, 3, kNan}), Matrix(1, 2, {0, kNan}), Weights::Distance, 2,
       {0, (0.5 * 10 + 0.125 * 20) / (0.5 + 0.125)}},
      // A donor at distance 0 outweighs every other: its value, not +inf, and 0 stays 0.
      {"distance-exact-donor", Matrix(2, 2, {0, -7, 1, 5}), Matrix(1, 2, {0, kNan}), Weights::Distance, 2, {0, -7}},
      {"distance-exact-donor-zero", Matrix(2, 2, {0, 0, 1, 5}), Matrix(1, 2, {0, kNan}), Weights::Distance, 2, {0, 0}},
      {"distance-two-exact-donors", Matrix(3, 2, {0, 1, 0, 2, 1, 50}), Matrix(1, 2, {0, kNan}), Weights::Distance, 3,
       {0, 1.5}},
      // A row missing everywhere is infinitely far from every donor: all weights 0, plain mean.
      {"distance-all-infinitely-far", Matrix(3, 2, {1, 2, 3, 4, 5, 6}), Matrix(1, 2, {kNan, kNan}), Weights::Distance,
       2, {2, 3}},
      {"k-zero-takes-one", Matrix(3, 2, {0, kNan, 1, 6, 2, 8}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 0, {0, 6}},
      {"k-beyond-donors", Matrix(3, 2, {0, 1, 1, 2, 2, 6}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 1000, {0, 3}},
      // Equal distances are ranked by donor index.
      {"tie-lower-index-first", Matrix(3, 2, {1, 10, -1, 20, 5, 30}), Matrix(1, 2, {0, kNan}), Weights::Uniform, 1,
       {0, 10}},
      // More rows than donors: every row is answered from all donors.
      {"more-rows-than-donors", Matrix(2, 2, {0, 1, 10, 2}), Matrix(4, 2, {0, kNan, 10, kNan, 9, kNan, kNan, 7}),
       Weights::Uniform, 1, {0, 1, 10, 2, 9, 2, 10, 7}},
      {"nothing-missing", Matrix(1, 2, {0, 1}), Matrix(2, 2, {kInf, -0.0, 3, 4}), Weights::Uniform, 1,
       {kInf, -0.0, 3, 4}},
  };
  for (const auto& c : cases) {
    const Matrix out = imputer::knn::impute(c.donors, c.table, Metric::NanEuclid, c.weights, c.k);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(same(out.values[i], c.expected[i])) << c.name << " entry " << i << ": " << out.values[i];
  }
}

// Every fitted row is a candidate, ranked by its own distance: a test row does not get its
// neighbours from the fitted row of the same index.
TEST(KnnImpute, TestRowsUseEveryFittedRow) {
  const Matrix train(3, 2, {5, 50, 0, 10, 9, 90});
  const Matrix test(1, 2, {0, kNan});
  const Matrix out = imputer::knn::impute(train, test, Metric::NanEuclid, Weights::Uniform, 1);
  EXPECT_EQ(out(0, 1), 10.0);
}

struct PassCase {
  std::string name;
  Metric metric;
  Weights weights;
  std::uint64_t k;
};

const std::vector<PassCase> kPassCases = {
    {"euclid-uniform-k5", Metric::NanEuclid, Weights::Uniform, 5},
    {"euclid-distance-k3", Metric::NanEuclid, Weights::Distance, 3},
    {"euclid-uniform-k0", Metric::NanEuclid, Weights::Uniform, 0},
    {"euclid-distance-all", Metric::NanEuclid, Weights::Distance, 1000},
    {"expected-uniform-k5", Metric::ExpectedDistance, Weights::Uniform, 5},
    {"expected-distance-k2", Metric::ExpectedDistance, Weights::Distance, 2},
};

// The pass against the plain reference on tables with ties, infinities and a column that is
// mostly missing (its walks run past the first block of ranked donors).
TEST(KnnImpute, MatchesReference) {
  std::mt19937_64 rng(5);
  Matrix train = random_table(rng, 150, 5, 0.15, 0.01);
  Matrix test = random_table(rng, 60, 5, 0.2, 0.01);
  for (std::size_t i = 0; i < train.rows; ++i)
    if (i % 10 != 0) train(i, 4) = kNan;
  for (const auto& c : kPassCases) {
    const Matrix out = imputer::knn::impute(train, test, c.metric, c.weights, c.k);
    const Matrix expected = reference_impute(train, test, c.metric, c.weights, c.k);
    EXPECT_EQ(first_difference(out, expected), -1) << c.name;
  }
}

// On the fitted table itself, ranking every fitted row by its own distance gives the numbers of
// the rule that takes the first n rows and puts the row's own index after every finite distance.
TEST(KnnImpute, FittedTableMatchesOwnIndexRule) {
  std::mt19937_64 rng(9);
  const Matrix table = random_table(rng, 120, 6, 0.2);
  for (const auto& c : kPassCases) {
    const Matrix out = imputer::knn::impute(table, table, c.metric, c.weights, c.k);
    const Matrix expected = reference_impute(table, table, c.metric, c.weights, c.k, true);
    EXPECT_EQ(first_difference(out, expected), -1) << c.name;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (std::isnan(table.values[i])) continue;  // filled cells are checked against the reference
      EXPECT_TRUE(same(out.values[i], table.values[i])) << c.name << " entry " << i;
    }
  }
}

// Same numbers on one worker thread as on the default pool, for many rows and for a row with
// more than 100 missing cells (averaged in parallel).
TEST(KnnImpute, IndependentOfThreadCount) {
  std::mt19937_64 rng(13);
  const Matrix train = random_table(rng, 2000, 8, 0.15, 0.002);
  const Matrix test = random_table(rng, 700, 8, 0.15);
  Matrix wide = random_table(rng, 60, 130, 0.1);
  for (std::size_t c = 0; c < 120; ++c) wide(7, c) = kNan;
  for (const auto& c : kPassCases) {
    Matrix single_narrow, single_wide;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      single_narrow = imputer::knn::impute(train, test, c.metric, c.weights, c.k);
      single_wide = imputer::knn::impute(wide, wide, c.metric, c.weights, c.k);
    }
    const Matrix pooled_narrow = imputer::knn::impute(train, test, c.metric, c.weights, c.k);
    const Matrix pooled_wide = imputer::knn::impute(wide, wide, c.metric, c.weights, c.k);
    EXPECT_EQ(first_difference(single_narrow, pooled_narrow), -1) << c.name;
    EXPECT_EQ(first_difference(single_wide, pooled_wide), -1) << c.name << " (wide)";
    EXPECT_EQ(first_difference(pooled_wide, reference_impute(wide, wide, c.metric, c.weights, c.k)), -1)
        << c.name << " (wide, reference)";
  }
}

// Rows filled in groups against the plain reference, on tables made to stress the bounds and
// the pools: few values (many ties), rows missing every coordinate or all but one, a column
// that only every twentieth donor has (its walks go past the first block), two mask words, and
// more rows than a group so that several groups and a partial one run.
TEST(KnnImpute, GroupedRowsMatchReference) {
  struct Table {
    std::string name;
    std::size_t rows, cols;
    double missing;
  };
  const std::vector<Table> tables = {
      {"ties", 203, 6, 0.2}, {"few-shared", 150, 8, 0.75}, {"one-column", 90, 1, 0.3}, {"wide", 70, 70, 0.3}};
  std::mt19937_64 rng(23);
  for (const auto& spec : tables) {
    Matrix table = random_table(rng, spec.rows, spec.cols, spec.missing);
    for (std::size_t c = 0; c < spec.cols; ++c) table(3, c) = kNan;
    for (std::size_t c = 1; c < spec.cols; ++c) table(4, c) = kNan;
    if (spec.cols > 1)
      for (std::size_t i = 0; i < spec.rows; ++i)
        if (i % 20 != 0) table(i, spec.cols - 1) = kNan;
    for (const auto& c : kPassCases) {
      if (c.metric != Metric::NanEuclid) continue;
      const Matrix out = imputer::knn::impute(table, table, c.metric, c.weights, c.k);
      EXPECT_EQ(first_difference(out, reference_impute(table, table, c.metric, c.weights, c.k)), -1)
          << spec.name << " " << c.name;
    }
  }
}

TEST(KnnImputer, RefusesBeforeFitAndOtherWidths) {
  imputer::knn::KnnImputer imputer{.metric = Metric::ExpectedDistance, .weights = Weights::Distance, .k = 0};
  EXPECT_THROW(imputer.transform(Matrix(1, 1, {kNan})), imputer::TypeError);
  imputer.fit(Matrix(2, 4, {1, 2, 3, 4, 5, 6, 7, 8}));
  try {
    imputer.transform(Matrix(1, 3, {1, kNan, 3}));
    ADD_FAILURE() << "a table of another width was accepted";
  } catch (const imputer::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "table has 3 columns, the imputer was fitted on 4");
  }
  imputer.fit(Matrix(1, 2, {1, 2}));
  const Matrix out = imputer.transform(Matrix(1, 2, {kNan, 5}));
  EXPECT_EQ(out(0, 0), 1.0);
}

}  // namespace
