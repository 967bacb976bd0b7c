// Owned Python references and buffer views: the only places that touch reference counts.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <utility>

namespace utils::python {

// Thrown when the Python error indicator is already set; the funnel passes it on unchanged.
class PythonError : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python exception is set"; }
};

// Sets a Python exception of `type` with `message` and throws PythonError.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonError();
}

// Owns one strong reference; moving leaves the source empty.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; a null pointer means the call that produced it failed.
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw PythonError();
    return Ref(p);
  }
  // Takes over a new reference that may be null (an absent optional result).
  static Ref adopt(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    p_ = std::exchange(other.p_, nullptr);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A buffer obtained from an object's buffer protocol, released on every path.
class BufferView {
 public:
  BufferView(PyObject* source, int flags) {
    if (PyObject_GetBuffer(source, &view_, flags) < 0) throw PythonError();
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  const Py_buffer& operator*() const noexcept { return view_; }
  const Py_buffer* operator->() const noexcept { return &view_; }

 private:
  Py_buffer view_{};
};

// obj.name as a new reference; the attribute error passes through.
inline Ref attr(PyObject* obj, const char* name) { return Ref::steal(PyObject_GetAttrString(obj, name)); }

// The text of a Python str as UTF-8; throws PythonError for a non-str or unencodable text.
inline std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) throw PythonError();
  return std::string(text, static_cast<std::size_t>(size));
}

// The type name used in messages: `__qualname__` of the object's type, or "" when unreadable.
std::string type_name(PyObject* obj);

}  // namespace utils::python
