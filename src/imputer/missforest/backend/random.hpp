// The generator behind every random choice of one tree: Xoshiro256++ keyed by (forest seed, tree index).
#pragma once

#include <cstdint>

#include "imputer/random.hpp"

namespace imputer::missforest::backend {

// The state depends on nothing but the forest's seed and the tree's index, so a tree comes out the same whichever
// worker grows it and whenever.
constexpr Xoshiro256pp tree_random(std::uint64_t forest_seed, std::uint64_t tree_index) noexcept {
  return Xoshiro256pp(keyed_state(forest_seed, tree_index));
}

}  // namespace imputer::missforest::backend
