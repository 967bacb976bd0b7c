// Multiple imputation by chained equations: chains whose imputed values are draws from the posterior predictive
// distribution, each with a generator of its own, kept with every round's drawn parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imputer/matrix.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/progress.hpp"
#include "imputer/random.hpp"
#include "imputer/simple.hpp"

namespace imputer::mice::model {

// How many tables a fit keeps and how their draws are seeded.
struct Sampling {
  // Whether imputed values are posterior draws; without them there is one chain, today's point imputation.
  bool sample_posterior = false;
  // The chains fit runs and keeps, one completed table each; more than one needs `sample_posterior`.
  std::uint64_t n_imputations = 1;
  // Chain i draws from the generator keyed by (seed, i). Absent: the fixed default kDefaultSeed with
  // `sample_posterior`, and without it the matching generator's fixed initial state, continued from fit to fit.
  std::optional<std::uint64_t> seed;
};

// The seed that posterior draws use when none is given.
inline constexpr std::uint64_t kDefaultSeed = 0;

// The regression that draws are made around.
struct DrawModel {
  backend::SolverKind backend = backend::SolverKind::Pmm;
  backend::SolverKind inner = backend::SolverKind::Linear;  // predictive mean matching's regression
  double alpha = 1.0;

  bool matches() const { return backend == backend::SolverKind::Pmm; }
  // The regression fitted to each column: the backend, or the inner one of predictive mean matching.
  backend::SolverKind regression() const { return matches() ? inner : backend; }
};

// What one column's step of one round of a chain keeps.
struct ChainStep {
  std::vector<double> drawn;    // b*, β*: the missing rows' predicted means
  double sigma = 0.0;           // σ*: the noise least squares and ridge add to each imputed value
  std::vector<double> fitted;   // b̂, ŵ: the observed rows' predicted means (predictive mean matching only)
  std::vector<double> imputed;  // what the step wrote into the training table's missing cells of the column, in
                                // row order (predictive mean matching only: later steps match against them)
  bool operator==(const ChainStep&) const = default;
};

struct Chain {
  // rounds[r][j]: column j's step in round r.
  std::vector<std::vector<ChainStep>> rounds;
  // Where fit left the chain's generator: every transform draws from a copy starting here.
  Xoshiro256pp::State generator{};
  bool operator==(const Chain&) const = default;
};

// One chain of fit from the generator state `start`: the mean fill of `input`, then `rounds` rounds over the
// columns in order. Each column's regression is fitted on its observed rows, its parameters drawn from their
// posterior (backend::draw_posterior), and its missing cells overwritten by draws from the posterior predictive
// distribution: b* + x · β* + σ* ε with ε ~ N(0, 1) drawn row by row (least squares, ridge), or the observed value
// of one of the five observed rows whose fitted means b̂ + x · ŵ are nearest to b* + x · β*, drawn uniformly
// row by row (predictive mean matching). Every column draws its parameters in every round, also one without
// missing cells. `monitor` counts one step per column of every round.
Chain fit_chain(MatrixView input, const simple::ColumnMeans& means, const DrawModel& model, std::uint64_t rounds,
                const Xoshiro256pp::State& start, Monitor& monitor);

// The completed table of a fitted chain for `input`: the fitted means fill it, then every kept round and column in
// order predicts the column's missing cells from the table as the columns before it left it, with the kept
// parameters and draws from a copy of the chain's generator. Predictive mean matching matches against the fitted
// table `training` as it stood at each step, replayed from its kept imputed cells. Present cells are never changed.
Matrix impute_chain(const Chain& chain, MatrixView input, const simple::ColumnMeans& means, const DrawModel& model,
                    const Matrix* training, Monitor& monitor);

// Writes `predictions` into the rows `rows` of column `column`: `into` is that column of a table stored column by
// column, or its first entry with `stride` the row length of one stored row by row.
void write_column(double* into, std::size_t column, std::span<const std::size_t> rows,
                  std::span<const double> predictions, std::size_t stride = 1);
// ValueError naming the column when a prediction is not finite (overflow).
void require_finite_predictions(std::span<const double> predictions, std::size_t column);

}  // namespace imputer::mice::model
