// The one place where C++ exceptions become Python exceptions.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "imputer/errors.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// The internal-error exception class: derived directly from BaseException, created once.
PyObject* internal_error_type();

// mirvo.NotFittedError: raised by what needs a fitted imputer before its first fit. It derives from
// TypeError (what an unfitted transform has always raised), ValueError and AttributeError (the
// bases of scikit-learn's own), so handlers written for either catch it. Created once.
PyObject* not_fitted_error_type();

// Raises NotFittedError with `message`.
[[noreturn]] void raise_not_fitted(const char* message);

// Raises the internal-error exception with `message` and writes the same message to stderr.
void raise_internal_error(const char* message) noexcept;

// Sets the Python exception that corresponds to a refusal of the core.
void raise_user_error(const imputer::UserError& error) noexcept;

namespace detail {
// Maps the exception in flight to the Python error indicator. Call only from a catch block.
void translate_current_exception() noexcept;
}  // namespace detail

// Runs a method body that returns an owned result; every exception becomes a Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    detail::translate_current_exception();
  }
  return nullptr;
}

// The same funnel for slots that report failure as -1 (setters, the module's exec step).
template <class Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    detail::translate_current_exception();
  }
  return -1;
}

}  // namespace utils::python
