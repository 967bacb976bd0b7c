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
#include "imputer/pause.hpp"

namespace imputer::knn {

void Ranking::rank(std::span<const double> distances, std::size_t first_block) {
  if (distances.size() != ranked_.size()) throw InternalError("ranking storage does not match the donor count");
  distances_ = distances;
  selected_ = 0;
  select_next(std::max<std::size_t>(first_block, 1));
}

void Ranking::extend() { select_next(std::max<std::size_t>(selected_, 1)); }

void NearestPool::start(Candidate* storage, std::size_t capacity, std::size_t block) noexcept {
  pool_ = storage;
  capacity_ = capacity;
  block_ = block;
  pooled_ = 0;
  below_cut_ = false;
  cut_ = Candidate{};
  bound_ = std::numeric_limits<double>::infinity();
}

void NearestPool::offer(const Candidate& c) noexcept {
  if (below_cut_ && !(c < cut_)) return;  // at least `block` smaller ones are pooled
  pool_[pooled_++] = c;
  if (pooled_ == capacity_ && pooled_ > block_) {
    std::nth_element(pool_, pool_ + (block_ - 1), pool_ + pooled_);
    pooled_ = block_;
    cut_ = pool_[block_ - 1];
    below_cut_ = true;
    // A distance >= +0 that is greater than the cut's as a double is greater in the total order
    // too; for other cuts the bound stays +inf.
    const double d = cut_.distance();
    if (d >= 0.0 && !std::signbit(d)) bound_ = d;
  }
}

std::span<const Candidate> NearestPool::finish() {
  if (pooled_ < block_) throw InternalError("ranking found fewer unselected donors than it expected");
  if (pooled_ > block_) std::nth_element(pool_, pool_ + (block_ - 1), pool_ + pooled_);
  std::sort(pool_, pool_ + block_);
  return {pool_, block_};
}

// One pass over all donors keeps a pool of the smallest candidates ranked after the selected
// ones. The pool lives in the unselected tail of ranked_: it never holds more than the
// candidates not yet selected.
void Ranking::select_next(std::size_t block) {
  const std::size_t remaining = distances_.size() - selected_;
  block = std::min(block, remaining);
  if (block == 0) return;
  const bool above_floor = selected_ > 0;
  const Candidate floor = above_floor ? ranked_[selected_ - 1] : Candidate{};
  NearestPool pool;
  pool.start(ranked_.data() + selected_, block > remaining / 2 ? remaining : 2 * block, block);
  for (std::size_t i = 0; i < distances_.size(); ++i) {
    if (distances_[i] > pool.bound()) continue;  // turned away without building its key
    const Candidate c{total_order_key(distances_[i]), i};
    if (above_floor && !(floor < c)) continue;  // already selected
    pool.offer(c);
  }
  pool.finish();
  selected_ += block;
}

void CellWalk::advance(std::span<const Candidate> ranked, MatrixView donors, Weights weights,
                       std::uint64_t need) noexcept {
  for (; next < ranked.size() && taken < need; ++next) {
    const std::size_t donor = ranked[next].index;
    const double v = donors(donor, column);
    if (std::isnan(v)) continue;  // this donor misses the column too
    ++taken;
    value_sum += v;
    if (weights == Weights::Distance) {
      const double weight = 1.0 / ranked[next].distance();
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

// What one row needs while its donors are ranked from all its distances.
struct RowScratch {
  TargetRow target;
  std::vector<double> distances;  // distances[i]: target row to donor i
  Ranking ranking;

  RowScratch(std::size_t donors, std::size_t cols) : target(cols), distances(donors), ranking(donors) {}
};

// Rows per task of the grouped pass at most: each donor block, once loaded, serves them all.
constexpr std::size_t kMaxTaskRows = 32;

// What one worker thread needs; built once per thread and pass. walks[t] holds the walks of the
// t-th row of a task (walks[0] those of a row filled alone): its missing cells, columns ascending.
struct Scratch {
  RowScratch row;
  std::vector<TargetGroup> groups;      // the task's rows, TargetGroup::kGroup at a time
  std::vector<Candidate> pool_storage;  // kMaxTaskRows pools of pool_capacity candidates
  std::size_t pool_capacity;
  std::vector<double> sums;  // one block of group sums
  std::vector<std::vector<CellWalk>> walks;

  Scratch(std::size_t donors, std::size_t cols, std::size_t capacity, bool grouped)
      : row(donors, cols),
        groups(grouped ? kMaxTaskRows / TargetGroup::kGroup : 0, TargetGroup(cols)),
        pool_storage(grouped ? kMaxTaskRows * capacity : 0),
        pool_capacity(capacity),
        sums(grouped ? TargetGroup::kGroup * DonorDistances::kBlock : 0),
        walks(grouped ? kMaxTaskRows : 1) {
    for (auto& w : walks) w.reserve(cols);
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

// The settings every row of a pass shares.
struct Pass {
  MatrixView donors;
  const DonorDistances& distance;
  Weights weights;
  std::uint64_t need;
  std::size_t first_block;
};

void start_walks(std::span<const double> target, std::vector<CellWalk>& walks) {
  walks.clear();
  for (std::size_t c = 0; c < target.size(); ++c)
    if (std::isnan(target[c])) walks.emplace_back().start(c);
}

// Advances every walk as far as `ranked` allows; true when all are finished.
bool walk_all(std::vector<CellWalk>& walks, std::span<const Candidate> ranked, bool complete, const Pass& pass) {
  for_each_index(walks.size(), 1, walks.size() > kParallelCells,
                 [&](std::size_t j) { walks[j].advance(ranked, pass.donors, pass.weights, pass.need); });
  return std::all_of(walks.begin(), walks.end(),
                     [&](const CellWalk& w) { return w.finished(ranked, complete, pass.need); });
}

// Ranks every donor by its distance to `target` and walks until each cell is finished. Walks
// that have already gone down the first block resume where they stopped: the ranking's first
// block is the same, whoever selected it.
void rank_and_walk(std::span<const double> target, std::vector<CellWalk>& walks, const Pass& pass,
                   RowScratch& scratch) {
  scratch.target.assign(target);
  // Each task writes only its own blocks of distances; donors and target are read-only.
  constexpr std::size_t kBlock = DonorDistances::kBlock;
  double* distances = scratch.distances.data();
  const std::size_t m = pass.donors.rows;
  for_each_index((m + kBlock - 1) / kBlock, kBlocksPerTask, true, [&](std::size_t block) {
    const std::size_t first = block * kBlock;
    pass.distance.compute(scratch.target, first, std::min(m, first + kBlock), distances + first);
  });
  Ranking& ranking = scratch.ranking;
  ranking.rank(scratch.distances, pass.first_block);
  // The ranking grows while some walk still needs donors.
  while (!walk_all(walks, ranking.selected(), ranking.complete(), pass)) ranking.extend();
}

void write_values(const std::vector<CellWalk>& walks, Weights weights, std::span<double> filled) {
  for (const CellWalk& walk : walks) filled[walk.column] = walk.value(weights);
}

// Fills the missing cells of one row. `target` is read from the input table, `filled` is the
// same row of the output; only the row's missing cells are written.
void fill_row(std::span<const double> target, std::span<double> filled, const Pass& pass, Scratch& scratch) {
  start_walks(target, scratch.walks[0]);
  rank_and_walk(target, scratch.walks[0], pass, scratch.row);
  write_values(scratch.walks[0], pass.weights, filled);
}

// Fills the missing cells of up to kMaxTaskRows rows (nan_euclid, no infinite coordinate) in
// one pass over the donors, block by block; in each block the kernel gives the sums S of
// kGroup rows at a time, and a donor is offered to a row's pool of nearest candidates only when
// S * least_scale is no more than the pool's bound (its distance is at least that). A row whose
// walks need more than the first block is ranked again in full.
void fill_rows(std::span<const std::size_t> rows, MatrixView table, Matrix& out, const Pass& pass,
               Scratch& scratch) {
  constexpr std::size_t kGroup = TargetGroup::kGroup;
  constexpr std::size_t kBlock = DonorDistances::kBlock;
  constexpr std::size_t kWords = DonorDistances::kNearWords;
  const std::size_t n = rows.size();
  const std::size_t group_count = (n + kGroup - 1) / kGroup;
  NearestPool pools[kMaxTaskRows];
  for (std::size_t t = 0; t < n; ++t) {
    start_walks(table.row(rows[t]), scratch.walks[t]);
    pools[t].start(scratch.pool_storage.data() + t * scratch.pool_capacity, scratch.pool_capacity,
                   pass.first_block);
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    std::span<const double> members[kGroup];
    const std::size_t size = std::min(kGroup, n - g * kGroup);
    for (std::size_t t = 0; t < size; ++t) members[t] = table.row(rows[g * kGroup + t]);
    scratch.groups[g].assign({members, size});
  }
  const DonorDistances& distance = pass.distance;
  const std::size_t m = pass.donors.rows;
  double* sums = scratch.sums.data();
  for (std::size_t first = 0; first < m; first += kBlock) {
    for (std::size_t g = 0; g < group_count; ++g) {
      const TargetGroup& group = scratch.groups[g];
      NearestPool* group_pools = pools + g * kGroup;
      double bounds[kGroup];
      std::uint64_t near[kGroup * kWords];
      // Empty slots sum to +0, which no bound of -inf lets through.
      for (std::size_t t = 0; t < kGroup; ++t)
        bounds[t] = t < group.size() ? group_pools[t].bound() : -std::numeric_limits<double>::infinity();
      distance.group_sums(group, first, bounds, sums, near);
      for (std::size_t t = 0; t < group.size(); ++t) {
        NearestPool& pool = group_pools[t];
        for (std::size_t w = 0; w < kWords; ++w) {
          for (std::uint64_t bits = near[t * kWords + w]; bits != 0; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (first + i >= m) break;  // padding past the last donor
            const double sum = sums[t * kBlock + i];
            // The bound may have tightened since the kernel ran.
            if (sum * group.least_scale(t) > pool.bound()) continue;
            pool.offer(distance.distance_from_sum(group, t, first + i, sum), first + i);
          }
        }
      }
    }
  }
  for (std::size_t t = 0; t < n; ++t) {
    const std::span<const Candidate> ranked = pools[t].finish();
    if (!walk_all(scratch.walks[t], ranked, pass.first_block == m, pass))
      rank_and_walk(table.row(rows[t]), scratch.walks[t], pass, scratch.row);
    write_values(scratch.walks[t], pass.weights, out.row(rows[t]));
  }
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
  const Pass pass{donors, distance, weights, need, first_block};
  // nan_euclid rows without an infinite coordinate are filled up to kMaxTaskRows at a time,
  // when there are enough of them to keep every worker busy; the others one at a time, each
  // row's distances computed on the worker pool. Both give the same numbers.
  constexpr std::size_t kGroup = TargetGroup::kGroup;
  const auto workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  std::vector<std::size_t> grouped, single;
  if (metric == Metric::NanEuclid && m > 0) {
    for (const std::size_t r : targets) {
      const auto row = table.row(r);
      const bool finite = std::all_of(row.begin(), row.end(), [](double v) { return std::isnan(v) || std::isfinite(v); });
      (finite ? grouped : single).push_back(r);
    }
    if (grouped.size() < 2 * kGroup * workers) {
      single = targets;
      grouped.clear();
    }
  } else {
    single = targets;
  }
  // Rows per task: up to kMaxTaskRows, fewer when that leaves some worker without tasks.
  const std::size_t task_rows =
      std::clamp((grouped.size() / (4 * workers) + kGroup - 1) / kGroup * kGroup, kGroup, kMaxTaskRows);
  const std::size_t capacity = first_block > m / 2 ? m : 2 * first_block;
  tbb::enumerable_thread_specific<Scratch> scratch(
      [&] { return Scratch(m, table.cols, capacity, !grouped.empty()); });
  // Rows are independent: each writes only its own cells of out.
  const std::size_t tasks = (grouped.size() + task_rows - 1) / task_rows;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tasks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& local = scratch.local();
    std::size_t filled = 0;
    for (std::size_t task = r.begin(); task != r.end(); ++task) {
      // Between tasks, where the scratch holds nothing that the next task needs.
      pause_point();
      monitor.check();
      const std::size_t begin = task * task_rows;
      const std::size_t count = std::min(task_rows, grouped.size() - begin);
      fill_rows({grouped.data() + begin, count}, table, out, pass, local);
      filled += count;
    }
    monitor.advance(filled);
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, single.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& local = scratch.local();
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      // Between rows, where the scratch holds nothing that the next row needs.
      pause_point();
      monitor.check();
      const std::size_t row = single[t];
      fill_row(table.row(row), out.row(row), pass, local);
    }
    monitor.advance(r.size());
  });
  return out;
}

}  // namespace imputer::knn
