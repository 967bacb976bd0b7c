// The arithmetic limit of KnnImputer's distance kernel on this machine, for one core: the same
// work per target-donor pair and coordinate (a subtraction, a multiplication, an addition, in
// the same register blocking of four targets against a block of donors stored column by
// column), without any missing value, in the widest vectors the compiler is allowed (build with
// -march=native). Prints one JSON line: pair-coordinates per second and the vector width.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#if defined(__AVX512F__)
constexpr int kWidth = 8, kChains = 4;
#elif defined(__AVX2__)
constexpr int kWidth = 4, kChains = 2;
#else
constexpr int kWidth = 2, kChains = 2;
#endif
typedef double Vec __attribute__((vector_size(kWidth * sizeof(double))));
constexpr int kTargets = 4;
constexpr std::size_t kCols = 20, kBlock = 256, kStep = kWidth * kChains;

// sums[t * kBlock + j] := sum over c of (target t, c - donor j, c)^2, in coordinate order.
__attribute__((noinline)) void block_sums(const double* targets, const double* columns, double* sums) {
  for (std::size_t j = 0; j < kBlock; j += kStep) {
    Vec acc[kTargets][kChains] = {};
    for (std::size_t c = 0; c < kCols; ++c) {
      Vec b[kChains];
      for (int h = 0; h < kChains; ++h) std::memcpy(&b[h], columns + c * kBlock + j + h * kWidth, sizeof(Vec));
      for (int t = 0; t < kTargets; ++t) {
        Vec a;
        std::memcpy(&a, targets + (c * kTargets + t) * 8, sizeof(Vec));  // already repeated
        for (int h = 0; h < kChains; ++h) {
          const Vec diff = a - b[h];
          acc[t][h] += diff * diff;
        }
      }
    }
    for (int t = 0; t < kTargets; ++t)
      for (int h = 0; h < kChains; ++h) std::memcpy(sums + t * kBlock + j + h * kWidth, &acc[t][h], sizeof(Vec));
  }
}

int main() {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> columns(kCols * kBlock), targets(kCols * kTargets * 8), sums(kTargets * kBlock);
  for (double& v : columns) v = normal(rng);
  for (std::size_t k = 0; k < kCols * kTargets; ++k) {
    const double v = normal(rng);
    for (int l = 0; l < 8; ++l) targets[k * 8 + l] = v;
  }
  double best = 0.0, check = 0.0;
  for (int round = 0; round < 7; ++round) {
    constexpr int kRepeats = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      block_sums(targets.data(), columns.data(), sums.data());
      check += sums[r % sums.size()];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(kRepeats) * kTargets * kBlock * kCols / seconds;
    if (rate > best) best = rate;
  }
  std::printf("{\"pair_coordinates_per_second\": %.6g, \"vector_bits\": %d, \"check\": %.3g}\n", best, kWidth * 64,
              check);
}
