// Publishing functions and attributes on a module in its execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

// Appends `name` to the module's __all__ (creating the list if needed) and sets the attribute.
int module_add(PyObject* module, PyObject* name, PyObject* value);

// Creates the function of `def` for `module` and publishes it under its __name__.
int module_add_function(PyObject* module, PyMethodDef* def);

}  // namespace varnelle::py
