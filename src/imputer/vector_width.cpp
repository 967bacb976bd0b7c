/*
 * Detects once, on the first call, which vector widths the processor runs, and keeps them in a
 * static table: 128 bits always, then 256 and 512 when an x86-64 processor reports AVX2 and
 * AVX-512F.
 */
#include "imputer/vector_width.hpp"

#include <cstddef>

namespace imputer {

namespace {

struct WidthTable {
  VectorWidth widths[3];
  std::size_t count = 0;
};

WidthTable detect_widths() noexcept {
  WidthTable table;
  table.widths[table.count++] = VectorWidth::Bits128;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) table.widths[table.count++] = VectorWidth::Bits256;
  if (__builtin_cpu_supports("avx512f")) table.widths[table.count++] = VectorWidth::Bits512;
#endif
  return table;
}

}  // namespace

std::span<const VectorWidth> supported_widths() noexcept {
  static const WidthTable table = detect_widths();
  return {table.widths, table.count};
}

}  // namespace imputer
