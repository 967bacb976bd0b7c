// The object layout of the imputer classes and the fit/transform frame they all share.
//
// A binding describes one class:
//   using State = ...;                          the core imputer held by the object
//   static constexpr const char* kName;         "KnnImputer"
//   static constexpr const char* kFit;          "KnnImputer.fit"        (names in argument errors)
//   static constexpr const char* kTransform;    "KnnImputer.transform"
//   static constexpr const char* kNotFitted;    message of transform before the first fit
//   static PyType_Spec spec;                    name "mirvo.KnnImputer"
//   static void fit(State&, const Converted&);  learns; must leave State as it was when it throws
//   static Ref transform(State&, Converted&&);  fills and converts back
//   static void before_fit();                   optional: runs before `data` is looked at
//   static constexpr Ownership kTransformInput;  optional: Ownership::borrow when transform only
//                                               reads its input (default: an owned copy)
#pragma once

#include <Python.h>

#include <array>
#include <new>
#include <string>
#include <utility>

#include "imputer/errors.hpp"
#include "utils/python/access.hpp"
#include "utils/python/args.hpp"
#include "utils/python/convert.hpp"
#include "utils/python/errors.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

template <class Binding>
struct Object {
  PyObject_HEAD
  AccessCounter access;
  bool fitted;
  typename Binding::State state;
};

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
Ref make_object(PyTypeObject* type, typename Binding::State&& state) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw PythonError();
  auto* object = reinterpret_cast<Object<Binding>*>(self);
  new (&object->access) AccessCounter();
  object->fitted = false;
  new (&object->state) typename Binding::State(std::move(state));
  return Ref::steal(self);
}

template <class Binding>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<Object<Binding>*>(self);
  using State = typename Binding::State;
  object->state.~State();
  object->access.~AccessCounter();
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

// fit(data): convert holding no access, then learn under exclusive access; returns the receiver.
template <class Binding>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    const auto [data] = bind_fast<1>(Binding::kFit, {"data"}, 1, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, Binding::kFit);
    Ref receiver = Ref::borrow(self);
    if constexpr (requires { Binding::before_fit(); }) Binding::before_fit();
    const Converted input = pyany_to_vec(data, Ownership::borrow);
    const ExclusiveAccess access(object.access, Binding::kName);
    Binding::fit(object.state, input);
    object.fitted = true;
    return receiver;
  });
}

// transform(data): shared access for the whole call; the not-fitted check comes before `data`.
template <class Binding>
PyObject* transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    const auto [data] = bind_fast<1>(Binding::kTransform, {"data"}, 1, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, Binding::kTransform);
    Ref receiver = Ref::borrow(self);
    const SharedAccess access(object.access, Binding::kName);
    if (!object.fitted) throw imputer::TypeError(Binding::kNotFitted);
    constexpr Ownership ownership = [] {
      if constexpr (requires { Binding::kTransformInput; })
        return Binding::kTransformInput;
      else
        return Ownership::own;
    }();
    Converted input = pyany_to_vec(data, ownership);
    return Binding::transform(object.state, std::move(input));
  });
}

// Casts a fast-call method for a PyMethodDef entry.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace utils::python
