// The object layout of the imputer classes and the fit/transform frame they all share.
//
// A binding describes one class:
//   using State = ...;                          the core imputer held by the object
//   static const std::array<Param, N> kParams;  constructor parameters, in order (estimator.hpp)
//   static State construct(const std::array<PyObject*, N>&);  builds the state from arguments
//                                               (none absent: defaults are filled in first)
//   static constexpr const char* kName;         "KnnImputer"
//   static constexpr const char* kFit;          "KnnImputer.fit"        (names in argument errors)
//   static constexpr const char* kTransform;    "KnnImputer.transform"
//   static constexpr const char* kNotFitted;    message of transform before the first fit
//   static PyType_Spec spec;                    name "mirvo.KnnImputer"
//   static void fit(State&, imputer::MatrixView, imputer::Monitor&);
//                                               learns; must leave State as it was when it throws
//   static imputer::Matrix impute(const State&, imputer::MatrixView, imputer::Monitor&);
//                                               the filled table
//   static Ref output(imputer::Matrix&&, Converted&&);  the filled table converted back
//     or, in place of impute and output:
//   static Ref transform(const State&, Converted&&, LongCall&);  fills through LongCall::run
//   static void before_fit();                   optional: runs before `data` is looked at
//   static constexpr Ownership kTransformInput;  optional: Ownership::borrow when transform only
//                                               reads its input (default: an owned copy)
//   static constexpr std::size_t kVerbose;      optional: the index of the `verbose` parameter
//   static constexpr ProgressUnit kProgress;    optional: how the calls count their steps
//   static bool transform_modifies(const State&);  optional: true when transform changes the state
//                                               (then it needs the object to itself)
//
// fit and impute run without the interpreter lock (long_call.hpp): they touch no Python object.
#pragma once

#include <Python.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "imputer/errors.hpp"
#include "imputer/serial.hpp"
#include "utils/python/access.hpp"
#include "utils/python/args.hpp"
#include "utils/python/convert.hpp"
#include "utils/python/errors.hpp"
#include "utils/python/long_call.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// How a constructor parameter converts; what its value is when not given.
struct Param {
  enum class Type { U64, OptionalU64, F64, Text };
  const char* name;
  Type type;
  bool required;
  imputer::serial::ParamValue fallback;  // the default, when not required
  // The first saved-state format version that records it; older states stand for the default.
  std::uint16_t since = imputer::serial::kOldestVersion;
};

template <class Binding>
inline constexpr std::size_t kParamCount = std::tuple_size_v<std::remove_cvref_t<decltype(Binding::kParams)>>;

template <class Binding>
using Arguments = std::array<Ref, kParamCount<Binding>>;

template <class Binding>
struct Object {
  PyObject_HEAD
  AccessCounter access;
  bool fitted;
  typename Binding::State state;
  // The constructor arguments as given, defaults filled in: what get_params and repr show. Only
  // the binding's own setters and set_params change them, together with the state.
  Arguments<Binding> arguments;
  // What a scikit-learn meta-estimator attaches while it fits this object (estimator.hpp).
  Ref callback_context;
};

// A parameter value as a new Python object: None, int, float or str.
inline Ref to_python(const imputer::serial::ParamValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return Ref::steal(PyLong_FromUnsignedLongLong(*n));
  if (const auto* x = std::get_if<double>(&value)) return Ref::steal(PyFloat_FromDouble(*x));
  if (const auto* s = std::get_if<std::string>(&value))
    return Ref::steal(PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict"));
  return Ref::borrow(Py_None);
}

// The class's type object, built from its spec on first use and kept for the life of the process.
template <class Binding>
PyTypeObject* type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* created = PyType_FromSpec(&Binding::spec);
    if (created == nullptr) throw PythonError();
    type = reinterpret_cast<PyTypeObject*>(created);
  }
  return type;
}

// A new, unfitted instance of `type` holding `state`.
template <class Binding>
Ref make_object(PyTypeObject* type, typename Binding::State&& state, Arguments<Binding>&& arguments) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw PythonError();
  auto* object = reinterpret_cast<Object<Binding>*>(self);
  new (&object->access) AccessCounter();
  object->fitted = false;
  new (&object->state) typename Binding::State(std::move(state));
  new (&object->arguments) Arguments<Binding>(std::move(arguments));
  new (&object->callback_context) Ref();
  return Ref::steal(self);
}

// `given` with the defaults filled in where an argument is absent (null).
template <class Binding>
Arguments<Binding> with_defaults(const std::array<PyObject*, kParamCount<Binding>>& given) {
  Arguments<Binding> arguments;
  for (std::size_t i = 0; i < given.size(); ++i)
    arguments[i] = given[i] != nullptr ? Ref::borrow(given[i]) : to_python(Binding::kParams[i].fallback);
  return arguments;
}

template <class Binding>
std::array<PyObject*, kParamCount<Binding>> borrowed(const Arguments<Binding>& arguments) {
  std::array<PyObject*, kParamCount<Binding>> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = arguments[i].get();
  return raw;
}

// A new instance of `type` built from `given` (null where absent) as its constructor builds it.
template <class Binding>
Ref create(PyTypeObject* type, const std::array<PyObject*, kParamCount<Binding>>& given) {
  Arguments<Binding> arguments = with_defaults<Binding>(given);
  typename Binding::State state = Binding::construct(borrowed<Binding>(arguments));
  return make_object<Binding>(type, std::move(state), std::move(arguments));
}

// tp_new: the constructor's arguments bound by name or position.
template <class Binding>
PyObject* new_object(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    constexpr std::size_t n = kParamCount<Binding>;
    std::array<const char*, n> names{};
    std::size_t required = 0;
    for (std::size_t i = 0; i < n; ++i) {
      names[i] = Binding::kParams[i].name;
      if (Binding::kParams[i].required) required = i + 1;
    }
    return create<Binding>(type, bind_tuple<n>(Binding::kName, names, required, args, kwargs));
  });
}

template <class Binding>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<Object<Binding>*>(self);
  std::destroy_at(&object->callback_context);
  std::destroy_at(&object->arguments);
  std::destroy_at(&object->state);
  std::destroy_at(&object->access);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// The receiver as an instance of the binding's class; the standard TypeError otherwise.
template <class Binding>
Object<Binding>& checked_self(PyObject* self, const char* function) {
  PyTypeObject* type = type_object<Binding>();
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    PyErr_Format(PyExc_TypeError, "%s() requires a '%s' object but received a '%s'", function, Binding::kName,
                 self == nullptr ? "NULL" : Py_TYPE(self)->tp_name);
    throw PythonError();
  }
  return *reinterpret_cast<Object<Binding>*>(self);
}

// The object's `verbose` argument, 0 for classes without one. Read holding the lock, before any
// access is taken: the value was checked by the constructor.
template <class Binding>
std::uint64_t verbosity(const Object<Binding>& object) {
  if constexpr (requires { Binding::kVerbose; })
    return to_u64(object.arguments[Binding::kVerbose].get(), Binding::kName, "verbose");
  else
    return 0;
}

template <class Binding>
constexpr ProgressUnit progress_unit() {
  if constexpr (requires { Binding::kProgress; })
    return Binding::kProgress;
  else
    return ProgressUnit{"step", false};
}

// fit(data): convert holding no access, then learn under exclusive access without the interpreter
// lock; returns the receiver.
template <class Binding>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    const auto [data] = bind_fast<1>(Binding::kFit, {"data"}, 1, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, Binding::kFit);
    Ref receiver = Ref::borrow(self);
    if constexpr (requires { Binding::before_fit(); }) Binding::before_fit();
    const Converted input = pyany_to_vec(data, Ownership::borrow);
    LongCall call(Binding::kFit, progress_unit<Binding>(), verbosity<Binding>(object));
    const ExclusiveAccess access(object.access, Binding::kName);
    call.run([&](imputer::Monitor& monitor) { Binding::fit(object.state, input.view(), monitor); });
    object.fitted = true;
    return receiver;
  });
}

// transform(data): shared access for the whole call (exclusive for the core's work when it changes
// the state); the not-fitted check comes before `data`. The filled table is made without the
// interpreter lock and converted back holding it.
template <class Binding>
PyObject* transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    const auto [data] = bind_fast<1>(Binding::kTransform, {"data"}, 1, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, Binding::kTransform);
    Ref receiver = Ref::borrow(self);
    LongCall call(Binding::kTransform, progress_unit<Binding>(), verbosity<Binding>(object));
    SharedAccess access(object.access, Binding::kName);
    if (!object.fitted) throw imputer::TypeError(Binding::kNotFitted);
    constexpr Ownership ownership = [] {
      if constexpr (requires { Binding::kTransformInput; })
        return Binding::kTransformInput;
      else
        return Ownership::own;
    }();
    Converted input = pyany_to_vec(data, ownership);
    if constexpr (requires { Binding::transform_modifies(object.state); })
      if (Binding::transform_modifies(object.state)) access.make_exclusive();
    if constexpr (requires { Binding::transform(object.state, std::move(input), call); }) {
      return Binding::transform(object.state, std::move(input), call);
    } else {
      imputer::Matrix filled = call.run(
          [&](imputer::Monitor& monitor) { return Binding::impute(object.state, input.view(), monitor); });
      return Binding::output(std::move(filled), std::move(input));
    }
  });
}

// Casts a fast-call method for a PyMethodDef entry.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace utils::python
