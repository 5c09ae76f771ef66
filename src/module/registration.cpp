/*
 * Publishes objects on a module and keeps its __all__ list in step with them. module_add_function
 * builds the function object, then hands it to module_add under the name the object itself
 * reports.
 */
#include "module/registration.hpp"

#include "module/errors.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

int module_add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ leads to a new list; any other lookup error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return -1;
        }
    } else if (!PyList_Check(all.get())) {
        Ref actual = type_qualname(Py_TYPE(all.get()));
        Ref expected = type_qualname(&PyList_Type);
        if (actual && expected) {
            PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual.get(), expected.get());
        }
        return -1;
    }
    // The list is the module's own object, so the append shows there at once, before the attribute
    // is set.
    if (PyList_Append(all.get(), name) < 0) {
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int module_add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) {
        return -1;
    }
    // The function object keeps the def pointer, so the definition must outlive it.
    Ref function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) {
        return -1;
    }
    Ref function_name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!function_name) {
        return -1;
    }
    if (!PyUnicode_Check(function_name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        return -1;
    }
    if (module_add(module, function_name.get(), function.get()) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace varnelle::py
