// What this machine allows, measured with plain kernels: memory bandwidth (a copy, a read, a streamed write)
// on one thread and on every worker, and the arithmetic of the distance kernel's inner step without its NaN
// handling, at every vector width the processor has. Built and run by bench/limits.py; prints one JSON object.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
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

// --- arithmetic -----------------------------------------------------------------------------------
// Sum over k of (a_k - b_k)^2 for one target against many donors held in cache: a subtraction, a
// multiplication and an addition per coordinate, eight independent sums so the adds' latency is hidden.

__attribute__((target("sse2"))) double squares_sse2(const double* a, const double* b, std::size_t n) {
  __m128d s[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  for (std::size_t i = 0; i + 8 <= n; i += 8)
    for (int t = 0; t < 4; ++t) {
      const __m128d d = _mm_sub_pd(_mm_loadu_pd(a + i + 2 * t), _mm_loadu_pd(b + i + 2 * t));
      s[t] = _mm_add_pd(s[t], _mm_mul_pd(d, d));
    }
  const __m128d r = _mm_add_pd(_mm_add_pd(s[0], s[1]), _mm_add_pd(s[2], s[3]));
  return _mm_cvtsd_f64(r) + _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
}

__attribute__((target("avx2"))) double squares_avx2(const double* a, const double* b, std::size_t n) {
  __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  for (std::size_t i = 0; i + 16 <= n; i += 16)
    for (int t = 0; t < 4; ++t) {
      const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(a + i + 4 * t), _mm256_loadu_pd(b + i + 4 * t));
      s[t] = _mm256_add_pd(s[t], _mm256_mul_pd(d, d));
    }
  alignas(32) double out[4];
  _mm256_store_pd(out, _mm256_add_pd(_mm256_add_pd(s[0], s[1]), _mm256_add_pd(s[2], s[3])));
  return out[0] + out[1] + out[2] + out[3];
}

__attribute__((target("avx512f"))) double squares_avx512(const double* a, const double* b, std::size_t n) {
  __m512d s[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
  for (std::size_t i = 0; i + 32 <= n; i += 32)
    for (int t = 0; t < 4; ++t) {
      const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(a + i + 8 * t), _mm512_loadu_pd(b + i + 8 * t));
      s[t] = _mm512_add_pd(s[t], _mm512_mul_pd(d, d));
    }
  return _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(s[0], s[1]), _mm512_add_pd(s[2], s[3])));
}

using Kernel = double (*)(const double*, const double*, std::size_t);

// Coordinates per second of `kernel` over 2 x `n` doubles held in the L1 cache, `passes` times.
double coordinates_per_second(Kernel kernel, std::size_t n, int passes, bool all_workers) {
  const auto run_on = [&](std::size_t) {
    std::vector<double> a(n, 1.5), b(n, 0.25);
    double s = 0;
    for (int p = 0; p < passes; ++p) s += kernel(a.data(), b.data(), n);
    sink = s;
  };
  const auto workers = all_workers ? static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) : 1;
  const double seconds = best_seconds([&] { tbb::parallel_for(std::size_t{0}, workers, run_on); }, 5);
  return static_cast<double>(n) * passes * static_cast<double>(workers) / seconds;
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

  constexpr std::size_t kCached = 1024;  // 2 x 8 KiB: in L1
  constexpr int kPasses = 200000;
  std::string arithmetic;
  const std::pair<const char*, Kernel> kernels[] = {
      {"sse2", squares_sse2}, {"avx2", squares_avx2}, {"avx512", squares_avx512}};
  for (const auto& [name, kernel] : kernels) {
    if ((std::string(name) == "avx2" && !__builtin_cpu_supports("avx2")) ||
        (std::string(name) == "avx512" && !__builtin_cpu_supports("avx512f")))
      continue;
    char line[256];
    std::snprintf(line, sizeof line, "%s\"%s\": {\"one_thread\": %.4g, \"all_workers\": %.4g}",
                  arithmetic.empty() ? "" : ", ", name, coordinates_per_second(kernel, kCached, kPasses, false),
                  coordinates_per_second(kernel, kCached, kPasses, true));
    arithmetic += line;
  }
  std::printf(
      "{\"workers\": %d, \"memory_gb_per_s\": {\"copy_one_thread\": %.2f, \"copy_all_workers\": %.2f, "
      "\"read_one_thread\": %.2f, \"read_all_workers\": %.2f, \"streamed_write_all_workers\": %.2f}, "
      "\"squared_differences_coordinates_per_s\": {%s}}\n",
      tbb::this_task_arena::max_concurrency(), gbs(2 * kBytes, copy_one), gbs(2 * kBytes, copy_all),
      gbs(kBytes, read_one), gbs(kBytes, read_all), gbs(kBytes, write_all), arithmetic.c_str());
}
