// The chained-equation imputer: linear solvers, predictive mean matching, its generator and the model loop.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imputer/mice/backend/pmm.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/mice/model.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;
using test_support::kInf;
using test_support::kMaxFinite;
using test_support::correlated_table;
using test_support::same_bits;

using imputer::Matrix;
using imputer::mice::backend::LinearRegression;
using imputer::mice::backend::PMM;
using imputer::mice::backend::Ridge;
using imputer::mice::backend::Solver;
using imputer::mice::backend::SolverKind;
using imputer::mice::backend::Xoshiro256pp;
using imputer::mice::model::Mice;

std::unique_ptr<Solver> make(SolverKind backend, double alpha = 1.0, SolverKind pmm = SolverKind::Linear) {
  return imputer::mice::model::make_solver(backend, alpha, pmm);
}
// The same by the name the tests print: "linear", "ridge" or "pmm".
std::unique_ptr<Solver> make(const std::string& backend, double alpha = 1.0) {
  const SolverKind kind = backend == "pmm" ? SolverKind::Pmm : backend == "ridge" ? SolverKind::Ridge : SolverKind::Linear;
  return make(kind, alpha);
}

// A PMM around least squares, as built by default.
std::unique_ptr<PMM> make_pmm() { return std::make_unique<PMM>(PMM::kDonors, std::make_unique<LinearRegression>()); }

// ---------------------------------------------------------------------------------------------- linear solvers

TEST(MiceSolvers, AddBiasColumn) {
  const Matrix x(3, 2, {1, 2, 3, 4, 5, 6});
  const Matrix a = imputer::mice::backend::add_bias_column(x);
  ASSERT_EQ(a.rows, 3u);
  ASSERT_EQ(a.cols, 3u);
  EXPECT_EQ(a.values, (std::vector<double>{1, 1, 2, 1, 3, 4, 1, 5, 6}));
  EXPECT_EQ(imputer::mice::backend::add_bias_column(Matrix(2, 0)).values, (std::vector<double>{1, 1}));
}

TEST(MiceSolvers, LeastSquaresCases) {
  struct Case {
    std::string name;
    Matrix x;
    std::vector<double> y;
    std::vector<double> coefficients;
  };
  const std::vector<Case> cases = {
      {"exact-line", Matrix(4, 1, {-1, 0, 1, 2.5}), {-1, 2, 5, 9.5}, {2, 3}},
      // No predictors: the intercept alone, the mean of y.
      {"zero-columns", Matrix(3, 0), {1, 2, 6}, {3}},
      // One equation c0 + 2 c1 = 5: the minimum-norm solution is (1, 2).
      {"single-row", Matrix(1, 1, {2}), {5}, {1, 2}},
      // Two equal predictors share the weight equally in the minimum-norm solution.
      {"duplicate-columns", Matrix(3, 2, {0, 0, 1, 1, 2, 2}), {1, 3, 5}, {1, 1, 1}},
      {"zero-rows", Matrix(0, 2), {}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    LinearRegression solver;
    solver.fit(c.x, c.y);
    ASSERT_TRUE(solver.coefficients()) << c.name;
    const auto& coefficients = *solver.coefficients();
    ASSERT_EQ(coefficients.size(), c.coefficients.size()) << c.name;
    for (std::size_t i = 0; i < coefficients.size(); ++i)
      EXPECT_NEAR(coefficients[i], c.coefficients[i], 1e-12) << c.name << " coefficient " << i;
  }
  LinearRegression no_bias(false);
  no_bias.fit(Matrix(3, 1, {1, 2, 3}), std::vector<double>{2, 4, 6});
  ASSERT_EQ(no_bias.coefficients()->size(), 1u);
  EXPECT_NEAR((*no_bias.coefficients())[0], 2.0, 1e-12);
}

TEST(MiceSolvers, PredictsFromTheCoefficients) {
  LinearRegression solver;
  solver.fit(Matrix(3, 0), std::vector<double>{1, 2, 6});
  const std::vector<double> means = solver.predict(Matrix(2, 0));
  ASSERT_EQ(means.size(), 2u);
  EXPECT_NEAR(means[0], 3.0, 1e-12);
  EXPECT_NEAR(means[1], 3.0, 1e-12);

  solver.fit(Matrix(3, 2, {0, 1, 1, 0, 1, 1}), std::vector<double>{2, 2, 3});  // y = 1 + x0 + x1
  const std::vector<double> out = solver.predict(Matrix(2, 2, {2, 3, -1, 0.5}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], 6.0, 1e-12);
  EXPECT_NEAR(out[1], 0.5, 1e-12);
  EXPECT_TRUE(solver.predict(Matrix(0, 2)).empty());
}

TEST(MiceSolvers, PredictAndFitRefuseMismatchedShapes) {
  LinearRegression solver;
  EXPECT_THROW(solver.predict(Matrix(1, 1, {1})), imputer::InternalError);  // before any fit
  solver.fit(Matrix(3, 2, {0, 1, 1, 0, 1, 1}), std::vector<double>{2, 2, 3});
  EXPECT_THROW(solver.predict(Matrix(1, 3, {1, 2, 3})), imputer::InternalError);
  EXPECT_THROW(solver.fit(Matrix(2, 1, {1, 2}), std::vector<double>{1}), imputer::InternalError);
}

TEST(MiceSolvers, NonFiniteInputsStopAFitBeforeLapack) {
  // The old coefficients stay.
  LinearRegression solver;
  solver.fit(Matrix(3, 2, {0, 1, 1, 0, 1, 1}), std::vector<double>{2, 2, 3});
  const std::vector<double> kept = *solver.coefficients();
  for (const double bad : {kInf, -kInf, kNan}) {
    EXPECT_THROW(solver.fit(Matrix(2, 1, {1, bad}), std::vector<double>{1, 2}), imputer::InternalError) << bad;
    EXPECT_THROW(solver.fit(Matrix(2, 1, {1, 2}), std::vector<double>{bad, 2}), imputer::InternalError) << bad;
    Ridge ridge(1.0);
    EXPECT_THROW(ridge.fit(Matrix(2, 1, {1, bad}), std::vector<double>{1, 2}), imputer::InternalError) << bad;
    // Deep inside a longer table too.
    Matrix tall(40, 3);
    for (std::size_t k = 0; k < tall.values.size(); ++k) tall.values[k] = 0.25 * static_cast<double>(k % 7);
    std::vector<double> targets(40, 1.5);
    tall(23, 1) = bad;
    EXPECT_THROW(solver.fit(tall, targets), imputer::InternalError) << bad;
    tall(23, 1) = 0.0;
    targets[29] = bad;
    EXPECT_THROW(solver.fit(tall, targets), imputer::InternalError) << bad;
  }
  EXPECT_EQ(*solver.coefficients(), kept);
}

TEST(MiceSolvers, RidgeMatchesClosedForm) {
  // Two predictors: w = (XcᵀXc + alpha I)⁻¹ Xcᵀ y solved by hand, b = ȳ − x̄ · w.
  const Matrix x(5, 2, {1, 0.5, 2, -1, 3, 2, 4, 0, 6, 1});
  const std::vector<double> y = {1.5, 0.2, 4.1, 3.3, 6.0};
  for (const double alpha : {0.0, 0.5, 3.0, 100.0}) {
    double mean[2] = {0, 0}, mean_y = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      mean[0] += x(i, 0) / 5;
      mean[1] += x(i, 1) / 5;
      mean_y += y[i] / 5;
    }
    double g00 = alpha, g01 = 0, g11 = alpha, r0 = 0, r1 = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      const double a = x(i, 0) - mean[0], b = x(i, 1) - mean[1];
      g00 += a * a, g01 += a * b, g11 += b * b, r0 += a * y[i], r1 += b * y[i];
    }
    const double det = g00 * g11 - g01 * g01;
    const double w0 = (g11 * r0 - g01 * r1) / det, w1 = (g00 * r1 - g01 * r0) / det;
    const double intercept = mean_y - mean[0] * w0 - mean[1] * w1;

    Ridge ridge(alpha);
    ridge.fit(x, y);
    const auto& c = *ridge.coefficients();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_NEAR(c[0], intercept, 1e-10) << "alpha " << alpha;
    EXPECT_NEAR(c[1], w0, 1e-10) << "alpha " << alpha;
    EXPECT_NEAR(c[2], w1, 1e-10) << "alpha " << alpha;
    // The fit passes through (x̄, ȳ) whatever the penalty.
    EXPECT_NEAR(c[0] + mean[0] * c[1] + mean[1] * c[2], mean_y, 1e-10) << "alpha " << alpha;

    if (alpha == 0.0) {
      LinearRegression least_squares;
      least_squares.fit(x, y);
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(c[i], (*least_squares.coefficients())[i], 1e-10) << "alpha 0 against least squares, " << i;
    }
  }
}

TEST(MiceSolvers, RidgeOnASingleRowKeepsItsTarget) {
  // A single row centres to zero: every weight is 0 and the intercept is that row's target.
  Ridge single(2.0);
  single.fit(Matrix(1, 3, {4, 5, 6}), std::vector<double>{7.5});
  EXPECT_EQ(*single.coefficients(), (std::vector<double>{7.5, 0, 0, 0}));
}

TEST(MiceSolvers, RidgeWithoutPenaltyTurnsAZeroSingularValueIntoNan) {
  // With alpha = 0 a zero singular value (a constant column centres to zeros) gives 0 / 0, and the NaN
  // reaches every weight and the intercept.
  Ridge unpenalised(0.0);
  unpenalised.fit(Matrix(3, 2, {1, 5, 2, 5, 3, 5}), std::vector<double>{1, 2, 3});
  for (const double c : *unpenalised.coefficients()) EXPECT_TRUE(std::isnan(c));
}

TEST(MiceSolvers, RidgePenaltyShrinksTheWeights) {
  const Matrix x(4, 1, {0, 1, 2, 3});
  const std::vector<double> y = {1, 3, 5, 7};
  double previous = kInf;
  for (const double alpha : {0.1, 1.0, 10.0, 1000.0}) {
    Ridge ridge(alpha);
    ridge.fit(x, y);
    const double weight = (*ridge.coefficients())[1];
    EXPECT_GT(weight, 0.0) << "alpha " << alpha;
    EXPECT_LT(weight, previous) << "alpha " << alpha;
    previous = weight;
  }
}

TEST(MiceSolvers, RidgeOnATallTable) {
  const Matrix tall = correlated_table(20000, 3, 0.0, 7);
  std::vector<double> target(tall.rows);
  for (std::size_t i = 0; i < tall.rows; ++i) target[i] = 1.0 + 2.0 * tall(i, 0) - tall(i, 2);
  Ridge tall_ridge(1e-9);
  tall_ridge.fit(tall, target);
  EXPECT_NEAR((*tall_ridge.coefficients())[0], 1.0, 1e-6);
  EXPECT_NEAR((*tall_ridge.coefficients())[1], 2.0, 1e-6);
  EXPECT_NEAR((*tall_ridge.coefficients())[2], 0.0, 1e-6);
  EXPECT_NEAR((*tall_ridge.coefficients())[3], -1.0, 1e-6);
}

TEST(MiceSolvers, RidgeRefusesATableWithoutRows) {
  Ridge empty(1.0);
  EXPECT_THROW(empty.fit(Matrix(0, 2), std::vector<double>{}), imputer::InternalError);
  EXPECT_FALSE(empty.coefficients());
}

TEST(MiceSolvers, NormalEquationsAgreeWithTheDecompositions) {
  // Where the normal equations are taken they give the decompositions' coefficients to 1e-9 of the largest; where
  // the columns are nearly collinear they decline, and the solvers then give the decompositions' exactly (the
  // minimum-norm solution of least squares on a rank-deficient table).
  struct Case {
    std::string name;
    bool ridge;            // ridge on centred predictors, else least squares on [1, x]
    std::size_t rows, cols;
    double scale_spread;   // column j is scaled by scale_spread^(j / (cols − 1))
    double offset;         // and shifted by offset · (j + 1) standard deviations
    double collinearity;   // the last column is the first plus this much noise (0: independent columns)
    double alpha;
    bool normal_route;     // whether the normal equations are expected to be taken
  };
  const std::vector<Case> cases = {
      {"ridge-tall", true, 5000, 8, 1.0, 0.0, 0.0, 1.0, true},
      {"ridge-units-1e6-apart", true, 5000, 8, 1e6, 0.0, 0.0, 1.0, true},
      {"ridge-no-penalty", true, 5000, 8, 1e3, 0.0, 0.0, 0.0, true},
      {"ridge-tiny-penalty", true, 300, 19, 10.0, 0.0, 0.0, 1e-8, true},
      {"ridge-few-rows", true, 12, 10, 1.0, 0.0, 0.0, 1.0, true},
      {"ridge-correlated", true, 2000, 5, 1.0, 0.0, 0.05, 1.0, true},
      {"ridge-nearly-collinear", true, 2000, 5, 1.0, 0.0, 1e-7, 1e-6, false},
      {"ridge-duplicate-no-penalty", true, 500, 4, 1.0, 0.0, 1e-300, 0.0, false},
      {"lstsq-tall", false, 20000, 19, 1.0, 0.0, 0.0, 0.0, true},
      {"lstsq-offset-means", false, 5000, 8, 1.0, 3.0, 0.0, 0.0, true},
      {"lstsq-units-1e6-apart", false, 5000, 8, 1e6, 1.0, 0.0, 0.0, true},
      {"lstsq-correlated", false, 2000, 5, 1.0, 0.0, 0.05, 0.0, true},
      {"lstsq-means-far-from-zero", false, 2000, 5, 1.0, 1e4, 0.0, 0.0, true},
      {"lstsq-rank-deficient", false, 500, 4, 1.0, 0.0, 1e-300, 0.0, false},
      {"lstsq-more-columns-than-rows", false, 6, 9, 1.0, 0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix raw = correlated_table(c.rows, c.cols, 0.0, 23);
    Matrix x = raw;
    std::mt19937_64 engine(29);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t i = 0; i < x.rows; ++i) {
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double scale = std::pow(c.scale_spread, static_cast<double>(j) / static_cast<double>(x.cols - 1));
        x(i, j) = scale * (x(i, j) + c.offset * static_cast<double>(j + 1));
      }
      if (c.collinearity > 0.0) x(i, x.cols - 1) = x(i, 0) + c.collinearity * normal(engine);
    }
    std::vector<double> y(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) y[i] = 3.0 + raw(i, 0) - 2.0 * raw(i, 1) + normal(engine);

    // The decompositions' route: the thin decomposition of the centred predictors for ridge, dgelsd on [1, x] for
    // least squares (the solvers' coefficient layout, intercept first).
    imputer::mice::backend::Columns a = imputer::mice::backend::Columns::from(x);
    std::vector<double> means(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < x.rows; ++i) sum += a.column(j)[i];
      means[j] = sum / static_cast<double>(x.rows);
    }
    const auto normal_route = imputer::mice::backend::solve_normal_equations(a.column(0), x.rows, x.cols, means, y,
                                                                             c.alpha);
    std::vector<double> decomposition;
    if (c.ridge) {
      for (std::size_t j = 0; j < x.cols; ++j)
        for (std::size_t i = 0; i < x.rows; ++i) a.column(j)[i] -= means[j];
      decomposition = imputer::mice::backend::ridge_weights_by_svd(a.column(0), x.rows, x.cols, y, c.alpha);
    } else {
      std::fill_n(a.values.begin(), x.rows, 1.0);
      decomposition = imputer::mice::backend::least_squares_by_svd(a.values.data(), x.rows, x.cols + 1, y);
      decomposition.erase(decomposition.begin());  // the weights alone, as the normal equations give them
    }
    ASSERT_EQ(normal_route.has_value(), c.normal_route);
    std::unique_ptr<Solver> solver = c.ridge ? std::unique_ptr<Solver>(std::make_unique<Ridge>(c.alpha))
                                             : std::make_unique<LinearRegression>();
    solver->fit(x, y);
    const std::vector<double>& got = *solver->coefficients();
    ASSERT_EQ(got.size(), x.cols + 1);
    double largest = 0.0, difference = 0.0;
    for (std::size_t j = 0; j < x.cols; ++j) {
      if (!normal_route) {
        // Declined: the solver's weights are the decomposition's, bit for bit.
        EXPECT_TRUE(same_bits(got[j + 1], decomposition[j]) || (std::isnan(decomposition[j]) && c.ridge)) << j;
        continue;
      }
      EXPECT_TRUE(same_bits(got[j + 1], (*normal_route)[j])) << j;
      largest = std::max(largest, std::fabs(decomposition[j]));
      difference = std::max(difference, std::fabs((*normal_route)[j] - decomposition[j]));
    }
    EXPECT_LE(difference, 1e-9 * largest);
  }
}

TEST(MiceSolvers, CloneIsIndependent) {
  const Matrix x(4, 1, {0, 1, 2, 3});
  const Matrix other_x(4, 1, {0, 1, 2, 3});
  const std::vector<double> y = {1, 3, 5, 7}, other_y = {7, 5, 3, 1};
  for (const std::string kind : {"linear", "ridge", "pmm"}) {
    const auto source = make(kind);
    EXPECT_FALSE(source->clone()->coefficients()) << kind;
    source->fit(x, y);
    const std::vector<double> before = *source->coefficients();
    const auto copy = source->clone();
    EXPECT_EQ(*copy->coefficients(), before) << kind;
    copy->fit(other_x, other_y);
    EXPECT_EQ(*source->coefficients(), before) << kind;
    EXPECT_NE(*copy->coefficients(), before) << kind;
  }
}

TEST(MiceSolvers, EachKindBuildsItsSolver) {
  EXPECT_THROW(imputer::mice::backend::make_linear_solver(SolverKind::Pmm, 1.0), imputer::InternalError);
  EXPECT_NE(dynamic_cast<Ridge*>(make(SolverKind::Ridge, 2.5).get()), nullptr);
  EXPECT_NE(dynamic_cast<LinearRegression*>(make(SolverKind::Linear).get()), nullptr);
  EXPECT_NE(dynamic_cast<PMM*>(make(SolverKind::Pmm).get()), nullptr);
}

// ---------------------------------------------------------------------------------------------- the generator

TEST(MiceGenerator, ReferenceOutputs) {
  const std::vector<std::uint64_t> expected = {
      0xd0764d4f4476689fULL, 0x519e4174576f3791ULL, 0xfbe07cfb0c24ed8cULL, 0xb37d9f600cd835b8ULL,
      0xcb231c3874846a73ULL, 0x968d9f004e50de7dULL, 0x201718ff221a3556ULL, 0x9ae94e070ed8cb46ULL,
      0x352cf3daf095ccc7ULL, 0xeeefd63219b4a0d4ULL, 0x8f3dfa98020e7942ULL, 0xd99b8e00792f360dULL,
      0xae14e77054359b98ULL, 0x11ccbfbb36590dbdULL, 0x672fcfd4efd0e0bdULL, 0x8bc6e858d0501168ULL};
  Xoshiro256pp generator(imputer::mice::backend::kPmmInitialState);
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(generator.next(), expected[k]) << "output " << k;
}

TEST(MiceGenerator, ReferenceIndexDraws) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> draws;
    std::uint64_t next_output;  // shows how many outputs the draws consumed
  };
  const std::vector<Case> cases = {
      {1ULL, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0xae14e77054359b98ULL},
      {2ULL, {1, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1}, 0xae14e77054359b98ULL},
      {5ULL, {4, 1, 4, 3, 3, 2, 0, 3, 1, 4, 2, 4}, 0xae14e77054359b98ULL},
      {7ULL, {5, 2, 6, 4, 5, 4, 0, 4, 1, 6, 3, 5}, 0xae14e77054359b98ULL},
      {1000ULL, {814, 318, 983, 701, 793, 588, 125, 605, 207, 933, 559, 850}, 0xae14e77054359b98ULL},
      {2147483649ULL,
       {1748706984, 684662970, 2112896638, 1505677233, 1262931840, 1299490564, 446069229, 2004347674, 1825425153,
        149315549, 1172534316, 108079733},
       0x939e7abb81f5d5fcULL},
      {4294967295ULL,
       {3497413966ULL, 4225793274ULL, 3408075831ULL, 538384639, 892138458, 2403203736ULL, 2920605551ULL, 1731186644,
        914013028, 2476636858ULL, 694511153, 2802705840ULL},
       0xd0dafde236ba2593ULL},
      {4294967296ULL,
       {3497413967ULL, 1369325940, 4225793275ULL, 3011354464ULL, 3408075832ULL, 2525863680ULL, 538384639,
        2598981127ULL, 892138458, 4008695346ULL, 2403203736ULL, 3650850304ULL},
       0xae14e77054359b98ULL},
      {4294967301ULL,
       {3497413971ULL, 1369325941, 4225793279ULL, 3011354467ULL, 3408075836ULL, 2525863683ULL, 538384639,
        2598981130ULL, 892138459, 4008695350ULL, 2403203738ULL, 3650850308ULL},
       0xae14e77054359b98ULL},
      {9223372036854788153ULL,
       {7510639304993627028ULL, 2940605065665686312ULL, 9074821957992752696ULL, 6466834469879561387ULL,
        5424250950534073242ULL, 5581269471817663185ULL, 1915852752325111912ULL, 5160840725889767324ULL,
        6271952665884421782ULL, 3717695011637724110ULL, 5035996542405190408ULL, 1962828034904117210ULL},
       0xce254eaf1b0177eULL},
  };
  for (const auto& c : cases) {
    Xoshiro256pp generator(imputer::mice::backend::kPmmInitialState);
    for (std::size_t k = 0; k < c.draws.size(); ++k)
      EXPECT_EQ(generator.index(c.n), c.draws[k]) << "n = " << c.n << ", draw " << k;
    EXPECT_EQ(generator.next(), c.next_output) << "n = " << c.n;
  }
  Xoshiro256pp generator(imputer::mice::backend::kPmmInitialState);
  EXPECT_THROW(generator.index(0), imputer::InternalError);
}

// ---------------------------------------------------------------------------------------------- donor scan

TEST(MiceDonors, NearestDonorScan) {
  struct Case {
    std::string name;
    std::vector<double> stored;
    double prediction;
    std::size_t n_donors;
    std::vector<double> pool;  // in slot order
  };
  const std::vector<Case> cases = {
      // Empty slots fill from the last index down; 50 then displaces 0, and 60 is never near enough.
      {"nearest-five", {0, 10, 20, 30, 40, 50, 60}, 31, 5, {40, 30, 20, 10, 50}},
      {"first-of-equals-stays", {1, 3}, 2, 1, {1}},
      // 5 and -5 are equally far: the higher slot (holding 5, met first) is the one displaced by 1.
      {"highest-slot-of-equals-displaced", {5, -5, 1}, 0, 2, {-5, 1}},
      {"largest-float-never-enters", {kMaxFinite, 1, 2}, 0, 2, {2, 1}},
      {"fewer-values-than-slots", {3, 9}, 4, 5, {9, 3}},
      {"nan-prediction", {1, 2, 3}, kNan, 2, {}},
      {"equal-to-prediction-first", {7, 7, 7}, 7, 2, {7, 7}},
      {"infinite-prediction", {1, 2, 3}, kInf, 2, {}},
      {"no-slots", {1, 2}, 1, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(imputer::mice::backend::nearest_donors(c.stored, c.prediction, c.n_donors), c.pool) << c.name;
}

TEST(MiceDonors, SearchMatchesTheFullScan) {
  // Many repeated values (ties everywhere), a few extreme ones, and predictions inside, between and outside them.
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t n_donors;
    double spread;  // stored values are integers in [0, spread) times 0.5
  };
  const std::vector<Case> cases = {
      {"ties", 5000, 5, 40}, {"spread", 20000, 5, 1e6}, {"one-donor", 3000, 1, 100},
      {"many-donors", 4000, 50, 1000}, {"short", 70, 5, 10}, {"no-donors", 500, 0, 10},
  };
  std::mt19937_64 engine(21);
  for (const auto& c : cases) {
    std::uniform_int_distribution<int> pick(0, static_cast<int>(c.spread) - 1);
    std::vector<double> stored(c.size);
    for (auto& v : stored) v = 0.5 * pick(engine);
    stored[c.size / 3] = kMaxFinite;
    stored[c.size / 2] = -kInf;
    stored[c.size - 1] = kInf;
    stored[c.size / 4] = -0.0;
    const imputer::mice::backend::DonorIndex search(stored);
    // The index keeps the values themselves: they come back in stored order, bit for bit.
    const std::vector<double> kept = search.values();
    ASSERT_EQ(kept.size(), stored.size()) << c.name;
    EXPECT_EQ(std::memcmp(kept.data(), stored.data(), stored.size() * sizeof(double)), 0) << c.name;
    std::vector<double> predictions = {-kInf, kInf, kNan, -1e300, 1e300, kMaxFinite, -3.0, 0.0, c.spread * 0.25};
    std::uniform_real_distribution<double> anywhere(-0.1 * c.spread, 0.6 * c.spread);
    for (int k = 0; k < 300; ++k) predictions.push_back(k % 2 ? anywhere(engine) : 0.5 * pick(engine) + 0.25);
    for (const double v : predictions)
      ASSERT_EQ(search.nearest(v, c.n_donors),
                imputer::mice::backend::nearest_donors(stored, v, c.n_donors))
          << c.name << ", prediction " << v;
    // One working state across calls: searches that start where the last one ended (ascending predictions, runs
    // of equal ones) and that start afresh (a smaller prediction) find the same pools.
    std::vector<double> ascending;
    std::copy_if(predictions.begin(), predictions.end(), std::back_inserter(ascending),
                 [](double v) { return !std::isnan(v); });
    std::sort(ascending.begin(), ascending.end());
    for (const auto* order : {&ascending, &predictions}) {
      imputer::mice::backend::DonorIndex::Scratch scratch;
      std::vector<double> pool(c.n_donors);
      for (const double v : *order) {
        pool.resize(c.n_donors);
        pool.resize(search.nearest(v, c.n_donors, scratch, pool));
        ASSERT_EQ(pool, imputer::mice::backend::nearest_donors(stored, v, c.n_donors))
            << c.name << ", prediction " << v << " after others";
      }
    }
    // One working state shared by two indexes in turn: each search starts from its own index's places only.
    const std::vector<double> reversed(stored.rbegin(), stored.rend());
    const imputer::mice::backend::DonorIndex other(reversed);
    imputer::mice::backend::DonorIndex::Scratch shared;
    std::vector<double> pool(c.n_donors);
    for (const double v : ascending)
      for (const auto* index : {&search, &other}) {
        pool.resize(c.n_donors);
        pool.resize(index->nearest(v, c.n_donors, shared, pool));
        ASSERT_EQ(pool, imputer::mice::backend::nearest_donors(index == &search ? stored : reversed, v, c.n_donors))
            << c.name << ", prediction " << v << " with a working state shared by two indexes";
      }
  }
}

// ---------------------------------------------------------------------------------------------- PMM

TEST(MicePmm, FewStoredValuesAreAllDonors) {
  // Five or fewer stored values: every one is a donor, so row i takes stored[index(5)].
  const auto pmm = make_pmm();
  pmm->fit(Matrix(5, 1, {1, 2, 3, 4, 5}), std::vector<double>{10, 20, 30, 40, 50});
  EXPECT_TRUE(pmm->predict(Matrix(0, 1)).empty());  // draws nothing
  const auto twin = pmm->clone();
  EXPECT_EQ(pmm->predict(Matrix(5, 1)), (std::vector<double>{50, 20, 50, 40, 40}));  // indexes 4 1 4 3 3
  EXPECT_EQ(pmm->predict(Matrix(3, 1)), (std::vector<double>{30, 10, 40}));          // then 2 0 3
  // The clone made before those draws continues from the same state.
  EXPECT_EQ(twin->predict(Matrix(8, 1)), (std::vector<double>{50, 20, 50, 40, 40, 30, 10, 40}));
}

TEST(MicePmm, DrawsAmongTheFiveNearest) {
  // Seven stored values on the line y = 10 x: x = 3.1 predicts 31, the pool is {40, 30, 20, 10, 50} in slot
  // order and the first draw, index 4, picks 50.
  const auto nearest = make_pmm();
  nearest->fit(Matrix(7, 1, {0, 1, 2, 3, 4, 5, 6}), std::vector<double>{0, 10, 20, 30, 40, 50, 60});
  EXPECT_EQ(nearest->predict(Matrix(1, 1, {3.1})), (std::vector<double>{50}));
  // Every draw is one of the five nearest to its row's prediction.
  const std::vector<double> drawn = nearest->predict(Matrix(200, 1, std::vector<double>(200, 3.1)));
  for (const double v : drawn) EXPECT_TRUE(v >= 10 && v <= 50) << v;
  EXPECT_NE(std::count(drawn.begin(), drawn.end(), drawn[0]), 200);
}

TEST(MicePmm, RowsDrawFromTheirFullScanPoolsInRowOrder) {
  // Many stored values: row i takes pool_i[index(|pool_i|)], pools from the full scan, draws in row order.
  const Matrix big_x = correlated_table(3000, 2, 0.0, 9);
  std::vector<double> big_y(big_x.rows);
  for (std::size_t i = 0; i < big_x.rows; ++i) big_y[i] = std::round(4.0 * (big_x(i, 0) + big_x(i, 1)));
  const auto big = make_pmm();
  big->fit(big_x, big_y);
  LinearRegression inner;
  inner.fit(big_x, big_y);
  const std::vector<double> means = inner.predict(big_x);
  const std::vector<double> matched = big->predict(big_x);
  Xoshiro256pp generator(imputer::mice::backend::kPmmInitialState);
  for (std::size_t i = 0; i < big_x.rows; ++i) {
    const auto pool = imputer::mice::backend::nearest_donors(big_y, means[i], PMM::kDonors);
    ASSERT_EQ(matched[i], pool[generator.index(pool.size())]) << "row " << i;
  }
}

TEST(MicePmm, FreshObjectsAgreeAndDrawsMoveOn) {
  const auto fresh = make_pmm(), other = make_pmm();
  const Matrix x = correlated_table(300, 3, 0.0, 3);
  std::vector<double> y(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) y[i] = x(i, 0) - x(i, 1);
  fresh->fit(x, y);
  other->fit(x, y);
  const std::vector<double> first = fresh->predict(x);
  EXPECT_EQ(first, other->predict(x));
  EXPECT_NE(first, fresh->predict(x));
}

TEST(MicePmm, FailedDrawBreaksTheLock) {
  const auto pmm = make_pmm();
  EXPECT_THROW(pmm->predict(Matrix(1, 1, {1})), imputer::InternalError);  // never fitted
  pmm->fit(Matrix(6, 1, {0, 1, 2, 3, 4, 5}), std::vector<double>{0, 1, 2, 3, 4, 5});
  const std::vector<double> good = pmm->clone()->predict(Matrix(2, 1, {1, 2}));
  EXPECT_THROW(pmm->predict(Matrix(1, 1, {kNan})), imputer::InternalError);  // no donor is nearer than a slot
  EXPECT_THROW(pmm->predict(Matrix(1, 1, {1})), imputer::InternalError);
  EXPECT_THROW(pmm->clone(), imputer::InternalError);
  // Zero rows need no draw.
  EXPECT_TRUE(pmm->predict(Matrix(0, 1)).empty());
  EXPECT_EQ(good.size(), 2u);

  const auto empty = make_pmm();
  empty->fit(Matrix(0, 1), std::vector<double>{});
  EXPECT_THROW(empty->predict(Matrix(1, 1, {1})), imputer::InternalError);
  EXPECT_THROW(empty->clone(), imputer::InternalError);
}

// ---------------------------------------------------------------------------------------------- the model

TEST(MiceModel, Split) {
  const Matrix input(4, 3, {1, kNan, 3, 4, 5, 6, kNan, kNan, 9, 10, 11, kNan});
  const Matrix filled(4, 3, {1, 8, 3, 4, 5, 6, 7, 8, 9, 10, 11, 6});
  imputer::mice::model::Split sets;
  const auto table = imputer::mice::model::ColumnTable::from(filled);
  imputer::mice::model::split_into(sets, table, input, 1);
  EXPECT_EQ(sets.missing, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(sets.train_y, (std::vector<double>{5, 11}));
  // Observed rows 1 and 3 without column 1, predictor by predictor.
  ASSERT_EQ(sets.train_x.cols, 2u);
  ASSERT_EQ(sets.train_x.rows, 2u);
  EXPECT_EQ(std::vector<double>(sets.train_x.column(0), sets.train_x.column(0) + 2), (std::vector<double>{4, 10}));
  EXPECT_EQ(std::vector<double>(sets.train_x.column(1), sets.train_x.column(1) + 2), (std::vector<double>{6, 6}));
  EXPECT_EQ(sets.test_x.values, (std::vector<double>{1, 3, 7, 9}));
  EXPECT_EQ(*sets.train_x.known_means, (std::vector<double>{7, 6}));  // summed on the way
  EXPECT_TRUE(sets.train_x.known_finite);
  EXPECT_THROW(imputer::mice::model::split_into(sets, table, input, 3), imputer::InternalError);
}

TEST(MiceModel, ExactLinearRelation) {
  // Column 1 is 2 x column 0 + 1 where observed: least squares recovers it exactly.
  Matrix table(8, 2);
  for (std::size_t i = 0; i < 8; ++i) {
    table(i, 0) = static_cast<double>(i) * 0.75 - 2.0;
    table(i, 1) = i % 3 == 1 ? kNan : 2.0 * table(i, 0) + 1.0;
  }
  for (const std::string backend : {"linear", "ridge"}) {
    Mice mice(10, make(backend, 1e-12));
    mice.fit(table);
    ASSERT_EQ(mice.rounds().size(), 10u);
    for (const auto& round : mice.rounds()) ASSERT_EQ(round.size(), 2u);
    const Matrix out = mice.impute(table);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(out(i, 0), table(i, 0)) << backend << " row " << i;
      EXPECT_NEAR(out(i, 1), 2.0 * table(i, 0) + 1.0, 1e-9) << backend << " row " << i;
    }
  }
}

// The chained equations written out plainly: mean fill, then round after round each column refitted on its observed
// rows and its missing cells overwritten, each column seeing the values just written. Returns the last table.
Matrix chained_equations(const Matrix& input, const std::string& backend, std::size_t rounds) {
  const std::size_t n = input.rows, p = input.cols;
  Matrix filled = input;
  for (std::size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(input(i, j))) sum += input(i, j), ++count;
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(input(i, j))) filled(i, j) = sum / static_cast<double>(count);
  }
  const auto solver = make(backend);
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t j = 0; j < p; ++j) {
      std::vector<std::size_t> observed, missing;
      for (std::size_t i = 0; i < n; ++i) (std::isnan(input(i, j)) ? missing : observed).push_back(i);
      const auto predictors = [&](const std::vector<std::size_t>& rows) {
        Matrix out(rows.size(), p - 1);
        for (std::size_t k = 0; k < rows.size(); ++k)
          for (std::size_t t = 0; t + 1 < p; ++t) out(k, t) = filled(rows[k], t < j ? t : t + 1);
        return out;
      };
      std::vector<double> y;
      for (const std::size_t i : observed) y.push_back(input(i, j));
      solver->fit(predictors(observed), y);
      const std::vector<double> predictions = solver->predict(predictors(missing));
      for (std::size_t k = 0; k < missing.size(); ++k) filled(missing[k], j) = predictions[k];
    }
  }
  return filled;
}

TEST(MiceModel, TransformReplaysTheRoundsOfFit) {
  // On the fitted table, transform reaches the table of fit's last round, bit for bit, at every round count; the
  // table has a column without missing cells and a row missing all but one.
  Matrix table = correlated_table(300, 5, 0.25, 31);
  for (std::size_t i = 0; i < table.rows; ++i) table(i, 2) = std::isnan(table(i, 2)) ? 0.5 : table(i, 2);
  table(7, 0) = table(7, 1) = table(7, 3) = table(7, 4) = kNan;
  for (const std::string backend : {"linear", "ridge"}) {
    for (const std::size_t rounds : {1, 2, 7}) {
      SCOPED_TRACE(backend + ", " + std::to_string(rounds) + " rounds");
      Mice mice(rounds, make(backend));
      mice.fit(table);
      ASSERT_EQ(mice.rounds().size(), rounds);
      const Matrix expected = chained_equations(table, backend, rounds);
      const Matrix out = mice.impute(table);
      ASSERT_EQ(out.size(), expected.size());
      for (std::size_t k = 0; k < out.size(); ++k)
        ASSERT_TRUE(same_bits(out.values[k], expected.values[k])) << "entry " << k;
    }
  }
}

TEST(MiceModel, PmmImputesObservedValuesReproducibly) {
  const Matrix table = correlated_table(400, 4, 0.15, 11);
  Mice first(5, make(SolverKind::Pmm)), second(5, make(SolverKind::Pmm));
  first.fit(table);
  second.fit(table);
  const Matrix out = first.impute(table);
  const Matrix twin = second.impute(table);
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_TRUE(same_bits(out.values[k], twin.values[k])) << k;
  for (std::size_t j = 0; j < table.cols; ++j) {
    std::vector<double> observed;
    for (std::size_t i = 0; i < table.rows; ++i)
      if (!std::isnan(table(i, j))) observed.push_back(table(i, j));
    for (std::size_t i = 0; i < table.rows; ++i) {
      if (!std::isnan(table(i, j))) {
        EXPECT_EQ(out(i, j), table(i, j));
        continue;
      }
      EXPECT_NE(std::find(observed.begin(), observed.end(), out(i, j)), observed.end()) << i << ", " << j;
    }
  }
  // The generators move on, so a second transform draws again.
  EXPECT_NE(first.impute(table).values, out.values);
}

TEST(MiceModel, LinearBackendsRepeatTheirTransform) {
  const Matrix table = correlated_table(400, 4, 0.15, 11);
  for (const std::string backend : {"linear", "ridge"}) {
    Mice mice(5, make(backend));
    mice.fit(table);
    EXPECT_EQ(mice.impute(table).values, mice.impute(table).values) << backend;
  }
}

TEST(MiceModel, SameBitsWhateverTheThreadCount) {
  // Over 16,384 rows, so the normal equations are summed in several chunks.
  const Matrix table = correlated_table(40000, 5, 0.1, 5);
  for (const std::string backend : {"pmm", "linear", "ridge"}) {
    const auto run = [&] {
      Mice mice(3, make(backend));
      mice.fit(table);
      return mice.impute(table);
    };
    Matrix serial;
    {
      tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
      serial = run();
    }
    const Matrix parallel = run();
    ASSERT_EQ(serial.size(), parallel.size());
    for (std::size_t k = 0; k < serial.size(); ++k)
      ASSERT_TRUE(same_bits(serial.values[k], parallel.values[k])) << backend << " entry " << k;
  }
}

TEST(MiceModel, NoIterationsFillWithTheFittedMeans) {
  // 3 and 14 / 3, whatever the table's own means.
  const Matrix table(4, 2, {1, 2, kNan, 4, 3, kNan, 5, 8});
  Mice idle(0, make(SolverKind::Pmm));
  idle.fit(table);
  EXPECT_TRUE(idle.rounds().empty());
  const Matrix fill = idle.impute(Matrix(2, 2, {kNan, 1, 6, kNan}));
  EXPECT_EQ(fill.values, (std::vector<double>{3, 1, 6, 14.0 / 3.0}));
}

TEST(MiceModel, ACompleteTableComesBackUnchanged) {
  // Though every column was refitted in every round.
  const Matrix complete(3, 2, {1, 2, 3, 5, 4, 7});
  Mice full(2, make(SolverKind::Linear));
  full.fit(complete);
  EXPECT_EQ(full.rounds().size(), 2u);
  EXPECT_EQ(full.impute(complete).values, complete.values);
}

TEST(MiceModel, NarrowTables) {
  // One column: predicted from no predictors, i.e. from the intercept alone.
  Mice single_column(3, make(SolverKind::Linear));
  single_column.fit(Matrix(3, 1, {1, kNan, 5}));
  const Matrix single_out = single_column.impute(Matrix(3, 1, {kNan, 2, 4}));
  EXPECT_NEAR(single_out(0, 0), 3.0, 1e-12);

  // No columns at all: nothing to refit, however many rounds.
  Mice no_columns(3, make(SolverKind::Pmm));
  no_columns.fit(Matrix(5, 0));
  EXPECT_TRUE(no_columns.rounds().empty());
  EXPECT_EQ(no_columns.impute(Matrix(2, 0)).rows, 2u);
}

TEST(MiceModel, RefusesAColumnWithoutObservedValues) {
  const Matrix table = correlated_table(50, 3, 0.2, 13);
  for (const std::string backend : {"pmm", "linear", "ridge"}) {
    SCOPED_TRACE(backend);
    Mice mice(4, make(backend));
    EXPECT_THROW(mice.impute(table), imputer::InternalError);  // never fitted
    mice.fit(table);
    // Refused by name, and the model stays as it was.
    Matrix hollow = table;
    for (std::size_t i = 0; i < hollow.rows; ++i) hollow(i, 2) = kNan;
    try {
      mice.fit(hollow);
      ADD_FAILURE() << "a column without observed values was accepted";
    } catch (const imputer::ValueError& e) {
      EXPECT_STREQ(e.what(), "column 2 has no observed value; every column needs at least one to fit on");
    }
    EXPECT_EQ(mice.rounds().size(), 4u);
  }
}

TEST(MiceModel, RefusesATableOfAnotherWidth) {
  const Matrix table = correlated_table(50, 3, 0.2, 13);
  for (const std::string backend : {"pmm", "linear", "ridge"}) {
    SCOPED_TRACE(backend);
    Mice mice(4, make(backend));
    mice.fit(table);
    try {
      mice.impute(Matrix(1, 4, {1, 2, 3, 4}));
      ADD_FAILURE() << "a wider table was accepted";
    } catch (const imputer::ValueError& e) {
      EXPECT_STREQ(e.what(), "table has 4 columns, the imputer was fitted on 3");
    }
    EXPECT_THROW(mice.impute(Matrix(1, 2, {1, 2})), imputer::ValueError);
  }
  // The fill uses the fitted means, so the column count is checked without iterations too.
  Mice idle(0, make(SolverKind::Linear));
  idle.fit(table);
  EXPECT_THROW(idle.impute(Matrix(1, 4, {1, 2, 3, kNan})), imputer::ValueError);
}

TEST(MiceModel, ASingleRowStartsFromTheFittedMeans) {
  const Matrix table = correlated_table(50, 3, 0.2, 13);
  for (const std::string backend : {"pmm", "linear", "ridge"}) {
    Mice mice(4, make(backend));
    mice.fit(table);
    const Matrix row = mice.impute(Matrix(1, 3, {0.5, kNan, -0.25}));
    EXPECT_TRUE(std::isfinite(row(0, 1))) << backend;
    EXPECT_EQ(row(0, 0), 0.5) << backend;
  }
}

TEST(MiceModel, FailedFitLeavesTheModelAsItWas) {
  const Matrix table = correlated_table(60, 2, 0.2, 17);
  // An infinite entry is refused; values whose sum overflows stop the fit at the mean fill.
  Matrix poisoned = table;
  for (std::size_t i = 0; i < poisoned.rows; ++i) poisoned(i, 0) = i % 2 ? kInf : 1.0;
  poisoned(0, 1) = kNan;
  Matrix overflowing = table;
  for (std::size_t i = 0; i < overflowing.rows; ++i) overflowing(i, 1) = kMaxFinite;
  overflowing(0, 1) = kNan;

  Mice mice(3, make(SolverKind::Pmm)), twin(3, make(SolverKind::Pmm));
  mice.fit(table);
  twin.fit(table);
  EXPECT_THROW(mice.fit(poisoned), imputer::ValueError);
  EXPECT_THROW(mice.fit(overflowing), imputer::ValueError);
  const Matrix out = mice.impute(table);
  const Matrix expected = twin.impute(table);
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_TRUE(same_bits(out.values[k], expected.values[k])) << k;
  // The prototype's generator did not move either: the next fit matches the twin's.
  mice.fit(table);
  twin.fit(table);
  EXPECT_EQ(mice.impute(table).values, twin.impute(table).values);
}

}  // namespace
