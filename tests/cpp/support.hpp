// What the core tests share: the special values, a bit-for-bit comparison of doubles and a table with holes.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>

#include "imputer/matrix.hpp"

namespace test_support {

inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Equal bit for bit: tells -0.0 from 0.0 and NaN payloads apart, and a NaN equals itself.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// rows x cols, columns correlated through a shared factor, `missing_share` of the cells NaN; fixed seed.
inline imputer::Matrix correlated_table(std::size_t rows, std::size_t cols, double missing_share, std::uint32_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  imputer::Matrix m(rows, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    const double factor = normal(engine);
    for (std::size_t j = 0; j < cols; ++j) {
      const double value = (1.0 + 0.3 * static_cast<double>(j)) * factor + 0.5 * normal(engine);
      m(i, j) = uniform(engine) < missing_share ? kNan : value;
    }
  }
  return m;
}

}  // namespace test_support
