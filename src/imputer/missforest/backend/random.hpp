// The generator behind every random choice of one tree: Xoshiro256++ keyed by (forest seed, tree index).
#pragma once

#include <cstdint>

#include "imputer/random.hpp"

namespace imputer::missforest::backend {

// The state depends on nothing but the forest's seed and the tree's index, so a tree comes out the same whichever
// worker grows it and whenever.
constexpr Xoshiro256pp tree_random(std::uint64_t forest_seed, std::uint64_t tree_index) noexcept {
  constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
  std::uint64_t x = splitmix64_finalise(forest_seed) ^ splitmix64_finalise(tree_index + 0x632be59bd9b4e019ULL);
  Xoshiro256pp::State state{};
  for (auto& word : state) {
    x += kGolden;
    word = splitmix64_finalise(x);
  }
  return Xoshiro256pp(state);
}

}  // namespace imputer::missforest::backend
