// The Python class SimpleImputer: column means learned by fit, mean fill by transform.
#include "imputer/simple.hpp"

#include "bindings/bindings.hpp"
#include "utils/python/estimator.hpp"

namespace bindings {
namespace {

using namespace utils::python;

struct SimpleBinding {
  using State = imputer::simple::SimpleImputer;
  static constexpr const char* kName = "SimpleImputer";
  static constexpr const char* kFit = "SimpleImputer.fit";
  static constexpr const char* kTransform = "SimpleImputer.transform";
  static constexpr const char* kNotFitted = "Imputer not fitted, please call fit first";
  static constexpr Ownership kTransformInput = Ownership::borrow;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Simple;
  static inline const std::array<Param, 0> kParams = {};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 0>&) { return State{}; }

  static void fit(State& state, imputer::MatrixView input, imputer::Monitor&) { state.fit_impl(input); }

  // Always answers with an array that owns the filled matrix; the input's kind is dropped. The array
  // is made holding the lock and filled without it; nothing else sees it before the call returns.
  static Ref transform(const State& state, Converted&& input, LongCall& call) {
    const imputer::MatrixView values = input.view();
    state.check_columns(values);
    double* filled = nullptr;
    Ref result = new_owned_array(values.rows, values.cols, filled);
    call.run([&](imputer::Monitor&) { state.impute_into(values, filled); });
    return result;
  }
};

auto simple_methods = with_estimator_methods<SimpleBinding>({
    {"fit", as_cfunction(fit_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS, "fit($self, data)\n--\n\n"},
    {"transform", as_cfunction(transform_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"},
});

auto simple_getset = with_estimator_getset<SimpleBinding>();

PyType_Slot simple_slots[] = {
    {Py_tp_doc, const_cast<char*>("SimpleImputer()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(new_object<SimpleBinding>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SimpleBinding>)},
    {Py_tp_repr, reinterpret_cast<void*>(estimator::repr_slot<SimpleBinding>)},
    {Py_tp_methods, simple_methods.data()},
    {Py_tp_getset, simple_getset.data()},
    {0, nullptr},
};

}  // namespace

PyType_Spec SimpleBinding::spec = {
    "mirvo.SimpleImputer", sizeof(Object<SimpleBinding>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    simple_slots,
};

PyTypeObject* simple_imputer_type() { return type_object<SimpleBinding>(); }

}  // namespace bindings
