// The generator behind every random choice of one tree: xoshiro256++ keyed by (forest seed, tree index).
#pragma once

#include <cstdint>

namespace imputer::missforest::backend {

class TreeRandom {
 public:
  // The state depends on nothing but the forest's seed and the tree's index, so a tree
  // comes out the same whichever worker grows it and whenever.
  TreeRandom(std::uint64_t forest_seed, std::uint64_t tree_index) noexcept {
    std::uint64_t x = mix(forest_seed) ^ mix(tree_index + 0x632be59bd9b4e019ULL);
    for (auto& word : state_) {
      x += kGolden;
      word = mix(x);
    }
  }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(state_[0] + state_[3], 23) + state_[0];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform in [0, bound), bound > 0: the high half of draw * bound, redrawing the few
  // draws whose low half falls below 2^64 mod bound so that every value is equally likely.
  std::uint64_t below(std::uint64_t bound) noexcept {
    unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
      const std::uint64_t threshold = (0 - bound) % bound;
      while (low < threshold) {
        product = static_cast<unsigned __int128>(next_u64()) * bound;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<std::uint64_t>(product >> 64);
  }

 private:
  static constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  // The SplitMix64 finaliser: a bijection that spreads every input bit over the output.
  static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4];
};

}  // namespace imputer::missforest::backend
