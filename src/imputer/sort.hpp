// A stable sort of rows by 64-bit keys, and the key that orders doubles.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "imputer/table.hpp"

namespace imputer {

// The total order of doubles, except that -0.0 joins 0.0 and every NaN sorts after +infinity: for numbers, key
// order is the order of <.
inline std::uint64_t sort_key(double value) noexcept {
  if (std::isnan(value)) return std::numeric_limits<std::uint64_t>::max();
  return total_order_key(value == 0.0 ? 0.0 : value);
}

// A row and its value's sort key.
struct KeyedRow {
  std::uint64_t key;
  std::uint32_t row;
};

// Sorts by key, equal keys kept in the order they come in: a radix sort, eleven bits of the key per pass from the
// lowest, each pass a stable scatter (a pass whose digit is the same for every key is skipped). Short lists go to
// a comparison sort, which ties by row, the order they come in where rows ascend. `Vector` holds KeyedRow.
template <class Vector>
void sort_by_key(Vector& keyed) {
  const std::size_t n = keyed.size();
  if (n < 1024) {
    std::sort(keyed.begin(), keyed.end(),
              [](const KeyedRow& a, const KeyedRow& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });
    return;
  }
  constexpr unsigned kBits = 11, kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kDigits = std::size_t{1} << kBits;
  std::vector<std::uint32_t> counts(kPasses * kDigits, 0);
  for (const KeyedRow& k : keyed)
    for (unsigned pass = 0; pass < kPasses; ++pass)
      ++counts[pass * kDigits + ((k.key >> (pass * kBits)) & (kDigits - 1))];
  Vector other(n);
  KeyedRow* from = keyed.data();
  KeyedRow* to = other.data();
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    std::uint32_t* count = counts.data() + pass * kDigits;
    const unsigned shift = pass * kBits;
    if (count[(from[0].key >> shift) & (kDigits - 1)] == n) continue;  // every key has this digit
    // Each digit's first slot.
    std::uint32_t next = 0;
    for (std::size_t d = 0; d < kDigits; ++d) next += std::exchange(count[d], next);
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i].key >> shift) & (kDigits - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keyed.data()) std::copy(from, from + n, keyed.data());
}

}  // namespace imputer
