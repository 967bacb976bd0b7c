// What the core tests share: the special values and a bit-for-bit comparison of doubles.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace test_support {

inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Equal bit for bit: tells -0.0 from 0.0 and NaN payloads apart, and a NaN equals itself.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace test_support
