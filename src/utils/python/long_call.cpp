// Signals and progress while the core works without the interpreter lock.
#include "utils/python/long_call.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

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

// Holds the lock for its lifetime, on a thread that had released it to `saved`.
class Relocked {
 public:
  explicit Relocked(PyThreadState*& saved) : saved_(saved) { take_lock_back(saved_); }
  Relocked(const Relocked&) = delete;
  Relocked& operator=(const Relocked&) = delete;
  ~Relocked() { saved_ = PyEval_SaveThread(); }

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

}  // namespace

void take_lock_back(PyThreadState* released) {
  if (_Py_IsFinalizing() && PyThread_get_thread_ident() != main_thread_ident())
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(released);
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
  const Relocked lock(released_);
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
