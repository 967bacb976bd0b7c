// The `mirvo` module: its definition, its one execution step and the registration of the classes.
#include <Python.h>

static PyModuleDef_Slot mirvo_slots[] = {{0, nullptr}};
static PyModuleDef mirvo_module = {PyModuleDef_HEAD_INIT, "mirvo", "", 0, nullptr, mirvo_slots};
PyMODINIT_FUNC PyInit_mirvo() { return PyModuleDef_Init(&mirvo_module); }
