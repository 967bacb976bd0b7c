// The core's work run with the interpreter lock released: signals (Ctrl-C) and progress meanwhile.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "imputer/progress.hpp"
#include "utils/python/errors.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// How a class's calls count their progress.
struct ProgressUnit {
  const char* unit;   // what one step is: "column", "forest", "row"
  bool step_records;  // whether the core reports each step with its round, column and time; without them,
                      // verbose 2 gives a line at every hundredth of the steps
};

// One fit or transform whose core work runs without the interpreter lock (or a pickling that waits
// for its turn there). Built and ended holding the lock, on the thread that makes the call.
//
// While the work runs, the owner thread takes the lock back every Monitor::kPollInterval (from
// inside the core's checks), lets the interpreter run its signal handlers and draws the progress,
// then releases it again. When a handler raises (Ctrl-C raises KeyboardInterrupt), the work is
// stopped on every thread, and the exception is raised once the core has unwound. Nothing else of
// the call touches a Python object without the lock.
//
// verbose 0 shows nothing; 1 a progress bar on standard error for calls expected to take more than
// about a second (through tqdm when it can be imported, else one line redrawn in place); 2 or more
// also one line per step. Progress is written at most ten times a second.
//
// At exit. The process may end while threads other than the main one (daemon threads) are inside long
// calls. Once the interpreter finalises, such a thread cannot take the lock back: the interpreter would
// end it by unwinding its stack, which C++ frames that catch everything or promise not to throw cannot
// let through, and which would destroy what the pool's workers still use. Nor may its work run on:
// after the interpreter, the process runs its static destructors, which tear down the worker pool and
// free the BLAS library's buffers under any work still using them. So the exit hook (install_exit_hook),
// which the interpreter runs before it begins to finalise, asks every call of another thread to stop
// and waits, without the lock, until each one's work has unwound. From then on, a call of another
// thread never takes the lock again and never starts its work: its thread waits for the process to
// end, as the interpreter's own threads do in later versions. Calls of the main thread, which is the
// one that exits, run as usual.

// The module's private test functions, which hold every call at the core's pause points (imputer/pause.hpp) until
// the process begins to exit: _hold_calls_until_exit() starts holding, _calls_held() counts the threads held now.
PyMethodDef hold_calls_method();
PyMethodDef calls_held_method();

class LongCall final : public imputer::Monitor {
 public:
  // `name` is the method ("Mice.fit").
  LongCall(const char* name, const ProgressUnit& unit, std::uint64_t verbose);

  // With the lock, once per process (later calls do nothing): registers the exit hook with the interpreter's
  // atexit, which runs it before finalising.
  static void install_exit_hook();

  // Runs work(monitor) with the lock released; returns its result with the lock held again. Its
  // exceptions pass through, except that a stop asked for by a signal handler raises the handler's
  // exception (PythonError).
  template <class Work>
  std::invoke_result_t<Work&, imputer::Monitor&> run(Work&& work) {
    using Result = std::invoke_result_t<Work&, imputer::Monitor&>;
    std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> result;
    std::exception_ptr failure;
    const bool admitted = enter();
    released_ = PyEval_SaveThread();
    if (!admitted) wait_for_process_end();
    try {
      if constexpr (std::is_void_v<Result>) {
        work(static_cast<imputer::Monitor&>(*this));
        result.emplace();
      } else {
        result.emplace(work(static_cast<imputer::Monitor&>(*this)));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    leave();
    released_ = nullptr;
    end(failure == nullptr);
    if (failure) {
      raise_kept_error();
      std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
  }

 private:
  // With the lock, before the work: false when exit has begun and this is another thread than the main one,
  // whose work must not start; otherwise a call of such a thread is registered for the exit hook.
  bool enter();
  // Without the lock, after the work: takes it back and leaves the register, or waits for the process to end.
  void leave();
  // Without the lock, from poll(): takes it back and returns true, or returns false once exit has begun.
  bool relock();
  [[noreturn]] static void wait_for_process_end();
  // The exit hook: a Python function of no arguments.
  static PyObject* stop_calls_at_exit(PyObject* module, PyObject* unused) noexcept;

  void poll() override;
  // With the lock: the exception set by a signal handler or the display is kept, and the work stopped.
  void keep_error();
  // With the lock: raises the kept exception, if any.
  void raise_kept_error();
  // With the lock: the bar and the step lines as they stand now, when a redraw is due (or `last`).
  void show(bool last);
  void draw_bar(bool last);
  std::string step_lines();
  void write_text(const std::string& text);
  void end(bool finished);

  const char* name_;
  ProgressUnit unit_;
  std::uint64_t verbose_;
  PyThreadState* released_ = nullptr;
  bool registered_ = false;  // whether the exit hook waits for this call (made on another thread than the main one)
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_draw_ = started_;
  Ref kept_type_, kept_value_, kept_traceback_;
  Ref tqdm_;           // the tqdm class, when it could be imported and progress is wanted
  Ref bar_;            // the tqdm bar, once shown
  bool shown_ = false;  // whether the call is long enough for a bar
  std::uint64_t drawn_done_ = 0;
  std::size_t drawn_width_ = 0;  // of the bar drawn in place, when drawn without tqdm
  std::uint64_t logged_percent_ = 0;  // for calls without step records: the last percent given a line
};

}  // namespace utils::python
