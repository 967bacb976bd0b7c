// The chained-equation loop: sequential refits in fit, parallel per-column predictions in impute.
#include "imputer/mice/model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <tbb/parallel_for.h>

#include "imputer/random.hpp"

#include "imputer/mice/backend/pmm.hpp"
#include "imputer/table.hpp"

namespace imputer::mice::model {

namespace {

// Regressions need finite numbers: an infinite entry is refused before any work, naming its place.
void require_finite_entries(MatrixView input) {
  for (std::size_t i = 0; i < input.rows; ++i) {
    const auto row = input.row(i);
    for (std::size_t j = 0; j < input.cols; ++j)
      if (std::isinf(row[j]))
        throw ValueError("column " + std::to_string(j) + " holds the infinite value " + (row[j] > 0 ? "inf" : "-inf") +
                         " in row " + std::to_string(i) + "; Mice regresses on its columns and needs finite values");
  }
}

// With finite entries, a non-finite mean or prediction can only come from overflow.
void require_finite_means(const simple::ColumnMeans& means) {
  const std::vector<double>& values = means.values();
  for (std::size_t j = 0; j < values.size(); ++j)
    if (std::isinf(values[j]))
      throw ValueError("the mean of column " + std::to_string(j) +
                       " overflows to infinity; Mice needs values whose sums stay finite");
}

}  // namespace

ColumnTable ColumnTable::from(MatrixView x) {
  ColumnTable out{x.rows, x.cols, std::vector<double>(Matrix::checked_size(x.rows, x.cols))};
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out.column(j)[i] = x(i, j);
  return out;
}

void split_into(Split& sets, const ColumnTable& filled, MatrixView input, std::size_t column) {
  if (filled.rows != input.rows || filled.cols != input.cols)
    throw InternalError("the filled table and its input differ in shape");
  if (column >= input.cols) throw InternalError("column " + std::to_string(column) + " is out of range");
  // Every row is written to both lists and kept by the one it belongs to: no branch on whether it is missing,
  // which a table with scattered holes would mispredict.
  sets.missing.resize(input.rows);
  sets.observed.resize(input.rows);
  sets.train_y.resize(input.rows);
  std::size_t n_missing = 0, n_observed = 0;
  for (std::size_t i = 0; i < input.rows; ++i) {
    const double value = input(i, column);
    const bool missing = std::isnan(value);
    sets.missing[n_missing] = i;
    sets.observed[n_observed] = i;
    sets.train_y[n_observed] = value;
    n_missing += missing ? 1 : 0;
    n_observed += missing ? 0 : 1;
  }
  sets.missing.resize(n_missing);
  sets.observed.resize(n_observed);
  sets.train_y.resize(n_observed);
  // Predictor t of column j is table column t for t < j and t + 1 after it.
  const std::size_t predictors = input.cols - 1;
  const auto source = [column](std::size_t t) { return t < column ? t : t + 1; };

  // Training predictors column by column, each copied from one contiguous table column, noting on the way whether
  // every value is finite and summing it in ascending row order for its mean. The columns go in groups of four
  // whose sums advance together, so one column's additions do not wait on each other's latency; each column still
  // adds its values in row order. Each group is one task on a large table, and writes only its own columns.
  backend::Columns& train_x = sets.train_x;
  train_x.reshape(sets.observed.size(), predictors);
  const std::size_t n_obs = sets.observed.size();
  std::vector<double> means(predictors);
  std::vector<std::uint64_t> marks(predictors);
  constexpr std::size_t kGroup = 4;
  const auto gather = [&](std::size_t group) {
    const std::size_t first = group * kGroup, count = std::min(kGroup, predictors - first);
    const double* from[kGroup];
    double* into[kGroup];
    std::uint64_t mark[kGroup] = {};
    double sum[kGroup] = {};
    for (std::size_t g = 0; g < kGroup; ++g) {
      // A short last group repeats its first column into the spare slots, which are never stored.
      const std::size_t t = first + (g < count ? g : 0);
      from[g] = filled.column(source(t));
      into[g] = train_x.column(t);
    }
    const std::size_t* rows = sets.observed.data();
    const auto take = [&](std::size_t g, std::size_t k) {
      const double value = from[g][rows[k]];
      into[g][k] = value;
      mark[g] |= backend::non_finite_mark(value);
      sum[g] += value;
    };
    if (count == kGroup) {
      for (std::size_t k = 0; k < n_obs; ++k)
        for (std::size_t g = 0; g < kGroup; ++g) take(g, k);
    } else {
      for (std::size_t g = 0; g < count; ++g)
        for (std::size_t k = 0; k < n_obs; ++k) take(g, k);
    }
    for (std::size_t g = 0; g < count; ++g) {
      marks[first + g] = mark[g];
      means[first + g] = sum[g] / static_cast<double>(n_obs);
    }
  };
  const std::size_t groups = (predictors + kGroup - 1) / kGroup;
  constexpr std::size_t kParallelValues = std::size_t{1} << 20;
  if (n_obs * predictors >= kParallelValues) {
    tbb::parallel_for(std::size_t{0}, groups, gather);
  } else {
    for (std::size_t group = 0; group < groups; ++group) gather(group);
  }
  std::uint64_t all_marks = 0;
  for (const std::uint64_t mark : marks) all_marks |= mark;
  train_x.known_finite = (all_marks >> 63) == 0;
  if (n_obs > 0) train_x.known_means = std::move(means);

  // Prediction rows, row by row as the solvers predict from them.
  Matrix& test_x = sets.test_x;
  test_x.rows = sets.missing.size();
  test_x.cols = predictors;
  test_x.values.resize(Matrix::checked_size(test_x.rows, test_x.cols));
  for (std::size_t t = 0; t < predictors; ++t) {
    const double* from = filled.column(source(t));
    for (std::size_t k = 0; k < sets.missing.size(); ++k) test_x(k, t) = from[sets.missing[k]];
  }
}

std::unique_ptr<backend::Solver> make_solver(backend::SolverKind backend, double alpha,
                                             backend::SolverKind pmm_backend) {
  if (backend == backend::SolverKind::Pmm)
    return std::make_unique<backend::PMM>(backend::PMM::kDonors, pmm_backend, alpha);
  return backend::make_linear_solver(backend, alpha);
}

Mice::Mice(std::uint64_t max_iter, std::unique_ptr<backend::Solver> solver)
    : max_iter_(max_iter), solver_(std::move(solver)) {
  if (!solver_) throw InternalError("a Mice model needs a solver");
}

Mice::Mice(std::uint64_t max_iter, std::unique_ptr<backend::Solver> solver, const Sampling& sampling,
           const DrawModel& draws)
    : Mice(max_iter, std::move(solver)) {
  set_sampling(sampling, draws);
}

void Mice::set_sampling(const Sampling& sampling, const DrawModel& draws) {
  if (sampling.n_imputations == 0) throw ValueError("n_imputations must be at least 1, got 0");
  if (sampling.n_imputations > 1 && !sampling.sample_posterior)
    throw ValueError("n_imputations=" + std::to_string(sampling.n_imputations) +
                     " needs sample_posterior=True: without posterior draws every imputation is the same table");
  sampling_ = sampling;
  draws_ = draws;
}

void Mice::fit(MatrixView input, Monitor& monitor) {
  const std::vector<std::size_t> present = present_counts(input);
  for (std::size_t j = 0; j < present.size(); ++j)
    if (present[j] == 0)
      throw ValueError("column " + std::to_string(j) +
                       " has no observed value; every column needs at least one to fit on");
  if (max_iter_ >= 1) require_finite_entries(input);

  simple::ColumnMeans means = simple::ColumnMeans::of(input);
  if (max_iter_ >= 1) require_finite_means(means);
  // Without columns there is nothing to refit, however many rounds are asked for.
  const std::uint64_t iterations = input.cols == 0 ? 0 : max_iter_;
  // Rounds × columns steps (saturating: a count beyond 2^64 − 1 never finishes anyway).
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t chain_steps = input.cols != 0 && iterations > kMost / input.cols ? kMost : iterations * input.cols;

  if (sampling_.sample_posterior) {
    const std::uint64_t m = sampling_.n_imputations;
    monitor.begin(m > 1 && chain_steps > kMost / m ? kMost : chain_steps * m);
    std::vector<Chain> chains(static_cast<std::size_t>(m));
    const std::uint64_t seed = sampling_.seed.value_or(kDefaultSeed);
    // Each chain reads the input and writes only its own slot.
    tbb::parallel_for(std::size_t{0}, chains.size(), [&](std::size_t i) {
      chains[i] = fit_chain(input, means, draws_, iterations, keyed_state(seed, i), monitor);
    });
    std::optional<Matrix> training;
    if (draws_.matches() && iterations >= 1) training = input.copy();
    keep_chains(std::move(chains), std::move(training), draws_, std::move(means), max_iter_);
    return;
  }

  // The work happens on a copy of the prototype and on new rounds, swapped in only at the end, so a fit that fails
  // leaves the prototype (its generator included) and the kept rounds as they were.
  std::unique_ptr<backend::Solver> solver = solver_->clone();
  // A seed restarts the matching generator at every fit; without one it goes on from the last fit.
  if (sampling_.seed && solver->draws()) solver->restore_generator(keyed_state(*sampling_.seed, 0));
  std::vector<Round> rounds;
  monitor.begin(chain_steps);
  if (iterations >= 1) {
    // The mean fill, kept column by column: a column's training predictors are copied from contiguous columns and
    // its predictions written into one.
    ColumnTable filled = ColumnTable::from(means.fill(input));
    // A column's observed values are the same in every round, so what a solver builds from them alone (predictive
    // mean matching's donor index) is built once per column and shared by the kept models.
    std::vector<std::shared_ptr<const backend::DonorIndex>> from_targets(input.cols);
    Split sets;  // reused from column to column
    for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
      Round& round = rounds.emplace_back();
      round.reserve(input.cols);
      // Columns in order: each refit sees the values just written for the columns before it.
      for (std::size_t j = 0; j < input.cols; ++j) {
        const auto started = std::chrono::steady_clock::now();
        split_into(sets, filled, input, j);
        solver->refit_columns(sets.train_x, sets.train_y, from_targets[j]);
        const std::vector<double> predictions = solver->predict(sets.test_x);
        require_finite_predictions(predictions, j);
        write_column(filled.column(j), j, sets.missing, predictions);
        // Taken after the draws, so a matching model's generator continues from where this round left it.
        round.push_back(solver->clone());
        monitor.advance(Step{iteration + 1, j, seconds_since(started)});
      }
    }
  }
  solver_ = std::move(solver);
  rounds_ = std::move(rounds);
  chains_.clear();
  training_.reset();
  fitted_means_ = std::move(means);
  fitted_iterations_ = max_iter_;
}

void Mice::restore_chains(const std::optional<std::array<std::uint64_t, 4>>& prototype_generator,
                          std::vector<Chain> chains, std::optional<Matrix> training, const DrawModel& fitted_draws,
                          simple::ColumnMeans means, std::uint64_t fitted_iterations) {
  if (solver_->draws() != prototype_generator.has_value())
    throw ValueError("the state's solver does not match its backend parameter");
  const std::size_t columns = means.size();
  const std::uint64_t expected_rounds = columns == 0 ? 0 : fitted_iterations;
  if (chains.empty()) throw ValueError("the state keeps no chain of multiple imputation");
  const bool matching = fitted_draws.matches() && expected_rounds >= 1;
  if (training.has_value() != matching)
    throw ValueError(matching ? "the state's matching chains come without the table they were fitted on"
                              : "the state keeps a fitted table its chains do not match against");
  std::vector<std::size_t> missing_counts(columns, 0);
  if (training) {
    if (training->cols != columns)
      throw ValueError("the state's fitted table has " + std::to_string(training->cols) + " columns, its means " +
                       std::to_string(columns));
    const std::vector<std::size_t> present = present_counts(*training);
    for (std::size_t j = 0; j < columns; ++j) {
      if (present[j] == 0) throw ValueError("the state's fitted table has a column without an observed value");
      missing_counts[j] = training->rows - present[j];
    }
  }
  for (const Chain& chain : chains) {
    if (chain.rounds.size() != expected_rounds)
      throw ValueError("the state keeps a chain of " + std::to_string(chain.rounds.size()) + " rounds for " +
                       std::to_string(fitted_iterations) + " iterations");
    for (const std::vector<ChainStep>& round : chain.rounds) {
      if (round.size() != columns)
        throw ValueError("the state keeps a round of " + std::to_string(round.size()) + " steps for " +
                         std::to_string(columns) + " columns");
      for (std::size_t j = 0; j < columns; ++j) {
        const ChainStep& step = round[j];
        const bool fits = step.drawn.size() == columns && std::isfinite(step.sigma) && step.sigma >= 0.0 &&
                          step.fitted.size() == (matching ? columns : 0) &&
                          step.imputed.size() == (matching ? missing_counts[j] : 0);
        if (!fits) throw ValueError("the state keeps a chain step whose parts do not fit its table");
      }
    }
  }
  if (prototype_generator) solver_->restore_generator(*prototype_generator);
  keep_chains(std::move(chains), std::move(training), fitted_draws, std::move(means), fitted_iterations);
}

void Mice::keep_chains(std::vector<Chain> chains, std::optional<Matrix> training, const DrawModel& fitted_draws,
                       simple::ColumnMeans means, std::uint64_t fitted_iterations) noexcept {
  chains_ = std::move(chains);
  training_ = std::move(training);
  fitted_draws_ = fitted_draws;
  rounds_.clear();
  fitted_means_ = std::move(means);
  fitted_iterations_ = fitted_iterations;
}

void Mice::restore(const std::optional<std::array<std::uint64_t, 4>>& prototype_generator, std::vector<Round> rounds,
                   std::optional<simple::ColumnMeans> means, std::uint64_t fitted_iterations) {
  if (solver_->draws() != prototype_generator.has_value())
    throw ValueError("the state's solver does not match its backend parameter");
  if (means) {
    const std::size_t columns = means->size();
    const std::uint64_t expected = columns == 0 ? 0 : fitted_iterations;
    if (rounds.size() != expected)
      throw ValueError("the state keeps " + std::to_string(rounds.size()) + " rounds of solvers for " +
                       std::to_string(fitted_iterations) + " iterations");
    for (const Round& round : rounds)
      if (round.size() != columns)
        throw ValueError("the state keeps a round of " + std::to_string(round.size()) + " solvers for " +
                         std::to_string(columns) + " columns");
  } else if (!rounds.empty() || fitted_iterations != 0) {
    throw ValueError("the state keeps solvers but no fitted means");
  }
  if (prototype_generator) solver_->restore_generator(*prototype_generator);
  chains_.clear();
  training_.reset();
  rounds_ = std::move(rounds);
  fitted_means_ = std::move(means);
  fitted_iterations_ = fitted_iterations;
}

std::optional<std::array<std::uint64_t, 4>> Mice::prototype_generator() const {
  return solver_->generator_state();
}

namespace {

// Puts the generators of the kept matching models back where they stood when it was made, unless dismissed: a
// transform that fails or is stopped halfway leaves the model as it found it.
class GeneratorRewind {
 public:
  explicit GeneratorRewind(const std::vector<Mice::Round>& rounds) {
    for (const Mice::Round& round : rounds)
      for (const auto& solver : round)
        if (const auto state = solver->generator_state()) saved_.emplace_back(solver.get(), *state);
  }
  GeneratorRewind(const GeneratorRewind&) = delete;
  GeneratorRewind& operator=(const GeneratorRewind&) = delete;
  ~GeneratorRewind() {
    for (auto& [solver, state] : saved_) solver->restore_generator(state);
  }
  void dismiss() noexcept { saved_.clear(); }

 private:
  std::vector<std::pair<backend::Solver*, std::array<std::uint64_t, 4>>> saved_;
};

}  // namespace

bool Mice::impute_draws() const {
  for (const Round& round : rounds_)
    for (const auto& solver : round)
      if (solver->draws()) return true;
  return false;
}

std::vector<Matrix> Mice::impute_all(MatrixView input, Monitor& monitor) const {
  if (chains_.empty()) {
    std::vector<Matrix> tables;
    tables.push_back(impute(input, monitor));
    return tables;
  }
  check_chain_input(input);
  const std::uint64_t steps = chains_.front().rounds.size() * input.cols;
  monitor.begin(steps * chains_.size());
  std::vector<Matrix> tables(chains_.size());
  const Matrix* training = training_ ? &*training_ : nullptr;
  // Each chain reads the model and the input and writes only its own table.
  tbb::parallel_for(std::size_t{0}, chains_.size(), [&](std::size_t i) {
    tables[i] = impute_chain(chains_[i], input, *fitted_means_, fitted_draws_, training, monitor);
  });
  return tables;
}

void Mice::check_chain_input(MatrixView input) const {
  if (!fitted_means_) throw InternalError("Imputer is not fitted");
  require_fitted_columns(input.cols, fitted_means_->size());
  if (fitted_iterations_ >= 1) require_finite_entries(input);
}

Matrix Mice::impute(MatrixView input, Monitor& monitor) const {
  if (!chains_.empty()) {
    check_chain_input(input);
    monitor.begin(chains_.front().rounds.size() * input.cols);
    return impute_chain(chains_.front(), input, *fitted_means_, fitted_draws_, training_ ? &*training_ : nullptr,
                        monitor);
  }
  if (!fitted_means_) throw InternalError("Imputer is not fitted");
  const std::size_t fitted_columns = fitted_means_->size();
  // The fill starts from the fitted means, one per column, so the column counts must match at every round count.
  require_fitted_columns(input.cols, fitted_columns);
  const std::uint64_t expected_rounds = fitted_columns == 0 ? 0 : fitted_iterations_;
  if (rounds_.size() != expected_rounds)
    throw InternalError("the model keeps " + std::to_string(rounds_.size()) + " rounds for " +
                        std::to_string(fitted_iterations_) + " iterations");
  if (fitted_iterations_ >= 1) require_finite_entries(input);

  Matrix filled = fitted_means_->fill(input);
  std::vector<std::vector<std::size_t>> missing(input.cols);
  for (std::size_t j = 0; j < input.cols; ++j) missing[j] = missing_rows(input, j);

  monitor.begin(rounds_.size() * input.cols);
  GeneratorRewind rewind(rounds_);
  Matrix test_x;  // reused from column to column
  for (std::size_t r = 0; r < rounds_.size(); ++r) {
    const Round& round = rounds_[r];
    if (round.size() != input.cols) throw InternalError("a kept round has a solver count other than the columns");
    // Columns in fit's order, each predicted from the table as the columns before it left it.
    for (std::size_t j = 0; j < input.cols; ++j) {
      if (missing[j].empty()) {
        monitor.advance();
        continue;  // nothing to write; the solver would draw for no row
      }
      const auto started = std::chrono::steady_clock::now();
      rows_without_column(filled, missing[j], j, test_x);
      const std::vector<double> predictions = round[j]->predict(test_x);
      require_finite_predictions(predictions, j);
      write_column(filled.values.data() + j, j, missing[j], predictions, filled.cols);
      monitor.advance(Step{r + 1, j, seconds_since(started)});
    }
  }
  rewind.dismiss();
  return filled;
}

}  // namespace imputer::mice::model
