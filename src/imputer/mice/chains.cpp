// The chains of multiple imputation: fitted one after another within a chain, replayed by transform.
#include "imputer/mice/chains.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "imputer/mice/backend/posterior.hpp"
#include "imputer/mice/model.hpp"
#include "imputer/table.hpp"

namespace imputer::mice::model {

namespace {

// Donors per missing cell of predictive mean matching.
constexpr std::size_t kDonors = 5;

// The imputed values of one column's missing rows `test_x`, drawn row by row in row order.
std::vector<double> draw_values(const MatrixView test_x, const ChainStep& step, const backend::MeanMatcher* matcher,
                                Xoshiro256pp& generator) {
  // One value per missing row, and a pool with room for the kDonors donor values of one row,
  // reused from row to row.
  std::vector<double> values(test_x.rows);
  std::array<double, kDonors> pool{};
  for (std::size_t k = 0; k < test_x.rows; ++k) {
    // The predicted mean b* + x · β* of row k, from the step's drawn parameters. Each row takes
    // its generator draws only after the rows before it, so the same starting state and row order
    // give the same values.
    const double mean = backend::linear_prediction(test_x.row(k), step.drawn);
    if (matcher == nullptr) {
      // Least squares and ridge: the mean plus σ* times one standard normal draw per row.
      values[k] = mean + step.sigma * standard_normal(generator);
    } else {
      // Predictive mean matching: the matcher writes up to kDonors donor values into pool and
      // returns how many, and one of them is picked by index from the generator.
      const std::size_t count = matcher->donors(mean, kDonors, pool.data());
      values[k] = pool[generator.index(count)];
    }
  }
  return values;
}

// A column's observed rows with their values, and its missing rows, both ascending.
struct Rows {
  std::vector<std::size_t> observed;
  std::vector<double> values;
  std::vector<std::size_t> missing;
};

// One pass in row order: a NaN cell goes to missing; any other goes to observed, with its value at
// the same position in values.
Rows rows_of(MatrixView table, std::size_t column) {
  Rows rows;
  for (std::size_t i = 0; i < table.rows; ++i) {
    const double value = table(i, column);
    if (std::isnan(value)) {
      rows.missing.push_back(i);
    } else {
      rows.observed.push_back(i);
      rows.values.push_back(value);
    }
  }
  return rows;
}

// b̂ + x · ŵ of the rows `observed` of `table`, the predictors being every column but `column` in order, summed as
// backend::fitted_values sums the same rows gathered into columns (intercept first, then predictor by predictor),
// so that the bits are those of fit's, without gathering the predictors.
void fitted_means(const ColumnTable& table, std::span<const std::size_t> observed, std::size_t column,
                  std::span<const double> coefficients, std::vector<double>& out) {
  // One intercept plus one weight per other column, so a table of 4 columns needs 4 coefficients.
  if (coefficients.size() != table.cols) throw InternalError("a kept step's coefficients do not fit its table");
  out.assign(observed.size(), coefficients[0]);
  for (std::size_t t = 0; t + 1 < table.cols; ++t) {
    // Predictor t skips the imputed column: for column 1 of 4 columns, t = 0, 1, 2 reads table
    // columns 0, 2, 3.
    const double* from = table.column(t < column ? t : t + 1);
    const double weight = coefficients[t + 1];
    // All rows get one predictor before any row gets the next, the same order of additions as
    // fitted_values, so the means match fit's to the bit.
    for (std::size_t k = 0; k < observed.size(); ++k) out[k] += from[observed[k]] * weight;
  }
}

}  // namespace

void write_column(double* into, std::size_t column, std::span<const std::size_t> rows,
                  std::span<const double> predictions, std::size_t stride) {
  // A count mismatch would write too few cells or read past predictions.
  if (predictions.size() != rows.size())
    throw InternalError("a solver returned " + std::to_string(predictions.size()) + " predictions for " +
                        std::to_string(rows.size()) + " missing cells of column " + std::to_string(column));
  // The stride picks the layout. With 3 columns stored row by row, `into` at entry j, and row 2,
  // the write lands at into[6].
  for (std::size_t k = 0; k < rows.size(); ++k) into[rows[k] * stride] = predictions[k];
}

void require_finite_predictions(std::span<const double> predictions, std::size_t column) {
  for (const double v : predictions)
    if (!std::isfinite(v))
      throw ValueError("the regression of column " + std::to_string(column) +
                       " predicted a non-finite value (values too large for the regression, or an unusable alpha)");
}

Chain fit_chain(MatrixView input, const simple::ColumnMeans& means, const DrawModel& model, std::uint64_t rounds,
                const Xoshiro256pp::State& start, Monitor& monitor) {
  Chain chain;
  Xoshiro256pp generator(start);
  // With no rounds or no columns, the chain keeps no rounds and its generator stays at `start`.
  if (rounds >= 1 && input.cols >= 1) {
    ColumnTable filled = ColumnTable::from(means.fill(input));
    Split sets;  // reused from column to column
    for (std::uint64_t r = 0; r < rounds; ++r) {
      std::vector<ChainStep>& round = chain.rounds.emplace_back();
      round.reserve(input.cols);
      for (std::size_t j = 0; j < input.cols; ++j) {
        const auto started = std::chrono::steady_clock::now();
        // The predictors come from the current filled table, but the observed and missing rows
        // come from the NaN cells of `input`.
        split_into(sets, filled, input, j);
        backend::PosteriorFit fit =
            backend::fit_and_draw(sets.train_x, sets.train_y, model.regression(), model.alpha, generator);
        ChainStep& step = round.emplace_back();
        step.drawn = std::move(fit.draw.coefficients);
        step.sigma = fit.draw.sigma;
        std::optional<backend::MeanMatcher> matcher;
        if (model.matches()) {
          // The matcher is built only when some cell will be drawn. It pairs the observed rows'
          // fitted means with their values.
          if (!sets.missing.empty()) matcher.emplace(fit.fitted, sets.train_y);
          // Kept even for a column without missing cells, since a later input may have holes in it
          // that impute_chain matches.
          step.fitted = std::move(fit.estimate);
        }
        std::vector<double> values =
            draw_values(sets.test_x, step, matcher ? &*matcher : nullptr, generator);
        require_finite_predictions(values, j);
        // Written before the next column's split, so later columns train on these values.
        write_column(filled.column(j), j, sets.missing, values);
        // impute_chain writes these back into its replay of the training table.
        if (model.matches()) step.imputed = std::move(values);
        monitor.advance(Step{r + 1, j, seconds_since(started)});
      }
    }
  }
  // Taken after every draw, so transforms do not repeat the draws of fit.
  chain.generator = generator.state();
  return chain;
}

Matrix impute_chain(const Chain& chain, MatrixView input, const simple::ColumnMeans& means, const DrawModel& model,
                    const Matrix* training, Monitor& monitor) {
  if (means.size() != input.cols) throw InternalError("a chain was given a table of another width");
  // Matching rebuilds fit's table from `training`, so it cannot run without a table of the same
  // width.
  if (model.matches() && !chain.rounds.empty() && (training == nullptr || training->cols != input.cols))
    throw InternalError("a matching chain needs the table it was fitted on");
  Matrix filled = means.fill(input);
  std::vector<std::vector<std::size_t>> missing(input.cols);
  for (std::size_t j = 0; j < input.cols; ++j) missing[j] = missing_rows(input, j);
  // The fitted table as each step of fit saw it, for matching, with each column's observed and missing rows.
  std::optional<ColumnTable> replayed;
  std::vector<Rows> training_rows;
  if (model.matches() && !chain.rounds.empty()) {
    // The same mean fill fit started from, so writing back the kept imputed cells step by step
    // recreates each table fit saw.
    replayed = ColumnTable::from(means.fill(*training));
    training_rows.reserve(input.cols);
    for (std::size_t j = 0; j < input.cols; ++j) training_rows.push_back(rows_of(*training, j));
  }
  Xoshiro256pp generator(chain.generator);
  Matrix test_x;
  std::vector<double> fitted;
  for (std::size_t r = 0; r < chain.rounds.size(); ++r) {
    const std::vector<ChainStep>& round = chain.rounds[r];
    if (round.size() != input.cols) throw InternalError("a kept round has a step count other than the columns");
    for (std::size_t j = 0; j < input.cols; ++j) {
      const auto started = std::chrono::steady_clock::now();
      const ChainStep& step = round[j];
      std::optional<backend::MeanMatcher> matcher;
      if (replayed && !missing[j].empty()) {
        // The fitted means are computed before column j's kept values are written back, which is
        // the state fit was in when it built its matcher.
        fitted_means(*replayed, training_rows[j].observed, j, step.fitted, fitted);
        matcher.emplace(fitted, training_rows[j].values);
      }
      if (!missing[j].empty()) {
        rows_without_column(filled, missing[j], j, test_x);
        const std::vector<double> values = draw_values(test_x, step, matcher ? &*matcher : nullptr, generator);
        require_finite_predictions(values, j);
        write_column(filled.values.data() + j, j, missing[j], values, filled.cols);
      }
      // Written even when the input has no missing cells in column j, so the replay stays in step
      // for the columns after it.
      if (replayed) write_column(replayed->column(j), j, training_rows[j].missing, step.imputed);
      monitor.advance(Step{r + 1, j, seconds_since(started)});
    }
  }
  return filled;
}

}  // namespace imputer::mice::model
