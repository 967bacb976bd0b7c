// Signals and progress while the core works without the interpreter lock.
#include "utils/python/long_call.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "imputer/pause.hpp"

namespace utils::python {

namespace {

constexpr std::chrono::milliseconds kDrawInterval{100};
constexpr std::size_t kBarWidth = 20;

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "01:05" for 65 seconds, "1:01:05" past an hour; "?" when unknown.
std::string clock_text(double seconds) {
  if (!(seconds >= 0.0) || seconds > 1e7) return "?";
  const auto whole = static_cast<std::uint64_t>(seconds);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
  return text;
}

// Releases the lock at the end of its scope, on a thread that took it back from `saved`.
class ReleasedAtEnd {
 public:
  explicit ReleasedAtEnd(PyThreadState*& saved) : saved_(saved) {}
  ReleasedAtEnd(const ReleasedAtEnd&) = delete;
  ReleasedAtEnd& operator=(const ReleasedAtEnd&) = delete;
  ~ReleasedAtEnd() { saved_ = PyEval_SaveThread(); }

 private:
  PyThreadState*& saved_;
};

// The identity of the main thread, read once holding the lock.
unsigned long main_thread_ident() {
  static const unsigned long ident = [] {
    const Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    const Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    const Ref number = attr(main.get(), "ident");
    const unsigned long value = PyLong_AsUnsignedLong(number.get());
    if (PyErr_Occurred()) throw PythonError();
    return value;
  }();
  return ident;
}

// ---- exit ------------------------------------------------------------------------------------------------

// What the exit hook shares with the calls of threads other than the main one. Allocated once and never
// freed, so that it outlives the static destructors: threads that wait for the process to end still hold
// it. A forked child starts a fresh one (start_afresh_in_child).
struct ExitState {
  std::mutex mutex;
  std::condition_variable call_left;  // notified when a call leaves `running`
  // Set by the exit hook, holding the interpreter lock: from then on no call of another thread takes the lock
  // back or starts its work.
  bool exiting = false;
  // Invariant: the calls of other threads that entered, and have neither taken the lock back after their work
  // nor begun to wait for the process to end. The hook waits until it is empty.
  std::vector<LongCall*> running;
};

ExitState* exit_state = new ExitState();

// Whether exit has begun for the calls of other threads. The interpreter's own flag stands in for the hook's
// when the hook did not run (atexit._clear() drops it), though a thread may then still be caught on its way
// to the lock.
bool exiting(const ExitState& state) { return state.exiting || _Py_IsFinalizing(); }

// A call that was running when its thread forked is not in the child's register.
void leave_register(ExitState& state, LongCall* call) {
  const auto found = std::find(state.running.begin(), state.running.end(), call);
  if (found != state.running.end()) state.running.erase(found);
  state.call_left.notify_all();
}

// ---- holding calls until exit, for the tests ------------------------------------------------------------------

// Set once the process has begun to exit; the pause points hold calls until then.
std::atomic<bool> exit_begun{false};
std::atomic<long> threads_held{0};

void hold_until_exit() noexcept {
  threads_held.fetch_add(1);
  while (!exit_begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  threads_held.fetch_sub(1);
}

// Without the exit hook (or with a call it missed), the held calls resume while the static destructors
// run, which is the race the hook prevents: they are released here, and the destructors wait until the
// held threads are back at work (or a second has passed).
void release_held_calls() {
  exit_begun.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (threads_held.load() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// In a forked child only the forking thread lives on: no call of another thread runs or is held there.
void start_afresh_in_child() {
  exit_state = new ExitState();
  threads_held.store(0);
}

PyObject* hold_calls_until_exit(PyObject*, PyObject*) noexcept {
  return guarded([] {
    // Registered after the libraries of the core were loaded, so it runs before their static destructors.
    static const bool registered = std::atexit(release_held_calls) == 0;
    if (!registered) throw imputer::InternalError("could not register the release of held calls at exit");
    imputer::pause_hook.store(&hold_until_exit);
    return Ref::borrow(Py_None);
  });
}

PyObject* calls_held(PyObject*, PyObject*) noexcept {
  return guarded([] { return Ref::steal(PyLong_FromLong(threads_held.load())); });
}

}  // namespace

PyMethodDef hold_calls_method() {
  return {"_hold_calls_until_exit", hold_calls_until_exit, METH_NOARGS, nullptr};
}

PyMethodDef calls_held_method() { return {"_calls_held", calls_held, METH_NOARGS, nullptr}; }

void LongCall::install_exit_hook() {
  static bool installed = false;
  if (installed) return;
  static PyMethodDef hook = {"_stop_long_calls_at_exit", stop_calls_at_exit, METH_NOARGS, nullptr};
  const Ref function = Ref::steal(PyCFunction_New(&hook, nullptr));
  const Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  const Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  if (pthread_atfork(nullptr, nullptr, start_afresh_in_child) != 0)
    throw imputer::InternalError("could not register the exit state's reset in forked children");
  installed = true;
}

PyObject* LongCall::stop_calls_at_exit(PyObject*, PyObject*) noexcept {
  ExitState& state = *exit_state;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.exiting = true;
    for (LongCall* call : state.running) call->request_stop();
  }
  exit_begun.store(true);
  // Without the lock, so that a call on its way to it (in a poll, or at the end of its work) gets through,
  // and with the mutex released before the lock is taken again, as the calls take them in the other order.
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.call_left.wait(lock, [&] { return state.running.empty(); });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

void LongCall::wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool LongCall::enter() {
  if (PyThread_get_thread_ident() == main_thread_ident()) return true;
  ExitState& state = *exit_state;
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (exiting(state)) return false;
  state.running.push_back(this);
  registered_ = true;
  return true;
}

bool LongCall::relock() {
  if (registered_) {
    const std::lock_guard<std::mutex> lock(exit_state->mutex);
    if (exiting(*exit_state)) return false;
  }
  PyEval_RestoreThread(released_);
  return true;
}

void LongCall::leave() {
  if (!registered_) {
    PyEval_RestoreThread(released_);
    return;
  }
  ExitState& state = *exit_state;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (exiting(state)) {
      leave_register(state, this);
      lock.unlock();
      wait_for_process_end();
    }
  }
  // Still registered while it waits for the lock: an exit hook that begins meanwhile releases the lock and
  // waits for it.
  PyEval_RestoreThread(released_);
  const std::lock_guard<std::mutex> lock(state.mutex);
  leave_register(state, this);
  registered_ = false;
}

LongCall::LongCall(const char* name, const ProgressUnit& unit, std::uint64_t verbose)
    : Monitor(true, verbose >= 2 && unit.step_records), name_(name), unit_(unit), verbose_(verbose) {
  main_thread_ident();  // known before the lock is released
  if (verbose_ == 0) return;
  PyObject* module = PyImport_ImportModule("tqdm");
  if (module == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PythonError();
    PyErr_Clear();  // without tqdm, the bar is drawn here
    return;
  }
  const Ref owned = Ref::steal(module);
  tqdm_ = attr(module, "tqdm");
}

void LongCall::poll() {
  if (!relock()) {
    request_stop();  // exit has begun: the work unwinds, and the call waits for the process to end
    return;
  }
  const ReleasedAtEnd release(released_);
  if (PyErr_CheckSignals() < 0) {
    keep_error();
    return;
  }
  if (verbose_ == 0) return;
  try {
    show(false);
  } catch (const PythonError&) {
    keep_error();
  }
}

void LongCall::keep_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref fetched[] = {Ref::adopt(type), Ref::adopt(value), Ref::adopt(traceback)};
  if (!kept_type_) {  // the first one stands; a later one is dropped
    kept_type_ = std::move(fetched[0]);
    kept_value_ = std::move(fetched[1]);
    kept_traceback_ = std::move(fetched[2]);
  }
  request_stop();
}

void LongCall::raise_kept_error() {
  if (!kept_type_) return;
  PyErr_Restore(kept_type_.release(), kept_value_.release(), kept_traceback_.release());
  throw PythonError();
}

void LongCall::write_text(const std::string& text) {
  if (text.empty()) return;
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream == nullptr || stream == Py_None) return;
  if (PyFile_WriteString(text.c_str(), stream) < 0) throw PythonError();
  const Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
}

std::string LongCall::step_lines() {
  std::string lines;
  char line[160];
  if (unit_.step_records) {
    for (const imputer::Step& step : take_steps()) {
      if (step.round > 0)
        std::snprintf(line, sizeof line, "%s: round %" PRIu64 ", column %" PRIu64 ", %.3f s\n", name_, step.round,
                      step.column, step.seconds);
      else
        std::snprintf(line, sizeof line, "%s: column %" PRIu64 ", %.3f s\n", name_, step.column, step.seconds);
      lines += line;
    }
    return lines;
  }
  // Too many steps for a line each: a line at every hundredth of them.
  const std::uint64_t all = total(), finished = done();
  if (all == 0) return lines;
  const std::uint64_t percent = std::min<std::uint64_t>(100, finished * 100 / all);
  const double elapsed = seconds_between(started_, std::chrono::steady_clock::now());
  for (; logged_percent_ < percent; ++logged_percent_) {
    std::snprintf(line, sizeof line, "%s: %" PRIu64 " of %" PRIu64 " %ss, %.3f s\n", name_,
                  (logged_percent_ + 1) * all / 100, all, unit_.unit, elapsed);
    lines += line;
  }
  return lines;
}

void LongCall::draw_bar(bool last) {
  const std::uint64_t all = total(), finished = std::min(done(), total());
  if (tqdm_) {
    if (!bar_) {
      const Ref kwargs = Ref::steal(Py_BuildValue("{s:K,s:s,s:s,s:K,s:i,s:O}", "total", all, "desc", name_, "unit",
                                                  unit_.unit, "initial", finished, "mininterval", 0, "leave", Py_True));
      const Ref no_args = Ref::steal(PyTuple_New(0));
      bar_ = Ref::steal(PyObject_Call(tqdm_.get(), no_args.get(), kwargs.get()));
      // The bar counts its time from the start of the call, not from its first drawing.
      const Ref start = attr(bar_.get(), "start_t");
      const double elapsed = seconds_between(started_, std::chrono::steady_clock::now());
      const Ref moved = Ref::steal(PyFloat_FromDouble(PyFloat_AsDouble(start.get()) - elapsed));
      if (PyObject_SetAttrString(bar_.get(), "start_t", moved.get()) < 0) throw PythonError();
    } else if (finished > drawn_done_) {
      const Ref updated = Ref::steal(PyObject_CallMethod(bar_.get(), "update", "K", finished - drawn_done_));
    }
    drawn_done_ = finished;
    return;
  }
  const double elapsed = seconds_between(started_, std::chrono::steady_clock::now());
  const double left = finished == 0 ? -1.0 : elapsed * static_cast<double>(all - finished) / static_cast<double>(finished);
  const std::uint64_t percent = all == 0 ? 100 : finished * 100 / all;
  const std::size_t filled = all == 0 ? kBarWidth : static_cast<std::size_t>(finished * kBarWidth / all);
  char counts[96];
  std::snprintf(counts, sizeof counts, "%3" PRIu64 "%% |", percent);
  std::string text = std::string("\r") + name_ + ": " + counts + std::string(filled, '#') +
                     std::string(kBarWidth - filled, ' ');
  std::snprintf(counts, sizeof counts, "| %" PRIu64 "/%" PRIu64 " %ss [", finished, all, unit_.unit);
  text += counts + clock_text(elapsed) + "<" + clock_text(left) + "]";
  drawn_done_ = finished;
  // A shorter bar than the last one blanks out what is left of it.
  const std::size_t width = text.size();
  if (width < drawn_width_) text += std::string(drawn_width_ - width, ' ');
  drawn_width_ = width;
  write_text(last ? text + "\n" : text);
}

void LongCall::show(bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (!last && now < next_draw_) return;
  next_draw_ = now + kDrawInterval;
  if (!shown_ && !last && total() > 0) {
    // Expected to take more than about a second: running for a second already, or on course for it. Not
    // before the work has declared its steps (a call waiting for its turn has none yet), which the bar
    // takes as its total.
    const double elapsed = seconds_between(started_, now);
    const std::uint64_t finished = done();
    shown_ = elapsed >= 1.0 || (elapsed >= 0.2 && finished > 0 &&
                                elapsed * static_cast<double>(total()) / static_cast<double>(finished) >= 1.0);
  }
  const std::string lines = verbose_ >= 2 ? step_lines() : std::string();
  if (!lines.empty()) {
    if (bar_) {
      // Above the bar, which tqdm draws again.
      PyObject* stream = PySys_GetObject("stderr");  // borrowed
      const Ref text = Ref::steal(PyUnicode_FromStringAndSize(lines.data(), static_cast<Py_ssize_t>(lines.size() - 1)));
      const Ref args = Ref::steal(PyTuple_Pack(1, text.get()));
      const Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "file", stream != nullptr ? stream : Py_None));
      const Ref written = Ref::steal(PyObject_Call(attr(tqdm_.get(), "write").get(), args.get(), kwargs.get()));
    } else if (drawn_width_ > 0) {
      // Over the bar drawn in place, which is drawn again below.
      write_text("\r" + std::string(drawn_width_, ' ') + "\r" + lines);
      drawn_width_ = 0;
    } else {
      write_text(lines);
    }
  }
  if (shown_) draw_bar(last);
}

void LongCall::end(bool finished) {
  if (verbose_ == 0) return;
  try {
    if (finished) {
      show(true);
    } else if (verbose_ >= 2) {
      write_text(step_lines());
    }
    if (bar_) {
      const Ref closed = Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr));
    } else if (drawn_width_ > 0 && !finished) {
      write_text("\n");  // the bar stays as the call left it
    }
  } catch (const PythonError&) {
    // The work is over and its result stands; a display that failed is reported, not raised.
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace utils::python
