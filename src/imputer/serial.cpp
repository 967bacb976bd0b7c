// The state envelope, its checksum and the bounds-checked reader.
#include "imputer/serial.hpp"

#include <algorithm>

#include "imputer/random.hpp"

#include <bit>
#include <cstring>

namespace imputer::serial {

namespace {

// Byte order is fixed at compile time, and only little- and big-endian hosts build, so each branch
// on std::endian::native below chooses between exactly these two.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

std::string where(const char* what) { return std::string(what); }

}  // namespace

// Gives the class name used in error messages; a byte that matches no ClassTag falls past the
// switch, so an unknown tag read from a state still yields text.
std::string_view class_name(std::uint8_t tag) noexcept {
  switch (static_cast<ClassTag>(tag)) {
    case ClassTag::Simple: return "SimpleImputer";
    case ClassTag::Constant: return "ConstantImputer";
    case ClassTag::Knn: return "KnnImputer";
    case ClassTag::Mice: return "Mice";
    case ClassTag::MissForest: return "MissForest";
  }
  return "an unknown class";
}

// The case numbers follow the order of ParamValue's alternatives, and index 0 or any unlisted
// index gives None. Writer::param writes this kind byte and Reader::param switches on it, so the
// two must stay in step.
ParamKind kind_of(const ParamValue& value) noexcept {
  switch (value.index()) {
    case 1: return ParamKind::U64;
    case 2: return ParamKind::F64;
    case 3: return ParamKind::Text;
    case 4: return ParamKind::Bool;
    default: return ParamKind::None;
  }
}

// Hashes the bytes as little-endian 8-byte words, then the 1 to 7 leftover bytes as one shorter
// word, then the length, and spreads the result with splitmix64_finalise. The length matters: a
// tail of three zero bytes and a tail of seven both load as the word 0, so only the length tells
// them apart.
std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::size_t whole = bytes.size() / 8;
  for (std::size_t w = 0; w < whole; ++w) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + 8 * w, 8);
    // On a big-endian host the memcpy yields native order, so the word is loaded again as
    // little-endian, which gives both byte orders the same checksum.
    if constexpr (std::endian::native == std::endian::big) word = load_le(bytes.data() + 8 * w, 8);
    h = (h ^ word) * kPrime;
  }
  // With 13 bytes, for example, one whole word is hashed in the loop and the 5 remaining bytes
  // form the tail word here.
  if (bytes.size() % 8 != 0) h = (h ^ load_le(bytes.data() + 8 * whole, bytes.size() % 8)) * kPrime;
  h = (h ^ static_cast<std::uint64_t>(bytes.size())) * kPrime;
  return splitmix64_finalise(h);
}

// Writes the low `width` bytes of value, least significant first, so put(0x0102, 2) appends 0x02
// and then 0x01.
void Writer::put(std::uint64_t value, int width) {
  for (int b = 0; b < width; ++b) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

// Stores the exact bit pattern, so signed zeros, infinities and NaN payloads come back unchanged.
void Writer::f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

// An 8-byte length, then the raw characters with no terminator; Reader::text reads this shape
// back.
void Writer::text(std::string_view value) {
  u64(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// On a little-endian host the doubles' memory already has the stored layout and is copied in one
// insert; otherwise each value goes through f64. An empty span writes only the count 0.
void Writer::f64s(std::span<const double> values) {
  u64(values.size());
  if constexpr (std::endian::native == std::endian::little) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(values.data());
    bytes_.insert(bytes_.end(), raw, raw + values.size() * sizeof(double));
  } else {
    for (const double v : values) f64(v);
  }
}

// A variant holds one alternative, so at most one get_if matches; a monostate writes the kind byte
// alone.
void Writer::param(const ParamValue& value) {
  u8(static_cast<std::uint8_t>(kind_of(value)));
  if (const auto* n = std::get_if<std::uint64_t>(&value)) u64(*n);
  if (const auto* x = std::get_if<double>(&value)) f64(*x);
  if (const auto* s = std::get_if<std::string>(&value)) text(*s);
  if (const auto* b = std::get_if<bool>(&value)) u8(*b ? 1 : 0);
}

// Each read goes through here. It throws before moving position_ when fewer than n bytes remain,
// so no read goes past the span.
std::span<const std::uint8_t> Reader::take(std::size_t n, const char* what) {
  if (n > remaining())
    throw ValueError("the state ends inside " + where(what) + ": " + std::to_string(n) + " bytes needed, " +
                     std::to_string(remaining()) + " left");
  const auto part = bytes_.subspan(position_, n);
  position_ += n;
  return part;
}

std::uint8_t Reader::u8(const char* what) { return take(1, what)[0]; }
std::uint32_t Reader::u32(const char* what) { return static_cast<std::uint32_t>(load_le(take(4, what).data(), 4)); }
std::uint64_t Reader::u64(const char* what) { return load_le(take(8, what).data(), 8); }
double Reader::f64(const char* what) { return std::bit_cast<double>(u64(what)); }

// Checks a stored count against what could still fit before the caller allocates anything. With
// min_item_bytes 8 and 40 bytes left, any count above 5 is refused, so a corrupt count cannot
// cause a huge reserve.
std::size_t Reader::count(const char* what, std::size_t min_item_bytes) {
  const std::uint64_t n = u64(what);
  const std::uint64_t room = min_item_bytes == 0 ? remaining() : remaining() / min_item_bytes;
  if (n > room)
    throw ValueError("the state gives " + std::to_string(n) + " as the count of " + where(what) + ", but only " +
                     std::to_string(remaining()) + " bytes follow");
  return static_cast<std::size_t>(n);
}

// Only 0 and 1 are accepted, so a stray byte is reported rather than taken as true.
bool Reader::flag(const char* what) {
  const std::uint8_t value = u8(what);
  if (value > 1) throw ValueError("the state holds " + std::to_string(value) + " as " + where(what) + ", not 0 or 1");
  return value == 1;
}

std::string Reader::text(const char* what) {
  const std::size_t n = count(what, 1);
  const auto raw = take(n, what);
  return std::string(raw.begin(), raw.end());
}

// count has already bounded n * 8 by the bytes remaining, so the multiplication passed to take
// cannot overflow. The memcpy is skipped for n = 0.
std::vector<double> Reader::f64s(const char* what) {
  const std::size_t n = count(what, sizeof(double));
  const auto raw = take(n * sizeof(double), what);
  std::vector<double> values(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(values.data(), raw.data(), raw.size());
  } else {
    for (std::size_t i = 0; i < n; ++i) values[i] = std::bit_cast<double>(load_le(raw.data() + 8 * i, 8));
  }
  return values;
}

// The kind byte decides how many bytes follow; a byte outside ParamKind leaves the switch and is
// reported with its value.
ParamValue Reader::param(const char* what) {
  const std::uint8_t kind = u8(what);
  switch (static_cast<ParamKind>(kind)) {
    case ParamKind::None: return std::monostate{};
    case ParamKind::U64: return u64(what);
    case ParamKind::F64: return f64(what);
    case ParamKind::Text: return text(what);
    case ParamKind::Bool: return flag(what);
  }
  throw ValueError("the state holds an unknown kind of value (" + std::to_string(kind) + ") for " + where(what));
}

// Called after the last field: bytes left over mean the state and the reader disagree on the
// layout.
void Reader::finish() const {
  if (remaining() != 0)
    throw ValueError("the state holds " + std::to_string(remaining()) + " bytes after its last field");
}

namespace {

// Writes a type byte, then the value. An int64 is stored as its two's-complement uint64 and cast
// back by read_level, so negative levels come back unchanged.
void write_level(Writer& out, const Level& level) {
  if (const auto* text = std::get_if<std::string>(&level)) {
    out.u8(static_cast<std::uint8_t>(LevelType::Text));
    out.text(*text);
  } else if (const auto* flag = std::get_if<bool>(&level)) {
    out.u8(static_cast<std::uint8_t>(LevelType::Bool));
    out.u8(*flag ? 1 : 0);
  } else if (const auto* integer = std::get_if<std::int64_t>(&level)) {
    out.u8(static_cast<std::uint8_t>(LevelType::Integer));
    out.u64(static_cast<std::uint64_t>(*integer));
  } else {
    out.u8(static_cast<std::uint8_t>(LevelType::Float));
    out.f64(std::get<double>(level));
  }
}

Level read_level(Reader& in) {
  const std::uint8_t type = in.u8("a level's type");
  switch (static_cast<LevelType>(type)) {
    case LevelType::Text: return in.text("a level");
    case LevelType::Bool: return in.flag("a level");
    case LevelType::Integer: return static_cast<std::int64_t>(in.u64("a level"));
    case LevelType::Float: return in.f64("a level");
  }
  throw ValueError("the state holds an unknown type of level (" + std::to_string(type) + ")");
}

// Only a table with a categorical column has forms written: a numeric table writes the absent byte alone.
void write_columns(Writer& out, const ColumnRecords& columns) {
  // The presence byte comes first; an empty list writes 0 and nothing else, which read_columns
  // turns back into an empty list.
  out.u8(columns.empty() ? 0 : 1);
  if (columns.empty()) return;
  out.u64(columns.size());
  for (const ColumnRecord& record : columns) {
    out.u8(static_cast<std::uint8_t>(record.form));
    out.u8(record.ordered ? 1 : 0);
    out.text(record.dtype);
    out.u64(record.levels.size());
    for (const Level& level : record.levels) write_level(out, level);
  }
}

ColumnRecords read_columns(Reader& in) {
  ColumnRecords columns;
  if (!in.flag("the column forms' presence")) return columns;
  // form, ordered flag, dtype length and level count at the least
  const std::size_t count = in.count("the column forms", 2 + 8 + 8);
  // Present but empty is refused because write_columns never produces it: an empty list is written
  // as the absent byte.
  if (count == 0) throw ValueError("the state marks column forms present but describes no column");
  columns.resize(count);
  for (ColumnRecord& record : columns) {
    const std::uint8_t form = in.u8("a column's form");
    // Checked before the cast, so that no value outside the enumerators is stored in ColumnForm.
    if (form > kLastForm) throw ValueError("the state holds an unknown column form (" + std::to_string(form) + ")");
    record.form = static_cast<ColumnForm>(form);
    record.ordered = in.flag("a column's ordered flag");
    record.dtype = in.text("a column's dtype");
    // A level takes at least a type byte and one value byte. This bounds the count by the bytes
    // left before kMaxLevels applies.
    const std::size_t levels = in.count("a column's levels", 1 + 1);
    if (levels > kMaxLevels)
      throw ValueError("the state gives a column " + std::to_string(levels) + " levels, more than " +
                       std::to_string(kMaxLevels));
    if (record.form == ColumnForm::Numeric && levels != 0)
      throw ValueError("the state gives levels to a numeric column");
    record.levels.reserve(levels);
    for (std::size_t k = 0; k < levels; ++k) record.levels.push_back(read_level(in));
  }
  return columns;
}

}  // namespace

// Versions from 2 on hold the input features and every-round records, and versions from 3 on also
// hold chains and column forms. Versions outside kOldestVersion to kVersion are refused.
VersionLayout layout_of(std::uint16_t version) {
  if (version < kOldestVersion || version > kVersion)
    throw ValueError("the state has format version " + std::to_string(version) + ", this build reads versions " +
                     std::to_string(kOldestVersion) + " to " + std::to_string(kVersion));
  return VersionLayout{.input_features = version >= 2,
                       .every_round = version >= 2,
                       .chains = version >= 3,
                       .column_forms = version >= 3};
}

// Writes four tag bytes, the version low byte first, the class tag, the fitted flag and an 8-byte
// length placeholder at offset 8. The parameters, input features, output kind and column forms
// follow in the current layout. The caller appends its own fields and then must pass the writer to
// seal.
Writer open(const Envelope& envelope) {
  Writer out;
  for (const char c : kFormatTag) out.u8(static_cast<std::uint8_t>(c));
  out.u8(static_cast<std::uint8_t>(kVersion & 0xff));
  out.u8(static_cast<std::uint8_t>(kVersion >> 8));
  out.u8(static_cast<std::uint8_t>(envelope.tag));
  out.u8(envelope.fitted ? 1 : 0);
  out.u64(0);  // the length, filled in by seal
  out.u64(envelope.params.size());
  for (const ParamValue& value : envelope.params) out.param(value);
  const InputFeatures& features = envelope.features;
  out.u8(features.count ? 1 : 0);
  if (features.count) out.u64(*features.count);
  out.u8(features.names ? 1 : 0);
  if (features.names) {
    out.u64(features.names->size());
    for (const std::string& name : *features.names) out.text(name);
  }
  out.u8(static_cast<std::uint8_t>(envelope.output));
  write_columns(out, features.columns);
  return out;
}

// The length counts the checksum still to come, so a 100-byte body gives 108. It is written into
// bytes 8 to 15 before hashing, so the checksum covers the length as well.
std::vector<std::uint8_t> seal(Writer&& writer) {
  std::vector<std::uint8_t>& bytes = writer.bytes();
  const std::uint64_t length = bytes.size() + kChecksumSize;
  for (int b = 0; b < 8; ++b) bytes[8 + b] = static_cast<std::uint8_t>(length >> (8 * b));
  const std::uint64_t digest = checksum(bytes);
  writer.u64(digest);
  return std::move(bytes);
}

// Checks run from cheapest to costliest: tag, size, version, class, stated length, checksum,
// flags; only then is the body parsed. The returned Reader stands after the column forms, ready
// for the class's own fields and finish.
std::pair<Envelope, Reader> open(std::span<const std::uint8_t> bytes, ClassTag expected,
                                 std::span<const ExpectedParam> kinds) {
  const std::string expected_name(class_name(static_cast<std::uint8_t>(expected)));
  // The size check keeps the memcmp from reading past a short input.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kFormatTag, 4) != 0)
    throw ValueError("not a saved " + expected_name + " state: it does not start with the tag \"MRVS\"");
  if (bytes.size() < kHeaderSize + kChecksumSize)
    throw ValueError("the state is truncated: " + std::to_string(bytes.size()) + " bytes is shorter than its header");
  // The version sits at bytes 4 and 5, low byte first, as open wrote it.
  const auto version = static_cast<std::uint16_t>(load_le(bytes.data() + 4, 2));
  const VersionLayout layout = layout_of(version);
  const std::uint8_t tag = bytes[6];
  if (tag != static_cast<std::uint8_t>(expected))
    throw ValueError("the state is one of " + std::string(class_name(tag)) + ", not of " + expected_name);
  const std::uint64_t length = load_le(bytes.data() + 8, 8);
  if (length != bytes.size())
    throw ValueError("the state is " + std::string(length > bytes.size() ? "truncated" : "too long") + ": it has " +
                     std::to_string(bytes.size()) + " bytes, its header says " + std::to_string(length));
  // The checksum covers everything except its own last eight bytes, as seal computed it.
  const auto body = bytes.first(bytes.size() - kChecksumSize);
  if (checksum(body) != load_le(bytes.data() + body.size(), 8))
    throw ValueError("the state is corrupted: its checksum does not match its contents");
  const std::uint8_t flags = bytes[7];
  if (flags > 1) throw ValueError("the state has unknown flags " + std::to_string(flags));

  Envelope envelope{.tag = static_cast<ClassTag>(tag), .fitted = flags == 1, .version = version};
  // The reader starts after the header and stops before the checksum, so finish judges only the
  // body; it keeps the version so that later reads can follow the layout.
  Reader reader(body.subspan(kHeaderSize), version);
  const std::size_t n = reader.count("the parameters", 1);
  // Older states lack parameters added later. The expected count is the number of kinds with since
  // ≤ version, and each missing one takes its absent value below, so params always ends with
  // kinds.size() entries in order.
  const auto recorded = static_cast<std::size_t>(
      std::count_if(kinds.begin(), kinds.end(), [&](const ExpectedParam& p) { return p.since <= version; }));
  if (n != recorded)
    throw ValueError("the state holds " + std::to_string(n) + " parameters, " + expected_name + " takes " +
                     std::to_string(recorded) + (recorded == kinds.size() ? "" : " in format version " + std::to_string(version)));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].since > version) {
      envelope.params.push_back(kinds[i].absent);
      continue;
    }
    ParamValue value = reader.param("a parameter");
    const ParamKind kind = kind_of(value);
    // A kind marked optional may also hold None; any other mismatch is refused and reported by its
    // position.
    if (kind != kinds[i].kind && !(kinds[i].optional && kind == ParamKind::None))
      throw ValueError("parameter " + std::to_string(i) + " of the state has the wrong kind of value");
    envelope.params.push_back(std::move(value));
  }
  if (layout.input_features) {
    InputFeatures& features = envelope.features;
    if (reader.flag("the column count's presence")) features.count = reader.u64("the column count");
    if (reader.flag("the column names' presence")) {
      // Each name takes at least its 8-byte length. An empty count never equals a number, so names
      // without a column count are refused.
      const std::size_t count = reader.count("the column names", 8);
      if (features.count != count)
        throw ValueError("the state holds " + std::to_string(count) + " column names for " +
                         (features.count ? std::to_string(*features.count) : std::string("no")) + " columns");
      features.names.emplace();
      features.names->reserve(count);
      for (std::size_t j = 0; j < count; ++j) features.names->push_back(reader.text("a column name"));
    }
    const std::uint8_t output = reader.u8("the output kind");
    if (output > static_cast<std::uint8_t>(OutputKind::Pandas))
      throw ValueError("the state holds an unknown output kind " + std::to_string(output));
    envelope.output = static_cast<OutputKind>(output);
    // A column count only comes from fitting, so an unfitted state holding one is rejected.
    if (features.count && !envelope.fitted) throw ValueError("the state is marked unfitted but holds a column count");
  }
  if (layout.column_forms) {
    envelope.features.columns = read_columns(reader);
    const std::size_t described = envelope.features.columns.size();
    // An empty list stands for an all-numeric table and needs no count; a non-empty one must
    // describe every column.
    if (described != 0 && envelope.features.count != described)
      throw ValueError("the state describes the forms of " + std::to_string(described) + " columns for " +
                       (envelope.features.count ? std::to_string(*envelope.features.count) : std::string("no")) +
                       " columns");
  }
  return {std::move(envelope), reader};
}

}  // namespace imputer::serial
