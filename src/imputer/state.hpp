// The class bodies of saved states (the envelope around them is serial.hpp's).
//
// Every body below is written after the parameters; `fitted` is the envelope's flag.
//   SimpleImputer    fill values (the means, medians or most frequent values as its strategy says, and a
//                    categorical column's most frequent level code): present flag (u8), then a vector
//   ConstantImputer  nothing: the value is a parameter
//   KnnImputer       donor matrix: present flag, rows (u64), cols (u64), then a vector of rows x cols
//   Mice             prototype generator: present flag, then four u64 words; fitted iterations (u64);
//                    means (as SimpleImputer); stored-target lists (u64 count: one per column when the
//                    kept solvers match donors, else 0), each a vector; solver count (u64: rounds x
//                    columns), then the solver records round after round, column by column; from
//                    version 3 on, the chains of multiple imputation: present flag, then the fitted
//                    backend and inner kind bytes and alpha, the fitted table (present flag, rows,
//                    cols, a vector), the chain count, and per chain its four generator words, its
//                    round count and per round and column the drawn coefficients (a vector), sigma,
//                    the fitted coefficients and the imputed cells (vectors); a model with chains
//                    keeps no point solvers
//   MissForest       generator: eight u32 key words, stream, block counter, words read of the last
//                    block (u64 each); fills (as SimpleImputer's means: a categorical column's is its
//                    most frequent level); forest count (u64), then the forests; from version 3 on, when
//                    a column is categorical (and only then, so other states end at the forests): the
//                    kind count (u64, one per column), then per column its categorical flag (u8), level
//                    count (u32) and seen levels (a u64 count, then ascending u32 codes); a categorical
//                    column's forest holds classification trees, whose leaves are level codes
// Each solver, forest and tree writes and reads its own record (Solver::write and read_solver in
// mice/backend/solver.hpp, RandomForest and DecisionTree in missforest/backend): this file keeps
// the class bodies around them and checks the parts against each other. A matching solver's
// stored targets are its column's list. Format version 1 kept one solver per column, each
// matching record with its stored targets inline; of Mice it is read only when unfitted.
//
// The readers take a model built from the state's parameters and put the learned state into it
// only once all of it has been read and checked; a refusal is a ValueError and changes nothing.
#pragma once

#include "imputer/constant.hpp"
#include "imputer/knn/model.hpp"
#include "imputer/mice/model.hpp"
#include "imputer/missforest/model.hpp"
#include "imputer/serial.hpp"
#include "imputer/simple.hpp"

namespace imputer::state {

void write(serial::Writer& out, const simple::SimpleImputer& model);
void read(serial::Reader& in, bool fitted, simple::SimpleImputer& model);

void write(serial::Writer& out, const constant::ConstantImputer& model);
void read(serial::Reader& in, bool fitted, constant::ConstantImputer& model);

void write(serial::Writer& out, const knn::KnnImputer& model);
void read(serial::Reader& in, bool fitted, knn::KnnImputer& model);

void write(serial::Writer& out, const mice::model::Mice& model);
void read(serial::Reader& in, bool fitted, mice::model::Mice& model);

void write(serial::Writer& out, const missforest::model::MissForest& model);
void read(serial::Reader& in, bool fitted, missforest::model::MissForest& model);

// The column count a fitted model knows from its own learned state (none for ConstantImputer, which
// learns nothing): what a state of a version without the input features gives as its count.
std::optional<std::size_t> fitted_columns(const simple::SimpleImputer& model);
std::optional<std::size_t> fitted_columns(const constant::ConstantImputer& model);
std::optional<std::size_t> fitted_columns(const knn::KnnImputer& model);
std::optional<std::size_t> fitted_columns(const mice::model::Mice& model);
std::optional<std::size_t> fitted_columns(const missforest::model::MissForest& model);

// The bytes a model's learned state takes in memory at the widths it is held in (means, donor
// matrix, coefficients, stored targets, and for each tree node its value, plus the feature of a
// split): the yardstick of a saved state's size.
std::size_t learned_bytes(const simple::SimpleImputer& model);
std::size_t learned_bytes(const knn::KnnImputer& model);
std::size_t learned_bytes(const mice::model::Mice& model);
std::size_t learned_bytes(const missforest::model::MissForest& model);

}  // namespace imputer::state
