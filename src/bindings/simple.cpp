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
  static constexpr bool kFrameResults = false;
  static constexpr imputer::serial::ClassTag kTag = imputer::serial::ClassTag::Simple;
  static inline const std::array<Param, 0> kParams = {};
  static PyType_Spec spec;

  static State construct(const std::array<PyObject*, 0>&) { return State{}; }

  static void fit(State& state, imputer::MatrixView input, imputer::Monitor&) { state.fit(input); }

  // Fills a new array that owns its storage (a frame only when set_output asks for pandas). The array
  // is made holding the lock and filled without it; nothing else sees it before the call returns.
  static Ref transform(const State& state, Converted&& input, LongCall& call) {
    const imputer::MatrixView values = input.view();
    state.check_columns(values);
    double* filled = nullptr;
    Ref result = new_owned_array(values.rows, values.cols, filled);
    call.run([&](imputer::Monitor&) { state.impute_into(values, filled); });
    return to_out(std::move(result), std::move(input).take_kind());
  }
};

auto simple_methods = with_estimator_methods<SimpleBinding>({
    {"fit", as_cfunction(fit_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, data, y=None)\n--\n\n"
     "Learns one mean per column of data (a NumPy array, a DataFrame, or any table NumPy reads as\n"
     "real numbers): the sum of the present entries divided by their count. A column without a\n"
     "present entry, or a table without rows, gives NaN. y is ignored. Returns the imputer."},
    {"transform", as_cfunction(transform_method<SimpleBinding>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n"
     "Writes each column's mean into its missing entries and returns a new C-contiguous float64\n"
     "NumPy array (a DataFrame only after set_output(transform=\"pandas\")). Arrays may have any\n"
     "number of rows, fewer columns than fit saw (the first means are used) or more columns\n"
     "without NaN beyond the fitted ones. A DataFrame must carry the labels fit saw, in order.\n"
     "Raises mirvo.NotFittedError before the first fit."},
});

auto simple_getset = with_estimator_getset<SimpleBinding>();

PyType_Slot simple_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "SimpleImputer()\n--\n\n"
                    "Fills each missing entry (NaN) with the mean of its column.\n\n"
                    "Takes no parameters. fit learns the column means; transform writes them into the\n"
                    "missing entries and answers with a NumPy array (set_output(transform=\"pandas\") for a\n"
                    "DataFrame). The baseline every other imputer must beat; about the speed of a copy.\n\n"
                    "Learned (read-only): n_features_in_, and feature_names_in_ after a DataFrame fit.\n\n"
                    "Example:\n"
                    "    >>> import numpy as np, mirvo\n"
                    "    >>> X = np.array([[1.0, np.nan], [3.0, 4.0]])\n"
                    "    >>> mirvo.SimpleImputer().fit(X).transform(X)\n"
                    "    array([[1., 4.],\n"
                    "           [3., 4.]])")},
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
