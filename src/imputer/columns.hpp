// What fit learns of a table's columns beyond their names: how each one is read and given back, and a
// categorical column's levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "imputer/kinds.hpp"

namespace imputer {

// The most levels a categorical column may have. A column with more distinct values is an identifier or free text,
// not a category: it is refused rather than filled with one of thousands of values.
inline constexpr std::size_t kMaxLevels = 1000;

// The form a column takes in and out: numbers, or one of the categorical forms whose levels are held as codes.
enum class ColumnForm : std::uint8_t {
  Numeric = 0,
  Category = 1,  // a category column: levels are its categories, in their declared order
  Bool = 2,      // a bool column: levels False, True
  Boolean = 3,   // a nullable boolean column: levels False, True
  Text = 4,      // an object column of str: levels are the distinct values in sorted order
  TextDtype = 5  // a column of a string dtype (`dtype` names it): levels as for Text
};
inline constexpr std::uint8_t kLastForm = static_cast<std::uint8_t>(ColumnForm::TextDtype);

// One level as the saved state keeps it: text, a truth value, an integer or a float.
using Level = std::variant<std::string, bool, std::int64_t, double>;

struct ColumnRecord {
  ColumnForm form = ColumnForm::Numeric;
  bool ordered = false;    // a category column's ordered flag
  std::string dtype;       // the string dtype's name, for TextDtype
  std::vector<Level> levels;  // code k stands for levels[k]; empty for a numeric column
  bool operator==(const ColumnRecord&) const = default;
};

// Empty stands for a table whose every column is numeric, as for ColumnKinds.
using ColumnRecords = std::vector<ColumnRecord>;

inline ColumnKinds kinds_of(const ColumnRecords& records) {
  ColumnKinds kinds;
  kinds.reserve(records.size());
  for (const ColumnRecord& record : records)
    kinds.push_back(record.form == ColumnForm::Numeric
                        ? ColumnKind{}
                        : ColumnKind{true, static_cast<std::uint32_t>(record.levels.size())});
  return kinds;
}

}  // namespace imputer
