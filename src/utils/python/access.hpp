// Shared and exclusive access to an imputer object, taken and released by guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/python/ref.hpp"

namespace utils::python {

// Invariant: count > 0 is the number of shared holders, -1 marks the one exclusive holder.
class AccessCounter {
 public:
  bool try_shared() noexcept {
    std::int64_t seen = count_.load(std::memory_order_relaxed);
    while (seen >= 0)
      if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return true;
    return false;
  }
  bool try_exclusive() noexcept {
    std::int64_t idle = 0;
    return count_.compare_exchange_strong(idle, -1, std::memory_order_acquire);
  }
  // The one shared holder becomes the exclusive one; false when others share.
  bool try_upgrade() noexcept {
    std::int64_t alone = 1;
    return count_.compare_exchange_strong(alone, -1, std::memory_order_acquire);
  }
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// Fails at once with RuntimeError when the object is being modified; nothing waits.
class SharedAccess {
 public:
  SharedAccess(AccessCounter& counter, const char* class_name) : counter_(counter), class_name_(class_name) {
    if (!counter_.try_shared())
      raise(PyExc_RuntimeError, std::string(class_name) + " object is being modified by another call and cannot be read");
  }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  ~SharedAccess() {
    if (exclusive_)
      counter_.release_exclusive();
    else
      counter_.release_shared();
  }

  // For a call that turns out to change the object: fails at once with RuntimeError when another
  // call shares it.
  void make_exclusive() {
    if (!exclusive_ && !counter_.try_upgrade())
      raise(PyExc_RuntimeError, std::string(class_name_) + " object is in use by another call and cannot be modified");
    exclusive_ = true;
  }

 private:
  AccessCounter& counter_;
  const char* class_name_;
  bool exclusive_ = false;
};

// Fails at once with RuntimeError when the object is in use by another call.
class ExclusiveAccess {
 public:
  ExclusiveAccess(AccessCounter& counter, const char* class_name) : counter_(counter) {
    if (!counter_.try_exclusive())
      raise(PyExc_RuntimeError, std::string(class_name) + " object is in use by another call and cannot be modified");
  }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
  ~ExclusiveAccess() { counter_.release_exclusive(); }

 private:
  AccessCounter& counter_;
};

}  // namespace utils::python
