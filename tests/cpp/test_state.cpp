// Saved states in the core: the envelope, the generators' positions, and models that continue
// exactly where they were saved.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imputer/mice/model.hpp"
#include "imputer/missforest/model.hpp"
#include "imputer/serial.hpp"
#include "imputer/state.hpp"
#include "support.hpp"

namespace {

using test_support::kNan;

using imputer::Matrix;
using imputer::mice::backend::SolverKind;
using imputer::ValueError;
using imputer::missforest::model::ChaCha12;
using imputer::missforest::model::MissForest;
namespace serial = imputer::serial;

bool same_bits(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a.values[i]) != std::bit_cast<std::uint64_t>(b.values[i])) return false;
  return true;
}

Matrix table(std::uint64_t seed, std::size_t rows = 40, std::size_t cols = 4) {
  std::mt19937_64 engine(seed);
  Matrix m(rows, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    const double base = static_cast<double>(engine() % 1000) / 100.0;
    for (std::size_t j = 0; j < cols; ++j)
      m(i, j) = (i > 0 && engine() % 5 == 0) ? kNan : base * static_cast<double>(j + 1) + static_cast<double>(engine() % 7);
  }
  return m;
}

template <class Model>
std::vector<std::uint8_t> save(const Model& model, serial::ClassTag tag, bool fitted) {
  serial::Writer out = serial::open({tag, fitted, {}});
  imputer::state::write(out, model);
  return serial::seal(std::move(out));
}

template <class Model>
void load(const std::vector<std::uint8_t>& bytes, serial::ClassTag tag, Model& model) {
  auto [envelope, reader] = serial::open(bytes, tag, {});
  imputer::state::read(reader, envelope.fitted, model);
}

// A generator restored at any position, mid-block or at a block's end, draws what the original draws.
TEST(SavedState, ChaChaContinuesFromEveryPosition) {
  for (const int words : {0, 1, 15, 16, 17, 31, 32, 33}) {
    ChaCha12 original = ChaCha12::seed_from_u64(42);
    for (int w = 0; w < words; ++w) original.next_u32();
    ChaCha12 restored = ChaCha12::restore(original.key(), original.stream(), original.counter(), original.words_read());
    for (int draw = 0; draw < 40; ++draw) ASSERT_EQ(restored.next_u64(), original.next_u64()) << words << " words read";
  }
  EXPECT_THROW(ChaCha12::restore({}, 0, 0, 3), ValueError);   // words read of a block before block 0
  EXPECT_THROW(ChaCha12::restore({}, 0, 5, 17), ValueError);  // more words than a block holds
}

TEST(SavedState, MissForestContinuesBitForBit) {
  MissForest original(5, 6, 2, 11);
  original.fit(table(1));
  const std::vector<std::uint8_t> bytes = save(original, serial::ClassTag::MissForest, true);
  MissForest restored(5, 6, 2, 999);  // a different generator, replaced by the saved one
  load(bytes, serial::ClassTag::MissForest, restored);
  EXPECT_TRUE(same_bits(restored.impute(table(2)), original.impute(table(2))));
  original.fit(table(3));  // the next fit draws the next forest seeds of the saved stream
  restored.fit(table(3));
  EXPECT_TRUE(same_bits(restored.impute(table(2)), original.impute(table(2))));
  EXPECT_EQ(save(restored, serial::ClassTag::MissForest, true), save(original, serial::ClassTag::MissForest, true));
}

TEST(SavedState, MicePredictiveMeanMatchingContinuesItsDraws) {
  using imputer::mice::model::Mice;
  using imputer::mice::model::make_solver;
  const auto solver = [] { return make_solver(SolverKind::Pmm, 1.0, SolverKind::Ridge); };
  Mice original(3, solver());
  original.fit(table(4));
  original.impute(table(5));  // the kept models' generators move on
  const std::vector<std::uint8_t> bytes = save(original, serial::ClassTag::Mice, true);
  Mice restored(3, solver());
  load(bytes, serial::ClassTag::Mice, restored);
  for (int call = 0; call < 2; ++call) EXPECT_TRUE(same_bits(restored.impute(table(5)), original.impute(table(5))));
  original.fit(table(6));  // and so does the prototype's
  restored.fit(table(6));
  EXPECT_TRUE(same_bits(restored.impute(table(5)), original.impute(table(5))));
}

// The nodes are written and read without recursion: a tree as deep as it is long survives both.
TEST(SavedState, DegenerateDeepTreeRoundTrips) {
  constexpr std::size_t kDepth = 200'000;
  serial::Writer out = serial::open({serial::ClassTag::MissForest, true, {}});
  for (int w = 0; w < 8; ++w) out.u32(static_cast<std::uint32_t>(w));
  out.u64(0);   // stream
  out.u64(0);   // block counter
  out.u64(16);  // words read: none buffered
  out.u8(1);
  out.f64s(std::vector<double>{0.0, 0.0});
  out.u64(2);  // forests
  for (int forest = 0; forest < 2; ++forest) {
    for (const std::uint64_t setting : {1, 1, 1, 7}) out.u64(setting);
    out.u64(1);  // one tree: a chain of splits on predictor 0, each with a leaf as its first child
    out.u64(2 * kDepth + 1);
    for (std::size_t d = 0; d < kDepth; ++d) {
      out.u32(0);
      out.f64(-static_cast<double>(d));
      out.u32(0xFFFFFFFFu);
      out.f64(static_cast<double>(d));
    }
    out.u32(0xFFFFFFFFu);
    out.f64(-1.0);
  }
  const std::vector<std::uint8_t> bytes = serial::seal(std::move(out));
  MissForest model(1, 1, 1, 0);
  load(bytes, serial::ClassTag::MissForest, model);
  EXPECT_EQ(save(model, serial::ClassTag::MissForest, true), bytes);
  Matrix probe(1, 2, {kNan, 0.5});
  const Matrix filled = model.impute(probe);
  EXPECT_EQ(filled(0, 0), -1.0);  // 0.5 is above every threshold: the row descends the chain to its last leaf
}

// Each row is one malformed tree body; none builds a node, each names its fault.
TEST(SavedState, MalformedTreesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, double>> nodes;
    std::uint64_t declared;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"split without children", {{0, 1.0}}, 1, "ends inside a split"},
      {"nodes after the last leaf", {{0xFFFFFFFFu, 1.0}, {0xFFFFFFFFu, 2.0}}, 2, "nodes after its last leaf"},
      {"feature beyond the predictors", {{1, 0.0}, {0xFFFFFFFFu, 1.0}, {0xFFFFFFFFu, 2.0}}, 3, "predictor 1 of 1"},
      {"count beyond the bytes", {{0xFFFFFFFFu, 1.0}}, 1ULL << 40, "as the count of a tree's nodes"},
  };
  for (const Case& c : cases) {
    serial::Writer out = serial::open({serial::ClassTag::MissForest, true, {}});
    for (int w = 0; w < 8; ++w) out.u32(0);
    out.u64(0);
    out.u64(0);
    out.u64(16);
    out.u8(1);
    out.f64s(std::vector<double>{0.0, 0.0});
    out.u64(2);  // two forests; the first one is refused before the second is looked for
    for (const std::uint64_t setting : {1, 1, 1, 7}) out.u64(setting);
    out.u64(1);
    out.u64(c.declared);
    for (const auto& [tag, value] : c.nodes) {
      out.u32(tag);
      out.f64(value);
    }
    for (int pad = 0; pad < 8; ++pad) out.u64(0);  // room enough for the second forest's count
    const std::vector<std::uint8_t> bytes = serial::seal(std::move(out));
    MissForest model(1, 1, 1, 0);
    try {
      load(bytes, serial::ClassTag::MissForest, model);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(model.forests().empty()) << c.name;
  }
}

}  // namespace
