// The Python class ConstantImputer: one fixed fill value; fit only marks the object ready.
#include "imputer/constant.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

// Gathers the static names, parameters and hooks that the generic templates of
// utils/python/estimator.hpp are instantiated with (new_object, dealloc, create, transform_method
// and the method and getset builders), and names the State kept in Object<ConstantBinding>.
struct ConstantBinding {
  using State = imputer::constant::ConstantImputer;
  static constexpr const char* kName = "ConstantImputer";
  static constexpr const char* kFit = "ConstantImputer.fit";
  static constexpr const char* kTransform = "ConstantImputer.transform";
  // The message used when transform runs before any fit; fit here only sets fitted, so passing any
  // object to fit is enough to avoid it.
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  static constexpr Ownership kTransformInput = Ownership::borrow;  // impute only reads it
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Constant;
  // The single constructor parameter, value, with default 0.0; its position 0 is the index
  // construct reads from arguments and the size of the changed flags apply receives.
  static inline const std::array<Param, 1> kParams = {{{"value", Param::Type::F64, true, 0.0}}};
  static PyType_Spec spec;

  // Converts the one argument with to_double, passing the class and parameter names along with it;
  // nothing here rejects NaN or infinities, which the docstring admits.
  static State construct(const std::array<PyObject*, 1>& arguments) {
    return State{to_double(arguments[0], "ConstantImputer", "value")};
  }
  // The value is read by transform: a new one takes effect at once.
  static void apply(State& state, State&& fresh, const std::array<bool, 1>&) { state.value = fresh.value; }

  // The monitor goes unused: filling is handed wholly to State::impute, which reads the input view
  // and returns a new matrix.
  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor&) {
    return state.impute(input);
  }

  // Passes the filled matrix to arr_to_out together with the input's kind, moved out of the
  // consumed Converted, so an array comes back as an array and a DataFrame as a DataFrame.
  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

// Static method: under METH_NOARGS | METH_STATIC both incoming pointers go unused. zero holds its
// own reference to the float for the whole call and hands create the raw pointer, as if the class
// had been called with 0.0.
PyObject* constant_zero(PyObject*, PyObject*) noexcept {
  return guarded([] {
    const Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    return create<ConstantBinding>(type_object<ConstantBinding>(), {zero.get()});
  });
}

// fit(_data, y=None): any object is accepted and its values are never converted. The column count
// of an array or frame and a frame's labels are noted (n_features_in_, feature_names_in_, the
// label check at transform); anything else notes nothing.
PyObject* constant_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    // _data is the one required argument; y is bound only to be discarded on the next line.
    const auto [data, target] = bind_fast<2>(ConstantBinding::kFit, {"_data", "y"}, 1, args, nargs, kwnames);
    (void)target;
    Object<ConstantBinding>& object = checked_self<ConstantBinding>(self, ConstantBinding::kFit);
    Ref receiver = Ref::borrow(self);
    imputer::serial::InputFeatures features;
    // Column count and labels are worked out before the exclusive access is taken, so only the two
    // assignments below run while it is held; a frame's labels are moved, not copied, into
    // features.
    if (is_frame(data)) {
      FrameKind kind = frame_kind(data);
      features.count = kind.labels.size();
      features.names = std::move(kind.labels);
    } else {
      features.count = array_width(data);
    }
    const ExclusiveAccess access(object.access, ConstantBinding::kName);
    object.features = std::move(features);
    // Set under the same access as the features; returning receiver gives Python the imputer
    // itself, which is what allows chained calls such as fit(None).transform(...).
    object.fitted = true;
    return receiver;
  });
}

// The class's own methods, to which with_estimator_methods adds the ones shared by every
// estimator; each docstring opens with a signature line and a -- line, the form CPython reads into
// __text_signature__.
auto constant_methods = with_estimator_methods<ConstantBinding>({
    {"zero", constant_zero, METH_NOARGS | METH_STATIC,
     "zero()\n--\n\nA new, unfitted ConstantImputer(0.0); callable on the class or an instance."},
    {"fit", as_cfunction(constant_fit), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, _data, y=None)\n--\n\n"
     "Marks the imputer as fitted; learns no value. Any object is accepted and its values are never\n"
     "read. For a NumPy array or a DataFrame the column count is noted (n_features_in_), and for a\n"
     "DataFrame its labels (feature_names_in_, checked at transform). y is ignored. Returns the\n"
     "imputer."},
    {"transform", as_cfunction(transform_method<ConstantBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Copies every present entry bit for bit and writes value into every missing one; a table of\n"
     "any shape.\n"
     "Returns a new table and never modifies data. A DataFrame comes back as a DataFrame with the\n"
     "input's own index and column index objects (see set_output). A DataFrame must carry the\n"
     "labels fit saw, in the same order, when fit saw a DataFrame. Raises mirvo.NotFittedError\n"
     "before the first fit."},
});

// No property of this class's own: only the shared estimator getters and setters.
auto constant_getset = with_estimator_getset<ConstantBinding>();

// The slot list ends with {0, nullptr}, the terminator a PyType_Spec's slots need.
PyType_Slot constant_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ConstantImputer(value)\n--\n\n"
                    "Fills each missing entry (NaN) with one fixed value.\n\n"
                    "value: required; any real number, NaN and infinities included. A new value (set_params)\n"
                    "takes effect at once. Use it when a missing entry has a known meaning (0 for none, a\n"
                    "sentinel such as -1); as an estimate of an unknown value it is the worst choice.\n\n"
                    "Learned (read-only): n_features_in_ and feature_names_in_ when fit is given an array or a\n"
                    "DataFrame.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> mirvo.ConstantImputer(-1).fit(None).transform(np.array([[np.nan, 2.0]]))\n"
                    "    array([[-1.,  2.]])")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<ConstantBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConstantBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<ConstantBinding>)},
    {Py_tp_methods, constant_methods.data()},
    {Py_tp_getset, constant_getset.data()},
    {0, nullptr},
};

}  // namespace

// basicsize is the size of Object<ConstantBinding> and itemsize 0; Py_TPFLAGS_IMMUTABLETYPE stops
// Python code from setting attributes on the class itself.
PyType_Spec ConstantBinding::spec = {
    "mirvo.ConstantImputer", sizeof(Object<ConstantBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    constant_slots,
};

// The accessor declared in bindings.hpp, returning what type_object gives for this binding.
PyTypeObject* constant_imputer_type() { return type_object<ConstantBinding>(); }

}  // namespace bindings
