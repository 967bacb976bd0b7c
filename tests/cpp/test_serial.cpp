// The common part of a saved state: what fit learned of its input's columns and the output choice,
// written for every class, and the versions a state may have.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imputer/serial.hpp"

namespace {

namespace serial = imputer::serial;

std::vector<std::uint8_t> saved(const serial::Envelope& envelope) {
  serial::Writer out = serial::open(envelope);
  out.u64(7);  // a body of one word
  return serial::seal(std::move(out));
}

// The same state as the previous format wrote it: version 1, no common part.
std::vector<std::uint8_t> as_version_1(const std::vector<std::uint8_t>& state, std::size_t common_bytes) {
  const std::size_t params_end = serial::kHeaderSize + 8;  // no parameters
  serial::Writer out;
  for (std::size_t i = 0; i < params_end; ++i) out.u8(state[i]);
  for (std::size_t i = params_end + common_bytes; i + serial::kChecksumSize < state.size(); ++i) out.u8(state[i]);
  out.bytes()[4] = 1;
  out.bytes()[5] = 0;
  return serial::seal(std::move(out));
}

TEST(SavedStateCommonPart, RoundTripsForEveryShape) {
  struct Case {
    std::string name;
    serial::InputFeatures features;
    serial::OutputKind output;
  };
  const std::vector<Case> cases = {
      {"nothing-learned", {}, serial::OutputKind::Unset},
      {"array-fit", {3, std::nullopt}, serial::OutputKind::Default},
      {"frame-fit", {3, std::vector<std::string>{"a", "", "\xc3\xa9t\xc3\xa9"}}, serial::OutputKind::Pandas},
      {"no-columns", {0, std::vector<std::string>{}}, serial::OutputKind::Unset},
      // A level of every type, a column of no level, and a numeric column among categorical ones.
      {"frame-fit-with-levels",
       {4, std::vector<std::string>{"c", "x", "s", "b"},
        imputer::ColumnRecords{
            {imputer::ColumnForm::Category, true, "", {std::string("b"), std::int64_t{-3}, 2.5}},
            {},
            {imputer::ColumnForm::TextDtype, false, "string[pyarrow]", {}},
            {imputer::ColumnForm::Boolean, false, "", {false, true}}}},
       serial::OutputKind::Pandas},
  };
  for (const Case& c : cases) {
    const auto bytes = saved({.tag = serial::ClassTag::Knn, .fitted = true, .params = {}, .features = c.features,
                              .output = c.output});
    auto [envelope, reader] = serial::open(bytes, serial::ClassTag::Knn, {});
    EXPECT_EQ(envelope.version, serial::kVersion) << c.name;
    EXPECT_TRUE(envelope.features == c.features) << c.name;
    EXPECT_EQ(envelope.output, c.output) << c.name;
    EXPECT_EQ(reader.u64("the body"), 7u) << c.name;
    EXPECT_NO_THROW(reader.finish()) << c.name;
  }
}

TEST(SavedStateCommonPart, PreviousVersionCarriesNone) {
  const auto current = saved({.tag = serial::ClassTag::Simple, .fitted = true, .params = {},
                              .features = {4, std::nullopt}, .output = serial::OutputKind::Unset});
  const auto previous = as_version_1(current, 1 + 8 + 1 + 1 + 1);  // the reader reads it in place
  auto [envelope, reader] = serial::open(previous, serial::ClassTag::Simple, {});
  EXPECT_EQ(envelope.version, 1u);
  EXPECT_FALSE(serial::layout_of(envelope.version).input_features);
  EXPECT_TRUE(envelope.features == serial::InputFeatures{});
  EXPECT_EQ(reader.u64("the body"), 7u);  // the body starts right after the parameters
}

TEST(SavedStateCommonPart, RefusesWhatDoesNotCheckOut) {
  struct Case {
    std::string name;
    std::uint16_t version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"before-the-first", 0, "the state has format version 0, this build reads versions 1 to 3"},
      {"from-the-future", 4, "the state has format version 4, this build reads versions 1 to 3"},
  };
  for (const Case& c : cases) {
    try {
      serial::layout_of(c.version);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const imputer::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  const auto unfitted_with_count = saved({.tag = serial::ClassTag::Knn, .fitted = false, .params = {},
                                          .features = {2, std::nullopt}, .output = serial::OutputKind::Unset});
  EXPECT_THROW(serial::open(unfitted_with_count, serial::ClassTag::Knn, {}), imputer::ValueError);
  // Forms of two columns for a table of three.
  const auto miscounted = saved({.tag = serial::ClassTag::Simple, .fitted = true, .params = {},
                                 .features = {3, std::nullopt, imputer::ColumnRecords(2)},
                                 .output = serial::OutputKind::Unset});
  EXPECT_THROW(serial::open(miscounted, serial::ClassTag::Simple, {}), imputer::ValueError);
}

}  // namespace
