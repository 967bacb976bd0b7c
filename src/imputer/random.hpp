// The random generator and the bit mixer that the imputers share.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "imputer/errors.hpp"

namespace imputer {

// The SplitMix64 finaliser: a bijection that spreads every input bit over the output.
constexpr std::uint64_t splitmix64_finalise(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The Xoshiro256++ generator on four 64-bit words.
class Xoshiro256pp {
 public:
  using State = std::array<std::uint64_t, 4>;

  explicit constexpr Xoshiro256pp(const State& state) noexcept : state_(state) {}

  constexpr std::uint64_t next() noexcept {
    auto& s = state_;
    const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }

  // Two bounded draws, both the high half of a widening multiply; each keeps the results that depend on it.
  //
  // Uniform in 0 … n − 1 (n ≥ 1) with one correction step and no rejection: one or two outputs per draw.
  // Predictive mean matching draws its donors so.
  std::uint64_t index(std::uint64_t n) {
    if (n == 0) throw InternalError("a uniform index was drawn from an empty range");
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    if (n < k32) {
      // m = x · n with x the upper 32 bits of an output: hi is the candidate, lo the part lost to the shift.
      const std::uint64_t m = (next() >> 32) * n;
      const std::uint64_t hi = m >> 32, lo = m & (k32 - 1);
      if (lo <= k32 - n) return hi;
      const std::uint64_t hi2 = ((next() >> 32) * n) >> 32;
      return lo + hi2 >= k32 ? hi + 1 : hi;
    }
    const unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    const auto hi = static_cast<std::uint64_t>(m >> 64), lo = static_cast<std::uint64_t>(m);
    // 0 − n is 2^64 − n in unsigned arithmetic.
    if (lo <= 0 - n) return hi;
    const auto hi2 = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    // lo + hi2 ≥ 2^64 exactly when the 64-bit sum wraps.
    return lo + hi2 < lo ? hi + 1 : hi;
  }

  // Uniform in 0 … bound − 1 (bound ≥ 1) exactly: the few 64-bit draws whose low half falls below 2^64 mod bound are
  // drawn again, so every value is equally likely. The trees of a forest draw so.
  std::uint64_t below(std::uint64_t bound) noexcept {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
      const std::uint64_t threshold = (0 - bound) % bound;
      while (low < threshold) {
        product = static_cast<unsigned __int128>(next()) * bound;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<std::uint64_t>(product >> 64);
  }

  // Uniform in [0, 1): the top 53 bits of one output, so every multiple of 2^-53 is equally likely.
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in (0, 1): the same grid moved by half a step, so that its logarithm is finite.
  double open_unit() noexcept { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

  const State& state() const noexcept { return state_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  State state_;
};

// The state keyed by (seed, index): SplitMix64 started from both, four steps. It depends on nothing else, so a
// stream comes out the same whichever worker runs it and however many streams there are.
constexpr Xoshiro256pp::State keyed_state(std::uint64_t seed, std::uint64_t index) noexcept {
  constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
  std::uint64_t x = splitmix64_finalise(seed) ^ splitmix64_finalise(index + 0x632be59bd9b4e019ULL);
  Xoshiro256pp::State state{};
  for (auto& word : state) {
    x += kGolden;
    word = splitmix64_finalise(x);
  }
  return state;
}

// A standard normal variate by the Box–Muller transform, two outputs per variate (the sine half is not kept, so
// a variate never depends on the one before): sqrt(−2 ln u1) · cos(2π u2) with u1 in (0, 1) and u2 in [0, 1).
inline double standard_normal(Xoshiro256pp& generator) {
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  const double u1 = generator.open_unit();
  const double u2 = generator.unit();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// A Gamma(shape, 1) variate, shape > 0, by Marsaglia and Tsang's squeeze and rejection (each try takes one
// normal and one uniform); below shape 1 as Gamma(shape + 1) · u^(1 / shape) with the uniform drawn last.
double standard_gamma(Xoshiro256pp& generator, double shape);

// A chi-squared variate with `degrees` > 0 degrees of freedom: 2 · Gamma(degrees / 2).
inline double chi_squared(Xoshiro256pp& generator, double degrees) { return 2.0 * standard_gamma(generator, degrees / 2.0); }

}  // namespace imputer
