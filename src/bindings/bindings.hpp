// The type objects of the Python classes, in the order the module registers them.
#pragma once

#include <Python.h>

namespace bindings {

PyTypeObject* knn_imputer_type();
PyTypeObject* mice_type();
PyTypeObject* simple_imputer_type();
PyTypeObject* constant_imputer_type();
PyTypeObject* missforest_type();

}  // namespace bindings
