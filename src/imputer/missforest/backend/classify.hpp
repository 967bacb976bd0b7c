// Classification trees: Gini splits over presorted predictors, leaves that hold their majority level.
#pragma once

#include <cstdint>
#include <span>

#include "imputer/missforest/backend/random.hpp"
#include "imputer/missforest/backend/tree.hpp"

namespace imputer::missforest::backend {

// Grows a classification tree on the multiset of training rows in which row r appears draws[r] times; the targets
// of `training` are level codes (whole numbers). Each split is the one that most reduces the weighted Gini impurity
// among a fresh random choice of settings.features_per_split predictors, with thresholds halfway between
// consecutive distinct values as in grow_tree; a leaf holds the level its draws hold most often, the lowest code
// among equals, as its value. `random` makes every choice of predictors, in the same order as grow_tree makes
// them. The same tree at every vector width: this grower scans one entry at a time.
DecisionTree grow_classification_tree(const TrainingSet& training, const TreeSettings& settings,
                                      std::span<const std::uint32_t> draws, Xoshiro256pp& random);

}  // namespace imputer::missforest::backend
