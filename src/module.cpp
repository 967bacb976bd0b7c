// The `mirvo` module: its definition, its one execution step and the registration of the classes.
#include <Python.h>

#include "bindings/bindings.hpp"
#include "utils/python/convert.hpp"
#include "utils/python/errors.hpp"
#include "utils/python/long_call.hpp"

namespace {

using utils::python::PythonError;

void add_class(PyObject* module, PyTypeObject* type) {
  if (PyModule_AddType(module, type) < 0) throw PythonError();
}

int mirvo_exec(PyObject* module) noexcept {
  return utils::python::guarded_status([&] {
    utils::python::init_numpy();
    if (utils::python::internal_error_type() == nullptr) throw PythonError();
    if (PyModule_AddStringConstant(module, "__version__", MIRVO_VERSION) < 0) throw PythonError();
    utils::python::LongCall::install_exit_hook();
    PyObject* not_fitted = utils::python::not_fitted_error_type();
    if (not_fitted == nullptr || PyModule_AddObjectRef(module, "NotFittedError", not_fitted) < 0) throw PythonError();
    // Registration order: KnnImputer, Mice, SimpleImputer, ConstantImputer, MissForest, PoolResult (the
    // function pool comes before them all: the module's functions are added before its exec step).
    add_class(module, bindings::knn_imputer_type());
    add_class(module, bindings::mice_type());
    add_class(module, bindings::simple_imputer_type());
    add_class(module, bindings::constant_imputer_type());
    add_class(module, bindings::missforest_type());
    add_class(module, bindings::pool_result_type());
  });
}

PyModuleDef_Slot mirvo_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mirvo_exec)},
    {0, nullptr},
};

PyMethodDef mirvo_functions[] = {
    bindings::pool_method(),
    utils::python::hold_calls_method(),
    utils::python::calls_held_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef mirvo_module = {
    PyModuleDef_HEAD_INIT,
    "mirvo",
    "Fills the missing values (NaN) of numeric tables: mean, constant, nearest-neighbour, chained-equation "
    "and random-forest imputers, and pools the analyses of multiply imputed data by Rubin's rules.",
    0,
    mirvo_functions,
    mirvo_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_mirvo() { return PyModuleDef_Init(&mirvo_module); }
