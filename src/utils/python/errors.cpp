// Translation of C++ exceptions into Python exceptions, and the internal-error exception class.
#include "utils/python/errors.hpp"

#include <exception>

namespace utils::python {

std::string type_name(PyObject* obj) {
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (qualname == nullptr) {
    PyErr_Clear();
    return {};
  }
  Ref owned_qualname = Ref::steal(qualname);
  PyObject* text = PyObject_Str(qualname);
  if (text == nullptr) {
    PyErr_Clear();
    return {};
  }
  Ref owned_text = Ref::steal(text);
  Py_ssize_t size = 0;
  const char* utf8_text = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8_text == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8_text, static_cast<std::size_t>(size));
}

PyObject* internal_error_type() {
  // Created on first use and kept for the life of the process, like the classes.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "mirvo.internal.InternalError",
      "A violated internal condition inside mirvo; the call ended and the object stays usable.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* not_fitted_error_type() {
  // Kept for the life of the process, like the classes.
  static PyObject* type = [] {
    const Ref bases = Ref::steal(PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError));
    return PyErr_NewExceptionWithDoc(
        "mirvo.NotFittedError",
        "Raised when an imputer is used before its first fit (transform, get_feature_names_out).\n\n"
        "It derives from TypeError, ValueError and AttributeError, so code that catches what\n"
        "scikit-learn raises in that case (sklearn.exceptions.NotFittedError derives from the last\n"
        "two) catches it too.",
        bases.get(), nullptr);
  }();
  return type;
}

void raise_not_fitted(const char* message) {
  PyObject* type = not_fitted_error_type();
  if (type == nullptr) throw PythonError();
  PyErr_SetString(type, message);
  throw PythonError();
}

void raise_internal_error(const char* message) noexcept {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the creation failure is the exception in flight
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)),
                                        "replace");
  if (text == nullptr) return;
  Ref owned_text = Ref::steal(text);
  PySys_FormatStderr("mirvo: internal error: %U\n", text);
  PyErr_SetObject(type, text);
}

void raise_user_error(const imputer::UserError& error) noexcept {
  PyObject* type = error.kind() == imputer::UserError::Kind::Type ? PyExc_TypeError : PyExc_ValueError;
  PyErr_SetString(type, error.what());
}

namespace detail {

void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // The indicator is already set; a PythonError without one is itself an internal fault.
    if (!PyErr_Occurred()) raise_internal_error("an error was reported without a Python exception");
  } catch (const imputer::UserError& e) {
    raise_user_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
}

}  // namespace detail

}  // namespace utils::python
