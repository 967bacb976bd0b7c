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
// Pickling: __reduce_ex__ answers (the class, the arguments as plain int/float/str/bool/None, the saved
// state), so unpickling calls nothing but the class and its __setstate__. The state is bytes, or
// for protocols 0 to 2, which would rebuild bytes by calling a codec, the same bytes as a latin-1
// str. __setstate__ reads and checks the whole state, builds a new one from it and only then
// swaps it in under exclusive access; a state that does not check out is refused with ValueError.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imputer/serial.hpp"
#include "imputer/state.hpp"
#include "utils/python/frame.hpp"

namespace utils::python {

namespace estimator {

// Joins the class name and the method with a dot, as in "KnnImputer.__setstate__", for argument
// errors and checked_self's message.
template <class Binding>
std::string method_name(const char* method) {
  return std::string(Binding::kName) + "." + method;
}

// An argument as the state records it; the conversion is the constructor's.
template <class Binding>
imputer::serial::ParamValue normalized(std::size_t i, PyObject* value) {
  // Converts a stored argument the way the constructor does, giving the value written into a saved
  // state and compared with the fallback by repr. None is accepted only for OptionalU64, where it
  // becomes std::monostate. Every other type goes through its converter, which names the class and
  // the parameter when it refuses. Text becomes a UTF-8 std::string through str().
  const Param& param = Binding::kParams[i];
  switch (param.type) {
    case Param::Type::OptionalU64:
      if (value == Py_None) return std::monostate{};
      return to_u64(value, Binding::kName, param.name);
    case Param::Type::U64: return to_u64(value, Binding::kName, param.name);
    case Param::Type::F64: return to_double(value, Binding::kName, param.name);
    case Param::Type::Text: return utf8(to_str(value, Binding::kName, param.name).get());
    case Param::Type::Bool: return to_bool(value, Binding::kName, param.name);
  }
  // Reached only when param.type holds a value outside the five enumerators, since every case
  // returns.
  throw imputer::InternalError("a parameter of unknown type");
}

// Builds the table imputer::serial::open checks a saved state's parameters against. Each entry
// gives the kind and whether None is allowed, with the parameter's since and fallback copied into
// since and absent.
template <class Binding>
std::array<imputer::serial::ExpectedParam, kParamCount<Binding>> expected_params() {
  using imputer::serial::ParamKind;
  // Value-initialised; the loop overwrites every entry.
  std::array<imputer::serial::ExpectedParam, kParamCount<Binding>> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const Param& param = Binding::kParams[i];
    switch (param.type) {
      case Param::Type::U64: kinds[i] = {ParamKind::U64, false}; break;
      case Param::Type::OptionalU64: kinds[i] = {ParamKind::U64, true}; break;
      case Param::Type::F64: kinds[i] = {ParamKind::F64, false}; break;
      case Param::Type::Text: kinds[i] = {ParamKind::Text, false}; break;
      case Param::Type::Bool: kinds[i] = {ParamKind::Bool, false}; break;
    }
    kinds[i].since = param.since;
    kinds[i].absent = param.fallback;
  }
  return kinds;
}

// Builds pickle's triple in three steps whose order matters. First the arguments are normalised
// and packed, with no access held, because conversions may run Python code. Then the state is
// serialised under shared access. Last, the bytes become bytes or a latin-1 str depending on the
// protocol.
template <class Binding>
Ref reduce(PyObject* self, long protocol) {
  Object<Binding>& object = checked_self<Binding>(self, method_name<Binding>("__reduce_ex__").c_str());
  // Holding a reference to self keeps the object alive while the conversions run arbitrary Python
  // code.
  Ref receiver = Ref::borrow(self);
  // Conversions first, holding no access: they may run Python code.
  std::vector<imputer::serial::ParamValue> params;
  for (std::size_t i = 0; i < kParamCount<Binding>; ++i)
    params.push_back(normalized<Binding>(i, object.arguments[i].get()));
  // The tuple holds the normalised values, not the stored objects, so unpickling calls the class
  // with plain int, float, str, bool or None. PyTuple_SET_ITEM takes over the reference that
  // release() hands it, one per slot.
  Ref arguments = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(params.size())));
  for (std::size_t i = 0; i < params.size(); ++i)
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i), to_python(params[i]).release());

  // Filled inside the access block and used after it, so building the Python objects below holds
  // no access.
  std::vector<std::uint8_t> bytes;
  {
    // Shared access keeps setstate, set_params and set_output, which take exclusive access, from
    // changing the object while it is written.
    const SharedAccess access(object.access, Binding::kName);
    // Opens a writer with the envelope (class tag, fitted flag, normalised parameters, input
    // features, output kind), lets the core write the state's body, then seals it into the final
    // bytes; params is moved in, so the lambda runs once.
    const auto write = [&] {
      imputer::serial::Writer out = imputer::serial::open({.tag = Binding::kTag,
                                                           .fitted = object.fitted,
                                                           .params = std::move(params),
                                                           .features = object.features,
                                                           .output = object.output});
      imputer::state::write(out, object.state);
      return imputer::serial::seal(std::move(out));
    };
    if (transform_takes_turns(object)) {
      // A transform may be advancing generators: the state is written in a turn of its own, between two
      // transforms, and without the interpreter lock while it waits (writing touches no Python object).
      const std::string name = method_name<Binding>("__reduce_ex__");
      // Both branches run the same write lambda; the monitor that run_in_turn passes is not used.
      LongCall call(name.c_str(), progress_unit<Binding>(), 0);
      bytes = run_in_turn(object, call, refuse_read, [&](imputer::Monitor&) { return write(); });
    } else {
      bytes = write();
    }
  }
  // Below protocol 3 the bytes are decoded as latin-1, which maps each byte to the code point of
  // the same value and cannot fail. __setstate__'s PyUnicode_AsLatin1String therefore gets the
  // exact bytes back.
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  Ref state = Ref::steal(protocol >= 3 ? PyBytes_FromStringAndSize(data, size) : PyUnicode_DecodeLatin1(data, size, "strict"));
  // "(OOO)" adds a reference to each of the three objects. pickle then calls the class with the
  // argument tuple and passes the state to __setstate__.
  return Ref::steal(Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get(), state.get()));
}

// PyLong_AsLong answers -1 both for a real -1 and on failure, so only -1 with an exception set is
// an error. A protocol of -1 takes the latin-1 branch, as any value below 3 does.
template <class Binding>
PyObject* reduce_ex_method(PyObject* self, PyObject* protocol) noexcept {
  return guarded([&] {
    const long value = PyLong_AsLong(protocol);
    if (value == -1 && PyErr_Occurred()) throw PythonError();
    return reduce<Binding>(self, value);
  });
}

// Protocol 5 is at least 3, so __reduce__ always puts the state in bytes.
template <class Binding>
PyObject* reduce_method(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return reduce<Binding>(self, 5); });
}

// Everything that can fail is done before the object is touched. That covers decoding the
// argument, checking the envelope, constructing a State from the saved arguments, reading the body
// and checking the column count. A refusal at any step therefore leaves the imputer as it was.
template <class Binding>
PyObject* setstate_method(PyObject* self, PyObject* saved) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("__setstate__");
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref receiver = Ref::borrow(self);
    Ref source = Ref::borrow(saved);
    // A str whose characters are all below 256 is turned back into its bytes. Any higher character
    // means the text never came from __reduce_ex__, so the encoding error is cleared and replaced
    // by ValueError.
    if (PyUnicode_Check(saved)) {
      source = Ref::adopt(PyUnicode_AsLatin1String(saved));
      if (!source) {
        PyErr_Clear();
        throw imputer::ValueError("the state is not a saved " + std::string(Binding::kName) +
                                  " state: its text holds characters beyond latin-1");
      }
    } else if (!PyObject_CheckBuffer(saved)) {
      // Neither str nor buffer: TypeError naming the type, as in "KnnImputer.__setstate__()
      // argument must be a bytes-like object, not 'int'".
      raise(PyExc_TypeError, name + "() argument must be a bytes-like object, not '" + type_name(saved) + "'");
    }
    // The span points into the buffer view holds, so the bytes are read only while view lives,
    // until the lambda returns.
    const BufferView view(source.get(), PyBUF_SIMPLE);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view->buf),
                                              static_cast<std::size_t>(view->len));
    const auto kinds = expected_params<Binding>();
    // Checks the class tag and the parameters against kinds and yields the envelope plus a reader
    // positioned at the state's body.
    auto [envelope, reader] = imputer::serial::open(bytes, Binding::kTag, kinds);

    // The saved normalised values are turned back into Python objects and passed through
    // Binding::construct. A saved parameter the constructor would refuse is refused here as well.
    Arguments<Binding> arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) arguments[i] = to_python(envelope.params[i]);
    typename Binding::State restored = Binding::construct(borrowed<Binding>(arguments));
    imputer::state::read(reader, envelope.fitted, restored);
    imputer::serial::InputFeatures features = std::move(envelope.features);
    // For a layout that records input features, a recorded count must agree with the learned one
    // when the class reports one. For example, a recorded count of 4 with 3 learned columns gives
    // "the state gives 4 as its column count, but its learned state has 3 columns"; with no
    // recorded count the message says "no".
    const std::optional<std::size_t> learned_columns = imputer::state::fitted_columns(restored);
    if (!imputer::serial::layout_of(envelope.version).input_features) {
      // An older state knows its column count only from what the class learned.
      if (envelope.fitted) features.count = learned_columns;
    } else if (learned_columns && features.count != learned_columns) {
      throw imputer::ValueError("the state gives " +
                                (features.count ? std::to_string(*features.count) : std::string("no")) +
                                " as its column count, but its learned state has " +
                                std::to_string(*learned_columns) + " columns");
    }

    Arguments<Binding> previous;  // released after the access, in case releasing runs Python code
    {
      // The five fields are replaced together under exclusive access, so a method holding shared
      // access sees either the old object or the new one, never a mix.
      const ExclusiveAccess access(object.access, Binding::kName);
      object.state = std::move(restored);
      object.fitted = envelope.fitted;
      object.features = std::move(features);
      object.output = envelope.output;
      previous = std::exchange(object.arguments, std::move(arguments));
    }
    return Ref::borrow(Py_None);
  });
}

// The dict maps each parameter name, in kParams order, to the stored argument object itself, not
// its normalised value.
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

// Merges the keyword arguments over the current ones and validates the merged set through
// Binding::construct before anything changes. Only then does it let apply move over what the
// changed parameters govern, under exclusive access. It returns self, as scikit-learn's set_params
// does.
template <class Binding>
PyObject* set_params_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("set_params");
    // Positional arguments are refused before self is even checked.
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
      // n serves as "no match". For a class with parameters a and b, an unknown key 'c' gives
      // "Invalid parameter 'c' for estimator <name>. Valid parameters are: ['a', 'b']."
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, Binding::kParams[i].name) == 0) slot = i;
      if (slot == n) {
        std::string valid;
        for (std::size_t i = 0; i < n; ++i) valid += std::string(i ? ", '" : "'") + Binding::kParams[i].name + "'";
        raise(PyExc_ValueError, "Invalid parameter " + utf8(Ref::steal(PyObject_Repr(key)).get()) +
                                    " for estimator " + Binding::kName + ". Valid parameters are: [" + valid + "].");
      }
      // Borrowed from kwargs, which lives for the whole call.
      merged[slot] = value;
      changed[slot] = true;
      any = true;
    }
    // With no keywords nothing is constructed or applied; guarded hands the caller a new reference
    // to self.
    if (!any) return receiver;
    Arguments<Binding> arguments = with_defaults<Binding>(merged);
    // A refusal here is thrown before any access is taken, so an invalid value leaves both state
    // and arguments untouched.
    typename Binding::State fresh = Binding::construct(borrowed<Binding>(arguments));
    Arguments<Binding> previous;
    {
      const ExclusiveAccess access(object.access, Binding::kName);
      // Without parameters, any never becomes true; the guard also means such a class need not
      // define apply.
      if constexpr (n > 0) Binding::apply(object.state, std::move(fresh), changed);
      previous = std::exchange(object.arguments, std::move(arguments));
    }
    return receiver;
  });
}

// fit(data) then transform(data), each through the class's own method.
template <class Binding>
PyObject* fit_transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // Calls fit and transform by name on the Python object, so a subclass's overrides are used, and
  // transform is called on whatever fit returned. y is bound only so that callers passing it are
  // accepted.
  return guarded([&] {
    const std::string name = method_name<Binding>("fit_transform");
    const auto [data, target] = bind_fast<2>(name.c_str(), {"data", "y"}, 1, args, nargs, kwnames);
    (void)target;  // imputers learn from the table alone
    // Called only for its type check on self before any Python method runs.
    checked_self<Binding>(self, name.c_str());
    Ref fitted = Ref::steal(PyObject_CallMethod(self, "fit", "(O)", data));
    return Ref::steal(PyObject_CallMethod(fitted.get(), "transform", "(O)", data));
  });
}

// "KnnImputer(k=3)": the arguments that differ from their defaults, and the required ones.
template <class Binding>
PyObject* repr_slot(PyObject* self) noexcept {
  // A parameter is shown when it is required or when its normalised value differs from its
  // fallback, so an imputer built with defaults prints as "Name()". The shown text is repr() of
  // the stored object.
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
    // The text is UTF-8, which PyUnicode_FromString decodes.
    return Ref::steal(PyUnicode_FromString((text + ")").c_str()));
  });
}

// scikit-learn's tags: a transformer that needs no target and takes NaN in its input.
template <class Binding>
PyObject* sklearn_tags_method(PyObject*, PyObject*) noexcept {
  // Imports sklearn.utils on each call, so scikit-learn is needed only when something asks for the
  // tags. It builds InputTags(allow_nan=True), TargetTags(required=False) and a default
  // TransformerTags, then Tags(estimator_type="transformer", ...) from them.
  return guarded([&] {
    const Ref utils = Ref::steal(PyImport_ImportModule("sklearn.utils"));
    const Ref no_args = Ref::steal(PyTuple_New(0));
    const auto make = [&](const char* type, PyObject* kwargs) {
      return Ref::steal(PyObject_Call(attr(utils.get(), type).get(), no_args.get(), kwargs));
    };
    const Ref input_tags = make("InputTags", Ref::steal(Py_BuildValue("{s:O}", "allow_nan", Py_True)).get());
    const Ref target_tags = make("TargetTags", Ref::steal(Py_BuildValue("{s:O}", "required", Py_False)).get());
    // A null keyword dict calls the class with no arguments at all.
    const Ref transformer_tags = make("TransformerTags", nullptr);
    return make("Tags", Ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O}", "estimator_type", "transformer", "target_tags",
                                                 target_tags.get(), "transformer_tags", transformer_tags.get(),
                                                 "input_tags", input_tags.get()))
                            .get());
  });
}

template <class Binding>
PyObject* sklearn_is_fitted_method(PyObject* self, PyObject*) noexcept {
  // Answers the fitted flag itself, so an imputer answers False until a fit has succeeded.
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "__sklearn_is_fitted__");
    return Ref::borrow(object.fitted ? Py_True : Py_False);
  });
}

// get_feature_names_out(input_features=None), scikit-learn's rule: the names fit saw (x0, x1, ...
// after a fit on an array); given names must equal those and number n_features_in_.
template <class Binding>
PyObject* get_feature_names_out_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
  // The fitted flag and the features are copied under shared access and used after it is released,
  // since str() of the given items and the array's construction may run Python code.
  return guarded([&] {
    const std::string name = method_name<Binding>("get_feature_names_out");
    const auto [given] = bind_fast<1>(name.c_str(), {"input_features"}, 0, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref receiver = Ref::borrow(self);
    imputer::serial::InputFeatures features;
    bool fitted = false;
    {
      const SharedAccess access(object.access, Binding::kName);
      fitted = object.fitted;
      features = object.features;
    }
    if (!fitted) raise_not_fitted(Binding::kNotFitted);
    if (given == nullptr || given == Py_None) {
      // A fit that recorded no column count leaves nothing to number, hence scikit-learn's
      // message.
      if (!features.count) throw imputer::ValueError("Unable to generate feature names without n_features_in_");
      return names_array(names_out(features, *features.count));
    }
    // PySequence_Fast accepts any iterable and turns it into a list or tuple; anything else is a
    // TypeError with the given message.
    Ref items = Ref::steal(PySequence_Fast(given, "input_features must be a sequence of str"));
    std::vector<std::string> names;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(items.get()); ++j)
      names.push_back(utf8(Ref::steal(PyObject_Str(PySequence_Fast_GET_ITEM(items.get(), j))).get()));
    // After a DataFrame fit with columns a and b, ["a", "b"] is returned as given, while ["a",
    // "c"] is refused. After an array fit no names are recorded and only the length is checked:
    // with 2 columns, three names give "should have length equal to number of features (2), got
    // 3".
    if (features.names && names != *features.names)
      throw imputer::ValueError("input_features is not equal to feature_names_in_");
    if (features.count && names.size() != *features.count)
      throw imputer::ValueError("input_features should have length equal to number of features (" +
                                std::to_string(*features.count) + "), got " + std::to_string(names.size()));
    return names_array(names);
  });
}

// The output kind named by `choice`: "default", "pandas"; nothing for None (no change).
inline std::optional<imputer::serial::OutputKind> output_kind(PyObject* choice) {
  using imputer::serial::OutputKind;
  // Null covers a dict without a "transform" key when called from the _sklearn_output_config
  // setter.
  if (choice == nullptr || choice == Py_None) return std::nullopt;
  // Only an exact str match counts; a str subclass is accepted, since PyUnicode_Check admits
  // subclasses.
  if (PyUnicode_Check(choice) && PyUnicode_CompareWithASCIIString(choice, "default") == 0) return OutputKind::Default;
  if (PyUnicode_Check(choice) && PyUnicode_CompareWithASCIIString(choice, "pandas") == 0) return OutputKind::Pandas;
  raise(PyExc_ValueError, "transform must be \"default\", \"pandas\" or None, not " +
                              utf8(Ref::steal(PyObject_Repr(choice)).get()));
}

// set_output(*, transform=None): what transform answers with, as scikit-learn's set_output means it.
template <class Binding>
PyObject* set_output_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    const std::string name = method_name<Binding>("set_output");
    // PyVectorcall_NARGS strips the vectorcall offset flag from nargs, leaving the positional
    // count.
    if (PyVectorcall_NARGS(nargs) != 0) raise(PyExc_TypeError, name + "() takes only keyword arguments");
    const auto [transform] = bind_fast<1>(name.c_str(), {"transform"}, 0, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, name.c_str());
    Ref receiver = Ref::borrow(self);
    const std::optional<imputer::serial::OutputKind> kind = output_kind(transform);
    // None takes no access and leaves the choice as it was.
    if (kind) {
      const ExclusiveAccess access(object.access, Binding::kName);
      object.output = *kind;
    }
    return receiver;
  });
}

// Must equal the number of entries in with_estimator_methods' shared table, which is sized by it.
// Fewer initialisers would leave zeroed entries that end the method table early; more would not
// compile.
inline constexpr std::size_t kMethodCount = 10;

// `_parent_callback_ctx`: scikit-learn's meta-estimators (Pipeline, cross-validation) set this
// attribute on the estimators they fit and delete it afterwards. It is absent otherwise, so that
// hasattr() answers False, and it is never saved.
template <class Binding>
PyObject* get_callback_context(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "_parent_callback_ctx");
    // An empty Ref means the attribute is absent, so hasattr() answers False rather than seeing
    // None.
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
    // A null value is a deletion; deleting an attribute that is absent is an AttributeError, as
    // for an ordinary attribute.
    if (value == nullptr && !object.callback_context)
      raise(PyExc_AttributeError, "_parent_callback_ctx");
    // On deletion the Ref becomes empty, which reads as absent. The old value is released only
    // when previous goes out of scope, after the field already holds the new one, so code its
    // release runs sees the updated object.
    Ref previous = std::exchange(object.callback_context, Ref::borrow(value));
  });
}

}  // namespace estimator

// The class's own methods followed by the shared ones, ending with the sentinel.
template <class Binding, std::size_t N>
std::array<PyMethodDef, N + estimator::kMethodCount + 1> with_estimator_methods(const PyMethodDef (&own)[N]) {
  using namespace estimator;
  // Laid out as the class's own methods, then the shared ones, then the zero sentinel CPython
  // stops at. The array is returned by value, and the caller must keep it alive as long as the
  // type refers to it.
  std::array<PyMethodDef, N + kMethodCount + 1> methods{};
  for (std::size_t i = 0; i < N; ++i) methods[i] = own[i];
  // Each docstring begins with "name($self, ...)\n--\n\n", the form CPython reads into
  // __text_signature__ for inspect.signature.
  const PyMethodDef shared[kMethodCount] = {
      {"fit_transform", as_cfunction(fit_transform_method<Binding>), METH_FASTCALL | METH_KEYWORDS,
       "fit_transform($self, data, y=None)\n--\n\n"
       "fit(data) then transform(data), each through the class's own method; y is ignored."},
      {"get_params", as_cfunction(get_params_method<Binding>), METH_FASTCALL | METH_KEYWORDS,
       "get_params($self, deep=True)\n--\n\n"
       "The constructor's arguments as given, defaults filled in, as a dict (scikit-learn's protocol;\n"
       "no parameter is an estimator, so deep changes nothing)."},
      {"set_params", as_cfunction(set_params_method<Binding>), METH_VARARGS | METH_KEYWORDS,
       "set_params($self, /, **params)\n--\n\n"
       "Sets constructor parameters by name, checking them as the constructor does; returns the\n"
       "imputer. An unknown name is a ValueError. Settings read by transform take effect at once,\n"
       "those used by fit at the next fit."},
      {"__reduce_ex__", reduce_ex_method<Binding>, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\n"
       "Pickling: (the class, its arguments, the saved state as bytes; a latin-1 str for protocols 0-2)."},
      {"__reduce__", reduce_method<Binding>, METH_NOARGS,
       "__reduce__($self, /)\n--\n\nPickling with the highest protocol's state (see __reduce_ex__)."},
      {"__setstate__", setstate_method<Binding>, METH_O, "__setstate__($self, state, /)\n--\n\n"
       "Restores a saved state after checking all of it; a state that does not check out is refused\n"
       "with ValueError and changes nothing."},
      {"__sklearn_tags__", sklearn_tags_method<Binding>, METH_NOARGS, "__sklearn_tags__($self, /)\n--\n\n"
       "scikit-learn's tags: a transformer that needs no target and takes NaN in its input."},
      {"__sklearn_is_fitted__", sklearn_is_fitted_method<Binding>, METH_NOARGS,
       "__sklearn_is_fitted__($self, /)\n--\n\n"
       "True once fit has succeeded (scikit-learn's check_is_fitted asks this)."},
      {"get_feature_names_out", as_cfunction(get_feature_names_out_method<Binding>),
       METH_FASTCALL | METH_KEYWORDS,
       "get_feature_names_out($self, input_features=None)\n--\n\n"
       "The column names of transform's result, as a NumPy array of str (dtype object).\n\n"
       "Without input_features: the labels of the DataFrame fit saw (as str), or x0, x1, ... after a\n"
       "fit on an array. Given input_features must equal those names and number n_features_in_.\n"
       "Raises mirvo.NotFittedError before the first fit."},
      {"set_output", as_cfunction(set_output_method<Binding>), METH_FASTCALL | METH_KEYWORDS,
       "set_output($self, /, *, transform=None)\n--\n\n"
       "Chooses what transform and fit_transform answer with; returns the imputer.\n\n"
       "transform=\"pandas\": a DataFrame whose columns are get_feature_names_out() and whose index is\n"
       "the input's (pandas' default for an array). transform=\"default\": the class's own result (a\n"
       "DataFrame keeps its index and column index). None: no change.\n"
       "Until it is called, scikit-learn's global transform_output setting decides, as for its own\n"
       "transformers. The choice is saved with the imputer."},
  };
  for (std::size_t i = 0; i < kMethodCount; ++i) methods[N + i] = shared[i];
  methods[N + kMethodCount] = {nullptr, nullptr, 0, nullptr};
  return methods;
}

namespace estimator {

// An AttributeError in the form "'<class>' object has no attribute 'n_features_in_': it is learned
// by fit from a table", so hasattr() and getattr() with a default behave as for an unset
// attribute.
[[noreturn]] inline void not_learned(const char* class_name, const char* attribute, const char* how) {
  raise(PyExc_AttributeError, std::string("'") + class_name + "' object has no attribute '" + attribute + "': " + how);
}

// n_features_in_: the column count of the table the last fit saw.
template <class Binding>
PyObject* get_n_features_in(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "n_features_in_");
    const SharedAccess access(object.access, Binding::kName);
    // Absent before the first fit, and also after a fit that recorded no column count.
    if (!object.fitted || !object.features.count)
      not_learned(Binding::kName, "n_features_in_", "it is learned by fit from a table");
    return Ref::steal(PyLong_FromUnsignedLongLong(*object.features.count));
  });
}

// feature_names_in_: the column labels (as str) of the DataFrame the last fit saw.
template <class Binding>
PyObject* get_feature_names_in(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "feature_names_in_");
    std::vector<std::string> names;
    {
      // The names are copied under shared access and the array is built after it is released,
      // since building it creates Python objects.
      const SharedAccess access(object.access, Binding::kName);
      if (!object.fitted || !object.features.names)
        not_learned(Binding::kName, "feature_names_in_", "it is learned by fit from a DataFrame");
      names = *object.features.names;
    }
    return names_array(names);
  });
}

// `_sklearn_output_config`: set_output's choice as scikit-learn keeps it ({"transform": ...}),
// absent until set_output is called, so that sklearn.base.clone carries it to the clone.
template <class Binding>
PyObject* get_output_config(PyObject* self, void*) noexcept {
  return guarded([&] {
    Object<Binding>& object = checked_self<Binding>(self, "_sklearn_output_config");
    using imputer::serial::OutputKind;
    // Unset reads as absent, so scikit-learn's clone finds nothing to copy until set_output is
    // called.
    if (object.output == OutputKind::Unset)
      raise(PyExc_AttributeError,
            std::string("'") + Binding::kName + "' object has no attribute '_sklearn_output_config'");
    // Any kind other than Pandas, here only Default, is reported as "default".
    return Ref::steal(Py_BuildValue("{s:s}", "transform", object.output == OutputKind::Pandas ? "pandas" : "default"));
  });
}

template <class Binding>
int set_output_config(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_status([&] {
    Object<Binding>& object = checked_self<Binding>(self, "_sklearn_output_config");
    // Starts as Unset, so a deletion, which skips the dict branch, resets the choice.
    std::optional<imputer::serial::OutputKind> kind = imputer::serial::OutputKind::Unset;
    if (value != nullptr) {
      if (!PyDict_Check(value)) raise(PyExc_TypeError, "_sklearn_output_config must be a dict");
      // PyDict_GetItemString answers null for a missing key. {"transform": "pandas"} sets Pandas,
      // while {} or {"transform": None} changes nothing.
      kind = output_kind(PyDict_GetItemString(value, "transform"));
    }
    if (!kind) return;
    const ExclusiveAccess access(object.access, Binding::kName);
    object.output = *kind;
  });
}

}  // namespace estimator

// The class's own properties followed by the shared ones, ending with the sentinel.
template <class Binding, std::size_t N = 0>
std::array<PyGetSetDef, N + 5> with_estimator_getset(const PyGetSetDef (&own)[N == 0 ? 1 : N] = {}) {
  using namespace estimator;
  // N defaults to 0 with a one-element default array because C++ has no zero-length arrays; with N
  // of 0 the loop copies nothing. The four shared properties and the sentinel account for the 5.
  std::array<PyGetSetDef, N + 5> getset{};
  for (std::size_t i = 0; i < N; ++i) getset[i] = own[i];
  getset[N] = {"n_features_in_", get_n_features_in<Binding>, nullptr,
               "The column count of the table the last fit saw (read-only; saved with the imputer).\n\n"
               "Absent (AttributeError) before the first fit, and after a ConstantImputer fit on an object\n"
               "that is neither an array nor a DataFrame.",
               nullptr};
  getset[N + 1] = {"feature_names_in_", get_feature_names_in<Binding>, nullptr,
                   "The column labels, as str in a NumPy array of dtype object, of the DataFrame the last fit\n"
                   "saw (read-only; saved with the imputer). Absent (AttributeError) after a fit on an array.",
                   nullptr};
  getset[N + 2] = {"_sklearn_output_config", get_output_config<Binding>, set_output_config<Binding>,
                   "set_output's choice as scikit-learn keeps it, so that clone carries it.", nullptr};
  getset[N + 3] = {"_parent_callback_ctx", get_callback_context<Binding>, set_callback_context<Binding>,
                   "What scikit-learn's meta-estimators attach while they fit the imputer; never saved.", nullptr};
  // The all-null entry ends the table for CPython.
  getset[N + 4] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  return getset;
}

}  // namespace utils::python
