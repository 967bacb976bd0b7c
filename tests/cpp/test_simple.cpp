// Column means and the mean fill of the numerical core.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imputer/constant.hpp"
#include "imputer/simple.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;
using test_support::kInf;
using test_support::same_bits;

// NaN counts as equal to NaN, and otherwise plain == applies, so -0.0 and 0.0 match here; the
// tests check signs apart with std::signbit.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(SimpleImputer, ColumnMeans) {
  struct Case {
    std::string name;
    std::size_t rows, cols;
    std::vector<double> values;
    std::vector<double> means;
  };
  // Values are row-major: in "all-missing" column 0 is {NaN, NaN}, giving NaN, and column 1 is {1,
  // 2}, giving 1.5. Zero rows give NaN for every column, and +inf with -inf sums to NaN.
  const std::vector<Case> cases = {
      {"one-missing", 3, 1, {1.0, kNan, 3.0}, {2.0}},
      {"all-missing", 2, 2, {kNan, 1.0, kNan, 2.0}, {kNan, 1.5}},
      {"zero-rows", 0, 3, {}, {kNan, kNan, kNan}},
      {"plus-infinity", 3, 1, {kInf, 1.0, kNan}, {kInf}},
      {"both-infinities", 3, 1, {kInf, -kInf, kNan}, {kNan}},
      // Summed from the first row down: (1 + 1e16) loses the 1, so the sum is 0, not 1.
      {"ascending-row-order", 3, 1, {1.0, 1e16, -1e16}, {0.0}},
  };
  for (const auto& c : cases) {
    imputer::simple::SimpleImputer imputer;
    const imputer::Matrix m(c.rows, c.cols, c.values);
    imputer.fit(m);
    // These are ASSERTs, so a missing or short fills vector stops the case before the indexing
    // below.
    ASSERT_TRUE(imputer.fills.has_value()) << c.name;
    ASSERT_EQ(imputer.fills->size(), c.means.size()) << c.name;
    for (std::size_t j = 0; j < c.means.size(); ++j)
      EXPECT_TRUE(same((*imputer.fills)[j], c.means[j])) << c.name << " column " << j << ": " << (*imputer.fills)[j];
  }
}

TEST(SimpleImputer, ImputeAndItsStops) {
  imputer::simple::SimpleImputer imputer;
  const imputer::Matrix unfitted_input(1, 2, {1.0, kNan});
  // Imputing before any fit throws InternalError, not ValueError.
  EXPECT_THROW(imputer.impute(unfitted_input), imputer::InternalError);

  // The fit columns are {1, 3} with mean 2 and {NaN, 4} with mean 4, so the two NaNs become 2 and
  // 4, while -0.0 and +inf are present values and stay.
  imputer.fit(imputer::Matrix(2, 2, {1.0, kNan, 3.0, 4.0}));
  const imputer::Matrix out = imputer.impute(imputer::Matrix(2, 2, {kNan, kNan, -0.0, kInf}));
  const std::vector<double> expected = {2.0, 4.0, -0.0, kInf};
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(same(out.values[k], expected[k])) << "entry " << k;
  // same() cannot tell -0.0 from 0.0, so the sign of the kept entry is checked on its own.
  EXPECT_TRUE(std::signbit(out.values[2]));

  const imputer::Matrix wider(1, 3, {1.0, 2.0, kNan});
  // A third column that holds a missing entry is refused by check_columns with ValueError, while
  // impute itself throws InternalError on the same input.
  EXPECT_THROW(imputer.check_columns(wider), imputer::ValueError);
  EXPECT_THROW(imputer.impute(wider), imputer::InternalError);
  // The same width passes when the only gap lies in column 0, so the check depends on where the
  // gaps fall, not on the width alone.
  EXPECT_NO_THROW(imputer.check_columns(imputer::Matrix(1, 3, {kNan, 2.0, 5.0})));
}

// Large tables are summed by groups of columns on the workers and written with streaming stores: every entry must
// still be what the plain loops give, at any column count and with the output starting off a 16-byte boundary.
TEST(SimpleImputer, LargeTablesMatchThePlainLoops) {
  struct Case {
    std::size_t rows, cols, offset;  // offset: doubles between an aligned buffer and the output
  };
  // Column counts of 8, 21 and 1 give full and partial column groups, and offset 1 shifts the
  // output by one double.
  for (const Case c : {Case{140'000, 8, 0}, Case{140'000, 8, 1}, Case{50'001, 21, 1}, Case{1'100'000, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + " offset " + std::to_string(c.offset));
    std::mt19937_64 engine(c.rows + c.cols);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    imputer::Matrix table(c.rows, c.cols);
    // The first draw decides missingness (below -0.8, about one entry in ten), and a second draw
    // gives the value.
    for (double& v : table.values) v = uniform(engine) < -0.8 ? kNan : uniform(engine);
    // This plants a present negative zero, which same_bits tells apart from +0.0.
    table(3, 0) = -0.0;

    imputer::simple::SimpleImputer imputer;
    imputer.fit(table);
    std::vector<double> sum(c.cols, 0.0), present(c.cols, 0.0);
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < c.cols; ++j)
        if (!std::isnan(table(i, j))) sum[j] = table(i, j) + sum[j], present[j] += 1.0;
    for (std::size_t j = 0; j < c.cols; ++j) ASSERT_TRUE(same_bits((*imputer.fills)[j], sum[j] / present[j])) << j;

    // The two spare doubles keep the shifted output inside the buffer.
    std::vector<double> buffer(c.rows * c.cols + 2);
    double* out = buffer.data() + c.offset;
    imputer.impute_into(table, out);
    for (std::size_t k = 0; k < c.rows * c.cols; ++k) {
      const double v = table.values[k];
      // Entry k belongs to column k % cols, because values are row-major.
      ASSERT_TRUE(same_bits(out[k], std::isnan(v) ? (*imputer.fills)[k % c.cols] : v)) << "entry " << k;
    }
  }
}

TEST(SimpleImputer, StrategiesAndCategoricalColumns) {
  using imputer::simple::Strategy;
  struct Case {
    std::string name;
    Strategy strategy;
    std::vector<double> column;
    imputer::ColumnKind kind;
    double fill;
  };
  // A default ColumnKind is numeric; {true, 3} marks a categorical column of three levels.
  const imputer::ColumnKind numeric{};
  // Trace "median-even": {4, 1, 2, 9} sorts to {1, 2, 4, 9}, and the middle pair 2 and 4 averages
  // to 3. Infinities average to NaN.
  const std::vector<Case> cases = {
      {"median-odd", Strategy::Median, {5.0, kNan, 1.0, 3.0}, numeric, 3.0},
      {"median-even-averages-the-middle-pair", Strategy::Median, {4.0, 1.0, kNan, 2.0, 9.0}, numeric, 3.0},
      {"median-of-nothing", Strategy::Median, {kNan, kNan}, numeric, kNan},
      {"median-infinities", Strategy::Median, {kInf, -kInf}, numeric, kNan},
      {"most-frequent", Strategy::MostFrequent, {2.0, 7.0, kNan, 7.0}, numeric, 7.0},
      {"most-frequent-tie-to-smallest", Strategy::MostFrequent, {9.0, 2.0, 9.0, 2.0, kNan}, numeric, 2.0},
      {"most-frequent-of-nothing", Strategy::MostFrequent, {kNan}, numeric, kNan},
      // A categorical column takes its most frequent code whatever the strategy, ties to the lowest code.
      {"codes-under-mean", Strategy::Mean, {2.0, 0.0, 2.0, kNan}, {true, 3}, 2.0},
      {"codes-tie-to-first-level", Strategy::Median, {2.0, 1.0, kNan, 1.0, 2.0}, {true, 3}, 1.0},
      {"codes-of-nothing", Strategy::MostFrequent, {kNan, kNan}, {true, 2}, kNan},
  };
  for (const auto& c : cases) {
    // The column beside a numeric one whose mean shows that the other columns keep their own strategy.
    std::vector<double> values;
    // This interleaves the case column with a column of 1.0, so the matrix is row-major with two
    // columns.
    for (const double v : c.column) values.insert(values.end(), {v, 1.0});
    imputer::simple::SimpleImputer imputer{.strategy = c.strategy, .fills = std::nullopt};
    imputer.fit(imputer::Matrix(c.column.size(), 2, values), {c.kind, numeric});
    ASSERT_TRUE(imputer.fills.has_value()) << c.name;
    EXPECT_TRUE(same((*imputer.fills)[0], c.fill)) << c.name << ": " << (*imputer.fills)[0];
    EXPECT_EQ((*imputer.fills)[1], 1.0) << c.name;
  }
  imputer::simple::SimpleImputer imputer;
  // 5.0 is not a code of a three-level column, so fit throws InternalError.
  EXPECT_THROW(imputer.fit(imputer::Matrix(1, 1, {5.0}), {{true, 3}}), imputer::InternalError);  // not a code
}

TEST(ConstantImputer, FillsOnlyMissingEntries) {
  struct Case {
    std::string name;
    double value;
  };
  // The cases include a NaN fill and a -0.0 fill, which same() alone could not tell from 0.0.
  const std::vector<Case> cases = {{"zero", 0.0}, {"negative", -1.0}, {"nan", kNan}, {"negative-zero", -0.0}};
  const imputer::Matrix input(2, 2, {kNan, 1.5, -0.0, kNan});
  for (const auto& c : cases) {
    const imputer::Matrix out = imputer::constant::ConstantImputer{c.value}.impute(input);
    EXPECT_TRUE(same(out.values[0], c.value)) << c.name;
    EXPECT_EQ(std::signbit(out.values[0]), std::signbit(c.value)) << c.name;
    EXPECT_EQ(out.values[1], 1.5) << c.name;
    // The present -0.0 in the input keeps its sign whatever the fill.
    EXPECT_TRUE(std::signbit(out.values[2])) << c.name;
    EXPECT_TRUE(same(out.values[3], c.value)) << c.name;
  }
}

}  // namespace
