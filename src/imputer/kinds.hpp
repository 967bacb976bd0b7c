// What each column of a table holds: numbers, or the codes of a categorical column's levels.
#pragma once

#include <cstdint>
#include <vector>

namespace imputer {

// A categorical column's entries are the codes 0 … levels − 1 of its levels, as doubles, and NaN where missing;
// a numeric column's entries are its numbers. The level values themselves (text, bools, numbers) never reach the
// core: the boundary maps them to codes and back.
struct ColumnKind {
  bool categorical = false;
  std::uint32_t levels = 0;  // the level count of a categorical column; 0 for a numeric one
  bool operator==(const ColumnKind&) const = default;
};

// One kind per column; empty stands for a table whose every column is numeric.
using ColumnKinds = std::vector<ColumnKind>;

inline bool any_categorical(const ColumnKinds& kinds) {
  for (const ColumnKind& kind : kinds)
    if (kind.categorical) return true;
  return false;
}

}  // namespace imputer
