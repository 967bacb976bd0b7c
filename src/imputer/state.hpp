// The class bodies of saved states (the envelope around them is serial.hpp's).
//
// Every body below is written after the parameters; `fitted` is the envelope's flag.
//   SimpleImputer    means: present flag (u8), then a vector
//   ConstantImputer  nothing: the value is a parameter
//   KnnImputer       donor matrix: present flag, rows (u64), cols (u64), then a vector of rows x cols
//   Mice             prototype generator: present flag, then four u64 words; fitted iterations (u64);
//                    means (as SimpleImputer); solver count (u64), then one solver record per column
//   MissForest       generator: eight u32 key words, stream, block counter, words read of the last
//                    block (u64 each); means (as SimpleImputer); forest count (u64), then the forests
// A solver record is a kind byte, 1 least squares (coefficients), 2 ridge (alpha f64, coefficients),
// 3 predictive mean matching (donors u64, four generator words, stored targets, inner solver record
// of kind 1 or 2). A forest is n_trees, max_depth, min_samples_leaf, seed, tree count (u64 each),
// then the trees; a tree is its node count (u64) and its nodes in preorder, each a u32 (the split
// feature, or 0xFFFFFFFF for a leaf) and an f64 (the threshold, or the leaf value), a split followed
// by its first subtree, then its second.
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
