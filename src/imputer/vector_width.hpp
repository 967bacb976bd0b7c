// The vector widths this processor runs, for kernels that pick theirs once at load time.
#pragma once

#include <span>

namespace imputer {

enum class VectorWidth { Bits128, Bits256, Bits512 };

// The widths this processor runs, narrowest first; the last is every kernel's default. Every width of a kernel
// gives the same results bit for bit.
std::span<const VectorWidth> supported_widths() noexcept;

}  // namespace imputer
