// Rubin's rules for m imputations, and Student's t quantiles of their confidence intervals.
#include "imputer/pool.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

namespace imputer::pool {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A domain error throws std::domain_error, which t_quantile reports as ValueError; a quantile beyond the largest
// double is ∞, its limit. No error goes through errno or a message on standard error.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::throw_on_error>,
    boost::math::policies::pole_error<boost::math::policies::throw_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::throw_on_error>>;

// The shortest text that reads back as `value` ("0.5", "-1", "nan", "inf"), for messages.
std::string number_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The Python spelling of the entry at (row, column): `name[row]` for a single column, `name[row, column]` else.
std::string entry_text(const char* name, std::size_t row, std::size_t column, std::size_t columns) {
  return std::string(name) + "[" + std::to_string(row) + (columns == 1 ? "" : ", " + std::to_string(column)) + "]";
}

void check_entries(MatrixView estimates, MatrixView variances) {
  for (std::size_t i = 0; i < estimates.rows; ++i)
    for (std::size_t j = 0; j < estimates.cols; ++j) {
      if (!std::isfinite(estimates(i, j)))
        throw ValueError(entry_text("estimates", i, j, estimates.cols) + " is " + number_text(estimates(i, j)) +
                         "; every estimate must be finite");
      if (!std::isfinite(variances(i, j)) || variances(i, j) < 0.0)
        throw ValueError(entry_text("variances", i, j, variances.cols) + " is " + number_text(variances(i, j)) +
                         "; every variance must be finite and non-negative");
    }
}

// A power of two at most the largest magnitude in column j (1 for a column of zeros). Dividing by it is exact and
// leaves every value below 2 in magnitude, so neither the sum of m values nor the squares of their deviations can
// overflow where the values themselves do not; multiplying back is exact again. For values that overflow nothing
// the results are those of the plain formulas bit for bit.
double column_scale(MatrixView table, std::size_t j) {
  double largest = 0.0;
  for (std::size_t i = 0; i < table.rows; ++i) largest = std::max(largest, std::fabs(table(i, j)));
  return largest > 0.0 ? std::ldexp(1.0, std::ilogb(largest)) : 1.0;
}

// The mean of column j, summed in row order.
double column_mean(MatrixView table, std::size_t j) {
  const double scale = column_scale(table, j);
  double sum = 0.0;
  for (std::size_t i = 0; i < table.rows; ++i) sum += table(i, j) / scale;
  return sum / static_cast<double>(table.rows) * scale;
}

// The sample variance of column j (divisor rows - 1) about its mean `mean`; ∞ when it exceeds the largest double.
double column_variance(MatrixView table, std::size_t j, double mean) {
  const double scale = column_scale(table, j);
  const double scaled_mean = mean / scale;
  double squares = 0.0;
  for (std::size_t i = 0; i < table.rows; ++i) {
    const double deviation = table(i, j) / scale - scaled_mean;
    squares += deviation * deviation;
  }
  return squares / static_cast<double>(table.rows - 1) * scale * scale;
}

// The q with P(T > q) = upper for T ~ t(df), upper in (0, 1/2]; df >= 0.
double upper_t_quantile(double df, double upper) {
  if (upper == 0.5) return 0.0;  // the median, at every df
  if (df == 0.0) return kInf;    // the t distribution spreads without bound as df → 0
  namespace bm = boost::math;
  if (std::isinf(df)) return bm::quantile(bm::complement(bm::normal_distribution<double, Policy>(), upper));
  return bm::quantile(bm::complement(bm::students_t_distribution<double, Policy>(df), upper));
}

}  // namespace

Pooled pool(MatrixView estimates, MatrixView variances, std::optional<double> dfcom) {
  const std::size_t m = estimates.rows, k = estimates.cols;
  if (variances.rows != m || variances.cols != k)
    throw ValueError("variances holds " + std::to_string(variances.rows) + " x " + std::to_string(variances.cols) +
                     " values and estimates " + std::to_string(m) + " x " + std::to_string(k) +
                     "; there must be one variance per estimate");
  if (m < 2)
    throw ValueError("estimates holds the results of " + std::to_string(m) + " imputation" + (m == 1 ? "" : "s") +
                     "; pooling needs at least 2");
  if (dfcom && !(*dfcom > 0.0))
    throw ValueError("dfcom must be a positive number or None, not " + number_text(*dfcom));
  check_entries(estimates, variances);
  // No dfcom means an infinite one, whose ν_obs = ∞ adds nothing to 1/df.
  const double complete_df = dfcom.value_or(kInf);

  Pooled out;
  out.imputations = m;
  for (auto* column : {&out.estimate, &out.within, &out.between, &out.total, &out.std_error, &out.riv, &out.df,
                       &out.fmi})
    column->resize(k);
  const double inflation = 1.0 + 1.0 / static_cast<double>(m);
  for (std::size_t j = 0; j < k; ++j) {
    const double estimate = column_mean(estimates, j);
    const double within = column_mean(variances, j);  // finite: a mean of finite values that cannot overflow
    const double between = column_variance(estimates, j, estimate);
    const double between_part = inflation * between;  // (1 + 1/m) b, ∞ only when it exceeds the largest double
    const double total = within + between_part;

    // riv = (1 + 1/m) b / ū; with ū = 0 it is ∞ for b > 0 and 0 for b = 0.
    double riv = 0.0;
    if (within > 0.0)
      riv = between_part / within;
    else if (between_part > 0.0)
      riv = kInf;

    // λ = (1 + 1/m) b / t, in [0, 1] since t ≥ (1 + 1/m) b. ū = b = 0 makes it 0/0, whose limit along b → 0 is 0.
    // When t alone overflows, λ = 1 / (1 + ū / ((1 + 1/m) b)), 1 for b = ∞.
    double lambda = 0.0;
    if (between_part > 0.0) lambda = std::isfinite(total) ? between_part / total : 1.0 / (1.0 + within / between_part);

    // df = ν_old ν_obs / (ν_old + ν_obs) written as 1 / (1/ν_old + 1/ν_obs), which carries the limits with it:
    // λ = 0 gives 1/ν_old = 0, so df = ν_obs (∞ without dfcom); λ = 1 gives 1/ν_obs = ∞, so df = 0.
    const double inverse_old = lambda * lambda / static_cast<double>(m - 1);
    double inverse_obs = 0.0;
    if (std::isfinite(complete_df))
      inverse_obs = 1.0 / ((complete_df + 1.0) / (complete_df + 3.0) * complete_df * (1.0 - lambda));
    const double df = 1.0 / (inverse_old + inverse_obs);

    // fmi = (riv + 2 / (df + 3)) / (riv + 1), whose limit for riv = ∞ is 1; df = ∞ leaves riv / (riv + 1).
    const double fmi = std::isinf(riv) ? 1.0 : (riv + 2.0 / (df + 3.0)) / (riv + 1.0);

    out.estimate[j] = estimate;
    out.within[j] = within;
    out.between[j] = between;
    out.total[j] = total;
    out.std_error[j] = std::sqrt(total);
    out.riv[j] = riv;
    out.df[j] = df;
    out.fmi[j] = fmi;
  }
  return out;
}

double t_quantile(double df, double p) {
  if (!(p > 0.0 && p < 1.0))
    throw ValueError("the probability of a quantile must lie in (0, 1), not " + number_text(p));
  if (!(df >= 0.0)) throw ValueError("the degrees of freedom must be 0 or more, not " + number_text(df));
  try {
    // By symmetry the lower quantile at p < 1/2 is minus the upper one; 1 - p is exact for p ≥ 1/2.
    return p < 0.5 ? -upper_t_quantile(df, p) : upper_t_quantile(df, 1.0 - p);
  } catch (const std::domain_error& e) {
    throw ValueError("Student's t quantile at df = " + number_text(df) + " and p = " + number_text(p) +
                     " is undefined: " + e.what());
  }
}

Interval confidence_interval(const Pooled& pooled, double level) {
  if (!(level > 0.0 && level < 1.0)) throw ValueError("level must lie in (0, 1), not " + number_text(level));
  // The tail beyond the upper bound: (1 - level) / 2 keeps its precision for a level near 1, where (1 + level) / 2
  // would round to 1.
  const double upper_tail = (1.0 - level) / 2.0;
  Interval out;
  out.lower.resize(pooled.columns());
  out.upper.resize(pooled.columns());
  for (std::size_t j = 0; j < pooled.columns(); ++j) {
    double quantile = 0.0;
    try {
      quantile = upper_t_quantile(pooled.df[j], upper_tail);
    } catch (const std::domain_error& e) {
      throw ValueError("Student's t quantile at df = " + number_text(pooled.df[j]) + " and level " +
                       number_text(level) + " is undefined: " + e.what());
    }
    // A std_error of 0 is a point whatever the quantile (∞ · 0 would be NaN), and so is a quantile of 0.
    const double half_width = quantile == 0.0 || pooled.std_error[j] == 0.0 ? 0.0 : quantile * pooled.std_error[j];
    out.lower[j] = pooled.estimate[j] - half_width;
    out.upper[j] = pooled.estimate[j] + half_width;
  }
  return out;
}

}  // namespace imputer::pool
