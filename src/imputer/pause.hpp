// Points inside the core's work where a test can hold a call (the exit tests hold one there while the process ends).
#pragma once

#include <atomic>

namespace imputer {

// What a pause point runs; null unless a test installed a hook. The hook runs on any thread of a call (workers
// included) and must not throw.
inline std::atomic<void (*)() noexcept> pause_hook{nullptr};

// Unused, a pause point costs one atomic load: place them per task or per block, not per entry.
inline void pause_point() noexcept {
  if (auto* hook = pause_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace imputer
