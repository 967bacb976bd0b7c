// The object layout of the imputer classes and the fit/transform frame they all share.
//
// A binding describes one class (DescribedBinding, FittingBinding and TransformingBinding below check
// the parts it must have, with a sentence when one is missing):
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
//     or static void fit(State&, imputer::MatrixView, const imputer::ColumnKinds&, imputer::Monitor&);
//                                               the same, told which columns hold level codes
//   static imputer::Matrix impute(const State&, imputer::MatrixView, imputer::Monitor&);
//                                               the filled table
//   static Ref output(imputer::Matrix&&, Converted&&);  the filled table converted back
//     or, in place of impute and output:
//   static Ref transform(const State&, Converted&&, LongCall&);  fills through LongCall::run
//   static void before_fit();                   optional: runs before `data` is looked at
//   static constexpr Ownership kTransformInput;  optional: Ownership::borrow when transform only
//                                               reads its input (default: an owned copy)
//   static constexpr bool kStrictColumns;       optional: true when fit refuses a table without
//                                               columns and transform one of another column count
//   static constexpr ColumnPolicy kColumns;     optional: how DataFrame columns are read (convert.hpp); by default
//                                               numbers only, bool columns as 0 and 1, categorical ones refused
//   static constexpr std::size_t kVerbose;      optional: the index of the `verbose` parameter
//   static constexpr ProgressUnit kProgress;    optional: how the calls count their steps
//   static bool transform_modifies(const State&);  optional: true when impute changes the state (advances
//                                               generators); such transforms take turns on the object
//                                               (run_in_turn), and so does anything that reads the state
//                                               whole. Needs impute and output, not transform.
//
// Transform answers with the kind the input and set_output decide (result_kind); the binding's
// output converts the filled matrix into the kind its input carries. fit and impute run without the
// interpreter lock (long_call.hpp): they touch no Python object.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "imputer/errors.hpp"
#include "imputer/serial.hpp"
#include "utils/python/access.hpp"
#include "utils/python/args.hpp"
#include "utils/python/convert.hpp"
#include "utils/python/errors.hpp"
#include "utils/python/long_call.hpp"
#include "utils/python/ref.hpp"

namespace utils::python {

// The parts of the contract above that every binding must have; fit_method and transform_method
// check them, so a binding that misses one fails to compile with a sentence naming it.
template <class B>
concept DescribedBinding = requires {
  typename B::State;
  { B::kName } -> std::convertible_to<const char*>;
  { B::kFit } -> std::convertible_to<const char*>;
  { B::kTransform } -> std::convertible_to<const char*>;
  { B::kNotFitted } -> std::convertible_to<const char*>;
  B::kParams;
  B::spec;
};

template <class B>
concept KindsFittingBinding = requires(typename B::State& state, imputer::MatrixView view,
                                       const imputer::ColumnKinds& kinds, imputer::Monitor& monitor) {
  B::fit(state, view, kinds, monitor);
};

template <class B>
concept FittingBinding = KindsFittingBinding<B> || requires(typename B::State& state, imputer::MatrixView view,
                                                            imputer::Monitor& monitor) {
  B::fit(state, view, monitor);
};

// A binding whose impute changes the state it is given, as transform_modifies tells.
template <class B>
concept ChangingTransformBinding = requires(const typename B::State& state) {
  { B::transform_modifies(state) } -> std::convertible_to<bool>;
};

template <class B>
concept TransformingBinding =
    requires(const typename B::State& state, imputer::MatrixView view, imputer::Monitor& monitor,
             imputer::Matrix&& filled, Converted&& input) {
      { B::impute(state, view, monitor) } -> std::same_as<imputer::Matrix>;
      { B::output(std::move(filled), std::move(input)) } -> std::same_as<Ref>;
    } || requires(const typename B::State& state, Converted&& input, LongCall& call) {
      { B::transform(state, std::move(input), call) } -> std::same_as<Ref>;
    };

// How a constructor parameter converts; what its value is when not given.
struct Param {
  enum class Type { U64, OptionalU64, F64, Text, Bool };
  const char* name;
  Type type;
  bool required;
  imputer::serial::ParamValue fallback;  // the default, when not required
  // The first saved-state format version that records it; older states stand for the default.
  std::uint16_t since = imputer::serial::kOldestVersion;
  // For a text parameter, the names it accepts; the constructor parses the value with `to_choice`.
  Choices choices = {};
};

template <class Binding>
inline constexpr std::size_t kParamCount = std::tuple_size_v<std::remove_cvref_t<decltype(Binding::kParams)>>;

template <class Binding>
using Arguments = std::array<Ref, kParamCount<Binding>>;

template <class Binding>
struct Object {
  PyObject_HEAD
  AccessCounter access;
  // The turns of transforms that change the state under shared access, and of whole reads of it.
  TurnLock turns;
  bool fitted;
  typename Binding::State state;
  // The constructor arguments as given, defaults filled in: what get_params and repr show. Only
  // the binding's own setters and set_params change them, together with the state.
  Arguments<Binding> arguments;
  // What a scikit-learn meta-estimator attaches while it fits this object (estimator.hpp).
  Ref callback_context;
  // What the last fit learned of its input's columns: n_features_in_ and feature_names_in_.
  imputer::serial::InputFeatures features;
  // set_output's choice for transform.
  imputer::serial::OutputKind output;
};

// A parameter value as a new Python object: None, int, float, str or bool.
inline Ref to_python(const imputer::serial::ParamValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return Ref::steal(PyLong_FromUnsignedLongLong(*n));
  if (const auto* x = std::get_if<double>(&value)) return Ref::steal(PyFloat_FromDouble(*x));
  if (const auto* s = std::get_if<std::string>(&value))
    return Ref::steal(PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict"));
  if (const auto* b = std::get_if<bool>(&value)) return Ref::borrow(*b ? Py_True : Py_False);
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
  new (&object->turns) TurnLock();
  object->fitted = false;
  new (&object->state) typename Binding::State(std::move(state));
  new (&object->arguments) Arguments<Binding>(std::move(arguments));
  new (&object->callback_context) Ref();
  new (&object->features) imputer::serial::InputFeatures();
  object->output = imputer::serial::OutputKind::Unset;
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
  std::destroy_at(&object->features);
  std::destroy_at(&object->callback_context);
  std::destroy_at(&object->arguments);
  std::destroy_at(&object->state);
  std::destroy_at(&object->turns);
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

template <class Binding>
constexpr bool strict_columns() {
  if constexpr (requires { Binding::kStrictColumns; })
    return Binding::kStrictColumns;
  else
    return false;
}

// What a fit on `input` learns of its columns: their count, and their labels and forms when it is a frame.
inline imputer::serial::InputFeatures input_features(const Converted& input) {
  imputer::serial::InputFeatures features{.count = input.cols(), .names = std::nullopt, .columns = {}};
  if (const auto* frame = std::get_if<FrameKind>(&input.kind())) {
    features.names = frame->labels;
    features.columns = frame->forms;
  }
  return features;
}

template <class Binding>
constexpr ColumnPolicy column_policy() {
  if constexpr (requires { Binding::kColumns; })
    return Binding::kColumns;
  else
    return ColumnPolicy{};
}

// "- a\n- b\n" for at most five names, then "- ...\n".
inline std::string listed(const std::set<std::string>& names) {
  std::string text;
  std::size_t shown = 0;
  for (const std::string& name : names) {
    if (shown++ == 5) return text + "- ...\n";
    text += "- " + name + "\n";
  }
  return text;
}

// A frame given to transform must carry the labels fit saw, in the same order (scikit-learn's
// rule, in its words, which its checks look for). Arrays carry no labels and pass.
inline void check_feature_names(const imputer::serial::InputFeatures& fitted, const std::vector<std::string>& labels) {
  if (!fitted.names || *fitted.names == labels) return;
  const std::set<std::string> seen(fitted.names->begin(), fitted.names->end());
  const std::set<std::string> given(labels.begin(), labels.end());
  std::set<std::string> unseen, missing;
  std::ranges::set_difference(given, seen, std::inserter(unseen, unseen.end()));
  std::ranges::set_difference(seen, given, std::inserter(missing, missing.end()));
  std::string message = "The feature names should match those that were passed during fit.\n";
  if (!unseen.empty()) message += "Feature names unseen at fit time:\n" + listed(unseen);
  if (!missing.empty()) message += "Feature names seen at fit time, yet now missing:\n" + listed(missing);
  if (unseen.empty() && missing.empty()) message += "Feature names must be in the same order as they were in fit.\n";
  throw imputer::ValueError(message);
}

inline void check_feature_names(const imputer::serial::InputFeatures& fitted, const Converted& input) {
  if (const auto* frame = std::get_if<FrameKind>(&input.kind())) check_feature_names(fitted, frame->labels);
}

// True when set_output asked for pandas, or left the choice to scikit-learn's global
// transform_output and that says "pandas" (scikit-learn is consulted only once imported).
inline bool pandas_output(imputer::serial::OutputKind output) {
  using imputer::serial::OutputKind;
  if (output != OutputKind::Unset) return output == OutputKind::Pandas;
  PyObject* sklearn = imported("sklearn");
  if (sklearn == nullptr) return false;
  Ref config = Ref::steal(PyObject_CallMethod(sklearn, "get_config", nullptr));
  PyObject* choice = PyDict_GetItemString(config.get(), "transform_output");  // borrowed
  return choice != nullptr && PyUnicode_Check(choice) && PyUnicode_CompareWithASCIIString(choice, "pandas") == 0;
}

// get_feature_names_out() for a result of `width` columns: the names fit saw, else x0, x1, ...
inline std::vector<std::string> names_out(const imputer::serial::InputFeatures& features, std::size_t width) {
  if (features.names && features.names->size() == width) return *features.names;
  std::vector<std::string> names;
  names.reserve(width);
  for (std::size_t j = 0; j < width; ++j) names.push_back("x" + std::to_string(j));
  return names;
}

// The kind of result transform answers `input` with. A frame keeps its row index object, and its
// column index object unless pandas output was asked for (then the names out label the columns,
// as scikit-learn does), and its column forms; an array gives an array, or a frame with pandas'
// default index.
template <class Binding>
Out result_kind(const Object<Binding>& object, Converted& input) {
  auto* frame = std::get_if<FrameKind>(&input.kind_mut());
  if (pandas_output(object.output)) {
    Ref index;
    imputer::ColumnRecords forms;
    if (frame != nullptr) index = std::move(frame->index), forms = std::move(frame->forms);
    return FrameKind{std::move(index), names_array(names_out(object.features, input.cols())), {}, std::move(forms)};
  }
  if (frame != nullptr) return std::move(*frame);
  return ArrayKind{};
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

// Whether the object's transforms change its state, so that they and the whole reads of it take turns.
// Asked under shared or exclusive access: the answer changes only with a fit or new settings.
template <class Binding>
bool transform_takes_turns(const Object<Binding>& object) {
  if constexpr (ChangingTransformBinding<Binding>)
    return Binding::transform_modifies(object.state);
  else
    return false;
}

// work(monitor) run through `call` (without the interpreter lock), in the object's turn when its transforms
// take turns: then it first waits, without the lock and serving signals, until the calls ahead of it are
// done. Called under shared access. A call nested in one that holds the turn on this thread (a signal
// handler's) would wait for itself: `refuse` (refuse_read or refuse_change) raises its RuntimeError instead.
template <class Binding, class Work>
std::invoke_result_t<Work&, imputer::Monitor&> run_in_turn(Object<Binding>& object, LongCall& call,
                                                           void (*refuse)(const char*), Work&& work) {
  if (!transform_takes_turns(object)) return call.run(work);
  if (object.turns.held_here()) refuse(Binding::kName);
  return call.run([&](imputer::Monitor& monitor) {
    const Turn turn(object.turns, monitor);
    return work(monitor);
  });
}

// fit(data, y=None): convert holding no access, then learn under exclusive access without the
// interpreter lock; returns the receiver. `y` is accepted for scikit-learn's pipelines and ignored.
template <class Binding>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static_assert(DescribedBinding<Binding>,
                "a binding names its class and methods (kName, kFit, kTransform, kNotFitted) and declares its "
                "State, its kParams and its PyType_Spec spec");
  static_assert(FittingBinding<Binding>,
                "a binding used with fit_method provides fit(State&, imputer::MatrixView, imputer::Monitor&), "
                "or with const imputer::ColumnKinds& before the monitor, which learns and leaves State as it was "
                "when it throws");
  return guarded([&]() -> Ref {
    const auto [data, target] = bind_fast<2>(Binding::kFit, {"data", "y"}, 1, args, nargs, kwnames);
    (void)target;
    Object<Binding>& object = checked_self<Binding>(self, Binding::kFit);
    Ref receiver = Ref::borrow(self);
    if constexpr (requires { Binding::before_fit(); }) Binding::before_fit();
    const FrameReading reading{Binding::kName, column_policy<Binding>(), nullptr};
    const Converted input = pyany_to_vec(data, Ownership::borrow, &reading);
    if constexpr (strict_columns<Binding>())
      if (input.cols() == 0)
        throw imputer::ValueError("Found array with 0 feature(s) (shape=(" + std::to_string(input.rows()) +
                                  ", 0)) while a minimum of 1 is required.");
    imputer::serial::InputFeatures features = input_features(input);
    LongCall call(Binding::kFit, progress_unit<Binding>(), verbosity<Binding>(object));
    const ExclusiveAccess access(object.access, Binding::kName);
    const imputer::ColumnKinds kinds = imputer::kinds_of(features.columns);
    call.run([&](imputer::Monitor& monitor) {
      if constexpr (KindsFittingBinding<Binding>) {
        Binding::fit(object.state, input.view(), kinds, monitor);
      } else {
        // The class's policy reads no column as levels: its conversion refused any categorical column.
        if (imputer::any_categorical(kinds)) throw imputer::InternalError("a categorical column reached a numeric fit");
        Binding::fit(object.state, input.view(), monitor);
      }
    });
    object.features = std::move(features);
    object.fitted = true;
    return receiver;
  });
}

// What every transform shares: shared access for the whole call, so that fit and the setters are refused
// meanwhile; the not-fitted check before `data`, the label and column-count checks before the imputer sees
// it; then finish(object, input, call) makes the result. `method` names the call in errors ("Mice.transform").
template <class Binding, class Finish>
PyObject* transform_frame(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Finish&& finish) noexcept {
  return guarded([&]() -> Ref {
    const auto [data] = bind_fast<1>(method, {"data"}, 1, args, nargs, kwnames);
    Object<Binding>& object = checked_self<Binding>(self, method);
    Ref receiver = Ref::borrow(self);
    LongCall call(method, progress_unit<Binding>(), verbosity<Binding>(object));
    const SharedAccess access(object.access, Binding::kName);
    if (!object.fitted) raise_not_fitted(Binding::kNotFitted);
    constexpr Ownership ownership = [] {
      if constexpr (requires { Binding::kTransformInput; })
        return Binding::kTransformInput;
      else
        return Ownership::own;
    }();
    // With categorical columns the labels are checked first, so that a reordered frame is refused as such rather
    // than for a column of another form in some position.
    if (!object.features.columns.empty() && is_frame(data))
      check_feature_names(object.features, frame_kind(data).labels);
    const FrameReading reading{Binding::kName, column_policy<Binding>(), &object.features.columns};
    Converted input = pyany_to_vec(data, ownership, &reading);
    check_feature_names(object.features, input);
    if constexpr (strict_columns<Binding>()) {
      const auto& expected = object.features.count;
      if (expected && input.cols() != *expected)
        throw imputer::ValueError("X has " + std::to_string(input.cols()) + " features, but " + Binding::kName +
                                  " is expecting " + std::to_string(*expected) + " features as input.");
    }
    input.set_kind(result_kind<Binding>(object, input));
    return finish(object, input, call);
  });
}

// transform(data): when impute changes the state, the core's work also waits for the object's turn
// (run_in_turn). The filled table is made without the interpreter lock and converted back holding it.
template <class Binding>
PyObject* transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static_assert(DescribedBinding<Binding>,
                "a binding names its class and methods (kName, kFit, kTransform, kNotFitted) and declares its "
                "State, its kParams and its PyType_Spec spec");
  static_assert(TransformingBinding<Binding>,
                "a binding used with transform_method provides impute(const State&, imputer::MatrixView, "
                "imputer::Monitor&) returning the filled Matrix and output(Matrix&&, Converted&&) returning the "
                "result, or in their place transform(const State&, Converted&&, LongCall&)");
  static_assert(!(ChangingTransformBinding<Binding> &&
                  requires(const typename Binding::State& state, Converted&& input, LongCall& call) {
                    Binding::transform(state, std::move(input), call);
                  }),
                "a binding whose transform changes the state provides impute and output, so that the frame can "
                "run the change in the object's turn");
  return transform_frame<Binding>(
      Binding::kTransform, self, args, nargs, kwnames, [](Object<Binding>& object, Converted& input, LongCall& call) {
        if constexpr (requires { Binding::transform(object.state, std::move(input), call); }) {
          return Binding::transform(object.state, std::move(input), call);
        } else {
          imputer::Matrix filled = run_in_turn(object, call, refuse_change, [&](imputer::Monitor& monitor) {
            return Binding::impute(object.state, input.view(), monitor);
          });
          return Binding::output(std::move(filled), std::move(input));
        }
      });
}

// transform_all(data): every table the imputer makes of `data` (impute_all), as a list of results of
// transform's kind, each converted by arr_to_out.
template <class Binding>
PyObject* transform_all_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static_assert(requires(const typename Binding::State& state, imputer::MatrixView view, imputer::Monitor& monitor) {
    { Binding::impute_all(state, view, monitor) } -> std::same_as<std::vector<imputer::Matrix>>;
  }, "a binding used with transform_all_method provides impute_all(const State&, imputer::MatrixView, "
     "imputer::Monitor&) returning every filled Matrix, and kTransformAll naming the method");
  return transform_frame<Binding>(
      Binding::kTransformAll, self, args, nargs, kwnames,
      [](Object<Binding>& object, Converted& input, LongCall& call) {
        std::vector<imputer::Matrix> tables = run_in_turn(object, call, refuse_change, [&](imputer::Monitor& monitor) {
          return Binding::impute_all(object.state, input.view(), monitor);
        });
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tables.size())));
        for (std::size_t i = 0; i < tables.size(); ++i) {
          Ref table = arr_to_out(std::move(tables[i]), copy_kind(input.kind()));
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), table.release());
        }
        return list;
      });
}

// Casts a fast-call method for a PyMethodDef entry.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace utils::python
