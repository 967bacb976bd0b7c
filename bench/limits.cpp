// The memory bandwidth this machine allows, measured with plain kernels: a copy, a read and a streamed write of
// arrays far larger than every cache, on one thread and on every worker. Built and run by bench/limits.py; prints
// one JSON object. (The arithmetic limit of the distance kernel is bench/knn_limit.cpp's.)
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

using Clock = std::chrono::steady_clock;

// The best of `repeats` runs, in seconds: the machine's capability is its fastest run.
double best_seconds(const std::function<void()>& run, int repeats) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

volatile double sink;

// --- memory ---------------------------------------------------------------------------------------

double read_sum(const double* a, std::size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) s0 += a[i], s1 += a[i + 1], s2 += a[i + 2], s3 += a[i + 3];
  return s0 + s1 + s2 + s3;
}

void stream_fill(double* a, std::size_t n, double value) {
  const __m128d v = _mm_set1_pd(value);
  for (std::size_t i = 0; i + 2 <= n; i += 2) _mm_stream_pd(a + i, v);
  _mm_sfence();
}

// Runs `body(begin, end)` over [0, n) in one block per worker.
void on_workers(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  const auto workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  tbb::parallel_for(std::size_t{0}, workers, [&](std::size_t w) {
    body(w * n / workers / 8 * 8, (w + 1) == workers ? n : (w + 1) * n / workers / 8 * 8);
  });
}

}  // namespace

int main() {
  constexpr std::size_t kDoubles = std::size_t{1} << 24;  // 128 MiB per array: far beyond every cache
  constexpr double kBytes = kDoubles * sizeof(double);
  std::vector<double> source(kDoubles, 1.0), target(kDoubles, 0.0);
  const int repeats = 7;
  const auto gbs = [&](double bytes, double seconds) { return bytes / seconds / 1e9; };

  const double copy_one = best_seconds([&] { std::memcpy(target.data(), source.data(), kBytes); }, repeats);
  const double copy_all = best_seconds([&] {
    on_workers(kDoubles, [&](std::size_t b, std::size_t e) { std::memcpy(target.data() + b, source.data() + b, (e - b) * 8); });
  }, repeats);
  const double read_one = best_seconds([&] { sink = read_sum(source.data(), kDoubles); }, repeats);
  const double read_all = best_seconds([&] {
    on_workers(kDoubles, [&](std::size_t b, std::size_t e) { sink = read_sum(source.data() + b, e - b); });
  }, repeats);
  const double write_all = best_seconds([&] {
    on_workers(kDoubles, [&](std::size_t b, std::size_t e) { stream_fill(target.data() + b, e - b, 2.0); });
  }, repeats);

  std::printf(
      "{\"workers\": %d, \"memory_gb_per_s\": {\"copy_one_thread\": %.2f, \"copy_all_workers\": %.2f, "
      "\"read_one_thread\": %.2f, \"read_all_workers\": %.2f, \"streamed_write_all_workers\": %.2f}}\n",
      tbb::this_task_arena::max_concurrency(), gbs(2 * kBytes, copy_one), gbs(2 * kBytes, copy_all),
      gbs(kBytes, read_one), gbs(kBytes, read_all), gbs(kBytes, write_all));
}
