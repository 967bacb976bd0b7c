// What every imputer class adds to its fit and transform: pickling through a saved state, the
// parameter protocol of scikit-learn (get_params, set_params, clone, tags), fit_transform and repr.
//
// On top of frame.hpp, a binding gives:
//   static constexpr imputer::serial::ClassTag kTag;   the class tag of its saved states
//   static void apply(State& current, State&& fresh, const std::array<bool, N>& changed);
//       set_params: `fresh` is built from the new arguments as the constructor builds it; `apply`
//       moves over what the changed parameters govern and keeps the learned state.
// and the core (imputer/state.hpp) writes and reads its state's body.
//
// Pickling: __reduce_ex__ answers (the class, the arguments as plain int/float/str/None, the saved
// state), so unpickling calls nothing but the class and its __setstate__. The state is bytes, or
// for protocols 0 to 2, which would rebuild bytes by calling a codec, the same bytes as a latin-1
// str. __setstate__ reads and checks the whole state, builds a new one from it and only then
// swaps it in under exclusive access; a state that does not check out is refused with ValueError.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imputer/serial.hpp"
#include "imputer/state.hpp"
#include "utils/python/frame.hpp"

namespace utils::python {

namespace estimator {

template <class Binding>
std::string method_name(const char* method) {
  return std::string(Binding::kName) + "." + method;
}

// An argument as the state records it; the conversion is the constructor's.
template <class Binding>
imputer::serial::ParamValue normalized(std::size_t i, PyObject* value) {
  const Param& param = Binding::kParams[i];
  switch (param.type) {
    case Param::Type::OptionalU64:
      if (value == Py_None) return std::monostate{};
      return to_u64(value, Binding::kName, param.name);
    case Param::Type::U64: return to_u64(value, Binding::kName, param.name);
    case Param::Type::F64: return to_double(value, Binding::kName, param.name);
    case Param::Type::Text: return utf8(to_str(value, Binding::kName, param.name).get());
  }
  throw imputer::InternalError("a parameter of unknown type");
}

template <class Binding>
std::array<imputer::serial::ExpectedParam, kParamCount<Binding>> expected_params() {
  using imputer::serial::ParamKind;
  std::array<imputer::serial::ExpectedParam, kParamCount<Binding>> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const Param& param = Binding::kParams[i];
    switch (param.type) {
      case Param::Type::U64: kinds[i] = {ParamKind::U64, false}; break;
      case Param::Type::OptionalU64: kinds[i] = {ParamKind::U64, true}; break;
      case Param::Type::F64: kinds[i] = {ParamKind::F64, false}; break;
      case Param::Type::Text: kinds[i] = {ParamKind::Text, false}; break;
    }
    kinds[i].since = param.since;
    kinds[i].absent = param.fallback;
  }
  return kinds;
}

template <class Binding>
Ref reduce(PyObject* self, long protocol) {
  Object<Binding>& object = checked_self<Binding>(self, method_name<Binding>("__reduce_ex__").c_str());
  Ref receiver = Ref::borrow(self);
  // Conversions first, holding no access: they may run Python code.
  std::vector<imputer::serial::ParamValue> params;
  for (std::size_t i = 0; i < kParamCount<Binding>; ++i)
    params.push_back(normalized<Binding>(i, object.arguments[i].get()));
  Ref arguments = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(params.size())));
  for (std::size_t i = 0; i < params.size(); ++i)
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i), to_python(params[i]).release());

  std::vector<std::uint8_t> bytes;
  {
    const SharedAccess access(object.access, Binding::kName);
    imputer::serial::Writer out = imputer::serial::open({Binding::kTag, object.fitted, std::move(params)});
    imputer::state::write(out, object.state);
    bytes = imputer::serial::seal(std::move(out));
  }
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  Ref state = Ref::steal(protocol >= 3 ? PyBytes_FromStringAndSize(data, size) : PyUnicode_DecodeLatin1(data, size, "strict"));
  return Ref::steal(Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get(), state.get()));
}

template <class Binding>
PyObject* reduce_ex_method(PyObject* self, PyObject* protocol) noexcept {
  return guarded([&] {
    const long value = PyLong_AsLong(protocol);
    if (value == -1 && PyErr_Occurred()) throw PythonError();
    return reduce<Binding>(self, value);
  });
}

template <class Binding>
PyObject* reduce_method(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return reduce<Binding>(self, 5); });
}

template <class Binding>
PyObject* setstate_method(PyObject* self, PyObject* saved) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("__setstate__");
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref receiver = Ref::borrow(self);
    Ref source = Ref::borrow(saved);
    if (PyUnicode_Check(saved)) {
      source = Ref::adopt(PyUnicode_AsLatin1String(saved));
      if (!source) {
        PyErr_Clear();
        throw imputer::ValueError("the state is not a saved " + std::string(Binding::kName) +
                                  " state: its text holds characters beyond latin-1");
      }
    } else if (!PyObject_CheckBuffer(saved)) {
      raise(PyExc_TypeError, name + "() argument must be a bytes-like object, not '" + type_name(saved) + "'");
    }
    const BufferView view(source.get(), PyBUF_SIMPLE);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view->buf),
                                              static_cast<std::size_t>(view->len));
    const auto kinds = expected_params<Binding>();
    auto [envelope, reader] = imputer::serial::open(bytes, Binding::kTag, kinds);

    Arguments<Binding> arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) arguments[i] = to_python(envelope.params[i]);
    typename Binding::State restored = Binding::construct(borrowed<Binding>(arguments));
    imputer::state::read(reader, envelope.fitted, restored);

    Arguments<Binding> previous;  // released after the access, in case releasing runs Python code
    {
      const ExclusiveAccess access(object.access, Binding::kName);
      object.state = std::move(restored);
      object.fitted = envelope.fitted;
      previous = std::exchange(object.arguments, std::move(arguments));
    }
    return Ref::borrow(Py_None);
  });
}

template <class Binding>
PyObject* get_params_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("get_params");
    bind_fast<1>(name.c_str(), {"deep"}, 0, args, nargs, kwnames);  // no parameter is an estimator
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref params = Ref::steal(PyDict_New());
    for (std::size_t i = 0; i < kParamCount<Binding>; ++i)
      if (PyDict_SetItemString(params.get(), Binding::kParams[i].name, object.arguments[i].get()) < 0)
        throw PythonError();
    return params;
  });
}

template <class Binding>
PyObject* set_params_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("set_params");
    if (PyTuple_GET_SIZE(args) != 0) raise(PyExc_TypeError, name + "() takes only keyword arguments");
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref receiver = Ref::borrow(self);
    constexpr std::size_t n = kParamCount<Binding>;
    std::array<PyObject*, n> merged = borrowed<Binding>(object.arguments);
    std::array<bool, n> changed{};
    bool any = false;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, Binding::kParams[i].name) == 0) slot = i;
      if (slot == n) {
        std::string valid;
        for (std::size_t i = 0; i < n; ++i) valid += std::string(i ? ", '" : "'") + Binding::kParams[i].name + "'";
        raise(PyExc_ValueError, "Invalid parameter " + utf8(Ref::steal(PyObject_Repr(key)).get()) +
                                    " for estimator " + Binding::kName + ". Valid parameters are: [" + valid + "].");
      }
      merged[slot] = value;
      changed[slot] = true;
      any = true;
    }
    if (!any) return receiver;
    Arguments<Binding> arguments = with_defaults<Binding>(merged);
    typename Binding::State fresh = Binding::construct(borrowed<Binding>(arguments));
    Arguments<Binding> previous;
    {
      const ExclusiveAccess access(object.access, Binding::kName);
      if constexpr (n > 0) Binding::apply(object.state, std::move(fresh), changed);
      previous = std::exchange(object.arguments, std::move(arguments));
    }
    return receiver;
  });
}

// fit(data) then transform(data), each through the class's own method.
template <class Binding>
PyObject* fit_transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("fit_transform");
    const auto [data, target] = bind_fast<2>(name.c_str(), {"data", "y"}, 1, args, nargs, kwnames);
    (void)target;  // imputers learn from the table alone
    checked_self<Binding>(self, name.c_str());
    Ref fitted = Ref::steal(PyObject_CallMethod(self, "fit", "(O)", data));
    return Ref::steal(PyObject_CallMethod(fitted.get(), "transform", "(O)", data));
  });
}

// "KnnImputer(k=3)": the arguments that differ from their defaults, and the required ones.
template <class Binding>
PyObject* repr_slot(PyObject* self) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "repr");
    std::string text = std::string(Binding::kName) + "(";
    bool first = true;
    for (std::size_t i = 0; i < kParamCount<Binding>; ++i) {
      const Param& param = Binding::kParams[i];
      PyObject* value = object.arguments[i].get();
      if (!param.required && normalized<Binding>(i, value) == param.fallback) continue;
      text += std::string(first ? "" : ", ") + param.name + "=" + utf8(Ref::steal(PyObject_Repr(value)).get());
      first = false;
    }
    return Ref::steal(PyUnicode_FromString((text + ")").c_str()));
  });
}

// scikit-learn's tags: a transformer that needs no target and takes NaN in its input.
template <class Binding>
PyObject* sklearn_tags_method(PyObject*, PyObject*) noexcept {
  return guarded([&] {
    const Ref utils = Ref::steal(PyImport_ImportModule("sklearn.utils"));
    const Ref no_args = Ref::steal(PyTuple_New(0));
    const auto make = [&](const char* type, PyObject* kwargs) {
      return Ref::steal(PyObject_Call(attr(utils.get(), type).get(), no_args.get(), kwargs));
    };
    const Ref input_tags = make("InputTags", Ref::steal(Py_BuildValue("{s:O}", "allow_nan", Py_True)).get());
    const Ref target_tags = make("TargetTags", Ref::steal(Py_BuildValue("{s:O}", "required", Py_False)).get());
    const Ref transformer_tags = make("TransformerTags", nullptr);
    return make("Tags", Ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O}", "estimator_type", "transformer", "target_tags",
                                                 target_tags.get(), "transformer_tags", transformer_tags.get(),
                                                 "input_tags", input_tags.get()))
                            .get());
  });
}

template <class Binding>
PyObject* sklearn_is_fitted_method(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "__sklearn_is_fitted__");
    return Ref::borrow(object.fitted ? Py_True : Py_False);
  });
}

inline constexpr std::size_t kMethodCount = 8;

// `_parent_callback_ctx`: scikit-learn's meta-estimators (Pipeline, cross-validation) set this
// attribute on the estimators they fit and delete it afterwards. It is absent otherwise, so that
// hasattr() answers False, and it is never saved.
template <class Binding>
PyObject* get_callback_context(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "_parent_callback_ctx");
    if (!object.callback_context)
      raise(PyExc_AttributeError, std::string("'mirvo.") + Binding::kName +
                                      "' object has no attribute '_parent_callback_ctx'");
    return Ref::borrow(object.callback_context.get());
  });
}

template <class Binding>
int set_callback_context(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_status([&] {
    Object<Binding>& object = checked_self<Binding>(self, "_parent_callback_ctx");
    if (value == nullptr && !object.callback_context)
      raise(PyExc_AttributeError, "_parent_callback_ctx");
    Ref previous = std::exchange(object.callback_context, Ref::borrow(value));
  });
}

}  // namespace estimator

// The class's own methods followed by the shared ones, ending with the sentinel.
template <class Binding, std::size_t N>
std::array<PyMethodDef, N + estimator::kMethodCount + 1> with_estimator_methods(const PyMethodDef (&own)[N]) {
  using namespace estimator;
  std::array<PyMethodDef, N + kMethodCount + 1> methods{};
  for (std::size_t i = 0; i < N; ++i) methods[i] = own[i];
  const PyMethodDef shared[kMethodCount] = {
      {"fit_transform", as_cfunction(fit_transform_method<Binding>), METH_FASTCALL | METH_KEYWORDS,
       "fit_transform($self, data, y=None)\n--\n\n"},
      {"get_params", as_cfunction(get_params_method<Binding>), METH_FASTCALL | METH_KEYWORDS,
       "get_params($self, deep=True)\n--\n\n"},
      {"set_params", as_cfunction(set_params_method<Binding>), METH_VARARGS | METH_KEYWORDS,
       "set_params($self, /, **params)\n--\n\n"},
      {"__reduce_ex__", reduce_ex_method<Binding>, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\n"},
      {"__reduce__", reduce_method<Binding>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
      {"__setstate__", setstate_method<Binding>, METH_O, "__setstate__($self, state, /)\n--\n\n"},
      {"__sklearn_tags__", sklearn_tags_method<Binding>, METH_NOARGS, "__sklearn_tags__($self, /)\n--\n\n"},
      {"__sklearn_is_fitted__", sklearn_is_fitted_method<Binding>, METH_NOARGS,
       "__sklearn_is_fitted__($self, /)\n--\n\n"},
  };
  for (std::size_t i = 0; i < kMethodCount; ++i) methods[N + i] = shared[i];
  methods[N + kMethodCount] = {nullptr, nullptr, 0, nullptr};
  return methods;
}

// The class's own properties followed by the shared one, ending with the sentinel.
template <class Binding, std::size_t N = 0>
std::array<PyGetSetDef, N + 2> with_estimator_getset(const PyGetSetDef (&own)[N == 0 ? 1 : N] = {}) {
  std::array<PyGetSetDef, N + 2> getset{};
  for (std::size_t i = 0; i < N; ++i) getset[i] = own[i];
  getset[N] = {"_parent_callback_ctx", estimator::get_callback_context<Binding>,
               estimator::set_callback_context<Binding>, nullptr, nullptr};
  getset[N + 1] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  return getset;
}

}  // namespace utils::python
