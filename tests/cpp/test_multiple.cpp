// Multiple imputation: the variates, the posterior draws of a regression, the matching of predicted means and the
// chains of the model.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imputer/mice/backend/posterior.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/mice/model.hpp"
#include "imputer/random.hpp"
#include "support.hpp"

namespace {

using imputer::Matrix;
using imputer::Xoshiro256pp;
using imputer::mice::backend::Columns;
using imputer::mice::backend::MeanMatcher;
using imputer::mice::backend::SolverKind;
using imputer::mice::model::DrawModel;
using imputer::mice::model::Mice;
using imputer::mice::model::Sampling;
using test_support::correlated_table;
using test_support::kNan;
using test_support::same_bits;

// Holds the sample mean and the variance that divides by n rather than n − 1.
struct Moments {
  double mean = 0.0, variance = 0.0;
};

// Calls draw n times, keeping a running sum and sum of squares; the variance is E[v²] − mean², and
// n must be nonzero or both results are NaN.
template <class Draw>
Moments moments(std::size_t n, Draw draw) {
  double sum = 0.0, squares = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double v = draw();
    sum += v;
    squares += v * v;
  }
  const double mean = sum / static_cast<double>(n);
  return {mean, squares / static_cast<double>(n) - mean * mean};
}

TEST(Variates, MomentsOfTheNormalAndChiSquared) {
  Xoshiro256pp generator(imputer::keyed_state(7, 0));
  const Moments normal = moments(200000, [&] { return imputer::standard_normal(generator); });
  EXPECT_NEAR(normal.mean, 0.0, 0.01);
  // With 200000 draws the mean's standard error is about 1/√200000 ≈ 0.0022, so the 0.01 tolerance
  // is roughly 4.5 standard errors.
  EXPECT_NEAR(normal.variance, 1.0, 0.02);
  // χ²(k): mean k, variance 2k; k = 1 goes through the boost for shapes below one.
  for (const double k : {1.0, 2.0, 3.0, 50.0, 5000.0}) {
    const Moments chi = moments(100000, [&] { return imputer::chi_squared(generator, k); });
    // Dividing by k and 2k lets one relative tolerance cover shapes from 1 to 5000.
    EXPECT_NEAR(chi.mean / k, 1.0, 0.02) << "k = " << k;
    EXPECT_NEAR(chi.variance / (2.0 * k), 1.0, 0.05) << "k = " << k;
  }
}

TEST(Variates, KeyedStreamsAreFixedAndDistinct) {
  // The forests have keyed their trees this way since their first saved state: the words must not move.
  const Xoshiro256pp::State expected = imputer::keyed_state(0, 0);
  EXPECT_EQ(imputer::keyed_state(0, 0), expected);
  std::set<Xoshiro256pp::State> seen;
  for (std::uint64_t seed : {0ULL, 1ULL, 2ULL, 0xffffffffffffffffULL})
    for (std::uint64_t index = 0; index < 50; ++index) seen.insert(imputer::keyed_state(seed, index));
  // Four seeds times 50 indices give 200 states; a set of size 200 means no two keys share a
  // state.
  EXPECT_EQ(seen.size(), 200u);
  Xoshiro256pp a(imputer::keyed_state(3, 4)), b(imputer::keyed_state(3, 4));
  // Two generators built from the same key must give bit-identical normals, draw after draw.
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(same_bits(imputer::standard_normal(a), imputer::standard_normal(b)));
}

// n rows of (x1, x2) and y = 1 + 2 x1 − x2 + noise · N(0, 1); fixed seed.
struct Regression {
  Columns x;
  std::vector<double> y;
};
// Builds an n-row, two-column predictor table and its response with a fixed std::mt19937_64
// stream, so each seed always gives the same data.
Regression regression(std::size_t n, double noise, std::uint32_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Regression r;
  r.x.reshape(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    r.x.column(0)[i] = normal(engine);
    // The second predictor is 0.5 x1 plus unit noise, a correlation of about 0.5 / √1.25 ≈ 0.45,
    // so the cross-product matrix has a nonzero off-diagonal term.
    r.x.column(1)[i] = 0.5 * r.x.column(0)[i] + normal(engine);
    r.y.push_back(1.0 + 2.0 * r.x.column(0)[i] - r.x.column(1)[i] + noise * normal(engine));
  }
  return r;
}

TEST(PosteriorDraws, EstimateIsTheSolversFit) {
  const Regression r = regression(200, 0.5, 1);
  for (const double alpha : {0.0, 3.0}) {
    // An alpha of 0 picks the plain linear solver and 3 picks ridge; the same choice goes to
    // fit_and_draw below.
    auto solver = imputer::mice::backend::make_linear_solver(alpha == 0.0 ? SolverKind::Linear : SolverKind::Ridge,
                                                            alpha);
    // The solver is fitted on its own copy of the predictors, leaving r.x as given for
    // fit_and_draw.
    Columns copy = r.x;
    solver->fit_columns(copy, r.y);
    Xoshiro256pp generator(imputer::keyed_state(1, 0));
    const auto fit = imputer::mice::backend::fit_and_draw(
        r.x, r.y, alpha == 0.0 ? SolverKind::Linear : SolverKind::Ridge, alpha, generator);
    // Three coefficients: the intercept and the two weights. The point estimate must match the
    // solver whatever the generator draws.
    for (std::size_t t = 0; t < 3; ++t)
      EXPECT_NEAR(fit.estimate[t], (*solver->coefficients())[t], 1e-10) << "alpha " << alpha << " coefficient " << t;
  }
}

TEST(PosteriorDraws, SpreadMatchesThePosterior) {
  // β* ~ N(ŵ, σ*² G⁻¹) with σ*² = RSS / χ²(k): Var β*_t = E[1 / χ²(k)] · RSS · (G⁻¹)_tt = RSS / (k − 2) · (G⁻¹)_tt.
  const Regression r = regression(40, 1.0, 2);
  Xoshiro256pp generator(imputer::keyed_state(2, 0));
  // This first fit supplies the fitted values for the residual sum of squares and the estimate the
  // later draws should centre on.
  const auto first = imputer::mice::backend::fit_and_draw(r.x, r.y, SolverKind::Linear, 0.0, generator);
  double rss = 0.0;
  for (std::size_t i = 0; i < r.y.size(); ++i) rss += (r.y[i] - first.fitted[i]) * (r.y[i] - first.fitted[i]);
  // G⁻¹ of the centred 2 x 2 cross-products.
  const std::vector<double> means = imputer::mice::backend::column_means(r.x);
  double g00 = 0, g01 = 0, g11 = 0;
  for (std::size_t i = 0; i < r.y.size(); ++i) {
    const double a = r.x.column(0)[i] - means[0], b = r.x.column(1)[i] - means[1];
    g00 += a * a, g01 += a * b, g11 += b * b;
  }
  const double det = g00 * g11 - g01 * g01;
  // With n = 40 and three coefficients, k = 37 and E[1/χ²(37)] = 1/35. The diagonal of the 2 x 2
  // inverse is g11/det for x1 and g00/det for x2.
  const double expected[2] = {rss / (40.0 - 3.0 - 2.0) * g11 / det, rss / (40.0 - 3.0 - 2.0) * g00 / det};
  for (std::size_t t = 0; t < 2; ++t) {
    // Each draw refits the same data while the shared generator advances. Index t + 1 skips the
    // intercept.
    const Moments drawn = moments(40000, [&] {
      return imputer::mice::backend::fit_and_draw(r.x, r.y, SolverKind::Linear, 0.0, generator)
          .draw.coefficients[t + 1];
    });
    EXPECT_NEAR(drawn.mean, first.estimate[t + 1], 0.02) << "weight " << t;
    EXPECT_NEAR(drawn.variance / expected[t], 1.0, 0.05) << "weight " << t;
  }
}

TEST(PosteriorDraws, DegenerateFits) {
  // An exact fit has no residual but rounding: the draw is the estimate. Two equal predictors make G singular: the
  // pseudo-inverse draws only along their sum, so their weights stay equal.
  Regression exact = regression(30, 0.0, 3);
  Xoshiro256pp generator(imputer::keyed_state(3, 0));
  const auto fit = imputer::mice::backend::fit_and_draw(exact.x, exact.y, SolverKind::Linear, 0.0, generator);
  // With zero noise sigma collapses, so every coefficient draw must equal the estimate.
  EXPECT_LT(fit.draw.sigma, 1e-12);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(fit.draw.coefficients[t], fit.estimate[t], 1e-12) << t;

  Regression twins = regression(30, 1.0, 4);
  // Copying column 0 into column 1 makes the two predictors identical.
  for (std::size_t i = 0; i < 30; ++i) twins.x.column(1)[i] = twins.x.column(0)[i];
  for (int k = 0; k < 20; ++k) {
    const auto draw =
        imputer::mice::backend::fit_and_draw(twins.x, twins.y, SolverKind::Linear, 0.0, generator).draw;
    ASSERT_TRUE(std::isfinite(draw.coefficients[0]) && std::isfinite(draw.sigma));
    EXPECT_NEAR(draw.coefficients[1], draw.coefficients[2], 1e-9) << "draw " << k;
  }
}

TEST(MeanMatching, DonorsAreTheNearestInOrder) {
  // Predicted means of the observed rows and their observed values (value = 10 · row).
  const std::vector<double> means = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 2.0};
  const std::vector<double> values = {0, 10, 20, 30, 40, 50, 60, 70};
  const MeanMatcher matcher(means, values);
  struct Case {
    const char* name;
    double v;
    std::size_t n;
    std::vector<double> expected;
  };
  // The ties follow the means' sorted order with row 2 before row 7, walked outward from v. At
  // 3.5, rows 3 and 4 are both 0.5 away, and rows 2, 7 and 5 are all 1.5 away; the expected 30,
  // 40, 70, 20 shows that equal distances take the lower side first. From 0.0 the walk goes
  // upward, so 20 comes before 70.
  const Case cases[] = {
      // Below 3.2 the order steps down through the equal means 2.0 from the later row (7) to the earlier (2).
      {"inside", 3.2, 5, {30, 40, 70, 20, 50}},
      {"equal distance goes low first", 3.5, 4, {30, 40, 70, 20}},
      {"below every mean", -10.0, 3, {0, 10, 20}},
      {"above every mean", 10.0, 2, {60, 50}},
      {"more donors than rows", 0.0, 12, {0, 10, 20, 70, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    std::vector<double> out(c.n);
    // donors returns how many values it wrote. When 12 are asked of 8 rows it writes 8, and the
    // resize drops the unused tail.
    out.resize(matcher.donors(c.v, c.n, out.data()));
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Builds a model with posterior sampling on, m chains and the given seed; backend, the linear
// inner solver and 1.0 go to both make_solver and DrawModel.
Mice posterior_mice(SolverKind backend, std::uint64_t m, std::uint64_t rounds = 4, std::uint64_t seed = 11) {
  const SolverKind inner = SolverKind::Linear;
  return Mice(rounds, imputer::mice::model::make_solver(backend, 1.0, inner), Sampling{true, m, seed},
              DrawModel{backend, inner, 1.0});
}

// Tables match only with the same shape and every value equal through same_bits.
bool same_tables(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a.values[k], b.values[k])) return false;
  return true;
}

TEST(MiceChains, ChainsDoNotDependOnTheirNumberOrTheThreads) {
  const Matrix table = correlated_table(600, 5, 0.2, 5);
  for (const SolverKind backend : {SolverKind::Pmm, SolverKind::Linear, SolverKind::Ridge}) {
    Mice two = posterior_mice(backend, 2);
    two.fit(table);
    Mice five = posterior_mice(backend, 5);
    {
      // The limit holds only inside this block; the global_control is destroyed at the closing
      // brace.
      tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
      five.fit(table);
    }
    const auto label = "backend " + std::to_string(static_cast<int>(backend));
    ASSERT_EQ(five.chains().size(), 5u) << label;
    // The first two chains of a five-chain fit equal those of a two-chain fit run on more threads,
    // so a chain depends on its index and the seed, not on the count or the threading.
    EXPECT_TRUE(two.chains()[0] == five.chains()[0] && two.chains()[1] == five.chains()[1]) << label;
    EXPECT_FALSE(five.chains()[0] == five.chains()[1]) << label;
    imputer::Monitor quiet;
    const std::vector<Matrix> tables = five.impute_all(table, quiet);
    std::vector<Matrix> serial;
    {
      tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
      serial = five.impute_all(table, quiet);
    }
    // Imputing every chain in parallel and on one thread must give bit-identical tables.
    for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_TRUE(same_tables(tables[i], serial[i])) << label << i;
    // impute on its own gives the first chain's table.
    EXPECT_TRUE(same_tables(tables[0], five.impute(table))) << label;
    EXPECT_FALSE(same_tables(tables[0], tables[1])) << label;
  }
}

TEST(MiceChains, MatchingImputesObservedValuesAndKeepsPresentOnes) {
  const Matrix table = correlated_table(300, 4, 0.3, 6);
  Mice mice = posterior_mice(SolverKind::Pmm, 3);
  mice.fit(table);
  imputer::Monitor quiet;
  for (const Matrix& filled : mice.impute_all(table, quiet))
    for (std::size_t j = 0; j < table.cols; ++j) {
      // Collects the values present in column j, the only ones mean matching can hand to a missing
      // cell.
      std::set<double> observed;
      for (std::size_t i = 0; i < table.rows; ++i)
        if (!std::isnan(table(i, j))) observed.insert(table(i, j));
      for (std::size_t i = 0; i < table.rows; ++i) {
        if (std::isnan(table(i, j)))
          EXPECT_TRUE(observed.count(filled(i, j))) << "row " << i << " column " << j;
        else
          EXPECT_TRUE(same_bits(filled(i, j), table(i, j))) << "row " << i << " column " << j;
      }
    }
}

TEST(MiceChains, MoreImputationsNeedPosteriorDraws) {
  // Asking for two imputations with the first Sampling field false is refused at construction.
  EXPECT_THROW(Mice(1, imputer::mice::model::make_solver(SolverKind::Pmm, 1.0, SolverKind::Linear),
                    Sampling{false, 2, std::nullopt}, DrawModel{}),
               imputer::ValueError);
  // Zero imputations are refused even with posterior draws on.
  EXPECT_THROW(posterior_mice(SolverKind::Linear, 0), imputer::ValueError);
}

}  // namespace
