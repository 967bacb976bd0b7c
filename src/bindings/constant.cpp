// The Python class ConstantImputer: one fixed fill value; fit only marks the object ready.
#include "imputer/constant.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/frame.hpp"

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
  static PyType_Spec spec;

  static Ref transform(State& state, Converted&& input) {
    imputer::Matrix filled = state.impute(input.view());
    return arr_to_out(std::move(filled), std::move(input).take_kind());
  }
};

PyObject* constant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const auto [value] = bind_tuple<1>("ConstantImputer", {"value"}, 1, args, kwargs);
    return make_object<ConstantBinding>(type, {to_double(value, "ConstantImputer", "value")});
  });
}

PyObject* constant_zero(PyObject*, PyObject*) noexcept {
  return guarded([] { return make_object<ConstantBinding>(type_object<ConstantBinding>(), {0.0}); });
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

PyMethodDef constant_methods[] = {
    {"zero", constant_zero, METH_NOARGS | METH_STATIC, "zero()\n--\n\n"},
    {"fit", as_cfunction(constant_fit), METH_FASTCALL | METH_KEYWORDS, "fit($self, _data)\n--\n\n"},
    {"transform", as_cfunction(transform_method<ConstantBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot constant_slots[] = {
    {Py_tp_doc, const_cast<char*>("ConstantImputer(value)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(constant_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConstantBinding>)},
    {Py_tp_methods, constant_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec ConstantBinding::spec = {
    "mirvo.ConstantImputer", sizeof(Object<ConstantBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    constant_slots,
};

PyTypeObject* constant_imputer_type() { return type_object<ConstantBinding>(); }

}  // namespace bindings
