// What the long loops of the core tell their caller while they run, and how the caller stops them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace imputer {

// Thrown by Monitor::check once the caller asked the call to stop. The core unwinds as for any
// other failure: a fit leaves its model as it was, a transform leaves no result.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was stopped before it finished"; }
};

// One finished step, for a line of its own in a detailed log.
struct Step {
  std::uint64_t round = 0;   // counted from 1; 0 for calls without rounds
  std::uint64_t column = 0;  // counted from 0
  double seconds = 0.0;      // how long the step took
};

// Seconds since `start`, for Step::seconds.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The link between a call's loops and its caller. Any thread of the call may report steps and
// check for a stop; worker threads only read an atomic flag. The thread that built the monitor (the
// owner, which runs the call) also lets the caller look around, through poll(), at most once every
// kPollInterval: that is where a caller can ask for a stop or show progress.
//
// A plain Monitor never stops and shows nothing: it serves callers that do not watch.
//
// Checks must not be made where an exception cannot pass (noexcept code, destructors), nor while a
// thread's scratch space is half-used: poll() may run foreign code on the owner thread, which may
// start parallel work of its own there.
class Monitor {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{50};

  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  virtual ~Monitor() = default;

  // The call's work in steps, declared by the core before its first step.
  void begin(std::uint64_t total) {
    total_.store(total, std::memory_order_relaxed);
    check();
  }

  // Throws Stopped once a stop was asked for. On the owner, first polls when one is due.
  void check() {
    if (stopped_.load(std::memory_order_relaxed)) throw Stopped();
    if (watched_ && std::this_thread::get_id() == owner_) poll_when_due();
  }

  // `count` steps finished, then check().
  void advance(std::uint64_t count = 1) {
    done_.fetch_add(count, std::memory_order_relaxed);
    check();
  }
  // One step finished, kept for the detailed log when the caller wants it, then check().
  void advance(const Step& step) {
    if (keeps_steps_) {
      const std::lock_guard<std::mutex> lock(steps_mutex_);
      steps_.push_back(step);
    }
    advance(1);
  }

  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::uint64_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
  bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 protected:
  // A monitor whose owner polls, every `interval` at most; `keep_steps` asks for the Step records.
  Monitor(bool watched, bool keep_steps, std::chrono::nanoseconds interval = kPollInterval)
      : watched_(watched), keeps_steps_(keep_steps), interval_(interval), next_poll_(clock_now() + interval) {}

  // Runs on the owner thread, at most once per interval, from inside check().
  virtual void poll() {}
  // Every check from now on throws Stopped, on every thread.
  void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  // The steps finished since the last call, in the order they were reported.
  std::vector<Step> take_steps() {
    const std::lock_guard<std::mutex> lock(steps_mutex_);
    return std::exchange(steps_, {});
  }

 private:
  static std::chrono::steady_clock::time_point clock_now() noexcept { return std::chrono::steady_clock::now(); }

  void poll_when_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + interval_;
    poll();
    if (stopped_.load(std::memory_order_relaxed)) throw Stopped();
  }

  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> done_{0};
  const bool watched_ = false;
  const bool keeps_steps_ = false;
  const std::chrono::nanoseconds interval_ = kPollInterval;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point next_poll_ = clock_now() + kPollInterval;  // owner only
  std::mutex steps_mutex_;
  std::vector<Step> steps_;  // guarded by steps_mutex_
};

}  // namespace imputer
