// The type objects of the Python classes, in the order the module registers them, and the module's functions.
#pragma once

#include <Python.h>

namespace bindings {

PyTypeObject* knn_imputer_type();
PyTypeObject* mice_type();
PyTypeObject* simple_imputer_type();
PyTypeObject* constant_imputer_type();
PyTypeObject* missforest_type();
PyTypeObject* pool_result_type();

// mirvo.pool, Rubin's rules; its results are PoolResult objects.
PyMethodDef pool_method();

}  // namespace bindings
