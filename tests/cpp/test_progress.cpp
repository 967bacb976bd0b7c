// The monitor of long calls: the steps each model reports, and stops that leave the model as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imputer/knn/model.hpp"
#include "imputer/mice/model.hpp"
#include "imputer/missforest/model.hpp"
#include "imputer/progress.hpp"
#include "imputer/serial.hpp"
#include "imputer/state.hpp"

namespace {

using imputer::Matrix;
using imputer::mice::backend::SolverKind;
using imputer::Monitor;

// rows x cols of related columns with about a fifth of the cells missing; row 0 is complete.
Matrix holed(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  Matrix out(rows, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    const double base = normal(engine);
    for (std::size_t j = 0; j < cols; ++j) {
      out(i, j) = base + 0.5 * normal(engine);
      if (i > 0 && uniform(engine) < 0.2) out(i, j) = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return out;
}

std::size_t rows_with_a_gap(const Matrix& m) {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j)
      if (std::isnan(m(i, j))) {
        ++rows;
        break;
      }
  return rows;
}

// Polls at every check of its owner and asks for a stop once `stop_when` says so.
class StoppingMonitor : public Monitor {
 public:
  explicit StoppingMonitor(std::function<bool(const StoppingMonitor&)> stop_when)
      : Monitor(true, false, std::chrono::nanoseconds(0)), stop_when_(std::move(stop_when)) {}
  int polls = 0;

 private:
  void poll() override {
    ++polls;
    if (stop_when_(*this)) request_stop();
  }
  std::function<bool(const StoppingMonitor&)> stop_when_;
};

template <class Model>
std::vector<std::uint8_t> saved(const Model& model) {
  imputer::serial::Writer out;
  imputer::state::write(out, model);
  return out.bytes();
}

// One monitored call of a fitted model: what it should count, and the call itself.
struct Case {
  std::string name;
  std::uint64_t steps;
  std::function<void(Monitor&)> call;
  std::function<std::vector<std::uint8_t>()> state;
  bool sequential;  // every step is taken on the calling thread
};

std::vector<Case> cases() {
  using imputer::mice::model::Mice;
  using imputer::missforest::model::MissForest;
  static const Matrix small = holed(60, 5, 1);
  static const Matrix table = holed(400, 5, 2);
  static Mice pmm(12, imputer::mice::model::make_solver(SolverKind::Pmm, 1.0, SolverKind::Linear));
  static Mice ridge(7, imputer::mice::model::make_solver(SolverKind::Ridge, 0.5, SolverKind::Linear));
  static MissForest forest(20, 6, 2, 9);
  static imputer::knn::KnnImputer knn = {.k = 3};
  pmm.fit(small);
  ridge.fit(small);
  forest.fit(small);
  knn.fit(small);
  return {
      {"mice-pmm-fit", 12 * 5, [](Monitor& m) { pmm.fit(table, m); }, [] { return saved(pmm); }, true},
      {"mice-pmm-impute", 12 * 5, [](Monitor& m) { pmm.impute(table, m); }, [] { return saved(pmm); }, true},
      {"mice-ridge-impute", 7 * 5, [](Monitor& m) { ridge.impute(table, m); }, [] { return saved(ridge); }, true},
      {"missforest-fit", 5, [](Monitor& m) { forest.fit(table, m); }, [] { return saved(forest); }, false},
      {"missforest-impute", 5, [](Monitor& m) { forest.impute(table, m); }, [] { return saved(forest); }, false},
      {"knn-transform", rows_with_a_gap(table), [](Monitor& m) { knn.transform(table, m); }, [] { return saved(knn); },
       false},
  };
}

TEST(MonitoredCalls, StepsAddUpToTheDeclaredTotal) {
  for (const Case& c : cases()) {
    Monitor counting;
    c.call(counting);
    EXPECT_EQ(counting.total(), c.steps) << c.name;
    EXPECT_EQ(counting.done(), c.steps) << c.name;
  }
}

TEST(MonitoredCalls, AStopLeavesTheModelAsItWas) {
  for (const Case& c : cases()) {
    const std::vector<std::uint8_t> before = c.state();
    // Halfway where the steps are taken in order; elsewhere at the owner's first check after the start.
    StoppingMonitor stopping([&](const StoppingMonitor& m) {
      return c.sequential ? m.done() * 2 >= m.total() : m.polls >= 2;
    });
    EXPECT_THROW(c.call(stopping), imputer::Stopped) << c.name;
    EXPECT_TRUE(stopping.stop_requested()) << c.name;
    if (c.sequential) {
      EXPECT_EQ(stopping.done(), (stopping.total() + 1) / 2) << c.name;
    }
    EXPECT_LT(stopping.done(), stopping.total()) << c.name;
    EXPECT_EQ(c.state(), before) << c.name;
    // The model still answers as before: a quiet call runs to its end.
    Monitor quiet;
    c.call(quiet);
    EXPECT_EQ(quiet.done(), c.steps) << c.name;
  }
}

}  // namespace
