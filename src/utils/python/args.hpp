// The argument binder shared by every constructor and method, and the parameter converters.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/python/ref.hpp"

namespace utils::python {

// Binds positional and keyword arguments to `names` (borrowed pointers; null where an optional
// parameter was not given). `function` is the name used in messages, e.g. "KnnImputer.fit".
// Raises the standard TypeError for a missing, surplus, unknown or repeated argument.
void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, std::size_t nargs, PyObject* kwnames, std::span<PyObject*> bound);

// The fast calling convention with keywords (methods).
template <std::size_t N>
std::array<PyObject*, N> bind_fast(const char* function, const std::array<const char*, N>& names,
                                   std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  std::array<PyObject*, N> bound{};
  bind_arguments(function, names, required, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames,
                 bound);
  return bound;
}

// A tuple of positional arguments and a dictionary of keywords (constructors).
template <std::size_t N>
std::array<PyObject*, N> bind_tuple(const char* function, const std::array<const char*, N>& names,
                                    std::size_t required, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> bound{};
  const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    bind_arguments(function, names, required, positional, nargs, nullptr, bound);
    return bound;
  }
  // Lay the dictionary out as the fast convention does: values after the positionals, names in a tuple.
  const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
  Ref kwnames = Ref::steal(PyTuple_New(nkw));
  std::array<PyObject*, 16> flat{};
  if (nargs + static_cast<std::size_t>(nkw) > flat.size())
    raise(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(N) + " arguments");
  for (std::size_t i = 0; i < nargs; ++i) flat[i] = positional[i];
  Py_ssize_t pos = 0, k = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_INCREF(key);
    PyTuple_SET_ITEM(kwnames.get(), k, key);
    flat[nargs + static_cast<std::size_t>(k)] = value;
    ++k;
  }
  bind_arguments(function, names, required, flat.data(), nargs, kwnames.get(), bound);
  return bound;
}

// Replaces the pending conversion error by one of the same type whose message names the parameter:
// "<function>() argument '<parameter>': <message>".
[[noreturn]] void rename_conversion_error(const char* function, const char* parameter);

// Parameter conversions. Failures keep the conversion's exception type and name the parameter.
std::uint64_t to_u64(PyObject* value, const char* function, const char* parameter);
std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* function, const char* parameter);
double to_double(PyObject* value, const char* function, const char* parameter);
// True or False (Python's or NumPy's); anything else, 0 and 1 included, is a TypeError.
bool to_bool(PyObject* value, const char* function, const char* parameter);
// An integer that is not a bool: a TypeError for True and False, then as to_u64.
std::uint64_t to_count(PyObject* value, const char* function, const char* parameter);
std::optional<std::uint64_t> to_optional_count(PyObject* value, const char* function, const char* parameter);
// A str argument, kept as the Python object.
Ref to_str(PyObject* value, const char* function, const char* parameter);

// The names a text parameter accepts (in lower case), how a value is matched against them, and how a
// value that matches none is refused.
struct Choices {
  std::span<const char* const> names;
  // Matches the value lower-cased by Python's own str.lower (full Unicode mapping) instead of exactly.
  bool ignore_case = false;
  // The refusal, a PyUnicode_FromFormat format whose one %U is the value as passed. Without one the
  // message reads `<parameter> must be "a" or "b", not "<value>"`, the value in UTF-8 with characters
  // UTF-8 cannot carry (lone surrogates) escaped.
  const char* refusal = nullptr;
};

// The position in `choices.names` of the str argument `value`, or ValueError.
std::size_t to_choice(PyObject* value, const char* function, const char* parameter, const Choices& choices);

}  // namespace utils::python
