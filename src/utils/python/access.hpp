// Shared and exclusive access to an imputer object, and the turns of the calls that change it under shared
// access, taken and released by guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "imputer/errors.hpp"
#include "imputer/progress.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// The RuntimeErrors of a call that meets another call holding the object.
[[noreturn]] inline void refuse_read(const char* class_name) {
  raise(PyExc_RuntimeError, std::string(class_name) + " object is being modified by another call and cannot be read");
}
[[noreturn]] inline void refuse_change(const char* class_name) {
  raise(PyExc_RuntimeError, std::string(class_name) + " object is in use by another call and cannot be modified");
}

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
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// Fails at once with RuntimeError when the object is being modified; nothing waits.
class SharedAccess {
 public:
  SharedAccess(AccessCounter& counter, const char* class_name) : counter_(counter) {
    if (!counter_.try_shared()) refuse_read(class_name);
  }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  ~SharedAccess() { counter_.release_shared(); }

 private:
  AccessCounter& counter_;
};

// Fails at once with RuntimeError when the object is in use by another call.
class ExclusiveAccess {
 public:
  ExclusiveAccess(AccessCounter& counter, const char* class_name) : counter_(counter) {
    if (!counter_.try_exclusive()) refuse_change(class_name);
  }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
  ~ExclusiveAccess() { counter_.release_exclusive(); }

 private:
  AccessCounter& counter_;
};

// One object's turns: the calls that change part of its state while holding only shared access (a
// transform that advances its models' generators) take turns, and the calls that read that part whole
// (pickling) take one too, so a reader sees the state between two such calls, never halfway through one.
// The order in which waiting calls get their turn is the order of their changes.
//
// Turns are waited for only without the interpreter lock: the holder may need it to finish (its polls
// take it back), so a thread that waited holding it could stall the holder for good.
class TurnLock {
 public:
  // Whether the calling thread holds the turn: a call nested in the holder (a signal handler run by its
  // poll) would wait for itself, and is refused instead.
  bool held_here() const noexcept { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  friend class Turn;
  std::timed_mutex mutex_;
  // The holder's thread, or no thread. Only the holder writes its own id, so a thread reads its own id here
  // exactly while it holds the turn.
  std::atomic<std::thread::id> holder_{};
};

// Holds the object's turn for its lifetime. Built without the interpreter lock on the thread that owns
// `monitor` (inside LongCall::run): it waits in slices of one poll interval and checks the monitor between
// them, so signal handlers run while it waits and a stop (Ctrl-C) ends the wait with imputer::Stopped. The
// waiting thread sleeps in the mutex, it does not spin.
class Turn {
 public:
  Turn(TurnLock& lock, imputer::Monitor& monitor) : lock_(lock) {
    if (lock_.held_here()) throw imputer::InternalError("a call waited for a turn its own thread holds");
    while (!lock_.mutex_.try_lock_for(imputer::Monitor::kPollInterval)) monitor.check();
    lock_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    lock_.holder_.store(std::thread::id(), std::memory_order_relaxed);
    lock_.mutex_.unlock();
  }

 private:
  TurnLock& lock_;
};

}  // namespace utils::python
