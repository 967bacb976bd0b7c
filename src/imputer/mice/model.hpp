// The chained-equation imputer: every column regressed on all the others, repeatedly, from a column-mean start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/mice/chains.hpp"
#include "imputer/progress.hpp"
#include "imputer/simple.hpp"

namespace imputer::mice::model {

// The training and prediction sets of one column j: the rows of the filled table without column j,
// split by whether column j of the input is observed.
struct Split {
  backend::Columns train_x;          // n_obs x (p − 1), rows where column j is observed, column by column
  Matrix test_x;                     // n_miss x (p − 1), rows where column j is missing
  std::vector<double> train_y;       // the observed cells of column j, in row order
  std::vector<std::size_t> missing;  // the rows where column j is missing, ascending
  std::vector<std::size_t> observed;  // the rows where column j is observed, ascending
};

// A table stored column after column: entry (i, j) at values[j · rows + i].
struct ColumnTable {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;

  const double* column(std::size_t j) const { return values.data() + j * rows; }
  double* column(std::size_t j) { return values.data() + j * rows; }
  static ColumnTable from(MatrixView x);
};

// Written into `sets` so that its storage serves column after column. Missing is decided from `input`, never from
// `filled`, so a cell filled earlier is predicted again.
void split_into(Split& sets, const ColumnTable& filled, MatrixView input, std::size_t column);

// The solver a constructor asks for: least squares, ridge with `alpha`, or predictive mean matching with
// `pmm_backend` (least squares or ridge) as its inner regression; `pmm_backend` is looked at only then.
std::unique_ptr<backend::Solver> make_solver(backend::SolverKind backend, double alpha,
                                             backend::SolverKind pmm_backend);

class Mice {
 public:
  // The solvers of one round of fit, one per column in column order.
  using Round = std::vector<std::unique_ptr<backend::Solver>>;

  Mice(std::uint64_t max_iter, std::unique_ptr<backend::Solver> solver);
  // With multiple imputation: `draws` names the regression `solver` is built from, which posterior draws are made
  // around. ValueError for n_imputations 0, or above 1 without sample_posterior.
  Mice(std::uint64_t max_iter, std::unique_ptr<backend::Solver> solver, const Sampling& sampling,
       const DrawModel& draws);

  // With sample_posterior: `n_imputations` chains (fit_chain) on the worker pool, chain i from the generator keyed
  // by (seed, i), each kept with its draws; a chain's results depend neither on how many chains run nor on the
  // threads. Without: the point imputation below, its matching generator restarted from (seed, 0) when a seed is
  // set. Either way every earlier learned state is replaced.
  //
  // Mean fill, then `max_iter` rounds over the columns in order, each column refitted on its observed rows and its
  // missing cells overwritten by the predictions, so each column sees the values just written for the ones before
  // it. Every round's solvers are kept, each as it stood right after its column's predictions. A table with a
  // column that has no observed value is refused before anything changes, and a fit that fails leaves the model as
  // it was. `monitor` counts one step per column of every round and may stop the fit between columns.
  void fit(MatrixView input, Monitor& monitor);
  void fit(MatrixView input) {
    Monitor quiet;
    fit(input, quiet);
  }

  // Replays fit: the missing cells are filled with the fitted means, then for every kept round and every column in
  // order the column's missing cells are predicted from the current table by that round's solver and written, so
  // the next column sees them. Present cells are never changed. A table with another column count is refused. With
  // least squares and ridge each row's result depends only on that row, and `impute` of the fitted table gives the
  // table reached inside fit, bit for bit. Only the generators of predictive mean matching models change, and only
  // when the call succeeds: one that fails or is stopped puts them back. `monitor` counts one step per column of
  // every round and may stop the call between columns.
  //
  // With sample_posterior this is the first chain's table (impute_chain), and nothing of the model changes: every
  // call draws from copies of the generators where fit left them, so calls give the same tables.
  Matrix impute(MatrixView input, Monitor& monitor) const;
  Matrix impute(MatrixView input) const {
    Monitor quiet;
    return impute(input, quiet);
  }
  // Every chain's table, in chain order (one table without sample_posterior: `impute`'s). The chains run on the
  // worker pool.
  std::vector<Matrix> impute_all(MatrixView input, Monitor& monitor) const;
  // Whether `impute` moves generators (the kept models match predictive means), so that two calls cannot share
  // the model.
  bool impute_draws() const;

  std::uint64_t max_iter() const { return max_iter_; }
  const backend::Solver& solver() const { return *solver_; }
  // The kept solvers, round after round; empty before the first fit and for a table without columns.
  const std::vector<Round>& rounds() const { return rounds_; }
  const std::optional<simple::ColumnMeans>& fitted_means() const { return fitted_means_; }
  // The rounds `impute` runs: the `max_iter` of the last fit, whatever it has been set to since.
  std::uint64_t fitted_iterations() const { return fitted_iterations_; }

  const Sampling& sampling() const { return sampling_; }
  const DrawModel& draw_model() const { return draws_; }
  // The chains of the last fit with sample_posterior; empty otherwise.
  const std::vector<Chain>& chains() const { return chains_; }
  // The table the last fit saw, kept when its chains match predictive means; absent otherwise.
  const std::optional<Matrix>& training() const { return training_; }
  // The draw model and chain count the kept chains were fitted with: transform replays with them.
  const DrawModel& fitted_draw_model() const { return fitted_draws_; }

  // New settings, used from the next fit on: the learned state and what `impute` does stay as they are.
  void set_max_iter(std::uint64_t max_iter) { max_iter_ = max_iter; }
  void set_sampling(const Sampling& sampling, const DrawModel& draws);
  void set_solver(std::unique_ptr<backend::Solver> solver) {
    if (!solver) throw InternalError("a Mice model needs a solver");
    solver_ = std::move(solver);
  }
  std::unique_ptr<backend::Solver> take_solver() && { return std::move(solver_); }

  // The generator words of a predictive-mean-matching prototype, which the next fit continues from; absent for the
  // other solvers.
  std::optional<std::array<std::uint64_t, 4>> prototype_generator() const;
  // Puts back a saved learned state into a model built with the saved settings. Throws ValueError, changing
  // nothing, when the parts do not fit together (a generator for a solver without one, a round count other than
  // the fitted iterations, a round without one solver per column).
  void restore(const std::optional<std::array<std::uint64_t, 4>>& prototype_generator, std::vector<Round> rounds,
               std::optional<simple::ColumnMeans> means, std::uint64_t fitted_iterations);
  // The same for a model fitted with sample_posterior: its chains, the table they match against (predictive mean
  // matching only) and the draw model they were fitted with. ValueError, changing nothing, when the parts do not
  // fit together.
  void restore_chains(const std::optional<std::array<std::uint64_t, 4>>& prototype_generator,
                      std::vector<Chain> chains, std::optional<Matrix> training, const DrawModel& fitted_draws,
                      simple::ColumnMeans means, std::uint64_t fitted_iterations);

 private:
  // Replaces the learned state by chains of multiple imputation.
  void keep_chains(std::vector<Chain> chains, std::optional<Matrix> training, const DrawModel& fitted_draws,
                   simple::ColumnMeans means, std::uint64_t fitted_iterations) noexcept;
  // The checks `impute` makes of a table before a chain replays on it.
  void check_chain_input(MatrixView input) const;

  std::uint64_t max_iter_;
  std::unique_ptr<backend::Solver> solver_;
  // Invariant once fitted: `fitted_iterations_` rounds of one solver per fitted column, or none without columns.
  std::vector<Round> rounds_;
  // The column means of the last fitted table: the number of columns it had, and the starting fill of `impute`.
  // Absent before the first fit.
  std::optional<simple::ColumnMeans> fitted_means_;
  std::uint64_t fitted_iterations_ = 0;
  Sampling sampling_;
  DrawModel draws_;
  // Invariant once fitted with sample_posterior: one chain per imputation, each with `fitted_iterations_` rounds
  // of one step per column (none without columns), and `training_` present exactly when they match predictive
  // means; `rounds_` is then empty. Fitted without it, `chains_` is empty.
  std::vector<Chain> chains_;
  std::optional<Matrix> training_;
  DrawModel fitted_draws_;
};

}  // namespace imputer::mice::model
