// Column means, medians and most frequent values, and the fill with them.
#include "imputer/simple.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "imputer/pause.hpp"

namespace imputer::simple {

namespace {

#if defined(__SSE2__)
// Adds the 2 * kPairs columns from `first` (or, with kPairs = 0, the one column `first`) over rows [begin, end), each
// in ascending row order: s <- entry + s over the present entries, c counts the NaN entries. The accumulators stay in
// registers for the whole block, and a missing entry is masked out rather than branched over (the mask keeps s as
// it was, bit for bit).
template <std::size_t kPairs>
void sum_block(MatrixView matrix, std::size_t begin, std::size_t end, std::size_t first, double* sum, double* count) {
  constexpr std::size_t kVectors = kPairs == 0 ? 1 : kPairs;
  const auto load = [](const double* at) { return kPairs == 0 ? _mm_load_sd(at) : _mm_loadu_pd(at); };
  const auto store = [](double* at, __m128d value) {
    if constexpr (kPairs == 0)
      _mm_store_sd(at, value);
    else
      _mm_storeu_pd(at, value);
  };
  const __m128d one = _mm_set1_pd(1.0);
  __m128d s[kVectors], c[kVectors];
  for (std::size_t p = 0; p < kVectors; ++p) s[p] = load(sum + first + 2 * p), c[p] = load(count + first + 2 * p);
  for (std::size_t i = begin; i < end; ++i) {
    const double* row = matrix.data + i * matrix.cols + first;
    for (std::size_t p = 0; p < kVectors; ++p) {
      const __m128d v = load(row + 2 * p);
      const __m128d missing = _mm_cmpunord_pd(v, v);
      s[p] = _mm_or_pd(_mm_and_pd(missing, s[p]), _mm_andnot_pd(missing, _mm_add_pd(v, s[p])));
      c[p] = _mm_add_pd(c[p], _mm_and_pd(missing, one));
    }
  }
  for (std::size_t p = 0; p < kVectors; ++p) store(sum + first + 2 * p, s[p]), store(count + first + 2 * p, c[p]);
}
#else
template <std::size_t kPairs>
void sum_block(MatrixView matrix, std::size_t begin, std::size_t end, std::size_t first, double* sum, double* count) {
  const std::size_t width = kPairs == 0 ? 1 : 2 * kPairs;
  for (std::size_t i = begin; i < end; ++i)
    for (std::size_t j = first; j < first + width; ++j) {
      const double v = matrix.data[i * matrix.cols + j];
      if (std::isnan(v))
        count[j] += 1.0;
      else
        sum[j] = v + sum[j];
    }
}
#endif

// Adds up columns [first, last) of `matrix` over all its rows. Rows are taken in blocks small enough to stay in
// the cache while each group of columns passes over them, so the table is read from memory once.
void sum_columns(MatrixView matrix, std::size_t first, std::size_t last, double* sum, double* count) {
  constexpr std::size_t kBlockBytes = 16 * 1024;
  const std::size_t block = std::max<std::size_t>(16, kBlockBytes / (sizeof(double) * std::max<std::size_t>(1, matrix.cols)));
  for (std::size_t begin = 0; begin < matrix.rows; begin += block) {
    const std::size_t end = std::min(matrix.rows, begin + block);
    std::size_t j = first;
    for (; j + 8 <= last; j += 8) sum_block<4>(matrix, begin, end, j, sum, count);
    for (; j + 2 <= last; j += 2) sum_block<1>(matrix, begin, end, j, sum, count);
    if (j < last) sum_block<0>(matrix, begin, end, j, sum, count);
  }
}

// Below this many entries the table is summed on the calling thread.
constexpr std::size_t kParallelEntries = std::size_t{1} << 16;

}  // namespace

ColumnMeans ColumnMeans::of(MatrixView matrix) {
  const std::size_t cols = matrix.cols;
  std::vector<double> sums(cols, 0.0);
  std::vector<double> missing(cols, 0.0);
  // Every column adds its entries in ascending row order, so the work is shared out by columns, never by rows: each
  // worker reads the whole height of the table at its own contiguous group of columns. A column's sum is the same
  // whichever group it falls in, so the grouping (and the number of workers) changes nothing.
  const std::size_t workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t groups = matrix.rows * cols < kParallelEntries ? 1 : std::max<std::size_t>(1, std::min(cols, workers));
  tbb::parallel_for(std::size_t{0}, groups, [&](std::size_t g) {
    pause_point();
    sum_columns(matrix, g * cols / groups, (g + 1) * cols / groups, sums.data(), missing.data());
  });
  // mean = s / (rows - c); 0 / 0 gives NaN for a column without a present entry.
  const double rows = static_cast<double>(matrix.rows);
  for (std::size_t j = 0; j < cols; ++j) sums[j] = sums[j] / (rows - missing[j]);
  return ColumnMeans(std::move(sums));
}

namespace {

// The present entries of one column, in row order.
std::vector<double> present_entries(MatrixView table, std::size_t column) {
  std::vector<double> present;
  present.reserve(table.rows);
  for (std::size_t i = 0; i < table.rows; ++i) {
    const double v = table.data[i * table.cols + column];
    if (!std::isnan(v)) present.push_back(v);
  }
  return present;
}

}  // namespace

double column_median(MatrixView table, std::size_t column) {
  std::vector<double> present = present_entries(table, column);
  const std::size_t n = present.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto middle = present.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(present.begin(), middle, present.end());
  if (n % 2 == 1) return *middle;
  // The lower middle is the largest of the entries before the upper one.
  const double lower = *std::max_element(present.begin(), middle);
  return (lower + *middle) / 2.0;
}

double column_most_frequent(MatrixView table, std::size_t column) {
  std::vector<double> present = present_entries(table, column);
  if (present.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(present.begin(), present.end());
  // Runs of equal values in ascending order: a later run must be strictly longer to win, so ties keep the smallest.
  double best = present.front();
  std::size_t best_count = 0;
  for (std::size_t start = 0; start < present.size();) {
    std::size_t end = start + 1;
    while (end < present.size() && present[end] == present[start]) ++end;
    if (end - start > best_count) best = present[start], best_count = end - start;
    start = end;
  }
  return best;
}

double column_mode_code(MatrixView table, std::size_t column, std::uint32_t levels) {
  std::vector<std::size_t> counts(levels, 0);
  for (std::size_t i = 0; i < table.rows; ++i) {
    const double code = table.data[i * table.cols + column];
    if (std::isnan(code)) continue;  // missing
    if (!(code >= 0.0 && code < static_cast<double>(levels)))
      throw InternalError("column " + std::to_string(column) + " holds the code " + std::to_string(code) +
                          " of a categorical column with " + std::to_string(levels) + " levels");
    ++counts[static_cast<std::size_t>(code)];
  }
  // max_element keeps the first of equal counts: the lowest code.
  const auto most = std::max_element(counts.begin(), counts.end());
  if (most == counts.end() || *most == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(most - counts.begin());
}

void SimpleImputer::fit(MatrixView matrix, const ColumnKinds& kinds) {
  if (!kinds.empty() && kinds.size() != matrix.cols)
    throw InternalError("the table has " + std::to_string(matrix.cols) + " columns but " +
                        std::to_string(kinds.size()) + " column kinds");
  const auto categorical = [&](std::size_t j) { return !kinds.empty() && kinds[j].categorical; };
  if (strategy == Strategy::Mean && !any_categorical(kinds)) {
    fills = ColumnMeans::of(matrix);
    return;
  }
  // The means are summed for every column at once (the fast path above); the other fills column by column.
  std::vector<double> values =
      strategy == Strategy::Mean ? ColumnMeans::of(matrix).values() : std::vector<double>(matrix.cols);
  // Each task writes only its own columns' slots of `values`.
  tbb::parallel_for(std::size_t{0}, matrix.cols, [&](std::size_t j) {
    if (categorical(j))
      values[j] = column_mode_code(matrix, j, kinds[j].levels);
    else if (strategy == Strategy::Median)
      values[j] = column_median(matrix, j);
    else if (strategy == Strategy::MostFrequent)
      values[j] = column_most_frequent(matrix, j);
  });
  fills = ColumnMeans(std::move(values));
}

void SimpleImputer::check_columns(MatrixView matrix) const {
  if (!fills) return;
  const std::size_t fitted = fills->size();
  if (matrix.cols <= fitted) return;
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    const double* row = matrix.data + i * matrix.cols;
    for (std::size_t j = fitted; j < matrix.cols; ++j)
      if (std::isnan(row[j]))
        throw ValueError("column " + std::to_string(j) + " has a missing entry but the imputer learned fill values "
                         "for " + std::to_string(fitted) + " columns only");
  }
}

namespace {

// Fills `out` (already holding the entries of the input) from `means`, absent before a fit.
void fill_missing(double* out, std::size_t rows, std::size_t cols, const std::vector<double>* means) {
  for (std::size_t i = 0; i < rows; ++i) {
    double* row = out + i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      if (!std::isnan(row[j])) continue;
      if (means == nullptr) throw InternalError("Imputer not fitted, please call fit first");
      if (j >= means->size())
        throw InternalError("index out of range: column " + std::to_string(j) + " has no learned mean (" +
                            std::to_string(means->size()) + " means)");
      row[j] = (*means)[j];
    }
  }
}

// Writes entries [begin, end) of the row-major table `in` (`cols` columns) into `out`, each missing entry replaced
// by its column's value in `fill`, which holds cols + 1 values: the fills of the columns, then the first one again.
// The result goes straight to memory with streaming stores: it is not read back here, so its cache lines need not
// be fetched first, and a large table is then written at the speed of a copy. Selecting bits keeps every entry as
// the plain `isnan(v) ? fill : v` gives it.
void stream_filled(const double* __restrict in, double* __restrict out, std::size_t begin, std::size_t end,
                   std::size_t cols, const double* __restrict fill) {
  std::size_t k = begin;
  std::size_t j = begin % cols;
  const auto step = [&](std::size_t by) {
    j += by;
    while (j >= cols) j -= cols;
  };
#if defined(__SSE2__)
  if (k < end && reinterpret_cast<std::uintptr_t>(out + k) % 16 != 0) {
    out[k] = std::isnan(in[k]) ? fill[j] : in[k];
    ++k;
    step(1);
  }
  for (; k + 2 <= end; k += 2) {
    const __m128d value = _mm_loadu_pd(in + k);
    const __m128d missing = _mm_cmpunord_pd(value, value);
    const __m128d chosen = _mm_or_pd(_mm_and_pd(missing, _mm_loadu_pd(fill + j)), _mm_andnot_pd(missing, value));
    _mm_stream_pd(out + k, chosen);
    step(2);
  }
  _mm_sfence();  // the streamed lines are in memory before the task reports done
#endif
  for (; k < end; ++k) {
    out[k] = std::isnan(in[k]) ? fill[j] : in[k];
    step(1);
  }
}

// Outputs at least this large are streamed to memory; smaller ones are written through the cache, where the caller
// finds them.
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

void fill_into(MatrixView matrix, double* out, const std::vector<double>* means) {
  const std::size_t rows = matrix.rows, cols = matrix.cols;
  if (rows == 0 || cols == 0) return;
  // Tables whose every missing entry has a mean take the fused copy-and-fill; anything else
  // goes through the checked fill, which stops at the first entry without a mean.
  const bool all_means = means != nullptr && means->size() >= cols;
  const bool stream = rows * cols * sizeof(double) >= kStreamBytes;
  std::vector<double> fill;
  if (all_means) {
    fill.assign(means->begin(), means->begin() + static_cast<std::ptrdiff_t>(cols));
    fill.push_back((*means)[0]);
  }
  constexpr std::size_t kRowsPerTask = 8192;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kRowsPerTask), [&](const auto& range) {
    pause_point();
    const std::size_t begin = range.begin() * cols, end = range.end() * cols;
    if (all_means && stream) {
      stream_filled(matrix.data, out, begin, end, cols, fill.data());
    } else if (all_means) {
      const double* __restrict values = fill.data();
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const double* __restrict in_row = matrix.data + i * cols;
        double* __restrict out_row = out + i * cols;
        for (std::size_t j = 0; j < cols; ++j) out_row[j] = std::isnan(in_row[j]) ? values[j] : in_row[j];
      }
    } else {
      std::copy(matrix.data + begin, matrix.data + end, out + begin);
      fill_missing(out + begin, range.size(), cols, means);
    }
  });
}

// A new matrix filled by `fill_into`: one pass over the input, on the workers, instead of a copy and a second scan.
Matrix filled(MatrixView matrix, const std::vector<double>* means) {
  Matrix out(matrix.rows, matrix.cols);
  fill_into(matrix, out.values.data(), means);
  return out;
}

}  // namespace

Matrix ColumnMeans::fill(MatrixView table) const { return filled(table, &values_); }

void ColumnMeans::fill_into(MatrixView table, double* out) const { simple::fill_into(table, out, &values_); }

Matrix SimpleImputer::impute(MatrixView matrix) const { return filled(matrix, fills ? &fills->values() : nullptr); }

void SimpleImputer::impute_into(MatrixView matrix, double* out) const {
  simple::fill_into(matrix, out, fills ? &fills->values() : nullptr);
}

}  // namespace imputer::simple
