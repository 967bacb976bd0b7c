// The Python class ConstantImputer: one fixed fill value; fit only marks the object ready.
#include "imputer/constant.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

struct ConstantBinding {
  using State = imputer::constant::ConstantImputer;
  static constexpr const char* kName = "ConstantImputer";
  static constexpr const char* kFit = "ConstantImputer.fit";
  static constexpr const char* kTransform = "ConstantImputer.transform";
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  static constexpr Ownership kTransformInput = Ownership::borrow;  // impute only reads it
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Constant;
  static inline const std::array<Param, 1> kParams = {{{"value", Param::Type::F64, true, 0.0}}};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 1>& arguments) {
    return State{to_double(arguments[0], "ConstantImputer", "value")};
  }
  // The value is read by transform: a new one takes effect at once.
  static void apply(State& state, State&& fresh, const std::array<bool, 1>&) { state.value = fresh.value; }

  static imputer::Matrix impute(const State& state, imputer::MatrixView input, imputer::Monitor&) {
    return state.impute(input);
  }

  static Ref output(imputer::Matrix&& filled, Converted&& input) {
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

PyObject* constant_zero(PyObject*, PyObject*) noexcept {
  return guarded([] {
    const Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    return create<ConstantBinding>(type_object<ConstantBinding>(), {zero.get()});
  });
}

// fit(_data): the argument is neither converted nor inspected.
PyObject* constant_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    bind_fast<1>(ConstantBinding::kFit, {"_data"}, 1, args, nargs, kwnames);
    Object<ConstantBinding>& object = checked_self<ConstantBinding>(self, ConstantBinding::kFit);
    const ExclusiveAccess access(object.access, ConstantBinding::kName);
    object.fitted = true;
    return Ref::borrow(self);
  });
}

auto constant_methods = with_estimator_methods<ConstantBinding>({
    {"zero", constant_zero, METH_NOARGS | METH_STATIC, "zero()\n--\n\n"},
    {"fit", as_cfunction(constant_fit), METH_FASTCALL | METH_KEYWORDS, "fit($self, _data)\n--\n\n"},
    {"transform", as_cfunction(transform_method<ConstantBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"},
});

auto constant_getset = with_estimator_getset<ConstantBinding>();

PyType_Slot constant_slots[] = {
    {Py_tp_doc, const_cast<char*>("ConstantImputer(value)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<ConstantBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConstantBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<ConstantBinding>)},
    {Py_tp_methods, constant_methods.data()},
    {Py_tp_getset, constant_getset.data()},
    {0, nullptr},
};

}  // namespace

PyType_Spec ConstantBinding::spec = {
    "mirvo.ConstantImputer", sizeof(Object<ConstantBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    constant_slots,
};

PyTypeObject* constant_imputer_type() { return type_object<ConstantBinding>(); }

}  // namespace bindings
