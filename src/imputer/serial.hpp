// The saved state of an imputer: a versioned little-endian byte layout, and the bounds-checked
// writer and reader of its parts.
//
//   offset  size  field
//        0     4  format tag "MRVS"
//        4     2  format version (kVersion)
//        6     1  class tag (ClassTag)
//        7     1  flags: bit 0 = fitted; the other bits are zero
//        8     8  total length of the state in bytes, checksum included
//       16     .  parameters: a count (u64), then per parameter a kind byte and its value
//        .     .  from version 2 on, what fit learned of its input's columns, for every class:
//                 a present byte and the column count (u64); a present byte and the column
//                 names (a count, then each as a text); the output kind byte (OutputKind)
//        .     .  from version 3 on, the forms of the columns: a present byte (0 when every column is
//                 numeric), then a count equal to the column count and per column its form byte
//                 (ColumnForm), the ordered flag, the dtype name (a text) and its levels: a count,
//                 then each as a type byte (LevelType) and a text, a flag, an i64 or an f64
//        .     .  the class's own body (see state.hpp)
//   len-8      8  checksum of every byte before it (see checksum())
//
// Integers are unsigned little-endian; floats are IEEE 754 binary64 little-endian; a vector is its
// length (u64) followed by its elements; a text is its byte length (u64) followed by UTF-8.
// Reading never touches a byte past the end: every refusal is a ValueError naming what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imputer/columns.hpp"
#include "imputer/errors.hpp"

namespace imputer::serial {

inline constexpr char kFormatTag[4] = {'M', 'R', 'V', 'S'};
// The version this build writes. It reads every version from kOldestVersion on: `layout_of` says what an
// envelope of each version holds, a parameter added since names its version (ExpectedParam), and a class body's
// reader asks `Reader::version` (state.hpp). Version 2 added the input's columns to every envelope, `verbose` to
// Mice, MissForest and KnnImputer, and the solvers of every round to Mice's body. Version 3 added true/false
// parameter values, Mice's sample_posterior, n_imputations and seed, and its chains of multiple imputation,
// SimpleImputer's strategy, and the forms and levels of the input's columns.
inline constexpr std::uint16_t kVersion = 3;
inline constexpr std::uint16_t kOldestVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kChecksumSize = 8;

enum class ClassTag : std::uint8_t { Simple = 1, Constant = 2, Knn = 3, Mice = 4, MissForest = 5 };
// "SimpleImputer", "KnnImputer", ... ; "an unknown class" for any other byte.
std::string_view class_name(std::uint8_t tag) noexcept;

// A constructor parameter as the state records it.
enum class ParamKind : std::uint8_t { None = 0, U64 = 1, F64 = 2, Text = 3, Bool = 4 };
using ParamValue = std::variant<std::monostate, std::uint64_t, double, std::string, bool>;
ParamKind kind_of(const ParamValue& value) noexcept;

// The little-endian unsigned integer of `width` bytes at `p`.
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t b = 0; b < width; ++b) value |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  return value;
}

// A 64-bit digest of `bytes`: FNV-1a over little-endian 64-bit words (the last one zero-padded),
// then the length, then the SplitMix64 finaliser. Every step is a bijection of the running value,
// so a change confined to one word always changes the digest.
std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept;

class Writer {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void f64(double value);
  void text(std::string_view value);
  void f64s(std::span<const double> values);  // length, then the values
  void param(const ParamValue& value);

  std::size_t size() const noexcept { return bytes_.size(); }
  // Reserves room for `more` bytes beyond those written.
  void reserve(std::size_t more) { bytes_.reserve(bytes_.size() + more); }
  std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }

 private:
  void put(std::uint64_t value, int width);
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, std::uint16_t version = kVersion) noexcept
      : bytes_(bytes), version_(version) {}

  // The format version of the state being read.
  std::uint16_t version() const noexcept { return version_; }

  std::uint8_t u8(const char* what);
  std::uint32_t u32(const char* what);
  std::uint64_t u64(const char* what);
  double f64(const char* what);
  std::string text(const char* what);
  std::vector<double> f64s(const char* what);
  // A count of items that take at least `min_item_bytes` each: refused when the rest cannot hold them.
  std::size_t count(const char* what, std::size_t min_item_bytes);
  // A u8 that must be 0 or 1.
  bool flag(const char* what);
  ParamValue param(const char* what);
  // The next `n` bytes as they stand, for a caller that decodes a run of fixed-size records.
  std::span<const std::uint8_t> raw(std::size_t n, const char* what) { return take(n, what); }

  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  // Refuses bytes left over after the last field.
  void finish() const;

 private:
  std::span<const std::uint8_t> take(std::size_t n, const char* what);
  std::span<const std::uint8_t> bytes_;
  std::uint16_t version_;
  std::size_t position_ = 0;
};

// What a state of a given version holds beyond the header and the parameters.
struct VersionLayout {
  bool input_features;  // the common part on what fit learned of its input's columns
  bool every_round;     // Mice keeps the solvers of every round (before: the last round's only)
  bool chains;          // Mice may keep chains of multiple imputation
  bool column_forms;    // the forms and levels of the input's columns
};
// The layout of `version`; refuses a version this build does not read. The one place that knows
// what each version carries.
VersionLayout layout_of(std::uint16_t version);

// What fit learned of its input's columns: their count, their names when it saw labels, and their forms and levels
// when it saw a DataFrame with a categorical column (empty otherwise).
struct InputFeatures {
  std::optional<std::uint64_t> count;
  std::optional<std::vector<std::string>> names;
  ColumnRecords columns;
  bool operator==(const InputFeatures&) const = default;
};

// How a level is stored.
enum class LevelType : std::uint8_t { Text = 0, Bool = 1, Integer = 2, Float = 3 };

// What transform answers with, as set_output chose: not chosen (scikit-learn's global setting
// decides), the class's own kind of result, or always a DataFrame.
enum class OutputKind : std::uint8_t { Unset = 0, Default = 1, Pandas = 2 };

// The parts of a state that every class shares.
struct Envelope {
  ClassTag tag;
  bool fitted = false;
  std::vector<ParamValue> params;
  InputFeatures features;
  OutputKind output = OutputKind::Unset;
  // The version the state was read from (kVersion for one being written); a state of a version
  // without the input features leaves `features` empty for the caller to fill from the body.
  std::uint16_t version = kVersion;
};

// Starts a state: header and parameters. The class's body follows; `seal` ends it.
Writer open(const Envelope& envelope);
// Fills in the length and appends the checksum; returns the finished state.
std::vector<std::uint8_t> seal(Writer&& writer);

// Checks the header, the length and the checksum of `bytes`, expecting a state of `expected`
// whose parameters have the kinds `kinds` (a parameter listed as None-or-U64 takes either, given
// as U64 here with `optional` set). Returns the envelope and a reader positioned at the body,
// which ends before the checksum.
//
// A parameter added in a later format version is absent from the states of earlier ones: those
// carry only the parameters whose `since` is at most their version, and the others are read as
// their `absent` value (the default), so that every envelope holds one value per expected parameter.
struct ExpectedParam {
  ParamKind kind;
  bool optional = false;  // None is accepted too
  std::uint16_t since = kOldestVersion;
  ParamValue absent = std::monostate{};
};
std::pair<Envelope, Reader> open(std::span<const std::uint8_t> bytes, ClassTag expected,
                                 std::span<const ExpectedParam> kinds);

}  // namespace imputer::serial
