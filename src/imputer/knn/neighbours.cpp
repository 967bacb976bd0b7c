// The imputation pass: distances, ranking and the weighted walk for every row with a missing cell.
#include "imputer/knn/neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "imputer/errors.hpp"
#include "imputer/knn/distance.hpp"

namespace imputer::knn {

void Ranking::rank(std::span<const double> distances, std::size_t first_block) {
  if (distances.size() != ranked_.size()) throw InternalError("ranking storage does not match the donor count");
  distances_ = distances;
  selected_ = 0;
  select_next(std::max<std::size_t>(first_block, 1));
}

void Ranking::extend() { select_next(std::max<std::size_t>(selected_, 1)); }

// One pass over all donors keeps a pool of the smallest candidates ranked after the selected
// ones. The pool lives in the unselected tail of ranked_: it never holds more than the
// candidates not yet selected. When it reaches twice the block it is cut back to the block's
// smallest, and from then on only candidates below the cut can enter, so most donors cost one
// comparison.
void Ranking::select_next(std::size_t block) {
  const std::size_t remaining = distances_.size() - selected_;
  block = std::min(block, remaining);
  if (block == 0) return;
  const std::size_t capacity = block > remaining / 2 ? remaining : 2 * block;
  Candidate* pool = ranked_.data() + selected_;
  const bool above_floor = selected_ > 0;
  const Candidate floor = above_floor ? ranked_[selected_ - 1] : Candidate{};
  bool below_cut = false;
  Candidate cut{};
  // The cut's distance when it is a number >= +0: a distance greater than it as a double is
  // greater in the total order too, and is turned away without building its key.
  double cut_distance = std::numeric_limits<double>::quiet_NaN();
  std::size_t pooled = 0;
  for (std::size_t i = 0; i < distances_.size(); ++i) {
    if (distances_[i] > cut_distance) continue;  // false while there is no such cut
    const Candidate c{total_order_key(distances_[i]), i};
    if (above_floor && !(floor < c)) continue;  // already selected
    if (below_cut && !(c < cut)) continue;      // at least `block` smaller ones are pooled
    pool[pooled++] = c;
    if (pooled == capacity && pooled > block) {
      std::nth_element(pool, pool + (block - 1), pool + pooled);
      pooled = block;
      cut = pool[block - 1];
      below_cut = true;
      const double d = distances_[cut.index];
      if (d >= 0.0 && !std::signbit(d)) cut_distance = d;
    }
  }
  if (pooled < block) throw InternalError("ranking found fewer unselected donors than it expected");
  if (pooled > block) std::nth_element(pool, pool + (block - 1), pool + pooled);
  std::sort(pool, pool + block);
  selected_ += block;
}

void CellWalk::advance(std::span<const Candidate> ranked, std::span<const double> distances, MatrixView donors,
                       Weights weights, std::uint64_t need) noexcept {
  for (; next < ranked.size() && taken < need; ++next) {
    const std::size_t donor = ranked[next].index;
    const double v = donors(donor, column);
    if (std::isnan(v)) continue;  // this donor misses the column too
    ++taken;
    value_sum += v;
    if (weights == Weights::Distance) {
      const double weight = 1.0 / distances[donor];
      if (std::isinf(weight)) {
        ++exact_taken;
        exact_sum += v;
      }
      weight_sum += weight;
      weighted_sum += weight * v;
    }
  }
}

double CellWalk::value(Weights weights) const noexcept {
  // No donor has a value in this column: the cell stays missing.
  if (taken == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto mean = [](double sum, std::uint64_t count) { return sum / static_cast<double>(count); };
  if (weights == Weights::Uniform) return mean(value_sum, taken);
  // A donor at distance 0 outweighs every other: average those donors alone.
  if (exact_taken > 0) return mean(exact_sum, exact_taken);
  // Every taken donor is infinitely far: all weights are 0, so weigh them equally.
  if (weight_sum == 0.0) return mean(value_sum, taken);
  return weighted_sum / weight_sum;
}

namespace {

// More missing cells than this in one row are averaged on the worker pool.
constexpr std::size_t kParallelCells = 100;
// Donor blocks per task of the distance phase.
constexpr std::size_t kBlocksPerTask = 4;

// What one row needs while it is filled; built once per worker thread and pass.
struct RowScratch {
  TargetRow target;
  std::vector<double> distances;  // distances[i]: target row to donor i
  Ranking ranking;
  std::vector<CellWalk> walks;  // walks[j]: the j-th missing cell of the row, columns ascending

  RowScratch(std::size_t donors, std::size_t cols) : target(cols), distances(donors), ranking(donors) {
    walks.reserve(cols);
  }
};

// Runs body(i) for i in [0, n), in parallel when `parallel` holds. The caller's thread waits in
// an isolated region: it takes no other row's task meanwhile, so its scratch stays its own.
template <class Body>
void for_each_index(std::size_t n, std::size_t grain, bool parallel, const Body& body) {
  if (!parallel || n <= grain) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
}

// Fills the missing cells of one row. `target` is read from the input table, `filled` is the
// same row of the output; only the row's missing cells are written.
void fill_row(std::span<const double> target, std::span<double> filled, MatrixView donors,
              const DonorDistances& distance, Weights weights, std::uint64_t need, std::size_t first_block,
              RowScratch& scratch) {
  auto& walks = scratch.walks;
  walks.clear();
  for (std::size_t c = 0; c < target.size(); ++c)
    if (std::isnan(target[c])) walks.emplace_back().start(c);

  scratch.target.assign(target);
  // Each task writes only its own blocks of distances; donors and target are read-only.
  constexpr std::size_t kBlock = DonorDistances::kBlock;
  double* distances = scratch.distances.data();
  const std::size_t m = donors.rows;
  for_each_index((m + kBlock - 1) / kBlock, kBlocksPerTask, true, [&](std::size_t block) {
    const std::size_t first = block * kBlock;
    distance.compute(scratch.target, first, std::min(m, first + kBlock), distances + first);
  });

  Ranking& ranking = scratch.ranking;
  ranking.rank(scratch.distances, first_block);
  const bool parallel = walks.size() > kParallelCells;
  // Every walk goes as far as the selected donors allow; the ranking grows while some walk still
  // needs donors, and the paused walks resume where they stopped.
  for (;;) {
    const std::span<const Candidate> ranked = ranking.selected();
    for_each_index(walks.size(), 1, parallel,
                   [&](std::size_t j) { walks[j].advance(ranked, scratch.distances, donors, weights, need); });
    const bool all_finished =
        std::all_of(walks.begin(), walks.end(), [&](const CellWalk& w) { return w.finished(ranking, need); });
    if (all_finished) break;
    ranking.extend();
  }
  for (const CellWalk& walk : walks) filled[walk.column] = walk.value(weights);
}

}  // namespace

Matrix impute(MatrixView donors, MatrixView table, Metric metric, Weights weights, std::uint64_t k, Monitor& monitor) {
  require_fitted_columns(table.cols, donors.cols);
  Matrix out = table.copy();
  std::vector<std::size_t> targets;  // rows with a missing cell, ascending
  for (std::size_t r = 0; r < table.rows; ++r) {
    const auto row = table.row(r);
    if (std::any_of(row.begin(), row.end(), [](double v) { return std::isnan(v); })) targets.push_back(r);
  }
  monitor.begin(targets.size());
  if (targets.empty()) return out;

  // k = 0 still takes one donor per cell.
  const std::uint64_t need = std::max<std::uint64_t>(k, 1);
  // Enough donors that nearly every walk ends inside the first block (a few are passed over
  // for missing the column); the rest is selected only when a walk asks for it.
  const std::size_t m = donors.rows;
  const std::size_t first_block = need >= m / 2 ? m : std::min<std::size_t>(m, 2 * need + 16);

  const DonorDistances distance(donors, metric);
  tbb::enumerable_thread_specific<RowScratch> scratch([&] { return RowScratch(m, table.cols); });
  // Rows are independent: each writes only its own cells of out.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    RowScratch& local = scratch.local();
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      // Between rows, where the scratch holds nothing that the next row needs.
      monitor.check();
      const std::size_t row = targets[t];
      fill_row(table.row(row), out.row(row), donors, distance, weights, need, first_block, local);
    }
    monitor.advance(r.size());
  });
  return out;
}

}  // namespace imputer::knn
