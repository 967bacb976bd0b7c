// Argument binding and parameter conversion with the interpreter's standard errors.
#include "utils/python/args.hpp"

#include <cstring>

#include "utils/python/errors.hpp"

namespace utils::python {

// Binds vectorcall-style arguments to `names`: positional values first, then each keyword's value,
// read from args past the nargs positional ones. `bound` must come in all null, because a non-null
// slot is taken as already given; slots never given stay null.
void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, std::size_t nargs, PyObject* kwnames, std::span<PyObject*> bound) {
  const std::size_t n = names.size();
  // Example: with two names and three positionals the message reads f() takes at most 2 arguments
  // (3 given); a function without names gets its own wording.
  if (nargs > n) {
    if (n == 0)
      raise(PyExc_TypeError, std::string(function) + "() takes no arguments (" + std::to_string(nargs) + " given)");
    raise(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(n) + " argument" +
                               (n == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  for (std::size_t i = 0; i < nargs; ++i) bound[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, std::string(function) + "() keywords must be strings");
    // n marks no match; each keyword is compared exactly, case included, against every name.
    std::size_t slot = n;
    for (std::size_t i = 0; i < n; ++i)
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        slot = i;
        break;
      }
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      throw PythonError();
    }
    // A slot below nargs was filled positionally, so the clash is name against position; otherwise
    // the same keyword came twice.
    if (bound[slot] != nullptr) {
      if (slot < nargs)
        raise(PyExc_TypeError, std::string("argument for ") + function + "() given by name ('" + names[slot] +
                                   "') and position (" + std::to_string(slot + 1) + ")");
      raise(PyExc_TypeError, std::string(function) + "() got multiple values for argument '" + names[slot] + "'");
    }
    bound[slot] = args[nargs + static_cast<std::size_t>(k)];
  }
  // Checked after the keywords, so a required argument may come by position or by name.
  for (std::size_t i = 0; i < required; ++i)
    if (bound[i] == nullptr)
      raise(PyExc_TypeError, std::string(function) + "() missing required argument '" + names[i] + "' (pos " +
                                 std::to_string(i + 1) + ")");
}

// Keeps the pending exception's type and replaces its message with one prefixed by the function
// and parameter; an error must be set on entry. If the message cannot be turned into text, the
// detail is left empty.
[[noreturn]] void rename_conversion_error(const char* function, const char* parameter) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::adopt(type), owned_value = Ref::adopt(value), owned_traceback = Ref::adopt(traceback);
  std::string detail;
  if (value != nullptr) {
    if (PyObject* text = PyObject_Str(value)) {
      Ref owned_text = Ref::steal(text);
      if (const char* utf8_text = PyUnicode_AsUTF8(text)) detail = utf8_text;
    }
    // Errors raised by str or the UTF-8 conversion are dropped, so the reformatted error below is
    // the one left set.
    PyErr_Clear();
  }
  PyErr_Format(type, "%s() argument '%s': %s", function, parameter, detail.c_str());
  throw PythonError();
}

// Takes an int or any object with __index__; a negative value or one above 2^64-1 becomes
// OverflowError showing the value's repr.
std::uint64_t to_u64(PyObject* value, const char* function, const char* parameter) {
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", function, parameter,
                 type_name(value).c_str());
    throw PythonError();
  }
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) rename_conversion_error(function, parameter);
  Ref owned_index = Ref::steal(index);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index);
  // All ones is also a valid result, so only a set error marks failure.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an integer from 0 to 18446744073709551615, not %R",
                 function, parameter, index);
    throw PythonError();
  }
  return static_cast<std::uint64_t>(result);
}

std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* function, const char* parameter) {
  // A null pointer (argument not given) and None both mean no value.
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_u64(value, function, parameter);
}

// Exact floats are read directly; anything else goes through the float conversion, where -1.0 with
// an error set is the failure mark.
double to_double(PyObject* value, const char* function, const char* parameter) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) {
    // A value with no float conversion gets the type message; other failures, such as
    // OverflowError for an int too large for a double, keep their type with the parameter named.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s", function, parameter,
                   type_name(value).c_str());
      throw PythonError();
    }
    rename_conversion_error(function, parameter);
  }
  return result;
}

namespace {

// NumPy's scalar bool, recognised by its type's name so that this file needs no NumPy header.
bool is_numpy_bool(PyObject* value) {
  const std::string_view name = Py_TYPE(value)->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

}  // namespace

bool to_bool(PyObject* value, const char* function, const char* parameter) {
  // Only bool and NumPy's bool pass, so the ints 0 and 1 are refused; a failing truth test
  // propagates its error.
  if (!PyBool_Check(value) && !is_numpy_bool(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, parameter,
                 type_name(value).c_str());
    throw PythonError();
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) throw PythonError();
  return truth == 1;
}

std::uint64_t to_count(PyObject* value, const char* function, const char* parameter) {
  // bool is a subclass of int, so without this check True would pass as a count of 1.
  if (PyBool_Check(value) || is_numpy_bool(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not bool", function, parameter);
    throw PythonError();
  }
  return to_u64(value, function, parameter);
}

std::optional<std::uint64_t> to_optional_count(PyObject* value, const char* function, const char* parameter) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_count(value, function, parameter);
}

Ref to_str(PyObject* value, const char* function, const char* parameter) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, parameter,
                 type_name(value).c_str());
    throw PythonError();
  }
  return Ref::borrow(value);
}

namespace {

// `text` as UTF-8, characters UTF-8 cannot carry escaped.
std::string escaped_utf8(PyObject* text) {
  // backslashreplace escapes lone surrogates instead of failing the encode.
  const Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

// Returns the index of the first name equal to the value. With ignore_case the comparison uses the
// lowercased text, while both error messages show the value as given.
std::size_t to_choice(PyObject* value, const char* function, const char* parameter, const Choices& choices) {
  Ref compared = to_str(value, function, parameter);
  if (choices.ignore_case)  // str.lower of the str type itself: a subclass's override is not used
    compared = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", value));
  for (std::size_t i = 0; i < choices.names.size(); ++i)
    if (PyUnicode_CompareWithASCIIString(compared.get(), choices.names[i]) == 0) return i;
  // A refusal format, when set, replaces the listed-names message and is formatted with the
  // original value.
  if (choices.refusal != nullptr) {
    PyErr_Format(PyExc_ValueError, choices.refusal, value);
    throw PythonError();
  }
  std::string message = std::string(parameter) + " must be ";
  for (std::size_t i = 0; i < choices.names.size(); ++i) {
    // Example: names a, b and c give method must be "a", "b" or "c", not "x".
    if (i > 0) message += i + 1 == choices.names.size() ? " or " : ", ";
    message += std::string("\"") + choices.names[i] + "\"";
  }
  raise(PyExc_ValueError, message + ", not \"" + escaped_utf8(value) + "\"");
}

}  // namespace utils::python
